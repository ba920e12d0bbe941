// Destinations a request may reach: the list in Kolvane_srv.ini, and what a connection test may
// tell about the host's files without it.
#include "common/core/app_paths.h"
#include "server/destination_policy.h"
#include "server/server_settings.h"
#include "tests/server_db/server_db_support.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace kolvane;
using namespace kolvane::server;
using namespace kolvane::server::testing;

namespace {

TResult TesteDb(const TJsonObject& aParams) {
    return ParseResult(Post("/testedb", aParams.Stringify().toLatin1(), {}, "application/json"));
}

std::unique_ptr<TJsonObject> SqliteParams(const QString& aPath) {
    auto params = std::make_unique<TJsonObject>();
    params->Put(QStringLiteral("tipo_sgdb"), 5);
    params->Put(QStringLiteral("database"), aPath);
    return params;
}

} // namespace

TEST(Destinations, OnlyListedServersAndFoldersAreReached) {
    const auto pg = TDestination::Create(TDestKind::PG);
    const auto sqlite = TDestination::Create(TDestKind::SQLite);
    ASSERT_TRUE(pg && sqlite);
    const auto pgParams = pg->Params();
    const int pgPort = pgParams->Values(QStringLiteral("port"))->AsInteger();
    const QString sqliteFile = sqlite->Params()->Values(QStringLiteral("database"))->AsString();
    const QString folder = QFileInfo(sqliteFile).absolutePath();

    // Before the list: both are reached.
    EXPECT_TRUE(TesteDb(*pgParams).Success);
    EXPECT_TRUE(TesteDb(*sqlite->Params()).Success);

    const QString table = pg->NewTableName(QStringLiteral("allow"));
    pg->Exec({pg->CreateItemsSql(table)});
    {
        TServerIni ini("[allow]\nKinds=PG,SQLite\nHosts=127.0.0.1:" + QByteArray::number(pgPort) +
                       "\nSQLite=" + folder.toUtf8() + "\n");
        ASSERT_TRUE(TServerSettings::Current().Destinations.IsSet());
        TResult result = TesteDb(*pgParams);
        EXPECT_TRUE(result.Success) << result.Message.toStdString();
        result = TesteDb(*sqlite->Params());
        EXPECT_TRUE(result.Success) << result.Message.toStdString();

        auto otherPort = pg->Params();
        otherPort->Values(QStringLiteral("port"))->AsInteger(pgPort + 1);
        auto asMySql = pg->Params();
        asMySql->Values(QStringLiteral("tipo_sgdb"))->AsInteger(3);
        const auto passwd = SqliteParams(QStringLiteral("/etc/passwd"));
        const auto missing = SqliteParams(QStringLiteral("/no/such/file.db"));
        for (const TJsonObject* refused : {otherPort.get(), asMySql.get(), passwd.get(), missing.get()}) {
            SCOPED_TRACE(refused->Stringify().toStdString());
            result = TesteDb(*refused);
            EXPECT_FALSE(result.Success);
            EXPECT_EQ(result.Message, TDestinationPolicy::kNotAllowed);
        }

        // A packet for an unlisted destination writes nothing anywhere.
        auto rows = ItemsTable({MakeItem(1, QStringLiteral("A"))});
        const THttpReply reply = SendPacket(TPacketMode::Json, *otherPort, *ItemsDescriptor(table), *rows);
        result = ParseResult(reply);
        EXPECT_FALSE(result.Success);
        EXPECT_EQ(result.Message, TDestinationPolicy::kNotAllowed);
        const THttpReply allowed = SendPacket(TPacketMode::Binary, *pgParams, *ItemsDescriptor(table), *rows);
        EXPECT_TRUE(ParseResult(allowed).Success);
    }
    EXPECT_EQ(ReadItems(*pg, table).size(), 1u);
}

// Without a list, a connection test still tells nothing but whether a path holds a usable
// SQLite database (an empty file is one): a system file and a missing one get the same answer.
TEST(Destinations, ConnectionTestDoesNotTellWhetherAFileExists) {
    for (const QString& path :
         {QStringLiteral("/etc/passwd"), QStringLiteral("/etc/no-such-file"), QStringLiteral("/etc")}) {
        SCOPED_TRACE(path.toStdString());
        const TResult result = TesteDb(*SqliteParams(path));
        EXPECT_FALSE(result.Success);
        EXPECT_EQ(result.Message, QStringLiteral("SQLite database not available: ") + path);
    }
}
