// Rows changed at the source while their packet is in flight: the server has applied the packet,
// the client has not yet marked it. The change must reach the destination in the same run. The
// client reads the next packet while one is in flight: rows it read ahead and rows it is about to
// read change too, and a packet the server does not accept leaves the one read ahead unsent.
#include "client/engine/u_DM.h"
#include "common/dataset/dataset.h"
#include "common/dataset/dataset_stream.h"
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
#include <map>
#include <mutex>
#include <set>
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

const auto kSourcesAndModes = ::testing::Combine(
    ::testing::Values(TKind::SQLite, TKind::PG, TKind::MySQL, TKind::FB), ::testing::Bool());
std::string SourceAndModeName(const ::testing::TestParamInfo<std::tuple<TKind, bool>>& aInfo) {
    return KindName(std::get<0>(aInfo.param)).toStdString() +
           (std::get<1>(aInfo.param) ? "_binary" : "_json");
}

INSTANTIATE_TEST_SUITE_P(Sources, ChangedInFlight, kSourcesAndModes, SourceAndModeName);

// ---- the packet read ahead ------------------------------------------------------------------------

// The ids of the rows a packet request carries, in either mode.
std::vector<int> SentIds(const server::THttpRequest& aRequest) {
    std::vector<int> ids;
    if (!aRequest.Header("x-request").isEmpty()) {
        TMemTable rows;
        ReadDataSetStream(aRequest.Body, rows);
        for (rows.First(); !rows.Eof(); rows.Next())
            ids.push_back(rows.FieldByName(QStringLiteral("id")).AsInteger());
        return ids;
    }
    TJsonObject document;
    document.Parse(QString::fromLatin1(aRequest.Body));
    const TJsonArray* data =
        document.Member(QStringLiteral("replicate"))->AsObject()->Member(QStringLiteral("data"))->AsArray();
    for (int i = 0; i < data->Count(); ++i)
        ids.push_back(data->Items(i)->AsObject()->Member(QStringLiteral("id"))->AsInteger());
    return ids;
}

// The source and destination items tables, the client's settings pointing at both, and a stand-in
// in front of the real server that records the ids of every packet and lets the test act at the
// moment a packet has been applied and its reply is held (AfterApplied).
class ReadAheadE2E {
protected:
    bool Prepare(TKind aSource, int aRows) {
        FSource = TTestDatabase::Create(aSource);
        FDest = TTestDatabase::Create(TKind::SQLite);
        if (!FSource || !FDest)
            return false;
        FTable = UniqueName(QStringLiteral("ce_ahead"));
        FSource->CreateTable(FTable, FSource->ItemsDdl(FTable, true));
        FDest->CreateTable(FTable, FDest->ItemsDdl(FTable, false));
        FSource->WriteSection(QStringLiteral("Origem"));
        FDest->WriteSection(QStringLiteral("Destino"));
        InsertItems(*FSource, FTable, MakeItems(aRows));
        FFolder.WriteSrv(FProxy.Url(), 100);
        FDescriptor.Parse(ItemsDescriptorText(FTable));
        return true;
    }
    // How many times each id went out in an accepted packet.
    std::map<int, int> SentCounts() {
        const std::lock_guard<std::mutex> lock(FLock);
        return FSent;
    }

    std::mutex FLock;
    std::map<int, int> FSent;
    std::function<void(int aPacket, test::TByteReply&)> AfterApplied;
    int FPackets = 0;
    TForwardingServer FProxy{ServerPort(),
                             [this](const server::THttpRequest& aRequest, test::TByteReply& aReply) {
                                 if (aRequest.Path != "/replicate")
                                     return;
                                 int packet = 0;
                                 {
                                     const std::lock_guard<std::mutex> lock(FLock);
                                     packet = ++FPackets;
                                 }
                                 if (AfterApplied)
                                     AfterApplied(packet, aReply);
                                 if (aReply.Status == 200 && aReply.Body.contains("\"success\":true")) {
                                     const std::lock_guard<std::mutex> lock(FLock);
                                     for (const int id : SentIds(aRequest))
                                         ++FSent[id];
                                 }
                             }};
    TClientFolder FFolder;
    std::unique_ptr<TTestDatabase> FSource;
    std::unique_ptr<TTestDatabase> FDest;
    QString FTable;
    TJsonObject FDescriptor;
};

