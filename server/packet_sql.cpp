/*
 * Turns a table descriptor into parameterised SQL that looks up, inserts, updates or deletes rows
 * by primary key, one row or several per statement. A single builder writes the named text, the
 * positional text and the list of parameter names side by side. Table and column names go into the
 * text as they are, unquoted, while values appear just as placeholders. The statement functions do
 * not call the name checks, so a descriptor's names must have been checked beforehand.
 */
#include "server/packet_sql.h"

namespace kolvane::server {

namespace {

// Plain ranges rather than QChar::isLetter(), which also accepts letters outside ASCII such as é.
bool IsAsciiLetter(QChar c) {
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
}

bool IsAsciiDigit(QChar c) {
    return c >= u'0' && c <= u'9';
}

// Builds one statement in both forms at once, so the positional text and the
// parameter list cannot drift apart.
class TSqlBuilder {
public:
    TSqlBuilder& Sql(const QString& aText) {
        FResult.Text += aText;
        FResult.Positional += aText;
        return *this;
    }
    // Params gets one entry for each ? in the positional text, in the same order, so a name used
    // twice is listed twice. Values bound by position must follow that list.
    TSqlBuilder& Param(const QString& aName) {
        FResult.Text += u':' + aName;
        FResult.Positional += u'?';
        FResult.Params << aName;
        return *this;
    }
    // "<name> = :<name>" for each name, joined by aSeparator.
    TSqlBuilder& Assignments(const QStringList& aNames, const QString& aSeparator) {
        for (qsizetype i = 0; i < aNames.size(); ++i) {
            if (i > 0)
                Sql(aSeparator);
            Sql(aNames[i] + QStringLiteral(" = ")).Param(aNames[i]);
        }
        return *this;
    }
    TPacketSQL Result() const { return FResult; }

private:
    TPacketSQL FResult;
};

QStringList Lowered(const QStringList& aNames) {
    QStringList result;
    result.reserve(aNames.size());
    for (const QString& name : aNames)
        result << name.toLower();
    return result;
}

} // namespace

// The first character has a stricter rule than the rest: A$1 passes, while 1A and $A fail. The
// empty test must come first because aName[0] needs a character to read.
bool IsValidIdentifier(const QString& aName) {
    if (aName.isEmpty() || !(IsAsciiLetter(aName[0]) || aName[0] == u'_'))
        return false;
    for (QChar c : aName) {
        if (!(IsAsciiLetter(c) || IsAsciiDigit(c) || c == u'_' || c == u'$'))
            return false;
    }
    return true;
}

bool IsValidTableName(const QString& aName) {
    // split() keeps empty parts, so a leading, trailing or doubled dot yields an
    // empty part that fails the identifier check.
    const QStringList parts = aName.split(u'.');
    // Up to three parts pass, as in a.b.c; a.b.c.d splits into four and is refused.
    if (parts.size() > 3)
        return false;
    for (const QString& part : parts) {
        if (!IsValidIdentifier(part))
            return false;
    }
    return true;
}

// Needs at least one key, since without one the text would end after WHERE.
TPacketSQL getLookupSQL(const TTableDescriptor& aTable) {
    TSqlBuilder b;
    b.Sql(QStringLiteral("SELECT * FROM ") + aTable.TableName.toLower() + QStringLiteral(" WHERE "))
        .Assignments(Lowered(aTable.Pks), QStringLiteral(" AND "));
    return b.Result();
}

// Field parameters come before key parameters: with field qty and key id, Params is qty, id.
TPacketSQL getUpdateSQL(const TTableDescriptor& aTable) {
    TSqlBuilder b;
    b.Sql(QStringLiteral("UPDATE ") + aTable.TableName.toLower() + QStringLiteral(" SET "))
        .Assignments(Lowered(aTable.Fields), QStringLiteral(", "))
        .Sql(QStringLiteral(" WHERE "))
        .Assignments(Lowered(aTable.Pks), QStringLiteral(" AND "));
    return b.Result();
}

TPacketSQL getInsertSQL(const TTableDescriptor& aTable) {
    return getInsertChunkSQL(aTable, 1);
}

// Each SELECT returns its row's index as a constant, so the result tells which rows of the chunk
// exist. With key id and two rows, the positional text selects 0 where id = ?, then 1 where id =
// ?; if just the second row is found, the result is the single value 1. aRows must be at least 1,
// or the text stays empty.
TPacketSQL getLookupChunkSQL(const TTableDescriptor& aTable, int aRows) {
    const QString from = QStringLiteral(" FROM ") + aTable.TableName.toLower() + QStringLiteral(" WHERE ");
    const QStringList keys = Lowered(aTable.Pks);
    TSqlBuilder b;
    for (int r = 0; r < aRows; ++r) {
        b.Sql((r == 0 ? QStringLiteral("SELECT ") : QStringLiteral(" UNION ALL SELECT ")) +
              QString::number(r) + from)
            .Assignments(keys, QStringLiteral(" AND "));
    }
    return b.Result();
}

TPacketSQL getInsertChunkSQL(const TTableDescriptor& aTable, int aRows) {
    const QStringList columns = aTable.Pks + aTable.Fields;
    TSqlBuilder b;
    b.Sql(QStringLiteral("INSERT INTO ") + aTable.TableName.toLower() + QStringLiteral(" (") +
          columns.join(QStringLiteral(", ")) + QStringLiteral(") VALUES "));
    // Parameters run row by row, keys before fields: key id, field qty and two rows give VALUES
    // (?, ?), (?, ?) with Params id, qty, id, qty.
    for (int r = 0; r < aRows; ++r) {
        b.Sql(r == 0 ? QStringLiteral("(") : QStringLiteral(", ("));
        for (qsizetype i = 0; i < columns.size(); ++i) {
            if (i > 0)
                b.Sql(QStringLiteral(", "));
            b.Param(columns[i]);
        }
        b.Sql(QStringLiteral(")"));
    }
    return b.Result();
}

TPacketSQL getDeleteSQL(const TTableDescriptor& aTable) {
    TSqlBuilder b;
    b.Sql(QStringLiteral("DELETE FROM ") + aTable.TableName.toLower() + QStringLiteral(" WHERE "))
        .Assignments(Lowered(aTable.Pks), QStringLiteral(" AND "));
    return b.Result();
}

TPacketSQL getDeleteChunkSQL(const TTableDescriptor& aTable, int aRows) {
    const QStringList keys = Lowered(aTable.Pks);
    TSqlBuilder b;
    b.Sql(QStringLiteral("DELETE FROM ") + aTable.TableName.toLower() + QStringLiteral(" WHERE "));
    // A single key fits one IN list, so three rows give id IN (?, ?, ?). Several keys must match
    // together within one row, so they take the form below.
    if (keys.size() == 1) {
        b.Sql(keys[0] + QStringLiteral(" IN ("));
        for (int r = 0; r < aRows; ++r) {
            if (r > 0)
                b.Sql(QStringLiteral(", "));
            b.Param(keys[0]);
        }
        b.Sql(QStringLiteral(")"));
        return b.Result();
    }
    // The brackets keep each row's keys together: keys a and b with two rows give (a = ? AND b =
    // ?) OR (a = ? AND b = ?), bound in the order a, b, a, b.
    for (int r = 0; r < aRows; ++r) {
        b.Sql(r == 0 ? QStringLiteral("(") : QStringLiteral(" OR ("))
            .Assignments(keys, QStringLiteral(" AND "))
            .Sql(QStringLiteral(")"));
    }
    return b.Result();
}

} // namespace kolvane::server
