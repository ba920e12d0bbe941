// The session lock lets requests in the order they asked for it.

#include "server/u_FairMutex.h"
#include "tests/support/wait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

using namespace kolvane::server;
using kolvane::testsupport::Eventually;

namespace {

// Checks with real threads that the lock is handed over in order of arrival and admits one holder
// at a time. The first test holds the mutex while twelve threads queue one by one, then frees it
// and compares the order in which they entered. The second lets eight threads lock 2000 times each
// and looks for two inside at once.
TEST(FairMutex, WaitersEnterInTheOrderTheyArrived) {
    constexpr int kWaiters = 12;
    for (int round = 0; round < 5; ++round) {
        TFairMutex mutex;
        std::vector<int> order;
        std::vector<std::thread> threads;
        mutex.lock();
        for (int i = 0; i < kWaiters; ++i) {
            // i is captured by value, because the loop moves on while this thread still waits.
            threads.emplace_back([&, i] {
                std::lock_guard guard(mutex);
                order.push_back(i); // under the mutex itself
            });
            // The next one starts only once this one queues.
            ASSERT_TRUE(Eventually([&] { return mutex.Waiting() == std::uint64_t(i + 1); })) << i;
        }
        EXPECT_FALSE(mutex.try_lock()) << "held";
        mutex.unlock();
        for (std::thread& thread : threads)
            thread.join();
        std::vector<int> expected(kWaiters);
        for (int i = 0; i < kWaiters; ++i)
            expected[i] = i;
        EXPECT_EQ(order, expected) << "round " << round;
        EXPECT_EQ(mutex.Waiting(), 0u);
        EXPECT_TRUE(mutex.try_lock()) << "free";
        EXPECT_FALSE(mutex.try_lock()) << "taken by try_lock";
        mutex.unlock();
    }
}

TEST(FairMutex, ManyThreadsExcludeEachOther) {
    TFairMutex mutex;
    int inside = 0;
    int most = 0;
    long total = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                std::lock_guard guard(mutex);
                // The three counters are guarded by the mutex alone, so overlapping threads could
                // raise most to 2 or leave total short of 16000.
                most = std::max(most, ++inside);
                ++total;
                --inside;
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(most, 1);
    EXPECT_EQ(total, 8 * 2000);
}

} // namespace
