#pragma once

#include <QDate>
#include <QDateTime>
#include <QMetaType>
#include <QString>
#include <QTime>
#include <QVariant>

namespace kolvane {

inline constexpr qint64 UsecsPerDay = Q_INT64_C(86400000000);

// A time of day to the microsecond (QTime holds milliseconds only).
struct TMicroTime {
    qint64 Usecs = -1; // since midnight; invalid outside [0, UsecsPerDay)

    bool IsValid() const { return Usecs >= 0 && Usecs < UsecsPerDay; }
    // True when the value has no part below the millisecond.
    bool WholeMsecs() const { return Usecs % 1000 == 0; }
    static TMicroTime FromTime(const QTime& aTime);
    // The milliseconds, the rest cut off (never rounded up into the next second or day).
    QTime ToTime() const;
    friend bool operator==(const TMicroTime&, const TMicroTime&) = default;
};

// A date and clock time to the microsecond, without a time zone (QDateTime holds
// milliseconds only).
struct TMicroDateTime {
    QDate Date;
    qint64 Usecs = 0; // since midnight

    bool IsValid() const { return Date.isValid() && Usecs >= 0 && Usecs < UsecsPerDay; }
    bool WholeMsecs() const { return Usecs % 1000 == 0; }
    TMicroTime Time() const { return TMicroTime{Usecs}; }
    // The date and clock time as they read, whatever the time zone setting.
    static TMicroDateTime FromDateTime(const QDateTime& aDateTime);
    // In Qt::UTC holding the clock time; the milliseconds, the rest cut off.
    QDateTime ToDateTime() const;
    friend bool operator==(const TMicroDateTime&, const TMicroDateTime&) = default;
};

// The value of a date-time or time field as stored (TMicroDateTime, TMicroTime) or in a
// type that converts (QDateTime, QDate, QTime, ISO text); false when it is none of them or invalid.
bool MicroDateTimeOf(const QVariant& aValue, TMicroDateTime* aResult);
bool MicroTimeOf(const QVariant& aValue, TMicroTime* aResult);

// Text forms of field values, shared by the fields, the query loader and the
// binary stream. All parse functions accept exactly their form (no locale) and
// return false on anything else.

// "YYYY-MM-DD", four-digit year.
bool ParseIsoDate(QStringView aText, QDate* aDate);
// "hh:mm", "hh:mm:ss" or "hh:mm:ss.f..." (fraction cut to milliseconds, or to
// microseconds for TMicroTime).
bool ParseIsoTime(QStringView aText, QTime* aTime);
bool ParseIsoTime(QStringView aText, TMicroTime* aTime);
// A date, optionally followed by "T" or a blank and a time, optionally ending in "Z"
// (clock time kept) or "+hh:mm"/"-hh:mm" (converted to UTC). Result in Qt::UTC.
bool ParseIsoDateTime(QStringView aText, QDateTime* aDateTime);
bool ParseIsoDateTime(QStringView aText, TMicroDateTime* aDateTime);

QString FormatIsoDate(const QDate& aDate);
// "hh:mm:ss", with ".zzz" when the milliseconds are not 0.
QString FormatIsoTime(const QTime& aTime);
// "YYYY-MM-DD hh:mm:ss[.zzz]".
QString FormatIsoDateTime(const QDateTime& aDateTime);
// As above, with ".zzzzzz" when there is a part below the millisecond.
QString FormatIsoTime(const TMicroTime& aTime);
QString FormatIsoDateTime(const TMicroDateTime& aDateTime);
// "hh:mm:ss" with exactly aDigits (0 to 6) fraction digits, the rest cut off; the
// date-time form puts the date and a blank before it. Empty text for an invalid value.
QString FormatTimeDigits(const TMicroTime& aTime, int aDigits);
QString FormatDateTimeDigits(const TMicroDateTime& aDateTime, int aDigits);

// Plain decimal number text: optional sign, digits with at most one ".", at least one
// digit, optional exponent; also "NaN", "Infinity" and "-Infinity".
bool IsDecimalText(QStringView aText);
// The shortest decimal text that reads back as aValue, without exponent.
QString DecimalFromDouble(double aValue);

// Currency amounts: qint64 scaled by 10000.
inline constexpr qint64 CurrencyScale = 10000;
// Exact for plain decimal text (more than 4 decimals round half away from zero);
// false when not a number or out of range.
bool ParseCurrency(QStringView aText, qint64* aScaled);
// false when not finite or out of range.
bool CurrencyFromDouble(double aValue, qint64* aScaled);
// "-12.34": no trailing zeros after the point, no point for whole amounts.
QString CurrencyToText(qint64 aScaled);

} // namespace kolvane

Q_DECLARE_METATYPE(kolvane::TMicroTime)
Q_DECLARE_METATYPE(kolvane::TMicroDateTime)
