/*
 * Keeps one entry per connection id and derives three counts from the entries: pending, workers
 * and waiting. A connection enters through Arrive, may move from pending to worker in TakeWorker,
 * and is removed by Leave. An evicted one keeps its entry, uncounted, until Leave is called for
 * it, which is how TakeWorker knows to refuse it.
 */
#include "server/http/admission.h"

#include <QHash>

#include <algorithm>

namespace kolvane::server {

// A cap of 0 would make Arrive or TakeWorker turn every connection away, so both are raised to 1.
TAdmission::TAdmission(TLimits aLimits) : FLimits(aLimits) {
    FLimits.MaxWorkers = std::max(1, FLimits.MaxWorkers);
    FLimits.MaxPending = std::max(1, FLimits.MaxPending);
}

void TAdmission::Move(TEntry& aEntry, TState aState) {
    const auto count = [this](TState aOf) -> int* {
        return aOf == TState::Pending ? &FPending : aOf == TState::Worker ? &FWorkers : nullptr;
    };
    // Uncounted has no counter, so moving out of it only adds and moving into it only subtracts.
    if (int* from = count(aEntry.State))
        --*from;
    if (int* to = count(aState))
        ++*to;
    aEntry.State = aState;
}

// The count changes only when the flag flips, so a connection that asks for a slot repeatedly is
// counted once.
void TAdmission::SetWaiting(TEntry& aEntry, bool aWaiting) {
    if (aEntry.Waiting != aWaiting)
        FWaiting += aWaiting ? 1 : -1;
    aEntry.Waiting = aWaiting;
}

std::optional<TAdmission::TId> TAdmission::ToEvict() const {
    QHash<QString, int> waiting; // connections waiting for a header, per address
    for (const auto& [id, entry] : FEntries)
        if (entry.State == TState::Pending && entry.ReadingHeader)
            ++waiting[entry.Peer];
    std::optional<TId> chosen;
    int chosenCount = 0;
    TClock::time_point chosenSince;
    for (const auto& [id, entry] : FEntries) {
        if (entry.State != TState::Pending || !entry.ReadingHeader)
            continue;
        const int count = waiting.value(entry.Peer);
        // The larger group loses first and age breaks ties: if one address has 5 waiting and
        // another 3, the oldest of the 5 is chosen.
        if (!chosen || count > chosenCount || (count == chosenCount && entry.HeaderSince < chosenSince)) {
            chosen = id;
            chosenCount = count;
            chosenSince = entry.HeaderSince;
        }
    }
    return chosen;
}

TAdmission::TArrival TAdmission::Arrive(TId aId, const QString& aPeer, TClock::time_point aNow) {
    TArrival arrival;
    // With a cap of 64 and 64 pending, the eviction brings the count to 63 and the newcomer back
    // to 64. With nobody to evict it returns before an entry is made, so the same id can arrive
    // again later.
    if (FPending >= FLimits.MaxPending) {
        arrival.Evict = ToEvict();
        if (!arrival.Evict)
            return arrival;
        Move(FEntries[*arrival.Evict], TState::Uncounted);
    }
    TEntry& entry = FEntries[aId];
    entry.Peer = aPeer;
    entry.HeaderSince = aNow;
    Move(entry, TState::Pending);
    arrival.Admitted = true;
    return arrival;
}

void TAdmission::SetReadingHeader(TId aId, bool aReading, TClock::time_point aNow) {
    const auto it = FEntries.find(aId);
    if (it == FEntries.end())
        return;
    TEntry& entry = it->second;
    // Only the change from not reading to reading restarts the clock; repeating true cannot make a
    // slow connection look younger.
    if (aReading && !entry.ReadingHeader)
        entry.HeaderSince = aNow;
    entry.ReadingHeader = aReading;
}

TAdmission::TWorkerSlot TAdmission::TakeWorker(TId aId) {
    const auto it = FEntries.find(aId);
    if (it == FEntries.end() || it->second.State == TState::Uncounted)
        return TWorkerSlot::Refused;
    TEntry& entry = it->second;
    entry.ReadingHeader = false; // it asks with a whole header in
    if (entry.State == TState::Worker)
        return TWorkerSlot::Granted;
    // The slot is not reserved: the caller must call TakeWorker again once one is free. A granted
    // slot is held until Leave.
    if (FWorkers >= FLimits.MaxWorkers) {
        SetWaiting(entry, true);
        return TWorkerSlot::Wait;
    }
    SetWaiting(entry, false);
    Move(entry, TState::Worker);
    return TWorkerSlot::Granted;
}

void TAdmission::Leave(TId aId) {
    const auto it = FEntries.find(aId);
    if (it == FEntries.end())
        return;
    // Both counts are settled before the entry is erased. For an evicted connection Move changes
    // nothing, so its pending place is not freed twice.
    SetWaiting(it->second, false);
    Move(it->second, TState::Uncounted);
    FEntries.erase(it);
}

} // namespace kolvane::server
