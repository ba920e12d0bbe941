#pragma once

#include "common/u_ParamsDB/u_ParamsDB.h"
#include "server/apply/packet_rows.h"
#include "server/apply/packet_sql.h"

#include <QSqlDatabase>

#include <functional>

namespace kolvane::server {

enum class TApplyMode {
    // For each row in packet order: look its key up, then update every row it finds or insert
    // it. One statement and one round trip per step: the reference.
    PerRow,
    // The same result in chunks: one key-lookup statement for a chunk of rows, then the chunk's
    // writes in packet order, consecutive inserts as one multi-row INSERT where the kind takes it;
    // PostgreSQL pipelines every statement of a chunk through its client library.
    SetBased
};

// Applies the rows of aRows to aTable on aDb (of kind aKind) in one transaction: a row whose key
// finds rows updates them all, any other row is inserted; a key with a NULL part finds nothing.
// Every value is bound; only the descriptor's validated names reach the SQL. On the first failure
// the transaction is rolled back and kolvane::Exception carries the database's message.
// aExecutionsPerPrepare (0: no limit) is how often a prepared statement may run before it is
// prepared again, for databases that would otherwise switch it to a generic plan; such a
// connection takes the driver's statements instead of PostgreSQL's pipeline. aBeforeCommit runs
// after the last write and before the commit; an exception from it rolls the packet back.
void ApplyPacket(const QSqlDatabase& aDb, TTipoSgdb aKind, const TTableDescriptor& aTable, TMemTable& aRows,
                 TApplyMode aMode, int aExecutionsPerPrepare = 0,
                 const std::function<void()>& aBeforeCommit = {});
// The same, reading the rows as it goes and dropping those it is done with. An error raised by
// aRows rolls the packet back like a database error.
void ApplyPacket(const QSqlDatabase& aDb, TTipoSgdb aKind, const TTableDescriptor& aTable, IPacketRows& aRows,
                 TApplyMode aMode, int aExecutionsPerPrepare = 0,
                 const std::function<void()>& aBeforeCommit = {});

// Deletes from aTable on aDb (of kind aKind), in one transaction, for each row of aRows in packet
// order, the table rows whose key equals that row's key: the packet columns aTable.Pks names (the
// descriptor's fields are not used), bound and compared exactly as ApplyPacket's key lookup. A key
// with a NULL part deletes nothing; a key that finds no row is not an error. Answers the rows the
// database reports deleted. TApplyMode::PerRow runs one DELETE per row (the reference);
// TApplyMode::SetBased one per chunk of rows ("k IN (...)" for one key column, an OR of the rows'
// key conditions for several), with the same result and count. Failures, aExecutionsPerPrepare and
// aBeforeCommit as ApplyPacket; an empty aTable.Pks fails before anything runs.
qint64 DeletePacket(const QSqlDatabase& aDb, TTipoSgdb aKind, const TTableDescriptor& aTable,
                    TMemTable& aRows, TApplyMode aMode, int aExecutionsPerPrepare = 0,
                    const std::function<void()>& aBeforeCommit = {});
qint64 DeletePacket(const QSqlDatabase& aDb, TTipoSgdb aKind, const TTableDescriptor& aTable,
                    IPacketRows& aRows, TApplyMode aMode, int aExecutionsPerPrepare = 0,
                    const std::function<void()>& aBeforeCommit = {});

} // namespace kolvane::server
