#pragma once

#include "common/u_ParamsDB/u_ParamsDB.h"

#include <QSqlDatabase>
#include <QString>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>

namespace kolvane::server {

// Who may work on which destination at once inside this process. Packets for different tables,
// or different destinations, run side by side; packets for one table of one destination go one at
// a time, in the order they asked (first come, first served), and each destination has at most a
// few connections open at once. Waiting has no time limit of its own: the destination's time
// limits bound each holder. Entries exist only while someone holds or waits for them, so names
// that requests make up cannot grow the tables.
class TDestinationLocks {
public:
    // A turn held until the object ends. Movable, not copyable; an empty one holds nothing.
    class TTurn {
    public:
        TTurn() = default;
        TTurn(TTurn&& aOther) noexcept;
        TTurn& operator=(TTurn&& aOther) noexcept;
        ~TTurn();
        TTurn(const TTurn&) = delete;
        TTurn& operator=(const TTurn&) = delete;

    private:
        friend class TDestinationLocks;
        TTurn(TDestinationLocks* aOwner, QString aKey) : FOwner(aOwner), FKey(std::move(aKey)) {}
        TDestinationLocks* FOwner = nullptr;
        QString FKey;
    };

    // The turn of aTable on aDestination (keys as DestinationKey and TableKey make them).
    TTurn Table(const QString& aDestination, const QString& aTable);
    // One of aLimit connections to aDestination (at least 1).
    TTurn Connection(const QString& aDestination, int aLimit);

    // Callers waiting now (holders not counted), for the status of a run and for tests.
    std::uint64_t TableWaiting(const QString& aDestination, const QString& aTable) const;
    std::uint64_t ConnectionWaiting(const QString& aDestination) const;
    // Holders now.
    int TableHolders(const QString& aDestination, const QString& aTable) const;
    int ConnectionHolders(const QString& aDestination) const;

private:
    // A first-come, first-served counting semaphore: ticket t enters once every ticket before it
    // has entered and fewer than Limit are inside.
    struct TEntry {
        std::condition_variable Turn;
        std::uint64_t NextTicket = 0; // the ticket the next caller draws
        std::uint64_t Entered = 0;    // tickets that have entered so far
        int Inside = 0;
        int Limit = 1;
        int Users = 0; // inside and waiting: the entry goes when it reaches 0
    };

    TTurn Enter(const QString& aKey, int aLimit);
    void Leave(const QString& aKey);
    std::uint64_t WaitingFor(const QString& aKey) const;
    int InsideOf(const QString& aKey) const;

    mutable std::mutex FGuard;
    std::map<QString, TEntry> FEntries;
};

// The process-wide locks of the database routes.
TDestinationLocks& DestinationLocks();

// The destination aParams names, as one text: the kind's family (Firebird and InterBase are one),
// then for SQLite the file's canonical path, for the others the host as the server reaches it,
// the port (the kind's default for none) and the database. Two spellings of one database may
// still give two texts; the lock the destination itself holds (DestinationLockSql) covers them.
QString DestinationKey(const iParamsDB& aParams);

// aTable (a descriptor's "teble_name") as aKind resolves it, as one text: its catalogue names,
// ASCII case folded where the kind ignores it (SQLite, MySQL, SQL Server).
QString TableKey(TTipoSgdb aKind, const QString& aTable);

// Takes, on aDb (a destination of kind aKind, connected, no transaction begun), the lock that the
// destination itself holds for aTable until the connection ends, so that packets of one table sent
// through several servers never overlap: PostgreSQL an advisory lock on the table's identity,
// MariaDB and MySQL a named lock. The wait is bounded by aTimeout seconds (0: none), the
// connection's statement time-out; a lock not obtained raises kolvane::Exception with the database's message.
// SQLite's transactions take its write lock from their start, which is the same for the whole
// database; Firebird, InterBase and SQL Server take none here (their own row locks then keep two
// packets' writes to one key apart, the later failing instead of waiting).
void TakeDestinationLock(const QSqlDatabase& aDb, TTipoSgdb aKind, const QString& aTable, int aTimeout);

// Connections one destination may have open at once for aKind when the settings allow aLimit:
// SQLite takes one writer at a time, so its packets wait here rather than on its busy time-out.
int ConnectionLimit(TTipoSgdb aKind, int aLimit);

} // namespace kolvane::server
