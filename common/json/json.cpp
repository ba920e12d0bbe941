#include "common/json/json.h"
#include "common/json/json_items.h"

#include "common/core/Exception.h"
#include "common/core/ascii.h"

#include <QVarLengthArray>

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <locale.h>

namespace kolvane {

namespace {

// Adds up the lengths first so that the result is allocated once. The parts are only views, so
// temporaries passed in must live until the call ends, which they do within one full expression.
QString Join(std::initializer_list<QStringView> aParts) {
    qsizetype length = 0;
    for (QStringView part : aParts)
        length += part.size();
    QString out;
    out.reserve(length);
    for (QStringView part : aParts)
        out.append(part);
    return out;
}

// ---------------------------------------------------------------------------
// Text helpers. The reader works on slices of the caller's text (QStringView)
// so that the split-and-reparse design copies nothing but names and strings.

// Trimming removes every unit up to U+0020 at both ends.
QStringView Trim(QStringView S) {
    const char16_t* d = S.utf16();
    qsizetype b = 0;
    qsizetype e = S.size();
    // The bound on e comes before the read, so an empty text reads nothing. For three blanks b
    // reaches 3, the second loop stops at once and the slice is empty.
    while (b < e && d[b] <= 0x20)
        ++b;
    while (e > b && d[e - 1] <= 0x20)
        --e;
    return S.sliced(b, e - b);
}

// The size test keeps a lone quote from serving as both opening and closing mark. Only the outer
// units are compared: "[1],[2]" passes for square brackets, and what lies between is left to the
// later scan.
bool EnclosedBy(QStringView T, char16_t aFirst, char16_t aLast) {
    return T.size() >= 2 && T.front() == aFirst && T.back() == aLast;
}

// Index just after the double quote closing a string whose content starts at i;
// a backslash hides the unit after it. Without a closing quote: the end of the text.
// Equivalently: the first quote preceded by an even run of backslashes, which
// lets the search for quotes run on Qt's vectorised character search.
qsizetype SkipString(const char16_t* d, qsizetype n, qsizetype i) {
    // Most strings are short: walk the first units directly.
    for (const qsizetype shortEnd = std::min(n, i + 24); i < shortEnd;) {
        const char16_t c = d[i];
        if (c == u'"')
            return i + 1;
        // An escape ends the short walk, and the backslash itself stays unread so that the run
        // count below includes it.
        if (c == u'\\')
            break;
        ++i;
    }
    // Everything before start is known to hold no backslash, so counting a run back to start and
    // no further still finds its full length.
    const qsizetype start = i;
    while (i < n) {
        const qsizetype found = QStringView(d + i, n - i).indexOf(u'"');
        if (found < 0)
            return n;
        const qsizetype quote = i + found;
        qsizetype run = quote;
        while (run > start && d[run - 1] == u'\\')
            --run;
        // Backslashes pair up from the left. Two before the quote are one escaped backslash and
        // the quote closes the string; with one or three, the last hides the quote and the search
        // goes on behind it.
        if (((quote - run) & 1) == 0)
            return quote + 1;
        i = quote + 1;
    }
    return n;
}

// Index just after the partner of the "[" or "{" at i. Nested brackets and
// strings are tracked on an explicit stack (no recursion: the text may be hostile
// and nested arbitrarily deep); a partner of the other kind is an ordinary unit.
// Without a partner: the end of the text.
qsizetype SkipBracket(const char16_t* d, qsizetype n, qsizetype i) {
    // The closers still awaited, innermost last. Up to 32 levels fit without a heap allocation.
    QVarLengthArray<char16_t, 32> closers;
    closers.append(d[i] == u'[' ? u']' : u'}');
    ++i;
    while (i < n) {
        const char16_t c = d[i];
        // Only the innermost closer counts. In "[ } ]" the brace does not match the awaited "]",
        // falls through to the last branch and is passed over.
        if (c == closers.back()) {
            closers.removeLast();
            ++i;
            if (closers.isEmpty())
                return i;
        } else if (c == u'"') {
            // Strings are jumped as a whole, so a bracket inside quotes neither opens nor closes a
            // level.
            i = SkipString(d, n, i + 1);
        } else if (c == u'[') {
            closers.append(u']');
            ++i;
        } else if (c == u'{') {
            closers.append(u'}');
            ++i;
        } else {
            ++i;
        }
    }
    return n;
}

} // namespace

namespace json_detail {

// Top-level ":" of a segment, noted while an object cuts its text at ","; a
// pair then needs no scan of its own (the first two positions are enough to
// tell whether it splits into exactly two parts).
struct TColons {
    // Stops at 3, which already means too many. Both pointers refer into the text being parsed and
    // hold only as long as that text does.
    int count = 0;
    const char16_t* first = nullptr;
    const char16_t* second = nullptr;
};

// The brackets of the text one Parse reads that hold brackets, each with the end of its text (just
// after its partner): noted while the first level cuts its text, looked up by every level below as
// it cuts its own slice. A level so walks only its own units and the brackets that hold none (a
// row of a packet), which keeps reading at about three walks over the text however deep it nests,
// where cutting each slice anew cost one walk per level above; and the list, 12 bytes a bracket
// that holds brackets, stays small beside the text.
//
// Why one end serves every level: a scan that starts at a "[" or "{" outside a string meets the
// same units in the same states from there on, in whatever slice it runs, until its partner or the
// slice's end. Strings are told apart alike from any start outside a string, and the brackets
// around it do not change which closer ends it. Each level's slice holds the slices below it and
// is cut first, so a bracket that found no partner in the slice it was noted in finds none in a
// slice below either: its end there is the slice's end.
class TBrackets {
public:
    void Start(QStringView aText) {
        // Offsets are kept in 32 bits; a larger text is read without the list, walking as ever.
        FBase = aText.size() < qsizetype(std::numeric_limits<quint32>::max()) ? aText.utf16() : nullptr;
        FList.clear();
    }

    // Position in the list of the first bracket at or after aAt. aHint, where the list stood at the
    // start of the slice that holds aAt (its own bracket, if any, coming first), is checked and
    // taken when right; otherwise the list is searched.
    qsizetype At(const char16_t* aAt, qsizetype aHint) const {
        if (!FBase)
            return 0;
        const quint32 at = Offset(aAt);
        const qsizetype size = qsizetype(FList.size());
        qsizetype hint = std::clamp<qsizetype>(aHint, 0, size);
        if (hint < size && FList[size_t(hint)].Open < at)
            ++hint;
        if ((hint == 0 || FList[size_t(hint) - 1].Open < at) &&
            (hint == size || FList[size_t(hint)].Open >= at))
            return hint;
        return Search(at);
    }

    // Index just after the text of the bracket d[i] in the slice d[0..n), as SkipBracket gives it.
    // aAt, the first bracket at or after i, moves past the brackets skipped. Out of line, so that
    // the scan's loop over the units stays as tight as without the list.
    [[gnu::noinline]] qsizetype Skip(const char16_t* d, qsizetype n, qsizetype i, qsizetype& aAt) {
        if (aAt < qsizetype(FList.size()) && FList[size_t(aAt)].Open == Offset(d + i)) {
            const TBracket& bracket = FList[size_t(aAt)];
            aAt = bracket.Next;
            return std::min<qsizetype>(FBase + bracket.End - d, n);
        }
        return SkipUnlisted(d, n, i, aAt);
    }

private:
    // Skip of a bracket that aAt does not show in the list.
    [[gnu::noinline]] qsizetype SkipUnlisted(const char16_t* d, qsizetype n, qsizetype i, qsizetype& aAt) {
        if (!FBase)
            return SkipBracket(d, n, i);
        const quint32 open = Offset(d + i);
        if (FList.empty() || FList.back().Open < open) {
            // Nothing noted from here on: the first level's walk, which notes what it meets inside.
            const qsizetype end = Note(d, n, i);
            aAt = qsizetype(FList.size());
            return end;
        }
        const qsizetype size = qsizetype(FList.size());
        const auto listedAt = [&](qsizetype aIndex) {
            return aIndex >= 0 && aIndex < size && FList[size_t(aIndex)].Open == open;
        };
        if (!listedAt(aAt)) {
            // aAt right, and the bracket not listed: one that holds none (or, in a broken text, one
            // of the first level's own), walked as ever. A wrong aAt is found out where it is used.
            if (aAt >= 0 && aAt <= size && (aAt == 0 || FList[size_t(aAt) - 1].Open < open) &&
                (aAt == size || FList[size_t(aAt)].Open > open))
                return SkipBracket(d, n, i);
            aAt = Search(open);
            if (!listedAt(aAt)) {
                const qsizetype end = SkipBracket(d, n, i);
                aAt = Search(Offset(d + end));
                return end;
            }
        }
        return Skip(d, n, i, aAt);
    }

