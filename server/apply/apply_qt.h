#pragma once

// The paths that run on the Qt driver's statements: the per-row reference, and the chunked form
// for kinds whose client library the server does not drive itself.

#include "server/apply/apply_transaction.h"
#include "server/apply/packet_values.h"

namespace kolvane::server {

// For each row in packet order: look its key up, then update every row it finds or insert it. One
// statement and one round trip per step: the reference every other path must match. aPerPrepare
// (0: no limit): executions of a statement before it is prepared again.
void ApplyPerRow(TTransaction& aTransaction, const QSqlDatabase& aDb, TTipoSgdb aKind,
                 const TTableDescriptor& aTable, TPacketValues& aValues, int aRows, int aPerPrepare);

// The same result in chunks (ForEachChunk): one key-lookup statement for a chunk of rows, then the
// chunk's writes in packet order, consecutive inserts as one multi-row INSERT where the kind takes it.
void ApplyChunkedQt(TTransaction& aTransaction, const QSqlDatabase& aDb, TTipoSgdb aKind,
                    const TTableDescriptor& aTable, TPacketValues& aValues, int aRows, int aPerPrepare);

// The reference delete: one DELETE per packet row, in packet order, with the key condition and the
// key binding of the one-row lookup. Answers the rows deleted.
qint64 DeletePerRow(TTransaction& aTransaction, const QSqlDatabase& aDb, TTipoSgdb aKind,
                    const TTableDescriptor& aTable, TPacketValues& aValues, int aRows, int aPerPrepare);

// The same rows deleted a chunk at a time.
qint64 DeleteChunked(TTransaction& aTransaction, const QSqlDatabase& aDb, TTipoSgdb aKind,
                     const TTableDescriptor& aTable, TPacketValues& aValues, int aRows, int aPerPrepare);

} // namespace kolvane::server
