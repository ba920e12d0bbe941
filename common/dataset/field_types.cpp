/*
 * Maps field types to their names, back again, and to the storage kind that decides how a value is
 * held. The name table is indexed by enum ordinal, while the storage switch is the one place that
 * says which types are supported: whether a type is registered follows from it. The functions keep
 * no state.
 */
#include "common/dataset/field_types.h"

#include <array>

namespace kolvane {

namespace {
// Entry i must be the name of ordinal i, as ftInteger is ordinal 3 and stands at index 3. The
// array's size comes from the enum, so too many names fail to compile, but a name left out would
// leave a null pointer at the end.
constexpr std::array<const char*, FieldTypeCount> kNames = {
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
} // namespace

// The range is tested because an integer from elsewhere may have been cast to the enum; without it
// the table would be read out of bounds.
QString FieldTypeName(TFieldType aType) {
    const int i = static_cast<int>(aType);
    if (i < 0 || i >= FieldTypeCount)
        return {};
    return QString::fromLatin1(kNames[static_cast<size_t>(i)]);
}

// Searches the table from the start. The name ftUnknown is itself found and sets ok to true, so a
// caller must look at ok, not at the result, to recognise an unknown name.
TFieldType FieldTypeFromName(const QString& aName, bool* ok) {
    for (int i = 0; i < FieldTypeCount; ++i) {
        if (aName == QLatin1String(kNames[static_cast<size_t>(i)])) {
            if (ok)
                *ok = true;
            return static_cast<TFieldType>(i);
        }
    }
    if (ok)
        *ok = false;
    return ftUnknown;
}

// Readers and writers of records choose their conversion by this result, so moving a type to
// another kind changes both the variant type in the record and the bytes in a binary stream.
TFieldStorage FieldTypeStorage(TFieldType aType) {
    switch (aType) {
    case ftSmallint:
    case ftInteger:
    case ftShortint:
    // The unsigned 16-bit and 8-bit types fit a signed 32-bit integer, 65535 being the largest;
    // ftLongWord reaches 4294967295 and therefore has a kind of its own.
    case ftWord:
    case ftByte:
        return TFieldStorage::Int32;
    case ftLongWord:
        return TFieldStorage::UInt32;
    case ftLargeint:
    case ftAutoInc:
        return TFieldStorage::Int64;
    case ftBoolean:
        return TFieldStorage::Boolean;
    case ftFloat:
    case ftSingle:
    case ftExtended:
        return TFieldStorage::Double;
    case ftBCD:
    case ftFMTBcd:
        return TFieldStorage::Decimal;
    case ftCurrency:
        return TFieldStorage::Currency;
    case ftDate:
        return TFieldStorage::Date;
    case ftTime:
        return TFieldStorage::Time;
    case ftDateTime:
    case ftTimeStamp:
    case ftOraTimeStamp:
        return TFieldStorage::DateTime;
    case ftString:
    case ftWideString:
    case ftFixedChar:
    case ftFixedWideChar:
    case ftMemo:
    case ftWideMemo:
    case ftFmtMemo:
    case ftOraClob:
    case ftGuid:
        return TFieldStorage::String;
    case ftBytes:
    case ftVarBytes:
    case ftBlob:
    case ftGraphic:
    case ftTypedBinary:
    case ftOraBlob:
    case ftParadoxOle:
    case ftDBaseOle:
    case ftStream:
        return TFieldStorage::Bytes;
    case ftDataSet:
        return TFieldStorage::DataSet;
    case ftVariant:
        return TFieldStorage::Variant;
    // Types not listed have no storage, which also makes FieldTypeRegistered false for them. A new
    // enum member lands here until it is given a case.
    default:
        return TFieldStorage::None;
    }
}

bool FieldTypeRegistered(TFieldType aType) {
    return FieldTypeStorage(aType) != TFieldStorage::None;
}

// For other types a size does not mean a length in characters; a decimal field, for example,
// carries its scale there.
bool FieldTypeIsSizedString(TFieldType aType) {
    return aType == ftString || aType == ftWideString || aType == ftFixedChar || aType == ftFixedWideChar;
}

} // namespace kolvane