    struct TBracket {
        quint32 Open; // offset of the "[" or "{"
        quint32 End;  // just after its partner; the end of the slice it was noted in without one
        quint32 Next; // the list's first bracket at or after End
    };

    quint32 Offset(const char16_t* aAt) const { return quint32(aAt - FBase); }

    qsizetype Search(quint32 aOffset) const {
        const auto found =
            std::lower_bound(FList.begin(), FList.end(), aOffset,
                             [](const TBracket& aBracket, quint32 aAt) { return aBracket.Open < aAt; });
        return qsizetype(found - FList.begin());
    }

    // SkipBracket's walk, noting brackets it meets inside the one at i with the ends of their
    // texts. That one's own end is not noted: it is a bracket of the first level's slice, which no
    // later slice skips (its own slice begins inside it). Nor is the end of a bracket that holds no
    // bracket: the level that skips it walks it again quickly, where noting every row of a packet
    // would cost 12 bytes a row beside the text. Below JsonMaxDepth levels, where no level reads,
    // brackets are only walked.
    qsizetype Note(const char16_t* d, qsizetype n, qsizetype i) {
        // Most brackets hold none: walked as SkipBracket does until one comes.
        const char16_t closer = d[i] == u'[' ? u']' : u'}';
        for (++i; i < n;) {
            const char16_t c = d[i++];
            if (c == closer)
                return i;
            if (c == u'"')
                i = SkipString(d, n, i);
            else if (c == u'[' || c == u'{')
                return NoteInside(d, n, i - 1, closer);
        }
        return n;
    }

    // Note's walk from the first bracket inside, at i, of one whose closer is aOuterCloser.
    qsizetype NoteInside(const char16_t* d, qsizetype n, qsizetype i, char16_t aOuterCloser) {
        // The closers awaited, outermost first (that of the bracket Note began with), and for the
        // brackets inside down to JsonMaxDepth, where each began and its list position once it
        // is noted: when the first bracket opens inside it.
        struct TLevel {
            quint32 open;
            qsizetype bracket;
        };
        QVarLengthArray<char16_t, 64> closers{aOuterCloser};
        QVarLengthArray<TLevel, 32> levels;
        char16_t closer = aOuterCloser;
        while (i < n) {
            const char16_t c = d[i++];
            if (c == closer) {
                const qsizetype depth = closers.size() - 1;
                if (depth == 0)
                    return i;
                if (depth <= JsonMaxDepth) {
                    if (const qsizetype bracket = levels.back().bracket; bracket >= 0) {
                        FList[size_t(bracket)].End = Offset(d + i);
                        FList[size_t(bracket)].Next = quint32(FList.size());
                    }
                    levels.removeLast();
                }
                closers.removeLast();
                closer = closers.back();
            } else if (c == u'"') {
                i = SkipString(d, n, i);
            } else if (c == u'[' || c == u'{') {
                const qsizetype depth = closers.size();
                if (depth > 1 && depth - 1 <= JsonMaxDepth && levels.back().bracket < 0) {
                    levels.back().bracket = qsizetype(FList.size());
                    FList.push_back({levels.back().open, 0, 0});
                }
                if (depth <= JsonMaxDepth)
                    levels.append({Offset(d + i - 1), -1});
                closer = c == u'[' ? u']' : u'}';
                closers.append(closer);
            }
        }
        // No partner before the end: every bracket still open ends there.
        for (const TLevel& level : levels) {
            if (level.bracket >= 0) {
                FList[size_t(level.bracket)].End = Offset(d + n);
                FList[size_t(level.bracket)].Next = quint32(FList.size());
            }
        }
        return n;
    }

