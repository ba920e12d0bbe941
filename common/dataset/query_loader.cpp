#include "common/dataset/query_loader.h"

#include "common/database/driver_library.h"
#include "common/dataset/value_text.h"

#include <QHash>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlField>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QSqlResult>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>

namespace kolvane {

namespace {

// How one driver value becomes a stored value.
enum class TConvert {
    Int32,
    UInt32,
    Int64,
    UInt64Text, // unsigned 64-bit integers, held as exact decimal text
    Boolean,
    Double,
    Decimal,
    Date,
    Time,
    DateTime,
    Instant, // a point in time the driver gives in local time (PostgreSQL timestamptz): kept in UTC
    String,
    PaddedChar, // Firebird CHAR: padding beyond the declared length removed
    Utf8Text,   // text delivered as bytes (Firebird BLOB SUB_TYPE TEXT)
    Bytes,
    Raw // kept as the driver gave it; typed after loading (SQLite without a declared type)
};

// The plan for one result column: the field to create and the conversion its values go through.
// The defaults describe a column about which nothing is known.
struct TColumn {
    TFieldType Type = ftVariant;
    int Size = 0;
    TConvert Convert = TConvert::Raw;
    bool Widen = false; // SQLite INTEGER: becomes ftLargeint when a value needs 64 bits
    // A date-time or time the select list reads as text: text the loader cannot read (a date
    // before the common era, say) is NULL, as the driver's own value would have been.
    bool CastText = false;
};

// What the Firebird catalog says of one column.
struct TFbColumn {
    int FieldType = 0;
    int SubType = 0;
    // Stays at -1 when the catalog gives no length; FromFirebird then falls back on the length
    // from the driver.
    int CharLength = -1;
};

// Firebird XSQLVAR types, without the null bit.
enum : int {
    FbText = 452,
    FbVarying = 448,
    FbShort = 500,
    FbLong = 496,
    FbInt64 = 580,
    FbInt128 = 32752,
    FbFloat = 482,
    FbDouble = 480,
    FbTimestamp = 510,
    FbDate = 570,
    FbTime = 560,
    FbBlob = 520,
    FbBoolean = 32764,
};

// Leaves Widen and CastText off; the few places that need them set them afterwards.
TColumn Make(TFieldType aType, TConvert aConvert, int aSize = 0) {
    TColumn c;
    c.Type = aType;
    c.Convert = aConvert;
    c.Size = aSize;
    return c;
}

// A decimal column's value that the database stores as a double (SQLite's REAL storage class):
// the shortest text that reads back as the same double. From 2^53 on every double is a whole
// number and the shortest text can round up past it (the double nearest 1e28 is
// 9999999999999999583119736832, whose shortest text is 1e28, one digit more than a
// NUMERIC(38,10) holds): there the whole number stored goes, every digit.
QString DecimalOfStoredDouble(double aValue) {
    // Infinities and NaN go the ordinary way as well, since they have no digits to write out. The
    // bound is 2^53: 0.1 takes the shortest text, 1e28 the full digits below.
    if (!std::isfinite(aValue) || std::fabs(aValue) < 9007199254740992.0)
        return DecimalFromDouble(aValue);
    // The largest double has 309 digits before the point, so 320 characters hold it with its sign.
    // to_chars writes no terminating zero, hence the length taken from the returned pointer.
    char digits[320];
    const auto result = std::to_chars(digits, digits + sizeof digits, aValue, std::chars_format::fixed, 0);
    return QString::fromLatin1(digits, result.ptr - digits);
}

// A length of 0 or less means the driver knows no maximum, so the column becomes an unlimited memo
// and not a string of size 0.
TColumn TextColumn(int aChars) {
    return aChars > 0 ? Make(ftWideString, TConvert::String, aChars) : Make(ftWideMemo, TConvert::String);
}

// By the value type the driver reports; for drivers without better information.
TColumn FromMetaType(const QSqlField& aField) {
    // Unsigned types move up to the next larger signed field, because the field of the same width
    // could not show their upper half: 255 needs ftSmallint and 65535 needs ftInteger.
    switch (aField.metaType().id()) {
    case QMetaType::Bool:
        return Make(ftBoolean, TConvert::Boolean);
    case QMetaType::Char:
    case QMetaType::SChar:
        return Make(ftShortint, TConvert::Int32);
    case QMetaType::UChar:
    case QMetaType::Short:
        return Make(ftSmallint, TConvert::Int32);
    case QMetaType::UShort:
    case QMetaType::Int:
        return Make(ftInteger, TConvert::Int32);
    case QMetaType::UInt:
        return Make(ftLongWord, TConvert::UInt32);
    case QMetaType::Long:
    case QMetaType::LongLong:
        return Make(ftLargeint, TConvert::Int64);
    // Values may reach 18446744073709551615, beyond a signed 64-bit integer, so they are kept as
    // decimal text.
    case QMetaType::ULong:
    case QMetaType::ULongLong:
        return Make(ftFMTBcd, TConvert::UInt64Text);
    case QMetaType::Float:
    case QMetaType::Double:
        return Make(ftFloat, TConvert::Double);
    case QMetaType::QString:
        return TextColumn(aField.length());
    case QMetaType::QByteArray:
        return Make(ftBlob, TConvert::Bytes);
    case QMetaType::QDate:
        return Make(ftDate, TConvert::Date);
    case QMetaType::QTime:
        return Make(ftTime, TConvert::Time);
    case QMetaType::QDateTime:
        return Make(ftDateTime, TConvert::DateTime);
    default:
        return Make(ftVariant, TConvert::Raw);
    }
}

// The driver's typeID() is the server's own type number, which tells apart types that share one Qt
// metatype, such as the date-time with a zone and the one without.
TColumn FromPostgres(const QSqlField& aField) {
    switch (aField.typeID()) {
    case 16:
        return Make(ftBoolean, TConvert::Boolean);
    case 21:
        return Make(ftSmallint, TConvert::Int32);
    case 23:
        return Make(ftInteger, TConvert::Int32);
    case 20:
        return Make(ftLargeint, TConvert::Int64);
    case 26: // oid
        return Make(ftLongWord, TConvert::UInt32);
    case 700:
    case 701:
        return Make(ftFloat, TConvert::Double);
    // The scale becomes the field's Size. A column without one reports -1, which qMax turns into 0
    // so that the size is not negative; the digits of the values are not touched by this.
    case 1700: // numeric: precision() is the scale, -1 when the column has none
        return Make(ftFMTBcd, TConvert::Decimal, qMax(0, aField.precision()));
    case 1042: // char(n): the server pads to n characters, the declared length
    case 1043: // varchar(n)
        return TextColumn(aField.length());
    case 25:
        return Make(ftWideMemo, TConvert::String);
    case 1082:
        return Make(ftDate, TConvert::Date);
    case 1083:
        return Make(ftTime, TConvert::Time);
    case 1114:
        return Make(ftDateTime, TConvert::DateTime);
    case 1184:
        return Make(ftDateTime, TConvert::Instant);
    case 17:
        return Make(ftBlob, TConvert::Bytes);
    // Types without an entry are judged by the Qt type the driver delivers, so an unfamiliar
    // server type still loads.
    default:
        return FromMetaType(aField);
    }
}

// The server's type number gives the width but not the sign; that shows in the Qt metatype, which
// is why the integer cases look at both.
TColumn FromMySql(const QSqlField& aField) {
    const int meta = aField.metaType().id();
    const int length = aField.length();
    switch (aField.typeID()) {
    case 1: // TINYINT; TINYINT(1) is how MySQL declares BOOLEAN
        // A display length of 1 is read as a boolean, so a nonzero number in such a column loads
        // as true.
        if (length == 1)
            return Make(ftBoolean, TConvert::Boolean);
        // An unsigned byte goes up to 255, more than the signed 8-bit ftShortint holds. The next
        // two integer cases widen in the same manner.
        return meta == QMetaType::UChar ? Make(ftSmallint, TConvert::Int32)
                                        : Make(ftShortint, TConvert::Int32);
    case 2:
        return meta == QMetaType::UShort ? Make(ftInteger, TConvert::Int32)
                                         : Make(ftSmallint, TConvert::Int32);
    case 3:
    case 9:
        return meta == QMetaType::UInt ? Make(ftLongWord, TConvert::UInt32)
                                       : Make(ftInteger, TConvert::Int32);
    case 8:
        return meta == QMetaType::ULongLong ? Make(ftFMTBcd, TConvert::UInt64Text)
                                            : Make(ftLargeint, TConvert::Int64);
    case 4:
    case 5: // under high precision the driver delivers DOUBLE as text
        return Make(ftFloat, TConvert::Double);
    case 0:
    case 246: // DECIMAL: precision() is the scale
        return Make(ftFMTBcd, TConvert::Decimal, qMax(0, aField.precision()));
    case 10:
    case 14:
        return Make(ftDate, TConvert::Date);
    case 11: // TIME arrives as text
        return Make(ftTime, TConvert::Time);
    case 7:
    case 12:
        return Make(ftDateTime, TConvert::DateTime);
    case 15:
    case 253:
    case 254: // length() counts 4 bytes per character (utf8mb4 connection)
        // The metatype separates text from binary, as both share these type numbers. A VARCHAR(60)
        // reports 240 bytes, and 240 / 4 gives the 60 characters the field needs.
        if (meta == QMetaType::QString)
            return TextColumn(length > 0 ? length / 4 : 0);
        return Make(ftBlob, TConvert::Bytes);
    case 249:
    case 250:
    case 251:
    case 252: // TEXT and BLOB kinds
        if (meta == QMetaType::QString)
            return Make(ftWideMemo, TConvert::String);
        return Make(ftBlob, TConvert::Bytes);
    default:
        return FromMetaType(aField);
    }
}

TColumn FromFirebird(const QSqlField& aField, const TFbColumn* aCatalog) {
    // Columns with a scale are stored as integers but reported as Double by the driver. That is
    // the sign by which the integer cases below choose a decimal field.
    const bool scaled = aField.metaType().id() == QMetaType::Double;
    // Clears the lowest bit, which marks a nullable column: 453 and 452 both arrive at FbText.
    switch (aField.typeID() & ~1) {
    case FbShort:
        return scaled ? Make(ftFMTBcd, TConvert::Decimal, qMax(0, aField.precision()))
                      : Make(ftSmallint, TConvert::Int32);
    case FbLong:
        return scaled ? Make(ftFMTBcd, TConvert::Decimal, qMax(0, aField.precision()))
                      : Make(ftInteger, TConvert::Int32);
    case FbInt64:
        return scaled ? Make(ftFMTBcd, TConvert::Decimal, qMax(0, aField.precision()))
                      : Make(ftLargeint, TConvert::Int64);
    case FbInt128:
        return Make(ftFMTBcd, TConvert::Decimal, qMax(0, aField.precision()));
    case FbFloat:
    case FbDouble:
        return Make(ftFloat, TConvert::Double);
    case FbBoolean:
        return Make(ftBoolean, TConvert::Boolean);
    case FbText:
    case FbVarying: {
        // length() is in bytes of the UTF8 connection character set, 4 per character.
        int chars = aCatalog && aCatalog->CharLength > 0 ? aCatalog->CharLength : aField.length();
        // The driver's length is divided, the catalog's is not, as it already counts characters.
        // Without a catalog entry 40 bytes become 10 characters; a length that is no multiple of 4
        // stays as it is.
        if (!(aCatalog && aCatalog->CharLength > 0) && chars > 0 && chars % 4 == 0)
            chars /= 4;
        TColumn c = TextColumn(chars);
        // Only the fixed-length type is padded by the server. A positive size is required too,
        // because the trimming in ConvertValue cuts back to it.
        if ((aField.typeID() & ~1) == FbText && chars > 0)
            c.Convert = TConvert::PaddedChar;
        return c;
    }
    case FbDate:
        return Make(ftDate, TConvert::Date);
    case FbTime:
        return Make(ftTime, TConvert::Time);
    case FbTimestamp:
        return Make(ftDateTime, TConvert::DateTime);
    case FbBlob:
        // Text and binary blobs differ in the subtype alone, which comes from the catalog; with no
        // entry for the column the contents stay bytes.
        if (aCatalog && aCatalog->SubType == 1)
            return Make(ftWideMemo, TConvert::Utf8Text);
        return Make(ftBlob, TConvert::Bytes);
    default:
        return FromMetaType(aField);
    }
}

// "(60)" or "(15, 2)" after a declared SQLite type: the numbers inside.
QList<int> TypeArguments(const QString& aDeclared) {
    // VARCHAR(60) gives 60, and DECIMAL(15, 2) gives 15 and 2. A part that is no number counts as
    // 0 so that later parts keep their position; without parentheses the list is empty.
    QList<int> result;
    const qsizetype open = aDeclared.indexOf(u'(');
    const qsizetype close = aDeclared.indexOf(u')', open + 1);
    if (open < 0 || close < 0)
        return result;
    for (const QString& part : aDeclared.mid(open + 1, close - open - 1).split(u',')) {
        bool ok = false;
        const int value = part.trimmed().toInt(&ok);
        result.append(ok ? value : 0);
    }
    return result;
}

// SQLite keeps whatever a column is given; the declared type text says what the
// column is meant to hold. Follows SQLite's own affinity order for the names.
std::optional<TColumn> FromSqliteDeclared(const QString& aDeclared) {
    // The tests look for fragments anywhere in the name, so their order decides. Upper case makes
    // them independent of how the table was declared.
    const QString t = aDeclared.toUpper();
    if (t.trimmed().isEmpty())
        return std::nullopt;
    if (t.contains(u"BOOL"))
        return Make(ftBoolean, TConvert::Boolean);
    // Tested before the other names, as in SQLite's affinity rules. BIGINT and its kin contain INT
    // too, so the wider and narrower forms are singled out inside this branch.
    if (t.contains(u"INT")) {
        if (t.contains(u"BIGINT") || t.contains(u"INT8") || t.contains(u"BIG INT"))
            return Make(ftLargeint, TConvert::Int64);
        if (t.contains(u"SMALLINT") || t.contains(u"INT2"))
            return Make(ftSmallint, TConvert::Int32);
        if (t.contains(u"TINYINT"))
            return Make(ftShortint, TConvert::Int32);
        // INTEGER in SQLite may hold 64-bit values although the name suggests 32. The column
        // starts as 32-bit and is converted when a value demands it.
        TColumn c = Make(ftInteger, TConvert::Int32);
        c.Widen = true;
        return c;
    }
    // VARCHAR(60) becomes a string of size 60. TEXT has no arguments and yields 0, which
    // TextColumn turns into a memo.
    if (t.contains(u"CHAR") || t.contains(u"CLOB") || t.contains(u"TEXT")) {
        const QList<int> args = TypeArguments(t);
        return TextColumn(args.isEmpty() ? 0 : args.first());
    }
    if (t.contains(u"BLOB") || t.contains(u"BINARY"))
        return Make(ftBlob, TConvert::Bytes);
    if (t.contains(u"REAL") || t.contains(u"FLOA") || t.contains(u"DOUB"))
        return Make(ftFloat, TConvert::Double);
    // Must stand before the next two tests: DATETIME contains both DATE and TIME, and TIMESTAMP
    // contains TIME.
    if (t.contains(u"DATETIME") || t.contains(u"TIMESTAMP"))
        return Make(ftDateTime, TConvert::DateTime);
    if (t.contains(u"DATE"))
        return Make(ftDate, TConvert::Date);
    if (t.contains(u"TIME"))
        return Make(ftTime, TConvert::Time);
    if (t.contains(u"NUMERIC") || t.contains(u"DECIMAL")) {
        // SQLite stores these as integers or doubles; the decimal text is made from that value.
        const QList<int> args = TypeArguments(t);
        // The second argument is the scale, so DECIMAL(15, 2) has size 2, while DECIMAL(15) and a
        // bare DECIMAL have size 0.
        return Make(ftFMTBcd, TConvert::Decimal, args.size() >= 2 ? qMax(0, args.at(1)) : 0);
    }
    // A name that matches nothing is treated like a missing one: the column loads raw and is typed
    // from its values.
    return std::nullopt;
}

// Column names are stored and looked up through this one function, so a difference in case between
// catalog and result does not matter.
QString FieldKey(const QString& aName) {
    return aName.toLower();
}

// A date-time that holds no date: MySQL's zero date, PostgreSQL's infinities.
bool IsNoDate(const QString& aText) {
    // The zero date is matched as a prefix because a time part may follow it; the infinities must
    // match as a whole.
    return aText.startsWith(u"0000-00-00") || aText.compare(u"infinity", Qt::CaseInsensitive) == 0 ||
           aText.compare(u"-infinity", Qt::CaseInsensitive) == 0;
}

// Whether aBytes of text stored in SQLite convert to the same UTF-16 in Qt's UTF-8 decoder as in
// the library's own (what the driver uses): well-formed UTF-8, none of the characters the library
// replaces (U+FFFE, U+FFFF) and no byte order mark (U+FEFF), which neither should be left to
// decide. Anything else goes through the library's conversion.
bool ConvertsAlike(const char* aText, int aBytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(aText);
    const unsigned char* const end = p + aBytes;
    while (p < end) {
        // Plain ASCII, eight bytes at a time.
        while (end - p >= 8) {
            quint64 word;
            std::memcpy(&word, p, sizeof word);
            if (word & Q_UINT64_C(0x8080808080808080))
                break;
            p += 8;
        }
        if (p == end)
            break;
        const unsigned c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        int more = 0;
        char32_t code = 0;
        char32_t least = 0;
        if (c >= 0xC2 && c <= 0xDF) {
            more = 1;
            code = c & 0x1F;
            least = 0x80;
        } else if (c >= 0xE0 && c <= 0xEF) {
            more = 2;
            code = c & 0x0F;
            least = 0x800;
        } else if (c >= 0xF0 && c <= 0xF4) {
            more = 3;
            code = c & 0x07;
            least = 0x10000;
        } else {
            return false;
        }
        if (end - p <= more)
            return false;
        for (int i = 1; i <= more; ++i) {
            if ((p[i] & 0xC0) != 0x80)
                return false;
            code = (code << 6) | (p[i] & 0x3F);
        }
        if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF) || code == 0xFEFF ||
            code == 0xFFFE || code == 0xFFFF)
            return false;
        p += more + 1;
    }
    return true;
}

