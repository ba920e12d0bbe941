// Rows changed at the source while their packet is in flight: the server has applied the packet,
// the client has not yet marked it. The change must reach the destination in the same run.
#include "client/engine/u_DM.h"
#include "common/json/json.h"
#include "tests/support/client_data.h"
#include "tests/support/client_folder.h"
#include "tests/support/forwarding_server.h"
#include "tests/support/server_environment.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QUuid>

#include <gtest/gtest.h>

#include <atomic>
#include <tuple>

using namespace kolvane;
using namespace kolvane::client;
using namespace kolvane::testsupport;

namespace {

// Runs aStatements on a connection of its own, from whichever thread calls it, as another
// program writing to the source would.
void ExecElsewhere(const TTestDatabase& aDb, const QStringList& aStatements) {
    if (aDb.Server()) {
        ExecSql(*aDb.Server(), aStatements);
        return;
    }
    const QString name = QUuid::createUuid().toString();
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(aDb.SqliteFile());
        db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=10000"));
        ASSERT_TRUE(db.open()) << db.lastError().text().toStdString();
        for (const QString& sql : aStatements) {
            QSqlQuery query(db);
            ASSERT_TRUE(query.exec(sql))
                << sql.toStdString() << ": " << query.lastError().text().toStdString();
        }
    }
    QSqlDatabase::removeDatabase(name);
}

// Ratios travel with 15 significant digits in JSON mode.
std::vector<QStringList> AsCarried(std::vector<QStringList> aRows, bool aBinary) {
    if (!aBinary)
        for (QStringList& row : aRows)
            if (row[5] != QStringLiteral("<null>"))
                row[5] = QString::number(row[5].toDouble(), 'g', 15);
    return aRows;
}

class ChangedInFlight : public ::testing::TestWithParam<std::tuple<TKind, bool>> {};

TEST_P(ChangedInFlight, TheNewerVersionReachesTheDestinationInTheSameRun) {
    const auto [kind, binary] = GetParam();
    TClientFolder folder;
    auto source = TTestDatabase::Create(kind);
    auto dest = TTestDatabase::Create(TKind::SQLite);
    ASSERT_TRUE(source && dest);
    const QString table = UniqueName(QStringLiteral("ce_flight"));
    source->CreateTable(table, source->ItemsDdl(table, true));
    dest->CreateTable(table, dest->ItemsDdl(table, false));
    source->WriteSection(QStringLiteral("Origem"));
    dest->WriteSection(QStringLiteral("Destino"));
    InsertItems(*source, table, MakeItems(237));

    // After the server committed the first packet: row 1 changes and its writer leaves the
    // control column as it is; row 2 changes and its writer sets it to 0 again.
    std::atomic<int> packets{0};
    TForwardingServer proxy(ServerPort(), [&](const server::THttpRequest& aRequest, test::TByteReply&) {
        if (aRequest.Path == "/replicate" && ++packets == 1)
            ExecElsewhere(*source,
                          {QStringLiteral("UPDATE %1 SET name = 'changed in flight' WHERE id = 1").arg(table),
                           QStringLiteral("UPDATE %1 SET big = -7, ctrl = 0 WHERE id = 2").arg(table)});
    });
    folder.WriteSrv(proxy.Url(), 100);
    TJsonObject descriptor;
    descriptor.Parse(ItemsDescriptorText(table));

    TDM dm;
    if (binary) {
        dm.checkRequest();
        ASSERT_TRUE(dm.BinaryRequest());
    }
    EXPECT_TRUE(dm.ReplicateTable(&descriptor));
    EXPECT_EQ(dm.LeftUnsent(), 0);

    EXPECT_GE(packets.load(), 4) << "the changed rows go again in a later packet of the run";
    const std::vector<QStringList> expected = ReadItems(*source, table);
    ASSERT_EQ(expected[0][3], QStringLiteral("changed in flight"));
    ASSERT_EQ(expected[1][2], QStringLiteral("-7"));
    ExpectSameRows(AsCarried(ReadItems(*dest, table), binary), AsCarried(expected, binary));
    for (const auto& [id, ctrl] : ReadCtrl(*source, table))
        EXPECT_EQ(ctrl, QStringLiteral("1")) << "row " << id;
}

INSTANTIATE_TEST_SUITE_P(Sources, ChangedInFlight,
                         ::testing::Combine(::testing::Values(TKind::SQLite, TKind::PG, TKind::MySQL,
                                                              TKind::FB),
                                            ::testing::Bool()),
                         [](const auto& aInfo) {
                             return KindName(std::get<0>(aInfo.param)).toStdString() +
                                    (std::get<1>(aInfo.param) ? "_binary" : "_json");
                         });

} // namespace
