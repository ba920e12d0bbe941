// Packets wait for their table's turn in the order they came, tables and destinations do not wait
// for each other, a destination admits its limit of connections, and names made up by requests
// leave nothing behind.

#include "common/u_ParamsDB/u_ParamsDB.h"
#include "server/destination_locks.h"
#include "tests/support/wait.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

using namespace kolvane;
using namespace kolvane::server;
using kolvane::testsupport::Eventually;

namespace {

TEST(DestinationLocks, WaitersForATableEnterInTheOrderTheyArrived) {
    constexpr int kWaiters = 12;
    for (int round = 0; round < 5; ++round) {
        TDestinationLocks locks;
        std::mutex guard;
        std::vector<int> order;
        std::vector<std::thread> threads;
        auto held = std::make_unique<TDestinationLocks::TTurn>(locks.Table("d", "t"));
        for (int i = 0; i < kWaiters; ++i) {
            threads.emplace_back([&, i] {
                const TDestinationLocks::TTurn turn = locks.Table("d", "t");
                EXPECT_EQ(locks.TableHolders("d", "t"), 1);
                std::lock_guard lock(guard);
                order.push_back(i);
            });
            // The next one starts only once this one queues.
            ASSERT_TRUE(Eventually([&] { return locks.TableWaiting("d", "t") == std::uint64_t(i + 1); }))
                << i;
        }
        held.reset();
        for (std::thread& thread : threads)
            thread.join();
        std::vector<int> expected(kWaiters);
        for (int i = 0; i < kWaiters; ++i)
            expected[size_t(i)] = i;
        EXPECT_EQ(order, expected) << "round " << round;
        EXPECT_EQ(locks.TableWaiting("d", "t"), 0u);
        EXPECT_EQ(locks.TableHolders("d", "t"), 0);
    }
}

TEST(DestinationLocks, OneTableExcludesItselfAndNoOtherTableOrDestination) {
    TDestinationLocks locks;
    // Each key's holders at once, at most; every thread takes one of four keys.
    const std::vector<std::pair<QString, QString>> keys = {
        {"d1", "a"}, {"d1", "b"}, {"d2", "a"}, {"d2", "b"}};
    std::vector<std::atomic<int>> inside(keys.size());
    std::vector<int> most(keys.size(), 0);
    std::atomic<int> together{0}, mostTogether{0};
    std::mutex guard;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            const size_t k = size_t(t) % keys.size();
            for (int i = 0; i < 500; ++i) {
                const TDestinationLocks::TTurn turn = locks.Table(keys[k].first, keys[k].second);
                const int now = ++inside[k];
                const int all = ++together;
                {
                    std::lock_guard lock(guard);
                    most[k] = std::max(most[k], now);
                    mostTogether = std::max(mostTogether.load(), all);
                }
                --together;
                --inside[k];
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    for (size_t k = 0; k < keys.size(); ++k)
        EXPECT_EQ(most[k], 1) << keys[k].first.toStdString() << "." << keys[k].second.toStdString();

    // While one table is held, the others are free: taken at once, not waited for.
    const TDestinationLocks::TTurn held = locks.Table("d1", "a");
    std::atomic<bool> done{false};
    std::thread other([&] {
        const TDestinationLocks::TTurn b = locks.Table("d1", "b");
        const TDestinationLocks::TTurn a2 = locks.Table("d2", "a");
        done = true;
    });
    EXPECT_TRUE(Eventually([&] { return done.load(); })) << "another table waited for d1.a";
    other.join();
}

TEST(DestinationLocks, ADestinationAdmitsItsLimitOfConnectionsInTurn) {
    TDestinationLocks locks;
    constexpr int kLimit = 3;
    std::vector<TDestinationLocks::TTurn> held;
    for (int i = 0; i < kLimit; ++i)
        held.push_back(locks.Connection("d", kLimit));
    EXPECT_EQ(locks.ConnectionHolders("d"), kLimit);

    std::mutex guard;
    std::vector<int> order;
    std::atomic<bool> leave{false}; // waiters that entered keep their place until then
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&, i] {
            const TDestinationLocks::TTurn turn = locks.Connection("d", kLimit);
            EXPECT_LE(locks.ConnectionHolders("d"), kLimit);
            {
                std::lock_guard lock(guard);
                order.push_back(i);
            }
            EXPECT_TRUE(Eventually([&] { return leave.load(); }));
        });
        ASSERT_TRUE(Eventually([&] { return locks.ConnectionWaiting("d") == std::uint64_t(i + 1); })) << i;
    }
    // Another destination does not wait behind this one's queue.
    { const TDestinationLocks::TTurn other = locks.Connection("e", 1); }

    // One place freed lets exactly the first waiter in.
    held.pop_back();
    ASSERT_TRUE(Eventually([&] {
        std::lock_guard lock(guard);
        return order.size() == 1;
    }));
    {
        std::lock_guard lock(guard);
        EXPECT_EQ(order, std::vector<int>{0}) << "not the first that came";
    }
    EXPECT_EQ(locks.ConnectionWaiting("d"), 3u);
    EXPECT_EQ(locks.ConnectionHolders("d"), kLimit);
    leave = true;
    held.clear();
    for (std::thread& thread : threads)
        thread.join();
    // The rest entered together: in any order.
    std::sort(order.begin(), order.end());
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(locks.ConnectionHolders("d"), 0);
}