// The stored form of column aColumn of the current row, of storage class aType (see TStoredRows):
// a tag for the storage class, then the value; texts and bytes with their length first.
void AppendStored(const TSq& aLib, sqlite3_stmt* aStatement, int aColumn, int aType, std::string& aOut) {
    const auto raw = [&](const auto& aValue) {
        aOut.append(reinterpret_cast<const char*>(&aValue), sizeof aValue);
    };
    aOut.push_back(char(aType));
    switch (aType) {
    case SQLITE_INTEGER:
        raw(aLib.columnInt64(aStatement, aColumn));
        break;
    case SQLITE_FLOAT:
        raw(aLib.columnDouble(aStatement, aColumn));
        break;
    case SQLITE_NULL:
        break;
    default: {
        const char* data = aType == SQLITE_BLOB
                               ? static_cast<const char*>(aLib.columnBlob(aStatement, aColumn))
                               : reinterpret_cast<const char*>(aLib.columnText(aStatement, aColumn));
        const qint32 size = aLib.columnBytes(aStatement, aColumn);
        raw(size);
        if (size > 0)
            aOut.append(data, size_t(size));
        break;
    }
    }
}

} // namespace

class TQueryLoader {
public:
    TQueryLoader(TMemTable& aTable, const TQueryLoadOptions& aOptions) : FTable(aTable), FOptions(aOptions) {}

