// Packets of different requests run side by side where that is safe: a packet waits for the packets
// of its own table on its destination, in the order they came, and for nothing else but a free
// connection to its destination. Each case holds a packet inside its transaction (just before its
// commit) until the test lets it go, and watches who waits meanwhile.
#include "common/dataset/dataset_stream.h"
#include "common/u_ParamsDB/u_ParamsDB.h"
#include "server/database_routes.h"
#include "server/destination_locks.h"
#include "server/u_DM.h"
#include "tests/server_db/server_db_support.h"
#include "tests/support/wait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

using namespace kolvane;
using namespace kolvane::server;
using namespace kolvane::server::testing;
using kolvane::testsupport::Eventually;

namespace {

// Only so a wait without bound fails the test instead of hanging it.
constexpr auto kDeadline = std::chrono::seconds(90);

// Where a held packet stops: its connection check, asked just before the commit, waits until the
// test opens the gate.
class TGate {
public:
    std::function<bool()> Check() {
        return [this] {
            std::unique_lock lock(FGuard);
            FReached = true;
            FChanged.notify_all();
            FChanged.wait(lock, [&] { return FOpen; });
            return true;
        };
    }
    bool WaitReached() {
        std::unique_lock lock(FGuard);
        return FChanged.wait_for(lock, kDeadline, [&] { return FReached; });
    }
    void Open() {
        std::lock_guard lock(FGuard);
        FOpen = true;
        FChanged.notify_all();
    }

private:
    std::mutex FGuard;
    std::condition_variable FChanged;
    bool FReached = false;
    bool FOpen = false;
};

// Opens the gate when the test ends early, so no packet is left waiting for ever: declared after
// the futures of the packets it may hold, whose ends wait for them.
struct TOpenAtEnd {
    TGate& Gate;
    ~TOpenAtEnd() { Gate.Open(); }
};

// A packet's reply, and how long it waited for its turn at the destination.
struct TDone {
    bool Success = false;
    QString Message;
    qint64 WaitedMs = -1;
};

TDone Finished(std::future<TPacketReply>& aReply) {
    if (aReply.wait_for(kDeadline) != std::future_status::ready) {
        ADD_FAILURE() << "the packet did not end";
        return {};
    }
    const TPacketReply reply = aReply.get();
    TJsonObject parsed;
    parsed.Parse(reply.Json);
    return {parsed.Values(QStringLiteral("success"))->AsBoolean(),
            parsed.Values(QStringLiteral("message"))->AsString(), reply.Outcome.WaitedMs};
}

class Parallel : public ::testing::TestWithParam<TDestKind> {
protected:
    void SetUp() override {
        FDest = TDestination::Create(GetParam());
        ASSERT_TRUE(FDest);
        FParams = FDest->Params();
        const auto params = TParamsDB::New(QStringLiteral("db"))->fromJson(FParams.get());
        FKey = DestinationKey(*params);
    }

    QString NewTable(const QString& aStem) {
        const QString table = FDest->NewTableName(aStem);
        FDest->Exec({FDest->CreateItemsSql(table)});
        return table;
    }

    // Sends aItems to aTable in binary mode on a thread of its own; aGate, when given, holds the
    // packet before its commit.
    std::future<TPacketReply> Send(const QString& aTable, const std::vector<TItem>& aItems,
                                   TGate* aGate = nullptr) {
        TJsonObject document;
        document.Put(QStringLiteral("params"), *FParams);
        document.Put(QStringLiteral("headers"), *ItemsDescriptor(aTable));
        const QString header = document.Stringify();
        const QByteArray stream = WriteDataSetStream(*ItemsTable(aItems));
        std::function<bool()> check = aGate ? aGate->Check() : std::function<bool()>([] { return true; });
        return std::async(std::launch::async, [header, stream, check] {
            return TDatabaseRoutes().Replicate({header, stream, true, check});
        });
    }

    std::uint64_t TableWaiting(const QString& aTable) const {
        return DestinationLocks().TableWaiting(FKey, TableKey(DestTipo(GetParam()), aTable));
    }
    std::uint64_t ConnectionWaiting() const { return DestinationLocks().ConnectionWaiting(FKey); }

    static TItem Item(int aId, const QString& aName) {
        TItem item = MakeItem(aId, QStringLiteral("c%1").arg(aId));
        item.Name = aName;
        return item;
    }
    static std::vector<QString> Names(const std::vector<TItem>& aItems) {
        std::vector<QString> names;
        for (const TItem& item : aItems)
            names.push_back(item.Name.value_or(QStringLiteral("<null>")));
        return names;
    }

