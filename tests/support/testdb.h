#pragma once

#include "common/u_ParamsDB/u_ParamsDB.h"

#include <QSqlDatabase>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <memory>
#include <optional>

// Access to the private database servers that scripts/test (scripts/testdb) starts for a test run.
// SQLite needs no server: tests make their own files in a temporary folder.
namespace kolvane::testsupport {

enum class TTestServer { PG, MySQL, FB };

// "PostgreSQL", "MariaDB", "Firebird".
QString ServerName(TTestServer aServer);

// Connection values of one test server. Host is always set (127.0.0.1); Database is the
// database name (PG, MariaDB) or the .fdb path as the Firebird server sees it.
struct TTestDb {
    TTestServer Server = TTestServer::PG;
    QString Host;
    int Port = 0;
    QString Database;
    QString User;
    QString Password;
};

// The values of the kind's test server, read from the variables scripts/testdb writes. When they
// are missing the calling test is marked FAILED with a message naming what is missing (a test that
// needs a server never passes or skips without one) and the result is empty:
//     const auto db = TestDb(TTestServer::PG);
//     ASSERT_TRUE(db);
std::optional<TTestDb> TestDb(TTestServer aServer);

// The test server as connection parameters of section aSecao: its own kind (tpPG, tpMySQL, tpFB),
// host, port, database, user and password.
std::shared_ptr<iParamsDB> TestParams(const TTestDb& aDb, const QString& aSecao = QStringLiteral("db"));

// Firebird changes metadata through its system tables: two test programs creating or dropping
// tables at the same moment make one of them fail with an update conflict, and the driver then
// loses the failed transaction, so retrying cannot help. Set-up statements on a Firebird server
// therefore take turns across processes while an object of this class lives (TTestConnection::Exec
// takes it; a test that changes metadata through the code under test takes it too); the lock goes
// with the process if it dies. Nothing for the other servers.
class TFirebirdTurn {
public:
    explicit TFirebirdTurn(const TTestDb& aDb);
    ~TFirebirdTurn();
    TFirebirdTurn(const TFirebirdTurn&) = delete;
    TFirebirdTurn& operator=(const TFirebirdTurn&) = delete;

private:
    int FFd = -1;
};

// A plain Qt connection to a test server for setting up and checking data, independent of the
// code under test. Opens on construction (throws kolvane::Exception with the server's message when
// it cannot); closed and removed when it ends. Queries on it must end before it does.
class TTestConnection {
public:
    explicit TTestConnection(const TTestDb& aDb);
    ~TTestConnection();
    TTestConnection(const TTestConnection&) = delete;
    TTestConnection& operator=(const TTestConnection&) = delete;

    QSqlDatabase Database() const { return QSqlDatabase::database(FName, false); }

    // Runs each statement in its own transaction and commits it; throws kolvane::Exception naming
    // the statement and the server's message on the first failure (commit errors included).
    // On Firebird the statements wait for those of other test programs, whose table changes
    // would otherwise conflict with them.
    void Exec(const QStringList& aStatements);
    // First column of the first row, or an invalid QVariant when there is no row; throws on error.
    QVariant Scalar(const QString& aSql);

private:
    QString FName;
    TTestDb FDb;
};

// One-shot forms of the above.
void ExecSql(const TTestDb& aDb, const QStringList& aStatements);
QVariant QueryScalar(const TTestDb& aDb, const QString& aSql);

// A name unique to this process and call: aPrefix + "_" + pid + "_" + counter, lower case.
// Test programs run in parallel against the same servers, so scratch objects need such names.
QString UniqueName(const QString& aPrefix);

// A table created on a test server with aCreateSql ("%1" stands for the table name) and dropped
// when the object ends. Name() is the unique, lower-case name.
class TScratchTable {
public:
    TScratchTable(const TTestDb& aDb, const QString& aPrefix, const QString& aCreateSql);
    ~TScratchTable();
    TScratchTable(const TScratchTable&) = delete;
    TScratchTable& operator=(const TScratchTable&) = delete;

    const QString& Name() const { return FName; }

private:
    TTestDb FDb;
    QString FName;
};

} // namespace kolvane::testsupport