    void Run(QSqlQuery& aQuery) {
        if (!aQuery.isActive() || !aQuery.isSelect())
            throw EDatabaseError(
                QStringLiteral("The query must be an executed SELECT to be loaded into a dataset"));
        const QSqlRecord record = aQuery.record();
        const int count = record.count();
        if (count == 0)
            throw EDatabaseError(QStringLiteral("The query returns no columns"));

        FDriver = aQuery.driver();
        DescribeColumns(record);
        QStringList names;
        for (int i = 0; i < count; ++i)
            names << record.fieldName(i);
        OpenTable(names, aQuery.size());

        std::vector<QVariant> values(static_cast<size_t>(count));
        while (aQuery.next()) {
            for (int i = 0; i < count; ++i)
                values[static_cast<size_t>(i)] = ConvertValue(i, aQuery.value(i));
            FTable.AppendRecordValues(values);
        }
        if (aQuery.lastError().isValid())
            throw EDatabaseError(aQuery.lastError().text());
        Finish();
    }

    // The rows of a prepared and bound statement of aDb's SQLite connection; false when a step fails
    // (the table then holds what was read so far).
    bool RunSqlite(const TSq& aLib, sqlite3_stmt* aStatement, const QSqlDatabase& aDb, int aExpectedRows,
                   TStoredRows* aStored) {
        const int count = aLib.columnCount(aStatement);
        FDriver = aDb.driver();
        FDbms = QSqlDriver::SQLite;
        // As the driver names its result columns.
        QStringList names;
        for (int i = 0; i < count; ++i)
            names << QString(static_cast<const QChar*>(aLib.columnName16(aStatement, i))).remove(u'"');
        const QHash<QString, QString> declared =
            FOptions.SourceTable.isEmpty() ? QHash<QString, QString>() : SqliteDeclaredTypes();
        for (const QString& name : names)
            FColumns.push_back(SqliteColumn(name, declared));
        OpenTable(names, aExpectedRows);

        std::vector<QVariant> values(static_cast<size_t>(count));
        for (;;) {
            const int step = aLib.step(aStatement);
            if (step == SQLITE_DONE)
                break;
            if (step != SQLITE_ROW)
                return false;
            for (int i = 0; i < count; ++i) {
                const int type = aLib.columnType(aStatement, i);
                // Before the value is made: making a text can convert the stored one.
                if (aStored)
                    AppendStored(aLib, aStatement, i, type, aStored->Bytes());
                values[static_cast<size_t>(i)] =
                    ConvertValue(i, SqliteDriverValue(aLib, aStatement, i, type));
            }
            FTable.AppendRecordValues(values);
            if (aStored)
                aStored->EndRow();
        }
        Finish();
        return true;
    }

private:
    void OpenTable(const QStringList& aNames, int aExpectedRows) {
        FTable.Close();
        FTable.ClearFields();
        FTable.FieldDefs().Clear();
        for (int i = 0; i < aNames.size(); ++i) {
            const TColumn& c = FColumns[static_cast<size_t>(i)];
            FTable.AddField(c.Convert == TConvert::Raw ? ftVariant : c.Type, aNames.at(i), c.Size);
        }
        FTable.Open();
        if (aExpectedRows > 0)
            FTable.ReserveRecords(aExpectedRows);
    }

