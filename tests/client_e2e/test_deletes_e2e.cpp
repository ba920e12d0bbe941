// Deleted rows travel from a source with capture set up: through the real server to a destination,
// to a server that cannot take them, and to one that refuses them.
#include "client/engine/capture.h"
#include "client/engine/replication_run.h"
#include "client/engine/u_DM.h"
#include "common/json/json.h"
#include "tests/support/client_data.h"
#include "tests/support/client_folder.h"
#include "tests/support/server_environment.h"
#include "tests/support/stand_in_server.h"

#include <QFile>
#include <gtest/gtest.h>

using namespace kolvane;
using namespace kolvane::client;
using namespace kolvane::testsupport;

namespace {

const QByteArray kAccepted = R"({"success":true,"message":"Dados Importado com sucesso!"})";

// An items table on a SQLite source with capture set up, the same table on a destination, and
// json.cfg naming it; packets of 3 rows.
class DeletesE2E : public ::testing::Test {
protected:
    // Runs before each test, so every test starts with ten unsent source rows, an empty
    // destination table and capture already working. A failed ASSERT here keeps the test body from
    // running.
    void SetUp() override {
        FSource = TTestDatabase::Create(TKind::SQLite);
        FDest = TTestDatabase::Create(TKind::SQLite);
        ASSERT_TRUE(FSource && FDest);
        FTable = UniqueName(QStringLiteral("de_items"));
        FSource->CreateTable(FTable, FSource->ItemsDdl(FTable, true));
        FDest->CreateTable(FTable, FDest->ItemsDdl(FTable, false));
        FSource->WriteSection(QStringLiteral("Origem"));
        FDest->WriteSection(QStringLiteral("Destino"));
        FDescriptor.Parse(ItemsDescriptorText(FTable));
        // Capture has to be in place before a test deletes anything, since the tests count on each
        // deleted key being logged.
        RunCaptureStatements(FSource->Database(), FTable,
                             CaptureStatements(tpSQLite, FSource->Database(), FDescriptor,
                                               QStringLiteral("ctrl"), TCaptureAction::Prepare));
        // The two-argument arg fills both places in one pass, so a percent sign inside the
        // descriptor text is not replaced again. The file is closed when cfg leaves scope at the
        // end of SetUp, before any Run needs it.
        QFile cfg(FFolder.FilePath(QStringLiteral("json.cfg")));
        ASSERT_TRUE(cfg.open(QIODevice::WriteOnly | QIODevice::Truncate));
        cfg.write(QStringLiteral(R"({"list_table":["%1"],"import":[%2]})")
                      .arg(FTable, ItemsDescriptorText(FTable))
                      .toUtf8());
        InsertItems(*FSource, FTable, MakeItems(10));
    }

    // Each call builds its own data module and run, so a second Run in a test shares only the
    // databases and the folder with the first. What was sent or is still waiting must therefore be
    // found in the source itself.
    TRunResult Run(const QString& aUrl) {
        FFolder.WriteSrv(aUrl, 3);
        TDM dm;
        TReplicationRun run(dm, TRunOptions{false, false});
        return run.Execute();
    }
    int LogEntries() const {
        return FSource->Scalar(QStringLiteral("SELECT COUNT(*) FROM kolvane_deleted")).toInt();
    }

