#pragma once

#include "common/u_ParamsDB/u_ParamsDB.h"
#include "server/apply/packet_rows.h"
#include "server/apply/packet_sql.h"

#include <QSqlDatabase>

#include <functional>

namespace kolvane::server {

// The ways a packet can be applied; each leaves the table the per-row reference leaves.
enum class TApplyPath {
    Auto,         // ChooseApplyPath's choice for the connection
    PerRow,       // for each row in packet order: its key looked up, then an update of every row it
                  // finds or an insert; one statement and one round trip per step: the reference
    ChunkedQt,    // the same in chunks on the driver's statements: one key lookup for a chunk of
                  // rows, then the chunk's writes in packet order, consecutive inserts as one
                  // multi-row INSERT where the kind takes it
    PgPipeline,   // PostgreSQL: each chunk's lookups, then its writes, pipelined on the driver's
                  // connection, statements prepared once per packet
    PgCopy,       // PostgreSQL: the packet copied into a temporary table and applied set-wise in the
                  // same transaction, or, where the keys are exactly a unique index and none
                  // repeats or has a NULL part, copied straight into the table (new keys only) or
                  // applied by one INSERT ... ON CONFLICT; a table or descriptor that the set-wise
                  // form cannot match exactly (PgCopyFits) takes the pipeline instead, or the
                  // chunked path where the pipeline cannot run. Bound from the packet decoded whole.
    SqliteNative, // SQLite: the per-row algorithm on the library's own statements, bound straight
                  // from the packet decoded whole
};

// The name of a path, for messages and test names.
const char* ApplyPathName(TApplyPath aPath);

struct TApplyOptions {
    // The path to take; Auto lets ChooseApplyPath decide. A forced path that cannot run on the
    // connection fails the packet before anything runs.
    TApplyPath Path = TApplyPath::Auto;
    // How often a prepared statement may run before it is prepared again (0: no limit), for
    // servers that would otherwise switch it to a generic plan; such a connection takes the
    // driver's statements, never a path that prepares once per packet.
    int ExecutionsPerPrepare = 0;
    // Runs inside the transaction right after it began, before any statement of the packet.
    std::function<void()> AfterBegin;
    // Runs after the last write and before the commit.
    // An exception from either rolls the packet back.
    std::function<void()> BeforeCommit;
};

// The path a packet takes on aDb (of kind aKind) under aOptions: the forced one, checked (raises
// kolvane::Exception when it cannot run there), or for Auto the fastest the connection allows:
// SQLite's own statements, PostgreSQL's COPY when the driver's libpq is at hand, otherwise the
// driver's statements in chunks.
TApplyPath ChooseApplyPath(TTipoSgdb aKind, const QSqlDatabase& aDb, const TApplyOptions& aOptions);

// Applies the rows of aRows to aTable on aDb (of kind aKind) in one transaction: a row whose key
// finds rows updates them all, any other row is inserted; a key with a NULL part finds nothing.
// Every value is bound; only the descriptor's validated names reach the SQL. On the first failure
// the transaction is rolled back and kolvane::Exception carries the database's message. SQLite's
// transaction takes the write lock when it begins (BEGIN IMMEDIATE), so a second writer waits
// for it on the busy time-out instead of failing once it has read. Answers the path taken (for
// PgCopy, the one it fell back to when it did).
TApplyPath ApplyPacket(const QSqlDatabase& aDb, TTipoSgdb aKind, const TTableDescriptor& aTable,
                       TMemTable& aRows, const TApplyOptions& aOptions = {});
// The same, reading the rows as it goes and dropping those it is done with. An error raised by
// aRows rolls the packet back like a database error.
TApplyPath ApplyPacket(const QSqlDatabase& aDb, TTipoSgdb aKind, const TTableDescriptor& aTable,
                       IPacketRows& aRows, const TApplyOptions& aOptions = {});

// Deletes from aTable on aDb (of kind aKind), in one transaction, for each row of aRows in packet
// order, the table rows whose key equals that row's key: the packet columns aTable.Pks names (the
// descriptor's fields are not used), bound and compared exactly as ApplyPacket's key lookup. A key
// with a NULL part deletes nothing; a key that finds no row is not an error. Answers the rows the
// database reports deleted. TApplyPath::PerRow runs one DELETE per row (the reference); ChunkedQt
// (and Auto) one per chunk of rows ("k IN (...)" for one key column, an OR of the rows' key
// conditions for several), with the same result and count; other paths fail. Failures, the
// transaction and the options as ApplyPacket; an empty aTable.Pks fails before anything runs.
qint64 DeletePacket(const QSqlDatabase& aDb, TTipoSgdb aKind, const TTableDescriptor& aTable,
                    TMemTable& aRows, const TApplyOptions& aOptions = {});
qint64 DeletePacket(const QSqlDatabase& aDb, TTipoSgdb aKind, const TTableDescriptor& aTable,
                    IPacketRows& aRows, const TApplyOptions& aOptions = {});

} // namespace kolvane::server
