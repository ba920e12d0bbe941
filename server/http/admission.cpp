#include "server/http/admission.h"

#include <algorithm>

namespace kolvane::server {

namespace {
constexpr std::chrono::seconds kEvictAfter{1};
} // namespace

TAdmission::TAdmission(TLimits aLimits) : FLimits(aLimits) {
    FLimits.MaxWorkers = std::max(1, FLimits.MaxWorkers);
    FLimits.MaxPending = std::max(1, FLimits.MaxPending);
}

void TAdmission::Move(TEntry& aEntry, TState aState) {
    const auto count = [this](TState aOf) -> int* {
        return aOf == TState::Pending ? &FPending : aOf == TState::Worker ? &FWorkers : nullptr;
    };
    if (int* from = count(aEntry.State))
        --*from;
    if (int* to = count(aState))
        ++*to;
    aEntry.State = aState;
}

void TAdmission::SetWaiting(TEntry& aEntry, bool aWaiting) {
    if (aEntry.Waiting != aWaiting)
        FWaiting += aWaiting ? 1 : -1;
    aEntry.Waiting = aWaiting;
}

TAdmission::TArrival TAdmission::Arrive(TId aId, const QString& aPeer, TClock::time_point aNow) {
    TArrival arrival;
    if (FPending >= FLimits.MaxPending) {
        const TClock::time_point cutoff = aNow - kEvictAfter;
        TId oldest = 0;
        TEntry* chosen = nullptr;
        for (auto& [id, entry] : FEntries) {
            if (entry.State == TState::Pending && entry.ReadingHeader && entry.HeaderSince <= cutoff &&
                (!chosen || entry.HeaderSince < chosen->HeaderSince)) {
                oldest = id;
                chosen = &entry;
            }
        }
        if (!chosen)
            return arrival;
        Move(*chosen, TState::Uncounted);
        arrival.Evict = oldest;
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
    if (aReading && !entry.ReadingHeader)
        entry.HeaderSince = aNow;
    entry.ReadingHeader = aReading;
}

TAdmission::TWorkerSlot TAdmission::TakeWorker(TId aId) {
    const auto it = FEntries.find(aId);
    if (it == FEntries.end() || it->second.State == TState::Uncounted)
        return TWorkerSlot::Refused;
    TEntry& entry = it->second;
    if (entry.State == TState::Worker)
        return TWorkerSlot::Granted;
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
    SetWaiting(it->second, false);
    Move(it->second, TState::Uncounted);
    FEntries.erase(it);
}

} // namespace kolvane::server