    void Finish() {
        for (int i = 0; i < FTable.FieldCount(); ++i)
            if (FColumns[static_cast<size_t>(i)].Convert == TConvert::Raw && FDbms == QSqlDriver::SQLite)
                TypeFromValues(i);
        FTable.First();
    }

    // The value the Qt SQLite driver hands out for column aColumn of the current row under
    // QSql::HighPrecision: integers as 64-bit, floating point as double, NULL as a null text,
    // bytes as bytes and text as UTF-16 text (the library's own conversion, unless the text is
    // UTF-8 that converts the same way in Qt's faster one).
    static QVariant SqliteDriverValue(const TSq& aLib, sqlite3_stmt* aStatement, int aColumn, int aType) {
        switch (aType) {
        case SQLITE_INTEGER:
            return QVariant(qlonglong(aLib.columnInt64(aStatement, aColumn)));
        case SQLITE_FLOAT:
            return QVariant(aLib.columnDouble(aStatement, aColumn));
        case SQLITE_NULL:
            return QVariant(QMetaType::fromType<QString>());
        case SQLITE_BLOB: {
            const char* data = static_cast<const char*>(aLib.columnBlob(aStatement, aColumn));
            return QVariant(QByteArray(data, aLib.columnBytes(aStatement, aColumn)));
        }
        default: {
            const char* utf8 = reinterpret_cast<const char*>(aLib.columnText(aStatement, aColumn));
            const int bytes = aLib.columnBytes(aStatement, aColumn);
            if (utf8 && ConvertsAlike(utf8, bytes))
                return QVariant(QString::fromUtf8(utf8, bytes));
            const QChar* utf16 = static_cast<const QChar*>(aLib.columnText16(aStatement, aColumn));
            return QVariant(
                QString(utf16, aLib.columnBytes16(aStatement, aColumn) / qsizetype(sizeof(QChar))));
        }
        }
    }

    void DescribeColumns(const QSqlRecord& aRecord) {
        FDbms = FDriver ? FDriver->dbmsType() : QSqlDriver::UnknownDbms;
        QHash<QString, QString> sqliteTypes;
        QHash<QString, TFbColumn> fbColumns;
        if (!FOptions.SourceTable.isEmpty()) {
            if (FDbms == QSqlDriver::SQLite)
                sqliteTypes = SqliteDeclaredTypes();
            else if (FDbms == QSqlDriver::Interbase)
                fbColumns = FirebirdCatalog();
        }
        for (int i = 0; i < aRecord.count(); ++i) {
            const QSqlField field = aRecord.field(i);
            TColumn c;
            switch (FDbms) {
            case QSqlDriver::PostgreSQL:
                c = FromPostgres(field);
                break;
            case QSqlDriver::MySqlServer:
                c = FromMySql(field);
                break;
            case QSqlDriver::Interbase: {
                const auto it = fbColumns.constFind(FieldKey(field.name()));
                c = FromFirebird(field, it == fbColumns.constEnd() ? nullptr : &*it);
                break;
            }
            case QSqlDriver::SQLite:
                FColumns.push_back(SqliteColumn(field.name(), sqliteTypes));
                continue;
            default:
                c = FromMetaType(field);
                break;
            }
            FColumns.push_back(TextTemporal(field.name(), c));
        }
    }

    // A SQLite column by its declared type; without one it is typed from its values after loading.
    TColumn SqliteColumn(const QString& aName, const QHash<QString, QString>& aDeclared) const {
        const auto it = aDeclared.constFind(FieldKey(aName));
        const std::optional<TColumn> declared =
            it == aDeclared.constEnd() ? std::nullopt : FromSqliteDeclared(*it);
        return TextTemporal(aName, declared ? *declared : Make(ftVariant, TConvert::Raw));
    }

