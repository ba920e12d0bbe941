// The packet's transaction: the hook run right after it begins is inside it and before any statement
// of the packet, on every kind and path; on SQLite the transaction holds the write lock from its
// start, so a second writer waits for the first instead of failing once it has read.
#include "common/database/db_connection.h"
#include "server/apply/packet_apply.h"
#include "tests/server_db/server_db_support.h"

#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace kolvane;
using namespace kolvane::server;
using namespace kolvane::server::testing;

namespace {

struct TPathOf {
    TDestKind Kind;
    TApplyPath Path;
};

class AfterBegin : public ::testing::TestWithParam<TPathOf> {};

std::unique_ptr<TMemTable> KeyValueRows(const std::vector<std::pair<int, QString>>& aRows) {
    auto rows = std::make_unique<TMemTable>();
    rows->AddField(ftInteger, QStringLiteral("ID"));
    rows->AddField(ftWideString, QStringLiteral("V"), 20);
    rows->Open();
    for (const auto& [id, v] : aRows) {
        std::vector<QVariant> row{QVariant(id), QVariant(v)};
        rows->AppendRecordValues(row);
    }
    rows->First();
    return rows;
}

// A row the hook inserts is found by the packet's lookup (the hook ran before it) and is rolled back
// with the packet (the hook ran inside its transaction); a hook that raises fails the packet before
// it writes anything.
TEST_P(AfterBegin, RunsInsideTheTransactionBeforeAnyStatement) {
    const TPathOf& c = GetParam();
    auto dest = TDestination::Create(c.Kind);
    ASSERT_TRUE(dest);
    const QString table = dest->NewTableName(QStringLiteral("hook"));
    dest->Exec(
        {QStringLiteral("CREATE TABLE %1 (id INTEGER NOT NULL PRIMARY KEY, v VARCHAR(20))").arg(table)});
    const TTableDescriptor descriptor{table, {"id"}, {"v"}};
    const QSqlDatabase db = dest->Database();
    const auto rows = KeyValueRows({{1, "packet"}, {2, "packet"}});
    const QString count = QStringLiteral("SELECT COUNT(*) FROM %1").arg(table);

    TApplyOptions options;
    options.Path = c.Path;
    options.AfterBegin = [&] {
        RunStatement(db, QStringLiteral("INSERT INTO %1 (id, v) VALUES (1, 'hook')").arg(table));
    };
    options.BeforeCommit = [] { throw Exception(QStringLiteral("rolled back")); };
    try {
        ApplyPacket(db, DestTipo(c.Kind), descriptor, *rows, options);
        ADD_FAILURE() << "the packet was committed";
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), QStringLiteral("rolled back"));
    }
    EXPECT_EQ(dest->Scalar(count).toInt(), 0) << "the hook's row is rolled back with the packet";

    // Committed this time: the hook's row was found and updated, not inserted a second time.
    options.BeforeCommit = nullptr;
    ASSERT_NO_THROW(ApplyPacket(db, DestTipo(c.Kind), descriptor, *rows, options));
    EXPECT_EQ(dest->Scalar(count).toInt(), 2);
    EXPECT_EQ(dest->Scalar(QStringLiteral("SELECT v FROM %1 WHERE id = 1").arg(table)).toString(),
              QStringLiteral("packet"));

    options.AfterBegin = [] { throw Exception(QStringLiteral("no lock")); };
    const auto other = KeyValueRows({{3, "x"}});
    try {
        ApplyPacket(db, DestTipo(c.Kind), descriptor, *other, options);
        ADD_FAILURE() << "the packet was committed";
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), QStringLiteral("no lock"));
    }
    EXPECT_EQ(dest->Scalar(count).toInt(), 2);
}

std::string PathName(const ::testing::TestParamInfo<TPathOf>& aInfo) {
    return DestName(aInfo.param.Kind).toStdString() + ApplyPathName(aInfo.param.Path);
}

