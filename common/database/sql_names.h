#pragma once

// How the names of tables and columns are written in json.cfg, in a packet's descriptor and on the
// command line, and how they reach SQL. A name is one or more dot-separated parts, each either
//  - plain: ASCII letters, digits, "_" and "$", not starting with a digit or "$". It is lower-cased
//    (names have always travelled lower-cased) and then means what the database makes of an unquoted
//    name: Firebird and InterBase fold it to upper case;
//  - quoted: "..." or `...` (the quote doubled inside), taken exactly as written: mixed case, blanks,
//    reserved words. A quoted part is never empty and holds no control character and none of \ % ' ?
//    : ; which the drivers' placeholder parsers or a literal around a name could misread.
// Every statement quotes every part as the kind quotes ("..."; MariaDB, MySQL and SQLite `...`), so a
// reserved word such as order or desc is a name like any other.

#include "common/u_ParamsDB/u_ParamsDB.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace kolvane {

// The catalogue names of aText's parts on aKind; nothing when aText is no name.
std::optional<QStringList> ParseSqlName(TTipoSgdb aKind, const QString& aText);

// A catalogue name quoted as aKind quotes it.
QString QuotedName(TTipoSgdb aKind, const QString& aName);

// aText as a SQL name on aKind, every part quoted. Throws Exception naming aText when it is no name.
QString SqlName(TTipoSgdb aKind, const QString& aText);
QStringList SqlNames(TTipoSgdb aKind, const QStringList& aTexts);

// True when aText is a name of at most aMaxParts parts (on any kind: the form does not depend on it).
bool IsSqlName(const QString& aText, int aMaxParts = 1);

// aText's catalogue names on aKind joined by "." (the form catalogue lookups take), or aText itself
// when it is no name.
QString UnquotedName(TTipoSgdb aKind, const QString& aText);

// The name a query's result gives the column written aText (one part), to match it with the
// columns of a packet without regard to ASCII case.
QString ResultColumnName(const QString& aText);

// A catalogue name as json.cfg writes it: plain and lower-cased where aKind reads that back as the
// same name (SQLite ignores ASCII case), quoted otherwise.
QString WrittenName(TTipoSgdb aKind, const QString& aName);

// aText with the ASCII letters of its plain parts lower-cased; quoted parts keep their case.
QString LoweredName(const QString& aText);

// A plain part as aKind reads it unquoted.
QString FoldedName(TTipoSgdb aKind, const QString& aPlain);

} // namespace kolvane
