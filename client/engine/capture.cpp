/*
 * Builds and runs the SQL that sets up or removes change capture on a source table in Firebird,
 * PostgreSQL, MySQL or SQLite. The installed triggers set a control column to 0 when replicated
 * data changes, and keep the keys of rows that went away in one log table shared by the captured
 * tables. CaptureStatements reads the catalogue, resolves the descriptor's names against it and
 * fills a TCaptureSql, from which the per-kind Prepare functions assemble their triggers.
 * TCaptureSource supplies the connection and the control column's name from the settings. A
 * statement list fits the catalogue as it was when the list was built, so run it before building
 * the next one.
 */
#include "client/engine/capture.h"

#include "client/engine/json_cfg.h"
#include "client/engine/u_DM.h"
#include "client/engine/u_ParamsSrv.h"
#include "common/core/Exception.h"
#include "common/core/ascii.h"
#include "common/database/db_connection.h"
#include "common/database/sql_names.h"
#include "common/json/json.h"

#include <QCryptographicHash>
#include <QList>
#include <QMap>
#include <QRegularExpression>
#include <QSet>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <algorithm>
#include <optional>

namespace kolvane::client {

namespace {

// Section of the settings from which TCaptureSource reads the source's connection parameters.
const QString kOrigem = QStringLiteral("Origem");
// Upper case because Firebird folds unquoted names that way. LogTableExists and Log() spell the
// log's name out again for other kinds, so a rename has to touch them all.
const QString kFbLogTable = QStringLiteral("KOLVANE_DELETED");

// ---- names ----------------------------------------------------------------------------------

// A string literal; the texts quoted here hold no backslash (checked names, fixed texts).
QString Literal(const QString& aText) {
    // Doubling the quote is the whole escaping: it's becomes 'it''s'.
    QString inner = aText;
    inner.replace(u'\'', QStringLiteral("''"));
    return u'\'' + inner + u'\'';
}

// Longest object name that CaptureObjectName may build for the kind. Firebird and PostgreSQL get
// their own limits, while MySQL and SQLite share the default of 64.
int NameLimit(TTipoSgdb aKind) {
    switch (aKind) {
    case tpFB:
        return 31;
    case tpPG:
        return 63;
    default:
        return 64;
    }
}

// Serves error messages only. A kind without a name here still gives a usable text, its enum
// number.
QString KindName(TTipoSgdb aKind) {
    switch (aKind) {
    case tpSQLite:
        return QStringLiteral("SQLite");
    case tpPG:
        return QStringLiteral("PostgreSQL");
    case tpMySQL:
        return QStringLiteral("MySQL");
    case tpFB:
        return QStringLiteral("Firebird");
    default:
        return QStringLiteral("kind %1").arg(int(aKind));
    }
}

// ---- the catalogue --------------------------------------------------------------------------

struct TColumnInfo {
    QString Name;
    // KeyText picks the cast of a PostgreSQL key by this oid. With the base type stored, a domain
    // gets the same cast as the type under it.
    qint64 PgType = 0; // PostgreSQL: the type's oid, a domain's base type
    int FbType = 0;    // Firebird: RDB$FIELD_TYPE, sub type, length in bytes and in characters
    int FbSubType = 0;
    // Bytes and characters are kept apart because the casts need different ones: Differs casts to
    // OCTETS and sizes by bytes, KeyText casts to UTF8 and sizes by characters. A VARCHAR(10) in
    // UTF8 has 40 here and 10 in FbCharLength.
    int FbLength = 0;
    int FbCharLength = 0;
};

struct TTableInfo {
    // Exists without IsTable means that the name belongs to something that cannot be captured,
    // such as a view. CaptureStatements rejects that case but lets Unprepare go on when nothing
    // exists at all.
    bool Exists = false;
    bool IsTable = false;
    QString Schema;            // PostgreSQL
    QString Name;              // as the catalogue holds it
    // Has to have the form that TablesWithCaptureTriggers returns for the same kind, since
    // CaptureStatements removes one from the other to learn which captured tables remain.
    QString Identity;          // what tells it from other tables in the catalogue (PostgreSQL: its oid)
    bool WithoutRowid = false; // SQLite
    QStringList PrimaryKey;    // SQLite, for WITHOUT ROWID tables
    // Filled only when ReadTable was asked for columns and the name is a real table, otherwise
    // empty.
    QList<TColumnInfo> Columns;
};

// aParts: the catalogue names of a checked table name (PostgreSQL: [schema,] table).
TTableInfo ReadTable(TTipoSgdb aKind, const QSqlDatabase& aDatabase, const QStringList& aParts,
                     bool aWithColumns) {
    // Returned as it stands, with Exists false, when the catalogue has no such name. Absence is a
    // normal result here and the caller decides whether it is an error.
    TTableInfo info;
    const QString name = aParts.last();
    switch (aKind) {
    case tpSQLite: {
        QSqlQuery query =
            RunStatement(aDatabase,
                         QStringLiteral("SELECT type, name, sql FROM sqlite_master "
                                        "WHERE name = ? COLLATE NOCASE AND type IN ('table', 'view')"),
                         {name});
        if (!query.next())
            return info;
        info.Exists = true;
        info.IsTable = query.value(0).toString() == QStringLiteral("table");
        // The catalogue's spelling replaces the descriptor's, because SQLite finds the table in
        // any case while trigger names are derived from the exact text.
        info.Name = query.value(1).toString();
        info.Identity = info.Name.toLower();
        static const QRegularExpression withoutRowid(QStringLiteral("\\)\\s*WITHOUT\\s+ROWID\\s*;?\\s*$"),
                                                     QRegularExpression::CaseInsensitiveOption);
        info.WithoutRowid = withoutRowid.match(query.value(2).toString()).hasMatch();
        // Only one row was read, so the statement is still open. Finishing it releases the cursor
        // before the next query runs on the connection.
        query.finish();
        if (!aWithColumns || !info.IsTable)
            return info;
        QSqlQuery columns = RunStatement(
            aDatabase, QStringLiteral("SELECT name, pk FROM pragma_table_info(?) ORDER BY cid"), {info.Name});
        QMap<int, QString> key;
        while (columns.next()) {
            info.Columns << TColumnInfo{columns.value(0).toString()};
            if (columns.value(1).toInt() > 0)
                key.insert(columns.value(1).toInt(), columns.value(0).toString());
        }
        info.PrimaryKey = key.values();
        return info;
    }
    case tpPG: {
        // to_regclass parses its argument as SQL would, so each part is quoted first to keep its
        // case and special characters. It gives NULL for an unknown name instead of raising, which
        // leaves the query without a row. A name without a schema is looked up along the session's
        // search_path.
        QStringList quoted;
        for (const QString& part : aParts)
            quoted << QuotedName(aKind, part);
        const QString regclass = quoted.join(u'.');
        QSqlQuery query =
            RunStatement(aDatabase,
                         QStringLiteral("SELECT c.oid::bigint, n.nspname, c.relname, c.relkind::text "
                                        "FROM pg_catalog.pg_class c "
                                        "JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
                                        "WHERE c.oid = to_regclass(?)"),
                         {regclass});
        if (!query.next())
            return info;
        info.Exists = true;
        info.Identity = QString::number(query.value(0).toLongLong());
        info.Schema = query.value(1).toString();
        info.Name = query.value(2).toString();
        const QString relkind = query.value(3).toString();
        // Ordinary tables and partitioned ones. Everything else in pg_class, such as views and
        // indexes, exists but is not a table for capture.
        info.IsTable = relkind == QStringLiteral("r") || relkind == QStringLiteral("p");
        query.finish();
        if (!aWithColumns || !info.IsTable)
            return info;
        // Dropped columns stay in pg_attribute and system columns have numbers below 1, hence the
        // two filters. A column of a domain type reports the domain's base type.
        QSqlQuery columns = RunStatement(
            aDatabase,
            QStringLiteral("SELECT a.attname, (CASE WHEN t.typtype = 'd' THEN t.typbasetype "
                           "ELSE a.atttypid END)::bigint FROM pg_catalog.pg_attribute a "
                           "JOIN pg_catalog.pg_type t ON t.oid = a.atttypid "
                           "WHERE a.attrelid = to_regclass(?) AND a.attnum > 0 AND NOT a.attisdropped "
                           "ORDER BY a.attnum"),
            {regclass});
        while (columns.next())
            info.Columns << TColumnInfo{columns.value(0).toString(), columns.value(1).toLongLong()};
        return info;
    }
    case tpMySQL: {
        QSqlQuery query =
            RunStatement(aDatabase,
                         QStringLiteral("SELECT table_name, table_type FROM information_schema.tables "
                                        "WHERE table_schema = DATABASE() AND table_name = ?"),
                         {name});
        if (!query.next())
            return info;
        info.Exists = true;
        info.Name = query.value(0).toString();
        info.Identity = info.Name;
        info.IsTable = query.value(1).toString() == QStringLiteral("BASE TABLE");
        query.finish();
        if (!aWithColumns || !info.IsTable)
            return info;
        QSqlQuery columns = RunStatement(aDatabase,
                                         QStringLiteral("SELECT column_name FROM information_schema.columns "
                                                        "WHERE table_schema = DATABASE() AND table_name = ? "
                                                        "ORDER BY ordinal_position"),
                                         {info.Name});
        while (columns.next())
            info.Columns << TColumnInfo{columns.value(0).toString()};
        return info;
    }
    case tpFB: {
        // Firebird 3 names have 31 characters at most; a longer one would not fit the parameter.
        if (name.size() > 31)
            return info;
        // Firebird pads catalogue names with blanks, so the name is trimmed before it is used in
        // statements or as Identity. A relation with a view definition gives 0 in the second
        // column and so is no table.
        QSqlQuery query = RunStatement(aDatabase,
                                       QStringLiteral("SELECT TRIM(RDB$RELATION_NAME), "
                                                      "CASE WHEN RDB$VIEW_BLR IS NULL THEN 1 ELSE 0 END "
                                                      "FROM RDB$RELATIONS WHERE RDB$RELATION_NAME = ?"),
                                       {name});
        if (!query.next())
            return info;
        info.Exists = true;
        info.Name = query.value(0).toString();
        info.Identity = info.Name;
        info.IsTable = query.value(1).toInt() == 1;
        query.finish();
        if (!aWithColumns || !info.IsTable)
            return info;
        QSqlQuery columns =
            RunStatement(aDatabase,
                         QStringLiteral("SELECT TRIM(rf.RDB$FIELD_NAME), f.RDB$FIELD_TYPE, "
                                        "COALESCE(f.RDB$FIELD_SUB_TYPE, 0), f.RDB$FIELD_LENGTH, "
                                        "COALESCE(f.RDB$CHARACTER_LENGTH, f.RDB$FIELD_LENGTH) "
                                        "FROM RDB$RELATION_FIELDS rf JOIN RDB$FIELDS f "
                                        "ON f.RDB$FIELD_NAME = rf.RDB$FIELD_SOURCE "
                                        "WHERE rf.RDB$RELATION_NAME = ? ORDER BY rf.RDB$FIELD_POSITION"),
                         {info.Name});
        while (columns.next()) {
            // Sub type and character length can be NULL in RDB$FIELDS. The query turns them into 0
            // and into the byte length, so the numbers read here are usable as they come.
            TColumnInfo column{columns.value(0).toString()};
            column.FbType = columns.value(1).toInt();
            column.FbSubType = columns.value(2).toInt();
            column.FbLength = columns.value(3).toInt();
            column.FbCharLength = columns.value(4).toInt();
            info.Columns << column;
        }
        return info;
    }
    default:
        return info;
    }
}

// Looks for the log where Log() will address it. For PostgreSQL that is the session's current
// schema, not the captured table's, and the schema's name goes out through aPgSchema when the
// pointer is given. The other kinds leave aPgSchema untouched.
bool LogTableExists(TTipoSgdb aKind, const QSqlDatabase& aDatabase, QString* aPgSchema) {
    switch (aKind) {
    case tpSQLite:
        return RunStatement(aDatabase, QStringLiteral("SELECT 1 FROM sqlite_master WHERE type = 'table' AND "
                                                      "name = 'kolvane_deleted' COLLATE NOCASE"))
            .next();
    case tpPG: {
        // current_schema() is NULL when no schema of the search_path exists. Without one the log
        // could not be named, so this raises for Prepare and Unprepare alike.
        QSqlQuery query = RunStatement(
            aDatabase, QStringLiteral("SELECT current_schema(), to_regclass(quote_ident(current_schema()) "
                                      "|| '.kolvane_deleted') IS NOT NULL"));
        if (!query.next() || query.value(0).isNull())
            throw Exception(QStringLiteral("The PostgreSQL session has no current schema (search_path) to "
                                           "keep the delete log kolvane_deleted in"));
        if (aPgSchema)
            *aPgSchema = query.value(0).toString();
        return query.value(1).toBool();
    }
    case tpMySQL:
        return RunStatement(
                   aDatabase,
                   QStringLiteral("SELECT 1 FROM information_schema.tables "
                                  "WHERE table_schema = DATABASE() AND table_name = 'kolvane_deleted'"))
            .next();
    case tpFB:
        return RunStatement(
                   aDatabase,
                   QStringLiteral("SELECT 1 FROM RDB$RELATIONS WHERE RDB$RELATION_NAME = 'KOLVANE_DELETED'"))
            .next();
    default:
        return false;
    }
}

// The identities (TTableInfo::Identity) of the tables that have capture triggers.
QSet<QString> TablesWithCaptureTriggers(TTipoSgdb aKind, const QSqlDatabase& aDatabase) {
    // Triggers are recognised by the prefix that CaptureObjectName gives them. In LIKE an
    // underscore matches any character, so it is escaped with "!", and a trigger called kolvanex1
    // is not counted. Changing the prefix there means changing it in these queries too.
    QString sql;
    switch (aKind) {
    case tpSQLite:
        sql = QStringLiteral("SELECT lower(tbl_name) FROM sqlite_master WHERE type = 'trigger' "
                             "AND name LIKE 'kolvane!_%' ESCAPE '!'");
        break;
    case tpPG:
        sql = QStringLiteral("SELECT tgrelid::bigint::text FROM pg_catalog.pg_trigger "
                             "WHERE NOT tgisinternal AND lower(tgname) LIKE 'kolvane!_%' ESCAPE '!'");
        break;
    case tpMySQL:
        sql =
            QStringLiteral("SELECT event_object_table FROM information_schema.triggers "
                           "WHERE trigger_schema = DATABASE() AND trigger_name LIKE 'kolvane!_%' ESCAPE '!'");
        break;
    case tpFB:
        sql = QStringLiteral("SELECT TRIM(RDB$RELATION_NAME) FROM RDB$TRIGGERS "
                             "WHERE UPPER(RDB$TRIGGER_NAME) STARTING WITH 'KOLVANE_' "
                             "AND COALESCE(RDB$SYSTEM_FLAG, 0) = 0");
        break;
    default:
        return {};
    }
    QSqlQuery query = RunStatement(aDatabase, sql);
    // A set, since a captured table has two to five capture triggers and would otherwise turn up
    // once for each.
    QSet<QString> tables;
    while (query.next())
        tables.insert(query.value(0).toString());
    return tables;
}

// Which of aNames are Firebird triggers.
QSet<QString> FbTriggers(const QSqlDatabase& aDatabase, const QStringList& aNames) {
    QSet<QString> found;
    for (const QString& name : aNames) {
        if (RunStatement(aDatabase, QStringLiteral("SELECT 1 FROM RDB$TRIGGERS WHERE RDB$TRIGGER_NAME = ?"),
                         {name})
                .next())
            found.insert(name);
    }
    return found;
}

// ---- statements -----------------------------------------------------------------------------

// What the statements of one table are made of.
class TCaptureSql {
public:
    // Takes a copy of the table's data. The object is complete only after LogSchema and Columns:
    // Log() needs the schema on PostgreSQL, and the methods that compare or write keys need the
    // columns. Unprepare never calls Columns and keeps to names, Log() and KeyLiteral().
    TCaptureSql(TTipoSgdb aKind, const TTableInfo& aTable, const QString& aTableKey)
        : FKind(aKind), FTable(aTable), FKey(Literal(aTableKey)) {}

