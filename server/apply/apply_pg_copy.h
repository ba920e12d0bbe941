#pragma once

#include "server/apply/packet_values.h"

#include <QSqlDatabase>

#include <libpq-fe.h>

namespace kolvane::server {

// Whether the set-wise form of ApplyPgCopy leaves aTable on aDb as the per-row reference leaves it,
// for any packet: a plain table without triggers or rules of its own, whose key columns all exist
// and have an equality that grouping shares; a descriptor with keys and fields, no column named
// twice. Asked outside the packet's transaction; false when the question itself fails.
bool PgCopyFits(const QSqlDatabase& aDb, const TTableDescriptor& aTable);

// What PgCopyFits answers, and whether aTable's keys are moreover exactly a unique index that
// ApplyPgCopy can name as the arbiter of an INSERT ... ON CONFLICT DO UPDATE, or copy new keys
// straight into, with the reference's result (see there). One round trip; asked outside the
// packet's transaction.
struct TPgCopyForm {
    bool Fits = false;
    bool Upsert = false;
};
TPgCopyForm PgCopyForm(const QSqlDatabase& aDb, const TTableDescriptor& aTable);

// The packet copied (COPY ... FROM STDIN, text format) into a temporary table that ends with the
// transaction, then applied set-wise in the same transaction, with the reference's result: keys
// equal under the column's own equality and collation form one group (a key with a NULL part is
// a group of its own, never found); a group whose key finds table rows updates them all with the
// fields of its last row; any other group inserts one row, keys of its first row and fields of its
// last, in packet order. The COPY text is written straight from aColumns (the packet decoded
// whole). aUpsert (TPgCopyForm::Upsert): a packet whose keys have no NULL part and do not repeat is
// applied by one INSERT ... ON CONFLICT DO UPDATE instead. Needs Pq() and a descriptor that
// PgCopyFits.
void ApplyPgCopy(PGconn* aConn, const TTableDescriptor& aTable, TPacketValues& aValues,
                 const TPacketColumns& aColumns, int aRows, bool aUpsert);

} // namespace kolvane::server
