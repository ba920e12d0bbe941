#pragma once

#include "server/apply/packet_values.h"

#include <sqlite3.h>

namespace kolvane::server {

// SQLite runs in this process: no round trips to save, but the driver's work per statement and per
// parameter is most of the cost. The per-row algorithm itself, on the library's prepared
// statements, is the best form; values are bound straight from aColumns (the packet decoded
// whole), as the driver binds the reference's values. Needs Sq().
void ApplySqliteNative(sqlite3* aDb, const TTableDescriptor& aTable, TPacketValues& aValues,
                       const TPacketColumns& aColumns, int aRows);

} // namespace kolvane::server
