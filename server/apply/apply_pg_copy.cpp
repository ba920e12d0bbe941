#include "server/apply/apply_pg_copy.h"

#include "common/core/Exception.h"
#include "common/database/sql_names.h"
#include "server/apply/pg_common.h"

#include "server/apply/bind_text.h"

#include <QSqlQuery>
#include <QStringList>

#include <charconv>
#include <cmath>

namespace kolvane::server {

namespace {

// In the session's own schema: no user table can be met, and a packet on another connection has a
// table of its own.
const QString kPacketTable = QStringLiteral("pg_temp.kolvane_packet");
const QString kGroupTable = QStringLiteral("pg_temp.kolvane_groups");

// Key column types whose "=" is the equality GROUP BY groups by (their default btree operator
// class), so grouping the packet's keys finds the same equal pairs as the reference's lookups.
const QStringList kGroupableTypes = {"smallint",
                                     "integer",
                                     "bigint",
                                     "numeric",
                                     "real",
                                     "double precision",
                                     "text",
                                     "character varying",
                                     "character",
                                     "name",
                                     "boolean",
                                     "date",
                                     "time without time zone",
                                     "timestamp without time zone",
                                     "timestamp with time zone",
                                     "bytea",
                                     "uuid"};

void Exec(PGconn* aConn, const QString& aSql, ExecStatusType aExpected = PGRES_COMMAND_OK) {
    TPgResult r(Pq()->exec(aConn, aSql.toUtf8().constData()));
    if (Pq()->resultStatus(r.Result) != aExpected)
        throw Exception(PgMessage(aConn, r.Result));
}

void AppendCopyEscaped(std::string& aOut, QByteArrayView aUtf8) {
    for (const char c : aUtf8) {
        switch (c) {
        case '\\':
            aOut += "\\\\";
            break;
        case '\n':
            aOut += "\\n";
            break;
        case '\r':
            aOut += "\\r";
            break;
        case '\t':
            aOut += "\\t";
            break;
        default:
            aOut += c;
            break;
        }
    }
}

// Cell aRow of packet column aColumn in COPY's text format, as the reference binds it (PgParam of
// the bound value): \N for NULL, backslash escapes for the backslash, line ends and tabs, bytea in
// its hex form; aCopy false: the parameter's own text (not NULL), without COPY's escapes. False,
// nothing written, for a text PostgreSQL cannot store (a NUL character).
bool AppendCopyCell(std::string& aOut, const TPacketColumns& aColumns, int aColumn, int aRow,
                    bool aCopy = true) {
    const TPacketColumns::TColumn& column = aColumns.Column(aColumn);
    if (column.IsNull(aRow)) {
        aOut += "\\N";
        return true;
    }
    switch (column.Storage()) {
    case TFieldStorage::Int32:
        AppendInteger(aOut, column.Int32(aRow));
        return true;
    case TFieldStorage::UInt32:
        AppendInteger(aOut, column.UInt32(aRow));
        return true;
    case TFieldStorage::Int64:
        AppendInteger(aOut, column.Int64(aRow));
        return true;
    case TFieldStorage::Currency:
        AppendCurrencyText(aOut, column.Int64(aRow));
        return true;
    case TFieldStorage::Boolean:
        aOut += column.Boolean(aRow) ? 't' : 'f';
        return true;
    case TFieldStorage::Double: {
        const double d = column.Double(aRow);
        if (std::isnan(d)) {
            aOut += "NaN";
        } else if (std::isinf(d)) {
            aOut += d > 0 ? "Infinity" : "-Infinity";
        } else if (d == 0 && std::signbit(d)) {
            aOut += "-0"; // as PgKind binds it: both ways of binding a double would write "0"
        } else {
            // The shortest text that reads back as the same double, as the reference's.
            char digits[32];
            const auto end = std::to_chars(digits, digits + sizeof digits, d).ptr;
            aOut.append(digits, size_t(end - digits));
        }
        return true;
    }
    case TFieldStorage::Date:
        AppendDateText(aOut, column.Int64(aRow));
        return true;
    case TFieldStorage::Time:
        AppendTimeText(aOut, column.Int64(aRow), 6);
        return true;
    case TFieldStorage::DateTime:
        // Its UTC clock time, as PgKind binds it.
        AppendDateTimeText(aOut, column.JulianDay(aRow), column.Usecs(aRow), 6);
        aOut += "+00";
        return true;
    case TFieldStorage::Bytes: {
        static const char kHex[] = "0123456789abcdef";
        const QByteArrayView bytes = column.Bytes(aRow);
        aOut += aCopy ? "\\\\x" : "\\x";
        for (const char b : bytes) {
            aOut += kHex[(uchar(b) >> 4) & 0xF];
            aOut += kHex[uchar(b) & 0xF];
        }
        return true;
    }
    case TFieldStorage::String:
    case TFieldStorage::Decimal: {
        const QByteArrayView units = column.Bytes(aRow);
        if (column.Storage() == TFieldStorage::String && HasUnit(units, u'\0'))
            return false;
        // Surrogates take the text's own conversion, which decides what a lone half becomes.
        if (AppendUtf8(aOut, units, aCopy))
            return true;
        const QByteArray utf8 = aColumns.Value(aRow, aColumn, QVariant()).toString().toUtf8();
        if (aCopy)
            AppendCopyEscaped(aOut, utf8);
        else
            aOut.append(utf8.constData(), size_t(utf8.size()));
        return true;
    }
    default:
        aOut += "\\N";
        return true;
    }
}

// Streams rows [0, aRows) as COPY text through aCopySql: the packet columns aColumns of each row,
// after its place in the packet when aRowNumbers. A value PostgreSQL cannot store refuses the packet
// with the reference's message; on any failure the copy is ended and the error raised.
void CopyRows(PGconn* aConn, const QString& aCopySql, TPacketValues& aValues, const TPacketColumns& aPacket,
              const std::vector<int>& aColumns, int aRows, bool aRowNumbers) {
    Exec(aConn, aCopySql, PGRES_COPY_IN);
    std::string buffer;
    constexpr size_t kFlush = 1 << 16;
    buffer.reserve(kFlush + 4096);
    const auto flush = [&] {
        if (!buffer.empty() && Pq()->putCopyData(aConn, buffer.data(), int(buffer.size())) != 1)
            throw Exception(PgMessage(aConn, nullptr));
        buffer.clear();
    };
    try {
        for (int r = 0; r < aRows; ++r) {
            if (aRowNumbers) {
                AppendInteger(buffer, r);
                buffer += '\t';
            }
            for (size_t i = 0; i < aColumns.size(); ++i) {
                if (i > 0)
                    buffer += '\t';
                if (!AppendCopyCell(buffer, aPacket, aColumns[i], r)) {
                    // Refused with the reference's message, which binding the row's values gives.
                    aValues.Load(r, 1);
                    throw Exception(QStringLiteral("A value of row %1 cannot be stored").arg(r + 1));
                }
            }
            buffer += '\n';
            if (buffer.size() >= kFlush)
                flush();
        }
        flush();
    } catch (...) {
        // Ends the copy so the connection can roll back; the packet's own error is the one told.
        Pq()->putCopyEnd(aConn, "the packet failed");
        while (PGresult* rest = Pq()->getResult(aConn))
            Pq()->clear(rest);
        throw;
    }
    if (Pq()->putCopyEnd(aConn, nullptr) != 1)
        throw Exception(PgMessage(aConn, nullptr));
    QString error;
    while (PGresult* raw = Pq()->getResult(aConn)) {
        TPgResult r(raw);
        if (Pq()->resultStatus(raw) != PGRES_COMMAND_OK && error.isEmpty())
            error = PgMessage(aConn, raw);
    }
    if (!error.isEmpty())
        throw Exception(error);
}

bool HasNullKey(const TPacketValues& aValues, const TPacketColumns& aColumns, int aRows) {
    for (int k = 0; k < aValues.KeyCount(); ++k) {
        const TPacketColumns::TColumn& column = aColumns.Column(aValues.KeyColumn(k).Index());
        for (int r = 0; r < aRows; ++r)
            if (column.IsNull(r))
                return true;
    }
    return false;
}

// Whether the table already holds the key of the packet's first row (true too when that cannot be
// told): a packet that opens with a known key is not one of new keys only.
bool FirstKeyFound(PGconn* aConn, const TTableDescriptor& aTable, const TPacketValues& aValues,
                   const TPacketColumns& aColumns) {
    std::vector<std::string> texts(size_t(aValues.KeyCount()));
    std::vector<const char*> params;
    for (int k = 0; k < aValues.KeyCount(); ++k)
        if (!AppendCopyCell(texts[size_t(k)], aColumns, aValues.KeyColumn(k).Index(), 0, false))
            return true;
    for (const std::string& text : texts)
        params.push_back(text.c_str());
    TPgResult found(Pq()->execParams(aConn, PgStatement(getExistsSQL(tpPG, aTable).Positional).constData(),
                                     int(params.size()), nullptr, params.data(), nullptr, nullptr, 0));
    return Pq()->resultStatus(found.Result) != PGRES_TUPLES_OK || Pq()->ntuples(found.Result) != 0;
}

// Copies the rows straight into the table inside a savepoint; false, the savepoint rolled back, when
// the first row's key is found already or the copy fails.
bool CopyNewRows(PGconn* aConn, const TTableDescriptor& aTable, const QString& aTarget,
                 const QStringList& aTargetColumns, TPacketValues& aValues, const TPacketColumns& aPacket,
                 const std::vector<int>& aColumns, int aRows) {
    Exec(aConn, QStringLiteral("SAVEPOINT kolvane_copy"));
    // The first key is looked up by the key index, whatever the statistics say: a table analysed
    // while it was far smaller would be scanned whole. The setting ends with the transaction.
    Exec(aConn, QStringLiteral("SET LOCAL enable_seqscan = off"));
    bool copied = false;
    try {
        if (!FirstKeyFound(aConn, aTable, aValues, aPacket)) {
            CopyRows(aConn,
                     QStringLiteral("COPY %1 (%2) FROM STDIN")
                         .arg(aTarget, aTargetColumns.join(QStringLiteral(", "))),
                     aValues, aPacket, aColumns, aRows, false);
            copied = true;
        }
    } catch (const std::exception&) {
        copied = false;
    }
    Exec(aConn, copied ? QStringLiteral("RELEASE SAVEPOINT kolvane_copy")
                       : QStringLiteral("ROLLBACK TO SAVEPOINT kolvane_copy"));
    return copied;
}

// Whether the table is plain (no rules, no triggers of its own) and how many of its key columns
// are of a groupable type: $1 the key names (chr(1) between them), $2 kGroupableTypes, $3 the table.
const char* const kFitsSql =
    "SELECT c.relkind IN ('r', 'p') AND NOT c.relhasrules AND NOT EXISTS (SELECT 1 FROM pg_trigger g "
    "WHERE g.tgrelid = c.oid AND NOT g.tgisinternal), "
    "(SELECT COUNT(*) FROM pg_attribute a WHERE a.attrelid = c.oid AND a.attnum > 0 AND NOT a.attisdropped "
    "AND a.attname = ANY (string_to_array($1, chr(1))) AND format_type(a.atttypid, NULL) = ANY "
    "(string_to_array($2, ','))) FROM pg_class c WHERE c.oid = to_regclass($3)";

// Whether the keys are exactly a unique index fit for ON CONFLICT ($4 the packet's columns):
// every unique index on exactly the key columns (the arbiters ON CONFLICT infers) compares as the
// lookups do: immediate, whole, on the columns themselves, their own collation and default
// operator class; the key collations are deterministic (equal keys are the same key); no other
// column takes an identity or a default that draws from a sequence or calls a volatile function of
// the database's own (the built-in ones, nextval aside, which names its sequence, leave nothing
// behind): an insert undone or become an update would have drawn from it where the reference
// inserts nothing, and a sequence does not roll back.
const char* const kUpsertSql =
    ", (WITH keys AS (SELECT array_agg(x ORDER BY x) AS names FROM unnest(string_to_array($1, chr(1))) AS "
    "x), "
    "arbiters AS (SELECT i.indimmediate AND i.indisvalid AND i.indpred IS NULL AND i.indexprs IS NULL AND "
    "NOT EXISTS (SELECT 1 FROM unnest(i.indkey::int2[], i.indclass::oid[], i.indcollation::oid[]) WITH "
    "ORDINALITY AS k(attnum, opclass, coll, n) JOIN pg_attribute a ON a.attrelid = i.indrelid AND a.attnum = "
    "k.attnum JOIN pg_opclass o ON o.oid = k.opclass WHERE k.n <= i.indnkeyatts AND (NOT o.opcdefault OR "
    "k.coll <> a.attcollation)) AS fits FROM pg_index i, keys WHERE i.indrelid = c.oid AND i.indisunique "
    "AND i.indnkeyatts = cardinality(keys.names) AND (SELECT array_agg(a.attname::text ORDER BY "
    "a.attname::text) FROM unnest(i.indkey::int2[]) WITH ORDINALITY AS k(attnum, n) JOIN pg_attribute a ON "
    "a.attrelid = i.indrelid AND a.attnum = k.attnum WHERE k.n <= i.indnkeyatts) = keys.names) "
    "SELECT COALESCE((SELECT bool_and(fits) FROM arbiters), false) AND NOT EXISTS (SELECT 1 FROM "
    "pg_attribute a, keys WHERE a.attrelid = c.oid AND a.attnum > 0 AND NOT a.attisdropped AND "
    "((a.attname::text = ANY (keys.names) AND a.attcollation <> 0 AND NOT (SELECT l.collisdeterministic "
    "FROM pg_collation l WHERE l.oid = a.attcollation)) OR (NOT a.attname = ANY (string_to_array($4, "
    "chr(1))) AND (a.attidentity <> '' OR EXISTS (SELECT 1 FROM pg_attrdef d JOIN pg_depend p ON p.classid = "
    "'pg_attrdef'::regclass AND p.objid = d.oid WHERE d.adrelid = a.attrelid AND d.adnum = a.attnum AND "
    "((p.refclassid = 'pg_class'::regclass AND (SELECT r.relkind FROM pg_class r WHERE r.oid = p.refobjid) = "
    "'S') OR (p.refclassid = 'pg_proc'::regclass AND (SELECT f.provolatile FROM pg_proc f WHERE f.oid = "
    "p.refobjid) = 'v'))))))))";

} // namespace

TPgCopyForm PgCopyForm(const QSqlDatabase& aDb, const TTableDescriptor& aTable) {
    if (aTable.Pks.isEmpty() || aTable.Fields.isEmpty())
        return {}; // the reference's statements are invalid: its errors come from the pipeline
    QStringList names, columns;
    for (const QString& c : aTable.Pks + aTable.Fields) {
        const QString name = SqlName(tpPG, c);
        if (names.contains(name))
            return {}; // a column named twice: the reference updates a key, or fails
        names << name;
        columns << ResultColumnName(c);
    }
    PGconn* conn = PgConnection(aDb);
    if (!Pq() || !conn)
        return {};
    const QByteArray keys = PgKeyAttributeNames(aTable).toUtf8();
    const QByteArray types = kGroupableTypes.join(u',').toUtf8();
    const QByteArray table = SqlName(tpPG, aTable.TableName).toUtf8();
    const QByteArray all = columns.join(QChar(1)).toUtf8();
    const char* params[] = {keys.constData(), types.constData(), table.constData(), all.constData()};
    // One round trip for both questions; a server before version 12 lacks some of the columns the
    // second one reads, and is asked the first alone.
    const QByteArray fitsSql(kFitsSql);
    const QByteArray both = fitsSql.left(fitsSql.indexOf(" FROM pg_class c")) + kUpsertSql +
                            fitsSql.mid(fitsSql.indexOf(" FROM pg_class c"));
    for (const bool upsert : {true, false}) {
        TPgResult r(Pq()->execParams(conn, upsert ? both.constData() : kFitsSql, upsert ? 4 : 3, nullptr,
                                     params, nullptr, nullptr, 0));
        if (Pq()->resultStatus(r.Result) != PGRES_TUPLES_OK)
            continue;
        if (Pq()->ntuples(r.Result) != 1)
            return {};
        TPgCopyForm form;
        form.Fits = qstrcmp(Pq()->getvalue(r.Result, 0, 0), "t") == 0 &&
                    QByteArray(Pq()->getvalue(r.Result, 0, 1)).toInt() == aTable.Pks.size();
        form.Upsert = form.Fits && upsert && qstrcmp(Pq()->getvalue(r.Result, 0, 2), "t") == 0;
        return form;
    }
    return {};
}

bool PgCopyFits(const QSqlDatabase& aDb, const TTableDescriptor& aTable) {
    return PgCopyForm(aDb, aTable).Fits;
}

void ApplyPgCopy(PGconn* aConn, const TTableDescriptor& aTable, TPacketValues& aValues,
                 const TPacketColumns& aColumns, int aRows, bool aUpsert) {
    const int keyCount = aValues.KeyCount();
    const int fieldCount = aValues.FieldCount();
    const QString target = SqlName(tpPG, aTable.TableName);
    // The packet table's columns: the row's place in the packet, k1..kn for the keys and f1..fm for
    // the fields, each of its destination column's type and collation.
    QStringList select{QStringLiteral("0::bigint AS kolvane_row")}, keys, fields, targetKeys, targetFields;
    for (int k = 0; k < keyCount; ++k) {
        keys << QStringLiteral("k%1").arg(k + 1);
        targetKeys << SqlName(tpPG, aTable.Pks[k]);
        select << QStringLiteral("t.%1 AS %2").arg(targetKeys.back(), keys.back());
    }
    for (int f = 0; f < fieldCount; ++f) {
        fields << QStringLiteral("f%1").arg(f + 1);
        targetFields << SqlName(tpPG, aTable.Fields[f]);
        select << QStringLiteral("t.%1 AS %2").arg(targetFields.back(), fields.back());
    }
    std::vector<int> columns; // the packet columns of the keys, then of the fields
    for (int k = 0; k < keyCount; ++k)
        columns.push_back(aValues.KeyColumn(k).Index());
    for (int f = 0; f < fieldCount; ++f)
        columns.push_back(aValues.FieldColumn(f).Index());
    // Keys that are exactly a unique index: a packet of new keys only, none repeated, is what the
    // reference inserts row by row, in packet order: copied straight into the table. Where that
    // fails (a key met, a value refused) the attempt is undone and the packet goes the way below,
    // whose result and errors are the reference's.
    const bool noNullKey = aUpsert && !HasNullKey(aValues, aColumns, aRows);
    if (noNullKey &&
        CopyNewRows(aConn, aTable, target, targetKeys + targetFields, aValues, aColumns, columns, aRows))
        return;
    Exec(aConn, QStringLiteral("CREATE TEMP TABLE %1 ON COMMIT DROP AS SELECT %2 FROM %3 AS t WITH NO DATA")
                    .arg(kPacketTable, select.join(QStringLiteral(", ")), target));

    CopyRows(aConn, QStringLiteral("COPY %1 FROM STDIN").arg(kPacketTable), aValues, aColumns, columns, aRows,
             true);
    // Keys that are exactly a unique index: one INSERT ... ON CONFLICT DO UPDATE in packet order
    // does what the reference does, as long as no key has a NULL part (which the index would hold
    // distinct or, for some, equal, where the lookup finds nothing) and no key repeats, which the
    // statement refuses (a row cannot be affected twice): those take the set-wise form below.
    if (noNullKey) {
        QStringList excluded;
        for (int f = 0; f < fieldCount; ++f)
            excluded << QStringLiteral("%1 = EXCLUDED.%1").arg(targetFields[f]);
        Exec(aConn, QStringLiteral("SAVEPOINT kolvane_upsert"));
        TPgResult upsert(Pq()->exec(
            aConn,
            QStringLiteral("INSERT INTO %1 (%2) SELECT %3 FROM %4 ORDER BY kolvane_row ON CONFLICT (%5) "
                           "DO UPDATE SET %6")
                .arg(target, (targetKeys + targetFields).join(QStringLiteral(", ")),
                     (keys + fields).join(QStringLiteral(", ")), kPacketTable,
                     targetKeys.join(QStringLiteral(", ")), excluded.join(QStringLiteral(", ")))
                .toUtf8()
                .constData()));
        if (Pq()->resultStatus(upsert.Result) == PGRES_COMMAND_OK) {
            Exec(aConn, QStringLiteral("RELEASE SAVEPOINT kolvane_upsert"));
            return;
        }
        const char* state = Pq()->resultErrorField(upsert.Result, PG_DIAG_SQLSTATE);
        if (qstrcmp(state, "21000") != 0) // cardinality_violation: a key repeated in the packet
            throw Exception(PgMessage(aConn, upsert.Result));
        Exec(aConn, QStringLiteral("ROLLBACK TO SAVEPOINT kolvane_upsert"));
    }
    QStringList notNull, nullKey, groupMatch, updateMatch, assignments, firstKeys, lastFields;
    for (int k = 0; k < keyCount; ++k) {
        notNull << keys[k] + QStringLiteral(" IS NOT NULL");
        nullKey << keys[k] + QStringLiteral(" IS NULL");
        groupMatch << QStringLiteral("t.%1 = a.%2").arg(targetKeys[k], keys[k]);
        updateMatch << QStringLiteral("t.%1 = l.%2").arg(targetKeys[k], keys[k]);
        firstKeys << QStringLiteral("a.") + keys[k];
    }
    for (int f = 0; f < fieldCount; ++f) {
        assignments << QStringLiteral("%1 = l.%2").arg(targetFields[f], fields[f]);
        lastFields << QStringLiteral("l.") + fields[f];
    }
    // The groups: keys without a NULL part that are equal under their columns' equality (GROUP BY
    // groups by the "=" the reference's lookups compare with), their first and last rows, and
    // whether their key finds rows in the destination. Each step reads the destination once and
    // before any write, so no statement meets rows the packet itself added.
    Exec(aConn, QStringLiteral("ALTER TABLE %1 ADD PRIMARY KEY (kolvane_row)").arg(kPacketTable));
    Exec(aConn, QStringLiteral("CREATE TEMP TABLE %1 ON COMMIT DROP AS SELECT min(kolvane_row) AS first_row, "
                               "max(kolvane_row) AS last_row, false AS found FROM %2 WHERE %3 GROUP BY %4")
                    .arg(kGroupTable, kPacketTable, notNull.join(QStringLiteral(" AND ")), keys.join(u',')));
    // The planner is to know the sizes. It estimates the temporary tables from their pages, but
    // statistics of a destination analysed while it was far smaller (an empty table filled by the
    // packets before) would have it scan the whole table once per packet row: those are gathered
    // again, and the destination is reached by its key index where it has one, as the reference's
    // lookups reach it. The costs that gives would have the statements compiled first, which
    // takes longer than running them.
    const QByteArray targetName = target.toUtf8();
    const char* const staleParams[] = {targetName.constData()};
    TPgResult stale(Pq()->execParams(aConn,
                                     "SELECT pg_relation_size(c.oid) / current_setting('block_size')::bigint "
                                     "> 2 * greatest(c.relpages, 0) "
                                     "+ 8 FROM pg_class c WHERE c.oid = to_regclass($1)",
                                     1, nullptr, staleParams, nullptr, nullptr, 0));
    if (Pq()->resultStatus(stale.Result) != PGRES_TUPLES_OK)
        throw Exception(PgMessage(aConn, stale.Result));
    if (Pq()->ntuples(stale.Result) == 1 && qstrcmp(Pq()->getvalue(stale.Result, 0, 0), "t") == 0)
        Exec(aConn, QStringLiteral("ANALYZE %1").arg(target));
    Exec(aConn, QStringLiteral("SET LOCAL enable_seqscan = off"));
    Exec(aConn, QStringLiteral("SET LOCAL jit = off"));

    Exec(aConn, QStringLiteral("UPDATE %1 AS g SET found = true FROM %2 AS a, %3 AS t WHERE a.kolvane_row = "
                               "g.first_row AND %4")
                    .arg(kGroupTable, kPacketTable, target, groupMatch.join(QStringLiteral(" AND "))));
    // Existing keys: every row a group's key finds takes the fields of the group's last row.
    Exec(aConn,
         QStringLiteral("UPDATE %1 AS t SET %2 FROM %3 AS g JOIN %4 AS l ON l.kolvane_row = g.last_row "
                        "WHERE g.found AND %5")
             .arg(target, assignments.join(QStringLiteral(", ")), kGroupTable, kPacketTable,
                  updateMatch.join(QStringLiteral(" AND "))));
    // New keys: one row per group, its first row's keys and its last row's fields; a key with a
    // NULL part is found by nothing and inserts its row. In packet order, as the reference inserts.
    Exec(aConn,
         QStringLiteral("INSERT INTO %1 (%2) SELECT %3 FROM (SELECT g.first_row AS kolvane_order, %4, %5 "
                        "FROM %6 AS g JOIN %7 AS a ON a.kolvane_row = g.first_row JOIN %7 AS l ON "
                        "l.kolvane_row = g.last_row WHERE NOT g.found UNION ALL SELECT kolvane_row, %3 FROM "
                        "%7 WHERE %8) AS s ORDER BY kolvane_order")
             .arg(target, (targetKeys + targetFields).join(QStringLiteral(", ")),
                  (keys + fields).join(QStringLiteral(", ")), firstKeys.join(QStringLiteral(", ")),
                  lastFields.join(QStringLiteral(", ")), kGroupTable, kPacketTable,
                  nullKey.join(QStringLiteral(" OR "))));
}

} // namespace kolvane::server