    // A column the select list reads as text for its precision keeps its temporal type.
    TColumn TextTemporal(const QString& aName, const TColumn& aColumn) const {
        const auto text = FOptions.TextTemporals.constFind(FieldKey(aName));
        if (text == FOptions.TextTemporals.constEnd())
            return aColumn;
        TColumn c = *text == ftTime ? Make(ftTime, TConvert::Time) : Make(ftDateTime, TConvert::DateTime);
        c.CastText = true;
        return c;
    }

    // A second statement on the query's own connection.
    QSqlQuery CatalogQuery() const { return QSqlQuery(FDriver->createResult()); }

    // Returns the declared type text per column, keyed by FieldKey. An unknown table gives no rows
    // and so an empty map, not an error.
    QHash<QString, QString> SqliteDeclaredTypes() const {
        QHash<QString, QString> types;
        QString schema, table = FOptions.SourceTable;
        const qsizetype dot = table.indexOf(u'.');
        // A name such as main.orders is split into schema main and table orders. A dot in first
        // place leaves no schema, so the name is then used whole.
        if (dot > 0) {
            schema = table.left(dot);
            table = table.mid(dot + 1);
        }
        QSqlQuery q = CatalogQuery();
        q.prepare(schema.isEmpty() ? QStringLiteral("SELECT name, type FROM pragma_table_info(?)")
                                   : QStringLiteral("SELECT name, type FROM pragma_table_info(?, ?)"));
        q.addBindValue(table);
        if (!schema.isEmpty())
            q.addBindValue(schema);
        if (!q.exec())
            throw EDatabaseError(q.lastError().text());
        while (q.next())
            types.insert(FieldKey(q.value(0).toString()), q.value(1).toString());
        return types;
    }

    QHash<QString, TFbColumn> FirebirdCatalog() const {
        QHash<QString, TFbColumn> columns;
        // Unquoted names are stored in upper case; a quoted name as written.
        for (const QString& name : {FOptions.SourceTable, FOptions.SourceTable.toUpper()}) {
            // A fresh statement for each spelling of the name, on the connection that ran the main
            // query, so that it sees the same database.
            QSqlQuery q = CatalogQuery();
            q.prepare(QStringLiteral(
                "SELECT TRIM(rf.RDB$FIELD_NAME), f.RDB$FIELD_TYPE, f.RDB$FIELD_SUB_TYPE, "
                "f.RDB$CHARACTER_LENGTH "
                "FROM RDB$RELATION_FIELDS rf JOIN RDB$FIELDS f ON f.RDB$FIELD_NAME = rf.RDB$FIELD_SOURCE "
                "WHERE rf.RDB$RELATION_NAME = ?"));
            q.addBindValue(name);
            if (!q.exec())
                throw EDatabaseError(q.lastError().text());
            while (q.next()) {
                TFbColumn c;
                c.FieldType = q.value(1).toInt();
                c.SubType = q.value(2).toInt();
                // The length is NULL for columns that are not text. It is kept apart as -1, since
                // toInt() would turn it into 0.
                c.CharLength = q.value(3).isNull() ? -1 : q.value(3).toInt();
                columns.insert(FieldKey(q.value(0).toString()), c);
            }
            // The name as given takes precedence; the upper-case spelling is tried when the first
            // finds no columns.
            if (!columns.isEmpty())
                break;
        }
        return columns;
    }

    // Takes the name from the table's field, so it may be called only after Run() has added the
    // fields.
    [[noreturn]] void BadValue(int aColumn, const QVariant& aValue, const char* aWhat) const {
        throw EDatabaseError(
            QStringLiteral("Value '%1' of field '%2' is not a valid %3")
                .arg(aValue.toString(), FTable.Fields(aColumn).FieldName(), QLatin1String(aWhat)));
    }