    const char16_t* FBase = nullptr;
    std::vector<TBracket> FList;
};

} // namespace json_detail

namespace {

using json_detail::TBrackets;
using json_detail::TColons;

// Calls aSegment (trimmed text, its colons) with each top-level segment of S cut at aDelimiter
// (-1: none). Segments between two delimiters are passed also when empty; the last one only when
// it is not empty. The top-level ":" are noted when aColons says so. Nested brackets are skipped
// by aBrackets or, without it, walked; aAt is where aBrackets stands at S's start, and the result
// where it stands at S's end.
template <typename F>
qsizetype ScanSegments(QStringView S, int aDelimiter, bool aColons, TBrackets* aBrackets, qsizetype aAt,
                       F&& aSegment) {
    const char16_t* d = S.utf16();
    const qsizetype n = S.size();
    qsizetype start = 0;
    qsizetype i = 0;
    TColons colons;
    while (i < n) {
        const char16_t c = d[i];
        if (c == aDelimiter) {
            aSegment(Trim(S.sliced(start, i - start)), colons);
            colons = TColons();
            start = ++i;
        } else if (c == u'"') {
            i = SkipString(d, n, i + 1);
        } else if (c == u'[' || c == u'{') {
            i = aBrackets ? aBrackets->Skip(d, n, i, aAt) : SkipBracket(d, n, i);
        } else {
            if (aColons && c == u':' && colons.count < 3) {
                if (colons.count == 0)
                    colons.first = d + i;
                else if (colons.count == 1)
                    colons.second = d + i;
                ++colons.count;
            }
            ++i;
        }
    }
    const QStringView last = Trim(S.sliced(start));
    if (!last.isEmpty())
        aSegment(last, colons);
    return aAt;
}

// ---------------------------------------------------------------------------
// Numbers. Conversions never consult the process locale: "." is the decimal
// separator on the wire whatever the user's settings.

int HexDigit(char16_t c) {
    if (c >= u'0' && c <= u'9')
        return c - u'0';
    // Letters are folded after the digit test, so "F" and "f" both give 15; -1 marks any other
    // unit.
    c = AsciiLower(c);
    if (c >= u'a' && c <= u'f')
        return c - u'a' + 10;
    return -1;
}

// Optional sign, then decimal digits, or hexadecimal digits after "$", "x" or "0x".
bool ReadInteger(QStringView S, qint64* aValue) {
    // The text must come without blanks, since any unit that is not a digit makes it fail. "$1F"
    // and "0x1F" give 31, "-x10" gives -16. The output is written only on success.
    const char16_t* d = S.utf16();
    const qsizetype n = S.size();
    qsizetype i = 0;
    bool negative = false;
    if (i < n && (d[i] == u'+' || d[i] == u'-')) {
        negative = d[i] == u'-';
        ++i;
    }
    int base = 10;
    if (i < n && (d[i] == u'$' || d[i] == u'x' || d[i] == u'X')) {
        base = 16;
        ++i;
    } else if (i + 1 < n && d[i] == u'0' && (d[i + 1] == u'x' || d[i + 1] == u'X')) {
        base = 16;
        i += 2;
    }
    // Nothing left after the sign and prefix: the empty text, "-", "$" and "0x" are refused here.
    if (i == n)
        return false;
    // The negative side reaches one further than the positive: 9223372036854775808 against
    // 9223372036854775807.
    const quint64 limit = negative ? quint64(std::numeric_limits<qint64>::max()) + 1
                                   : quint64(std::numeric_limits<qint64>::max());
    quint64 value = 0;
    for (; i < n; ++i) {
        const int digit = base == 10 ? ((d[i] >= u'0' && d[i] <= u'9') ? d[i] - u'0' : -1) : HexDigit(d[i]);
        if (digit < 0)
            return false;
        // Tests for overflow before multiplying. With the positive limit and digit 8, (limit - 8)
        // / 10 is 922337203685477579, so a value of 922337203685477580 is refused; with digit 7
        // the bound is 922337203685477580 and it passes.
        if (value > (limit - quint64(digit)) / quint64(base))
            return false;
        value = value * quint64(base) + quint64(digit);
    }
    // Negating as unsigned lets -9223372036854775808 through without overflowing a signed type.
    if (aValue)
        *aValue = negative ? qint64(quint64(0) - value) : qint64(value);
    return true;
}

// Optional sign, digits with an optional "." (at least one digit), optional exponent.
// A magnitude beyond the double range is not a number; one below it reads as 0.
bool ReadNumber(QStringView S, double* aValue) {
    // The units are checked one by one and copied as ASCII into text, so from_chars sees only the
    // grammar accepted here and never "inf" or "nan".
    const char16_t* d = S.utf16();
    const qsizetype n = S.size();
    QVarLengthArray<char, 64> text;
    qsizetype i = 0;
    // A leading "+" is dropped because std::from_chars does not accept one; a "-" is kept.
    if (i < n && (d[i] == u'+' || d[i] == u'-')) {
        if (d[i] == u'-')
            text.append('-');
        ++i;
    }
    int digits = 0;
    for (; i < n && d[i] >= u'0' && d[i] <= u'9'; ++i, ++digits)
        text.append(char(d[i]));
    // Digits on either side of the point are enough: "5." and ".5" pass, a lone "." has none and
    // is refused.
    if (i < n && d[i] == u'.') {
        text.append('.');
        for (++i; i < n && d[i] >= u'0' && d[i] <= u'9'; ++i, ++digits)
            text.append(char(d[i]));
    }
    if (digits == 0)
        return false;
    if (i < n && (d[i] == u'e' || d[i] == u'E')) {
        text.append('e');
        ++i;
        if (i < n && (d[i] == u'+' || d[i] == u'-'))
            text.append(char(d[i++]));
        int expDigits = 0;
        for (; i < n && d[i] >= u'0' && d[i] <= u'9'; ++i, ++expDigits)
            text.append(char(d[i]));
        if (expDigits == 0)
            return false;
    }
    // Whatever follows the number makes the whole text fail, so "12px" is not read as 12.
    if (i != n)
        return false;
    double value = 0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    if (result.ec == std::errc::result_out_of_range) {
        // Tell an overflow from an underflow with the C locale's strtod.
        static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", locale_t(nullptr));
        // strtod needs the terminating zero that from_chars did without. "1e400" then becomes
        // infinity and is refused, while "1e-400" becomes 0 and is accepted.
        text.append('\0');
        value = strtod_l(text.data(), nullptr, cLocale);
        if (std::isinf(value))
            return false;
    } else if (result.ec != std::errc() || result.ptr != text.data() + text.size()) {
        return false;
    }
    if (aValue)
        *aValue = value;
    return true;
}

// The writer fills a buffer sized in advance (WrittenLength), so every piece
// has a known length or a bound: a number never exceeds 22 units
// ("-1.23456789012346E-308"), 24 are counted.
constexpr qsizetype cNumberLengthBound = 24;

// The caller guarantees the room. Going through uchar keeps the widening to 16 bits free of sign
// extension.
char16_t* PutAscii(char16_t* aOut, const char* aBegin, const char* aEnd) {
    while (aBegin < aEnd)
        *aOut++ = char16_t(uchar(*aBegin++));
    return aOut;
}

// N includes the literal's terminating zero, so N - 1 units are copied: 4 for "null".
template <qsizetype N> char16_t* PutText(char16_t* aOut, const char16_t (&aText)[N]) {
    std::memcpy(aOut, aText, (N - 1) * sizeof(char16_t));
    return aOut + (N - 1);
}

// Must give exactly the number of units WriteInteger writes. For -120 it starts at 2 for the sign
// and one digit, then divides twice (120, 12, 1) and ends at 4.
qsizetype IntegerLength(qint64 aValue) {
    // Unsigned arithmetic, because the magnitude of the smallest qint64 does not fit in a qint64.
    quint64 magnitude = aValue < 0 ? quint64(0) - quint64(aValue) : quint64(aValue);
    qsizetype length = aValue < 0 ? 2 : 1;
    while (magnitude >= 10) {
        magnitude /= 10;
        ++length;
    }
    return length;
}

// The longest qint64 text has 20 characters, a sign and 19 digits, so the buffer of 24 cannot
// overflow.
char16_t* WriteInteger(qint64 aValue, char16_t* aOut) {
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, aValue);
    return PutAscii(aOut, buffer, result.ptr);
}

// General format with at most 15 significant digits: plain notation for
// magnitudes from 1E-4 to below 1E15 (after rounding), else "1.5E20" / "1E-5".
// aOut holds at least cNumberLengthBound units; returns the end of the text.
char16_t* WriteNumber(double aValue, char16_t* aOut) {
    if (!std::isfinite(aValue)) {
        // JSON has no text for these; "null" keeps the document readable.
        return PutText(aOut, u"null");
    }
    if (aValue == 0) {
        // -0 is a number of its own (1 / -0 is -Infinity): its sign is written.
        if (std::signbit(aValue))
            return PutText(aOut, u"-0");
        *aOut = u'0';
        return aOut + 1;
    }
    char sci[32];
    // "-d.ddddddddddddddde+XX": 15 significant digits, correctly rounded.
    const auto result = std::to_chars(sci, sci + sizeof sci, aValue, std::chars_format::scientific, 14);
    // From here the scientific text is taken apart into bare digits and an exponent: 1500 arrives
    // as "1.50000000000000e+03" and becomes the digits "15" with exponent 3.
    const char* p = sci;
    const bool negative = *p == '-';
    if (negative)
        ++p;
    char digits[16];
    int count = 0;
    for (; p < result.ptr && *p != 'e'; ++p)
        if (*p != '.')
            digits[count++] = *p;
    // p stands on the "e". A "+" after it must be stepped over, as from_chars would reject it; a
    // "-" is left for it to read.
    int exponent = 0;
    std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), result.ptr, exponent);
    // At least one digit stays. As trailing zeros go, 3.0 is written "3" and a later parse takes
    // it for an integer, not a number.
    while (count > 1 && digits[count - 1] == '0')
        --count;

    char out[48];
    char* o = out;
    if (negative)
        *o++ = '-';
    // The exponent is taken after rounding to 15 digits, so 999999999999999.9, which rounds up to
    // 1E15, already leaves the plain notation.
    if (exponent >= -4 && exponent < 15) {
        if (exponent < 0) {
            *o++ = '0';
            *o++ = '.';
            // Writes the zeros between the point and the first digit. For 0.0015 the exponent is
            // -3, so k runs over -1 and -2 and two zeros precede "15".
            for (int k = -1; k > exponent; --k)
                *o++ = '0';
            for (int k = 0; k < count; ++k)
                *o++ = digits[k];
        } else {
            // Fills the whole part up to the exponent, padding with zeros once the digits run out:
            // "15" with exponent 3 gives "1500".
            for (int k = 0; k <= exponent; ++k)
                *o++ = k < count ? digits[k] : '0';
            // Digits left over form the fraction: "125" with exponent 1 has written "12" and now
            // adds ".5". Without any left no point is written.
            if (count > exponent + 1) {
                *o++ = '.';
                for (int k = exponent + 1; k < count; ++k)
                    *o++ = digits[k];
            }
        }
    } else {
        *o++ = digits[0];
        if (count > 1) {
            *o++ = '.';
            for (int k = 1; k < count; ++k)
                *o++ = digits[k];
        }
        *o++ = 'E';
        // to_chars gives no "+" and no leading zeros, which makes "1.5E20" and "1E-5".
        o = std::to_chars(o, out + sizeof out, exponent).ptr;
    }
    return PutAscii(aOut, out, o);
}

// Same text as in a written document, so a number read as a string looks as it does on the wire,
// including the rounding to 15 digits and "null" for an infinity.
QString NumberText(double aValue) {
    char16_t buffer[cNumberLengthBound];
    return QString(reinterpret_cast<const QChar*>(buffer), WriteNumber(aValue, buffer) - buffer);
}

QString IntegerText(qint64 aValue) {
    char16_t buffer[cNumberLengthBound];
    return QString(reinterpret_cast<const QChar*>(buffer), WriteInteger(aValue, buffer) - buffer);
}

// ---------------------------------------------------------------------------
// Strings.

qsizetype EncodedLength(QStringView S) {
    // Counts what EncodeTo will write, and the two must change together: a count too small would
    // let EncodeTo run past the buffer.
    const char16_t* d = S.utf16();
    const qsizetype n = S.size();
    qsizetype extra = 0;
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t c = d[i];
        if (c < 0x20 || c > 0x7F)
            extra += (c == 0x08 || c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D) ? 1 : 5;
        else if (c == u'"' || c == u'\\' || c == u'/')
            extra += 1;
    }
    return n + extra;
}

// Writes EncodedLength(S) units at aOut; returns the end.
char16_t* EncodeTo(QStringView S, char16_t* aOut) {
    static constexpr char hex[] = "0123456789abcdef";
    const char16_t* d = S.utf16();
    const qsizetype n = S.size();
    // Start of the plain units not yet copied. They are collected and copied in one block when an
    // escape or the end is reached.
    qsizetype run = 0;
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t c = d[i];
        if (c >= 0x20 && c <= 0x7F && c != u'"' && c != u'\\' && c != u'/')
            continue;
        if (i > run) {
            std::memcpy(aOut, d + run, size_t(i - run) * sizeof(char16_t));
            aOut += i - run;
        }
        // The next plain stretch starts behind the unit about to be escaped.
        run = i + 1;
        *aOut++ = u'\\';
        switch (c) {
        case 0x08:
            *aOut++ = u'b';
            break;
        case 0x09:
            *aOut++ = u't';
            break;
        case 0x0A:
            *aOut++ = u'n';
            break;
        case 0x0C:
            *aOut++ = u'f';
            break;
        case 0x0D:
            *aOut++ = u'r';
            break;
        case u'"':
        case u'\\':
        case u'/':
            *aOut++ = c;
            break;
        default:
            *aOut++ = u'u';
            *aOut++ = char16_t(hex[(c >> 12) & 0xF]);
            *aOut++ = char16_t(hex[(c >> 8) & 0xF]);
            *aOut++ = char16_t(hex[(c >> 4) & 0xF]);
            *aOut++ = char16_t(hex[c & 0xF]);
        }
    }
    // Plain units after the last escape have not been copied yet; for a text without escapes this
    // is the whole text.
    if (n > run) {
        std::memcpy(aOut, d + run, size_t(n - run) * sizeof(char16_t));
        aOut += n - run;
    }
    return aOut;
}

