#pragma once

#include "server/apply/packet_values.h"

#include <libpq-fe.h>

namespace kolvane::server {

// The chunked path on PostgreSQL's own connection: per chunk (ForEachChunk), every key lookup
// pipelined, then every write in packet order pipelined, statements prepared once per packet
// (which only a server that keeps them from generic plans can take). Needs Pq().
void ApplyPgPipeline(PGconn* aConn, const TTableDescriptor& aTable, TPacketValues& aValues, int aRows);

} // namespace kolvane::server
