#pragma once

#include "common/u_ParamsDB/u_ParamsDB.h"

namespace kolvane::server {

// How many rows each step of a packet's application takes at once, for a destination kind and a
// table's width. ChunkPlan's comment tells where each bound comes from.
struct TChunkPlan {
    int LookupRows = 1;   // rows per key-lookup statement of the chunked path
    int InsertRows = 1;   // rows per multi-row INSERT; 1 where the kind has no multi-row VALUES
    int DeleteRows = 1;   // rows per DELETE of the chunked delete
    int PipelineRows = 1; // rows per pipelined chunk on PostgreSQL
    int LoadRows = 1;     // rows whose bound values are held at once
    int NativeRows = 1;   // rows per block of SQLite's own statements
    int ReadAhead = 1;    // rows the packet's reader is asked for at least
};

// The plan for aKind, aKeyColumns key columns and aInsertColumns columns per inserted row.
TChunkPlan ChunkPlan(TTipoSgdb aKind, int aKeyColumns, int aInsertColumns);

// Rows of aColumns columns per slice when a packet's rows are read through without being kept.
int CheckSliceRows(int aColumns);

} // namespace kolvane::server
