// Who the host takes in and serves: the counts of pending connections and worker slots, and the
// choice of the connection closed to make room. No sockets: connection ids and a clock of our own.

#include "server/http/admission.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

using namespace kolvane::server;
using namespace std::chrono_literals;

namespace {

using TId = TAdmission::TId;
using TSlot = TAdmission::TWorkerSlot;

const TAdmission::TClock::time_point kStart{std::chrono::hours(1)};
const QString kPeer = QStringLiteral("127.0.0.1");

struct TCounts {
    int Pending, Workers, Waiting;
    bool operator==(const TCounts&) const = default;
};

TCounts CountsOf(const TAdmission& aAdmission) {
    return {aAdmission.Pending(), aAdmission.Workers(), aAdmission.WaitingForWorker()};
}

void PrintTo(const TCounts& aCounts, std::ostream* aOut) {
    *aOut << "pending " << aCounts.Pending << ", workers " << aCounts.Workers << ", waiting "
          << aCounts.Waiting;
}

} // namespace

TEST(Admission, CountsAConnectionFromArrivalThroughItsWorkerSlotToItsEnd) {
    TAdmission admission({.MaxWorkers = 4, .MaxPending = 4});
    ASSERT_TRUE(admission.Arrive(1, kPeer, kStart).Admitted);
    ASSERT_TRUE(admission.Arrive(2, kPeer, kStart).Admitted);
    EXPECT_EQ(CountsOf(admission), (TCounts{2, 0, 0}));

    admission.SetReadingHeader(1, false, kStart);
    EXPECT_EQ(admission.TakeWorker(1), TSlot::Granted);
    EXPECT_EQ(CountsOf(admission), (TCounts{1, 1, 0}));
    // Its later requests keep the slot it has.
    EXPECT_EQ(admission.TakeWorker(1), TSlot::Granted);
    EXPECT_EQ(CountsOf(admission), (TCounts{1, 1, 0}));

    admission.Leave(1);
    EXPECT_EQ(CountsOf(admission), (TCounts{1, 0, 0}));
    admission.Leave(2);
    admission.Leave(2); // a second end changes nothing
    EXPECT_EQ(CountsOf(admission), (TCounts{0, 0, 0}));
    EXPECT_EQ(admission.TakeWorker(2), TSlot::Refused) << "a connection that ended";
}

TEST(Admission, AtThePendingCapTheLongestWaitingIsEvictedAtOnce) {
    TAdmission admission({.MaxWorkers = 4, .MaxPending = 3});
    for (TId id = 1; id <= 3; ++id)
        ASSERT_TRUE(admission.Arrive(id, kPeer, kStart + id * 10ms).Admitted);

    const TAdmission::TArrival arrival = admission.Arrive(4, kPeer, kStart + 35ms);
    EXPECT_TRUE(arrival.Admitted);
    EXPECT_EQ(arrival.Evict, TId(1));
    EXPECT_EQ(CountsOf(admission), (TCounts{3, 0, 0}));
    // The evicted one is no longer counted: its end frees nothing, and it gets no worker slot.
    EXPECT_EQ(admission.TakeWorker(1), TSlot::Refused);
    admission.Leave(1);
    EXPECT_EQ(CountsOf(admission), (TCounts{3, 0, 0}));

    EXPECT_EQ(admission.Arrive(5, kPeer, kStart + 36ms).Evict, TId(2));
    EXPECT_EQ(admission.Arrive(6, kPeer, kStart + 37ms).Evict, TId(3));
    EXPECT_EQ(admission.Arrive(7, kPeer, kStart + 38ms).Evict, TId(4));
}

TEST(Admission, OnlyAConnectionWaitingForAHeaderIsEvictedAndItsWaitStartsWithEachRequest) {
    TAdmission admission({.MaxWorkers = 1, .MaxPending = 3});
    ASSERT_TRUE(admission.Arrive(1, kPeer, kStart).Admitted);
    ASSERT_TRUE(admission.Arrive(2, kPeer, kStart + 100ms).Admitted);
    ASSERT_TRUE(admission.Arrive(3, kPeer, kStart + 200ms).Admitted);
    // 1 has its header in (and waits for a worker slot, say).
    admission.SetReadingHeader(1, false, kStart + 10ms);
    // 2 asked for a light route and waits for its next header: since then, not since it came.
    admission.SetReadingHeader(2, false, kStart + 150ms);
    admission.SetReadingHeader(2, true, kStart + 300ms);

    TAdmission::TArrival arrival = admission.Arrive(4, kPeer, kStart + 400ms);
    EXPECT_TRUE(arrival.Admitted);
    EXPECT_EQ(arrival.Evict, TId(3)) << "1 is past its header, 2 waits for one since later";
    EXPECT_EQ(admission.Arrive(5, kPeer, kStart + 500ms).Evict, TId(2));

    // Nobody waits for a header: the newcomer waits however long the others have been there.
    admission.SetReadingHeader(4, false, kStart + 600ms);
    admission.SetReadingHeader(5, false, kStart + 600ms);
    arrival = admission.Arrive(6, kPeer, kStart + 1h);
    EXPECT_FALSE(arrival.Admitted);
    EXPECT_FALSE(arrival.Evict);
    EXPECT_EQ(CountsOf(admission), (TCounts{3, 0, 0}));
}