TEST(DestinationLocks, TurnsMoveAndEndOnce) {
    TDestinationLocks locks;
    TDestinationLocks::TTurn a = locks.Table("d", "t");
    TDestinationLocks::TTurn b = std::move(a);
    EXPECT_EQ(locks.TableHolders("d", "t"), 1);
    TDestinationLocks::TTurn c;
    c = std::move(b);
    EXPECT_EQ(locks.TableHolders("d", "t"), 1);
    c = TDestinationLocks::TTurn();
    EXPECT_EQ(locks.TableHolders("d", "t"), 0);
    // Free again.
    const TDestinationLocks::TTurn again = locks.Table("d", "t");
    EXPECT_EQ(locks.TableHolders("d", "t"), 1);
}

std::shared_ptr<iParamsDB> Params(TTipoSgdb aKind, const QString& aHost, int aPort,
                                  const QString& aDatabase) {
    return TParamsDB::New(QStringLiteral("db"))
        ->TipoSgdb(aKind)
        ->Host(aHost)
        ->Port(aPort)
        ->Database(aDatabase);
}

TEST(DestinationLocks, KeysNameTheDestinationAndTheTableAsTheDatabaseResolvesThem) {
    // One destination, however the request spells it.
    EXPECT_EQ(DestinationKey(*Params(tpPG, "", 0, "db")),
              DestinationKey(*Params(tpPG, "127.0.0.1", 5432, "db")));
    EXPECT_EQ(DestinationKey(*Params(tpPG, "DB.Example", 5432, "db")),
              DestinationKey(*Params(tpPG, "db.example", 0, "db")));
    EXPECT_EQ(DestinationKey(*Params(tpIB, "h", 3050, "x.fdb")),
              DestinationKey(*Params(tpFB, "h", 0, "x.fdb")));
    // Others.
    EXPECT_NE(DestinationKey(*Params(tpPG, "h", 5432, "db")), DestinationKey(*Params(tpPG, "h", 5433, "db")));
    EXPECT_NE(DestinationKey(*Params(tpPG, "h", 5432, "db")), DestinationKey(*Params(tpPG, "h", 5432, "DB")));
    EXPECT_NE(DestinationKey(*Params(tpPG, "h", 5432, "db")),
              DestinationKey(*Params(tpMySQL, "h", 5432, "db")));

    // A SQLite file by its own path, through a link or a relative spelling.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString file = dir.filePath("dest.db");
    QFile(file).open(QIODevice::WriteOnly);
    ASSERT_TRUE(QFile::link(file, dir.filePath("link.db")));
    EXPECT_EQ(DestinationKey(*Params(tpSQLite, "", 0, file)),
              DestinationKey(*Params(tpSQLite, "", 0, dir.filePath("link.db"))));
    EXPECT_EQ(DestinationKey(*Params(tpSQLite, "", 0, file)),
              DestinationKey(*Params(tpSQLite, "", 0, dir.path() + "/./dest.db")));
    EXPECT_NE(DestinationKey(*Params(tpSQLite, "", 0, file)),
              DestinationKey(*Params(tpSQLite, "", 0, dir.filePath("other.db"))));

    // Unquoted names as each kind folds them; quoted ones exactly where the kind keeps case.
    EXPECT_EQ(TableKey(tpPG, "Clientes"), TableKey(tpPG, "clientes"));
    EXPECT_NE(TableKey(tpPG, "\"Clientes\""), TableKey(tpPG, "clientes"));
    EXPECT_EQ(TableKey(tpFB, "clientes"), TableKey(tpFB, "\"CLIENTES\""));
    EXPECT_EQ(TableKey(tpSQLite, "`Clientes`"), TableKey(tpSQLite, "clientes"));
    EXPECT_EQ(TableKey(tpMySQL, "`Clientes`"), TableKey(tpMySQL, "clientes"));
    EXPECT_NE(TableKey(tpPG, "a.t"), TableKey(tpPG, "b.t"));

    // SQLite takes one writer; the others what the settings allow.
    EXPECT_EQ(ConnectionLimit(tpSQLite, 8), 1);
    EXPECT_EQ(ConnectionLimit(tpPG, 8), 8);
    EXPECT_EQ(ConnectionLimit(tpPG, 0), 1);
}

} // namespace