    TTipoSgdb Kind() const { return FKind; }
    QString Q(const QString& aName) const { return QuotedName(FKind, aName); }
    // Schema-qualified on PostgreSQL, so the statements reach the table that ReadTable found,
    // whatever the search_path says when they run.
    QString Table() const {
        return FKind == tpPG ? Q(FTable.Schema) + u'.' + Q(FTable.Name) : Q(FTable.Name);
    }
    QString Name(const QString& aRole) const { return CaptureObjectName(FKind, aRole, FTable.Name); }
    // PostgreSQL: the trigger function, in the table's schema.
    QString Function() const { return Q(FTable.Schema) + u'.' + Q(Name(QStringLiteral("f"))); }
    // On PostgreSQL the schema is written out because the trigger function runs with a search_path
    // of its own, in which the plain name would not be found.
    QString Log() const {
        if (FKind == tpFB)
            return kFbLogTable;
        if (FKind == tpPG)
            return Q(FLogSchema) + QStringLiteral(".kolvane_deleted");
        return kCaptureLogTable;
    }
    void LogSchema(const QString& aSchema) { FLogSchema = aSchema; }
    // The table_name literal.
    const QString& KeyLiteral() const { return FKey; }

    // aReplicated must contain the keys and must not contain the control column. Changed() looks
    // at aReplicated alone, so a key left out of it could change without being logged.
    void Columns(const QList<TColumnInfo>& aKeys, const QList<TColumnInfo>& aReplicated,
                 const QString& aCtrl) {
        FKeys = aKeys;
        FReplicated = aReplicated;
        FCtrl = aCtrl;
    }
    const QString& Ctrl() const { return FCtrl; }