INSTANTIATE_TEST_SUITE_P(Paths, AfterBegin,
                         ::testing::Values(TPathOf{TDestKind::SQLite, TApplyPath::PerRow},
                                           TPathOf{TDestKind::SQLite, TApplyPath::ChunkedQt},
                                           TPathOf{TDestKind::SQLite, TApplyPath::SqliteNative},
                                           TPathOf{TDestKind::PG, TApplyPath::PerRow},
                                           TPathOf{TDestKind::PG, TApplyPath::ChunkedQt},
                                           TPathOf{TDestKind::PG, TApplyPath::PgPipeline},
                                           TPathOf{TDestKind::MySQL, TApplyPath::ChunkedQt},
                                           TPathOf{TDestKind::FB, TApplyPath::ChunkedQt}),
                         PathName);

// The apply's connection tells when it waits for a lock, and gives up after a few seconds.
struct TLockWaits {
    std::mutex Mutex;
    std::condition_variable Changed;
    bool Waiting = false;

    static int Handler(void* aSelf, int aCount) {
        auto* self = static_cast<TLockWaits*>(aSelf);
        {
            std::lock_guard lock(self->Mutex);
            self->Waiting = true;
        }
        self->Changed.notify_all();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return aCount < 1500 ? 1 : 0; // about three seconds
    }
};

QSqlDatabase OpenSqlite(const QString& aName, const QString& aFile) {
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), aName);
    db.setDatabaseName(aFile);
    db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=5000"));
    EXPECT_TRUE(db.open()) << db.lastError().text().toStdString();
    return db;
}

// Another writer holds the write lock when a packet arrives. The packet waits for it at its begin
// and is applied once the other commits; begun deferred, it would read first and then wait for the
// write lock while holding its read lock, which the other's commit waits for in turn: one of them
// fails when its time-out ends.
TEST(SqliteTransaction, ASecondWriterWaitsForTheFirstInsteadOfFailing) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString file = dir.filePath(QStringLiteral("locks.sqlite"));
    {
        QSqlDatabase other = OpenSqlite(QStringLiteral("locks_other"), file);
        RunStatement(other,
                     QStringLiteral("CREATE TABLE t (id INTEGER NOT NULL PRIMARY KEY, v VARCHAR(20))"));
        RunStatement(other, QStringLiteral("BEGIN IMMEDIATE"));
        RunStatement(other, QStringLiteral("INSERT INTO t (id, v) VALUES (100, 'other')"));

        TLockWaits waits;
        const auto rows = KeyValueRows({{1, "a"}, {2, "b"}});
        QString failure;
        // A connection is used by the thread that opened it.
        std::thread apply([&] {
            {
                QSqlDatabase applier = OpenSqlite(QStringLiteral("locks_apply"), file);
                sqlite3* handle = *static_cast<sqlite3* const*>(applier.driver()->handle().constData());
                sqlite3_busy_handler(handle, &TLockWaits::Handler, &waits);
                try {
                    ApplyPacket(applier, tpSQLite, TTableDescriptor{"t", {"id"}, {"v"}}, *rows);
                } catch (const std::exception& e) {
                    failure = ErrorMessage(e);
                }
                applier.close();
            }
            QSqlDatabase::removeDatabase(QStringLiteral("locks_apply"));
        });
        {
            std::unique_lock lock(waits.Mutex);
            EXPECT_TRUE(waits.Changed.wait_for(lock, std::chrono::seconds(10), [&] { return waits.Waiting; }))
                << "the packet never waited for the lock";
        }
        const bool committed = other.commit();
        apply.join();
        EXPECT_TRUE(committed) << other.lastError().text().toStdString();
        EXPECT_TRUE(failure.isEmpty()) << failure.toStdString();
        QSqlQuery count = RunStatement(other, QStringLiteral("SELECT COUNT(*) FROM t"));
        ASSERT_TRUE(count.next());
        EXPECT_EQ(count.value(0).toInt(), committed ? 3 : 2);
        count = QSqlQuery();
        other.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("locks_other"));
}

} // namespace
