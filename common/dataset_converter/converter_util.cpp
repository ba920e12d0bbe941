/*
 * Turns dates, times and binary data into the text forms the JSON carries and back, and creates
 * dataset fields. Dates and times are written through AppendPadded into a stack buffer; they are
 * read by cutting fixed positions out of the text with Part and checking them with ReadDigits,
 * while ParseIsoDateTime takes time stamps whole. Text that gives no valid date or time raises an
 * Exception. The functions keep no state between calls and can be used in any order.
 */
#include "common/core/ascii.h"
#include "common/dataset/value_text.h"
#include "common/dataset_converter/dataset_converter.h"

#include <array>

namespace kolvane {

namespace {

// Writes aValue as at least aWidth decimal digits (printf "%.*d").
void AppendPadded(QChar*& aOut, int aValue, int aWidth) {
    // Widened first, so that negating the smallest int cannot overflow. The sign does not count
    // towards aWidth: -44 with width 4 gives "-0044", 7 with width 2 gives "07".
    qint64 value = aValue;
    if (value < 0) {
        *aOut++ = u'-';
        value = -value;
    }
    std::array<char16_t, 20> digits{};
    int count = 0;
    do {
        digits[size_t(count++)] = char16_t(u'0' + value % 10);
        value /= 10;
    } while (value > 0);
    for (int i = count; i < aWidth; ++i)
        *aOut++ = u'0';
    while (count > 0)
        *aOut++ = digits[size_t(--count)];
}

// Decimal digits only, at least one; the part of a fixed-position ISO text.
bool ReadDigits(QStringView aText, int* aValue) {
    if (aText.isEmpty())
        return false;
    int value = 0;
    for (const QChar c : aText) {
        if (c < u'0' || c > u'9')
            return false;
        value = value * 10 + (c.unicode() - u'0');
    }
    *aValue = value;
    return true;
}

QStringView Part(const QString& aText, qsizetype aFrom, qsizetype aLength) {
    // A text too short for this part gives an empty view, which ReadDigits refuses rather than
    // reading it as 0.
    if (aFrom >= aText.size())
        return {};
    return QStringView(aText).mid(aFrom, aLength);
}

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr int kBase64LineLength = 76;

// Inverse of kBase64Alphabet, built at compile time: indexed by character code, with -1 for
// characters outside the alphabet.
constexpr std::array<qint8, 128> MakeBase64Table() {
    std::array<qint8, 128> table{};
    for (auto& item : table)
        item = -1;
    for (int i = 0; i < 64; ++i)
        table[size_t(kBase64Alphabet[i])] = qint8(i);
    return table;
}
constexpr std::array<qint8, 128> kBase64Table = MakeBase64Table();

} // namespace

QString TConverterUtil::ToLowerCamelCase(const QString& aValue) {
    // The reader matches keys by ASCII letters only.
    return AsciiLowered(aValue);
}

// The clock time is written as it reads, and ParseIsoDateTime keeps the clock time of a text
// ending in "Z", so the two agree to the millisecond.
QString TConverterUtil::DateTimeToISOTimeStamp(const QDateTime& aDateTime) {
    const QDate date = aDateTime.date();
    const QTime time = aDateTime.time();
    std::array<QChar, 48> buffer;
    QChar* p = buffer.data();
    AppendPadded(p, date.year(), 4);
    *p++ = u'-';
    AppendPadded(p, date.month(), 2);
    *p++ = u'-';
    AppendPadded(p, date.day(), 2);
    *p++ = u'T';
    AppendPadded(p, time.hour(), 2);
    *p++ = u':';
    AppendPadded(p, time.minute(), 2);
    *p++ = u':';
    AppendPadded(p, time.second(), 2);
    *p++ = u'.';
    AppendPadded(p, time.msec(), 3);
    *p++ = u'Z';
    return QString(buffer.data(), p - buffer.data());
}

QString TConverterUtil::DateToISODate(const QDate& aDate) {
    std::array<QChar, 32> buffer;
    QChar* p = buffer.data();
    AppendPadded(p, aDate.year(), 4);
    *p++ = u'-';
    AppendPadded(p, aDate.month(), 2);
    *p++ = u'-';
    AppendPadded(p, aDate.day(), 2);
    return QString(buffer.data(), p - buffer.data());
}

QString TConverterUtil::TimeToISOTime(const QTime& aTime) {
    std::array<QChar, 32> buffer;
    QChar* p = buffer.data();
    AppendPadded(p, aTime.hour(), 2);
    *p++ = u':';
    AppendPadded(p, aTime.minute(), 2);
    *p++ = u':';
    AppendPadded(p, aTime.second(), 2);
    return QString(buffer.data(), p - buffer.data());
}

QDateTime TConverterUtil::ISOTimeStampToDateTime(const QString& aDateTime) {
    QDateTime result;
    if (!ParseIsoDateTime(aDateTime, &result))
        throw Exception(QStringLiteral("\"") + aDateTime +
                        QStringLiteral("\" is not a valid ISO date and time"));
    return result;
}

// Takes 4 digits at 0, 2 at 5 and 2 at 8. "2024-3-15" fails because the part at 5 is "3-";
// 2024-02-30 has good digits but gives an invalid QDate and raises the same Exception.
QDate TConverterUtil::ISODateToDate(const QString& aDate) {
    int year = 0;
    int month = 0;
    int day = 0;
    QDate result;
    if (ReadDigits(Part(aDate, 0, 4), &year) && ReadDigits(Part(aDate, 5, 2), &month) &&
        ReadDigits(Part(aDate, 8, 2), &day))
        result = QDate(year, month, day);
    if (!result.isValid())
        throw Exception(QStringLiteral("\"") + aDate + QStringLiteral("\" is not a valid ISO date"));
    return result;
}

// Works like ISODateToDate with parts at 0, 3 and 6. Seconds are required: "09:05" fails on its
// empty third part.
QTime TConverterUtil::ISOTimeToTime(const QString& aTime) {
    int hour = 0;
    int minute = 0;
    int second = 0;
    QTime result;
    if (ReadDigits(Part(aTime, 0, 2), &hour) && ReadDigits(Part(aTime, 3, 2), &minute) &&
        ReadDigits(Part(aTime, 6, 2), &second))
        result = QTime(hour, minute, second);
    if (!result.isValid())
        throw Exception(QStringLiteral("\"") + aTime + QStringLiteral("\" is not a valid ISO time"));
    return result;
}

TField& TConverterUtil::NewDataSetField(TDataSet& aDataSet, TFieldType aFieldType, const QString& aFieldName,
                                        int aSize, const QString& aOrigin, const QString& aDisplaylabel) {
    // Tested before AddField, so a refused type leaves the dataset as it was.
    if (!FieldTypeRegistered(aFieldType))
        throw EDataSetConverterException(QStringLiteral("Field type \"") + FieldTypeName(aFieldType) +
                                         QStringLiteral("\" of field \"") + aFieldName +
                                         QStringLiteral("\" cannot be created."));
    // With two fields already there, an unnamed one becomes "Field3".
    const QString name = aFieldName.isEmpty()
                             ? QStringLiteral("Field") + QString::number(aDataSet.FieldCount() + 1)
                             : aFieldName;
    TField& field = aDataSet.AddField(aFieldType, name, aSize);
    field.SetFieldKind(fkData);
    field.SetComponentName(MakeValidIdent(aDataSet.Name() + field.FieldName()));
    // DataSetFieldToType later reads the nesting form of a dataset field from this text.
    field.SetOrigin(aOrigin);
    if (!aDisplaylabel.isEmpty())
        field.SetDisplayLabel(aDisplaylabel);
    if ((aFieldType == ftString || aFieldType == ftWideString) && aSize < 1)
        throw EDataSetConverterException(QStringLiteral("Size not defined for field \"") + aFieldName +
                                         QStringLiteral("\"."));
    return field;
}

// Letter case and outer blanks do not matter. Text outside the table counts as dfUnknown, and the
// record writer and reader pass over such nested data.
TDataSetFieldType TConverterUtil::DataSetFieldToType(const TField& aDataSetField) {
    const QString origin = aDataSetField.Origin().trimmed();
    static const std::array<std::pair<QStringView, TDataSetFieldType>, 3> kOrigins = {
        {{u"Unknown", dfUnknown}, {u"JSONObject", dfJSONObject}, {u"JSONArray", dfJSONArray}}};
    for (const auto& [text, type] : kOrigins)
        if (QStringView(origin).compare(text, Qt::CaseInsensitive) == 0)
            return type;
    return dfUnknown;
}

// Keeps ASCII letters, digits and underscores, then guards against an empty result and a leading
// digit: "1st item" becomes "_1stitem".
QString TConverterUtil::MakeValidIdent(const QString& aValue) {
    QString result;
    result.reserve(aValue.size() + 1);
    for (const QChar c : aValue) {
        const char16_t u = c.unicode();
        if ((u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9') || u == u'_')
            result.append(c);
    }
    if (result.isEmpty())
        return QStringLiteral("_");
    if (result.front().isDigit())
        result.prepend(u'_');
    return result;
}

QString TConverterUtil::EncodeBase64(const QByteArray& aBytes) {
    const qsizetype size = aBytes.size();
    const qsizetype chars = (size + 2) / 3 * 4;
    // The length must be exact, since put writes without a bound check. A full line gets its CR LF
    // even at the end of the text: 57 bytes give 76 characters and one break, 78 in all.
    const qsizetype breaks = chars / kBase64LineLength;
    QString result(chars + breaks * 2, Qt::Uninitialized);
    QChar* out = result.data();
    const auto* in = reinterpret_cast<const uchar*>(aBytes.constData());
    int column = 0;
    auto put = [&](char c) {
        *out++ = QLatin1Char(c);
        if (++column == kBase64LineLength) {
            *out++ = u'\r';
            *out++ = u'\n';
            column = 0;
        }
    };
    qsizetype i = 0;
    for (; i + 3 <= size; i += 3) {
        const quint32 group = (quint32(in[i]) << 16) | (quint32(in[i + 1]) << 8) | in[i + 2];
        put(kBase64Alphabet[(group >> 18) & 63]);
        put(kBase64Alphabet[(group >> 12) & 63]);
        put(kBase64Alphabet[(group >> 6) & 63]);
        put(kBase64Alphabet[group & 63]);
    }
    // One or two bytes are left; missing bits count as zero and "=" fills the group. The single
    // byte 0x4D gives "TQ==".
    if (i < size) {
        const bool two = i + 1 < size;
        const quint32 group = (quint32(in[i]) << 16) | (two ? quint32(in[i + 1]) << 8 : 0);
        put(kBase64Alphabet[(group >> 18) & 63]);
        put(kBase64Alphabet[(group >> 12) & 63]);
        put(two ? kBase64Alphabet[(group >> 6) & 63] : '=');
        put('=');
    }
    return result;
}

QByteArray TConverterUtil::DecodeBase64(QStringView aText) {
    QByteArray result;
    result.reserve(aText.size() / 4 * 3 + 3);
    // Collects six bits per character; count says how many low bits are still unused. "TQ=="
    // brings 19 and 16: count reaches 12, the byte 0x4D goes out, and the 4 bits left over are
    // dropped at the end.
    quint32 bits = 0;
    int count = 0;
    for (const QChar c : aText) {
        const char16_t u = c.unicode();
        const int value = u < 128 ? kBase64Table[u] : -1;
        if (value < 0)
            continue; // line breaks, padding and anything else outside the alphabet
        bits = (bits << 6) | quint32(value);
        count += 6;
        if (count >= 8) {
            count -= 8;
            result.append(char((bits >> count) & 0xFF));
        }
    }
    return result;
}

} // namespace kolvane
