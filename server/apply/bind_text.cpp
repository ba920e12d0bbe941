/*
 * Builds the text of dates, times, currency amounts, integers and UTF-16 strings by appending
 * characters to a caller's std::string, so what the buffer already holds stays in front. The
 * numeric parts of dates, times and currency go through one zero-padding helper, while years
 * outside 1 to 9999 are handed to the slower Qt-based formatting. The functions keep no state
 * between calls and can be called in any order on the same buffer.
 */
#include "server/apply/bind_text.h"

#include <QDate>
#include <QVariant>

#include <charconv>

namespace kolvane::server {

namespace {

// Collects the digits from the lowest up, then appends them in reverse. aWidth is a minimum: 7 at
// width 2 gives "07", and a longer number is not cut. aValue must not be negative, as the unsigned
// cast would turn it into a huge number.
void AppendPadded(std::string& aOut, qint64 aValue, int aWidth) {
    char digits[24];
    int n = 0;
    quint64 v = quint64(aValue);
    do {
        digits[n++] = char('0' + v % 10);
        v /= 10;
    } while (v > 0);
    for (int i = n; i < aWidth; ++i)
        aOut += '0';
    while (n > 0)
        aOut += digits[--n];
}

// Years that every form writes as four digits; others take the text functions themselves.
bool PlainYear(int aYear) {
    return aYear >= 1 && aYear <= 9999;
}

void AppendYmd(std::string& aOut, int aYear, int aMonth, int aDay) {
    AppendPadded(aOut, aYear, 4);
    aOut += '-';
    AppendPadded(aOut, aMonth, 2);
    aOut += '-';
    AppendPadded(aOut, aDay, 2);
}

} // namespace

void AppendDateText(std::string& aOut, qint64 aJulianDay) {
    const QDate date = QDate::fromJulianDay(aJulianDay);
    int y = 0, m = 0, d = 0;
    date.getDate(&y, &m, &d);
    // An invalid date reads back as year 0, so it takes the fallback as well.
    if (PlainYear(y))
        AppendYmd(aOut, y, m, d);
    else
        aOut += QVariant(date).toString().toStdString();
}

void AppendTimeText(std::string& aOut, qint64 aUsecs, int aDigits) {
    const qint64 seconds = aUsecs / 1000000;
    AppendPadded(aOut, seconds / 3600, 2);
    aOut += ':';
    AppendPadded(aOut, seconds / 60 % 60, 2);
    aOut += ':';
    AppendPadded(aOut, seconds % 60, 2);
    if (aDigits > 0) {
        std::string fraction;
        AppendPadded(fraction, aUsecs % 1000000, 6);
        aOut += '.';
        // Cuts the six-digit fraction without rounding: 3723004500 with three digits gives
        // 01:02:03.004.
        aOut.append(fraction, 0, size_t(std::min(aDigits, 6)));
    }
}

void AppendDateTimeText(std::string& aOut, qint64 aJulianDay, qint64 aUsecs, int aDigits) {
    const QDate date = QDate::fromJulianDay(aJulianDay);
    int y = 0, m = 0, d = 0;
    date.getDate(&y, &m, &d);
    if (!PlainYear(y)) {
        aOut += FormatDateTimeDigits(TMicroDateTime{date, aUsecs}, aDigits).toStdString();
        return;
    }
    AppendYmd(aOut, y, m, d);
    aOut += ' ';
    AppendTimeText(aOut, aUsecs, aDigits);
}

void AppendCurrencyText(std::string& aOut, qint64 aScaled) {
    const bool negative = aScaled < 0;
    // Negating in unsigned arithmetic keeps the lowest qint64 from overflowing.
    const quint64 magnitude = negative ? 0 - static_cast<quint64>(aScaled) : static_cast<quint64>(aScaled);
    if (negative)
        aOut += '-';
    AppendPadded(aOut, qint64(magnitude / CurrencyScale), 1);
    quint64 fraction = magnitude % CurrencyScale;
    if (fraction != 0) {
        int digits = 4;
        // Drops trailing zeros but keeps the leading ones through the width: a remainder of 500
        // becomes 5 at width 2, written ".05".
        while (fraction % 10 == 0) {
            fraction /= 10;
            --digits;
        }
        aOut += '.';
        AppendPadded(aOut, qint64(fraction), digits);
    }
}

void AppendInteger(std::string& aOut, qint64 aValue) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, aValue).ptr;
    aOut.append(digits, size_t(end - digits));
}

bool AppendUtf8(std::string& aOut, QByteArrayView aUnits, bool aEscape) {
    const auto* p = reinterpret_cast<const unsigned char*>(aUnits.data());
    const qsizetype n = aUnits.size() / 2;
    const size_t start = aOut.size();
    aOut.reserve(start + size_t(n) * 2);
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t u = char16_t((p[2 * i] << 8) | p[2 * i + 1]);
        if (u < 0x80) {
            if (aEscape) {
                switch (u) {
                case u'\\':
                    aOut += "\\\\";
                    // Continues the for loop, so the raw character is not appended after its
                    // escape.
                    continue;
                case u'\n':
                    aOut += "\\n";
                    continue;
                case u'\r':
                    aOut += "\\r";
                    continue;
                case u'\t':
                    aOut += "\\t";
                    continue;
                default:
                    break;
                }
            }
            aOut += char(u);
        } else if (u < 0x800) {
            // Two bytes: 0x00E9 becomes C3 A9.
            aOut += char(0xC0 | (u >> 6));
            aOut += char(0x80 | (u & 0x3F));
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            // Cuts off what this call appended, leaving the caller's earlier text intact.
            aOut.resize(start);
            return false;
        } else {
            aOut += char(0xE0 | (u >> 12));
            aOut += char(0x80 | ((u >> 6) & 0x3F));
            aOut += char(0x80 | (u & 0x3F));
        }
    }
    return true;
}

bool HasUnit(QByteArrayView aUnits, char16_t aUnit) {
    const char hi = char(aUnit >> 8), lo = char(aUnit & 0xFF);
    // Steps by whole units, so bytes 00 41 00 42 do not match 0x4100 across a unit boundary.
    for (qsizetype i = 0; i + 1 < aUnits.size(); i += 2)
        if (aUnits[i] == hi && aUnits[i + 1] == lo)
            return true;
    return false;
}

} // namespace kolvane::server