    // Turns one driver value into the type the column's storage expects. A value that already has
    // that type is moved through unchanged in most cases, others are converted and checked. The
    // plan is held by reference because widening changes it during the call.
    QVariant ConvertValue(int aColumn, QVariant&& aValue) {
        TColumn& c = FColumns[static_cast<size_t>(aColumn)];
        // Comes before any conversion, so that NULL does not turn into 0 or empty text; the table
        // supplies the null that suits the field.
        if (aValue.isNull())
            return FTable.NullValue(aColumn);
        const int id = aValue.metaType().id();
        bool ok = true;
        switch (c.Convert) {
        case TConvert::Raw:
            return std::move(aValue);
        case TConvert::Int32: {
            if (id == QMetaType::Int)
                return std::move(aValue);
            // Goes through 64 bits so that a number too large for the column is recognised instead
            // of being cut off.
            const qlonglong v = aValue.toLongLong(&ok);
            if (!ok)
                BadValue(aColumn, aValue, "integer");
            // A value of 3000000000 exceeds 2147483647: an SQLite INTEGER column widens and keeps
            // it, while in another column it is an error.
            if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) {
                if (!c.Widen)
                    throw EDatabaseError(
                        QStringLiteral("Value %1 of field '%2' does not fit in a 32-bit integer")
                            .arg(v)
                            .arg(FTable.Fields(aColumn).FieldName()));
                // First converts the records stored so far and switches the plan, then this value
                // is returned as 64-bit. Later values take the Int64 branch, so this happens at
                // most once per column.
                WidenToInt64(aColumn);
                return QVariant(v);
            }
            return QVariant(static_cast<int>(v));
        }
        case TConvert::UInt32: {
            if (id == QMetaType::UInt)
                return std::move(aValue);
            // Read as a signed 64-bit number, so that negative values and those above 4294967295
            // can both be told apart from valid ones.
            const qlonglong v = aValue.toLongLong(&ok);
            if (!ok || v < 0 || v > std::numeric_limits<quint32>::max())
                BadValue(aColumn, aValue, "unsigned 32-bit integer");
            return QVariant(static_cast<uint>(v));
        }
        case TConvert::Int64: {
            if (id == QMetaType::LongLong)
                return std::move(aValue);
            // An unsigned value above 9223372036854775807 would turn negative in the signed
            // conversion below, so it is refused beforehand.
            if (id == QMetaType::ULongLong &&
                aValue.toULongLong() > quint64(std::numeric_limits<qint64>::max()))
                BadValue(aColumn, aValue, "64-bit integer");
            const qlonglong v = aValue.toLongLong(&ok);
            if (!ok)
                BadValue(aColumn, aValue, "integer");
            return QVariant(v);
        }
        case TConvert::UInt64Text: {
            // Converted as a number first, so text that is no unsigned integer is refused and the
            // stored digits have one form.
            const qulonglong v = aValue.toULongLong(&ok);
            if (!ok)
                BadValue(aColumn, aValue, "unsigned integer");
            return QVariant(QString::number(v));
        }
        case TConvert::Boolean: {
            if (id == QMetaType::Bool)
                return std::move(aValue);
            // Words are handled here. Other text, such as 1 or 0, falls through to the integer
            // conversion, which refuses what is no number.
            if (id == QMetaType::QString) {
                const QString t = aValue.toString().trimmed().toLower();
                if (t == u"true" || t == u"t")
                    return QVariant(true);
                if (t == u"false" || t == u"f")
                    return QVariant(false);
            }
            const qlonglong v = aValue.toLongLong(&ok);
            if (!ok)
                BadValue(aColumn, aValue, "boolean");
            // Any nonzero integer counts as true, so 2 and -1 do as well.
            return QVariant(v != 0);
        }
        case TConvert::Double: {
            if (id == QMetaType::Double)
                return std::move(aValue);
            const double v = aValue.toDouble(&ok);
            if (!ok)
                BadValue(aColumn, aValue, "floating point value");
            return QVariant(v);
        }
        case TConvert::Decimal: {
            // A double has no decimal digits of its own; they are produced from the stored value.
            // Integers below are whole numbers already and need no such care.
            if (id == QMetaType::Double)
                return QVariant(DecimalOfStoredDouble(aValue.toDouble()));
            if (id == QMetaType::LongLong || id == QMetaType::Int || id == QMetaType::ULongLong)
                return QVariant(aValue.toString());
            // Text from the driver is kept digit for digit apart from surrounding blanks, so no
            // precision is lost on the way through a floating point number.
            QString t = aValue.toString().trimmed();
            if (!IsDecimalText(t))
                BadValue(aColumn, aValue, "decimal");
            return QVariant(std::move(t));
        }
        case TConvert::Date: {
            if (id == QMetaType::QDate)
                return std::move(aValue);
            // The time of day is dropped, since the field holds a date alone.
            if (id == QMetaType::QDateTime)
                return QVariant(aValue.toDateTime().date());
            QDate d;
            if (!ParseIsoDate(aValue.toString().trimmed(), &d))
                BadValue(aColumn, aValue, "date");
            return QVariant(d);
        }
        case TConvert::Time: {
            // Text (which keeps the microseconds) or the driver's QTime.
            TMicroTime t;
            // A QTime is passed on as it is; anything else is parsed from its text form.
            if (!MicroTimeOf(id == QMetaType::QTime ? aValue : QVariant(aValue.toString()), &t)) {
                if (c.CastText)
                    return FTable.NullValue(aColumn);
                BadValue(aColumn, aValue, "time");
            }
            return QVariant::fromValue(t);
        }
        case TConvert::DateTime: {
            // The clock time as the driver gives it, without zone conversion; text keeps the
            // microseconds.
            TMicroDateTime dt;
            // A date-time can be invalid without being null, so the null test at the top does not
            // catch it. It is stored as NULL.
            if (id == QMetaType::QDateTime && !aValue.toDateTime().isValid())
                return FTable.NullValue(aColumn);
            if (id == QMetaType::QDateTime || id == QMetaType::QDate) {
                MicroDateTimeOf(aValue, &dt);
                return QVariant::fromValue(dt);
            }
            const QString text = aValue.toString().trimmed();
            // Must precede the parsing, which would otherwise report these texts as bad values
            // when the column is not a cast one.
            if (IsNoDate(text))
                return FTable.NullValue(aColumn);
            // In a cast column unreadable text gives NULL; elsewhere it stops the load with an
            // error naming the field.
            if (!ParseIsoDateTime(text, &dt)) {
                if (c.CastText)
                    return FTable.NullValue(aColumn);
                BadValue(aColumn, aValue, "date and time");
            }
            return QVariant::fromValue(dt);
        }
        case TConvert::Instant: {
            TMicroDateTime dt;
            // Converted to UTC before the clock time is taken: 14:00 at two hours east of UTC is
            // stored as 12:00. Text is taken as UTC already, so no shift is applied to it.
            if (id == QMetaType::QDateTime)
                dt = TMicroDateTime::FromDateTime(aValue.toDateTime().toUTC());
            else if (!MicroDateTimeOf(QVariant(aValue.toString()), &dt)) // UTC text
                BadValue(aColumn, aValue, "date and time");
            // Covers the QDateTime path, where an invalid value gives no failure by itself.
            if (!dt.IsValid())
                BadValue(aColumn, aValue, "date and time");
            return QVariant::fromValue(dt);
        }
        case TConvert::String:
            if (id == QMetaType::QString)
                return std::move(aValue);
            return QVariant(aValue.toString());
        case TConvert::PaddedChar: {
            QString s = aValue.toString();
            // Trailing blanks go until the declared length is reached: a CHAR(5) holding AB and
            // delivered with 20 characters is cut to 5 and keeps three blanks. Characters other
            // than blanks are never removed, even beyond that length.
            qsizetype n = s.size();
            while (n > c.Size && s.at(n - 1) == u' ')
                --n;
            s.truncate(n);
            return QVariant(std::move(s));
        }
        case TConvert::Utf8Text:
            // The bytes are decoded as UTF-8; invalid sequences become replacement characters and
            // raise no error.
            return QVariant(QString::fromUtf8(aValue.toByteArray()));
        case TConvert::Bytes:
            if (id == QMetaType::QByteArray)
                return std::move(aValue);
            // Text in a binary column, which SQLite permits, is stored as its UTF-8 bytes.
            if (id == QMetaType::QString)
                return QVariant(aValue.toString().toUtf8());
            return QVariant(aValue.toByteArray());
        }
        return std::move(aValue);
    }

    // A SQLite INTEGER column met a 64-bit value: the whole column becomes ftLargeint.
    void WidenToInt64(int aColumn) {
        // The plan is changed in place. The caller in ConvertValue holds a reference to the same
        // entry, and the next value of the column must see it.
        TColumn& c = FColumns[static_cast<size_t>(aColumn)];
        c.Type = ftLargeint;
        c.Convert = TConvert::Int64;
        c.Widen = false;
        // The field type has to change before the values, because ConvertStored fetches the null
        // that belongs to the new type.
        FTable.ChangeFieldType(aColumn, ftLargeint);
        ConvertStored(aColumn, [](const QVariant& v) { return QVariant(v.toLongLong()); });
    }

    // Applies a conversion to one column of all stored records. It overwrites the table's values
    // directly, so the caller must have set a field type that matches the results.
    template <typename F> void ConvertStored(int aColumn, F aConvert) {
        const int count = FTable.FieldCount();
        const QVariant& null = FTable.NullValue(aColumn);
        for (int r = 0; r < FTable.RecordCount(); ++r) {
            // Records lie one after another in a single array: with 4 columns, column 1 of record
            // 2 is at 2 * 4 + 1 = 9. The row is widened first so the product does not overflow an
            // int.
            QVariant& v = FTable.FValues[static_cast<size_t>(r) * count + aColumn];
            // Nulls are not handed to the conversion, which would turn them into 0 or empty text.
            v = v.isNull() ? null : aConvert(v);
        }
    }

    // SQLite column without a declared type: integers only give ftLargeint, numbers
    // ftFloat, any text ftWideMemo, bytes only ftBlob; no value at all ftWideMemo.
    void TypeFromValues(int aColumn) {
        // Scans the whole column to note which kinds of value occur, then picks the narrowest type
        // that holds them all and rewrites the column. NULLs do not influence the choice.
        const int count = FTable.FieldCount();
        bool ints = false, doubles = false, texts = false, bytes = false;
        for (int r = 0; r < FTable.RecordCount(); ++r) {
            const QVariant& v = FTable.FValues[static_cast<size_t>(r) * count + aColumn];
            if (v.isNull())
                continue;
            switch (v.metaType().id()) {
            case QMetaType::LongLong:
            case QMetaType::Int:
                ints = true;
                break;
            case QMetaType::Double:
                doubles = true;
                break;
            case QMetaType::QByteArray:
                bytes = true;
                break;
            // Anything that is neither number nor bytes is counted as text, the kind into which
            // the others can be converted.
            default:
                texts = true;
                break;
            }
        }
        // Bytes remain bytes only when nothing else occurs. Mixed with numbers or text they send
        // the column to the memo branch, where they are decoded as UTF-8.
        if (bytes && !ints && !doubles && !texts) {
            FTable.ChangeFieldType(aColumn, ftBlob);
            ConvertStored(aColumn, [](const QVariant& v) { return QVariant(v.toByteArray()); });
        } else if (texts || bytes || (!ints && !doubles)) {
            FTable.ChangeFieldType(aColumn, ftWideMemo);
            ConvertStored(aColumn, [](const QVariant& v) {
                return v.metaType().id() == QMetaType::QByteArray
                           ? QVariant(QString::fromUtf8(v.toByteArray()))
                           : QVariant(v.toString());
            });
        } else if (doubles) {
            // Reached with doubles alone or with integers among them: 1 and 2.5 become 1.0 and
            // 2.5.
            FTable.ChangeFieldType(aColumn, ftFloat);
            ConvertStored(aColumn, [](const QVariant& v) { return QVariant(v.toDouble()); });
        } else {
            // Int and LongLong values are brought to one type here, as the field expects 64-bit
            // integers throughout.
            FTable.ChangeFieldType(aColumn, ftLargeint);
            ConvertStored(aColumn, [](const QVariant& v) { return QVariant(v.toLongLong()); });
        }
    }

    const QSqlDriver* FDriver = nullptr;
    TMemTable& FTable;
    const TQueryLoadOptions& FOptions;
    QSqlDriver::DbmsType FDbms = QSqlDriver::UnknownDbms;
    // Filled by DescribeColumns, which appends without clearing, so a loader object serves for one
    // Run().
    std::vector<TColumn> FColumns;
};

