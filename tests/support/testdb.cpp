/*
 * Turns the environment of a test run into connection values and opens database connections with
 * them for setting up and checking data. A test gets a TTestDb from TestDb and hands it to
 * TestParams for the code under test, or to TTestConnection and TScratchTable for its own SQL.
 * Set-up statements go through TTestConnection::Exec, which waits for the Firebird turn and runs
 * each in its own transaction. SQL failures raise Exception, except in the TScratchTable
 * destructor, which marks the test failed instead.
 */
#include "tests/support/testdb.h"

#include "common/core/Exception.h"

#include <QDir>
#include <QSqlError>
#include <QSqlQuery>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

namespace kolvane::testsupport {

namespace {

QString Env(const char* aName) {
    return qEnvironmentVariable(aName);
}

QString DriverOf(TTestServer aServer) {
    switch (aServer) {
    case TTestServer::PG:
        return QStringLiteral("QPSQL");
    case TTestServer::MySQL:
        return QStringLiteral("QMYSQL");
    case TTestServer::FB:
        return QStringLiteral("QIBASE");
    }
    return {};
}

QString ErrorText(const QSqlError& aError) {
    return aError.databaseText().isEmpty() ? aError.driverText() : aError.databaseText();
}

} // namespace

TFirebirdTurn::TFirebirdTurn(const TTestDb& aDb) {
    if (aDb.Server != TTestServer::FB)
        return;
    // The port is in the name, so programs using different Firebird servers do not wait for each
    // other: port 3050 gives kolvane-firebird-3050.lock.
    const QByteArray path =
        QDir::temp().filePath(QStringLiteral("kolvane-firebird-%1.lock").arg(aDb.Port)).toLocal8Bit();
    // O_CLOEXEC keeps a program started meanwhile from inheriting the descriptor, which would hold
    // the lock after this object closed its own.
    FFd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (FFd < 0)
        throw Exception(QStringLiteral("cannot open the lock file %1").arg(QString::fromLocal8Bit(path)));
    // The lock belongs to this opening of the file, so a second turn for the same port blocks even
    // within one process. Exec on a Firebird server must therefore not be called while the caller
    // holds a turn. A signal (EINTR) only restarts the wait.
    while (::flock(FFd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            ::close(FFd);
            throw Exception(QStringLiteral("cannot lock %1").arg(QString::fromLocal8Bit(path)));
        }
    }
}

TFirebirdTurn::~TFirebirdTurn() {
    if (FFd >= 0)
        ::close(FFd);
}

QString ServerName(TTestServer aServer) {
    switch (aServer) {
    case TTestServer::PG:
        return QStringLiteral("PostgreSQL");
    case TTestServer::MySQL:
        return QStringLiteral("MariaDB");
    case TTestServer::FB:
        return QStringLiteral("Firebird");
    }
    return {};
}

std::optional<TTestDb> TestDb(TTestServer aServer) {
    const char* prefix = aServer == TTestServer::PG      ? "KOLVANE_PG_"
                         : aServer == TTestServer::MySQL ? "KOLVANE_MY_"
                                                         : "KOLVANE_FB_";
    const QByteArray host = QByteArray(prefix) + "HOST";
    const QByteArray port = QByteArray(prefix) + "PORT";
    const QByteArray database =
        aServer == TTestServer::FB ? QByteArray("KOLVANE_FB_DATABASE") : QByteArray("KOLVANE_DB_NAME");
    QStringList missing;
    for (const QByteArray& name :
         {host, port, database, QByteArray("KOLVANE_DB_USER"), QByteArray("KOLVANE_DB_PASSWORD")}) {
        if (Env(name.constData()).isEmpty())
            missing << QString::fromLatin1(name);
    }
    bool portOk = false;
    const int portValue = Env(port.constData()).toInt(&portOk);
    // An unusable port is reported even when every variable is set: with KOLVANE_PG_PORT=abc
    // nothing is missing, toInt fails, and the message names KOLVANE_PG_PORT.
    if (!missing.isEmpty() || !portOk || portValue <= 0) {
        ADD_FAILURE() << ServerName(aServer).toStdString()
                      << " test server not available: run the tests through scripts/test (or source the env "
                         "file of scripts/testdb start). Missing or invalid: "
                      << (missing.isEmpty() ? QString::fromLatin1(port) : missing.join(QStringLiteral(", ")))
                             .toStdString();
        return std::nullopt;
    }
    TTestDb db;
    db.Server = aServer;
    db.Host = Env(host.constData());
    db.Port = portValue;
    db.Database = Env(database.constData());
    db.User = Env("KOLVANE_DB_USER");
    db.Password = Env("KOLVANE_DB_PASSWORD");
    return db;
}

std::shared_ptr<iParamsDB> TestParams(const TTestDb& aDb, const QString& aSecao) {
    const TTipoSgdb kind = aDb.Server == TTestServer::PG      ? tpPG
                           : aDb.Server == TTestServer::MySQL ? tpMySQL
                                                              : tpFB;
    auto params = TParamsDB::New(aSecao);
    params->TipoSgdb(kind)
        ->Host(aDb.Host)
        ->Port(aDb.Port)
        ->Database(aDb.Database)
        ->User(aDb.User)
        ->Password(aDb.Password);
    return params;
}

QString UniqueName(const QString& aPrefix) {
    static std::atomic<int> counter{0};
    // The counter is raised before use and shared by all prefixes: in process 4711 a first call
    // with Orders gives orders_4711_1, and the next one with Items gives items_4711_2.
    return QStringLiteral("%1_%2_%3").arg(aPrefix.toLower()).arg(::getpid()).arg(++counter);
}

TTestConnection::TTestConnection(const TTestDb& aDb)
    : FName(UniqueName(QStringLiteral("kolvane_test_conn"))), FDb(aDb) {
    QSqlDatabase db = QSqlDatabase::addDatabase(DriverOf(aDb.Server), FName);
    if (aDb.Server == TTestServer::FB) {
        db.setDatabaseName(QStringLiteral("%1/%2:%3").arg(aDb.Host).arg(aDb.Port).arg(aDb.Database));
    } else {
        db.setHostName(aDb.Host);
        db.setPort(aDb.Port);
        db.setDatabaseName(aDb.Database);
    }
    db.setUserName(aDb.User);
    db.setPassword(aDb.Password);
    if (!db.open()) {
        const QString message = ErrorText(db.lastError());
        // The handle must be let go before removeDatabase, because Qt warns when the connection is
        // still in use. The destructor does not run after a throwing constructor, so the name is
        // removed here.
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase(FName);
        throw Exception(
            QStringLiteral("cannot connect to the %1 test server: %2").arg(ServerName(aDb.Server), message));
    }
}

TTestConnection::~TTestConnection() {
    {
        QSqlDatabase db = QSqlDatabase::database(FName, false);
        db.close();
    }
    QSqlDatabase::removeDatabase(FName);
}

void TTestConnection::Exec(const QStringList& aStatements) {
    const TFirebirdTurn turn(FDb);
    QSqlDatabase db = Database();
    for (const QString& sql : aStatements) {
        // An explicit transaction, because the Firebird driver reports success for errors raised
        // at an implicit commit.
        if (!db.transaction())
            throw Exception(QStringLiteral("cannot start a transaction: %1").arg(ErrorText(db.lastError())));
        QString error;
        {
            // The query ends with this block, so no statement is still open when the transaction
            // is committed or rolled back.
            QSqlQuery query(db);
            if (!query.exec(sql) || query.lastError().isValid())
                error = ErrorText(query.lastError());
        }
        if (error.isEmpty() && !db.commit())
            error = ErrorText(db.lastError());
        // Statements before the failed one stay committed: if the second of three fails, the first
        // remains and the third is not run.
        if (!error.isEmpty()) {
            db.rollback();
            throw Exception(QStringLiteral("%1: %2").arg(sql, error));
        }
    }
}

QVariant TTestConnection::Scalar(const QString& aSql) {
    QSqlQuery query(Database());
    if (!query.exec(aSql))
        throw Exception(QStringLiteral("%1: %2").arg(aSql, ErrorText(query.lastError())));
    return query.next() ? query.value(0) : QVariant();
}

void ExecSql(const TTestDb& aDb, const QStringList& aStatements) {
    TTestConnection(aDb).Exec(aStatements);
}

QVariant QueryScalar(const TTestDb& aDb, const QString& aSql) {
    return TTestConnection(aDb).Scalar(aSql);
}

TScratchTable::TScratchTable(const TTestDb& aDb, const QString& aPrefix, const QString& aCreateSql)
    : FDb(aDb), FName(UniqueName(aPrefix)) {
    // If the creation fails, the constructor throws and the destructor never runs, so no DROP is
    // tried.
    ExecSql(FDb, {aCreateSql.arg(FName)});
}

TScratchTable::~TScratchTable() {
    try {
        // An exception leaving a destructor would end the program, so a failed drop becomes a test
        // failure.
        ExecSql(FDb, {QStringLiteral("DROP TABLE %1").arg(FName)});
    } catch (const Exception& e) {
        ADD_FAILURE() << "cannot drop scratch table " << FName.toStdString() << ": " << e.what();
    }
}

} // namespace kolvane::testsupport
