#include "common/dataset/dataset.h"

#include "common/core/ascii.h"

#include "common/dataset/value_text.h"

#include <QLocale>

#include <algorithm>
#include <cmath>
#include <limits>

namespace kolvane {

namespace {

// The null kept for a field in FNulls. It carries the type of the storage, so an empty Int32 field
// still hands out a null int and not an untyped value. Currency shares the 64-bit type because it
// is held as a scaled integer, and Decimal is held as text.
QVariant TypedNull(TFieldStorage aStorage) {
    switch (aStorage) {
    case TFieldStorage::Int32:
        return QVariant(QMetaType::fromType<int>());
    case TFieldStorage::UInt32:
        return QVariant(QMetaType::fromType<uint>());
    case TFieldStorage::Int64:
    case TFieldStorage::Currency:
        return QVariant(QMetaType::fromType<qlonglong>());
    case TFieldStorage::Boolean:
        return QVariant(QMetaType::fromType<bool>());
    case TFieldStorage::Double:
        return QVariant(QMetaType::fromType<double>());
    case TFieldStorage::Decimal:
    case TFieldStorage::String:
        return QVariant(QMetaType::fromType<QString>());
    case TFieldStorage::Date:
        return QVariant(QMetaType::fromType<QDate>());
    case TFieldStorage::Time:
        return QVariant(QMetaType::fromType<TMicroTime>());
    case TFieldStorage::DateTime:
        return QVariant(QMetaType::fromType<TMicroDateTime>());
    case TFieldStorage::Bytes:
        return QVariant(QMetaType::fromType<QByteArray>());
    case TFieldStorage::DataSet:
    case TFieldStorage::Variant:
    case TFieldStorage::None:
        break;
    }
    // Nested datasets, Variant fields and fields without storage have no single type to announce,
    // so their null is an invalid QVariant, for which isNull() is true as well.
    return QVariant();
}

// Leaves *aValue untouched when the text is neither form, so callers must test the result. " T "
// gives true after trimming; "yes" and "2" are refused.
bool ParseBoolean(const QString& aText, bool* aValue) {
    const QString t = aText.trimmed();
    if (t.compare(u"true", Qt::CaseInsensitive) == 0 || t.compare(u"t", Qt::CaseInsensitive) == 0 ||
        t == u"1") {
        *aValue = true;
        return true;
    }
    if (t.compare(u"false", Qt::CaseInsensitive) == 0 || t.compare(u"f", Qt::CaseInsensitive) == 0 ||
        t == u"0") {
        *aValue = false;
        return true;
    }
    return false;
}

// Round-to-nearest of a double into a 64-bit integer; false when it does not fit.
bool RoundToInt64(double aValue, qint64* aResult) {
    if (!std::isfinite(aValue))
        return false;
    // std::round takes halves away from zero: 2.5 becomes 3 and -2.5 becomes -3.
    const double r = std::round(aValue);
    // The limits are 2^63 and -2^63, both exact as doubles. The largest qint64, 2^63 - 1, is not,
    // hence >= above but < below: -2^63 itself still fits. The test must come before the cast,
    // which is undefined for a value out of range.
    if (r >= 9223372036854775808.0 || r < -9223372036854775808.0)
        return false;
    *aResult = static_cast<qint64>(r);
    return true;
}

// The date a bare time gets when it is read as a date-time or written into a DateTime field.
// Reading and writing must use the same one, or a time would come back on another day.
const QDate kTimeBaseDate(1899, 12, 30);

// The error of a text that does not read as a value of the kind aWhat ("integer value", "date").
[[noreturn]] void RaiseNotValid(const QString& aText, const char* aWhat) {
    throw EDatabaseError(QStringLiteral("'%1' is not a valid %2").arg(aText, QLatin1String(aWhat)));
}

} // namespace

// ---------------------------------------------------------------- TField

TField::TField(TDataSet* aDataSet, int aIndex, TFieldType aType, const QString& aName, int aSize)
    : FDataSet(aDataSet), FIndex(aIndex), FDataType(aType), FStorage(FieldTypeStorage(aType)),
      FFieldName(aName), FSize(aSize) {
    // A field of this storage keeps its records in a table of its own and not in the parent's
    // FValues, which is why IsNull and AsVariant treat it apart.
    if (FStorage == TFieldStorage::DataSet)
        FNested = std::make_unique<TMemTable>();
}

TField::~TField() = default;

// Like SetSize, allowed only while the dataset is closed. CheckInactive puts the given words into
// its message: "Cannot rename a field on an open dataset".
void TField::SetFieldName(const QString& aName) {
    FDataSet->CheckInactive("rename a field");
    FFieldName = aName;
}

void TField::SetSize(int aSize) {
    FDataSet->CheckInactive("change the size of a field");
    FSize = aSize;
}

// Every getter that reads a value comes through here, so during an edit it sees the values not yet
// posted, and on a closed dataset it raises.
const QVariant& TField::Current() const {
    return FDataSet->CurrentValue(FIndex);
}

// The one gate for writing a value. It checks the state first and the read-only flag second, and
// marks the record as modified only when both pass. That mark decides whether a later move posts
// the record or cancels it.
QVariant& TField::Writable() {
    const TDataSetState state = FDataSet->State();
    if (state != dsEdit && state != dsInsert)
        throw EDatabaseError(QStringLiteral("Dataset not in edit or insert mode"));
    if (FReadOnly)
        throw EDatabaseError(QStringLiteral("Field '%1' cannot be modified").arg(FFieldName));
    FDataSet->FModified = true;
    return FDataSet->BufferValue(FIndex);
}

// Setters convert and check their value before they call this, so a refused value leaves both the
// buffer and the modified mark as they were.
void TField::Store(QVariant&& aValue) {
    Writable() = std::move(aValue);
}

// It throws on every call, so the switch branches that end in it neither fall through nor return a
// value.
void TField::ConversionError(const char* aKind) const {
    throw EDatabaseError(
        QStringLiteral("Cannot access field '%1' as type %2").arg(FFieldName, QString::fromLatin1(aKind)));
}

// A nested dataset counts as null while it is closed or has no records; the parent's current
// record is not consulted for it.
bool TField::IsNull() const {
    if (FStorage == TFieldStorage::DataSet)
        return !FNested->Active() || FNested->IsEmpty();
    return Current().isNull();
}

// Writes the field's own typed null, through the same state and read-only checks as any other
// value.
void TField::Clear() {
    Writable() = FDataSet->NullValue(FIndex);
}

bool TField::ClearedWhen(bool aNothing) {
    if (aNothing)
        Clear();
    return aNothing;
}

QString TField::AsString() const {
    const QVariant& v = Current();
    if (v.isNull())
        return {};
    switch (FStorage) {
    case TFieldStorage::Int32:
        return QString::number(v.toInt());
    case TFieldStorage::UInt32:
        return QString::number(v.toUInt());
    case TFieldStorage::Int64:
        return QString::number(v.toLongLong());
    case TFieldStorage::Boolean:
        return v.toBool() ? QStringLiteral("True") : QStringLiteral("False");
    case TFieldStorage::Double:
        // The shortest text that reads back as the same double, so 0.1 gives "0.1" and not a row
        // of rounding digits.
        return QString::number(v.toDouble(), 'g', QLocale::FloatingPointShortest);
    case TFieldStorage::Currency:
        return CurrencyToText(v.toLongLong());
    case TFieldStorage::Date:
        return FormatIsoDate(v.toDate());
    case TFieldStorage::Time:
        return FormatIsoTime(AsMicroTime());
    case TFieldStorage::DateTime:
        return FormatIsoDateTime(AsMicroDateTime());
    case TFieldStorage::Bytes:
        // Bytes are taken as UTF-8 text here. Content that is not text must be read with AsBytes,
        // since decoding replaces invalid sequences.
        return QString::fromUtf8(v.toByteArray());
    case TFieldStorage::Decimal:
    case TFieldStorage::String:
    case TFieldStorage::Variant:
        return v.toString();
    case TFieldStorage::DataSet:
    case TFieldStorage::None:
        break;
    }
    return {};
}

qint64 TField::AsLargeInt() const {
    const QVariant& v = Current();
    if (v.isNull())
        return 0;
    bool ok = true;
    qint64 result = 0;
    switch (FStorage) {
    case TFieldStorage::Int32:
        return v.toInt();
    case TFieldStorage::UInt32:
        return v.toUInt();
    case TFieldStorage::Int64:
        return v.toLongLong();
    case TFieldStorage::Boolean:
        return v.toBool() ? 1 : 0;
    case TFieldStorage::Double:
        ok = RoundToInt64(v.toDouble(), &result);
        break;
    case TFieldStorage::Currency:
        ok = RoundToInt64(static_cast<double>(v.toLongLong()) / CurrencyScale, &result);
        break;
    case TFieldStorage::Decimal:
    case TFieldStorage::String:
    case TFieldStorage::Variant: {
        const QString text = v.toString().trimmed();
        result = text.toLongLong(&ok);
        if (!ok && FStorage == TFieldStorage::Decimal)
            ok = RoundToInt64(text.toDouble(), &result);
        if (!ok)
            RaiseNotValid(text, "integer value");
        return result;
    }
    default:
        ConversionError("Integer");
    }
    if (!ok)
        throw EDatabaseError(
            QStringLiteral("Value of field '%1' does not fit in a 64-bit integer").arg(FFieldName));
    return result;
}

// Reads through AsLargeInt and then checks the range, so 3000000000 in an Int64 field raises
// instead of wrapping to a negative number.
qint32 TField::AsInteger() const {
    const qint64 value = AsLargeInt();
    if (value < std::numeric_limits<qint32>::min() || value > std::numeric_limits<qint32>::max())
        throw EDatabaseError(QStringLiteral("Value %1 of field '%2' does not fit in a 32-bit integer")
                                 .arg(value)
                                 .arg(FFieldName));
    return static_cast<qint32>(value);
}

bool TField::AsBoolean() const {
    const QVariant& v = Current();
    if (v.isNull())
        return false;
    switch (FStorage) {
    case TFieldStorage::Boolean:
        return v.toBool();
    case TFieldStorage::Int32:
    case TFieldStorage::UInt32:
    case TFieldStorage::Int64:
        return v.toLongLong() != 0;
    case TFieldStorage::String:
    case TFieldStorage::Variant: {
        bool result = false;
        if (!ParseBoolean(v.toString(), &result))
            RaiseNotValid(v.toString(), "boolean value");
        return result;
    }
    default:
        ConversionError("Boolean");
    }
}

double TField::AsFloat() const {
    const QVariant& v = Current();
    if (v.isNull())
        return 0;
    switch (FStorage) {
    case TFieldStorage::Int32:
        return v.toInt();
    case TFieldStorage::UInt32:
        return v.toUInt();
    case TFieldStorage::Int64:
        return static_cast<double>(v.toLongLong());
    case TFieldStorage::Double:
        return v.toDouble();
    case TFieldStorage::Currency:
        return static_cast<double>(v.toLongLong()) / CurrencyScale;
    case TFieldStorage::Decimal:
    case TFieldStorage::String:
    case TFieldStorage::Variant: {
        const QString text = v.toString().trimmed();
        if (text == u"NaN")
            return std::numeric_limits<double>::quiet_NaN();
        if (text == u"Infinity")
            return std::numeric_limits<double>::infinity();
        if (text == u"-Infinity")
            return -std::numeric_limits<double>::infinity();
        bool ok = false;
        const double result = text.toDouble(&ok);
        if (!ok)
            RaiseNotValid(text, "floating point value");
        return result;
    }
    default:
        ConversionError("Float");
    }
}

// The result is a double, so exact amounts should be read with AsString or AsVariant, which turn
// the scaled integer into text without going through floating point.
double TField::AsCurrency() const {
    if (FStorage == TFieldStorage::Currency) {
        const QVariant& v = Current();
        return v.isNull() ? 0 : static_cast<double>(v.toLongLong()) / CurrencyScale;
    }
    return AsFloat();
}

QDateTime TField::AsDateTime() const {
    const QVariant& v = Current();
    if (v.isNull())
        return {};
    switch (FStorage) {
    case TFieldStorage::Date:
        return QDateTime(v.toDate(), QTime(0, 0), Qt::UTC);
    case TFieldStorage::Time:
        return QDateTime(kTimeBaseDate, AsMicroTime().ToTime(), Qt::UTC);
    case TFieldStorage::DateTime:
        return AsMicroDateTime().ToDateTime();
    case TFieldStorage::String:
    case TFieldStorage::Variant: {
        if (v.metaType().id() == QMetaType::QDateTime)
            return v.toDateTime();
        const QString text = v.toString().trimmed();
        QDateTime result;
        if (!ParseIsoDateTime(text, &result))
            RaiseNotValid(text, "date and time");
        return result;
    }
    default:
        ConversionError("DateTime");
    }
}

// Other storages go through AsDateTime and follow its rules: text is parsed, null gives an invalid
// date, and a Time field gives the base date.
QDate TField::AsDate() const {
    if (FStorage == TFieldStorage::Date) {
        return Current().toDate();
    }
    return AsDateTime().date();
}

QTime TField::AsTime() const {
    if (FStorage == TFieldStorage::Time)
        return AsMicroTime().ToTime();
    return AsDateTime().time();
}

TMicroDateTime TField::AsMicroDateTime() const {
    TMicroDateTime value;
    switch (FStorage) {
    case TFieldStorage::DateTime:
    case TFieldStorage::Date:
        MicroDateTimeOf(Current(), &value);
        return value;
    case TFieldStorage::Time: {
        const TMicroTime time = AsMicroTime();
        return time.IsValid() ? TMicroDateTime{kTimeBaseDate, time.Usecs} : TMicroDateTime{};
    }
    case TFieldStorage::String:
    case TFieldStorage::Variant: {
        const QVariant& v = Current();
        if (v.isNull())
            return {};
        if (!MicroDateTimeOf(v, &value))
            RaiseNotValid(v.toString(), "date and time");
        return value;
    }
    default:
        ConversionError("DateTime");
    }
}

TMicroTime TField::AsMicroTime() const {
    if (FStorage == TFieldStorage::Time) {
        TMicroTime value;
        MicroTimeOf(Current(), &value);
        return value;
    }
    return AsMicroDateTime().Time();
}

QByteArray TField::AsBytes() const {
    const QVariant& v = Current();
    if (v.isNull())
        return {};
    // Returned directly, because the way through AsString would decode the bytes as UTF-8 and
    // damage those that are not text.
    if (FStorage == TFieldStorage::Bytes)
        return v.toByteArray();
    return AsString().toUtf8();
}

// Gives the value in a form that can be bound to a statement. Types private to the dataset must
// not leave here: the scaled integer of Currency goes out as decimal text, and the microsecond
// types as Qt's or as ISO text. Their nulls are changed to the matching public type too.
QVariant TField::AsVariant() const {
    if (FStorage == TFieldStorage::DataSet)
        return {};
    const QVariant& v = Current();
    if (FStorage == TFieldStorage::Currency)
        return v.isNull() ? QVariant(QMetaType::fromType<QString>())
                          : QVariant(CurrencyToText(v.toLongLong()));
    // Drivers bind Qt's own types; a part below the millisecond, which those cannot hold,
    // goes as ISO text, which PostgreSQL, MariaDB and SQLite take for a date-time or time.
    if (FStorage == TFieldStorage::DateTime) {
        const TMicroDateTime value = AsMicroDateTime();
        if (!value.IsValid())
            return QVariant(QMetaType::fromType<QDateTime>());
        // A time ending in .250 seconds goes out as a QDateTime, one ending in .250001 as text,
        // because a QDateTime would cut it back to .250.
        return value.WholeMsecs() ? QVariant(value.ToDateTime()) : QVariant(FormatIsoDateTime(value));
    }
    if (FStorage == TFieldStorage::Time) {
        const TMicroTime value = AsMicroTime();
        if (!value.IsValid())
            return QVariant(QMetaType::fromType<QTime>());
        return value.WholeMsecs() ? QVariant(value.ToTime()) : QVariant(FormatIsoTime(value));
    }
    return v;
}

void TField::SetAsString(const QString& aValue) {
    switch (FStorage) {
    case TFieldStorage::String:
    case TFieldStorage::Variant:
        Store(QVariant(aValue));
        return;
    case TFieldStorage::Bytes:
        Store(QVariant(aValue.toUtf8()));
        return;
    case TFieldStorage::DataSet:
    case TFieldStorage::None:
        ConversionError("String");
    default:
        break;
    }
    const QString text = aValue.trimmed();
    if (ClearedWhen(text.isEmpty()))
        return;
    bool ok = false;
    switch (FStorage) {
    case TFieldStorage::Int32: {
        const int value = text.toInt(&ok);
        if (!ok)
            RaiseNotValid(text, "integer value");
        Store(QVariant(value));
        return;
    }
    case TFieldStorage::UInt32: {
        const uint value = text.startsWith(u'-') ? 0 : text.toUInt(&ok);
        if (!ok)
            RaiseNotValid(text, "unsigned integer value");
        Store(QVariant(value));
        return;
    }
    case TFieldStorage::Int64: {
        const qlonglong value = text.toLongLong(&ok);
        if (!ok)
            RaiseNotValid(text, "integer value");
        Store(QVariant(value));
        return;
    }
    case TFieldStorage::Boolean: {
        bool value = false;
        if (!ParseBoolean(text, &value))
            RaiseNotValid(text, "boolean value");
        Store(QVariant(value));
        return;
    }
    case TFieldStorage::Double: {
        const double value = text.toDouble(&ok);
        if (!ok)
            RaiseNotValid(text, "floating point value");
        Store(QVariant(value));
        return;
    }
    case TFieldStorage::Decimal:
        if (!IsDecimalText(text))
            RaiseNotValid(text, "decimal value");
        Store(QVariant(text));
        return;
    case TFieldStorage::Currency: {
        qint64 scaled = 0;
        if (!ParseCurrency(text, &scaled))
            RaiseNotValid(text, "currency value");
        Store(QVariant(static_cast<qlonglong>(scaled)));
        return;
    }
    case TFieldStorage::Date: {
        QDate value;
        if (!ParseIsoDate(text, &value))
            RaiseNotValid(text, "date");
        Store(QVariant(value));
        return;
    }
    case TFieldStorage::Time: {
        TMicroTime value;
        if (!ParseIsoTime(text, &value))
            RaiseNotValid(text, "time");
        Store(QVariant::fromValue(value));
        return;
    }
    case TFieldStorage::DateTime: {
        TMicroDateTime value;
        if (!ParseIsoDateTime(text, &value))
            RaiseNotValid(text, "date and time");
        Store(QVariant::fromValue(value));
        return;
    }
    default:
        break;
    }
}

// The meeting point for whole numbers: SetAsInteger, SetAsBoolean, SetAsFloat and SetAsVariant
// send theirs here, so the range checks of the narrower fields stand in one place.
void TField::SetAsLargeInt(qint64 aValue) {
    switch (FStorage) {
    case TFieldStorage::Int32:
        if (aValue < std::numeric_limits<qint32>::min() || aValue > std::numeric_limits<qint32>::max())
            throw EDatabaseError(
                QStringLiteral("Value %1 does not fit in the 32-bit field '%2'").arg(aValue).arg(FFieldName));
        Store(QVariant(static_cast<int>(aValue)));
        return;
    case TFieldStorage::UInt32:
        if (aValue < 0 || aValue > std::numeric_limits<quint32>::max())
            throw EDatabaseError(QStringLiteral("Value %1 does not fit in the unsigned 32-bit field '%2'")
                                     .arg(aValue)
                                     .arg(FFieldName));
        Store(QVariant(static_cast<uint>(aValue)));
        return;
    case TFieldStorage::Int64:
    case TFieldStorage::Variant:
        Store(QVariant(static_cast<qlonglong>(aValue)));
        return;
    case TFieldStorage::Boolean:
        Store(QVariant(aValue != 0));
        return;
    case TFieldStorage::Double:
        Store(QVariant(static_cast<double>(aValue)));
        return;
    case TFieldStorage::Decimal:
    case TFieldStorage::String:
        Store(QVariant(QString::number(aValue)));
        return;
    case TFieldStorage::Currency:
        // The limits are divided because multiplying first could overflow, which is undefined for
        // signed integers. Their quotient is the largest whole amount whose scaled form still
        // fits.
        if (aValue > std::numeric_limits<qint64>::max() / CurrencyScale ||
            aValue < std::numeric_limits<qint64>::min() / CurrencyScale)
            throw EDatabaseError(QStringLiteral("Value %1 is out of the currency range of field '%2'")
                                     .arg(aValue)
                                     .arg(FFieldName));
        Store(QVariant(static_cast<qlonglong>(aValue * CurrencyScale)));
        return;
    default:
        ConversionError("Integer");
    }
}

void TField::SetAsInteger(qint32 aValue) {
    SetAsLargeInt(aValue);
}

void TField::SetAsBoolean(bool aValue) {
    switch (FStorage) {
    case TFieldStorage::Boolean:
    case TFieldStorage::Variant:
        Store(QVariant(aValue));
        return;
    case TFieldStorage::Int32:
    case TFieldStorage::UInt32:
    case TFieldStorage::Int64:
        SetAsLargeInt(aValue ? 1 : 0);
        return;
    case TFieldStorage::String:
        // The same words AsString gives for a Boolean field, and ParseBoolean reads them back.
        Store(QVariant(aValue ? QStringLiteral("True") : QStringLiteral("False")));
        return;
    default:
        ConversionError("Boolean");
    }
}

void TField::SetAsFloat(double aValue) {
    switch (FStorage) {
    case TFieldStorage::Double:
    case TFieldStorage::Variant:
        Store(QVariant(aValue));
        return;
    case TFieldStorage::Int32:
    case TFieldStorage::UInt32:
    case TFieldStorage::Int64: {
        qint64 value = 0;
        // Rounds first, then SetAsLargeInt checks the width of the field: 2.5 is stored as 3, 3e9
        // passes here but is refused by an Int32 field. NaN and the infinities stop at this test,
        // while a Double field takes them unchanged.
        if (!RoundToInt64(aValue, &value))
            throw EDatabaseError(QStringLiteral("Value %1 does not fit in the integer field '%2'")
                                     .arg(aValue)
                                     .arg(FFieldName));
        SetAsLargeInt(value);
        return;
    }
    case TFieldStorage::Decimal:
    case TFieldStorage::String:
        Store(QVariant(DecimalFromDouble(aValue)));
        return;
    case TFieldStorage::Currency: {
        qint64 scaled = 0;
        if (!CurrencyFromDouble(aValue, &scaled))
            throw EDatabaseError(QStringLiteral("Value %1 is out of the currency range of field '%2'")
                                     .arg(aValue)
                                     .arg(FFieldName));
        Store(QVariant(static_cast<qlonglong>(scaled)));
        return;
    }
    default:
        ConversionError("Float");
    }
}

void TField::SetAsCurrency(double aValue) {
    SetAsFloat(aValue);
}

// A field of no fixed type keeps a date-time or time as Qt's own; every other field, and an invalid
// value (which clears), take the path of the microsecond setter.
void TField::SetAsDateTime(const QDateTime& aValue) {
    if (FStorage == TFieldStorage::Variant && aValue.isValid())
        Store(QVariant(QDateTime(aValue.date(), aValue.time(), Qt::UTC)));
    else
        SetAsMicroDateTime(TMicroDateTime::FromDateTime(aValue));
}

void TField::SetAsDate(const QDate& aValue) {
    if (!ClearedWhen(!aValue.isValid()))
        StoreDateTime(TMicroDateTime{aValue, 0}, dpDate);
}

void TField::SetAsTime(const QTime& aValue) {
    if (FStorage == TFieldStorage::Variant && aValue.isValid())
        Store(QVariant(aValue));
    else
        SetAsMicroTime(TMicroTime::FromTime(aValue));
}

void TField::SetAsMicroDateTime(const TMicroDateTime& aValue) {
    if (!ClearedWhen(!aValue.IsValid()))
        StoreDateTime(aValue, dpDateTime);
}

void TField::SetAsMicroTime(const TMicroTime& aValue) {
    if (!ClearedWhen(!aValue.IsValid()))
        StoreDateTime(TMicroDateTime{kTimeBaseDate, aValue.Usecs}, dpTime);
}

// Each kind of field keeps the parts it holds; text takes the ISO form of the parts there are. A
// field of no fixed type takes a date as Qt's own; a date-time or a time it takes only from
// SetAsDateTime and SetAsTime, as Qt's. Inline: each setter gets the switch for its own parts,
// as when each had its own.
inline void TField::StoreDateTime(const TMicroDateTime& aValue, TDateTimeParts aParts) {
    switch (FStorage) {
    case TFieldStorage::Date:
        if (aParts != dpTime) {
            Store(QVariant(aValue.Date));
            return;
        }
        break;
    case TFieldStorage::Time:
        if (aParts != dpDate) {
            Store(QVariant::fromValue(aValue.Time()));
            return;
        }
        break;
    case TFieldStorage::DateTime:
        Store(QVariant::fromValue(aValue));
        return;
    case TFieldStorage::String:
        Store(QVariant(aParts == dpDate   ? FormatIsoDate(aValue.Date)
                       : aParts == dpTime ? FormatIsoTime(aValue.Time())
                                          : FormatIsoDateTime(aValue)));
        return;
    case TFieldStorage::Variant:
        if (aParts == dpDate) {
            Store(QVariant(aValue.Date));
            return;
        }
        break;
    default:
        break;
    }
    ConversionError(aParts == dpDate ? "Date" : aParts == dpTime ? "Time" : "DateTime");
}

void TField::SetAsBytes(const QByteArray& aValue) {
    switch (FStorage) {
    case TFieldStorage::Bytes:
    case TFieldStorage::Variant:
        Store(QVariant(aValue));
        return;
    case TFieldStorage::String:
        Store(QVariant(QString::fromUtf8(aValue)));
        return;
    default:
        ConversionError("Bytes");
    }
}

void TField::SetAsVariant(const QVariant& aValue) {
    if (ClearedWhen(!aValue.isValid() || aValue.isNull()))
        return;
    if (FStorage == TFieldStorage::Variant) {
        Store(QVariant(aValue));
        return;
    }
    if (aValue.metaType() == QMetaType::fromType<TMicroDateTime>()) {
        SetAsMicroDateTime(aValue.value<TMicroDateTime>());
        return;
    }
    if (aValue.metaType() == QMetaType::fromType<TMicroTime>()) {
        SetAsMicroTime(aValue.value<TMicroTime>());
        return;
    }
    switch (aValue.metaType().id()) {
    case QMetaType::Bool:
        SetAsBoolean(aValue.toBool());
        return;
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Char:
    case QMetaType::SChar:
    case QMetaType::UChar:
    case QMetaType::Long:
    case QMetaType::ULong:
        SetAsLargeInt(aValue.toLongLong());
        return;
    case QMetaType::ULongLong: {
        const qulonglong value = aValue.toULongLong();
        if (value > static_cast<qulonglong>(std::numeric_limits<qint64>::max())) {
            SetAsString(QString::number(value));
            return;
        }
        SetAsLargeInt(static_cast<qint64>(value));
        return;
    }
    case QMetaType::Double:
    case QMetaType::Float:
        SetAsFloat(aValue.toDouble());
        return;
    case QMetaType::QByteArray:
        SetAsBytes(aValue.toByteArray());
        return;
    case QMetaType::QDate:
        SetAsDate(aValue.toDate());
        return;
    case QMetaType::QTime:
        SetAsTime(aValue.toTime());
        return;
    case QMetaType::QDateTime:
        SetAsDateTime(aValue.toDateTime());
        return;
    default:
        SetAsString(aValue.toString());
        return;
    }
}

// ---------------------------------------------------------------- TDataSet

TDataSet::TDataSet(const QString& aName) : FName(aName) {}

TDataSet::~TDataSet() = default;

// Guards changes to the fields. Records are found in FValues by multiplying with the number of
// fields, so adding or removing one while records exist would shift every value.
void TDataSet::CheckInactive(const char* aWhat) const {
    if (Active())
        throw EDatabaseError(QStringLiteral("Cannot %1 on an open dataset").arg(QLatin1String(aWhat)));
}

void TDataSet::CheckActive() const {
    if (!Active())
        throw EDatabaseError(QStringLiteral("Cannot perform this operation on a closed dataset"));
}

TField& TDataSet::Fields(int aIndex) const {
    if (aIndex < 0 || aIndex >= FieldCount())
        throw EDatabaseError(QStringLiteral("Field index %1 out of range").arg(aIndex));
    return *FFields[static_cast<size_t>(aIndex)];
}

// Searches in field order without regard to the case of ASCII letters. AddField accepts a name
// already in use, and then the first field with it is the one found.
TField* TDataSet::FindField(const QString& aName) const {
    for (const auto& field : FFields)
        if (AsciiEqualNoCase(field->FieldName(), aName))
            return field.get();
    return nullptr;
}

TField& TDataSet::FieldByName(const QString& aName) const {
    TField* field = FindField(aName);
    if (!field)
        throw EDatabaseError(QStringLiteral("Field '%1' not found").arg(aName));
    return *field;
}

TField& TDataSet::AddField(TFieldType aType, const QString& aName, int aSize) {
    CheckInactive("add a field");
    if (!FieldTypeRegistered(aType)) {
        const QString typeName = FieldTypeName(aType);
        throw EDatabaseError(
            QStringLiteral("Field type %1 of field '%2' is not supported")
                .arg(typeName.isEmpty() ? QString::number(static_cast<int>(aType)) : typeName, aName));
    }
    // FieldCount() is read before the field is added, so the new index is its position in FFields
    // and, after the next line, in FNulls. The two vectors must grow together. The field lives on
    // the heap, so references to it survive later additions.
    FFields.push_back(std::unique_ptr<TField>(new TField(this, FieldCount(), aType, aName, aSize)));
    FNulls.push_back(TypedNull(FieldTypeStorage(aType)));
    return *FFields.back();
}

// Destroys the field objects, so references and pointers obtained from Fields, FindField or
// AddField end here.
void TDataSet::ClearFields() {
    CheckInactive("remove fields");
    FFields.clear();
    FNulls.clear();
}

// aField must be a valid index. The null has to follow the new storage, or appended records would
// start with a null of the old type. Values already stored are not converted.
void TDataSet::ChangeFieldType(int aField, TFieldType aType) {
    TField& field = *FFields[static_cast<size_t>(aField)];
    field.FDataType = aType;
    field.FStorage = FieldTypeStorage(aType);
    FNulls[static_cast<size_t>(aField)] = TypedNull(field.FStorage);
}

void TDataSet::CreateFieldsFromDefs() {
    for (int i = 0; i < FFieldDefs.Count(); ++i) {
        const TFieldDef& def = FFieldDefs.Items(i);
        AddField(def.DataType, def.Name, def.Size);
    }
}

// Opening an open dataset changes nothing. Fields left from an earlier opening or added by hand
// are used as they are; the definitions count only when there are no fields.
void TDataSet::Open() {
    if (Active())
        return;
    if (FFields.empty()) {
        if (FFieldDefs.Count() == 0)
            throw EDatabaseError(QStringLiteral("Cannot open dataset '%1': it has no fields").arg(FName));
        CreateFieldsFromDefs();
    }
    // Comes after the fields are made, because AddField refuses to work on an open dataset.
    FState = dsBrowse;
    FCurrent = -1;
    FEof = FBof = true;
    FModified = false;
}

// Drops all records and any edit in progress without posting it; the fields stay for the next
// Open. FNextId is not reset, so a bookmark taken before closing cannot match a record added
// later.
void TDataSet::Close() {
    FState = dsInactive;
    FValues.clear();
    FValues.shrink_to_fit();
    FIds.clear();
    FIds.shrink_to_fit();
    FBuffer.clear();
    FCurrent = -1;
    FEof = FBof = true;
    FModified = false;
}

void TDataSet::SetActive(bool aValue) {
    if (aValue)
        Open();
    else
        Close();
}

bool TDataSet::IsEmpty() const {
    return FIds.empty();
}

int TDataSet::RecordCount() const {
    return static_cast<int>(FIds.size());
}

// Counts from 1. The result is -1 on a closed dataset, without a current record, and during an
// insert, when the new record has no place yet.
int TDataSet::RecNo() const {
    if (!Active() || FState == dsInsert || FCurrent < 0)
        return -1;
    return FCurrent + 1;
}

void TDataSet::SetRecNo(int aValue) {
    CheckActive();
    // Runs before the range check because it may add a record: with 3 records and a modified
    // insert pending, SetRecNo(4) first posts, RecordCount() becomes 4, and the move succeeds.
    CheckBrowseMode();
    if (aValue < 1 || aValue > RecordCount())
        throw EDatabaseError(
            QStringLiteral("Record number %1 is out of range (1 to %2)").arg(aValue).arg(RecordCount()));
    FCurrent = aValue - 1;
    FEof = FBof = false;
}

// Ends a pending edit before the cursor moves. An untouched one is cancelled, so Append followed
// directly by a move leaves no blank record behind.
void TDataSet::CheckBrowseMode() {
    if (FState == dsEdit || FState == dsInsert) {
        if (FModified)
            Post();
        else
            Cancel();
    }
}

void TDataSet::First() {
    CheckActive();
    CheckBrowseMode();
    FCurrent = IsEmpty() ? -1 : 0;
    // FBof is set although a record is current; it means that nothing lies before it. FEof is set
    // only when there are no records, so a loop until the end is skipped for an empty dataset.
    FBof = true;
    FEof = IsEmpty();
}

void TDataSet::Last() {
    CheckActive();
    CheckBrowseMode();
    FCurrent = RecordCount() - 1;
    FEof = true;
    FBof = IsEmpty();
}

void TDataSet::Next() {
    CheckActive();
    CheckBrowseMode();
    if (FCurrent + 1 < RecordCount()) {
        ++FCurrent;
        FBof = FEof = false;
    } else {
        // Past the last record the cursor stays on it and only the flag changes. With two records,
        // First and two calls of Next visit positions 0 and 1, and the second call ends the loop
        // with position 1 still current.
        FEof = true;
    }
}

void TDataSet::Prior() {
    CheckActive();
    CheckBrowseMode();
    if (FCurrent > 0) {
        --FCurrent;
        FBof = FEof = false;
    } else {
        FBof = true;
    }
}

// Finds a record by id, trying first the position it had when the bookmark was taken. Deletions
// make that position too high: with ids 1, 2, 3, 4 and 2 deleted, a bookmark of id 4 and hint 3
// misses, and the binary search finds it at 2. Id 0 stands for no record.
int TDataSet::IndexOfId(quint64 aId, int aHint) const {
    if (aId == 0)
        return -1;
    if (aHint >= 0 && aHint < RecordCount() && FIds[static_cast<size_t>(aHint)] == aId)
        return aHint;
    // Ids grow with every append and records are only ever added at the end, so they stay sorted.
    const auto it = std::lower_bound(FIds.begin(), FIds.end(), aId);
    if (it == FIds.end() || *it != aId)
        return -1;
    return static_cast<int>(it - FIds.begin());
}

TBookmark TDataSet::GetBookmark() const {
    CheckActive();
    // A record being inserted gets its id in Post, so there is nothing to point at before that.
    if (FCurrent < 0 || FState == dsInsert)
        return {};
    return {FIds[static_cast<size_t>(FCurrent)], FCurrent};
}

bool TDataSet::BookmarkValid(const TBookmark& aBookmark) const {
    return Active() && IndexOfId(aBookmark.Id, aBookmark.Hint) >= 0;
}

void TDataSet::GotoBookmark(const TBookmark& aBookmark) {
    CheckActive();
    CheckBrowseMode();
    // Looked up after the pending edit is finished, so that the index matches the records as they
    // then stand.
    const int index = IndexOfId(aBookmark.Id, aBookmark.Hint);
    if (index < 0)
        throw EDatabaseError(QStringLiteral("Record not found"));
    FCurrent = index;
    FBof = FEof = false;
}

// An open dataset without a current record reads as nulls and does not raise. The reference points
// into the dataset's own vectors, so it must not be kept across a move, a post or an append.
const QVariant& TDataSet::CurrentValue(int aField) const {
    CheckActive();
    if (FState == dsEdit || FState == dsInsert)
        return FBuffer[static_cast<size_t>(aField)];
    if (FCurrent < 0)
        return FNulls[static_cast<size_t>(aField)];
    return RecordValue(FCurrent, aField);
}

// Valid only in edit or insert state, since FBuffer is empty otherwise; TField::Writable tests
// that before calling.
QVariant& TDataSet::BufferValue(int aField) {
    return FBuffer[static_cast<size_t>(aField)];
}

void TDataSet::Append() {
    CheckActive();
    CheckBrowseMode();
    // Kept so that Cancel can return to the record that was current before the insert.
    FSavedCurrent = FCurrent;
    FBuffer = FNulls;
    FState = dsInsert;
    FModified = false;
    FEof = true;
}

void TDataSet::Edit() {
    CheckActive();
    // A second Edit must not reload the buffer, or the values set so far would be lost.
    if (FState == dsEdit || FState == dsInsert)
        return;
    if (FCurrent < 0)
        throw EDatabaseError(QStringLiteral("Cannot perform this operation on an empty dataset"));
    // Widened before the multiplication, because record times field count can exceed an int:
    // 3000000 records of 1000 fields start their last values near 3000000000.
    const auto begin = FValues.begin() + static_cast<std::ptrdiff_t>(FCurrent) * FieldCount();
    // Copied, not moved, so the stored record stays whole and Cancel has only to drop the buffer.
    FBuffer.assign(begin, begin + FieldCount());
    FState = dsEdit;
    FModified = false;
}

void TDataSet::Post() {
    CheckActive();
    if (FState == dsEdit) {
        std::move(FBuffer.begin(), FBuffer.end(),
                  FValues.begin() + static_cast<std::ptrdiff_t>(FCurrent) * FieldCount());
    } else if (FState == dsInsert) {
        // A new record goes to the end, whatever record was current before. The values and the id
        // must be added together, as position n in FIds belongs to the n-th group of values in
        // FValues.
        std::move(FBuffer.begin(), FBuffer.end(), std::back_inserter(FValues));
        FIds.push_back(FNextId++);
        FCurrent = RecordCount() - 1;
        FBof = FEof = false;
    } else {
        throw EDatabaseError(QStringLiteral("Dataset not in edit or insert mode"));
    }
    FBuffer.clear();
    FState = dsBrowse;
    FModified = false;
}

// Does nothing outside an edit, so it may be called in any state. A cancelled insert has used no
// id.
void TDataSet::Cancel() {
    if (FState == dsInsert) {
        FCurrent = FSavedCurrent;
        FEof = FCurrent < 0;
        FBof = FCurrent < 0;
    }
    if (FState == dsEdit || FState == dsInsert) {
        FBuffer.clear();
        FState = dsBrowse;
        FModified = false;
    }
}

void TDataSet::Delete() {
    CheckActive();
    // A record still being inserted is not stored yet, so deleting it means only dropping the
    // buffer.
    if (FState == dsInsert) {
        Cancel();
        return;
    }
    if (FCurrent < 0)
        throw EDatabaseError(QStringLiteral("Cannot perform this operation on an empty dataset"));
    // Drops a pending edit first; its buffer belongs to the record about to go.
    Cancel();
    const auto begin = FValues.begin() + static_cast<std::ptrdiff_t>(FCurrent) * FieldCount();
    FValues.erase(begin, begin + FieldCount());
    FIds.erase(FIds.begin() + FCurrent);
    // The following record slides into the freed position and becomes current, so a loop that
    // deletes must not call Next afterwards or it skips one. After the last of 3 records is
    // deleted, position 2 is out of range and 1 becomes current; after the only one, it becomes
    // -1.
    if (FCurrent >= RecordCount())
        FCurrent = RecordCount() - 1;
    FEof = FBof = IsEmpty();
}

// Unlike Close it leaves the dataset open and the vectors' memory reserved for refilling.
void TDataSet::EmptyDataSet() {
    CheckActive();
    Cancel();
    FValues.clear();
    FIds.clear();
    FCurrent = -1;
    FEof = FBof = true;
}

// The fast way to fill a dataset, past the edit buffer and the setters. Nothing is converted or
// checked but the number of values, so each must already have the form of its field's storage,
// such as the scaled integer for Currency. The values are moved out, and the caller must fill
// aValues anew for the next record.
void TDataSet::AppendRecordValues(std::vector<QVariant>& aValues) {
    CheckActive();
    if (FState != dsBrowse)
        throw EDatabaseError(QStringLiteral("Cannot append record values while a record is being edited"));
    if (static_cast<int>(aValues.size()) != FieldCount())
        throw EDatabaseError(
            QStringLiteral("Record has %1 values for %2 fields").arg(aValues.size()).arg(FieldCount()));
    std::move(aValues.begin(), aValues.end(), std::back_inserter(FValues));
    FIds.push_back(FNextId++);
    // The first record becomes current, as after First. Later ones leave the cursor where it is,
    // so a filled dataset stands at its beginning.
    if (FCurrent < 0) {
        FCurrent = 0;
        FBof = true;
        FEof = false;
    }
}

// Call it after the fields exist: without them the product is 0 and no room is reserved for
// values. It changes no records, and a count of 0 or less is ignored.
void TDataSet::ReserveRecords(int aCount) {
    if (aCount > 0) {
        FValues.reserve(static_cast<size_t>(aCount) * FFields.size());
        FIds.reserve(static_cast<size_t>(aCount));
    }
}

} // namespace kolvane
