#include "server/apply/packet_apply.h"

#include "common/core/Exception.h"
#include "server/apply/apply_pg_pipeline.h"
#include "server/apply/apply_qt.h"
#include "server/apply/apply_sqlite.h"
#include "server/apply/chunk_plan.h"
#include "server/apply/driver_library.h"

namespace kolvane::server {

void ApplyPacket(const QSqlDatabase& aDb, TTipoSgdb aKind, const TTableDescriptor& aTable, TMemTable& aRows,
                 TApplyMode aMode, int aExecutionsPerPrepare, const std::function<void()>& aBeforeCommit) {
    TWholeRows rows(aRows);
    ApplyPacket(aDb, aKind, aTable, rows, aMode, aExecutionsPerPrepare, aBeforeCommit);
}

void ApplyPacket(const QSqlDatabase& aDb, TTipoSgdb aKind, const TTableDescriptor& aTable, IPacketRows& aRows,
                 TApplyMode aMode, int aExecutionsPerPrepare, const std::function<void()>& aBeforeCommit) {
    // Asked before the transaction: a server without nondeterministic collations fails the
    // question, which must not end the packet's transaction.
    const TTextKeysAlone alone =
        aMode == TApplyMode::SetBased ? KindOf(aKind).TextKeysAlone(aDb, aTable) : TTextKeysAlone::None;
    TTransaction transaction(aDb);
    // Every parameter is resolved to a packet column before anything runs.
    TRowWindow window(aRows, ChunkPlan(aKind, 0, 0).ReadAhead);
    TPacketValues values(aTable, window, aKind);
    values.SetTextKeysAlone(alone);
    const int rows = aRows.RowCount();
    // The pipeline's statements are prepared once per packet, which only a server that keeps
    // them from generic plans can take.
    PGconn* pg = aKind == tpPG && aMode == TApplyMode::SetBased && aExecutionsPerPrepare == 0 && Pq()
                     ? PgConnection(aDb)
                     : nullptr;
    sqlite3* lite =
        aKind == tpSQLite && aMode == TApplyMode::SetBased && Sq() ? SqliteConnection(aDb) : nullptr;
    if (aMode == TApplyMode::PerRow)
        ApplyPerRow(transaction, aDb, aKind, aTable, values, rows, aExecutionsPerPrepare);
    else if (lite)
        ApplySqliteNative(lite, aTable, values, rows);
    else if (pg)
        ApplyPgPipeline(pg, aTable, values, rows);
    else
        ApplyChunkedQt(transaction, aDb, aKind, aTable, values, rows, aExecutionsPerPrepare);
    // Statements have ended before the commit: SQLite refuses to commit under a running statement.
    if (aBeforeCommit)
        aBeforeCommit();
    transaction.Commit();
}

qint64 DeletePacket(const QSqlDatabase& aDb, TTipoSgdb aKind, const TTableDescriptor& aTable,
                    TMemTable& aRows, TApplyMode aMode, int aExecutionsPerPrepare,
                    const std::function<void()>& aBeforeCommit) {
    TWholeRows rows(aRows);
    return DeletePacket(aDb, aKind, aTable, rows, aMode, aExecutionsPerPrepare, aBeforeCommit);
}

qint64 DeletePacket(const QSqlDatabase& aDb, TTipoSgdb aKind, const TTableDescriptor& aTable,
                    IPacketRows& aRows, TApplyMode aMode, int aExecutionsPerPrepare,
                    const std::function<void()>& aBeforeCommit) {
    TTransaction transaction(aDb);
    // Without a key the condition would be empty: never a delete of every row.
    if (aTable.Pks.isEmpty())
        throw Exception(QStringLiteral("A delete needs the key columns (\"pks\")"));
    // Every key column is resolved to a packet column before anything runs.
    TRowWindow window(aRows, ChunkPlan(aKind, 0, 0).ReadAhead);
    TPacketValues values(aTable, window, aKind, true);
    const int rows = aRows.RowCount();
    const qint64 deleted =
        aMode == TApplyMode::PerRow
            ? DeletePerRow(transaction, aDb, aKind, aTable, values, rows, aExecutionsPerPrepare)
            : DeleteChunked(transaction, aDb, aKind, aTable, values, rows, aExecutionsPerPrepare);
    if (aBeforeCommit)
        aBeforeCommit();
    transaction.Commit();
    return deleted;
}

} // namespace kolvane::server
