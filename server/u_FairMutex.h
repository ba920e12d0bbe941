#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace kolvane::server {

// A mutex that callers acquire in the order they asked for it (a ticket lock): a request that has
// waited longest enters first, so none can be overtaken for ever. Meets the Lockable requirements
// (std::lock_guard, std::unique_lock). Not recursive.
class TFairMutex {
public:
    void lock();
    void unlock();
    // Takes the mutex only when nobody holds it and nobody waits for it.
    bool try_lock();

    // Callers waiting for the mutex now (the holder not counted).
    std::uint64_t Waiting() const;

private:
    mutable std::mutex FGuard;
    std::condition_variable FTurn;
    std::uint64_t FNextTicket = 0; // the ticket the next caller draws
    std::uint64_t FServing = 0;    // the ticket whose holder may enter (or is inside)
    bool FHeld = false;
};

} // namespace kolvane::server
