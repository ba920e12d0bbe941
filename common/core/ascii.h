#pragma once

// Case rules for names that travel on the wire or name database columns: only
// A-Z and a-z are paired. A locale's own rules would change ASCII names (Turkish
// lowers "I" to a dotless i), and both sides must match names the same way.

#include <QString>
#include <QStringView>

namespace kolvane {

constexpr char16_t AsciiLower(char16_t c) {
    return (c >= u'A' && c <= u'Z') ? char16_t(c + (u'a' - u'A')) : c;
}

// True when A and B differ at most in the case of ASCII letters.
inline bool AsciiEqualNoCase(QStringView A, QStringView B) {
    if (A.size() != B.size())
        return false;
    const char16_t* a = A.utf16();
    const char16_t* b = B.utf16();
    for (qsizetype i = 0; i < A.size(); ++i)
        if (a[i] != b[i] && AsciiLower(a[i]) != AsciiLower(b[i]))
            return false;
    return true;
}

// aValue with A-Z lowered to a-z; other characters stay as they are.
inline QString AsciiLowered(const QString& aValue) {
    QString result = aValue;
    for (QChar& c : result)
        c = QChar(AsciiLower(c.unicode()));
    return result;
}

// aValue with a-z raised to A-Z; other characters stay as they are.
inline QString AsciiUppered(const QString& aValue) {
    QString result = aValue;
    for (QChar& c : result) {
        if (c >= u'a' && c <= u'z')
            c = QChar(c.unicode() - (u'a' - u'A'));
    }
    return result;
}

} // namespace kolvane
