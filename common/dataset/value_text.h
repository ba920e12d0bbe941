#pragma once

#include <QDate>
#include <QDateTime>
#include <QString>
#include <QTime>

namespace kolvane {

// Text forms of field values, shared by the fields, the query loader and the
// binary stream. All parse functions accept exactly their form (no locale) and
// return false on anything else.

// "YYYY-MM-DD", four-digit year.
bool ParseIsoDate(QStringView aText, QDate* aDate);
// "hh:mm", "hh:mm:ss" or "hh:mm:ss.f..." (fraction cut to milliseconds).
bool ParseIsoTime(QStringView aText, QTime* aTime);
// A date, optionally followed by "T" or a blank and a time, optionally ending in "Z"
// (clock time kept) or "+hh:mm"/"-hh:mm" (converted to UTC). Result in Qt::UTC.
bool ParseIsoDateTime(QStringView aText, QDateTime* aDateTime);

QString FormatIsoDate(const QDate& aDate);
// "hh:mm:ss", with ".zzz" when the milliseconds are not 0.
QString FormatIsoTime(const QTime& aTime);
// "YYYY-MM-DD hh:mm:ss[.zzz]".
QString FormatIsoDateTime(const QDateTime& aDateTime);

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