// Takes the content of a string without its enclosing quotes. The result is always a string of its
// own, so it may outlive the parsed text.
QString DecodeView(QStringView S) {
    const qsizetype first = S.indexOf(u'\\');
    if (first < 0)
        return S.toString();
    const char16_t* d = S.utf16();
    const qsizetype n = S.size();
    QString out;
    // Decoding never lengthens the text, so the input size is enough for one allocation.
    out.reserve(n);
    out.append(S.first(first));
    qsizetype i = first;
    while (i < n) {
        const char16_t c = d[i];
        if (c != u'\\') {
            // Copies everything up to the next backslash in one step.
            qsizetype next = S.indexOf(u'\\', i);
            if (next < 0)
                next = n;
            out.append(QStringView(d + i, next - i));
            i = next;
            continue;
        }
        if (i + 1 >= n) {
            // A backslash ending the text escapes nothing: keep it.
            out.append(QChar(c));
            break;
        }
        const char16_t e = d[i + 1];
        i += 2;
        switch (e) {
        case u'b':
            out.append(QChar(0x08));
            break;
        case u'f':
            out.append(QChar(0x0C));
            break;
        case u'n':
            out.append(QChar(0x0A));
            break;
        case u'r':
            out.append(QChar(0x0D));
            break;
        case u't':
            out.append(QChar(0x09));
            break;
        case u'u': {
            // Near the end fewer than four units may be left. The slice is then short, counts as
            // invalid, and the error quotes just what was there.
            const QStringView digits(d + i, std::min<qsizetype>(4, n - i));
            int value = 0;
            bool valid = digits.size() == 4;
            for (qsizetype k = 0; valid && k < 4; ++k) {
                const int h = HexDigit(digits.utf16()[k]);
                valid = h >= 0;
                // After a bad digit the value is spoilt by the -1, but valid is false by then, the
                // loop ends and the value is not used.
                value = value * 16 + h;
            }
            if (!valid)
                throw Exception(Join({u"Invalid unicode \\u", digits}));
            // One escape gives one UTF-16 unit. A character outside the 16-bit range comes as two
            // escapes in a row, whose units end up side by side in the result.
            out.append(QChar(char16_t(value)));
            i += 4;
            break;
        }
        default:
            out.append(QChar(e));
        }
    }
    return out;
}

// Type of a trimmed text by its outer form; the scalar read on the way is kept.
TJsonValueType Analyze(QStringView T, qint64* aInteger, double* aNumber) {
    // Needs a trimmed text. Objects, arrays and strings are told by their outer units alone; their
    // content is checked when they are parsed further. The literals are accepted in any case, so
    // "NULL" and "True" count.
    if (T.size() >= 2) {
        const char16_t first = T.front().unicode();
        const char16_t last = T.back().unicode();
        if (first == u'{' && last == u'}')
            return jvObject;
        if (first == u'[' && last == u']')
            return jvArray;
        if (first == u'"' && last == u'"')
            return jvString;
        if (AsciiEqualNoCase(T, u"null"))
            return jvNull;
        if (AsciiEqualNoCase(T, u"true") || AsciiEqualNoCase(T, u"false"))
            return jvBoolean;
    }
    qint64 integer = 0;
    // Integers are tried before numbers, so "12" is jvInteger and "12.0" is jvNumber. An integer
    // too large for 64 bits, such as 9223372036854775808, fails here and is then read as a number.
    if (ReadInteger(T, &integer)) {
        // "-0" is the number -0, which no integer holds.
        if (integer == 0 && T.front() == u'-') {
            if (aNumber)
                *aNumber = -0.0;
            return jvNumber;
        }
        if (aInteger)
            *aInteger = integer;
        return jvInteger;
    }
    if (ReadNumber(T, aNumber))
        return jvNumber;
    // Reached also for the empty text, which both readers refuse.
    return jvNone;
}

const QString cNotJsArray = QStringLiteral("json struct type is not jsArray");
const QString cNotJsObject = QStringLiteral("json struct type is not jsObject");
const QString cJsNone = QStringLiteral("json struct type is jsNone");

} // namespace

namespace json_detail {

// State of one Parse call. Names repeat from object to object (the columns of
// every row of a packet), so a small cache lets equal names share one string
// instead of allocating each again.
struct TParseContext {
    QString FNames[64];
    qint64 ValuesLeft = std::numeric_limits<qint64>::max();
    IJsonItemSink* Sink = nullptr; // takes the items of the arrays it wants
    TBrackets Brackets;
    // Where Brackets stands at the start of the next slice to be read: the first bracket at or after
    // it. Each container leaves it just past itself, so that the next one starts from there; a
    // wrong one only costs a search (TBrackets::At).
    qsizetype Cursor = 0;

    // Calls aSegment (as ScanSegments) with each segment of the inner text of the container text T
    // (trimmed, with its brackets). Returns where Brackets stands past T.
    template <typename F> qsizetype ScanInner(QStringView T, bool aColons, F&& aSegment) {
        const QStringView inner = Trim(T.sliced(1, T.size() - 2));
        return ScanSegments(inner, u',', aColons, &Brackets, Brackets.At(inner.utf16(), Cursor), aSegment);
    }

    QString Name(QStringView aEncoded) {
        // Escaped names bypass the cache, since slots are compared with the raw text. The empty
        // name must leave here too, because the hash reads the first and last units.
        if (aEncoded.isEmpty() || aEncoded.contains(u'\\'))
            return DecodeView(aEncoded);
        const char16_t* d = aEncoded.utf16();
        const qsizetype n = aEncoded.size();
        // The mask 63 fits the 64 slots and must change with them. For "id" the sum is 2*31 +
        // 105*7 + 100*3 + 100 = 1197, which gives slot 45.
        QString& cached = FNames[(size_t(n) * 31 + d[0] * 7 + d[n / 2] * 3 + d[n - 1]) & 63];
        // The full comparison decides, not the hash: two names sharing a slot replace each other
        // and cost an allocation, never a wrong name.
        if (cached != aEncoded)
            cached = aEncoded.toString();
        return cached;
    }
};

} // namespace json_detail

// The table is indexed by the enum value, so its order must follow the enum's. A value above the
// last entry is given as its number.
QString JsonValueTypeName(TJsonValueType aValueType) {
    static const char* const names[] = {"jvNone",   "jvNull",    "jvString", "jvInteger",
                                        "jvNumber", "jvBoolean", "jvObject", "jvArray"};
    return aValueType <= jvArray ? QString::fromLatin1(names[aValueType]) : QString::number(aValueType);
}

QString JsonStructTypeName(TJsonStructType aStructType) {
    static const char* const names[] = {"jsNone", "jsArray", "jsObject"};
    return aStructType <= jsObject ? QString::fromLatin1(names[aStructType]) : QString::number(aStructType);
}

// ===========================================================================
// TJsonBase

QString TJsonBase::Encode(const QString& S) {
    // The length is exact, so the uninitialized buffer is filled completely. The enclosing quotes
    // are not added here.
    QString out(EncodedLength(S), Qt::Uninitialized);
    EncodeTo(S, reinterpret_cast<char16_t*>(out.data()));
    return out;
}

// Allocates WrittenLength units and lets WriteTo fill them without bounds checks. A node type
// whose length comes out too small would write past the string; the assertion only notices
// afterwards, in builds that keep it.
QString TJsonBase::WrittenText() const {
    const qsizetype length = WrittenLength();
    QString out(length, Qt::Uninitialized);
    char16_t* begin = reinterpret_cast<char16_t*>(out.data());
    const qsizetype written = WriteTo(begin) - begin;
    Q_ASSERT(written <= length);
    // For [1.5] the length is 2 + 24 = 26 but only 5 units are written, so the uninitialized rest
    // must be cut off.
    out.truncate(written);
    // Numbers are counted at their longest: give back a noticeable surplus.
    if (length - written > written / 8)
        out.squeeze();
    return out;
}

void TJsonBase::ParseRoot(const QString& aJsonString, qint64 aMaxValues, IJsonItemSink* aSink) {
    // Held for the whole parse: the text may belong to a node that parsing frees.
    const QString text = aJsonString;
    json_detail::TParseContext context;
    context.ValuesLeft = aMaxValues;
    context.Sink = aSink;
    context.Brackets.Start(text);
    ParseText(text, context, 0);
}

QString TJsonBase::Decode(const QString& S) {
    return DecodeView(S);
}

void TJsonBase::Split(const QString& S, QChar aDelimiter, QStringList& aStrings) {
    ScanSegments(S, aDelimiter.unicode(), false, nullptr, 0,
                 [&](QStringView aSegment, const TColons&) { aStrings.append(aSegment.toString()); });
}