TEST(Admission, TheAddressHoldingTheMostWaitingConnectionsLosesItsOldestFirst) {
    const QString a = QStringLiteral("10.0.0.1"), b = QStringLiteral("10.0.0.2"),
                  c = QStringLiteral("10.0.0.3");
    TAdmission admission({.MaxWorkers = 4, .MaxPending = 5});
    // b's connection is the oldest; a floods.
    ASSERT_TRUE(admission.Arrive(1, b, kStart).Admitted);
    for (TId id = 2; id <= 5; ++id)
        ASSERT_TRUE(admission.Arrive(id, a, kStart + id * 1ms).Admitted);

    struct TCase {
        TId Id;
        QString Peer;
        TId Evicted;
    } cases[] = {
        {6, c, 2},  // a: 4 waiting, b and c none or one
        {7, a, 3},  // a newcomer of a closes a's own oldest
        {8, b, 4},  // a: 3, b: 1, c: 1
        {9, b, 1},  // a: 2, b: 2: the longer waiting of the two
        {10, c, 5}, // a: 2, b: 2 again
    };
    for (const TCase& one : cases) {
        SCOPED_TRACE(one.Id);
        const TAdmission::TArrival arrival = admission.Arrive(one.Id, one.Peer, kStart + one.Id * 1ms);
        EXPECT_TRUE(arrival.Admitted);
        EXPECT_EQ(arrival.Evict, one.Evicted);
    }

    // Connections past their header do not count for their address.
    TAdmission other({.MaxWorkers = 4, .MaxPending = 4});
    for (TId id = 1; id <= 3; ++id) {
        ASSERT_TRUE(other.Arrive(id, a, kStart + id * 1ms).Admitted);
        other.SetReadingHeader(id, id < 3 ? false : true, kStart + id * 1ms);
    }
    ASSERT_TRUE(other.Arrive(4, b, kStart).Admitted);
    EXPECT_EQ(other.Arrive(5, b, kStart + 10ms).Evict, TId(4)) << "a and b have one each: b's waits longer";
}

TEST(Admission, AtTheWorkerCapRequestsWaitUntilASlotIsFree) {
    TAdmission admission({.MaxWorkers = 1, .MaxPending = 8});
    for (TId id = 1; id <= 3; ++id)
        ASSERT_TRUE(admission.Arrive(id, kPeer, kStart).Admitted);
    EXPECT_EQ(admission.TakeWorker(1), TSlot::Granted);
    EXPECT_EQ(admission.TakeWorker(2), TSlot::Wait);
    EXPECT_EQ(admission.TakeWorker(2), TSlot::Wait); // asking again is one waiter still
    EXPECT_EQ(admission.TakeWorker(3), TSlot::Wait);
    EXPECT_EQ(CountsOf(admission), (TCounts{2, 1, 2}));

    admission.Leave(1);
    EXPECT_EQ(admission.TakeWorker(3), TSlot::Granted);
    EXPECT_EQ(CountsOf(admission), (TCounts{1, 1, 1}));
    admission.Leave(2); // ends while waiting, e.g. when the server stops
    EXPECT_EQ(CountsOf(admission), (TCounts{0, 1, 0}));
}

TEST(Admission, LimitsBelowOneAdmitOne) {
    TAdmission admission({.MaxWorkers = 0, .MaxPending = -3});
    EXPECT_TRUE(admission.Arrive(1, kPeer, kStart).Admitted);
    EXPECT_EQ(admission.TakeWorker(1), TSlot::Granted);
    EXPECT_TRUE(admission.Arrive(2, kPeer, kStart).Admitted);
    EXPECT_EQ(admission.TakeWorker(2), TSlot::Wait);
    EXPECT_FALSE(admission.Arrive(3, kPeer, kStart).Admitted);
}

