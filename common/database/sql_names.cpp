/*
 * Turns the written names of tables and columns into catalogue names and into quoted SQL, and
 * catalogue names back into the written form. ParseSqlName is the one parser: it splits the text
 * at dots outside quotes, folds plain parts for the database kind and unescapes quoted ones.
 * SqlName quotes its parts again, while the lookup helpers join, count or pick them. SqlName
 * throws on text that does not parse, whereas UnquotedName and ResultColumnName hand it back
 * unchanged. Nothing is kept between calls.
 */
#include "common/database/sql_names.h"

#include "common/core/Exception.h"
#include "common/core/ascii.h"

namespace kolvane {

namespace {

bool IsAsciiLetter(QChar c) {
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
}

bool IsPlainPart(QStringView aText) {
    // The empty test has to come first, because aText[0] needs at least one character.
    if (aText.isEmpty() || !(IsAsciiLetter(aText[0]) || aText[0] == u'_'))
        return false;
    for (QChar c : aText) {
        if (!(IsAsciiLetter(c) || (c >= u'0' && c <= u'9') || c == u'_' || c == u'$'))
            return false;
    }
    return true;
}

bool IsQuotable(QChar c) {
    static const QString refused = QStringLiteral("\\%'?:;");
    return c.unicode() >= 0x20 && c.unicode() != 0x7f && !refused.contains(c);
}

// SQLite reads a "name" that finds no column as a string: a misspelt column would be sent as its
// own name in every row. A `name` is always a name there.
QChar QuoteChar(TTipoSgdb aKind) {
    return aKind == tpMySQL || aKind == tpSQLite ? u'`' : u'"';
}

} // namespace

QString FoldedName(TTipoSgdb aKind, const QString& aPlain) {
    return aKind == tpFB || aKind == tpIB ? AsciiUppered(aPlain) : AsciiLowered(aPlain);
}

std::optional<QStringList> ParseSqlName(TTipoSgdb aKind, const QString& aText) {
    const qsizetype n = aText.size();
    QStringList parts;
    qsizetype i = 0;
    while (true) {
        if (i < n && (aText[i] == u'"' || aText[i] == u'`')) {
            const QChar quote = aText[i++];
            QString name;
            bool closed = false;
            while (i < n) {
                if (aText[i] == quote) {
                    // A doubled quote is looked for before the quote counts as closing, so "x""y"
                    // gives x"y. The other quote character needs no doubling.
                    if (i + 1 < n && aText[i + 1] == quote) {
                        name += quote;
                        i += 2;
                        continue;
                    }
                    closed = true;
                    ++i;
                    break;
                }
                if (!IsQuotable(aText[i]))
                    return std::nullopt;
                name += aText[i++];
            }
            if (!closed || name.isEmpty())
                return std::nullopt;
            parts << name;
        } else {
            const qsizetype start = i;
            while (i < n && aText[i] != u'.')
                ++i;
            const QStringView plain = QStringView(aText).mid(start, i - start);
            // Also rejects the empty part left by a leading, doubled or trailing dot, and a quote
            // in mid-part such as ab"c.
            if (!IsPlainPart(plain))
                return std::nullopt;
            parts << FoldedName(aKind, plain.toString());
        }
        if (i == n)
            return parts;
        if (aText[i] != u'.')
            return std::nullopt;
        ++i;
    }
}

QString QuotedName(TTipoSgdb aKind, const QString& aName) {
    const QChar quote = QuoteChar(aKind);
    QString inner = aName;
    // Doubling comes before the outer quotes are added, so a`b becomes `a``b` on MySQL.
    inner.replace(quote, QString(2, quote));
    return quote + inner + quote;
}

QString SqlName(TTipoSgdb aKind, const QString& aText) {
    const auto parts = ParseSqlName(aKind, aText);
    if (!parts)
        throw Exception(QStringLiteral("\"%1\" is not a name of a table or column (plain: letters, digits, "
                                       "\"_\" and \"$\"; or quoted in \"...\")")
                            .arg(aText));
    QStringList quoted;
    for (const QString& part : *parts)
        quoted << QuotedName(aKind, part);
    // Parts arrive already folded, which matters because quoting fixes their case: on Firebird,
    // order becomes "ORDER".
    return quoted.join(u'.');
}

QStringList SqlNames(TTipoSgdb aKind, const QStringList& aTexts) {
    QStringList names;
    names.reserve(aTexts.size());
    for (const QString& text : aTexts)
        names << SqlName(aKind, text);
    return names;
}

bool IsSqlName(const QString& aText, int aMaxParts) {
    const auto parts = ParseSqlName(tpPG, aText);
    return parts && parts->size() <= aMaxParts;
}

QString UnquotedName(TTipoSgdb aKind, const QString& aText) {
    const auto parts = ParseSqlName(aKind, aText);
    // A dot inside a quoted part can no longer be told from a separator after the join.
    return parts ? parts->join(u'.') : aText;
}

QString ResultColumnName(const QString& aText) {
    const auto parts = ParseSqlName(tpPG, aText);
    return parts && parts->size() == 1 ? parts->front() : aText;
}

QString WrittenName(TTipoSgdb aKind, const QString& aName) {
    // On Firebird, ORDER folds to itself and is written order, but a catalogue name order folds to
    // ORDER and so is written "order" with its quotes.
    if (IsPlainPart(aName) && (aKind == tpSQLite || FoldedName(aKind, aName) == aName))
        return AsciiLowered(aName);
    QString inner = aName;
    inner.replace(u'"', QStringLiteral("\"\""));
    return u'"' + inner + u'"';
}

QString LoweredName(const QString& aText) {
    QString result = aText;
    // A null quote means the scan is outside quotes. The text is not validated, so after an
    // unclosed quote the rest keeps its case.
    QChar quote;
    for (QChar& c : result) {
        if (!quote.isNull()) {
            if (c == quote)
                quote = QChar(); // a doubled quote closes and opens again: the same case rule
        } else if (c == u'"' || c == u'`') {
            quote = c;
        } else {
            c = QChar(AsciiLower(c.unicode()));
        }
    }
    return result;
}

} // namespace kolvane