// Like the two tests after it, looks at the outer units only; a true result does not promise that
// the text will parse.
bool TJsonBase::IsJsonObject(const QString& S) {
    return EnclosedBy(Trim(S), u'{', u'}');
}
bool TJsonBase::IsJsonArray(const QString& S) {
    return EnclosedBy(Trim(S), u'[', u']');
}
bool TJsonBase::IsJsonString(const QString& S) {
    return EnclosedBy(Trim(S), u'"', u'"');
}
// Not trimmed, nor are the number, boolean and null tests below: " 12" is no integer here, while
// AnalyzeJsonValueType trims first and finds one.
bool TJsonBase::IsJsonInteger(const QString& S) {
    return ReadInteger(S, nullptr);
}
// True for integers as well, except those written in hexadecimal.
bool TJsonBase::IsJsonNumber(const QString& S) {
    return ReadNumber(S, nullptr);
}
bool TJsonBase::IsJsonBoolean(const QString& S) {
    return AsciiEqualNoCase(S, u"true") || AsciiEqualNoCase(S, u"false");
}
bool TJsonBase::IsJsonNull(const QString& S) {
    return AsciiEqualNoCase(S, u"null");
}

TJsonValueType TJsonBase::AnalyzeJsonValueType(const QString& S) {
    return Analyze(Trim(S), nullptr, nullptr);
}

// Climbs from the owner, so a pair does not report itself but the pair around it. A bad item in
// {"a":[1,x]} climbs from its value through the array and the array's value to "a". The result is
// empty when no pair encloses the node.
QString TJsonBase::EnclosingPairName() const {
    for (const TJsonBase* node = FOwner; node; node = node->FOwner)
        if (auto* pair = dynamic_cast<const TJsonPair*>(node))
            return pair->Name();
    return QString();
}

// Always throws. Code after a call counts on that, such as the index checks that go straight on to
// read the list.
void TJsonBase::RaiseError(const QString& aText) const {
    throw Exception(Join({u"<", ClassName(), u">", aText}));
}

void TJsonBase::RaiseParseError(QStringView aText) const {
    // The failing text can be a whole request: only its start is quoted.
    if (aText.size() > JsonErrorTextMax)
        RaiseError(Join({u"\"", EnclosingPairName(), u"\" parse error: ", aText.first(JsonErrorTextMax),
                         u"... (", QString::number(aText.size()), u" characters)"}));
    RaiseError(Join({u"\"", EnclosingPairName(), u"\" parse error: ", aText}));
}

// A null source is reported as "nil" and not dereferenced.
void TJsonBase::RaiseAssignError(const TJsonBase* aSource) const {
    RaiseError(Join(
        {u"assign error: ", aSource ? aSource->ClassName() : QStringLiteral("nil"), u" to ", ClassName()}));
}

void TJsonBase::RaiseRangeError(qsizetype aIndex, qsizetype aCount) const {
    RaiseError(QStringLiteral("index %1 out of range, count %2").arg(aIndex).arg(aCount));
}

void TJsonBase::StoreOf(TJsonValue& aTarget, const TJsonPutArg& aValue) {
    aTarget.Store(aValue);
}

void TJsonBase::MovePayload(TJsonValue& aTarget, TJsonValue& aSource) {
    aTarget.TakePayload(aSource);
}

void TJsonBase::ParsePairOf(TJsonPair& aPair, QStringView aText, const TColons& aColons,
                            json_detail::TParseContext& aContext, int aLevel) {
    aPair.ParseSplit(aText, aColons, aContext, aLevel);
}

// ===========================================================================
// TJsonValue

TJsonValue::TJsonValue(TJsonBase* aOwner) : TJsonBase(aOwner) {}
TJsonValue::~TJsonValue() = default;

QString TJsonValue::ClassName() const {
    return QStringLiteral("TJsonValue");
}

// Frees the subtree as well, so pointers obtained earlier from AsObject or AsArray are dangling
// afterwards.
void TJsonValue::Clear() {
    FValueType = jvNone;
    FBooleanValue = false;
    FIntegerValue = 0;
    FNumberValue = 0;
    FStringValue = QString();
    FObjectValue.reset();
    FArrayValue.reset();
}

// Fields are reset only when the type changes; with the same type the setter just overwrites its
// own field. Keeping a single type's payload is what lets the writers go by FValueType alone.
void TJsonValue::ChangeType(TJsonValueType aValueType) {
    if (FValueType != aValueType) {
        Clear();
        FValueType = aValueType;
    }
}

// Never returns, so the container cases that call it in the getters do not run on into the default
// branch.
void TJsonValue::RaiseValueTypeError(TJsonValueType aRequested) const {
    RaiseError(Join({u"\"", EnclosingPairName(), u"\" value type error: ", JsonValueTypeName(FValueType),
                     u" to ", JsonValueTypeName(aRequested)}));
}

// Scalars are converted to their JSON text, strings come back undecorated, and both null and an
// empty value give an empty string. Containers raise an error.
QString TJsonValue::AsString() const {
    switch (FValueType) {
    case jvString:
        return FStringValue;
    case jvInteger:
        return IntegerText(FIntegerValue);
    case jvNumber:
        return NumberText(FNumberValue);
    case jvBoolean:
        return FBooleanValue ? QStringLiteral("true") : QStringLiteral("false");
    case jvObject:
    case jvArray:
        RaiseValueTypeError(jvString);
    default:
        return QString();
    }
}

// A string is read by the rules of ReadInteger, so "$1F" gives 31 while "12.5" and the empty
// string raise an error. Null and empty values give 0.
qint64 TJsonValue::AsInteger() const {
    switch (FValueType) {
    case jvString: {
        qint64 value = 0;
        if (!ReadInteger(FStringValue, &value))
            RaiseError(Join({u"\"", EnclosingPairName(), u"\" conversion error: \"", FStringValue,
                             u"\" is not a valid integer"}));
        return value;
    }
    case jvInteger:
        return FIntegerValue;
    case jvNumber:
        // Truncated toward zero; a number outside the integer range has no integer value.
        if (!(FNumberValue >= -9223372036854775808.0 && FNumberValue < 9223372036854775808.0))
            RaiseError(Join({u"\"", EnclosingPairName(), u"\" conversion error: ", NumberText(FNumberValue),
                             u" is outside the integer range"}));
        // 2.9 gives 2 and -2.9 gives -2. The range test is written as a negated condition so that
        // NaN, for which both comparisons are false, raises an error instead of reaching this
        // cast.
        return static_cast<qint64>(FNumberValue);
    case jvBoolean:
        return FBooleanValue ? 1 : 0;
    case jvObject:
    case jvArray:
        RaiseValueTypeError(jvInteger);
    default:
        return 0;
    }
}

double TJsonValue::AsNumber() const {
    switch (FValueType) {
    case jvString: {
        double value = 0;
        if (!ReadNumber(FStringValue, &value))
            RaiseError(Join({u"\"", EnclosingPairName(), u"\" conversion error: \"", FStringValue,
                             u"\" is not a valid number"}));
        return value;
    }
    case jvInteger:
        // Beyond 2^53 not every integer has a double of its own: 9007199254740993 becomes
        // 9007199254740992.
        return static_cast<double>(FIntegerValue);
    case jvNumber:
        return FNumberValue;
    case jvBoolean:
        return FBooleanValue ? 1 : 0;
    case jvObject:
    case jvArray:
        RaiseValueTypeError(jvNumber);
    default:
        return 0;
    }
}

bool TJsonValue::AsBoolean() const {
    switch (FValueType) {
    case jvString:
        // Any other text is false, "1" and "yes" included, and no error is raised, unlike the
        // numeric getters.
        return AsciiEqualNoCase(FStringValue, u"true");
    case jvInteger:
        return FIntegerValue != 0;
    case jvNumber:
        return FNumberValue != 0;
    case jvBoolean:
        return FBooleanValue;
    case jvObject:
    case jvArray:
        RaiseValueTypeError(jvBoolean);
    default:
        return false;
    }
}

void TJsonValue::AsString(const QString& aValue) {
    QString value = aValue; // aValue may live in the subtree that ChangeType frees
    ChangeType(jvString);
    FStringValue = std::move(value);
}

void TJsonValue::AsInteger(qint64 aValue) {
    ChangeType(jvInteger);
    FIntegerValue = aValue;
}

void TJsonValue::AsNumber(double aValue) {
    ChangeType(jvNumber);
    FNumberValue = aValue;
}

void TJsonValue::AsBoolean(bool aValue) {
    ChangeType(jvBoolean);
    FBooleanValue = aValue;
}

template <typename TNode> TNode* TJsonValue::Held(std::unique_ptr<TNode>& aHeld, TJsonValueType aType) {
    if (FValueType == jvNone) {
        FValueType = aType;
        aHeld = std::make_unique<TNode>(this);
    }
    if (FValueType != aType)
        RaiseValueTypeError(aType);
    return aHeld.get();
}

