// The lock a destination holds for a table keeps two connections apart, whichever spelling of the
// table each uses, until the holder's connection ends; other tables are not held up, and a wait
// longer than the statement time-out fails with a message.
#include "common/database/db_connection.h"
#include "common/u_ParamsDB/u_ParamsDB.h"
#include "server/destination_locks.h"
#include "tests/server_db/server_db_support.h"
#include "tests/support/wait.h"

#include <QSqlQuery>

#include <gtest/gtest.h>

#include <chrono>
#include <future>

using namespace kolvane;
using namespace kolvane::server;
using namespace kolvane::server::testing;
using kolvane::testsupport::Eventually;

namespace {

constexpr auto kDeadline = std::chrono::seconds(60);

class DestinationLock : public ::testing::TestWithParam<TDestKind> {
protected:
    void SetUp() override {
        FDest = TDestination::Create(GetParam());
        ASSERT_TRUE(FDest);
        FTable = FDest->NewTableName(QStringLiteral("locked"));
        FDest->Exec({FDest->CreateItemsSql(FTable)});
        FOther = FDest->NewTableName(QStringLiteral("free"));
        FDest->Exec({FDest->CreateItemsSql(FOther)});
    }

    // A connection as the server opens it, with aTimeout seconds for a statement.
    std::unique_ptr<TDbConnection> Connect(int aTimeout = 20) const {
        auto connection = std::make_unique<TDbConnection>();
        TDbOpenOptions options;
        options.ServerRules = true;
        options.StatementTimeout = aTimeout;
        connection->Open(TParamsDB::New(QStringLiteral("db"))->fromJson(FDest->Params().get()), options);
        return connection;
    }

    // The table's name as another request might write it: upper case, or qualified.
    QString OtherSpelling() const {
        if (GetParam() == TDestKind::PG)
            return FDest->Scalar(QStringLiteral("SELECT current_schema()")).toString() + u'.' +
                   FTable.toUpper();
        return FDest->SchemaQualifier() + FTable.toUpper();
    }

    // Connections waiting for the table's lock, as the database reports them (MariaDB tells only
    // that a connection waits for a named lock; no other test waits for one meanwhile).
    qint64 Waiting() const {
        if (GetParam() == TDestKind::PG)
            return FDest
                ->Scalar(QStringLiteral("SELECT COUNT(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT "
                                        "granted AND objid = to_regclass('%1')::oid")
                             .arg(FTable))
                .toLongLong();
        return FDest
            ->Scalar(QStringLiteral(
                "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE STATE = 'User lock'"))
            .toLongLong();
    }

    std::unique_ptr<TDestination> FDest;
    QString FTable, FOther;
};

INSTANTIATE_TEST_SUITE_P(Kinds, DestinationLock, ::testing::Values(TDestKind::PG, TDestKind::MySQL),
                         [](const auto& aInfo) { return DestName(aInfo.param).toStdString(); });

TEST_P(DestinationLock, ATableIsHeldUntilTheHoldersConnectionEnds) {
    const TTipoSgdb kind = DestTipo(GetParam());
    auto holder = Connect();
    TakeDestinationLock(holder->Database(), kind, FTable, 20);

    // Another table on another connection is not held up.
    {
        auto other = Connect();
        TakeDestinationLock(other->Database(), kind, FOther, 20);
    }

    // The same table, spelt otherwise, waits on a thread of its own (its connection opened there).
    const QString spelling = OtherSpelling();
    std::promise<void> connected;
    auto waiter = std::async(std::launch::async, [&] {
        auto connection = Connect();
        connected.set_value();
        TakeDestinationLock(connection->Database(), kind, spelling, 20);
        return true;
    });
    connected.get_future().wait();
    ASSERT_TRUE(Eventually([&] { return Waiting() == 1; }, kDeadline)) << "nobody waits for the table's lock";
    EXPECT_EQ(waiter.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    holder->Close();
    ASSERT_EQ(waiter.wait_for(kDeadline), std::future_status::ready);
    EXPECT_TRUE(waiter.get());
    EXPECT_EQ(Waiting(), 0);
}

TEST_P(DestinationLock, AWaitLongerThanTheStatementTimeOutFails) {
    const TTipoSgdb kind = DestTipo(GetParam());
    auto holder = Connect();
    TakeDestinationLock(holder->Database(), kind, FTable, 20);
    auto impatient = Connect(1);
    try {
        TakeDestinationLock(impatient->Database(), kind, FTable, 1);
        ADD_FAILURE() << "the lock was taken twice";
    } catch (const Exception& e) {
        EXPECT_FALSE(e.Message().trimmed().isEmpty());
        // PostgreSQL's own words ("... due to statement timeout"), or ours for a named lock.
        EXPECT_TRUE(e.Message().contains("timeout") || e.Message().contains("timed out"))
            << e.Message().toStdString();
    }
    // Released with its connection: taken at once afterwards.
    holder.reset();
    auto later = Connect(1);
    EXPECT_NO_THROW(TakeDestinationLock(later->Database(), kind, FTable, 1));
}

TEST(DestinationLockKinds, KindsWithoutADestinationLockTakeNoneAndSucceed) {
    for (const TDestKind kind : {TDestKind::SQLite, TDestKind::FB}) {
        SCOPED_TRACE(DestName(kind).toStdString());
        const auto dest = TDestination::Create(kind);
        ASSERT_TRUE(dest);
        TDbConnection connection;
        TDbOpenOptions options;
        options.ServerRules = true;
        connection.Open(TParamsDB::New(QStringLiteral("db"))->fromJson(dest->Params().get()), options);
        // Nothing runs, so nothing can fail or begin a transaction.
        EXPECT_NO_THROW(TakeDestinationLock(connection.Database(), DestTipo(kind), QStringLiteral("any"), 1));
    }
}

} // namespace
