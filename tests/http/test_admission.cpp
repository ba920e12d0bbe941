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

TEST(Admission, AtThePendingCapTheLongestWaitingIsEvictedOnceItHasWaitedOverASecond) {
    TAdmission admission({.MaxWorkers = 4, .MaxPending = 3});
    for (TId id = 1; id <= 3; ++id)
        ASSERT_TRUE(admission.Arrive(id, kPeer, kStart + id * 10ms).Admitted);

    // Nobody has waited a second yet: the newcomer waits, and nothing changed.
    const TAdmission::TArrival early = admission.Arrive(4, kPeer, kStart + 900ms);
    EXPECT_FALSE(early.Admitted);
    EXPECT_FALSE(early.Evict);
    EXPECT_EQ(CountsOf(admission), (TCounts{3, 0, 0}));

    const TAdmission::TArrival later = admission.Arrive(4, kPeer, kStart + 1015ms);
    EXPECT_TRUE(later.Admitted);
    EXPECT_EQ(later.Evict, TId(1));
    EXPECT_EQ(CountsOf(admission), (TCounts{3, 0, 0}));
    // The evicted one is no longer counted: its end frees nothing, and it gets no worker slot.
    EXPECT_EQ(admission.TakeWorker(1), TSlot::Refused);
    admission.Leave(1);
    EXPECT_EQ(CountsOf(admission), (TCounts{3, 0, 0}));

    const TAdmission::TArrival next = admission.Arrive(5, kPeer, kStart + 1030ms);
    EXPECT_EQ(next.Evict, TId(2));
}

TEST(Admission, OnlyAConnectionWaitingForAHeaderIsEvictedAndItsWaitStartsWithEachRequest) {
    TAdmission admission({.MaxWorkers = 1, .MaxPending = 2});
    ASSERT_TRUE(admission.Arrive(1, kPeer, kStart).Admitted);
    ASSERT_TRUE(admission.Arrive(2, kPeer, kStart + 100ms).Admitted);
    // 1 has its header in (and waits for a worker slot, say).
    admission.SetReadingHeader(1, false, kStart + 10ms);

    TAdmission::TArrival arrival = admission.Arrive(3, kPeer, kStart + 2s);
    EXPECT_TRUE(arrival.Admitted);
    EXPECT_EQ(arrival.Evict, TId(2)) << "the older one is past its header";

    // 3 asked for a light route and waits for its next header: from now, not from its arrival.
    admission.SetReadingHeader(3, false, kStart + 2s);
    admission.SetReadingHeader(3, true, kStart + 5s);
    arrival = admission.Arrive(4, kPeer, kStart + 5500ms);
    EXPECT_FALSE(arrival.Admitted);
    EXPECT_FALSE(arrival.Evict);
    arrival = admission.Arrive(4, kPeer, kStart + 6100ms);
    EXPECT_TRUE(arrival.Admitted);
    EXPECT_EQ(arrival.Evict, TId(3));

    // Nobody waits for a header: the newcomer waits however long the others have been there.
    admission.SetReadingHeader(4, false, kStart + 6200ms);
    arrival = admission.Arrive(5, kPeer, kStart + 1h);
    EXPECT_FALSE(arrival.Admitted);
    EXPECT_FALSE(arrival.Evict);
    EXPECT_EQ(CountsOf(admission), (TCounts{2, 0, 0}));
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

// Random lives of many connections, against a plain record of what each answer said about each
// connection: the counts never drift from it and never pass the limits.
TEST(Admission, CountsFollowEveryConnectionInAnyOrderOfEvents) {
    enum class TModel { Pending, Reading, Worker, Waiting, Evicted };
    for (unsigned seed = 1; seed <= 20; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 random(seed);
        const int maxWorkers = 1 + int(random() % 4);
        const int maxPending = 1 + int(random() % 6);
        TAdmission admission({.MaxWorkers = maxWorkers, .MaxPending = maxPending});
        std::map<TId, TModel> model; // live connections; Pending: past its header, no slot asked
        TAdmission::TClock::time_point now = kStart;
        TId next = 1;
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
                const TAdmission::TArrival arrival = admission.Arrive(next, kPeer, now);
                if (arrival.Evict) {
                    ASSERT_TRUE(arrival.Admitted);
                    ASSERT_TRUE(model.count(*arrival.Evict));
                    EXPECT_EQ(model[*arrival.Evict], TModel::Reading) << "evicted past its header";
                    model[*arrival.Evict] = TModel::Evicted;
                }
                if (arrival.Admitted)
                    model[next++] = TModel::Reading;
            } else if (const std::optional<TId> id = pick(); !id) {
                continue;
            } else if (what == 1) {
                admission.Leave(*id);
                model.erase(*id);
            } else if (what == 2 && (model[*id] == TModel::Reading || model[*id] == TModel::Pending)) {
                const bool reading = model[*id] == TModel::Pending;
                admission.SetReadingHeader(*id, reading, now);
                model[*id] = reading ? TModel::Reading : TModel::Pending;
            } else if (what >= 3) {
                if (model[*id] == TModel::Reading) { // a worker slot is asked for once the header is in
                    admission.SetReadingHeader(*id, false, now);
                    model[*id] = TModel::Pending;
                }
                const TSlot slot = admission.TakeWorker(*id);
                const TModel before = model[*id];
                if (before == TModel::Evicted) {
                    EXPECT_EQ(slot, TSlot::Refused);
                } else if (before == TModel::Worker) {
                    EXPECT_EQ(slot, TSlot::Granted);
                } else {
                    EXPECT_NE(slot, TSlot::Refused);
                    model[*id] = slot == TSlot::Granted ? TModel::Worker : TModel::Waiting;
                }
            }
            TCounts expected{0, 0, 0};
            for (const auto& [id, state] : model) {
                expected.Pending +=
                    state == TModel::Pending || state == TModel::Reading || state == TModel::Waiting;
                expected.Workers += state == TModel::Worker;
                expected.Waiting += state == TModel::Waiting;
            }
            ASSERT_EQ(CountsOf(admission), expected) << "step " << step;
            ASSERT_LE(expected.Pending, maxPending);
            ASSERT_LE(expected.Workers, maxWorkers);
        }
    }
}
