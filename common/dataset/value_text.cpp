/*
 * Converts dates, times, decimals and scaled currency between text, Qt values and integers that
 * count microseconds or currency fractions. The microsecond parsers and formatters do the work,
 * and the QTime and QDateTime overloads wrap them, keeping milliseconds only. Parsers return false
 * on bad input and write their output argument only on success, while date and time formatters
 * return an empty string for an invalid value. Converters registered at load time let QVariant
 * apply the same rules to the microsecond types.
 */
#include "common/dataset/value_text.h"

#include <QLocale>

#include <cmath>
#include <limits>

namespace kolvane {

namespace {

// Reads exactly aCount decimal digits at aPos; false when one is missing.
bool ReadDigits(QStringView aText, qsizetype aPos, int aCount, int* aValue) {
    // The range is checked before any character is read, so callers may pass a position near or
    // past the end of the text.
    if (aPos + aCount > aText.size())
        return false;
    int value = 0;
    for (int i = 0; i < aCount; ++i) {
        const char16_t c = aText[aPos + i].unicode();
        // Only ASCII digits pass, so a sign, a space or a digit of another script is refused.
        if (c < u'0' || c > u'9')
            return false;
        value = value * 10 + (c - u'0');
    }
    *aValue = value;
    return true;
}

// The width is a minimum: 7 at width 2 gives "07", while 12345 at width 4 keeps all five digits.
QString Pad(int aValue, int aWidth) {
    return QString::number(aValue).rightJustified(aWidth, u'0');
}

} // namespace

bool ParseIsoDate(QStringView aText, QDate* aDate) {
    int y = 0, m = 0, d = 0;
    // The length test must come first, because it makes the separator positions safe to index.
    if (aText.size() != 10 || aText[4] != u'-' || aText[7] != u'-' || !ReadDigits(aText, 0, 4, &y) ||
        !ReadDigits(aText, 5, 2, &m) || !ReadDigits(aText, 8, 2, &d))
        return false;
    // QDate refuses days the calendar lacks, such as 2023-02-29.
    const QDate date(y, m, d);
    if (!date.isValid())
        return false;
    *aDate = date;
    return true;
}

// Accepts HH:mm, HH:mm:ss and HH:mm:ss with a fraction of one or more digits. Hour 24 and second
// 60 are refused.
bool ParseIsoTime(QStringView aText, TMicroTime* aTime) {
    int h = 0, mi = 0, s = 0;
    qint64 us = 0;
    if (aText.size() < 5 || aText[2] != u':' || !ReadDigits(aText, 0, 2, &h) || !ReadDigits(aText, 3, 2, &mi))
        return false;
    qsizetype pos = 5;
    if (pos < aText.size()) {
        if (aText[pos] != u':' || !ReadDigits(aText, pos + 1, 2, &s))
            return false;
        pos += 3;
        if (pos < aText.size()) {
            if (aText[pos] != u'.' || pos + 1 == aText.size())
                return false;
            // The first fraction digit is worth 100000 microseconds, so ".25" adds 200000 and then
            // 50000. After six digits the scale is 0: further digits are still checked but cut
            // off, not rounded.
            qint64 scale = 100000;
            for (qsizetype i = pos + 1; i < aText.size(); ++i) {
                const char16_t c = aText[i].unicode();
                if (c < u'0' || c > u'9')
                    return false;
                us += (c - u'0') * scale;
                scale /= 10;
            }
        }
    }
    if (h > 23 || mi > 59 || s > 59)
        return false;
    // The 64-bit factor matters, since a day's microseconds do not fit in 32 bits. 01:02:03.5
    // becomes 3723500000.
    aTime->Usecs = ((h * 60 + mi) * 60 + s) * Q_INT64_C(1000000) + us;
    return true;
}

bool ParseIsoTime(QStringView aText, QTime* aTime) {
    TMicroTime time;
    if (!ParseIsoTime(aText, &time))
        return false;
    *aTime = time.ToTime();
    return true;
}

// Text with an offset is converted to UTC. Text with "Z" or no offset keeps its clock time, and a
// bare date means midnight.
bool ParseIsoDateTime(QStringView aText, TMicroDateTime* aDateTime) {
    QDate date;
    if (aText.size() < 10 || !ParseIsoDate(aText.first(10), &date))
        return false;
    if (aText.size() == 10) {
        *aDateTime = TMicroDateTime{date, 0};
        return true;
    }
    if (aText[10] != u'T' && aText[10] != u' ')
        return false;
    QStringView rest = aText.mid(11);
    int offsetSeconds = 0;
    if (rest.endsWith(u'Z')) {
        rest.chop(1);
    } else if (rest.size() > 6 && (rest[rest.size() - 6] == u'+' || rest[rest.size() - 6] == u'-') &&
               rest[rest.size() - 3] == u':') {
        int oh = 0, om = 0;
        // The offset must fill the last six characters, as in "+02:00". A shorter form such as
        // "+02" stays in the text and makes ParseIsoTime fail.
        const qsizetype at = rest.size() - 6;
        if (!ReadDigits(rest, at + 1, 2, &oh) || !ReadDigits(rest, at + 4, 2, &om) || oh > 23 || om > 59)
            return false;
        offsetSeconds = (oh * 3600 + om * 60) * (rest[at] == u'-' ? -1 : 1);
        rest.truncate(at);
    }
    TMicroTime time;
    if (!ParseIsoTime(rest, &time))
        return false;
    // UTC is the clock time minus the offset. 2024-01-01T01:00+02:00 gives -3600 seconds, which
    // becomes 23:00 on 2023-12-31. The offset is under 24 hours, so moving one day either way is
    // enough.
    qint64 us = time.Usecs - offsetSeconds * Q_INT64_C(1000000);
    if (us < 0) {
        date = date.addDays(-1);
        us += UsecsPerDay;
    } else if (us >= UsecsPerDay) {
        date = date.addDays(1);
        us -= UsecsPerDay;
    }
    if (!date.isValid())
        return false;
    *aDateTime = TMicroDateTime{date, us};
    return true;
}

bool ParseIsoDateTime(QStringView aText, QDateTime* aDateTime) {
    TMicroDateTime value;
    if (!ParseIsoDateTime(aText, &value))
        return false;
    *aDateTime = value.ToDateTime();
    return true;
}

QString FormatIsoDate(const QDate& aDate) {
    if (!aDate.isValid())
        return {};
    return Pad(aDate.year(), 4) + u'-' + Pad(aDate.month(), 2) + u'-' + Pad(aDate.day(), 2);
}

QString FormatIsoTime(const QTime& aTime) {
    if (!aTime.isValid())
        return {};
    return FormatIsoTime(TMicroTime::FromTime(aTime));
}

QString FormatIsoDateTime(const QDateTime& aDateTime) {
    if (!aDateTime.isValid())
        return {};
    return FormatIsoDateTime(TMicroDateTime::FromDateTime(aDateTime));
}

// Writes no fraction for whole seconds, three digits when WholeMsecs() holds, and six otherwise.
QString FormatIsoTime(const TMicroTime& aTime) {
    if (!aTime.IsValid())
        return {};
    if (aTime.Usecs % 1000000 == 0)
        return FormatTimeDigits(aTime, 0);
    return FormatTimeDigits(aTime, aTime.WholeMsecs() ? 3 : 6);
}

QString FormatIsoDateTime(const TMicroDateTime& aDateTime) {
    if (!aDateTime.IsValid())
        return {};
    return FormatIsoDate(aDateTime.Date) + u' ' + FormatIsoTime(aDateTime.Time());
}

// Writes a fixed number of fraction digits, at most six, and no point when aDigits is 0 or less.
// Digits are cut, not rounded, so .999999 at three digits gives .999 and never carries into the
// seconds.
QString FormatTimeDigits(const TMicroTime& aTime, int aDigits) {
    if (!aTime.IsValid())
        return {};
    const qint64 seconds = aTime.Usecs / 1000000;
    QString text = Pad(int(seconds / 3600), 2) + u':' + Pad(int(seconds / 60 % 60), 2) + u':' +
                   Pad(int(seconds % 60), 2);
    if (aDigits > 0) {
        // Padding to six places before cutting keeps leading zeros: 1500 microseconds is "001500",
        // which gives "001" at three digits.
        const QString fraction = Pad(int(aTime.Usecs % 1000000), 6);
        text += u'.' + fraction.left(qMin(aDigits, 6));
    }
    return text;
}

QString FormatDateTimeDigits(const TMicroDateTime& aDateTime, int aDigits) {
    if (!aDateTime.IsValid())
        return {};
    return FormatIsoDate(aDateTime.Date) + u' ' + FormatTimeDigits(aDateTime.Time(), aDigits);
}

TMicroTime TMicroTime::FromTime(const QTime& aTime) {
    return aTime.isValid() ? TMicroTime{aTime.msecsSinceStartOfDay() * Q_INT64_C(1000)} : TMicroTime{};
}

// The division drops whatever lies below a millisecond.
QTime TMicroTime::ToTime() const {
    return IsValid() ? QTime::fromMSecsSinceStartOfDay(int(Usecs / 1000)) : QTime();
}

// Takes the date and clock time as the QDateTime shows them, without converting from its time
// zone.
TMicroDateTime TMicroDateTime::FromDateTime(const QDateTime& aDateTime) {
    if (!aDateTime.isValid())
        return TMicroDateTime{};
    return TMicroDateTime{aDateTime.date(), aDateTime.time().msecsSinceStartOfDay() * Q_INT64_C(1000)};
}

QDateTime TMicroDateTime::ToDateTime() const {
    if (!IsValid())
        return {};
    // The clock time is labelled UTC, which has no daylight saving gaps, so every time of day
    // exists on every date.
    return QDateTime(Date, QTime::fromMSecsSinceStartOfDay(int(Usecs / 1000)), Qt::UTC);
}

// Accepts a microsecond date-time, QDateTime, QDate (as midnight) or ISO text with surrounding
// spaces. Other types leave the value default-constructed, and the IsValid() check below decides.
bool MicroDateTimeOf(const QVariant& aValue, TMicroDateTime* aResult) {
    if (aValue.isNull())
        return false;
    const QMetaType type = aValue.metaType();
    TMicroDateTime value;
    // The exact type comparison is what makes the cast of constData() valid.
    if (type == QMetaType::fromType<TMicroDateTime>())
        value = *static_cast<const TMicroDateTime*>(aValue.constData());
    else if (type == QMetaType::fromType<QDateTime>())
        value = TMicroDateTime::FromDateTime(aValue.toDateTime());
    else if (type == QMetaType::fromType<QDate>())
        value = TMicroDateTime{aValue.toDate(), 0};
    else if (type == QMetaType::fromType<QString>() && !ParseIsoDateTime(aValue.toString().trimmed(), &value))
        return false;
    if (!value.IsValid())
        return false;
    *aResult = value;
    return true;
}

// Works like MicroDateTimeOf for times of day. Text must be a time alone, since ParseIsoTime
// refuses a leading date.
bool MicroTimeOf(const QVariant& aValue, TMicroTime* aResult) {
    if (aValue.isNull())
        return false;
    const QMetaType type = aValue.metaType();
    TMicroTime value;
    if (type == QMetaType::fromType<TMicroTime>())
        value = *static_cast<const TMicroTime*>(aValue.constData());
    else if (type == QMetaType::fromType<QTime>())
        value = TMicroTime::FromTime(aValue.toTime());
    else if (type == QMetaType::fromType<QString>() && !ParseIsoTime(aValue.toString().trimmed(), &value))
        return false;
    if (!value.IsValid())
        return false;
    *aResult = value;
    return true;
}

namespace {
// QVariant's own conversions (toDateTime(), toTime(), toString() ...) work on the stored types.
void RegisterMicroConversions() {
    // These converters go only from the microsecond types to Qt types; the opposite direction is
    // handled by MicroDateTimeOf and MicroTimeOf.
    QMetaType::registerConverter<TMicroDateTime, QDateTime>(&TMicroDateTime::ToDateTime);
    QMetaType::registerConverter<TMicroDateTime, QDate>([](const TMicroDateTime& v) { return v.Date; });
    QMetaType::registerConverter<TMicroDateTime, QTime>(
        [](const TMicroDateTime& v) { return v.Time().ToTime(); });
    QMetaType::registerConverter<TMicroDateTime, QString>(
        [](const TMicroDateTime& v) { return FormatIsoDateTime(v); });
    QMetaType::registerConverter<TMicroTime, QTime>(&TMicroTime::ToTime);
    QMetaType::registerConverter<TMicroTime, QString>([](const TMicroTime& v) { return FormatIsoTime(v); });
}
} // namespace
// Runs the registration when the binary is loaded, before main(), so no caller has to start it.
Q_CONSTRUCTOR_FUNCTION(RegisterMicroConversions)

bool IsDecimalText(QStringView aText) {
    // These spellings are matched case-sensitively and are the ones DecimalFromDouble writes.
    if (aText == u"NaN" || aText == u"Infinity" || aText == u"-Infinity")
        return true;
    qsizetype i = 0;
    const qsizetype n = aText.size();
    if (i < n && (aText[i] == u'+' || aText[i] == u'-'))
        ++i;
    // At least one digit is needed on either side of the point: "5." and ".5" pass, "." does not.
    bool digits = false, point = false;
    for (; i < n; ++i) {
        const char16_t c = aText[i].unicode();
        if (c >= u'0' && c <= u'9')
            digits = true;
        else if (c == u'.' && !point)
            point = true;
        else
            break;
    }
    if (!digits)
        return false;
    if (i < n && (aText[i] == u'e' || aText[i] == u'E')) {
        ++i;
        if (i < n && (aText[i] == u'+' || aText[i] == u'-'))
            ++i;
        bool expDigits = false;
        for (; i < n && aText[i] >= u'0' && aText[i] <= u'9'; ++i)
            expDigits = true;
        if (!expDigits)
            return false;
    }
    // Anything left over, such as a second point or a trailing space, makes the text invalid.
    return i == n;
}

QString DecimalFromDouble(double aValue) {
    if (std::isnan(aValue))
        return QStringLiteral("NaN");
    if (std::isinf(aValue))
        return aValue > 0 ? QStringLiteral("Infinity") : QStringLiteral("-Infinity");
    // Gives the fewest digits that read back as the same double, without an exponent: 0.1 stays
    // "0.1".
    return QString::number(aValue, 'f', QLocale::FloatingPointShortest);
}

// Returns the amount multiplied by CurrencyScale, rounding halves away from zero. "12.34565" has
// whole 12, fraction 3456 and a fifth digit 5, giving 123457. The four fraction digits used here
// and in CurrencyToText must agree with CurrencyScale.
bool ParseCurrency(QStringView aText, qint64* aScaled) {
    QStringView text = aText.trimmed();
    bool negative = false;
    qsizetype i = 0;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) {
        negative = text[i] == u'-';
        ++i;
    }
    // Plain decimal text is parsed exactly; anything else (an exponent) goes through double.
    quint64 whole = 0;
    bool digits = false;
    const quint64 limit = static_cast<quint64>(std::numeric_limits<qint64>::max()) / CurrencyScale;
    for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
        whole = whole * 10 + (text[i].unicode() - u'0');
        digits = true;
        // Stopping here keeps the unsigned arithmetic from wrapping on long input; the exact range
        // is tested on the magnitude later.
        if (whole > limit + 1)
            return false;
    }
    quint64 fraction = 0;
    int fractionDigits = 0;
    bool roundUp = false;
    if (i < text.size() && text[i] == u'.') {
        for (++i; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
            digits = true;
            if (fractionDigits < 4) {
                fraction = fraction * 10 + (text[i].unicode() - u'0');
                ++fractionDigits;
            } else if (fractionDigits == 4) {
                // Only the fifth fraction digit decides the rounding. Later digits are skipped.
                roundUp = text[i] >= u'5';
                ++fractionDigits;
            }
        }
    }
    if (!digits)
        return false;
    // Leftover characters are accepted only as an exponent: "1.5e3" becomes 15000000, while
    // "12abc" is refused.
    if (i != text.size()) {
        if (!IsDecimalText(text) || text[0] == u'N' || text.endsWith(u"Infinity"))
            return false;
        bool ok = false;
        const double value = text.toDouble(&ok);
        return ok && CurrencyFromDouble(value, aScaled);
    }
    // Fills the fraction to four digits, so ".5" counts as 5000.
    for (int k = fractionDigits; k < 4; ++k)
        fraction *= 10;
    const quint64 magnitude = whole * CurrencyScale + fraction + (roundUp ? 1 : 0);
    const quint64 max = static_cast<quint64>(std::numeric_limits<qint64>::max());
    // A negative amount may be one unit larger, because the lowest qint64 is -2^63. Negating it as
    // unsigned avoids signed overflow.
    if (magnitude > max + (negative ? 1 : 0))
        return false;
    *aScaled = negative ? static_cast<qint64>(0 - magnitude) : static_cast<qint64>(magnitude);
    return true;
}

