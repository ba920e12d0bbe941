#include "server/apply/packet_apply.h"

#include "common/core/Exception.h"
#include "common/database/driver_library.h"
#include "server/apply/apply_pg_copy.h"
#include "server/apply/apply_pg_pipeline.h"
#include "server/apply/apply_qt.h"
#include "server/apply/apply_sqlite.h"
#include "server/apply/chunk_plan.h"

namespace kolvane::server {

const char* ApplyPathName(TApplyPath aPath) {
    switch (aPath) {
    case TApplyPath::Auto:
        return "Auto";
    case TApplyPath::PerRow:
        return "PerRow";
    case TApplyPath::ChunkedQt:
        return "ChunkedQt";
    case TApplyPath::PgPipeline:
        return "PgPipeline";
    case TApplyPath::PgCopy:
        return "PgCopy";
    case TApplyPath::SqliteNative:
        return "SqliteNative";
    }
    return "?";
}

namespace {

// Whether aPath can run on aDb (of kind aKind) under aOptions.
bool CanTake(TApplyPath aPath, TTipoSgdb aKind, const QSqlDatabase& aDb, const TApplyOptions& aOptions) {
    switch (aPath) {
    case TApplyPath::PerRow:
    case TApplyPath::ChunkedQt:
        return true;
    case TApplyPath::PgPipeline:
        // Its statements are prepared once per packet, which only a server that keeps them from
        // generic plans can take.
        return aKind == tpPG && aOptions.ExecutionsPerPrepare == 0 && Pq() && PgConnection(aDb);
    case TApplyPath::PgCopy:
        // Plain statements and COPY: nothing stays prepared.
        return aKind == tpPG && Pq() && PgConnection(aDb);
    case TApplyPath::SqliteNative:
        return aKind == tpSQLite && Sq() && SqliteConnection(aDb);
    case TApplyPath::Auto:
        break;
    }
    return false;
}

// Decodes rows held whole in a table into aColumns; false when the rows are not held whole or a
// value is not of its column's own type.
bool DecodeWhole(IPacketRows& aRows, TPacketColumns& aColumns) {
    if (!aRows.Whole())
        return false;
    const TMemTable& table = aRows.Rows();
    std::vector<TFieldStorage> storages;
    for (int c = 0; c < table.FieldCount(); ++c)
        storages.push_back(table.Fields(c).Storage());
    TPacketColumnsBuilder builder(aColumns, storages);
    for (int r = 0; r < table.RecordCount(); ++r)
        if (!builder.AppendRecord(table, r))
            return false;
    builder.Finish();
    return true;
}

// Runs aOptions.AfterBegin in the transaction just begun.
void Begin(TTransaction& aTransaction, const TApplyOptions& aOptions) {
    if (aOptions.AfterBegin)
        RollingBack(aTransaction, aOptions.AfterBegin);
}

} // namespace

TApplyPath ChooseApplyPath(TTipoSgdb aKind, const QSqlDatabase& aDb, const TApplyOptions& aOptions) {
    if (aOptions.Path != TApplyPath::Auto) {
        if (!CanTake(aOptions.Path, aKind, aDb, aOptions))
            throw Exception(QStringLiteral("The apply path %1 cannot run on this connection")
                                .arg(QLatin1String(ApplyPathName(aOptions.Path))));
        return aOptions.Path;
    }
    for (TApplyPath path : {TApplyPath::SqliteNative, TApplyPath::PgCopy})
        if (CanTake(path, aKind, aDb, aOptions))
            return path;
    return TApplyPath::ChunkedQt;
}

TApplyPath ApplyPacket(const QSqlDatabase& aDb, TTipoSgdb aKind, const TTableDescriptor& aTable,
                       TMemTable& aRows, const TApplyOptions& aOptions) {
    TWholeRows rows(aRows);
    return ApplyPacket(aDb, aKind, aTable, rows, aOptions);
}

TApplyPath ApplyPacket(const QSqlDatabase& aDb, TTipoSgdb aKind, const TTableDescriptor& aTable,
                       IPacketRows& aRows, const TApplyOptions& aOptions) {
    TApplyPath path = ChooseApplyPath(aKind, aDb, aOptions);
    // The paths that bind from the packet decoded whole: rows given only as a table are decoded
    // here, unless a value is not of its column's own type (never so for a packet read from a
    // request), which only the paths that bind through the table can take as the reference does.
    const TPacketColumns* columns = aRows.Columns();
    TPacketColumns decoded;
    if (!columns && (path == TApplyPath::PgCopy || path == TApplyPath::SqliteNative) &&
        DecodeWhole(aRows, decoded))
        columns = &decoded;
    const TPgCopyForm form = path == TApplyPath::PgCopy && columns ? PgCopyForm(aDb, aTable) : TPgCopyForm{};
    if (path == TApplyPath::PgCopy && !form.Fits)
        path = CanTake(TApplyPath::PgPipeline, aKind, aDb, aOptions) ? TApplyPath::PgPipeline
                                                                     : TApplyPath::ChunkedQt;
    if (path == TApplyPath::SqliteNative && !columns)
        path = TApplyPath::ChunkedQt;
    const int perPrepare = aOptions.ExecutionsPerPrepare;
    // Asked before the transaction: a server without nondeterministic collations fails the
    // question, which must not end the packet's transaction.
    // The per-row path and the set-wise ones do not chunk.
    const TTextKeysAlone alone = path == TApplyPath::PerRow || path == TApplyPath::PgCopy
                                     ? TTextKeysAlone::None
                                     : KindOf(aKind).TextKeysAlone(aDb, aTable);
    TTransaction transaction(aDb, KindOf(aKind));
    Begin(transaction, aOptions);
    // Every parameter is resolved to a packet column before anything runs.
    TRowWindow window(aRows, ChunkPlan(aKind, 0, 0).ReadAhead);
    TPacketValues values(aTable, window, aKind);
    values.SetTextKeysAlone(alone);
    const int rows = aRows.RowCount();
    switch (path) {
    case TApplyPath::PerRow:
        ApplyPerRow(transaction, aDb, aKind, aTable, values, rows, perPrepare);
        break;
    case TApplyPath::SqliteNative:
        ApplySqliteNative(SqliteConnection(aDb), aTable, values, *columns, rows);
        break;
    case TApplyPath::PgPipeline:
        ApplyPgPipeline(PgConnection(aDb), aTable, values, rows);
        break;
    case TApplyPath::PgCopy:
        ApplyPgCopy(PgConnection(aDb), aTable, values, *columns, rows, form.Upsert);
        break;
    default:
        ApplyChunkedQt(transaction, aDb, aKind, aTable, values, rows, perPrepare);
        break;
    }
    // Statements have ended before the commit: SQLite refuses to commit under a running statement.
    if (aOptions.BeforeCommit)
        aOptions.BeforeCommit();
    transaction.Commit();
    return path;
}

qint64 DeletePacket(const QSqlDatabase& aDb, TTipoSgdb aKind, const TTableDescriptor& aTable,
                    TMemTable& aRows, const TApplyOptions& aOptions) {
    TWholeRows rows(aRows);
    return DeletePacket(aDb, aKind, aTable, rows, aOptions);
}

qint64 DeletePacket(const QSqlDatabase& aDb, TTipoSgdb aKind, const TTableDescriptor& aTable,
                    IPacketRows& aRows, const TApplyOptions& aOptions) {
    if (aOptions.Path != TApplyPath::Auto && aOptions.Path != TApplyPath::PerRow &&
        aOptions.Path != TApplyPath::ChunkedQt)
        throw Exception(QStringLiteral("A delete cannot take the apply path %1")
                            .arg(QLatin1String(ApplyPathName(aOptions.Path))));
    const int perPrepare = aOptions.ExecutionsPerPrepare;
    TTransaction transaction(aDb, KindOf(aKind));
    // Without a key the condition would be empty: never a delete of every row.
    if (aTable.Pks.isEmpty())
        throw Exception(QStringLiteral("A delete needs the key columns (\"pks\")"));
    Begin(transaction, aOptions);
    // Every key column is resolved to a packet column before anything runs.
    TRowWindow window(aRows, ChunkPlan(aKind, 0, 0).ReadAhead);
    TPacketValues values(aTable, window, aKind, true);
    const int rows = aRows.RowCount();
    const qint64 deleted = aOptions.Path == TApplyPath::PerRow
                               ? DeletePerRow(transaction, aDb, aKind, aTable, values, rows, perPrepare)
                               : DeleteChunked(transaction, aDb, aKind, aTable, values, rows, perPrepare);
    if (aOptions.BeforeCommit)
        aOptions.BeforeCommit();
    transaction.Commit();
    return deleted;
}

} // namespace kolvane::server