    std::unique_ptr<TDestination> FDest;
    std::unique_ptr<TJsonObject> FParams;
    QString FKey;
};

INSTANTIATE_TEST_SUITE_P(Kinds, Parallel,
                         ::testing::Values(TDestKind::SQLite, TDestKind::PG, TDestKind::MySQL, TDestKind::FB),
                         [](const auto& aInfo) { return DestName(aInfo.param).toStdString(); });

TEST_P(Parallel, PacketsOfOneTableWaitForEachOtherInTheOrderTheyCame) {
    const QString table = NewTable(QStringLiteral("one"));
    TGate gate;
    std::future<TPacketReply> first, second, third; // end after the gate opens
    const TOpenAtEnd opening{gate};
    first = Send(table, {Item(1, "first"), Item(2, "first")}, &gate);
    ASSERT_TRUE(gate.WaitReached());
    // Two more packets for the table queue behind it, each rewriting a row of the one before.
    second = Send(table, {Item(2, "second"), Item(3, "second")});
    ASSERT_TRUE(Eventually([&] { return TableWaiting(table) == 1; }, kDeadline));
    third = Send(table, {Item(3, "third"), Item(4, "third")});
    ASSERT_TRUE(Eventually([&] { return TableWaiting(table) == 2; }, kDeadline));
    // Nothing of the later packets has run, and nothing of the held one is committed.
    EXPECT_EQ(second.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    EXPECT_TRUE(ReadItems(*FDest, table).empty());

    gate.Open();
    std::vector<qint64> waited;
    for (auto* reply : {&first, &second, &third}) {
        const TDone result = Finished(*reply);
        EXPECT_TRUE(result.Success) << result.Message.toStdString();
        waited.push_back(result.WaitedMs);
    }
    // What the access log says of each: the first took its turn at once, the others waited (for
    // at least the look at the destination above).
    EXPECT_GE(waited[0], 0);
    EXPECT_GE(waited[1], 1);
    EXPECT_GE(waited[2], 1);
    // Each packet applied after the one before it.
    EXPECT_EQ(Names(ReadItems(*FDest, table)), (std::vector<QString>{"first", "second", "third", "third"}));
    EXPECT_EQ(TableWaiting(table), 0u);
}

TEST_P(Parallel, AnotherTableGoesOnWhileOneIsHeldWhereTheDestinationTakesTwoWriters) {
    const QString held = NewTable(QStringLiteral("held"));
    const QString other = NewTable(QStringLiteral("other"));
    TGate gate;
    std::future<TPacketReply> first, second;
    const TOpenAtEnd opening{gate};
    first = Send(held, {Item(1, "held")}, &gate);
    ASSERT_TRUE(gate.WaitReached());
    second = Send(other, {Item(1, "other")});
    if (GetParam() == TDestKind::SQLite) {
        // One writer at a time: the second waits for the destination's one connection, not for
        // SQLite's busy time-out.
        ASSERT_TRUE(Eventually([&] { return ConnectionWaiting() == 1; }, kDeadline));
        EXPECT_EQ(second.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
        EXPECT_EQ(TableWaiting(other), 0u);
        gate.Open();
    }
    const TDone result = Finished(second);
    EXPECT_TRUE(result.Success) << result.Message.toStdString();
    EXPECT_EQ(Names(ReadItems(*FDest, other)), std::vector<QString>{"other"});
    gate.Open();
    const TDone heldResult = Finished(first);
    EXPECT_TRUE(heldResult.Success) << heldResult.Message.toStdString();
    EXPECT_EQ(Names(ReadItems(*FDest, held)), std::vector<QString>{"held"});
}

TEST(ParallelLimits, ADestinationHasAtMostItsConnectionsOpenAndOtherDestinationsDoNotWait) {
    const TServerIni ini("[db]\nConnectionsPerDestination=2\n");
    const auto pg = TDestination::Create(TDestKind::PG);
    const auto sqlite = TDestination::Create(TDestKind::SQLite);
    ASSERT_TRUE(pg && sqlite);
    const std::unique_ptr<TJsonObject> pgParams = pg->Params();
    const QString pgKey = DestinationKey(*TParamsDB::New(QStringLiteral("db"))->fromJson(pgParams.get()));
    const auto send = [](TDestination& aDest, const QString& aTable, TGate* aGate) {
        aDest.Exec({aDest.CreateItemsSql(aTable)});
        TJsonObject document;
        document.Put(QStringLiteral("params"), *aDest.Params());
        document.Put(QStringLiteral("headers"), *ItemsDescriptor(aTable));
        const QString header = document.Stringify();
        const QByteArray stream = WriteDataSetStream(*ItemsTable({MakeItem(1, "a")}));
        std::function<bool()> check = aGate ? aGate->Check() : std::function<bool()>([] { return true; });
        return std::async(std::launch::async, [header, stream, check] {
            return TDatabaseRoutes().Replicate({header, stream, true, check});
        });
    };

    TGate gate1, gate2;
    std::future<TPacketReply> held1, held2, third, elsewhere;
    std::future<QString> test;
    const TOpenAtEnd open1{gate1}, open2{gate2};
    held1 = send(*pg, pg->NewTableName("l1"), &gate1);
    held2 = send(*pg, pg->NewTableName("l2"), &gate2);
    ASSERT_TRUE(gate1.WaitReached() && gate2.WaitReached());
    EXPECT_EQ(DestinationLocks().ConnectionHolders(pgKey), 2);

    // A third table, and a connection test, wait for one of the two.
    third = send(*pg, pg->NewTableName("l3"), nullptr);
    ASSERT_TRUE(Eventually([&] { return DestinationLocks().ConnectionWaiting(pgKey) == 1; }, kDeadline));
    const QString testParams = pgParams->Stringify();
    test =
        std::async(std::launch::async, [testParams] { return TDatabaseRoutes().TesteDatabase(testParams); });
    ASSERT_TRUE(Eventually([&] { return DestinationLocks().ConnectionWaiting(pgKey) == 2; }, kDeadline));

    // Another destination goes on meanwhile.
    elsewhere = send(*sqlite, sqlite->NewTableName("l4"), nullptr);
    EXPECT_TRUE(Finished(elsewhere).Success);
    EXPECT_EQ(third.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    gate1.Open();
    EXPECT_TRUE(Finished(third).Success);
    gate2.Open();
    ASSERT_EQ(test.wait_for(kDeadline), std::future_status::ready);
    EXPECT_EQ(test.get(), ResultReply(true, QStringLiteral("Teste de conexão ok!")));
    EXPECT_TRUE(Finished(held1).Success);
    EXPECT_TRUE(Finished(held2).Success);
    EXPECT_EQ(DestinationLocks().ConnectionHolders(pgKey), 0);
}

} // namespace