    QString Ref(const QString& aRow, const TColumnInfo& aColumn) const {
        return aRow + u'.' + Q(aColumn.Name);
    }

    // True (as SQL) when the column's values in OLD and NEW differ, NULL-safe and exactly.
    QString Differs(const TColumnInfo& aColumn) const {
        const QString nw = Ref(QStringLiteral("NEW"), aColumn);
        const QString old = Ref(QStringLiteral("OLD"), aColumn);
        switch (FKind) {
        case tpPG:
            // The text form under "C": no collation, deterministic or not, hides a change.
            return QStringLiteral(
                       "CAST(%1 AS text) COLLATE \"C\" IS DISTINCT FROM CAST(%2 AS text) COLLATE \"C\"")
                .arg(nw, old);
        case tpMySQL:
            // The operator <=> is MySQL's NULL-safe equality: two NULLs give 1 and one NULL gives
            // 0, so NOT turns it into "differs" without ever yielding NULL. The binary casts keep
            // a case-insensitive collation from taking 'a' and 'A' for equal.
            return QStringLiteral("NOT (CAST(%1 AS BINARY) <=> CAST(%2 AS BINARY))").arg(nw, old);
        case tpSQLite:
            // IS NOT is SQLite's NULL-safe inequality. The explicit BINARY collation overrides one
            // declared on the column, such as NOCASE.
            return QStringLiteral("%1 COLLATE BINARY IS NOT %2 COLLATE BINARY").arg(nw, old);
        default: {
            // Texts as their bytes: neither the collation nor trailing blanks hide a change.
            QString cast;
            if (aColumn.FbType == 14 || aColumn.FbType == 37)
                cast = QStringLiteral("CAST(%1 AS VARCHAR(") +
                       QString::number(std::max(1, aColumn.FbLength)) +
                       QStringLiteral(") CHARACTER SET OCTETS)");
            else if (aColumn.FbType == 261 && aColumn.FbSubType == 1)
                cast = QStringLiteral("CAST(%1 AS BLOB SUB_TYPE BINARY)");
            else
                cast = QStringLiteral("%1");
            return QStringLiteral("%1 IS DISTINCT FROM %2").arg(cast.arg(nw), cast.arg(old));
        }
        }
    }
    // Joins one bracketed test per column with OR. An empty list would give an empty condition and
    // broken SQL; CaptureStatements prevents that by demanding at least one key, which is in the
    // replicated list as well.
    QString AnyDiffers(const QList<TColumnInfo>& aColumns) const {
        QStringList terms;
        for (const TColumnInfo& column : aColumns)
            terms << u'(' + Differs(column) + u')';
        return terms.join(QStringLiteral(" OR "));
    }
    QString Changed() const { return AnyDiffers(FReplicated); }
    QString KeyChanged() const { return AnyDiffers(FKeys); }