template <typename TNode>
const TNode* TJsonValue::Held(const std::unique_ptr<TNode>& aHeld, TJsonValueType aType) const {
    if (FValueType == jvNone) {
        static const TNode empty;
        return &empty;
    }
    if (FValueType != aType)
        RaiseValueTypeError(aType);
    return aHeld.get();
}

TJsonObject* TJsonValue::AsObject() {
    return Held(FObjectValue, jvObject);
}
const TJsonObject* TJsonValue::AsObject() const {
    return Held(FObjectValue, jvObject);
}
TJsonArray* TJsonValue::AsArray() {
    return Held(FArrayValue, jvArray);
}
const TJsonArray* TJsonValue::AsArray() const {
    return Held(FArrayValue, jvArray);
}

// The setters and Assign build the copy before clearing: the source may lie
// inside this value, and clearing first would free it.
void TJsonValue::AsObject(const TJsonObject& aValue) {
    TJsonValue copy;
    copy.CopyFrom(aValue);
    Clear();
    // The children were built under the temporary; this moves them here and makes this value their
    // owner.
    TakePayload(copy);
}

void TJsonValue::AsArray(const TJsonArray& aValue) {
    TJsonValue copy;
    copy.CopyFrom(aValue);
    Clear();
    TakePayload(copy);
}

// False does not keep the content: the value becomes empty, whatever it held. IsEmpty(false) in
// turn makes it null.
void TJsonValue::IsNull(bool aValue) {
    ChangeType(aValue ? jvNull : jvNone);
}
void TJsonValue::IsEmpty(bool aValue) {
    ChangeType(aValue ? jvNone : jvNull);
}

void TJsonValue::CopyFrom(const TJsonObject& aSource) {
    FValueType = jvObject;
    FObjectValue = std::make_unique<TJsonObject>(this);
    CopyOf(*FObjectValue, aSource);
}

void TJsonValue::CopyFrom(const TJsonArray& aSource) {
    FValueType = jvArray;
    FArrayValue = std::make_unique<TJsonArray>(this);
    CopyOf(*FArrayValue, aSource);
}

// Containers are copied in depth through the overloads above, one level of calls per level of
// nesting; nothing is shared between the two trees except the data of the strings.
void TJsonValue::CopyFrom(const TJsonValue& aSource) {
    switch (aSource.FValueType) {
    case jvObject:
        CopyFrom(*aSource.FObjectValue);
        return;
    case jvArray:
        CopyFrom(*aSource.FArrayValue);
        return;
    default:
        FValueType = aSource.FValueType;
        FBooleanValue = aSource.FBooleanValue;
        FIntegerValue = aSource.FIntegerValue;
        FNumberValue = aSource.FNumberValue;
        FStringValue = aSource.FStringValue;
    }
}

void TJsonValue::TakePayload(TJsonValue& aSource) {
    FValueType = aSource.FValueType;
    FBooleanValue = aSource.FBooleanValue;
    FIntegerValue = aSource.FIntegerValue;
    FNumberValue = aSource.FNumberValue;
    FStringValue = std::move(aSource.FStringValue);
    FObjectValue = std::move(aSource.FObjectValue);
    FArrayValue = std::move(aSource.FArrayValue);
    if (FObjectValue)
        Adopt(*FObjectValue, this);
    if (FArrayValue)
        Adopt(*FArrayValue, this);
    aSource.Clear();
}

void TJsonValue::Store(const TJsonPutArg& aValue) {
    switch (aValue.Kind()) {
    case TJsonPutArg::pkEmpty:
        break;
    case TJsonPutArg::pkNull:
        FValueType = jvNull;
        break;
    case TJsonPutArg::pkBoolean:
        FValueType = jvBoolean;
        FBooleanValue = aValue.Boolean();
        break;
    case TJsonPutArg::pkInteger:
        FValueType = jvInteger;
        FIntegerValue = aValue.Integer();
        break;
    case TJsonPutArg::pkNumber:
        FValueType = jvNumber;
        FNumberValue = aValue.Number();
        break;
    case TJsonPutArg::pkString:
        FValueType = jvString;
        FStringValue = aValue.String();
        break;
    case TJsonPutArg::pkUtf8:
        FValueType = jvString;
        FStringValue = QString::fromUtf8(aValue.Utf8());
        break;
    case TJsonPutArg::pkArray:
        CopyFrom(aValue.Array());
        break;
    case TJsonPutArg::pkObject:
        CopyFrom(aValue.Object());
        break;
    case TJsonPutArg::pkValue:
        CopyFrom(aValue.Value());
        break;
    }
}

void TJsonValue::Assign(const TJsonBase* aSource) {
    if (aSource == this)
        return;
    // A wrong source type raises an error before anything is cleared, so this value then keeps its
    // content. Pairs, whole documents and null are refused.
    TJsonValue copy;
    if (auto* object = dynamic_cast<const TJsonObject*>(aSource))
        copy.CopyFrom(*object);
    else if (auto* array = dynamic_cast<const TJsonArray*>(aSource))
        copy.CopyFrom(*array);
    else if (auto* value = dynamic_cast<const TJsonValue*>(aSource))
        copy.CopyFrom(*value);
    else
        RaiseAssignError(aSource);
    Clear();
    TakePayload(copy);
}

void TJsonValue::Parse(const QString& aJsonString) {
    ParseRoot(aJsonString);
}

void TJsonValue::ParseText(QStringView aText, json_detail::TParseContext& aContext, int aLevel) {
    Clear();
    if (--aContext.ValuesLeft < 0)
        RaiseError(QStringLiteral("Too many values in the text"));
    const QStringView T = Trim(aText);
    FValueType = Analyze(T, &FIntegerValue, &FNumberValue);
    switch (FValueType) {
    case jvNone:
        RaiseParseError(T);
    case jvString:
        FStringValue = DecodeView(T.sliced(1, T.size() - 2));
        break;
    case jvBoolean:
        FBooleanValue = AsciiEqualNoCase(T, u"true");
        break;
    case jvObject:
        FObjectValue = std::make_unique<TJsonObject>(this);
        ParseTextOf(*FObjectValue, T, aContext, aLevel);
        break;
    case jvArray:
        FArrayValue = std::make_unique<TJsonArray>(this);
        ParseTextOf(*FArrayValue, T, aContext, aLevel);
        break;
    default:
        break;
    }
}

QString TJsonValue::Stringify() const {
    return WrittenText();
}

qsizetype TJsonValue::WrittenLength() const {
    switch (FValueType) {
    case jvString:
        return 2 + EncodedLength(FStringValue);
    case jvInteger:
        return IntegerLength(FIntegerValue);
    case jvNumber:
        return cNumberLengthBound;
    case jvBoolean:
        return FBooleanValue ? 4 : 5;
    case jvObject:
        return WrittenLengthOf(*FObjectValue);
    case jvArray:
        return WrittenLengthOf(*FArrayValue);
    default:
        return 4;
    }
}

char16_t* TJsonValue::WriteTo(char16_t* aOut) const {
    switch (FValueType) {
    case jvString:
        *aOut++ = u'"';
        aOut = EncodeTo(FStringValue, aOut);
        *aOut++ = u'"';
        return aOut;
    case jvInteger:
        return WriteInteger(FIntegerValue, aOut);
    case jvNumber:
        return WriteNumber(FNumberValue, aOut);
    case jvBoolean:
        return FBooleanValue ? PutText(aOut, u"true") : PutText(aOut, u"false");
    case jvObject:
        return WriteOf(*FObjectValue, aOut);
    case jvArray:
        return WriteOf(*FArrayValue, aOut);
    default:
        return PutText(aOut, u"null");
    }
}

// ===========================================================================
// TJsonList

template <typename TItem> TJsonList<TItem>::~TJsonList() = default;

template <typename TItem> TItem* TJsonList<TItem>::Items(int aIndex) {
    if (aIndex < 0 || aIndex >= Count())
        RaiseRangeError(aIndex, Count());
    return FList[size_t(aIndex)].get();
}

template <typename TItem> const TItem* TJsonList<TItem>::Items(int aIndex) const {
    return const_cast<TJsonList*>(this)->Items(aIndex);
}

template <typename TItem> TItem* TJsonList<TItem>::Append(std::unique_ptr<TItem> aItem) {
    Adopt(*aItem, this);
    FList.push_back(std::move(aItem));
    return FList.back().get();
}

template <typename TItem> TItem* TJsonList<TItem>::InsertItem(int aIndex, std::unique_ptr<TItem> aItem) {
    if (aIndex < 0 || aIndex > Count())
        RaiseRangeError(aIndex, Count());
    return FList.insert(FList.begin() + aIndex, std::move(aItem))->get();
}

