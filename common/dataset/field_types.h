#pragma once

#include <QString>

namespace kolvane {

// Field data types. The member names travel as text in the "structure" array
// of a packet and the ordinals in the binary dataset stream, so neither the
// names nor the order may change.
enum TFieldType : int {
    ftUnknown,
    ftString,
    ftSmallint,
    ftInteger,
    ftWord,
    ftBoolean,
    ftFloat,
    ftCurrency,
    ftBCD,
    ftDate,
    ftTime,
    ftDateTime,
    ftBytes,
    ftVarBytes,
    ftAutoInc,
    ftBlob,
    ftMemo,
    ftGraphic,
    ftFmtMemo,
    ftParadoxOle,
    ftDBaseOle,
    ftTypedBinary,
    ftCursor,
    ftFixedChar,
    ftWideString,
    ftLargeint,
    ftADT,
    ftArray,
    ftReference,
    ftDataSet,
    ftOraBlob,
    ftOraClob,
    ftVariant,
    ftInterface,
    ftIDispatch,
    ftGuid,
    ftTimeStamp,
    ftFMTBcd,
    ftFixedWideChar,
    ftWideMemo,
    ftOraTimeStamp,
    ftOraInterval,
    ftLongWord,
    ftShortint,
    ftByte,
    ftExtended,
    ftConnection,
    ftParams,
    ftStream,
    ftTimeStampOffset,
    ftObject,
    ftSingle
};

inline constexpr int FieldTypeCount = ftSingle + 1;

// How the values of a field type are held in a record (see TField for the
// QVariant type of each kind).
enum class TFieldStorage {
    None,     // no field class: the type cannot be created
    Int32,    // int
    UInt32,   // uint
    Int64,    // qlonglong
    Boolean,  // bool
    Double,   // double
    Decimal,  // QString holding exact decimal text, e.g. "-1234.50"
    Currency, // qlonglong: the amount scaled by 10000
    Date,     // QDate
    Time,     // TMicroTime
    DateTime, // TMicroDateTime, the clock time to the microsecond, no time zone
    String,   // QString
    Bytes,    // QByteArray
    DataSet,  // no per-record value: the field owns one nested dataset
    Variant   // any QVariant, as the database driver gave it
};

// "ftString" for ftString and so on; empty text for a value outside the enum.
QString FieldTypeName(TFieldType aType);
// The member with exactly that name (case-sensitive); ftUnknown and *ok false when none.
TFieldType FieldTypeFromName(const QString& aName, bool* ok = nullptr);
// Storage kind of a type; TFieldStorage::None for the types without a field class.
TFieldStorage FieldTypeStorage(TFieldType aType);
// True when the dataset layer has a field class for the type, i.e. TDataSet::AddField accepts it.
bool FieldTypeRegistered(TFieldType aType);
// True for the text types whose Size is a maximum length in characters
// (ftString, ftWideString, ftFixedChar, ftFixedWideChar).
bool FieldTypeIsSizedString(TFieldType aType);

} // namespace kolvane