    // The key's text as the source casts it.
    QString KeyText(const QString& aRow, const TColumnInfo& aColumn) const {
        const QString ref = Ref(aRow, aColumn);
        switch (FKind) {
        case tpPG:
            // The text of a value with a time zone follows the session's TimeZone, which the
            // trigger function does not fix. Converting to UTC first gives the same moment the
            // same text for every writer, so LogRemoval can match what LogInsert wrote.
            return aColumn.PgType == 1184 ? QStringLiteral("CAST((%1 AT TIME ZONE 'UTC') AS text)").arg(ref)
                                          : QStringLiteral("CAST(%1 AS text)").arg(ref);
        case tpMySQL:
            return QStringLiteral("CAST(%1 AS CHAR CHARACTER SET utf8mb4)").arg(ref);
        case tpSQLite:
            return QStringLiteral("CAST(%1 AS TEXT)").arg(ref);
        default: {
            // Room for the text of a number, date or time. Character columns use their own length
            // instead, with 1 as the floor because VARCHAR(0) is not valid.
            int length = 64;
            if (aColumn.FbType == 14 || aColumn.FbType == 37)
                length = std::max(1, aColumn.FbCharLength);
            else if (aColumn.FbType == 261)
                length = 8191;
            return QStringLiteral("CAST(%1 AS VARCHAR(%2) CHARACTER SET UTF8)").arg(ref).arg(length);
        }
        }
    }

    // The key_values text of row aRow ("NEW", "OLD").
    QString KeyJson(const QString& aRow) const {
        QStringList items;
        for (const TColumnInfo& key : FKeys)
            items << KeyText(aRow, key);
        switch (FKind) {
        case tpPG:
            return QStringLiteral("CAST(json_build_array(%1) AS text)").arg(items.join(QStringLiteral(", ")));
        case tpMySQL:
            return QStringLiteral("JSON_ARRAY(%1)").arg(items.join(QStringLiteral(", ")));
        case tpSQLite:
            return QStringLiteral("json_array(%1)").arg(items.join(QStringLiteral(", ")));
        default: {
            // No JSON functions: each element is built by hand; texts are escaped (the text of a
            // number, date or time has nothing to escape).
            QStringList elements;
            for (int i = 0; i < FKeys.size(); ++i) {
                const int type = FKeys[i].FbType;
                const bool text = type == 14 || type == 37 || type == 261;
                // In SQL, joining anything to NULL gives NULL, so the quotes disappear together
                // with a missing value and COALESCE puts in a bare null. A key of 5 and NULL ends
                // up as ["5",null], while an empty text stays "".
                elements << QStringLiteral("COALESCE('\"' || %1 || '\"', 'null')")
                                .arg(text ? FbJsonEscaped(items[i]) : items[i]);
            }
            return QStringLiteral("'[' || %1 || ']'").arg(elements.join(QStringLiteral(" || ',' || ")));
        }
        }
    }

    // Logs the key of row aRow as gone. The triggers in this file pass OLD, which exists in UPDATE
    // and DELETE triggers only.
    QString LogInsert(const QString& aRow) const {
        return QStringLiteral("INSERT INTO %1 (table_name, key_values) VALUES (%2, %3)")
            .arg(Log(), FKey, KeyJson(aRow));
    }
    // Deletes the log entries whose key equals that of the NEW row, because a row with this key
    // exists again. Deleting key 5 logs ["5"], and inserting 5 later removes it. The comparison is
    // on the whole text, and MySQL compares both sides as bytes, whatever their types and
    // collations.
    QString LogRemoval() const {
        const QString match = FKind == tpMySQL
                                  ? QStringLiteral("CAST(key_values AS BINARY) = CAST(%1 AS BINARY)")
                                  : QStringLiteral("key_values = %1");
        return QStringLiteral("DELETE FROM %1 WHERE table_name = %2 AND %3")
            .arg(Log(), FKey, match.arg(KeyJson(QStringLiteral("NEW"))));
    }

private:
    // aText with "\" and """ escaped and every control character as \u00XX, as JSON wants.
    static QString FbJsonEscaped(const QString& aText) {
        // The inner REPLACE has to handle the backslash first. Done after the quotes, it would
        // double the backslashes that escaping them had just added.
        QString text = QStringLiteral("REPLACE(REPLACE(%1, '\\', '\\\\'), '\"', '\\\"')").arg(aText);
        for (int c = 0; c < 0x20; ++c)
            text = QStringLiteral("REPLACE(%1, ASCII_CHAR(%2), '\\u%3')")
                       .arg(text)
                       .arg(c)
                       .arg(c, 4, 16, QLatin1Char('0'));
        return text;
    }