// Every source row is marked and arrived as the source holds it; the destination holds besides
// only rows the source deleted or moved to another key (without the delete log their old copies
// stay); and every row the test left alone went exactly once.
void ExpectReplicatedOnce(const TTestDatabase& aSource, const TTestDatabase& aDest, const QString& aTable,
                          bool aBinary, const std::set<int>& aTouched, const std::set<int>& aGone,
                          const std::map<int, int>& aSent) {
    const std::vector<QStringList> source = AsCarried(ReadItems(aSource, aTable), aBinary);
    std::set<int> sourceIds;
    for (const QStringList& row : source)
        sourceIds.insert(row[0].toInt());
    std::vector<QStringList> dest;
    for (QStringList& row : AsCarried(ReadItems(aDest, aTable), aBinary)) {
        const int id = row[0].toInt();
        if (sourceIds.count(id))
            dest.push_back(std::move(row));
        else
            EXPECT_TRUE(aGone.count(id)) << "row " << id << " at the destination was never at the source";
    }
    ExpectSameRows(dest, source);
    for (const auto& [id, ctrl] : ReadCtrl(aSource, aTable))
        EXPECT_EQ(ctrl, QStringLiteral("1")) << "row " << id;
    for (const int id : sourceIds) {
        if (aTouched.count(id))
            continue;
        const auto sent = aSent.find(id);
        EXPECT_EQ(sent == aSent.end() ? 0 : sent->second, 1) << "row " << id << " was left alone";
    }
}

class ChangedAroundTheReadAhead : public ReadAheadE2E,
                                  public ::testing::TestWithParam<std::tuple<TKind, bool>> {};

// Packets of 100 rows. While the server's reply to packet n is held (n applied, not marked; the
// next packet read or being read), and again when packet n + 1 is reported (read ahead, not yet
// sent; the packet after it not yet read), a writer changes rows of both packets and of the
// packet after: updates, deletes, key changes, inserts, control set back to 0.
TEST_P(ChangedAroundTheReadAhead, EveryChangeArrivesAndNoRowGoesTwiceUnlessItChanged) {
    const auto [kind, binary] = GetParam();
    ASSERT_TRUE(Prepare(kind, 350));
    const QString t = FTable;
    std::set<int> touched;
    std::set<int> gone;
    // Changes of three rows of one packet's range, and of the range of the packet after it.
    const auto changes = [&](int aFirst, const QString& aWhen) {
        QStringList sql;
        for (const int base : {aFirst, aFirst + 100}) {
            sql << QStringLiteral("UPDATE %1 SET name = '%2 %3' WHERE id = %3").arg(t, aWhen).arg(base)
                << QStringLiteral("DELETE FROM %1 WHERE id = %2").arg(t).arg(base + 1)
                << QStringLiteral("UPDATE %1 SET id = %2 WHERE id = %3")
                       .arg(t)
                       .arg(base + 10002)
                       .arg(base + 2)
                << QStringLiteral("UPDATE %1 SET big = -%2, ctrl = 0 WHERE id = %2").arg(t).arg(base + 3);
            touched.insert({base, base + 1, base + 2, base + 10002, base + 3});
            gone.insert({base + 1, base + 2});
        }
        return sql;
    };
    // Decided before the run: the writers run on other threads.
    const QStringList whileHeld1 = changes(1, QStringLiteral("held"));
    const QStringList whileHeld2 = changes(121, QStringLiteral("held"));
    const QStringList atReport2 =
        changes(111, QStringLiteral("reported")) +
        QStringList{QStringLiteral("UPDATE %1 SET name = 'again', ctrl = 0 WHERE id = 50").arg(t),
                    QStringLiteral("UPDATE %1 SET ctrl = 0 WHERE id = 51").arg(t)};
    const QStringList atReport3 = changes(231, QStringLiteral("reported"));
    touched.insert({50, 51, 2001, 2002});
    AfterApplied = [&](int aPacket, test::TByteReply&) {
        if (aPacket == 1 || aPacket == 2) {
            ExecElsewhere(*FSource, aPacket == 1 ? whileHeld1 : whileHeld2);
            ExecElsewhere(*FSource, {QStringLiteral("INSERT INTO %1 (id, code, name, ctrl) VALUES (%2, 'N', "
                                                    "'inserted while held', 0)")
                                         .arg(t)
                                         .arg(2000 + aPacket)});
        }
    };
    TDM dm;
    if (binary) {
        dm.checkRequest();
        ASSERT_TRUE(dm.BinaryRequest());
    }
    dm.Progress([&](int aPacote, int aQtd) {
        // Rows of a packet deleted before the next one is read leave more rows outside it.
        EXPECT_LE(aQtd, 100) << "packet " << aPacote;
        if (aPacote == 2 || aPacote == 3)
            FSource->Exec(aPacote == 2 ? atReport2 : atReport3);
        if (aPacote == 3)
            InsertItems(*FSource, FTable, {MakeItem(3001, 0)});
    });
    touched.insert(3001);

    EXPECT_TRUE(dm.ReplicateTable(&FDescriptor));
    EXPECT_EQ(dm.LeftUnsent(), 0);

    ExpectReplicatedOnce(*FSource, *FDest, FTable, binary, touched, gone, SentCounts());
}

INSTANTIATE_TEST_SUITE_P(Sources, ChangedAroundTheReadAhead, kSourcesAndModes, SourceAndModeName);

