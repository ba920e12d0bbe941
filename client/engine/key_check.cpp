/*
 * Decides whether the key columns chosen for a table identify its rows, which matters because sent
 * rows are marked by key. KeysRefusal first compares the chosen columns with the unique keys
 * declared in the source's catalogue and, when none matches, looks in the data for shared keys
 * that involve unsent rows. PrimaryKey and UniqueKeys read the catalogue with one query form per
 * kind of database, while UnsentRows counts what is still waiting. Column order within a key is
 * kept by PrimaryKey but means nothing in the comparison.
 */
#include "client/engine/key_check.h"

#include "client/engine/json_cfg.h"
#include "common/core/Exception.h"
#include "common/core/ascii.h"
#include "common/database/db_connection.h"
#include "common/database/sql_names.h"
#include "common/json/json.h"

#include <QMap>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

namespace kolvane::client {

namespace {

// Rows of (key name, column) read into one column set per key.
QList<QStringList> Grouped(QSqlQuery& aQuery) {
    // The map gathers rows that arrive in any order, so the queries need no ORDER BY; the keys
    // come out sorted by name. Trimming removes the blanks that pad catalogue names in some
    // databases.
    QMap<QString, QStringList> keys;
    while (aQuery.next())
        keys[aQuery.value(0).toString().trimmed()] << aQuery.value(1).toString().trimmed();
    return keys.values();
}

// What the catalogue queries take for a table written aTable: PostgreSQL's to_regclass() reads
// the quoted (maybe schema-qualified) name; the others compare the table's catalogue name.
QString CatalogueName(const QString& aTable, TTipoSgdb aKind) {
    // to_regclass gives NULL for a table that does not exist, so the queries using it then find no
    // rows and raise no error.
    if (aKind == tpPG)
        return SqlName(aKind, aTable);
    const auto parts = ParseSqlName(aKind, aTable);
    if (!parts)
        return SqlName(aKind, aTable); // throws: no name
    return parts->last();
}

// aKey: catalogue names; aColumns: as json.cfg writes them.
bool SameColumns(QStringList aKey, QStringList aColumns) {
    if (aKey.size() != aColumns.size())
        return false;
    for (QString& column : aKey)
        column = AsciiLowered(column);
    for (QString& column : aColumns)
        column = AsciiLowered(ResultColumnName(column));
    aKey.sort();
    aColumns.sort();
    return aKey == aColumns;
}

} // namespace

QStringList PrimaryKey(const QSqlDatabase& aDatabase, TTipoSgdb aKind, const QString& aTable) {
    const QString table = CatalogueName(aTable, aKind);
    QString sql;
    switch (aKind) {
    case tpSQLite:
        // pk is the column's position in the key counted from 1, and 0 for a column outside it.
        sql = QStringLiteral("SELECT name FROM pragma_table_info(?) WHERE pk > 0 ORDER BY pk");
        break;
    case tpPG:
        // indkey lists column numbers in key order. The ordinality n keeps that order through the
        // join, where attnum would give the order of the table's columns.
        sql = QStringLiteral(
            "SELECT a.attname FROM pg_catalog.pg_index i "
            "CROSS JOIN LATERAL unnest(i.indkey) WITH ORDINALITY AS k(attnum, n) "
            "JOIN pg_catalog.pg_attribute a ON a.attrelid = i.indrelid AND a.attnum = k.attnum "
            "WHERE i.indrelid = to_regclass(?) AND i.indisprimary ORDER BY k.n");
        break;
    case tpMySQL:
        // MariaDB and MySQL give every primary key the constraint name PRIMARY, so the name is
        // enough to find it.
        sql = QStringLiteral("SELECT column_name FROM information_schema.key_column_usage "
                             "WHERE table_schema = DATABASE() AND table_name = ? "
                             "AND constraint_name = 'PRIMARY' ORDER BY ordinal_position");
        break;
    case tpFB:
    case tpIB:
        sql = QStringLiteral("SELECT TRIM(s.RDB$FIELD_NAME) FROM RDB$RELATION_CONSTRAINTS c "
                             "JOIN RDB$INDEX_SEGMENTS s ON s.RDB$INDEX_NAME = c.RDB$INDEX_NAME "
                             "WHERE c.RDB$RELATION_NAME = ? AND c.RDB$CONSTRAINT_TYPE = 'PRIMARY KEY' "
                             "ORDER BY s.RDB$FIELD_POSITION");
        break;
    default:
        // Another kind looks the same to the caller as a table without a primary key.
        return {};
    }
    QSqlQuery query = RunStatement(aDatabase, sql, {table});
    QStringList columns;
    while (query.next())
        columns << query.value(0).toString().trimmed();
    return columns;
}

// The column sets declared unique over the whole table, primary key included. Conditional indexes
// are left out where the kind has them, since they say nothing about rows outside their condition.
// A set can appear twice, as when SQLite lists a composite primary key among its indexes too;
// KeysRefusal only looks for one match.
QList<QStringList> UniqueKeys(const QSqlDatabase& aDatabase, TTipoSgdb aKind, const QString& aTable) {
    const QString table = CatalogueName(aTable, aKind);
    switch (aKind) {
    case tpSQLite: {
        QList<QStringList> keys;
        // The primary key, also when it is the rowid itself (INTEGER PRIMARY KEY has no index).
        QSqlQuery pk = RunStatement(
            aDatabase, QStringLiteral("SELECT name FROM pragma_table_info(?) WHERE pk > 0 ORDER BY pk"),
            {table});
        QStringList primary;
        while (pk.next())
            primary << pk.value(0).toString();
        if (!primary.isEmpty())
            keys << primary;
        // An index with a WHERE clause has partial = 1 and is passed over.
        QSqlQuery indexes =
            RunStatement(aDatabase,
                         QStringLiteral("SELECT il.name, ii.name FROM pragma_index_list(?) il "
                                        "JOIN pragma_index_info(il.name) ii "
                                        "WHERE il.\"unique\" = 1 AND il.partial = 0"),
                         {table});
        QMap<QString, QStringList> grouped;
        // One unnamed part rules out the whole index. A unique index on (a, lower(b)) gives the
        // rows a and NULL; dropping only the NULL would leave a looking unique by itself.
        QSet<QString> expressions;
        while (indexes.next()) {
            // A column of an expression index has no name.
            if (indexes.value(1).isNull())
                expressions << indexes.value(0).toString();
            grouped[indexes.value(0).toString()] << indexes.value(1).toString();
        }
        for (auto it = grouped.cbegin(); it != grouped.cend(); ++it) {
            if (!expressions.contains(it.key()))
                keys << it.value();
        }
        return keys;
    }
    case tpPG: {
        // indisvalid leaves out an index whose build did not complete. The last two conditions
        // leave out partial indexes and those with expressions.
        QSqlQuery query = RunStatement(
            aDatabase,
            QStringLiteral(
                "SELECT i.indexrelid::text, a.attname FROM pg_catalog.pg_index i "
                "JOIN pg_catalog.pg_attribute a ON a.attrelid = i.indrelid AND a.attnum = ANY(i.indkey) "
                "WHERE i.indrelid = to_regclass(?) AND i.indisunique AND i.indisvalid "
                "AND i.indpred IS NULL AND i.indexprs IS NULL"),
            {table});
        return Grouped(query);
    }
    case tpMySQL: {
        QSqlQuery query = RunStatement(
            aDatabase,
            QStringLiteral("SELECT index_name, column_name FROM information_schema.statistics "
                           "WHERE table_schema = DATABASE() AND table_name = ? AND non_unique = 0 "
                           "AND column_name IS NOT NULL"),
            {table});
        return Grouped(query);
    }
    // An inactive index is not enforced, so it is left out. RDB$INDEX_INACTIVE may be NULL, which
    // counts as active.
    case tpFB:
    case tpIB: {
        // Primary keys and unique constraints are unique indexes too; expression indexes have no
        // segments and so never match.
        QSqlQuery query =
            RunStatement(aDatabase,
                         QStringLiteral("SELECT TRIM(s.RDB$INDEX_NAME), TRIM(s.RDB$FIELD_NAME) "
                                        "FROM RDB$INDICES i JOIN RDB$INDEX_SEGMENTS s "
                                        "ON s.RDB$INDEX_NAME = i.RDB$INDEX_NAME "
                                        "WHERE i.RDB$RELATION_NAME = ? AND i.RDB$UNIQUE_FLAG = 1 "
                                        "AND COALESCE(i.RDB$INDEX_INACTIVE, 0) = 0"),
                         {table});
        return Grouped(query);
    }
    default:
        return {};
    }
}

// Counts rows whose control column is 0, the unsent state. A NULL there is not equal to 0 and is
// not counted.
qint64 UnsentRows(const QSqlDatabase& aDatabase, TTipoSgdb aKind, const QString& aTable,
                  const QString& aFieldCtrl) {
    QSqlQuery query = RunStatement(aDatabase, QStringLiteral("SELECT COUNT(*) FROM %1 WHERE %2 = 0")
                                                  .arg(SqlName(aKind, aTable), SqlName(aKind, aFieldCtrl)));
    return query.next() ? query.value(0).toLongLong() : 0;
}

// An empty result means no objection; otherwise it is the message to show. A match with a declared
// key rests on the schema, while a pass from the data query holds only for the rows present when
// it ran, so later inserts can change the answer.
QString KeysRefusal(const QSqlDatabase& aDatabase, TTipoSgdb aKind, const TJsonObject& aDescriptor,
                    const QString& aFieldCtrl) {
    const QString table = DescriptorTable(aDescriptor);
    const QStringList pks = DescriptorTexts(aDescriptor, QStringLiteral("pks"));
    // Checked first because the grouping query below cannot be written without columns.
    if (pks.isEmpty())
        return QStringLiteral("Table %1 has no key columns (\"pks\" is empty), so its sent rows cannot be "
                              "marked")
            .arg(table);
    for (const QStringList& key : UniqueKeys(aDatabase, aKind, table)) {
        if (SameColumns(key, pks))
            return QString();
    }
    // No declared key: the data must show it. Marking by a shared key would also reach the rows
    // that share it whatever their control value, so any group holding an unsent row counts.
    const QString keys = pks.join(QStringLiteral(", "));
    // Three rows with key 7 and control values 0, 1, 1 give a count of 3 and a sum of 1, so the
    // key is refused. Two rows with 1, 1 give a sum of 0 and pass. GROUP BY puts NULL keys
    // together, so rows sharing a NULL key count as duplicates as well.
    QSqlQuery query = RunStatement(
        aDatabase, QStringLiteral("SELECT %1, COUNT(*) FROM %2 GROUP BY %1 "
                                  "HAVING COUNT(*) > 1 AND SUM(CASE WHEN %3 = 0 THEN 1 ELSE 0 END) > 0")
                       .arg(SqlNames(aKind, pks).join(QStringLiteral(", ")), SqlName(aKind, table),
                            SqlName(aKind, aFieldCtrl)));
    // One group is enough to refuse, so only the first is read and reported, in whatever order the
    // database returns them.
    if (!query.next())
        return QString();
    QStringList values;
    // Key values fill result columns 0 to pks.size() - 1, and the row count follows at index
    // pks.size().
    for (int k = 0; k < pks.size(); ++k)
        values << (query.value(k).isNull() ? QStringLiteral("NULL") : query.value(k).toString());
    // All four texts go into one arg call, which fills the places in a single pass, so a key value
    // that itself contains "%1" is shown as it stands.
    return QStringLiteral(
               "The keys (%2) of table %1 do not identify its rows: the source has no primary key or "
               "unique index on exactly these columns, and %3 rows share the key values (%4), so "
               "marking one sent row would mark the others too")
        .arg(table, keys, query.value(pks.size()).toString(), values.join(QStringLiteral(", ")));
}

} // namespace kolvane::client
