#pragma once

// Values of a packet's columns written as text straight into a buffer, each exactly as the
// reference binds it (BindValue, then the driver or libpq), for the paths that bind or encode from
// TPacketColumns without a QString or QVariant per cell.

#include "common/dataset/packet_columns.h"

#include <QByteArrayView>

#include <string>

namespace kolvane::server {

// A date as QDate::toString(Qt::ISODate) gives it.
void AppendDateText(std::string& aOut, qint64 aJulianDay);
// As FormatDateTimeDigits and FormatTimeDigits (aDigits 0 to 6); the values are valid.
void AppendDateTimeText(std::string& aOut, qint64 aJulianDay, qint64 aUsecs, int aDigits);
void AppendTimeText(std::string& aOut, qint64 aUsecs, int aDigits);
// As CurrencyToText.
void AppendCurrencyText(std::string& aOut, qint64 aScaled);
void AppendInteger(std::string& aOut, qint64 aValue);

// The UTF-8 of UTF-16 big-endian units without any surrogate (false, nothing written, when there
// is one: a pair or a lone half, which the callers leave to the text's own conversion). aEscape:
// COPY's text-format escapes for the backslash, the line ends and the tab.
bool AppendUtf8(std::string& aOut, QByteArrayView aUnits, bool aEscape);

// Whether UTF-16 big-endian units hold the unit aUnit.
bool HasUnit(QByteArrayView aUnits, char16_t aUnit);

} // namespace kolvane::server
