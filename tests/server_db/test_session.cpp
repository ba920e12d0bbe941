// The destination session: capability probe, connection test, session lifetime,
// concurrent requests, and the PostgreSQL plan guard of the prepared key lookup.
#include "common/core/app_paths.h"
#include "common/core/u_Consts.h"
#include "common/database/db_connection.h"
#include "common/dataset/dataset_stream.h"
#include "common/u_ParamsDB/u_ParamsDB.h"
#include "server/apply/packet_sql.h"
#include "server/server_settings.h"
#include "server/u_DM.h"
#include "tests/server_db/server_db_support.h"
#include "tests/support/loopback.h"

#include <QFile>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace kolvane;
using namespace kolvane::server;
using namespace kolvane::server::testing;

namespace {

const QString kTesteOk = QStringLiteral("Teste de conexão ok!");

TResult TesteDb(const QByteArray& aBody) {
    return ParseResult(Post("/testedb", aBody, {}, "application/json"));
}

QByteArray ParamsText(const TDestination& aDest, const QString& aPassword = {}) {
    TJsonObject params;
    aDest.PutParams(params, aPassword);
    return params.Stringify().toLatin1();
}

QByteArray MssqlParams(int aPort) {
    return QStringLiteral(R"({"tipo_sgdb":4,"host":"127.0.0.1","port":%1,"catalog":"","charset":"",)"
                          R"("database":"kolvanetest","user":"sa","password":"x","lib":""})")
        .arg(aPort)
        .toLatin1();
}

TEST(CheckRequest, ReportsWhetherTheHeaderArrived) {
    struct TCase {
        std::optional<QByteArray> XRequest;
        bool CanHeader;
    };
    const TCase cases[] = {{std::nullopt, false},
                           {QByteArray("   "), false},
                           {QByteArray("x-request"), true},
                           {QByteArray("anything"), true}};
    for (const TCase& c : cases) {
        std::vector<std::pair<QByteArray, QByteArray>> headers;
        if (c.XRequest)
            headers.emplace_back("x-request", *c.XRequest);
        const THttpReply reply = Get("/checkrequest", headers);
        ASSERT_EQ(reply.Status, 200);
        EXPECT_EQ(reply.Header("Content-Type"), "application/json");
        TJsonObject probe;
        probe.Parse(QString::fromUtf8(reply.Body));
        ASSERT_EQ(probe.Count(), 3) << reply.Body.toStdString();
        EXPECT_EQ(probe.Items(0)->Name(), "can_header");
        EXPECT_EQ(probe.Items(0)->Value()->AsBoolean(), c.CanHeader) << reply.Body.toStdString();
        EXPECT_EQ(probe.Items(1)->Name(), "ide");
        EXPECT_EQ(probe.Items(1)->Value()->AsString(), IdeName());
        // Old clients read only the first two members.
        EXPECT_EQ(probe.Items(2)->Name(), "can_delete");
        EXPECT_EQ(probe.Items(2)->Value()->ValueType(), jvBoolean);
        EXPECT_TRUE(probe.Items(2)->Value()->AsBoolean());
    }
}

class TesteDatabase : public ::testing::TestWithParam<TDestKind> {};

TEST_P(TesteDatabase, RightPasswordConnectsAndWrongOneIsRefusedByTheDatabase) {
    const auto dest = TDestination::Create(GetParam());
    ASSERT_TRUE(dest);
    TResult result = TesteDb(ParamsText(*dest));
    EXPECT_TRUE(result.Success) << result.Message.toStdString();
    EXPECT_EQ(result.Message, kTesteOk);

    if (GetParam() == TDestKind::SQLite)
        return; // SQLite has no login
    struct TRefusal {
        TDestKind Kind;
        const char* Text;
    };
    const TRefusal refusals[] = {{TDestKind::PG, "password authentication failed"},
                                 {TDestKind::MySQL, "Access denied"},
                                 {TDestKind::FB, "Your user name and password are not defined"},
                                 {TDestKind::IB, "Your user name and password are not defined"}};
    result = TesteDb(ParamsText(*dest, QStringLiteral("wrong-password")));
    EXPECT_FALSE(result.Success);
    for (const TRefusal& r : refusals) {
        if (r.Kind == GetParam()) {
            EXPECT_TRUE(result.Message.contains(QString::fromLatin1(r.Text))) << result.Message.toStdString();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, TesteDatabase,
                         ::testing::Values(TDestKind::SQLite, TDestKind::PG, TDestKind::MySQL, TDestKind::FB,
                                           TDestKind::IB),
                         [](const auto& aInfo) { return DestName(aInfo.param).toStdString(); });

// Without a host the server still logs in over TCP to the loopback address with
// the request's own password: never through Firebird's embedded mode (which
// checks no password) or a local socket.
class TesteDatabaseNoHost : public ::testing::TestWithParam<TDestKind> {};

TEST_P(TesteDatabaseNoHost, EmptyHostStillChecksThePassword) {
    const auto dest = TDestination::Create(GetParam());
    ASSERT_TRUE(dest);
    for (const QString& password : {QString(), QStringLiteral("wrong-password")}) {
        TJsonObject params;
        dest->PutParams(params, password);
        params.Values(QStringLiteral("host"))->AsString(QString());
        const TResult result = TesteDb(params.Stringify().toLatin1());
        EXPECT_EQ(result.Success, password.isEmpty()) << result.Message.toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, TesteDatabaseNoHost,
                         ::testing::Values(TDestKind::PG, TDestKind::MySQL, TDestKind::FB, TDestKind::IB),
                         [](const auto& aInfo) { return DestName(aInfo.param).toStdString(); });

TEST(TesteDatabaseErrors, EachFailureIsAResultReply) {
    EXPECT_EQ(TesteDb("   \r\n ").Message, "Params not found!");
    EXPECT_FALSE(TesteDb("   ").Success);

    for (const QByteArray& body :
         {QByteArray("[1]"), QByteArray("{\"port\":"), QByteArray("{\"port\":\"abc\"}")}) {
        const TResult result = TesteDb(body);
        EXPECT_FALSE(result.Success) << body.toStdString();
        EXPECT_FALSE(result.Message.trimmed().isEmpty()) << body.toStdString();
    }

    const TResult unknownKind = TesteDb(R"({"tipo_sgdb":6,"host":"127.0.0.1","database":"x"})");
    EXPECT_FALSE(unknownKind.Success);
    EXPECT_TRUE(unknownKind.Message.contains("6")) << unknownKind.Message.toStdString();

    // No SQL Server here: the driver's own connection error, promptly.
    const TResult mssql = TesteDb(MssqlParams(testsupport::ClosedPort()));
    EXPECT_FALSE(mssql.Success);
    EXPECT_FALSE(mssql.Message.trimmed().isEmpty());

    // A SQLite file that does not exist is neither opened nor created.
    QTemporaryDir dir;
    const QString missing = dir.filePath(QStringLiteral("missing.sqlite"));
    const TResult sqlite =
        TesteDb(QStringLiteral(R"({"tipo_sgdb":5,"database":"%1"})").arg(missing).toUtf8());
    EXPECT_FALSE(sqlite.Success);
    EXPECT_FALSE(QFile::exists(missing));
}

TEST(ReplicateMssql, ConnectionErrorIsTheReply) {
    const auto rows = ItemsTable({MakeItem(1, "M1")});
    TJsonObject params;
    params.Parse(QString::fromLatin1(MssqlParams(testsupport::ClosedPort())));
    for (TPacketMode mode : {TPacketMode::Json, TPacketMode::Binary}) {
        const TResult result =
            ParseResult(SendPacket(mode, params, *ItemsDescriptor(QStringLiteral("sd_items")), *rows));
        EXPECT_FALSE(result.Success);
        EXPECT_FALSE(result.Message.trimmed().isEmpty());
    }
}

// The client library comes from the server's settings, never from the request.
TEST(ClientLibrary, OnlyTheServerSettingIsUsed) {
    const auto pg = TDestination::Create(TDestKind::PG);
    ASSERT_TRUE(pg);
    TJsonObject params;
    pg->PutParams(params);
    params.Values(QStringLiteral("lib"))->AsString(QStringLiteral("/nonexistent/libpq.so.5"));
    TResult result = TesteDb(params.Stringify().toLatin1());
    EXPECT_TRUE(result.Success) << result.Message.toStdString();

    const auto sqlite = TDestination::Create(TDestKind::SQLite);
    ASSERT_TRUE(sqlite);
    {
        // The built-in settings come back when the scope ends, whatever the checks below find.
        const TServerIni ini("[db]\nLib=/nonexistent/libsqlite3.so.0\n");
        result = TesteDb(ParamsText(*sqlite));
    }
    EXPECT_FALSE(result.Success);
    EXPECT_TRUE(result.Message.contains("/nonexistent/libsqlite3.so.0")) << result.Message.toStdString();
    // Back to the default library.
    EXPECT_TRUE(TesteDb(ParamsText(*sqlite)).Success);
}

TEST(Session, EachSessionStartsWithFreshParameters) {
    const auto dest = TDestination::Create(TDestKind::SQLite);
    ASSERT_TRUE(dest);

    TDM first;
    ASSERT_TRUE(first.Params());
    const QString reply = first.TesteDatabase(QString::fromLatin1(ParamsText(*dest)));
    EXPECT_TRUE(reply.contains("true")) << reply.toStdString();
    EXPECT_EQ(first.Params()->TipoSgdb(), tpSQLite);
    EXPECT_FALSE(first.Connected()); // the test closes what it opened

    // Another session, even while the first still exists, starts empty.
    TDM second;
    EXPECT_NE(second.Params(), first.Params());
    EXPECT_TRUE(second.Params()->Database().isEmpty());
    EXPECT_EQ(second.Params()->TipoSgdb(), tpFB);
    EXPECT_EQ(first.Params()->TipoSgdb(), tpSQLite);
}

TEST(Session, ConcurrentRequestsKeepTheirOwnParameters) {
    constexpr int kPackets = 4;
    std::vector<std::unique_ptr<TDestination>> dests;
    std::vector<QString> tables;
    for (int i = 0; i < kPackets; ++i) {
        dests.push_back(TDestination::Create(i == 0 ? TDestKind::PG : TDestKind::SQLite));
        ASSERT_TRUE(dests.back());
        tables.push_back(dests.back()->NewTableName(QStringLiteral("conc")));
        dests.back()->Exec({dests.back()->CreateItemsSql(tables.back())});
    }
    const auto wrong = TDestination::Create(TDestKind::MySQL);
    ASSERT_TRUE(wrong);

    std::vector<TResult> results(kPackets);
    TResult refused;
    std::vector<std::thread> threads;
    for (int i = 0; i < kPackets; ++i) {
        threads.emplace_back([&, i] {
            std::vector<TItem> items;
            for (int id = 1; id <= 50; ++id)
                items.push_back(MakeItem(i * 1000 + id, QStringLiteral("c%1_%2").arg(i).arg(id)));
            const auto rows = ItemsTable(items);
            results[static_cast<size_t>(i)] = ParseResult(SendPacket(
                i % 2 ? TPacketMode::Binary : TPacketMode::Json, *dests[static_cast<size_t>(i)]->Params(),
                *ItemsDescriptor(tables[static_cast<size_t>(i)]), *rows));
        });
    }
    threads.emplace_back([&] { refused = TesteDb(ParamsText(*wrong, QStringLiteral("wrong-password"))); });
    for (std::thread& t : threads)
        t.join();

    for (int i = 0; i < kPackets; ++i) {
        EXPECT_TRUE(results[static_cast<size_t>(i)].Success)
            << results[static_cast<size_t>(i)].Message.toStdString();
        const std::vector<TItem> stored =
            ReadItems(*dests[static_cast<size_t>(i)], tables[static_cast<size_t>(i)]);
        ASSERT_EQ(stored.size(), 50u);
        EXPECT_EQ(stored.front().Id, i * 1000 + 1);
        EXPECT_EQ(stored.back().Id, i * 1000 + 50);
    }
    EXPECT_FALSE(refused.Success);
    EXPECT_TRUE(refused.Message.contains("Access denied")) << refused.Message.toStdString();
}

// ---- the prepared key lookup on PostgreSQL --------------------------------------------------

struct TScanCounts {
    qint64 Seq = 0;
    qint64 Index = 0;
};

// The table's scan counters once at least aScans scans have been reported
// (statistics arrive when the backend that ran them reports, at the latest when it ends).
TScanCounts WaitForScans(const TDestination& aDest, const QString& aTable, qint64 aScans) {
    TScanCounts counts;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    do {
        QSqlQuery query(aDest.Database());
        query.exec(QStringLiteral("SELECT pg_stat_clear_snapshot()"));
        if (!query.exec(
                QStringLiteral("SELECT COALESCE(seq_scan, 0), COALESCE(idx_scan, 0) FROM pg_stat_user_tables "
                               "WHERE relid = '%1'::regclass")
                    .arg(aTable)) ||
            !query.next()) {
            ADD_FAILURE() << query.lastError().text().toStdString();
            return counts;
        }
        counts = {query.value(0).toLongLong(), query.value(1).toLongLong()};
        if (counts.Seq + counts.Index >= aScans)
            return counts;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (std::chrono::steady_clock::now() < deadline);
    ADD_FAILURE() << "scan statistics of " << aTable.toStdString() << " did not arrive: " << counts.Seq
                  << " + " << counts.Index;
    return counts;
}

// A destination table analysed while empty makes PostgreSQL switch a prepared
// lookup to a generic plan that scans the whole table for every row. The
// session must keep custom plans, so the packet's lookups use the key index.
TEST(PlanCache, PreparedKeyLookupUsesTheIndexOnATableAnalysedWhileEmpty) {
    constexpr int kRows = 3000;
    const auto dest = TDestination::Create(TDestKind::PG);
    ASSERT_TRUE(dest);
    const QString served = dest->NewTableName(QStringLiteral("plan"));
    const QString control = dest->NewTableName(QStringLiteral("plan_ctl"));
    const QString reprepared = dest->NewTableName(QStringLiteral("plan_old"));
    for (const QString& table : {served, control, reprepared})
        dest->Exec(
            {QStringLiteral("CREATE TABLE %1 (id INTEGER NOT NULL PRIMARY KEY, v VARCHAR(20))").arg(table),
             QStringLiteral("ANALYZE %1").arg(table)});

    TMemTable rows;
    rows.AddField(ftInteger, QStringLiteral("id"));
    rows.AddField(ftWideString, QStringLiteral("v"), 20);
    rows.CreateDataSet();
    for (int id = 1; id <= kRows; ++id) {
        rows.Append();
        rows.Fields(0).SetAsInteger(id);
        rows.Fields(1).SetAsString(QStringLiteral("v%1").arg(id));
        rows.Post();
    }
    TJsonObject headers;
    headers.Parse(QStringLiteral(R"({"teble_name":"%1","pks":["id"],"fields":["v"]})").arg(served));
    const TResult result = ParseResult(SendPacket(TPacketMode::Binary, *dest->Params(), headers, rows));
    ASSERT_TRUE(result.Success) << result.Message.toStdString();
    // The server's path reaches the rows by key once per row (lookups) or once per packet (COPY's
    // set-wise statements, or the look-up of the first key before new rows are copied straight
    // in): the served backend's counters arrive together when it ends.
    const TScanCounts servedScans = WaitForScans(*dest, served, 1);
    // Custom plans scan sequentially only while the table is still tiny.
    EXPECT_GT(servedScans.Index, servedScans.Seq)
        << "seq " << servedScans.Seq << ", index " << servedScans.Index;

    // Control: the same prepared statements under the generic plan (what the default
    // choice settles on after five executions) scan the whole table for every row,
    // so the counters above tell the two apart. The control forces it; still,
    // another session's catalog changes can make the server plan the statement
    // again mid-run, by then for a full table and with the index, so the control
    // only has to show sequential scans where the forced generic plan ran.
    // On servers without the option (before 12) the statements are prepared again
    // after the guard's number of executions: under the default choice that keeps
    // the index too.
    const auto runPrepared = [&](const QString& aTable, const char* aPlanCacheMode,
                                 int aExecutionsPerPrepare) {
        const auto db = testsupport::TestDb(testsupport::TTestServer::PG);
        ASSERT_TRUE(db);
        testsupport::TTestConnection connection(*db);
        QSqlDatabase sql = connection.Database();
        QSqlQuery setup(sql);
        ASSERT_TRUE(
            setup.exec(QStringLiteral("SET plan_cache_mode = %1").arg(QLatin1String(aPlanCacheMode))));
        const TTableDescriptor table{aTable, {QStringLiteral("id")}, {QStringLiteral("v")}};
        ASSERT_TRUE(sql.transaction());
        {
            QSqlQuery lookup(sql);
            QSqlQuery insert(sql);
            for (int id = 1; id <= kRows; ++id) {
                if (id == 1 || (aExecutionsPerPrepare > 0 && (id - 1) % aExecutionsPerPrepare == 0)) {
                    ASSERT_TRUE(lookup.prepare(getLookupSQL(tpPG, table).Positional));
                    ASSERT_TRUE(insert.prepare(getInsertSQL(tpPG, table).Positional));
                }
                lookup.bindValue(0, id);
                ASSERT_TRUE(lookup.exec()) << lookup.lastError().text().toStdString();
                ASSERT_FALSE(lookup.next());
                lookup.finish();
                insert.bindValue(0, id);
                insert.bindValue(1, QStringLiteral("v%1").arg(id));
                ASSERT_TRUE(insert.exec()) << insert.lastError().text().toStdString();
            }
        }
        ASSERT_TRUE(sql.commit());
    };
    runPrepared(control, "force_generic_plan", 0);
    runPrepared(reprepared, "auto", PgPlanGuard(110000).ExecutionsPerPrepare);
    const TScanCounts repreparedScans = WaitForScans(*dest, reprepared, kRows);
    EXPECT_GT(repreparedScans.Index, repreparedScans.Seq)
        << "seq " << repreparedScans.Seq << ", index " << repreparedScans.Index;
    const TScanCounts controlScans = WaitForScans(*dest, control, kRows);
    EXPECT_GT(controlScans.Seq, 0) << "control: seq " << controlScans.Seq << ", index " << controlScans.Index;
}

} // namespace