template <typename TItem> void TJsonList<TItem>::Delete(int aIndex) {
    if (aIndex < 0 || aIndex >= Count())
        RaiseRangeError(aIndex, Count());
    FList.erase(FList.begin() + aIndex);
}

template <typename TItem> void TJsonList<TItem>::Clear() {
    FList.clear();
}

// The copies are complete before the list changes: the source may be this list, or lie inside it.
template <typename TItem>
std::vector<std::unique_ptr<TItem>> TJsonList<TItem>::CopiesOf(const TJsonList& aSource) {
    std::vector<std::unique_ptr<TItem>> list;
    list.reserve(aSource.FList.size());
    for (const auto& item : aSource.FList) {
        list.push_back(std::make_unique<TItem>(this));
        CopyOf(*list.back(), *item);
    }
    return list;
}

template <typename TItem> void TJsonList<TItem>::CopyFrom(const TJsonList& aSource) {
    FList = CopiesOf(aSource);
}

template <typename TItem> void TJsonList<TItem>::Merge(const TJsonList& aAddition) {
    std::vector<std::unique_ptr<TItem>> list = CopiesOf(aAddition);
    FList.reserve(FList.size() + list.size());
    for (auto& item : list)
        FList.push_back(std::move(item));
}

template <typename TItem> void TJsonList<TItem>::Assign(const TJsonBase* aSource) {
    // Only TJsonArray holds values and only TJsonObject pairs: the same class.
    auto* source = dynamic_cast<const TJsonList*>(aSource);
    if (!source)
        RaiseAssignError(aSource);
    if (source != this)
        CopyFrom(*source);
}

template <typename TItem> qsizetype TJsonList<TItem>::WrittenLength() const {
    qsizetype length = FList.empty() ? 2 : qsizetype(FList.size()) + 1;
    for (const auto& item : FList)
        length += WrittenLengthOf(*item);
    return length;
}

template <typename TItem> char16_t* TJsonList<TItem>::WriteTo(char16_t* aOut) const {
    constexpr bool values = std::is_same_v<TItem, TJsonValue>;
    *aOut++ = values ? u'[' : u'{';
    for (size_t i = 0; i < FList.size(); ++i) {
        if (i)
            *aOut++ = u',';
        aOut = WriteOf(*FList[i], aOut);
    }
    *aOut++ = values ? u']' : u'}';
    return aOut;
}

// ===========================================================================
// TJsonArray

TJsonArray::TJsonArray(TJsonBase* aOwner) : TJsonList(aOwner) {}
TJsonArray::~TJsonArray() = default;

QString TJsonArray::ClassName() const {
    return QStringLiteral("TJsonArray");
}

TJsonValue* TJsonArray::Add() {
    return Append(std::make_unique<TJsonValue>(this));
}

TJsonValue* TJsonArray::Insert(int aIndex) {
    return InsertItem(aIndex, std::make_unique<TJsonValue>(this));
}

// The value is complete before it is appended: a copy of this array, or of a node above it, is
// taken as it was.
TJsonValue* TJsonArray::Put(const TJsonPutArg& aValue) {
    auto value = std::make_unique<TJsonValue>(this);
    StoreOf(*value, aValue);
    return Append(std::move(value));
}

void TJsonArray::Parse(const QString& aJsonString) {
    ParseRoot(aJsonString);
}

void TJsonArray::ParseText(QStringView aText, json_detail::TParseContext& aContext, int aLevel) {
    Clear();
    const QStringView T = Trim(aText);
    if (!EnclosedBy(T, u'[', u']') || aLevel >= JsonMaxDepth)
        RaiseParseError(T);
    // All segments first, so that the list is allocated once.
    QVarLengthArray<QStringView, 16> segments;
    const qsizetype after = aContext.ScanInner(
        T, false, [&](QStringView aSegment, const TColons&) { segments.append(aSegment); });
    IJsonItemSink* sink = aContext.Sink;
    if (sink && sink->Wants(*this)) {
        for (QStringView segment : segments) {
            ParseTextOf(*Add(), segment, aContext, aLevel + 1);
            sink->Item(*this, segment);
            FList.pop_back();
        }
    } else {
        FList.reserve(size_t(segments.size()));
        for (QStringView segment : segments)
            ParseTextOf(*Add(), segment, aContext, aLevel + 1);
    }
    aContext.Cursor = after;
}

QString TJsonArray::Stringify() const {
    return WrittenText();
}

// ===========================================================================
// TJsonPair

TJsonPair::TJsonPair(TJsonBase* aOwner, const QString& aName)
    : TJsonBase(aOwner), FName(aName), FValue(this) {}
TJsonPair::~TJsonPair() = default;

QString TJsonPair::ClassName() const {
    return QStringLiteral("TJsonPair");
}

void TJsonPair::CopyFrom(const TJsonPair& aSource) {
    FName = aSource.FName;
    CopyOf(FValue, aSource.FValue);
}

void TJsonPair::Assign(const TJsonBase* aSource) {
    auto* source = dynamic_cast<const TJsonPair*>(aSource);
    if (!source)
        RaiseAssignError(aSource);
    if (source == this)
        return;
    TJsonValue copy;
    CopyOf(copy, source->FValue);
    FName = source->FName;
    FValue.Clear();
    MovePayload(FValue, copy);
}

void TJsonPair::Parse(const QString& aJsonString) {
    ParseRoot(aJsonString);
}

void TJsonPair::ParseText(QStringView aText, json_detail::TParseContext& aContext, int aLevel) {
    const QStringView T = Trim(aText);
    TColons colons;
    aContext.Cursor =
        ScanSegments(T, -1, true, &aContext.Brackets, aContext.Brackets.At(T.utf16(), aContext.Cursor),
                     [&](QStringView, const TColons& aColons) { colons = aColons; });
    ParseSplit(T, colons, aContext, aLevel);
}

// T cut at ":" must give exactly two segments: one ":" and a non-empty rest, or
// two ":" and nothing after the second (a trailing delimiter adds no segment).
void TJsonPair::ParseSplit(QStringView T, const TColons& aColons, json_detail::TParseContext& aContext,
                           int aLevel) {
    const char16_t* end = T.utf16() + T.size();
    QStringView value;
    bool valid = false;
    if (aColons.count == 1) {
        value = Trim(QStringView(aColons.first + 1, end));
        valid = !value.isEmpty();
    } else if (aColons.count == 2) {
        value = Trim(QStringView(aColons.first + 1, aColons.second));
        valid = Trim(QStringView(aColons.second + 1, end)).isEmpty();
    }
    if (!valid)
        RaiseParseError(T);
    const QStringView name = Trim(QStringView(T.utf16(), aColons.first));
    if (!EnclosedBy(name, u'"', u'"'))
        RaiseParseError(name);
    FName = aContext.Name(name.sliced(1, name.size() - 2));
    ParseTextOf(FValue, value, aContext, aLevel);
}

QString TJsonPair::Stringify() const {
    return WrittenText();
}

// Inline in the object's list, which writes its pairs one after the other (TJsonList::WriteTo).
inline qsizetype TJsonPair::WrittenLength() const {
    return 3 + EncodedLength(FName) + WrittenLengthOf(FValue);
}

inline char16_t* TJsonPair::WriteTo(char16_t* aOut) const {
    *aOut++ = u'"';
    aOut = EncodeTo(FName, aOut);
    aOut = PutText(aOut, u"\":");
    return WriteOf(FValue, aOut);
}

// ===========================================================================
// TJsonObject

TJsonObject::TJsonObject(TJsonBase* aOwner) : TJsonList(aOwner) {}
TJsonObject::~TJsonObject() = default;

QString TJsonObject::ClassName() const {
    return QStringLiteral("TJsonObject");
}

int TJsonObject::Find(QStringView aName) const {
    for (size_t i = 0; i < FList.size(); ++i)
        if (AsciiEqualNoCase(FList[i]->Name(), aName))
            return int(i);
    return -1;
}

int TJsonObject::Find(const QString& aName) const {
    return Find(QStringView(aName));
}

// A missing name is added as an empty value when FAutoAdd is set, so even a lookup can grow the
// object; otherwise it raises an error. Member looks up without adding and returns null.
TJsonValue* TJsonObject::Values(const QString& aName) {
    const int index = Find(aName);
    if (index >= 0)
        return FList[size_t(index)]->Value();
    if (!FAutoAdd)
        RaiseError(Join({aName, u" not found"}));
    return Add(aName)->Value();
}

TJsonValue* TJsonObject::Member(const QString& aName) {
    const int index = Find(aName);
    return index < 0 ? nullptr : FList[size_t(index)]->Value();
}

const TJsonValue* TJsonObject::Member(const QString& aName) const {
    const int index = Find(aName);
    return index < 0 ? nullptr : FList[size_t(index)]->Value();
}

// Does not look for an existing pair of that name. The Put overloads come through here or Append,
// so putting a name twice writes it twice, and lookups keep returning the first.
TJsonPair* TJsonObject::Add(const QString& aName) {
    return Append(std::make_unique<TJsonPair>(this, aName));
}