// Returns the columns as a select list in which times with fractions are cast to text, since the
// driver's own time types do not keep microseconds. Where it cannot find out the types it returns
// the plain list, and the load goes on with the driver's values.
QString PreciseSelectList(const QSqlDatabase& aDb, const QString& aTable, const QStringList& aColumns,
                          TQueryLoadOptions& aOptions) {
    const QString plain = aColumns.join(QStringLiteral(", "));
    const QSqlDriver::DbmsType dbms = aDb.driver() ? aDb.driver()->dbmsType() : QSqlDriver::UnknownDbms;
    if (dbms != QSqlDriver::PostgreSQL && dbms != QSqlDriver::MySqlServer && dbms != QSqlDriver::Interbase)
        return plain;
    QSqlQuery probe(aDb);
    probe.setForwardOnly(true);
    // The condition is never true, so the server describes the columns without sending rows. A
    // failure here is not reported; the plain list is the answer.
    if (!probe.exec(QStringLiteral("SELECT %1 FROM %2 WHERE 1 = 0").arg(plain, aTable)))
        return plain;
    const QSqlRecord record = probe.record();
    probe.finish();
    // Casts are matched to columns by position. An entry such as * expands to several fields and
    // breaks that match, so the list is then left alone.
    if (record.count() != aColumns.size())
        return plain;
    QStringList items;
    for (int i = 0; i < record.count(); ++i) {
        const QSqlField field = record.field(i);
        QString cast;
        TFieldType type = ftUnknown;
        switch (dbms) {
        case QSqlDriver::PostgreSQL: // the driver sets the ISO date style
            if (field.typeID() == 1114 || field.typeID() == 1083)
                cast = QStringLiteral("CAST(%1 AS TEXT)");
            else if (field.typeID() == 1184) // a point in time: its UTC clock time
                cast = QStringLiteral("CAST(%1 AT TIME ZONE 'UTC' AS TEXT)");
            // This type counts only if a cast was chosen above; a column without one is skipped
            // further down before it is used.
            type = field.typeID() == 1083 ? ftTime : ftDateTime;
            break;
        case QSqlDriver::MySqlServer: // TIME comes as text already
            if (field.typeID() == 7 || field.typeID() == 12)
                cast = QStringLiteral("CAST(%1 AS CHAR)");
            type = ftDateTime;
            break;
        default:
            // The lengths fit four fractional digits: 10 for the date, a blank, 8 for the time and
            // 5 for the point and digits make 24, and a time alone takes 13.
            if ((field.typeID() & ~1) == FbTimestamp)
                cast = QStringLiteral("CAST(%1 AS VARCHAR(24))");
            else if ((field.typeID() & ~1) == FbTime)
                cast = QStringLiteral("CAST(%1 AS VARCHAR(13))");
            type = (field.typeID() & ~1) == FbTime ? ftTime : ftDateTime;
            break;
        }
        // The item is taken over exactly as the caller wrote it, and nothing is recorded, so the
        // loader treats the column by its driver type.
        if (cast.isEmpty()) {
            items << aColumns.at(i);
            continue;
        }
        // The cast keeps the column's own name, whatever it holds.
        const QChar quote = dbms == QSqlDriver::MySqlServer ? u'`' : u'"';
        // A quote character within the name is doubled, which is how SQL writes it inside a quoted
        // identifier.
        QString alias = field.name();
        alias.replace(quote, QString(2, quote));
        // The alias is appended and not put in through arg(), so a percent sign in a column name
        // is not mistaken for a placeholder.
        items << cast.arg(aColumns.at(i)) + QStringLiteral(" AS ") + quote + alias + quote;
        // Recorded under the same key that DescribeColumns looks up; without this entry the column
        // would load as ordinary text.
        aOptions.TextTemporals.insert(FieldKey(field.name()), type);
    }
    return items.join(QStringLiteral(", "));
}

