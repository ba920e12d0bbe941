#include "server/apply/chunk_plan.h"

#include "server/apply/kind.h"

#include <algorithm>

namespace kolvane::server {

namespace {

// Values held at once while a packet is applied or checked: a chunk's values (a few copies of each)
// stay small beside even a packet of NULLs, whose cells take one byte each on the wire.
constexpr int kCells = 8192;

} // namespace

// Every bound of the plan, and why:
// - A statement of several rows carries rows × width values: at most the kind's parameter limit
//   (PostgreSQL's protocol counts 65,535, MySQL's placeholders 65,535, SQLite 32,766; Firebird's
//   64 KB of statement text and 1,500 values in an IN list allow some 500).
// - Beyond 500 rows a statement saves nothing more: its round trip is already a small part of its
//   time, while its text and its planning keep growing.
// - A key lookup of several rows is a compound SELECT, one branch per row: SQLite takes at most
//   500 branches (400 kept), Firebird 255 contexts per statement (200 kept).
// - A delete of several rows with more than one key column is an OR of conditions: SQLite's
//   expression depth (1,000) and Firebird's contexts keep that at 200.
// - A pipelined chunk on PostgreSQL is 500 rows: its results stay well inside the socket buffers,
//   so the server never waits for the client to read while the client is still sending.
// - The bound values of at most 8,192 cells are held at once, at least one row.
// - SQLite's own statements run in blocks of 1,000 rows (no round trips to save: the block only
//   bounds the values held).
// - The packet's reader is asked for at least 64 rows at a time: fewer calls into it row by row.
TChunkPlan ChunkPlan(TTipoSgdb aKind, int aKeyColumns, int aInsertColumns) {
    constexpr int kRows = 500;
    const TKindLimits limits = KindOf(aKind).Limits();
    const int keys = std::max(aKeyColumns, 1);
    const int width = std::max(aInsertColumns, 1);
    const auto bounded = [&](int aBound, int aPerRow) {
        if (limits.MaxValues <= 0)
            return 1;
        return std::max(1, std::min({kRows, aBound > 0 ? aBound : kRows, limits.MaxValues / aPerRow}));
    };
    TChunkPlan plan;
    plan.LookupRows = bounded(limits.MaxSelects, keys);
    plan.InsertRows = limits.MultiRowValues ? bounded(0, width) : 1;
    plan.DeleteRows = bounded(limits.MaxTerms, keys);
    plan.PipelineRows = kRows;
    plan.LoadRows = std::max(1, kCells / std::max({1, aInsertColumns, aKeyColumns}));
    plan.NativeRows = std::min(1000, plan.LoadRows);
    plan.ReadAhead = 64;
    return plan;
}

int CheckSliceRows(int aColumns) {
    return std::max(1, kCells / std::max(1, aColumns));
}

} // namespace kolvane::server