    // Members are destroyed in reverse order, so both databases go before the folder.
    TClientFolder FFolder;
    std::unique_ptr<TTestDatabase> FSource;
    std::unique_ptr<TTestDatabase> FDest;
    QString FTable;
    TJsonObject FDescriptor;
};

TEST_F(DeletesE2E, DeletedRowsLeaveTheDestinationAndARowInsertedAgainStays) {
    TRunResult first = Run(ServerUrl());
    ASSERT_TRUE(first.AllReplicated()) << first.Tables[0].Message.toStdString();
    ASSERT_EQ(ReadItems(*FDest, FTable).size(), 10u);

    TItem again = MakeItem(4, 0);
    again.Name = QStringLiteral("inserida de novo");
    // Changing a key counts as a delete of the old key: 5 is logged, and the row must travel again
    // as 50.
    FSource->Exec({QStringLiteral("DELETE FROM %1 WHERE id IN (2, 3, 4)").arg(FTable),
                   QStringLiteral("UPDATE %1 SET id = 50 WHERE id = 5").arg(FTable)});
    InsertItems(*FSource, FTable, {again});
    // 2, 3 and the old key 5 wait in the log; 4's entry went when it was inserted again.
    EXPECT_EQ(LogEntries(), 3);

    const TRunResult second = Run(ServerUrl());
    // Stops the test here if the list is not exactly one table, since the checks below index its
    // first element.
    ASSERT_EQ(second.Tables.size(), 1u);
    EXPECT_TRUE(second.AllReplicated()) << second.Tables[0].Message.toStdString();
    EXPECT_EQ(second.Tables[0].Deletes, 3);
    EXPECT_EQ(second.Tables[0].DeletesWaiting, 0);
    // Eight rows should remain on both sides: 1, 4 with its new name, 6 to 10, and 50. An upsert
    // of 4 or 50 that went missing would show here even with the delete count right.
    ExpectSameRows(ReadItems(*FDest, FTable), ReadItems(*FSource, FTable));
    EXPECT_EQ(LogEntries(), 0);
}

TEST_F(DeletesE2E, AServerWithoutDeletesGetsTheUpsertsAndTheTableIsNotReplicated) {
    // No run came before this one, so all ten rows are unsent; deleting two leaves eight upserts
    // and two log entries.
    FSource->Exec({QStringLiteral("DELETE FROM %1 WHERE id IN (1, 2)").arg(FTable)});
    // An older server: its probe says nothing of deletes.
    TFakeServer server;
    server.SetReply("/checkrequest", 200, R"({"can_header":true,"ide":"another build"})");
    server.SetReply("/replicate", 200, kAccepted);

    const TRunResult result = Run(server.Url());
    ASSERT_EQ(result.Tables.size(), 1u);
    EXPECT_FALSE(result.AllReplicated());
    // The accepted upserts do not make the table replicated while deletes are still waiting.
    EXPECT_EQ(result.Tables[0].Outcome, TTableOutcome::toNotAccepted);
    EXPECT_EQ(result.Tables[0].Message, DeletesWaitingText(2));
    EXPECT_EQ(result.Tables[0].Rows, 8) << "the upserts still go";
    EXPECT_TRUE(server.Requests("/delete").empty());
    // Both entries must survive, or a later run against a server that takes deletes could not send
    // them.
    EXPECT_EQ(LogEntries(), 2);
}

TEST_F(DeletesE2E, AnEntryLeavesTheLogOnlyWhenTheServerAcceptedItsPacket) {
    // Four keys in packets of three make two delete packets, of 3 keys and of 1.
    FSource->Exec({QStringLiteral("DELETE FROM %1 WHERE id <= 4").arg(FTable)});
    TFakeServer server;
    server.SetReply("/checkrequest", 200, R"({"can_header":true,"ide":"another build","can_delete":true})");
    server.SetReply("/replicate", 200, kAccepted);
    // The first delete packet (3 keys) goes through, the second is refused.
    server.SetHandler("/delete", [&](const server::THttpRequest&) {
        // The expected results rely on the current request already being in the list when the
        // handler runs: the first call sees 1 and is accepted, the second sees 2 and gets the 500.
        return server.Requests("/delete").size() <= 1
                   ? TFakeServer::TReply{200, R"({"success":true,"message":"3 row(s) deleted","deleted":3})"}
                   : TFakeServer::TReply{500, "boom"};
    });

    const TRunResult result = Run(server.Url());
    ASSERT_EQ(result.Tables.size(), 1u);
    EXPECT_EQ(result.Tables[0].Outcome, TTableOutcome::toNotAccepted);
    EXPECT_TRUE(result.Tables[0].Message.contains(QStringLiteral("HTTP 500")))
        << result.Tables[0].Message.toStdString();
    // Only the accepted packet counts, although the table as a whole failed.
    EXPECT_EQ(result.Tables[0].Deletes, 3);
    EXPECT_EQ(server.Requests("/delete").size(), 2u);
    EXPECT_EQ(LogEntries(), 1) << "the refused packet's entry stays for the next run";
    // Contrast with the server that lacks deletes, where the upserts still go: here a refused
    // delete ends the table's work, and rows 5 to 10 stay unsent.
    EXPECT_TRUE(server.Requests("/replicate").empty()) << "upserts wait behind deletes not accepted";
}

} // namespace
