#include "common/dataset/field_types.h"

#include <QSet>
#include <gtest/gtest.h>

namespace kolvane {
namespace {

// Every type has its own name, and the name reads back as that type: a missing, repeated or
// misspelt entry would make two types one on the wire.
TEST(FieldTypes, EveryTypeHasADistinctNameThatReadsBack) {
    QSet<QString> seen;
    for (int i = 0; i < FieldTypeCount; ++i) {
        const auto type = static_cast<TFieldType>(i);
        const QString name = FieldTypeName(type);
        EXPECT_TRUE(name.startsWith(QLatin1String("ft")) && name.size() > 2)
            << i << " " << name.toStdString();
        EXPECT_FALSE(seen.contains(name)) << name.toStdString() << " twice";
        seen.insert(name);
        bool ok = false;
        EXPECT_EQ(FieldTypeFromName(name, &ok), type) << name.toStdString();
        EXPECT_TRUE(ok) << name.toStdString();
    }
}

// Names travel in packet structures and ordinals in the binary stream, so peers built apart
// must agree on both. Points spread over the list: any entry added, dropped or moved before
// one of them shifts it.
TEST(FieldTypes, WireNamesAndOrdinalsOfPacketTypes) {
    const struct {
        TFieldType Type;
        const char* Name;
        int Ordinal;
    } anchors[] = {{ftString, "ftString", 1},          {ftInteger, "ftInteger", 3},
                   {ftDateTime, "ftDateTime", 11},     {ftBlob, "ftBlob", 15},
                   {ftWideString, "ftWideString", 24}, {ftLargeint, "ftLargeint", 25},
                   {ftTimeStamp, "ftTimeStamp", 36},   {ftFMTBcd, "ftFMTBcd", 37},
                   {ftWideMemo, "ftWideMemo", 39},     {ftSingle, "ftSingle", 51}};
    for (const auto& a : anchors) {
        EXPECT_EQ(static_cast<int>(a.Type), a.Ordinal) << a.Name;
        EXPECT_EQ(FieldTypeName(a.Type), QLatin1String(a.Name));
    }
    EXPECT_EQ(FieldTypeCount, 52);
}

TEST(FieldTypes, UnknownNamesAreRefused) {
    for (const char* name : {"", "ftstring", "FTSTRING", "ftString ", " ftString", "String", "ftNothing"}) {
        bool ok = true;
        EXPECT_EQ(FieldTypeFromName(QString::fromLatin1(name), &ok), ftUnknown) << name;
        EXPECT_FALSE(ok) << name;
    }
    EXPECT_TRUE(FieldTypeName(static_cast<TFieldType>(52)).isEmpty());
    EXPECT_TRUE(FieldTypeName(static_cast<TFieldType>(-1)).isEmpty());
}

TEST(FieldTypes, RegistryCoversTheValueTypesOnly) {
    // Every type that can carry rows in a packet has a field class.
    for (TFieldType t :
         {ftString,   ftMemo,     ftWideString, ftWideMemo, ftSmallint, ftInteger,  ftShortint,
          ftLongWord, ftAutoInc,  ftLargeint,   ftBoolean,  ftFloat,    ftSingle,   ftBCD,
          ftFMTBcd,   ftExtended, ftCurrency,   ftDate,     ftTime,     ftDateTime, ftTimeStamp,
          ftBlob,     ftGraphic,  ftStream,     ftDataSet}) {
        EXPECT_TRUE(FieldTypeRegistered(t)) << FieldTypeName(t).toStdString();
    }
    for (TFieldType t : {ftUnknown, ftCursor, ftADT, ftArray, ftReference, ftInterface, ftIDispatch,
                         ftOraInterval, ftConnection, ftParams, ftTimeStampOffset, ftObject}) {
        EXPECT_FALSE(FieldTypeRegistered(t)) << FieldTypeName(t).toStdString();
    }
    EXPECT_EQ(FieldTypeStorage(ftFMTBcd), TFieldStorage::Decimal);
    EXPECT_EQ(FieldTypeStorage(ftCurrency), TFieldStorage::Currency);
    EXPECT_EQ(FieldTypeStorage(ftAutoInc), TFieldStorage::Int64);
    EXPECT_EQ(FieldTypeStorage(ftLongWord), TFieldStorage::UInt32);
    EXPECT_TRUE(FieldTypeIsSizedString(ftWideString));
    EXPECT_FALSE(FieldTypeIsSizedString(ftWideMemo));
}

} // namespace
} // namespace kolvane