TJsonPair* TJsonObject::Insert(int aIndex, const QString& aName) {
    return InsertItem(aIndex, std::make_unique<TJsonPair>(this, aName));
}

// As TJsonArray::Put, the value is complete before its pair is appended.
TJsonValue* TJsonObject::Put(const QString& aName, const TJsonPutArg& aValue) {
    auto pair = std::make_unique<TJsonPair>(this, aName);
    StoreOf(*pair->Value(), aValue);
    return Append(std::move(pair))->Value();
}

TJsonValue* TJsonObject::Put(const TJsonPair& aPair) {
    auto pair = std::make_unique<TJsonPair>(this);
    CopyOf(*pair, aPair);
    return Append(std::move(pair))->Value();
}

// Removes only the first match. A second pair of the same name then becomes the one that lookups
// find.
void TJsonObject::Delete(const QString& aName) {
    const int index = Find(aName);
    if (index < 0)
        RaiseError(Join({u"\"", aName, u"\" not found"}));
    FList.erase(FList.begin() + index);
}

void TJsonObject::Parse(const QString& aJsonString) {
    ParseRoot(aJsonString);
}

// Limits the values read and lets a sink take over items of arrays anywhere below this object,
// since the same context travels down the whole parse.
void TJsonObject::Parse(const QString& aJsonString, qint64 aMaxValues, IJsonItemSink* aSink) {
    ParseRoot(aJsonString, aMaxValues, aSink);
}

void TJsonObject::ParseText(QStringView aText, json_detail::TParseContext& aContext, int aLevel) {
    Clear();
    const QStringView T = Trim(aText);
    if (!EnclosedBy(T, u'{', u'}') || aLevel >= JsonMaxDepth)
        RaiseParseError(T);
    // The "," scan also notes each segment's ":" so that its pair need not scan it again.
    struct TSegment {
        QStringView text;
        TColons colons;
    };
    QVarLengthArray<TSegment, 16> segments;
    const qsizetype after = aContext.ScanInner(T, true, [&](QStringView aSegment, const TColons& aColons) {
        segments.append({aSegment, aColons});
    });
    FList.reserve(size_t(segments.size()));
    for (const TSegment& segment : segments)
        ParsePairOf(*Add(QString()), segment.text, segment.colons, aContext, aLevel + 1);
    aContext.Cursor = after;
}

QString TJsonObject::Stringify() const {
    return WrittenText();
}

// ===========================================================================
// TJson

TJson::TJson() : TJsonBase(nullptr) {}
TJson::~TJson() = default;

QString TJson::ClassName() const {
    return QStringLiteral("TJson");
}

// FStructType tells which of the two roots exists, and at most one does. The three fields must
// change together.
void TJson::Clear() {
    FStructType = jsNone;
    FJsonArray.reset();
    FJsonObject.reset();
}

template <typename TRoot>
TRoot* TJson::Root(std::unique_ptr<TRoot>& aRoot, TJsonStructType aType, const QString& aOtherKind) {
    if (FStructType == jsNone) {
        aRoot = std::make_unique<TRoot>(this);
        FStructType = aType;
    }
    if (FStructType != aType)
        RaiseError(aOtherKind);
    return aRoot.get();
}

TJsonArray* TJson::JsonArray() {
    return Root(FJsonArray, jsArray, cNotJsArray);
}
TJsonObject* TJson::JsonObject() {
    return Root(FJsonObject, jsObject, cNotJsObject);
}

int TJson::Count() const {
    switch (FStructType) {
    case jsArray:
        return FJsonArray->Count();
    case jsObject:
        return FJsonObject->Count();
    default:
        return 0;
    }
}

// Works by position for both kinds; for an object it gives the value of the pair at that position.
// Unlike access by name, it does not create a root.
TJsonValue* TJson::Get(int aIndex) {
    switch (FStructType) {
    case jsArray:
        return FJsonArray->Items(aIndex);
    case jsObject:
        return FJsonObject->Items(aIndex)->Value();
    default:
        RaiseError(cJsNone);
    }
}

// Goes through JsonObject, so reading a name from an undecided document already makes it an
// object.
TJsonValue* TJson::Get(const QString& aName) {
    return JsonObject()->Values(aName);
}
TJsonValue* TJson::Values(const QString& aName) {
    return JsonObject()->Values(aName);
}

TJsonValue* TJson::Put(const TJson& aValue) {
    // Checked up front so that a wrong kind raises even when aValue is empty and nothing would be
    // added.
    if (FStructType == jsObject)
        RaiseError(cNotJsArray);
    switch (aValue.FStructType) {
    case jsArray:
        return JsonArray()->Put(*aValue.FJsonArray);
    case jsObject:
        return JsonArray()->Put(*aValue.FJsonObject);
    // An empty source adds nothing, leaves an undecided document undecided and returns null, so
    // callers must test the result.
    default:
        return nullptr;
    }
}

// The named counterpart: refuses an array root first, then adds a copy of the other document's
// root, or returns null when it has none.
TJsonValue* TJson::Put(const QString& aName, const TJson& aValue) {
    if (FStructType == jsArray)
        RaiseError(cNotJsObject);
    switch (aValue.FStructType) {
    case jsArray:
        return JsonObject()->Put(aName, *aValue.FJsonArray);
    case jsObject:
        return JsonObject()->Put(aName, *aValue.FJsonObject);
    default:
        return nullptr;
    }
}

void TJson::Delete(int aIndex) {
    switch (FStructType) {
    case jsArray:
        FJsonArray->Delete(aIndex);
        break;
    case jsObject:
        FJsonObject->Delete(aIndex);
        break;
    default:
        RaiseError(cJsNone);
    }
}

void TJson::Delete(const QString& aName) {
    // Does not go through JsonObject, so a failed delete leaves an undecided document undecided.
    if (FStructType != jsObject)
        RaiseError(cNotJsObject);
    FJsonObject->Delete(aName);
}

void TJson::Assign(const TJsonBase* aSource) {
    if (aSource == this)
        return;
    // The new root is built apart first: the source may lie inside the old one.
    std::unique_ptr<TJsonArray> array;
    std::unique_ptr<TJsonObject> object;
    const TJsonArray* sourceArray = dynamic_cast<const TJsonArray*>(aSource);
    const TJsonObject* sourceObject = dynamic_cast<const TJsonObject*>(aSource);
    if (auto* json = dynamic_cast<const TJson*>(aSource)) {
        sourceArray = json->FJsonArray.get();
        sourceObject = json->FJsonObject.get();
    } else if (auto* value = dynamic_cast<const TJsonValue*>(aSource)) {
        sourceArray = value->ValueType() == jvArray ? value->AsArray() : nullptr;
        sourceObject = value->ValueType() == jvObject ? value->AsObject() : nullptr;
        if (!sourceArray && !sourceObject)
            RaiseAssignError(aSource);
    } else if (!sourceArray && !sourceObject) {
        RaiseAssignError(aSource);
    }
    if (sourceArray) {
        array = std::make_unique<TJsonArray>(this);
        CopyOf(*array, *sourceArray);
    } else if (sourceObject) {
        object = std::make_unique<TJsonObject>(this);
        CopyOf(*object, *sourceObject);
    }
    Clear();
    FJsonArray = std::move(array);
    FJsonObject = std::move(object);
    FStructType = FJsonArray ? jsArray : (FJsonObject ? jsObject : jsNone);
}

void TJson::Parse(const QString& aJsonString) {
    ParseRoot(aJsonString);
}

void TJson::ParseText(QStringView aText, json_detail::TParseContext& aContext, int aLevel) {
    Clear();
    const QStringView T = Trim(aText);
    if (EnclosedBy(T, u'[', u']')) {
        FStructType = jsArray;
        FJsonArray = std::make_unique<TJsonArray>(this);
        ParseTextOf(*FJsonArray, T, aContext, aLevel);
    } else if (EnclosedBy(T, u'{', u'}')) {
        FStructType = jsObject;
        FJsonObject = std::make_unique<TJsonObject>(this);
        ParseTextOf(*FJsonObject, T, aContext, aLevel);
    } else {
        RaiseParseError(T);
    }
}

QString TJson::Stringify() const {
    return WrittenText();
}

qsizetype TJson::WrittenLength() const {
    if (FJsonArray)
        return WrittenLengthOf(*FJsonArray);
    if (FJsonObject)
        return WrittenLengthOf(*FJsonObject);
    return 0;
}

char16_t* TJson::WriteTo(char16_t* aOut) const {
    if (FJsonArray)
        return WriteOf(*FJsonArray, aOut);
    if (FJsonObject)
        return WriteOf(*FJsonObject, aOut);
    return aOut;
}

template class TJsonList<TJsonValue>;
template class TJsonList<TJsonPair>;

} // namespace kolvane
