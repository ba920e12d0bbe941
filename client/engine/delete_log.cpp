/*
 * Moves the keys of deleted rows from the source's log into a TMemTable and clears log entries
 * again. DeleteKeyColumns must run first: it gives the table its typed columns, and ReadDeletes
 * then appends one row per log entry, with the entry's seq collected alongside. RemoveDeletes
 * takes such seqs. Lookups by table go through CaptureTableKey, the form in which the log stores a
 * table's name.
 */
#include "client/engine/delete_log.h"

#include "client/engine/capture.h"

#include "common/core/Exception.h"
#include "common/core/ascii.h"
#include "common/database/db_connection.h"
#include "common/database/sql_names.h"
#include "common/dataset/dataset.h"
#include "common/dataset/query_loader.h"
#include "common/json/json.h"

#include <QSqlError>
#include <QSqlQuery>

namespace kolvane::client {

namespace {

// The first column of the first row. MAX over no entries still gives one row, holding NULL, and
// toLongLong turns that into 0, which is how LastDeleteSeq reports a table without entries.
qint64 Number(const QSqlDatabase& aDb, const QString& aSql, const QVariantList& aValues) {
    QSqlQuery query = RunStatement(aDb, aSql, aValues);
    return query.next() ? query.value(0).toLongLong() : 0;
}

} // namespace

// Letter case is ignored because Firebird holds the unquoted name in upper case, KOLVANE_DELETED.
bool DeleteLogExists(const QSqlDatabase& aDb) {
    const QStringList tables = aDb.tables(QSql::Tables);
    return std::any_of(tables.begin(), tables.end(),
                       [](const QString& aName) { return AsciiEqualNoCase(aName, kCaptureLogTable); });
}

qint64 LastDeleteSeq(const QSqlDatabase& aDb, const QString& aTable) {
    return Number(aDb, QStringLiteral("SELECT MAX(seq) FROM %1 WHERE table_name = ?").arg(kCaptureLogTable),
                  {CaptureTableKey(aTable)});
}

qint64 DeletesAfter(const QSqlDatabase& aDb, const QString& aTable, qint64 aAfter) {
    return Number(
        aDb, QStringLiteral("SELECT COUNT(*) FROM %1 WHERE table_name = ? AND seq > ?").arg(kCaptureLogTable),
        {CaptureTableKey(aTable), aAfter});
}

void DeleteKeyColumns(const QSqlDatabase& aDb, TTipoSgdb aKind, const QString& aTable,
                      const QStringList& aPks, TMemTable& aKeys) {
    TQueryLoadOptions options;
    options.SourceTable = UnquotedName(aKind, aTable);
    const QString table = SqlName(aKind, aTable);
    const QString columns = PreciseSelectList(aDb, table, SqlNames(aKind, aPks), options);
    QSqlQuery query(aDb);
    query.setForwardOnly(true);
    // The condition is false for every row, so the result carries the column types and no data.
    if (!query.exec(QStringLiteral("SELECT %1 FROM %2 WHERE 1 = 0").arg(columns, table)))
        RaiseSqlError(query.lastError());
    LoadFromQuery(query, aKeys, options);
}

void ReadDeletes(const QSqlDatabase& aDb, TTipoSgdb aKind, const QString& aTable, qint64 aUpTo, int aLimit,
                 std::vector<qint64>& aSeqs, TMemTable& aKeys) {
    QString sql =
        QStringLiteral("SELECT seq, key_values FROM %1 WHERE table_name = ? AND seq <= ? ORDER BY seq")
            .arg(kCaptureLogTable);
    sql += aKind == tpFB || aKind == tpIB ? QStringLiteral(" ROWS 1 TO %1").arg(aLimit)
                                          : QStringLiteral(" LIMIT %1").arg(aLimit);
    QSqlQuery query = RunStatement(aDb, sql, {CaptureTableKey(aTable), aUpTo});
    while (query.next()) {
        const qint64 seq = query.value(0).toLongLong();
        TJsonArray values;
        try {
            values.Parse(query.value(1).toString());
            // Compared before Append, so a mismatch leaves no row open. An entry ["7"] logged
            // under one key column and read for two raises "1 key values for 2 key columns".
            if (values.Count() != aKeys.FieldCount())
                throw Exception(QStringLiteral("%1 key values for %2 key columns")
                                    .arg(values.Count())
                                    .arg(aKeys.FieldCount()));
            aKeys.Append();
            for (int k = 0; k < aKeys.FieldCount(); ++k) {
                const TJsonValue* value = values.Items(k);
                if (value->ValueType() == jvNull)
                    aKeys.Fields(k).Clear();
                else
                    aKeys.Fields(k).SetAsString(value->AsString());
            }
            aKeys.Post();
        } catch (const std::exception& e) {
            // A value that does not convert leaves the new row half filled, so it is cancelled.
            // Rows posted before it stay in aKeys, and their seqs stay in aSeqs.
            if (aKeys.State() != dsBrowse)
                aKeys.Cancel();
            throw Exception(QStringLiteral("Entry %1 of the delete log of table %2 cannot be read: %3")
                                .arg(seq)
                                .arg(aTable, ErrorMessage(e)));
        }
        // Recorded only after Post, so one call adds as many seqs as rows, in the same order.
        aSeqs.push_back(seq);
    }
    if (query.lastError().isValid())
        RaiseSqlError(query.lastError());
}

void RemoveDeletes(const QSqlDatabase& aDb, const std::vector<qint64>& aSeqs) {
    // transaction, commit and rollback are not const. The copy refers to the same connection.
    QSqlDatabase db = aDb;
    if (!db.transaction())
        RaiseSqlError(db.lastError());
    try {
        constexpr size_t kChunk = 500; // Firebird takes at most 1,500 items in an IN list
        // 1,200 seqs go out as statements of 500, 500 and 200 marks. Without seqs no statement
        // runs and an empty transaction is committed.
        for (size_t first = 0; first < aSeqs.size(); first += kChunk) {
            const size_t count = std::min(kChunk, aSeqs.size() - first);
            QString marks;
            QVariantList values;
            for (size_t i = first; i < first + count; ++i) {
                marks += marks.isEmpty() ? QStringLiteral("?") : QStringLiteral(", ?");
                values << aSeqs[i];
            }
            RunStatement(db, QStringLiteral("DELETE FROM %1 WHERE seq IN (%2)").arg(kCaptureLogTable, marks),
                         values);
        }
        if (!db.commit())
            RaiseSqlError(db.lastError());
    } catch (...) {
        // Undoes the chunks already deleted too, so a failure leaves all the entries in the log.
        db.rollback();
        throw;
    }
}

} // namespace kolvane::client
