// Time limits towards the destination and a client that goes away: a packet fails with the
// database's message instead of holding the session, and nothing of it remains.
#include "common/dataset/dataset_stream.h"
#include "server/database_routes.h"
#include "server/u_DM.h"
#include "tests/server_db/server_db_support.h"
#include "tests/support/loopback.h"

#include <QSqlError>
#include <QSqlQuery>

#include <gtest/gtest.h>

#include <chrono>
#include <future>

using namespace kolvane;
using namespace kolvane::server;
using namespace kolvane::server::testing;

namespace {

// Far beyond every time limit of these tests: only so a wait without bound fails the test
// instead of hanging it.
constexpr auto kDeadline = std::chrono::seconds(90);

template <typename T> T Within(std::future<T>& aFuture, const char* aWhat) {
    if (aFuture.wait_for(kDeadline) != std::future_status::ready)
        ADD_FAILURE() << aWhat << " did not end";
    return aFuture.get();
}

class LockTimeout : public ::testing::TestWithParam<TDestKind> {};

INSTANTIATE_TEST_SUITE_P(Kinds, LockTimeout,
                         ::testing::Values(TDestKind::PG, TDestKind::MySQL, TDestKind::SQLite),
                         [](const auto& aInfo) { return DestName(aInfo.param).toStdString(); });

TEST_P(LockTimeout, RowLockedElsewhereFailsThePacketWithTheDatabasesMessage) {
    const auto dest = TDestination::Create(GetParam());
    ASSERT_TRUE(dest);
    const QString table = dest->NewTableName(QStringLiteral("locked"));
    dest->Exec({dest->CreateItemsSql(table)});
    const auto params = dest->Params();
    const auto headers = ItemsDescriptor(table);
    const auto send = [&](const std::vector<TItem>& aItems) {
        const auto rows = ItemsTable(aItems);
        return ParseResult(SendPacket(TPacketMode::Binary, *params, *headers, *rows));
    };
    const TItem original = MakeItem(1, "L1");
    ASSERT_TRUE(send({original}).Success);
    TItem changed = original;
    changed.Name = QStringLiteral("changed");
    const TItem added = MakeItem(7, "L7");

    const TServerIni ini("[db]\nStatementTimeout=2\n");
    {
        // Another session holds the row (and, on SQLite, the database) in an open transaction.
        QSqlDatabase holder = dest->Database();
        ASSERT_TRUE(holder.transaction());
        QSqlQuery hold(holder);
        ASSERT_TRUE(hold.exec(QStringLiteral("UPDATE %1 SET name = 'held' WHERE id = 1").arg(table)))
            << hold.lastError().text().toStdString();

        // The packet's new row comes first, so a half-applied packet would leave it behind.
        // The client gives up after 30 s: the packet must have failed by then.
        auto sending = std::async(std::launch::async, [&] { return send({added, changed}); });
        if (sending.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            ADD_FAILURE() << "the packet still waits for the lock";
            hold.finish();
            holder.rollback(); // lets it end
        }
        const TResult result = sending.get();
        EXPECT_FALSE(result.Success);
        const std::map<TDestKind, QStringList> expected = {
            {TDestKind::PG, {QStringLiteral("lock timeout"), QStringLiteral("statement timeout")}},
            {TDestKind::MySQL,
             {QStringLiteral("Lock wait timeout exceeded"), QStringLiteral("max_statement_time exceeded")}},
            {TDestKind::SQLite, {QStringLiteral("database is locked")}}};
        bool known = false;
        for (const QString& text : expected.at(GetParam()))
            known = known || result.Message.contains(text);
        EXPECT_TRUE(known) << result.Message.toStdString();

        hold.finish();
        ASSERT_TRUE(holder.rollback());
    }
    EXPECT_EQ(ReadItems(*dest, table), std::vector<TItem>{original});

    // The lock is gone: the next request is served and applies the whole packet.
    const TResult next = send({added, changed});
    EXPECT_TRUE(next.Success) << next.Message.toStdString();
    EXPECT_EQ(ReadItems(*dest, table), (std::vector<TItem>{changed, added}));
}

TEST(ConnectTimeout, DestinationThatNeverAnswersFailsTheConnectionTest) {
    // Connections wait in the backlog of a listener that never accepts them.
    const testsupport::TSilentPeer peer;
    const QByteArray body =
        QStringLiteral(R"({"tipo_sgdb":2,"host":"127.0.0.1","port":%1,"database":"kolvanetest",)"
                       R"("user":"kolvane","password":"secret"})")
            .arg(peer.Port())
            .toLatin1();

    const TServerIni ini("[db]\nConnectTimeout=2\n");
    auto testing =
        std::async(std::launch::async, [&] { return Post("/testedb", body, {}, "application/json"); });
    const THttpReply reply = Within(testing, "the connection test");
    const TResult result = ParseResult(reply);
    EXPECT_FALSE(result.Success);
    EXPECT_TRUE(result.Message.contains(QStringLiteral("timeout expired"))) << result.Message.toStdString();
    // The session is free again.
    EXPECT_EQ(Get("/checkrequest").Status, 200);
}

TEST(ClientGone, PacketIsRolledBackInsteadOfCommitted) {
    const auto dest = TDestination::Create(TDestKind::PG);
    ASSERT_TRUE(dest);
    const QString table = dest->NewTableName(QStringLiteral("gone"));
    dest->Exec({dest->CreateItemsSql(table)});
    TJsonObject document;
    document.Put(QStringLiteral("params"), *dest->Params());
    document.Put(QStringLiteral("headers"), *ItemsDescriptor(table));
    const QString header = document.Stringify();
    const auto rows = ItemsTable({MakeItem(1, "G1"), MakeItem(2, "G2")});
    const QByteArray stream = WriteDataSetStream(*rows);

    for (const bool connected : {false, true}) {
        const QString reply =
            TDatabaseRoutes().Replicate({header, stream, true, [connected] { return connected; }}).Json;
        TJsonObject parsed;
        parsed.Parse(reply);
        EXPECT_EQ(parsed.Values(QStringLiteral("success"))->AsBoolean(), connected) << reply.toStdString();
        EXPECT_EQ(ReadItems(*dest, table).size(), connected ? 2u : 0u) << reply.toStdString();
    }
}

} // namespace
