#pragma once

// Marking a sent packet's rows at the source, so that no change made while the packet was in
// flight is ever hidden by the mark.

#include "common/u_ParamsDB/u_ParamsDB.h"

#include <QByteArray>
#include <QSet>
#include <QSqlDatabase>
#include <QString>

#include <optional>
#include <vector>

namespace kolvane {
class TDataSet;
class TJsonObject;
struct TQueryLoadOptions;
class TStoredRows;
} // namespace kolvane

namespace kolvane::client {

// The UPDATE that marks one sent row: "UPDATE <table> SET <ctrl> = 1 WHERE  <pk1> = ? AND  <pk2> = ?"
// with every name quoted as aKind quotes (common/database/sql_names.h). Parameters are positional,
// one per key in "pks" order: key names may contain "$", where named placeholders would stop.
QString MarkRowsSql(TTipoSgdb aKind, const TJsonObject& aObject, const QString& aFieldCtrl);
// The UPDATE that marks aRows rows at once: "UPDATE <table> SET <ctrl> = 1 WHERE <key> IN (?, ...)"
// for one key, "... WHERE (<k1> = ? AND <k2> = ?) OR (...)" for several; parameters row by row in
// "pks" order. A key with a NULL part matches nothing, as with the one-row statement.
QString MarkChunkSql(TTipoSgdb aKind, const TJsonObject& aObject, const QString& aFieldCtrl, int aRows);
// Rows per statement of MarkChunkSql for aKeyCount key columns.
int MarkChunkRows(int aKeyCount);

enum class TMarkMode {
    PerRow,  // one row per statement: the reference
    SetBased // chunks of rows per statement
};

// How a packet was read from the source: marking reads its rows again the same way.
struct TPacketRead {
    QString Table;                              // as the packet's SELECT names it (quoted)
    QString SelectList;                         // the packet's select list
    const TQueryLoadOptions* Options = nullptr; // how its rows were loaded; none: the defaults
    TTipoSgdb Kind = tpSQLite;
};

struct TMarkResult {
    int Marked = 0;  // rows the database reports marked
    int Changed = 0; // packet rows left unsent because their row changed after it was read
    int Missing = 0; // packet rows whose key no longer finds an unsent row
    // The keys of those rows, as PacketKeys gives them.
    QSet<QByteArray> MissingKeys;
};

// The keys (columns aPks) of aRows' rows, each as an exact identity of the values read: equal for
// two reads of the same stored key.
QSet<QByteArray> PacketKeys(TDataSet& aRows, const QStringList& aPks);

// The smallest and the largest value of the first key column of aRows that holds integers; none
// when no key column does, or it holds only NULLs.
struct TKeyRange {
    QString Key; // as "pks" names it
    qint64 Low = 0;
    qint64 High = 0;
};
std::optional<TKeyRange> IntegerKeyRange(TDataSet& aRows, const QStringList& aPks);

// Whether every row of aRows holds, in aRange's key column, an integer outside aRange (none NULL):
// then none of aRows' keys is one of the keys whose values in that column aRange spans.
bool OutsideKeyRange(const TDataSet& aRows, const TKeyRange& aRange);

// Copies into aKept (closed, without fields) the fields of aRows and, in their order, at most
// aLimit of its rows whose key (as PacketKeys gives it) is none of aKeys; aKeptRows, when given,
// receives their record numbers in aRows (from 0).
void CopyRowsOutside(TDataSet& aRows, const QStringList& aPks, const QSet<QByteArray>& aKeys, int aLimit,
                     TDataSet& aKept, std::vector<int>* aKeptRows = nullptr);

// Sets the control field of the packet's rows (aRows, as read by aRead) to 1 in one transaction,
// but only for rows that still hold exactly what was sent: the rows the keys find are read again
// the same way under a write lock (row locks; SQLite's write lock), compared value by value with
// the packet, and only keys whose every unsent row is unchanged are marked. A row changed in
// flight stays 0 and goes in a later packet. On any failure the transaction is rolled back, so
// the packet stays unmarked as a whole, and the error is raised.
// aStored: for a SQLite source, the packet's rows as stored when they were read (one per row of
// aRows, in their order; LoadFromSqlite), which lets the mark see a packet left as it was without
// loading its rows again.
TMarkResult MarkPacketRows(const QSqlDatabase& aDatabase, const TPacketRead& aRead,
                           const TJsonObject& aObject, const QString& aFieldCtrl, TDataSet& aRows,
                           TMarkMode aMode, const TStoredRows* aStored = nullptr);

} // namespace kolvane::client