    TTipoSgdb FKind;
    // A copy, so the object does not depend on how long the caller's TTableInfo lives.
    TTableInfo FTable;
    QString FKey;
    QString FLogSchema;
    QList<TColumnInfo> FKeys;
    QList<TColumnInfo> FReplicated;
    QString FCtrl;
};

// Key and table name are compared exactly by LogRemoval, hence the binary collations on MySQL.
// SQLite's AUTOINCREMENT keeps seq from reusing the numbers of deleted entries. The Firebird
// statement has no IF NOT EXISTS and fails when the table is there, so the caller checks first.
QString CreateLogSql(TTipoSgdb aKind, const QString& aLog) {
    switch (aKind) {
    case tpPG:
        return QStringLiteral("CREATE TABLE IF NOT EXISTS %1 (seq bigserial PRIMARY KEY, "
                              "table_name varchar(255) NOT NULL, key_values text NOT NULL)")
            .arg(aLog);
    case tpMySQL:
        return QStringLiteral(
                   "CREATE TABLE IF NOT EXISTS %1 (seq BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY, "
                   "table_name VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL, "
                   "key_values LONGTEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL) "
                   "ENGINE=InnoDB")
            .arg(aLog);
    case tpSQLite:
        return QStringLiteral("CREATE TABLE IF NOT EXISTS %1 (seq INTEGER PRIMARY KEY AUTOINCREMENT, "
                              "table_name VARCHAR(255) NOT NULL, key_values TEXT NOT NULL)")
            .arg(aLog);
    default:
        return QStringLiteral("CREATE TABLE %1 (SEQ BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY, "
                              "TABLE_NAME VARCHAR(255) CHARACTER SET UTF8 NOT NULL, "
                              "KEY_VALUES VARCHAR(8191) CHARACTER SET UTF8 NOT NULL)")
            .arg(aLog);
    }
}

// NOT NULL with default 0 gives the existing rows the same value that the triggers set on a
// change. Firebird has its own form because its ALTER TABLE takes no COLUMN keyword and wants
// DEFAULT before NOT NULL.
QString AddCtrlSql(const TCaptureSql& aSql) {
    const QString column = aSql.Q(aSql.Ctrl());
    switch (aSql.Kind()) {
    case tpFB:
        return QStringLiteral("ALTER TABLE %1 ADD %2 INTEGER DEFAULT 0 NOT NULL").arg(aSql.Table(), column);
    default:
        return QStringLiteral("ALTER TABLE %1 ADD COLUMN %2 INTEGER NOT NULL DEFAULT 0")
            .arg(aSql.Table(), column);
    }
}

// The dollar quote of a PostgreSQL function body that aBody does not hold.
QString DollarTag(const QString& aBody) {
    // A dollar-quoted text ends at the first repeat of its tag, so a table or column name holding
    // $kolvane$ would cut the body short. The loop then tries $kolvane1$, $kolvane2$ and so on
    // until one is not in the body.
    QString tag = QStringLiteral("$kolvane$");
    for (int i = 1; aBody.contains(tag); ++i)
        tag = QStringLiteral("$kolvane%1$").arg(i);
    return tag;
}

// One function serves both triggers and tells them apart by TG_WHEN. The BEFORE trigger may still
// alter the row and resets the control column; the AFTER trigger keeps the log, once the write has
// really happened.
QStringList PgPrepare(const TCaptureSql& aSql) {
    const QString ctrl = QStringLiteral("NEW.") + aSql.Q(aSql.Ctrl());
    // INSERT has a branch of its own because there is no OLD row to compare with. An UPDATE that
    // changes no replicated column matches no branch, so a value written to the control column
    // alone stays. When a key goes from 5 to 7, ["5"] is logged and then any ["7"] removed. RETURN
    // NEW lets the write proceed, whereas the result of an AFTER row trigger is ignored.
    const QString body = QStringLiteral("\nBEGIN\n"
                                        "  IF TG_WHEN = 'BEFORE' THEN\n"
                                        "    IF TG_OP = 'INSERT' THEN\n"
                                        "      %1 := 0;\n"
                                        "    ELSIF %2 THEN\n"
                                        "      %1 := 0;\n"
                                        "    END IF;\n"
                                        "    RETURN NEW;\n"
                                        "  END IF;\n"
                                        "  IF TG_OP = 'DELETE' THEN\n"
                                        "    %3;\n"
                                        "  ELSIF TG_OP = 'INSERT' THEN\n"
                                        "    %4;\n"
                                        "  ELSIF %2 THEN\n"
                                        "    IF %5 THEN\n"
                                        "      %3;\n"
                                        "    END IF;\n"
                                        "    %4;\n"
                                        "  END IF;\n"
                                        "  RETURN NULL;\n"
                                        "END\n")
                             .arg(ctrl, aSql.Changed(), aSql.LogInsert(QStringLiteral("OLD")),
                                  aSql.LogRemoval(), aSql.KeyChanged());
    // Chosen after the body is complete, since the names filled in could contain the tag.
    const QString tag = DollarTag(body);
    const QString function = aSql.Function();
    const QString before = aSql.Q(aSql.Name(QStringLiteral("b")));
    // The function has to come before the triggers that call it. Each trigger is dropped before it
    // is created, so preparing a table again replaces the old set. The multi-argument arg() fills
    // all places in one pass and leaves percent signs inside the inserted SQL alone.
    const QString after = aSql.Q(aSql.Name(QStringLiteral("a")));
    // SECURITY DEFINER: writers need no rights on the log. The settings fix the texts that the casts
    // give, whatever the writer's session has set, and keep the writer's search_path out.
    return {
        QStringLiteral("CREATE OR REPLACE FUNCTION %1() RETURNS trigger LANGUAGE plpgsql SECURITY DEFINER "
                       "SET search_path = pg_catalog, pg_temp SET datestyle = 'ISO, YMD' "
                       "SET intervalstyle = 'postgres' SET extra_float_digits = 3 SET bytea_output = 'hex' "
                       "AS %2%3%2")
            .arg(function, tag, body),
        QStringLiteral("DROP TRIGGER IF EXISTS %1 ON %2").arg(before, aSql.Table()),
        QStringLiteral("CREATE TRIGGER %1 BEFORE INSERT OR UPDATE ON %2 FOR EACH ROW EXECUTE PROCEDURE %3()")
            .arg(before, aSql.Table(), function),
        QStringLiteral("DROP TRIGGER IF EXISTS %1 ON %2").arg(after, aSql.Table()),
        QStringLiteral("CREATE TRIGGER %1 AFTER INSERT OR UPDATE OR DELETE ON %2 FOR EACH ROW "
                       "EXECUTE PROCEDURE %3()")
            .arg(after, aSql.Table(), function)};
}

// MySQL triggers serve one timing and one event each, so the work of PostgreSQL's two triggers is
// spread over five. NEW can be assigned only in BEFORE triggers, which therefore reset the control
// column, and the AFTER triggers keep the log. The roles used here must match the list that
// Unprepare drops.
QStringList MyPrepare(const TCaptureSql& aSql) {
    const QString ctrl = QStringLiteral("NEW.") + aSql.Q(aSql.Ctrl());
    const QString table = aSql.Table();
    // Gives the pair that replaces a trigger: drop the old one if present, then create it.
    const auto trigger = [&](const QString& aRole, const QString& aEvent, const QString& aBody) {
        const QString name = aSql.Q(aSql.Name(aRole));
        return QStringList{
            QStringLiteral("DROP TRIGGER IF EXISTS %1").arg(name),
            QStringLiteral("CREATE TRIGGER %1 %2 ON %3 FOR EACH ROW %4").arg(name, aEvent, table, aBody)};
    };
    return trigger(QStringLiteral("bi"), QStringLiteral("BEFORE INSERT"),
                   QStringLiteral("SET %1 = 0").arg(ctrl)) +
           trigger(QStringLiteral("bu"), QStringLiteral("BEFORE UPDATE"),
                   QStringLiteral("BEGIN IF %1 THEN SET %2 = 0; END IF; END").arg(aSql.Changed(), ctrl)) +
           trigger(QStringLiteral("ai"), QStringLiteral("AFTER INSERT"), aSql.LogRemoval()) +
           trigger(QStringLiteral("au"), QStringLiteral("AFTER UPDATE"),
                   QStringLiteral("BEGIN IF %1 THEN IF %2 THEN %3; END IF; %4; END IF; END")
                       .arg(aSql.Changed(), aSql.KeyChanged(), aSql.LogInsert(QStringLiteral("OLD")),
                            aSql.LogRemoval())) +
           trigger(QStringLiteral("ad"), QStringLiteral("AFTER DELETE"),
                   aSql.LogInsert(QStringLiteral("OLD")));
}

// SQLite triggers cannot assign to NEW, so the control column is reset by an UPDATE of the row
// just written, in an AFTER trigger. That takes a condition that finds exactly this row, which the
// first half of the function works out.
QStringList SqlitePrepare(const TCaptureSql& aSql, const TTableInfo& aTable) {
    const QString table = aSql.Table();
    const QString ctrl = aSql.Q(aSql.Ctrl());
    // The written row: by its rowid (under a name no column takes), or by the primary key of a
    // WITHOUT ROWID table.
    QString row;
    // Such a table has no rowid to go by, so every column of its primary key is compared, joined
    // with AND.
    if (aTable.WithoutRowid) {
        QStringList terms;
        for (const QString& key : aTable.PrimaryKey)
            terms << QStringLiteral("%1 = NEW.%1").arg(aSql.Q(key));
        row = terms.join(QStringLiteral(" AND "));
    } else {
        QString rowid = QStringLiteral("rowid");
        // SQLite knows the rowid under three names, but a column of the same name hides that
        // alias. In a table with a column called RowId the first candidate is taken, and the
        // condition becomes _rowid_ = NEW._rowid_.
        for (const QString& candidate :
             {QStringLiteral("rowid"), QStringLiteral("_rowid_"), QStringLiteral("oid")}) {
            bool taken = false;
            for (const TColumnInfo& column : aTable.Columns)
                taken = taken || column.Name.compare(candidate, Qt::CaseInsensitive) == 0;
            if (!taken) {
                rowid = candidate;
                break;
            }
        }
        row = QStringLiteral("%1 = NEW.%1").arg(rowid);
    }
    // The trigger's own UPDATE changes the control column only: the UPDATE trigger's WHEN is false
    // for it, so it never fires again, recursive triggers on or off.
    const QString reset =
        QStringLiteral("UPDATE %1 SET %2 = 0 WHERE %3 AND %2 IS NOT 0").arg(table, ctrl, row);
    const auto trigger = [&](const QString& aRole, const QString& aEvent, const QString& aBody) {
        const QString name = aSql.Q(aSql.Name(aRole));
        return QStringList{
            QStringLiteral("DROP TRIGGER IF EXISTS %1").arg(name),
            QStringLiteral("CREATE TRIGGER %1 %2 ON %3 FOR EACH ROW %4").arg(name, aEvent, table, aBody)};
    };
    // There is no IF in a SQLite trigger, so the UPDATE trigger puts its conditions elsewhere:
    // WHEN decides whether it runs at all, and INSERT ... SELECT ... WHERE logs the old key only
    // if the key changed. LogInsert cannot serve there because VALUES takes no WHERE.
    return trigger(QStringLiteral("ai"), QStringLiteral("AFTER INSERT"),
                   QStringLiteral("BEGIN %1; %2; END").arg(reset, aSql.LogRemoval())) +
           trigger(QStringLiteral("au"), QStringLiteral("AFTER UPDATE"),
                   QStringLiteral("WHEN %1 BEGIN %2; INSERT INTO %3 (table_name, key_values) SELECT %4, %5 "
                                  "WHERE %6; %7; END")
                       .arg(aSql.Changed(), reset, aSql.Log(), aSql.KeyLiteral(),
                            aSql.KeyJson(QStringLiteral("OLD")), aSql.KeyChanged(), aSql.LogRemoval())) +
           trigger(QStringLiteral("ad"), QStringLiteral("AFTER DELETE"),
                   QStringLiteral("BEGIN %1; END").arg(aSql.LogInsert(QStringLiteral("OLD"))));
}

// Two triggers, each for several events, with the same split as on PostgreSQL. Firebird runs
// triggers in ascending position, so at 32000 the BEFORE trigger also sees what triggers at lower
// positions changed in NEW. CREATE OR ALTER makes a second run replace them, and the grant comes
// last because it names a trigger that must exist.
QStringList FbPrepare(const TCaptureSql& aSql) {
    const QString ctrl = QStringLiteral("NEW.") + aSql.Q(aSql.Ctrl());
    const QString before = aSql.Q(aSql.Name(QStringLiteral("b")));
    const QString after = aSql.Q(aSql.Name(QStringLiteral("a")));
    return {
        QStringLiteral("CREATE OR ALTER TRIGGER %1 FOR %2 ACTIVE BEFORE INSERT OR UPDATE POSITION 32000 AS\n"
                       "BEGIN\n"
                       "  IF (INSERTING) THEN\n"
                       "    %3 = 0;\n"
                       "  ELSE IF (%4) THEN\n"
                       "    %3 = 0;\n"
                       "END")
            .arg(before, aSql.Table(), ctrl, aSql.Changed()),
        QStringLiteral("CREATE OR ALTER TRIGGER %1 FOR %2 ACTIVE AFTER INSERT OR UPDATE OR DELETE "
                       "POSITION 32000 AS\n"
                       "BEGIN\n"
                       "  IF (DELETING) THEN\n"
                       "    %3;\n"
                       "  ELSE IF (INSERTING) THEN\n"
                       "    %4;\n"
                       "  ELSE IF (%5) THEN\n"
                       "  BEGIN\n"
                       "    IF (%6) THEN\n"
                       "      %3;\n"
                       "    %4;\n"
                       "  END\n"
                       "END")
            .arg(after, aSql.Table(), aSql.LogInsert(QStringLiteral("OLD")), aSql.LogRemoval(),
                 aSql.Changed(), aSql.KeyChanged()),
        // Writers without rights on the log write it through the trigger's.
        QStringLiteral("GRANT SELECT, INSERT, DELETE ON %1 TO TRIGGER %2").arg(kFbLogTable, after)};
}

// The column of aTable named aName (a checked name from json.cfg), or nothing.
std::optional<TColumnInfo> FindColumn(TTipoSgdb aKind, const TTableInfo& aTable, const QString& aText) {
    const auto parts = ParseSqlName(aKind, aText.trimmed());
    if (!parts || parts->size() != 1)
        return std::nullopt;
    // PostgreSQL and Firebird compare names exactly once folded; MariaDB and SQLite ignore case.
    const Qt::CaseSensitivity cs = aKind == tpPG || aKind == tpFB ? Qt::CaseSensitive : Qt::CaseInsensitive;
    for (const TColumnInfo& column : aTable.Columns) {
        if (column.Name.compare(parts->first(), cs) == 0)
            return column;
    }
    return std::nullopt;
}

// The gate for everything above. Several of the switches treat their default branch as Firebird,
// so a kind added here needs its own case in each of them, or it gets Firebird SQL.
bool IsCaptureKind(TTipoSgdb aKind) {
    return aKind == tpSQLite || aKind == tpPG || aKind == tpMySQL || aKind == tpFB;
}

} // namespace

// The value stored in table_name of the log. It comes from the descriptor's text, not the
// catalogue, so a schema or double quotes written there stay part of it: Sales.Orders becomes
// sales.orders.
QString CaptureTableKey(const QString& aDescriptorTable) {
    return AsciiLowered(aDescriptorTable);
}

// Gives the same name for the same input each time, which is how Unprepare finds what Prepare
// created without keeping a record. Both must therefore pass the same role and catalogue name.
QString CaptureObjectName(TTipoSgdb aKind, const QString& aRole, const QString& aCatalogName) {
    const bool upper = aKind == tpFB;
    const QString prefix = (upper ? QStringLiteral("KOLVANE_") + AsciiUppered(aRole)
                                  : QStringLiteral("kolvane_") + AsciiLowered(aRole)) +
                           u'_';
    static const QRegularExpression lowerPlain(QStringLiteral("^[a-z0-9_]+$"));
    static const QRegularExpression upperPlain(QStringLiteral("^[A-Z0-9_]+$"));
    const int limit = NameLimit(aKind);
    // A plain name that fits is used unchanged: orders with role b gives kolvane_b_orders. On
    // Firebird the prefix KOLVANE_B_ takes 10 of 31 characters, which leaves room for tables of up
    // to 21.
    if ((upper ? upperPlain : lowerPlain).match(aCatalogName).hasMatch() &&
        prefix.size() + aCatalogName.size() <= limit)
        return prefix + aCatalogName;
    // The hash is taken from the untouched catalogue name, so names that become equal below
    // through folding, replaced characters or cutting, such as Orders and ORDERS on PostgreSQL,
    // still get different triggers.
    QString hash = QString::fromLatin1(
        QCryptographicHash::hash(aCatalogName.toUtf8(), QCryptographicHash::Sha1).toHex().left(8));
    QString base;
    for (QChar c : aCatalogName) {
        const bool keep =
            (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_';
        // With ASCII characters only, the length in characters is also the length in bytes, in
        // which PostgreSQL measures its limit.
        base += keep ? c : u'_';
    }
    if (upper) {
        base = AsciiUppered(base);
        hash = AsciiUppered(hash);
    } else {
        base = AsciiLowered(base);
    }
    // Leaves room for the prefix, one underscore and the 8 digits of the hash. For
    // CUSTOMER_ORDER_HISTORY on Firebird that is 31 - 10 - 1 - 8 = 12, so the name is
    // KOLVANE_B_CUSTOMER_ORD_ plus the hash, exactly 31 characters.
    base = base.left(limit - prefix.size() - 1 - hash.size());
    return prefix + base + u'_' + hash;
}

// Queries the catalogue but changes nothing; the caller runs the returned list in order. Prepare
// raises on anything missing or unsuitable, whereas Unprepare accepts a table that no longer
// exists, so its leftovers can still be removed. Unprepare leaves the control column in the table.
QStringList CaptureStatements(TTipoSgdb aKind, const QSqlDatabase& aDatabase, const TJsonObject& aDescriptor,
                              const QString& aFieldCtrl, TCaptureAction aAction,
                              const QStringList& aAlsoUnprepared) {
    const QString tableText = DescriptorTable(aDescriptor);
    if (!IsCaptureKind(aKind))
        throw Exception(
            QStringLiteral("Table %1: capture set-up works on Firebird, PostgreSQL, MySQL and SQLite "
                           "sources only, not on %2")
                .arg(tableText, KindName(aKind)));
    if (tableText.trimmed().isEmpty())
        throw Exception(QStringLiteral("A descriptor of json.cfg names no table (\"teble_name\")"));
    // Only PostgreSQL may have a schema in front of the name. The other kinds look in the
    // connected database and accept a single part.
    const auto parts = ParseSqlName(aKind, tableText.trimmed());
    if (!parts || parts->size() > (aKind == tpPG ? 2 : 1))
        throw Exception(
            QStringLiteral("Table %1: not a table name capture can use (letters, digits, \"_\" and "
                           "\"$\", or a name in \"double quotes\"%2)")
                .arg(tableText,
                     aKind == tpPG ? QStringLiteral(", after an optional schema and \".\"") : QString()));
    const bool prepare = aAction == TCaptureAction::Prepare;
    // Columns are needed to write triggers but not to drop them, so Unprepare saves that query.
    TTableInfo table = ReadTable(aKind, aDatabase, *parts, prepare);
    if (prepare && !table.Exists)
        throw Exception(QStringLiteral("Table %1 does not exist in the source database").arg(tableText));
    if (table.Exists && !table.IsTable)
        throw Exception(QStringLiteral("%1 is a view, not a table: capture needs a table").arg(tableText));

    QString logSchema;
    const bool logExists = LogTableExists(aKind, aDatabase, &logSchema);
    // The table is gone, but its names are still needed to drop what it left. Without a schema in
    // the descriptor, PostgreSQL's current schema is assumed, as an unqualified name gives nothing
    // better to go by.
    if (!table.Exists) {
        table.Name = parts->last();
        table.Schema = parts->size() == 2 ? parts->first() : logSchema;
    }
    TCaptureSql sql(aKind, table, CaptureTableKey(tableText));
    sql.LogSchema(logSchema);

    QStringList statements;
    if (prepare) {
        const QString ctrlText = aFieldCtrl.trimmed();
        const auto ctrlParts = ParseSqlName(aKind, ctrlText);
        if (!ctrlParts || ctrlParts->size() != 1)
            throw Exception(
                QStringLiteral("Table %1: the control column \"%2\" (setting Ctrl of section srv) is "
                               "not a column name")
                    .arg(tableText, aFieldCtrl));
        const std::optional<TColumnInfo> ctrl = FindColumn(aKind, table, ctrlText);
        // An existing column is used under its catalogue name. Otherwise the parsed name from the
        // settings is taken, and AddCtrlSql creates the column under it.
        const QString ctrlName = ctrl ? ctrl->Name : ctrlParts->first();
        const auto isCtrl = [&](const TColumnInfo& aColumn) {
            return aColumn.Name.compare(ctrlName, aKind == tpPG || aKind == tpFB ? Qt::CaseSensitive
                                                                                 : Qt::CaseInsensitive) == 0;
        };
        // Resolves the names listed under one member of the descriptor, keeping their order, and
        // raises on the first that the table does not have.
        const auto columns = [&](const QString& aMember) {
            QList<TColumnInfo> found;
            for (const QString& name : DescriptorTexts(aDescriptor, aMember)) {
                const std::optional<TColumnInfo> column = FindColumn(aKind, table, name);
                if (!column)
                    throw Exception(QStringLiteral("Table %1 has no column %2 (\"%3\" of json.cfg)")
                                        .arg(tableText, name, aMember));
                found << *column;
            }
            return found;
        };
        const QList<TColumnInfo> keys = columns(QStringLiteral("pks"));
        if (keys.isEmpty())
            throw Exception(
                QStringLiteral("Table %1 has no key columns (\"pks\" is empty): capture needs them to "
                               "log deleted rows")
                    .arg(tableText));
        QList<TColumnInfo> replicated;
        QSet<QString> seen;
        // The triggers set the control column to 0 themselves, so as part of the key it would make
        // them alter the identity of the row they are recording.
        for (const TColumnInfo& column : keys) {
            if (isCtrl(column))
                throw Exception(QStringLiteral("Table %1: the control column %2 cannot be a key column")
                                    .arg(tableText, column.Name));
        }
        // Keys first, then the fields, each column once: pks [id] with fields [id, name] gives id,
        // name. The control column is left out even when the descriptor lists it, because
        // otherwise writing it alone would count as a change and be reset at once.
        for (const TColumnInfo& column : keys + columns(QStringLiteral("fields"))) {
            if (isCtrl(column) || seen.contains(column.Name))
                continue;
            seen.insert(column.Name);
            replicated << column;
        }
        // Must come before the statement builders below, all of which read the columns or the
        // control column's name from the object.
        sql.Columns(keys, replicated, ctrlName);

        // The order matters from here on: the triggers refer to both the control column and the
        // log, so these have to exist first.
        if (!ctrl)
            statements << AddCtrlSql(sql);
        // For Firebird this check is what makes the statement possible, since its CREATE TABLE
        // fails on an existing log.
        if (!logExists)
            statements << CreateLogSql(aKind, sql.Log());
        switch (aKind) {
        case tpPG:
            statements << PgPrepare(sql);
            break;
        case tpMySQL:
            statements << MyPrepare(sql);
            break;
        case tpSQLite:
            statements << SqlitePrepare(sql, table);
            break;
        default:
            statements << FbPrepare(sql);
            break;
        }
        return statements;
    }

    // Unprepare.
    switch (aKind) {
    case tpPG:
        // DROP TRIGGER ... ON needs the table, and when that is gone its triggers went with it.
        // The function is not dropped along with a table, so it is removed in either case, after
        // the triggers that depend on it.
        if (table.Exists) {
            for (const QString& role : {QStringLiteral("b"), QStringLiteral("a")})
                statements << QStringLiteral("DROP TRIGGER IF EXISTS %1 ON %2")
                                  .arg(sql.Q(sql.Name(role)), sql.Table());
        }
        statements << QStringLiteral("DROP FUNCTION IF EXISTS %1()").arg(sql.Function());
        break;
    case tpMySQL:
        // The same five roles as in MyPrepare. A role missing here would leave its trigger behind,
        // still writing to the log.
        for (const QString& role : {QStringLiteral("bi"), QStringLiteral("bu"), QStringLiteral("ai"),
                                    QStringLiteral("au"), QStringLiteral("ad")})
            statements << QStringLiteral("DROP TRIGGER IF EXISTS %1").arg(sql.Q(sql.Name(role)));
        break;
    case tpSQLite:
        for (const QString& role : {QStringLiteral("ai"), QStringLiteral("au"), QStringLiteral("ad")})
            statements << QStringLiteral("DROP TRIGGER IF EXISTS %1").arg(sql.Q(sql.Name(role)));
        break;
    default: {
        // The Firebird statement used here has no IF EXISTS, so only triggers found in the
        // catalogue are dropped. A table that was never prepared gives no DROP at all.
        const QStringList names{sql.Name(QStringLiteral("b")), sql.Name(QStringLiteral("a"))};
        const QSet<QString> existing = FbTriggers(aDatabase, names);
        for (const QString& name : names) {
            if (existing.contains(name))
                statements << QStringLiteral("DROP TRIGGER %1").arg(sql.Q(name));
        }
        break;
    }
    }
    // Without a log there are no entries to clear and no table to drop.
    if (!logExists)
        return statements;
    // The log goes with the last table that uses it.
    QSet<QString> remaining = TablesWithCaptureTriggers(aKind, aDatabase);
    remaining.remove(table.Identity);
    // Tables in this list count as having no triggers any more. A name that cannot be parsed or
    // found is passed over, which can only keep the log, never drop it too early.
    for (const QString& other : aAlsoUnprepared) {
        const auto otherParts = ParseSqlName(aKind, other.trimmed());
        if (!otherParts || otherParts->size() > (aKind == tpPG ? 2 : 1))
            continue;
        const TTableInfo info = ReadTable(aKind, aDatabase, *otherParts, false);
        if (info.Exists)
            remaining.remove(info.Identity);
    }
    // With A and B captured, unpreparing A alone leaves B in the set, so only A's entries are
    // deleted. If B is in aAlsoUnprepared the set is empty and the whole log goes.
    if (remaining.isEmpty())
        statements << QStringLiteral("DROP TABLE %1").arg(sql.Log());
    else
        statements << QStringLiteral("DELETE FROM %1 WHERE table_name = %2").arg(sql.Log(), sql.KeyLiteral());
    return statements;
}

// Runs the statements in order, each in its own transaction, and raises at the first failure.
// Statements before it stay in effect. Building the list anew then picks up from there, since
// Prepare skips an existing column or log and replaces the triggers.
void RunCaptureStatements(const QSqlDatabase& aDatabase, const QString& aTable,
                          const QStringList& aStatements) {
    // transaction(), commit() and rollback() are not const. The copy is only another handle to the
    // same connection.
    QSqlDatabase db = aDatabase;
    for (const QString& statement : aStatements) {
        // An explicit transaction: the Firebird driver reports success for errors raised at an
        // implicit commit, and its DDL must be committed before the next statement uses it.
        QString error;
        if (!db.transaction()) {
            error = SqlErrorText(db.lastError());
        } else {
            {
                // The inner block destroys the query before the commit or rollback, so no open
                // statement stands in the way of ending the transaction.
                QSqlQuery query(db);
                // exec() returning true is not taken as proof of success; an error left on the
                // query counts as well.
                if (!query.exec(statement) || query.lastError().isValid())
                    error = SqlErrorText(query.lastError());
            }
            if (error.isEmpty() && !db.commit())
                error = SqlErrorText(db.lastError());
            if (!error.isEmpty())
                db.rollback();
        }
        if (!error.isEmpty()) {
            // A trigger or function body can run over many lines, so the message shows the first
            // line only, cut to 117 characters and three dots when it exceeds 120.
            QString head = statement.section(u'\n', 0, 0);
            if (head.size() > 120)
                head = head.left(117) + QStringLiteral("...");
            throw Exception(
                QStringLiteral("Capture set-up of table %1 failed: %2 (statement: %3)")
                    .arg(aTable, error.isEmpty() ? QStringLiteral("Unknown database error") : error, head));
        }
    }
}

// Reads the settings, then connects. The kind and the control column are checked before the
// connection is opened, so wrong settings are reported without waiting for a server. When the
// constructor succeeds, the connection is open and FFieldCtrl is not empty.
TCaptureSource::TCaptureSource() : FConnection(std::make_unique<TDbConnection>()) {
    Rethrown([&] {
        const std::shared_ptr<iParamsDB> origem = TParamsDB::New(kOrigem)->ReadIni();
        if (!IsCaptureKind(origem->TipoSgdb()))
            throw Exception(
                QStringLiteral("Capture set-up works on Firebird, PostgreSQL, MySQL and SQLite sources "
                               "only, not on %1")
                    .arg(origem->Driver().isEmpty() ? KindName(origem->TipoSgdb()) : origem->Driver()));
        FFieldCtrl = TParamsSrv::New(QStringLiteral("srv"))->ReadIni()->FieldCtrl().trimmed();
        if (FFieldCtrl.isEmpty())
            throw Exception(QStringLiteral("The settings name no control column (section srv, Ctrl)"));
        TDbOpenOptions options;
        options.LibPath = origem->LibPath();
        options.ConnectTimeout = kSourceConnectTimeout;
        FConnection->Open(origem, options);
        // DROP ... IF EXISTS of what is not there says so as a notice: no news for the user.
        if (origem->TipoSgdb() == tpPG) {
            // Holds for this session only, which is the one Run uses for its statements.
            QSqlQuery query(FConnection->Database());
            if (!query.exec(QStringLiteral("SET client_min_messages = warning")))
                RaiseSqlError(query.lastError());
        }
    });
}

// Defined here, where TDbConnection is a complete type, as destroying the unique_ptr requires.
TCaptureSource::~TCaptureSource() = default;

TTipoSgdb TCaptureSource::Kind() const {
    return FConnection->TipoSgdb();
}

QSqlDatabase TCaptureSource::Database() const {
    return FConnection->Database();
}

// Reflects the catalogue at the time of the call. On Firebird, lists for two tables built before
// either has run would both create the log, and the second would fail, so run each list before
// asking for the next.
QStringList TCaptureSource::Statements(const TJsonObject& aDescriptor, TCaptureAction aAction,
                                       const QStringList& aAlsoUnprepared) const {
    return Rethrown([&] {
        return CaptureStatements(Kind(), Database(), aDescriptor, FFieldCtrl, aAction, aAlsoUnprepared);
    });
}

// aTable only names the table in error messages; what gets changed depends on the statements
// alone.
void TCaptureSource::Run(const QString& aTable, const QStringList& aStatements) const {
    RunCaptureStatements(Database(), aTable, aStatements);
}

} // namespace kolvane::client