// Random lives of many connections from three addresses, against a plain record of what each
// answer said about each connection: the counts never drift from it and never pass the limits, a
// newcomer waits only when nobody waits for a header, and the one evicted waits for its header at
// an address that holds the most such connections.
TEST(Admission, CountsFollowEveryConnectionInAnyOrderOfEvents) {
    enum class TState { Pending, Reading, Worker, Waiting, Evicted };
    struct TModel {
        TState State;
        QString Peer;
    };
    const QString peers[] = {QStringLiteral("10.0.0.1"), QStringLiteral("10.0.0.1"),
                             QStringLiteral("10.0.0.1"), QStringLiteral("10.0.0.2"),
                             QStringLiteral("10.0.0.3")};
    for (unsigned seed = 1; seed <= 20; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 random(seed);
        const int maxWorkers = 1 + int(random() % 4);
        const int maxPending = 1 + int(random() % 6);
        TAdmission admission({.MaxWorkers = maxWorkers, .MaxPending = maxPending});
        std::map<TId, TModel> model; // live connections; Pending: past its header, no slot asked
        TAdmission::TClock::time_point now = kStart;
        TId next = 1;
        const auto readingAt = [&model](const QString& aPeer) {
            return int(std::count_if(model.begin(), model.end(), [&](const auto& aEntry) {
                return aEntry.second.State == TState::Reading && aEntry.second.Peer == aPeer;
            }));
        };
        for (int step = 0; step < 2000; ++step) {
            now += std::chrono::milliseconds(random() % 400);
            const unsigned what = random() % 5;
            auto pick = [&]() -> std::optional<TId> {
                if (model.empty())
                    return std::nullopt;
                auto it = model.begin();
                std::advance(it, random() % model.size());
                return it->first;
            };
            if (what == 0) {
                const QString& peer = peers[random() % std::size(peers)];
                int mostReading = 0;
                for (const QString& other : peers)
                    mostReading = std::max(mostReading, readingAt(other));
                const int pendingBefore = admission.Pending();
                const TAdmission::TArrival arrival = admission.Arrive(next, peer, now);
                // Room, or room made by evicting one that waits for a header, or the newcomer waits.
                EXPECT_EQ(arrival.Admitted, pendingBefore < maxPending || mostReading > 0);
                EXPECT_EQ(arrival.Evict.has_value(), pendingBefore >= maxPending && mostReading > 0);
                if (arrival.Evict) {
                    ASSERT_TRUE(model.count(*arrival.Evict));
                    const TModel& evicted = model[*arrival.Evict];
                    EXPECT_EQ(evicted.State, TState::Reading) << "evicted past its header";
                    EXPECT_EQ(readingAt(evicted.Peer), mostReading) << "not of the address holding the most";
                    model[*arrival.Evict].State = TState::Evicted;
                }
                if (arrival.Admitted)
                    model[next++] = {TState::Reading, peer};
            } else if (const std::optional<TId> id = pick(); !id) {
                continue;
            } else if (what == 1) {
                admission.Leave(*id);
                model.erase(*id);
            } else if (what == 2 &&
                       (model[*id].State == TState::Reading || model[*id].State == TState::Pending)) {
                const bool reading = model[*id].State == TState::Pending;
                admission.SetReadingHeader(*id, reading, now);
                model[*id].State = reading ? TState::Reading : TState::Pending;
            } else if (what >= 3) {
                TState& state = model[*id].State;
                if (state == TState::Reading) { // a worker slot is asked for once the header is in
                    admission.SetReadingHeader(*id, false, now);
                    state = TState::Pending;
                }
                const TSlot slot = admission.TakeWorker(*id);
                if (state == TState::Evicted) {
                    EXPECT_EQ(slot, TSlot::Refused);
                } else if (state == TState::Worker) {
                    EXPECT_EQ(slot, TSlot::Granted);
                } else {
                    EXPECT_NE(slot, TSlot::Refused);
                    state = slot == TSlot::Granted ? TState::Worker : TState::Waiting;
                }
            }
            TCounts expected{0, 0, 0};
            for (const auto& [id, entry] : model) {
                expected.Pending += entry.State == TState::Pending || entry.State == TState::Reading ||
                                    entry.State == TState::Waiting;
                expected.Workers += entry.State == TState::Worker;
                expected.Waiting += entry.State == TState::Waiting;
            }
            ASSERT_EQ(CountsOf(admission), expected) << "step " << step;
            ASSERT_LE(expected.Pending, maxPending);
            ASSERT_LE(expected.Workers, maxWorkers);
        }
    }
}