bool CurrencyFromDouble(double aValue, qint64* aScaled) {
    if (!std::isfinite(aValue))
        return false;
    // The range is tested on the double, before the cast, because casting a value that does not
    // fit is undefined.
    const double scaled = std::round(aValue * CurrencyScale);
    // 2^63 is exactly representable; anything at or above it does not fit.
    if (scaled >= 9223372036854775808.0 || scaled < -9223372036854775808.0)
        return false;
    *aScaled = static_cast<qint64>(scaled);
    return true;
}

QString CurrencyToText(qint64 aScaled) {
    const bool negative = aScaled < 0;
    // Negating as unsigned also handles the lowest qint64, whose positive counterpart does not
    // fit.
    const quint64 magnitude = negative ? 0 - static_cast<quint64>(aScaled) : static_cast<quint64>(aScaled);
    QString text = QString::number(magnitude / CurrencyScale);
    quint64 fraction = magnitude % CurrencyScale;
    if (fraction != 0) {
        // Leading zeros are restored before trailing ones are removed: 10500 has fraction 500,
        // then "0500", then "05", giving "1.05".
        QString digits = QString::number(fraction).rightJustified(4, u'0');
        while (digits.endsWith(u'0'))
            digits.chop(1);
        text += u'.' + digits;
    }
    return negative ? u'-' + text : text;
}

} // namespace kolvane
