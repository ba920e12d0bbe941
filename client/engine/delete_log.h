#pragma once

// Reading the source's delete log: the keys of deleted rows that capture recorded, waiting to be
// sent to the destination.

#include "common/u_ParamsDB/u_ParamsDB.h"

#include <QSqlDatabase>
#include <QString>
#include <QStringList>

#include <vector>

namespace kolvane {
class TMemTable;
}

namespace kolvane::client {

// The log is capture set-up's (kCaptureLogTable, see capture.h): seq, table_name, key_values.

// Whether aDb has the delete log.
bool DeleteLogExists(const QSqlDatabase& aDb);

// The highest seq of aTable's entries (0 when there are none), and how many of its entries have
// a seq above aAfter.
qint64 LastDeleteSeq(const QSqlDatabase& aDb, const QString& aTable);
qint64 DeletesAfter(const QSqlDatabase& aDb, const QString& aTable, qint64 aAfter);

// An empty table with the columns aPks of aTable as a packet reads them, typed as the source
// types them: a delete packet's columns.
void DeleteKeyColumns(const QSqlDatabase& aDb, TTipoSgdb aKind, const QString& aTable,
                      const QStringList& aPks, TMemTable& aKeys);

// Up to aLimit of aTable's entries with seq at most aUpTo, oldest first: their seqs into aSeqs
// and their keys appended to aKeys (made by DeleteKeyColumns). Raises when an entry's keys do not
// fit the columns, naming its seq.
void ReadDeletes(const QSqlDatabase& aDb, TTipoSgdb aKind, const QString& aTable, qint64 aUpTo, int aLimit,
                 std::vector<qint64>& aSeqs, TMemTable& aKeys);

// Removes the entries aSeqs, in one transaction.
void RemoveDeletes(const QSqlDatabase& aDb, const std::vector<qint64>& aSeqs);

} // namespace kolvane::client