void LoadFromQuery(QSqlQuery& aQuery, TMemTable& aTable, const TQueryLoadOptions& aOptions) {
    try {
        TQueryLoader(aTable, aOptions).Run(aQuery);
    } catch (...) {
        aTable.Close();
        aTable.ClearFields();
        throw;
    }
}

namespace {

// A statement of the SQLite library, finalized when it goes.
struct TSqliteStatement {
    explicit TSqliteStatement(const TSq& aLib) : Lib(aLib) {}
    TSqliteStatement(const TSqliteStatement&) = delete;
    TSqliteStatement& operator=(const TSqliteStatement&) = delete;
    const TSq& Lib;
    sqlite3_stmt* Handle = nullptr;
    ~TSqliteStatement() {
        if (Handle)
            Lib.finalize(Handle);
    }
};

// Binds aValue to parameter aIndex (from 1) as the Qt SQLite driver binds it; false for a type the
// driver binds through a conversion of its own (dates and times, unsigned 64-bit, others).
bool BindAsDriver(const TSq& aLib, sqlite3_stmt* aStatement, int aIndex, const QVariant& aValue) {
    const int id = aValue.metaType().id();
    if (aValue.isNull() || (id == QMetaType::QString && aValue.toString().isNull()) ||
        (id == QMetaType::QByteArray && aValue.toByteArray().isNull()))
        return aLib.bindNull(aStatement, aIndex) == SQLITE_OK;
    switch (id) {
    case QMetaType::QByteArray: {
        const QByteArray& bytes = *static_cast<const QByteArray*>(aValue.constData());
        return aLib.bindBlob(aStatement, aIndex, bytes.constData(), int(bytes.size()), SQLITE_STATIC) ==
               SQLITE_OK;
    }
    case QMetaType::Int:
    case QMetaType::Bool:
        return aLib.bindInt(aStatement, aIndex, aValue.toInt()) == SQLITE_OK;
    case QMetaType::Double:
        return aLib.bindDouble(aStatement, aIndex, aValue.toDouble()) == SQLITE_OK;
    case QMetaType::UInt:
    case QMetaType::LongLong:
        return aLib.bindInt64(aStatement, aIndex, aValue.toLongLong()) == SQLITE_OK;
    case QMetaType::QString: {
        // The text lives as long as aValue, which outlives the statement.
        const QString& text = *static_cast<const QString*>(aValue.constData());
        return aLib.bindText16(aStatement, aIndex, text.utf16(), int(text.size() * qsizetype(sizeof(QChar))),
                               SQLITE_STATIC) == SQLITE_OK;
    }
    default:
        return false;
    }
}

} // namespace

namespace {

// aSql prepared on aDb's SQLite connection with aValues bound, as the driver would run it; nullptr
// where the driver must run it.
std::unique_ptr<TSqliteStatement> PreparedAsDriver(const QSqlDatabase& aDb, const QString& aSql,
                                                   const std::vector<QVariant>& aValues) {
    const TSq* lib = Sq();
    if (!lib)
        return nullptr;
    auto statement = std::make_unique<TSqliteStatement>(*lib);
    sqlite3* db = SqliteConnection(aDb);
    if (!db)
        return nullptr;
    // As the driver prepares it: the UTF-16 text, one statement with nothing but blanks after it.
    const void* tail = nullptr;
    if (lib->prepare16(db, aSql.utf16(), int(aSql.size() * qsizetype(sizeof(QChar))), &statement->Handle,
                       &tail) != SQLITE_OK ||
        !statement->Handle || lib->columnCount(statement->Handle) == 0 ||
        lib->bindParameterCount(statement->Handle) != int(aValues.size()))
        return nullptr;
    if (tail) {
        const auto* rest = static_cast<const QChar*>(tail);
        if (!QStringView(rest, aSql.constData() + aSql.size() - rest).trimmed().isEmpty())
            return nullptr;
    }
    for (size_t v = 0; v < aValues.size(); ++v)
        if (!BindAsDriver(*lib, statement->Handle, int(v) + 1, aValues[v]))
            return nullptr;
    return statement;
}

} // namespace

bool LoadFromSqlite(const QSqlDatabase& aDb, const QString& aSql, const std::vector<QVariant>& aValues,
                    TMemTable& aTable, const TQueryLoadOptions& aOptions, int aExpectedRows,
                    TStoredRows* aStored) {
    const std::unique_ptr<TSqliteStatement> statement = PreparedAsDriver(aDb, aSql, aValues);
    if (!statement)
        return false;
    if (aStored)
        aStored->Clear();
    try {
        return TQueryLoader(aTable, aOptions)
            .RunSqlite(statement->Lib, statement->Handle, aDb, aExpectedRows, aStored);
    } catch (...) {
        aTable.Close();
        aTable.ClearFields();
        throw;
    }
}

bool ReadSqliteStored(const QSqlDatabase& aDb, const QString& aSql, const std::vector<QVariant>& aValues,
                      TStoredRows& aStored) {
    const std::unique_ptr<TSqliteStatement> statement = PreparedAsDriver(aDb, aSql, aValues);
    if (!statement)
        return false;
    aStored.Clear();
    const TSq* lib = &statement->Lib;
    const int count = lib->columnCount(statement->Handle);
    for (;;) {
        const int step = lib->step(statement->Handle);
        if (step == SQLITE_DONE)
            return true;
        if (step != SQLITE_ROW)
            return false;
        for (int i = 0; i < count; ++i)
            AppendStored(*lib, statement->Handle, i, lib->columnType(statement->Handle, i), aStored.Bytes());
        aStored.EndRow();
    }
}

void TStoredRows::Keep(const std::vector<int>& aRows) {
    std::string bytes;
    bytes.reserve(FBytes.size());
    std::vector<size_t> ends;
    ends.reserve(aRows.size());
    for (int row : aRows) {
        const QByteArrayView kept = Row(row);
        bytes.append(kept.data(), size_t(kept.size()));
        ends.push_back(bytes.size());
    }
    FBytes = std::move(bytes);
    FEnds = std::move(ends);
}

bool TStoredRows::SameRows(const TStoredRows& aOther) const {
    if (Count() != aOther.Count() || FBytes.size() != aOther.FBytes.size())
        return false;
    // Two reads of the same rows usually return them in the same order.
    if (FBytes == aOther.FBytes && FEnds == aOther.FEnds)
        return true;
    std::vector<QByteArrayView> mine, theirs;
    mine.reserve(size_t(Count()));
    theirs.reserve(size_t(Count()));
    for (int r = 0; r < Count(); ++r) {
        mine.push_back(Row(r));
        theirs.push_back(aOther.Row(r));
    }
    const auto less = [](QByteArrayView aA, QByteArrayView aB) { return aA.compare(aB) < 0; };
    std::sort(mine.begin(), mine.end(), less);
    std::sort(theirs.begin(), theirs.end(), less);
    return mine == theirs;
}

} // namespace kolvane
