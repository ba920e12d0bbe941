// Whole runs over json.cfg through the real server, into destinations of every kind: what each
// table's result counts, what the observer sees, and how a refusal and a stop end a table.
#include "client/engine/replication_run.h"
#include "client/engine/u_DM.h"
#include "tests/support/client_data.h"
#include "tests/support/client_folder.h"
#include "tests/support/server_environment.h"

#include <QFile>
#include <gtest/gtest.h>

using namespace kolvane;
using namespace kolvane::client;
using namespace kolvane::testsupport;

namespace {

// Every report of a run, one text each.
class TRecorder : public IRunObserver {
public:
    // Optional hook, run after the event is recorded, that lets a test act while Execute is still
    // under way; RunStop calls Stop from here. Left empty it is skipped, since calling an empty
    // std::function throws.
    std::function<void(const QString&, int)> OnPacketRead;
    // The number is the table's running total, not the size of the packet just sent: for 237 rows
    // in packets of 100 it is called with 100, 200 and 237.
    std::function<void(const QString&, qint64)> OnPacketSent;

    void RunStarted(bool aBinary) override { Events << QStringLiteral("run binary=%1").arg(aBinary); }
    // The index counts from 0 and the packet numbers from 1, so a list of three entries starts
    // with "0/3" and its first packet is "#1".
    void TableStarted(const QString& aTable, int aIndex, int aCount) override {
        Events << QStringLiteral("start %1 %2/%3").arg(aTable).arg(aIndex).arg(aCount);
    }
    void PacketRead(const QString& aTable, int aPacote, int aRows) override {
        Events << QStringLiteral("read %1 #%2 %3").arg(aTable).arg(aPacote).arg(aRows);
        if (OnPacketRead)
            OnPacketRead(aTable, aPacote);
    }
    void PacketSent(const QString& aTable, int aPackets, qint64 aRows) override {
        Events << QStringLiteral("sent %1 %2 %3").arg(aTable).arg(aPackets).arg(aRows);
        if (OnPacketSent)
            OnPacketSent(aTable, aRows);
    }
    void TableFinished(const TTableResult& aResult) override {
        Events << QStringLiteral("end %1 %2").arg(aResult.Table, OutcomeText(aResult.Outcome));
    }
    QStringList Events;
};

// Two source tables of items on SQLite ("big" with 237 unsent rows, "small" with 5), the same
// tables on the destination kind under test, packets of 100 rows.
class RunE2E : public ::testing::TestWithParam<TKind> {
protected:
    // Returns false when either database cannot be made, so a test must assert the result before
    // it touches FSource or FDest. aDestCheck is an optional constraint for the big destination
    // table, with %1 for the table name; the source does not get it, so its rows can be stored
    // there and still be refused at the other end.
    bool Prepare(const QString& aDestCheck = {}) {
        FSource = TTestDatabase::Create(TKind::SQLite);
        FDest = TTestDatabase::Create(GetParam());
        if (!FSource || !FDest)
            return false;
        FBig = testsupport::UniqueName(QStringLiteral("rb_big"));
        FSmall = testsupport::UniqueName(QStringLiteral("rb_small"));
        for (const QString& table : {FBig, FSmall}) {
            FSource->CreateTable(table, FSource->ItemsDdl(table, true));
            QString destDdl = FDest->ItemsDdl(table, false);
            // Inserts the constraint before the last character of the DDL, which has to be the
            // closing parenthesis: "(...)" becomes "(..., CONSTRAINT ...)". DDL ending in a
            // semicolon or a table option would break here.
            if (table == FBig && !aDestCheck.isEmpty())
                destDdl.insert(destDdl.size() - 1, QStringLiteral(", ") + aDestCheck.arg(table));
            FDest->CreateTable(table, destDdl);
        }
        // With packets of 100 rows, 237 rows make packets of 100, 100 and 37, and 5 rows make a
        // single short one. The expected counts below depend on these numbers.
        InsertItems(*FSource, FBig, MakeItems(237));
        InsertItems(*FSource, FSmall, MakeItems(5));
        FSource->WriteSection(QStringLiteral("Origem"));
        FDest->WriteSection(QStringLiteral("Destino"));
        FFolder.WriteSrv(ServerUrl(), 100);
        // An entry without a descriptor replicates nothing and ends skipped.
        WriteJsonCfg(
            QStringLiteral(R"({"list_table":["%1","nodescriptor","%2"],"import":[%3,%4]})")
                .arg(FBig.toUpper(), FSmall, ItemsDescriptorText(FBig), ItemsDescriptorText(FSmall)));
        return true;
    }
    // Kept apart from Prepare because ASSERT_TRUE needs a function that returns void. Truncate
    // makes a second call replace the former text.
    void WriteJsonCfg(const QString& aText) {
        QFile file(FFolder.FilePath(QStringLiteral("json.cfg")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(aText.toUtf8());
    }
    // Counts at the source, where the control column lives. Each comparison adds 0 or 1, and a
    // control value other than "1" counts as unsent.
    int Marked(const QString& aTable) {
        int marked = 0;
        for (const auto& [id, ctrl] : ReadCtrl(*FSource, aTable))
            marked += ctrl == QStringLiteral("1");
        return marked;
    }

    TClientFolder FFolder;
    std::unique_ptr<TTestDatabase> FSource;
    std::unique_ptr<TTestDatabase> FDest;
    QString FBig;
    QString FSmall;
    TRecorder FRecorder;
    TDM FDM; // declared last: its source connection ends before the databases and the folder
};

TEST_P(RunE2E, EveryTableArrivesAndItsResultCountsWhatWasAccepted) {
    ASSERT_TRUE(Prepare());
    // A packet counts as sent once its rows are marked at the source.
    FRecorder.OnPacketSent = [&](const QString& aTable, qint64 aRows) { EXPECT_EQ(Marked(aTable), aRows); };
    // The module's own handlers are back after the run.
    int cancels = 0;
    int accepted = 0;
    // The cancel handler counts its calls and returns false, as the incremented counter is not
    // below 0. Both counters staying 0 through the run shows that the run put its own handlers in
    // place of these.
    FDM.Cancel([&] { return ++cancels < 0; }).Accepted([&](int, int) { ++accepted; });
    TReplicationRun run(FDM, TRunOptions{false});

    const TRunResult result = run.Execute(&FRecorder);
    EXPECT_EQ(cancels, 0);
    EXPECT_EQ(accepted, 0);
    // An assertion, since the next lines call both handlers and an empty one would throw.
    ASSERT_TRUE(FDM.CancelHandler() && FDM.AcceptedHandler());
    EXPECT_FALSE(FDM.CancelHandler()());
    FDM.AcceptedHandler()(1, 1);
    EXPECT_EQ(cancels, 1);
    EXPECT_EQ(accepted, 1);

    EXPECT_FALSE(result.Failed) << result.Message.toStdString();
    EXPECT_TRUE(result.Runnable);
    EXPECT_FALSE(result.AllReplicated()) << "an entry was skipped";
    ASSERT_EQ(result.Tables.size(), 3u);
    // json.cfg lists the table in capitals while its descriptor has the original spelling. The two
    // are matched regardless of case, and results and events carry the spelling of the list.
    const QString big = FBig.toUpper();
    struct TExpect {
        QString Table;
        int Packets;
        qint64 Rows;
        TTableOutcome Outcome;
        QString Message;
    };
    const TExpect expected[] = {{big, 3, 237, TTableOutcome::toReplicated, QString()},
                                {QStringLiteral("nodescriptor"), 0, 0, TTableOutcome::toNoDescriptor,
                                 QString::fromUtf16(kNoDescriptorText)},
                                {FSmall, 1, 5, TTableOutcome::toReplicated, QString()}};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(result.Tables[i].Table, expected[i].Table);
        EXPECT_EQ(result.Tables[i].Outcome, expected[i].Outcome) << i;
        EXPECT_EQ(result.Tables[i].Packets, expected[i].Packets) << i;
        EXPECT_EQ(result.Tables[i].Rows, expected[i].Rows) << i;
        EXPECT_EQ(result.Tables[i].Message, expected[i].Message) << i;
        EXPECT_GE(result.Tables[i].Seconds, 0.0);
    }
    // The whole sequence is compared, so order matters: a packet is read, then sent, before the
    // next is read. The entry without a descriptor still gets a start and an end, with no packet
    // between.
    EXPECT_EQ(
        FRecorder.Events,
        (QStringList{QStringLiteral("run binary=1"), QStringLiteral("start %1 0/3").arg(big),
                     QStringLiteral("read %1 #1 100").arg(big), QStringLiteral("sent %1 1 100").arg(big),
                     QStringLiteral("read %1 #2 100").arg(big), QStringLiteral("sent %1 2 200").arg(big),
                     QStringLiteral("read %1 #3 37").arg(big), QStringLiteral("sent %1 3 237").arg(big),
                     QStringLiteral("end %1 replicated").arg(big), QStringLiteral("start nodescriptor 1/3"),
                     QStringLiteral("end nodescriptor skipped"), QStringLiteral("start %1 2/3").arg(FSmall),
                     QStringLiteral("read %1 #1 5").arg(FSmall), QStringLiteral("sent %1 1 5").arg(FSmall),
                     QStringLiteral("end %1 replicated").arg(FSmall)}));
    ExpectSameRows(ReadItems(*FDest, FBig), CanonicalRows(MakeItems(237)));
    ExpectSameRows(ReadItems(*FDest, FSmall), CanonicalRows(MakeItems(5)));
    EXPECT_EQ(Marked(FBig), 237);

    // Nothing left: a second run sends no packet and its tables still end replicated.
    TReplicationRun again(FDM, TRunOptions{false});
    // Execute also works without an observer. The handlers set on FDM above are still there and
    // the rows are already marked, so nothing is selected.
    const TRunResult second = again.Execute();
    EXPECT_EQ(second.Tables[0].Outcome, TTableOutcome::toReplicated);
    EXPECT_EQ(second.Tables[0].Rows, 0);
    EXPECT_EQ(second.Tables[0].Packets, 0);
}

TEST_P(RunE2E, ARefusedPacketCountsNothingAndEndsTheRunOrOnlyItsTable) {
    // Row 150 (second packet) breaks a rule of the destination table only.
    ASSERT_TRUE(Prepare(QStringLiteral("CONSTRAINT %1_chk CHECK (id <> 150)")));

    // The destination is not emptied between the passes. In the second one rows 1 to 100 go out
    // again to a table that already holds them, and they have to be accepted and counted as
    // before.
    for (const bool stopAtError : {false, true}) {
        FSource->Exec({QStringLiteral("UPDATE %1 SET ctrl = 0").arg(FBig),
                       QStringLiteral("UPDATE %1 SET ctrl = 0").arg(FSmall)});
        FRecorder.Events.clear();
        TReplicationRun run(FDM, TRunOptions{stopAtError});

        const TRunResult result = run.Execute(&FRecorder);

        const TTableResult& big = result.Tables.at(0);
        EXPECT_EQ(big.Outcome, TTableOutcome::toFailed) << stopAtError;
        // Compared without case because databases fold unquoted names differently; Firebird, for
        // one, stores them in capitals.
        EXPECT_TRUE(big.Message.contains(FBig + QStringLiteral("_chk"), Qt::CaseInsensitive))
            << big.Message.toStdString();
        // The refusal takes the whole packet: rows 101 to 200 stay uncounted and unmarked although
        // only 150 breaks the rule.
        EXPECT_EQ(big.Packets, 1) << "the refused packet is not counted";
        EXPECT_EQ(big.Rows, 100);
        EXPECT_EQ(Marked(FBig), 100);
        EXPECT_FALSE(result.AllReplicated());
        // Failed speaks of the run, not of a table. With stopAtError off it stays false despite
        // the failed table, and AllReplicated is what tells.
        EXPECT_EQ(result.Failed, stopAtError);
        if (stopAtError) {
            EXPECT_EQ(result.Message, big.Message);
            // Index 2 is the small table, as index 1 is the entry without a descriptor.
            EXPECT_EQ(result.Tables.at(2).Outcome, TTableOutcome::toNotRun);
            EXPECT_EQ(Marked(FSmall), 0);
        } else {
            EXPECT_EQ(result.Tables.at(2).Outcome, TTableOutcome::toReplicated) << "the run went on";
            EXPECT_EQ(Marked(FSmall), 5);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, RunE2E, ::testing::Values(TKind::SQLite, TKind::PG, TKind::MySQL, TKind::FB),
                         [](const auto& aInfo) { return KindName(aInfo.param).toStdString(); });

// A suite of its own, so the stop test can reuse the fixture and still run for SQLite alone rather
// than for the four destination kinds of RunE2E.
class RunStop : public RunE2E {};

TEST_P(RunStop, AStopEndsTheRunBeforeTheNextPacketGoesOut) {
    ASSERT_TRUE(Prepare());
    TReplicationRun run(FDM);
    // Stops between reading and sending: packet 2 has been read when the hook runs, so rows 101 to
    // 200 must stay unmarked and absent at the destination.
    FRecorder.OnPacketRead = [&](const QString&, int aPacote) {
        if (aPacote == 2)
            run.Stop();
    };

    const TRunResult result = run.Execute(&FRecorder);

    EXPECT_TRUE(result.Stopped);
    EXPECT_FALSE(result.Failed);
    EXPECT_FALSE(result.AllReplicated());
    EXPECT_EQ(result.Tables.at(0).Outcome, TTableOutcome::toStopped);
    EXPECT_EQ(result.Tables.at(0).Rows, 100);
    // The entry without a descriptor ends as not run here, not as skipped, because the run did not
    // get to it.
    EXPECT_EQ(result.Tables.at(1).Outcome, TTableOutcome::toNotRun);
    EXPECT_EQ(result.Tables.at(2).Outcome, TTableOutcome::toNotRun);
    EXPECT_EQ(Marked(FBig), 100) << "packet 2 never went out";
    EXPECT_EQ(ReadItems(*FDest, FBig).size(), 100u);
    EXPECT_EQ(Marked(FSmall), 0);
    EXPECT_FALSE(FDM.ProgressHandler()) << "the module's own handlers are back";
}

INSTANTIATE_TEST_SUITE_P(Kinds, RunStop, ::testing::Values(TKind::SQLite),
                         [](const auto& aInfo) { return KindName(aInfo.param).toStdString(); });

} // namespace
