#include "common/dataset/field_types.h"

#include <gtest/gtest.h>

namespace kolvane {
namespace {

// The names travel in packets and the ordinals in the binary stream: both are fixed.
TEST(FieldTypes, NamesInDeclaredOrder) {
    const char* expected[] = {
        "ftUnknown",      "ftString",      "ftSmallint", "ftInteger",       "ftWord",
        "ftBoolean",      "ftFloat",       "ftCurrency", "ftBCD",           "ftDate",
        "ftTime",         "ftDateTime",    "ftBytes",    "ftVarBytes",      "ftAutoInc",
        "ftBlob",         "ftMemo",        "ftGraphic",  "ftFmtMemo",       "ftParadoxOle",
        "ftDBaseOle",     "ftTypedBinary", "ftCursor",   "ftFixedChar",     "ftWideString",
        "ftLargeint",     "ftADT",         "ftArray",    "ftReference",     "ftDataSet",
        "ftOraBlob",      "ftOraClob",     "ftVariant",  "ftInterface",     "ftIDispatch",
        "ftGuid",         "ftTimeStamp",   "ftFMTBcd",   "ftFixedWideChar", "ftWideMemo",
        "ftOraTimeStamp", "ftOraInterval", "ftLongWord", "ftShortint",      "ftByte",
        "ftExtended",     "ftConnection",  "ftParams",   "ftStream",        "ftTimeStampOffset",
        "ftObject",       "ftSingle"};
    ASSERT_EQ(std::size(expected), 52u);
    ASSERT_EQ(FieldTypeCount, 52);
    for (int i = 0; i < FieldTypeCount; ++i) {
        EXPECT_EQ(FieldTypeName(static_cast<TFieldType>(i)), QLatin1String(expected[i])) << i;
        bool ok = false;
        EXPECT_EQ(FieldTypeFromName(QLatin1String(expected[i]), &ok), static_cast<TFieldType>(i));
        EXPECT_TRUE(ok) << expected[i];
    }
    // Spot checks of ordinals against the enum members themselves.
    EXPECT_EQ(static_cast<int>(ftString), 1);
    EXPECT_EQ(static_cast<int>(ftDataSet), 29);
    EXPECT_EQ(static_cast<int>(ftFMTBcd), 37);
    EXPECT_EQ(static_cast<int>(ftSingle), 51);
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