struct TNotAccepted {
    const char* Name;
    int Status;
    QByteArray Body;
    bool Raises; // "success" false: the refusal's message; otherwise ReplicateTable returns false
};

class NotAcceptedAfterReadAhead : public ReadAheadE2E,
                                  public ::testing::TestWithParam<std::tuple<TKind, TNotAccepted>> {};

// Packet 2 is not accepted while packet 3 has been read ahead: nothing of packets 2 and 3 is
// marked, and the next run sends both.
TEST_P(NotAcceptedAfterReadAhead, LeavesThePacketReadAheadUnsentAndTheNextRunSendsBoth) {
    const auto& [kind, reply] = GetParam();
    ASSERT_TRUE(Prepare(kind, 350));
    std::atomic<bool> refuse{true};
    AfterApplied = [&](int aPacket, test::TByteReply& aReply) {
        if (aPacket == 2 && refuse) {
            aReply.Status = reply.Status;
            aReply.Body = reply.Body;
        }
    };
    std::vector<std::pair<int, int>> progress;
    TDM dm;
    dm.Progress([&](int aPacote, int aQtd) { progress.emplace_back(aPacote, aQtd); });

    if (reply.Raises) {
        EXPECT_EQ(ErrorOf<EServerCallError>([&] { dm.ReplicateTable(&FDescriptor); }),
                  QStringLiteral("refused at the stand-in"));
    } else {
        EXPECT_FALSE(dm.ReplicateTable(&FDescriptor));
    }
    EXPECT_EQ(progress, (std::vector<std::pair<int, int>>{{1, 100}, {2, 100}}));
    for (const auto& [id, ctrl] : ReadCtrl(*FSource, FTable))
        EXPECT_EQ(ctrl, id <= 100 ? QStringLiteral("1") : QStringLiteral("0")) << "row " << id;

    refuse = false;
    const std::map<int, int> first = SentCounts();
    EXPECT_TRUE(dm.ReplicateTable(&FDescriptor));
    const std::map<int, int> both = SentCounts();
    for (int id = 1; id <= 350; ++id) {
        const auto before = first.find(id);
        const auto after = both.find(id);
        EXPECT_EQ((after == both.end() ? 0 : after->second) - (before == first.end() ? 0 : before->second),
                  id <= 100 ? 0 : 1)
            << "row " << id << " in the second run";
    }
    ExpectReplicatedOnce(*FSource, *FDest, FTable, false, {}, {}, both);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, NotAcceptedAfterReadAhead,
    ::testing::Combine(
        ::testing::Values(TKind::SQLite, TKind::PG),
        ::testing::Values(TNotAccepted{"Refused", 200,
                                       R"({"success":false,"message":"refused at the stand-in"})", true},
                          TNotAccepted{"ServerError", 500, "Internal Server Error", false})),
    [](const auto& aInfo) {
        return KindName(std::get<0>(aInfo.param)).toStdString() + "_" + std::get<1>(aInfo.param).Name;
    });

// A writer that puts the rows of the packet before back to unsent each time a packet is reported
// cannot hold the run: the rows unsent when the table began, then those found unsent once they
// went, and no more (two passes of 300 and 200 rows here), counted as the rows read ahead are.
// SQLite returns the unsent rows in the order they were inserted, which fixes every packet.
class ReadAheadBudget : public ReadAheadE2E, public ::testing::Test {};

TEST_F(ReadAheadBudget, AWriterFasterThanTheLinkLeavesTheRestForTheNextRun) {
    ASSERT_TRUE(Prepare(TKind::SQLite, 300));
    const QString table = FTable;
    TDM dm;
    std::vector<std::pair<int, int>> sent;
    int firstOfLast = 0;
    dm.Progress([&](int aPacote, int) {
        if (aPacote > 1)
            FSource->Exec({QStringLiteral("UPDATE %1 SET ctrl = 0 WHERE ctrl = 1 AND id BETWEEN %2 AND %3")
                               .arg(table)
                               .arg(firstOfLast)
                               .arg(firstOfLast + 99)});
    });
    // The packet just accepted: its rows go back to unsent when the next one is reported.
    dm.Accepted([&](int aPacote, int aRows) {
        sent.emplace_back(aPacote, aRows);
        firstOfLast = (aPacote % 2 == 1) ? 1 : 101;
    });

    EXPECT_TRUE(dm.ReplicateTable(&FDescriptor));

    EXPECT_EQ(sent, (std::vector<std::pair<int, int>>{{1, 100}, {2, 100}, {3, 100}, {4, 100}, {5, 100}}));
    EXPECT_EQ(dm.LeftUnsent(), 200);
    for (const auto& [id, ctrl] : ReadCtrl(*FSource, table))
        EXPECT_EQ(ctrl, id <= 100 ? QStringLiteral("1") : QStringLiteral("0")) << "row " << id;
}

} // namespace
