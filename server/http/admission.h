#pragma once

#include <QString>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>

namespace kolvane::server {

// Which connections the host takes in and which it serves at once. It counts the connections
// without a worker slot (pending: new ones, and ones that only asked for light routes) and those
// with one (workers), and chooses the connection to close when a new one finds no room. Pure
// bookkeeping over connection ids: the host calls it under its own lock, and waits and closes
// connections itself.
class TAdmission {
public:
    using TClock = std::chrono::steady_clock;
    using TId = std::uint64_t;

    struct TLimits {
        int MaxWorkers = 256; // at least 1 is used
        int MaxPending = 64;  // at least 1 is used
    };

    struct TArrival {
        // Counted from now on. False: nothing changed, the connection waits and asks again.
        bool Admitted = false;
        // A connection closed to make room: no longer counted, the host ends it.
        std::optional<TId> Evict;
    };

    enum class TWorkerSlot {
        Granted, // the connection holds a worker slot (it may have held it already)
        Wait,    // all are taken: it counts as waiting until it gets one or leaves
        Refused  // it was evicted and must end
    };

    explicit TAdmission(TLimits aLimits);

    // A new connection aId from the address aPeer, which waits for its first request header.
    // At the cap of pending connections, one that waits for a header is evicted at once: of the
    // address holding the most of those, the one that has waited longest. Idle connections so
    // never keep a new one waiting, a flood from one address closes its own connections rather
    // than others', and a peer that sends its header at once is past it long before its turn.
    // Only when none waits for a header does the new connection wait.
    TArrival Arrive(TId aId, const QString& aPeer, TClock::time_point aNow);
    // The connection waits for (the rest of) a request header, or no longer does. Only a
    // connection waiting for one may be evicted; its wait starts anew with each request.
    void SetReadingHeader(TId aId, bool aReading, TClock::time_point aNow);
    TWorkerSlot TakeWorker(TId aId);
    // The connection ended; its slot, pending or worker, is free.
    void Leave(TId aId);

    int Pending() const { return FPending; }
    int Workers() const { return FWorkers; }
    int WaitingForWorker() const { return FWaiting; }

private:
    // Uncounted: evicted, or not yet admitted.
    enum class TState { Uncounted, Pending, Worker };
    struct TEntry {
        QString Peer;
        TState State = TState::Uncounted;
        bool ReadingHeader = true;
        bool Waiting = false; // asked for a worker slot and got none yet
        TClock::time_point HeaderSince;
    };
    // The connection Arrive evicts, if any.
    std::optional<TId> ToEvict() const;
    // The one place the counts change.
    void Move(TEntry& aEntry, TState aState);
    void SetWaiting(TEntry& aEntry, bool aWaiting);

    TLimits FLimits;
    std::map<TId, TEntry> FEntries;
    int FPending = 0;
    int FWorkers = 0;
    int FWaiting = 0;
};

} // namespace kolvane::server
