/*
 * Callers draw numbered tickets under a briefly held inner mutex and sleep until unlock advances
 * the serving number to theirs.
 */
#include "server/u_FairMutex.h"

namespace kolvane::server {

void TFairMutex::lock() {
    std::unique_lock guard(FGuard);
    const std::uint64_t ticket = FNextTicket++;
    FTurn.wait(guard, [&] { return FServing == ticket; });
    FHeld = true;
}

void TFairMutex::unlock() {
    {
        std::lock_guard guard(FGuard);
        FHeld = false;
        ++FServing;
    }
    // Every waiter checks whether its ticket is next; only that one proceeds.
    FTurn.notify_all();
}

bool TFairMutex::try_lock() {
    std::lock_guard guard(FGuard);
    if (FHeld || FNextTicket != FServing)
        return false;
    ++FNextTicket;
    FHeld = true;
    return true;
}

std::uint64_t TFairMutex::Waiting() const {
    std::lock_guard guard(FGuard);
    // With next ticket 8, serving 5 and the mutex held, 8 - 5 - 1 = 2 callers wait.
    return FNextTicket - FServing - (FHeld ? 1 : 0);
}

} // namespace kolvane::server
