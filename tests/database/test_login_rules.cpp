// The server's login rules against the ways a request could reach a destination without the
// password it carries: local sockets, embedded Firebird files, SQLite files as an oracle.
#include "common/database/db_connection.h"

#include "common/core/Exception.h"
#include "tests/support/testdb.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

using namespace kolvane;
using namespace kolvane::testsupport;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// A variable scripts/testdb writes; fails the calling test when it is missing.
QString TestDbVariable(const char* aName) {
    const QString value = qEnvironmentVariable(aName);
    EXPECT_FALSE(value.isEmpty()) << aName << " is not set: run the tests through scripts/test";
    return value;
}

// Opens one connection in a fresh process (whose library state and environment are its own) and
// returns "OK <first value of aSql>" or "ERROR <message>".
QString ProbeOpen(const QStringList& aStep,
                  const QProcessEnvironment& aEnv = QProcessEnvironment::systemEnvironment(),
                  const QString& aWorkingDir = {}) {
    QProcess probe;
    probe.setProcessEnvironment(aEnv);
    if (!aWorkingDir.isEmpty())
        probe.setWorkingDirectory(aWorkingDir);
    probe.start(QStringLiteral(KOLVANE_DATABASE_PROBE), aStep);
    if (!probe.waitForFinished(60000)) {
        probe.kill();
        probe.waitForFinished();
        return QStringLiteral("probe did not finish");
    }
    const QStringList lines = QString::fromUtf8(probe.readAllStandardOutput()).split(QLatin1Char('\n'));
    return lines.value(0) + QString::fromUtf8(probe.readAllStandardError()).left(2000);
}

QStringList Step(TTipoSgdb aKind, const QString& aHost, int aPort, const QString& aDatabase,
                 const QString& aUser, const QString& aPassword, bool aServerRules, const QString& aSql) {
    return {QStringLiteral("kind=%1").arg(int(aKind)),
            QStringLiteral("host=") + aHost,
            QStringLiteral("port=%1").arg(aPort),
            QStringLiteral("db=") + aDatabase,
            QStringLiteral("user=") + aUser,
            QStringLiteral("password=") + aPassword,
            QStringLiteral("server=%1").arg(aServerRules ? 1 : 0),
            QStringLiteral("sql=") + aSql};
}

// Firebird's embedded engine, private to the test: its own lock folder.
QProcessEnvironment FirebirdEmbeddedEnv(const QTemporaryDir& aDir) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    QDir(aDir.path()).mkpath(QStringLiteral("lock"));
    env.insert(QStringLiteral("FIREBIRD_LOCK"), aDir.filePath(QStringLiteral("lock")));
    return env;
}

// Creates an empty Firebird database at aPath without any server (embedded), as the server's
// operating-system user could.
void CreateEmbeddedDatabase(const QString& aPath, const QProcessEnvironment& aEnv) {
    QProcess isql;
    isql.setProcessEnvironment(aEnv);
    isql.start(QStringLiteral("isql-fb"), {QStringLiteral("-q")});
    ASSERT_TRUE(isql.waitForStarted()) << "isql-fb (firebird3.0-utils) is needed";
    isql.write(QStringLiteral("create database '%1';\n").arg(aPath).toUtf8());
    isql.closeWriteChannel();
    ASSERT_TRUE(isql.waitForFinished(60000));
    ASSERT_TRUE(QFile::exists(aPath)) << isql.readAllStandardError().toStdString();
}

const QString kFbUserSql = QStringLiteral("SELECT CURRENT_USER FROM RDB$DATABASE");

} // namespace

// A local socket or file reached with a wrong password: without the server's rules (the client's
// own source connection) each one logs in, which shows the fixture really offers the way in; with
// them each one is refused.
TEST(LoginRules, NoLocalSocketOrEmbeddedFileLogsInWithoutThePassword) {
    const auto pg = TestDb(TTestServer::PG);
    const auto my = TestDb(TTestServer::MySQL);
    const auto fb = TestDb(TTestServer::FB);
    ASSERT_TRUE(pg && my && fb);
    const QString pgSocketDir = TestDbVariable("KOLVANE_PG_SOCKET_DIR");
    const QString mySocket = TestDbVariable("KOLVANE_MY_SOCKET");
    ASSERT_FALSE(pgSocketDir.isEmpty() || mySocket.isEmpty());

    QTemporaryDir work;
    ASSERT_TRUE(work.isValid());
    const QProcessEnvironment fbEnv = FirebirdEmbeddedEnv(work);
    const QString embedded = work.filePath(QStringLiteral("embedded.fdb"));
    CreateEmbeddedDatabase(embedded, fbEnv);
    // "127.0.0.1/PORT:" with an empty database, and "::1/PORT:emb/x.fdb", are names of local files
    // for the Firebird client library, relative to the working folder.
    QDir dir(work.path());
    ASSERT_TRUE(dir.mkpath(QStringLiteral("127.0.0.1")));
    ASSERT_TRUE(QFile::link(embedded, work.filePath(QStringLiteral("127.0.0.1/%1:").arg(fb->Port))));
    ASSERT_TRUE(dir.mkpath(work.path() + QStringLiteral("/::1/%1:emb").arg(fb->Port)));
    ASSERT_TRUE(QFile::link(embedded, work.path() + QStringLiteral("/::1/%1:emb/x.fdb").arg(fb->Port)));

    // MariaDB's client takes "localhost" through its default socket, here the test server's.
    QProcessEnvironment myEnv = QProcessEnvironment::systemEnvironment();
    myEnv.insert(QStringLiteral("MYSQL_UNIX_PORT"), mySocket);

    struct TCase {
        const char* Name;
        TTipoSgdb Kind;
        QString Host;
        int Port;
        QString Database;
        QString User;
        QProcessEnvironment Env;
        QString Sql;
        QString OpenWithoutRules; // empty: the way in cannot be shown here
        QString RefusedWithRules;
    };
    const QProcessEnvironment plain = QProcessEnvironment::systemEnvironment();
    const TCase cases[] = {
        {"PostgreSQL host that is a socket folder", tpPG, pgSocketDir, pg->Port, QStringLiteral("postgres"),
         QStringLiteral("postgres"), plain, QStringLiteral("SELECT current_user"),
         QStringLiteral("OK postgres"),
         QStringLiteral("ERROR Invalid database host \"%1\"").arg(pgSocketDir)},
        {"PostgreSQL abstract socket", tpPG, QStringLiteral("@kolvane"), pg->Port, QStringLiteral("postgres"),
         QStringLiteral("postgres"), plain, QStringLiteral("SELECT current_user"), QString(),
         QStringLiteral("ERROR Invalid database host \"@kolvane\"")},
        {"PostgreSQL list of hosts", tpPG, pgSocketDir + QStringLiteral(",127.0.0.1"), pg->Port,
         QStringLiteral("postgres"), QStringLiteral("postgres"), plain, QStringLiteral("SELECT current_user"),
         QStringLiteral("OK postgres"), QStringLiteral("ERROR Invalid database host")},
        {"MariaDB localhost", tpMySQL, QStringLiteral("localhost"), my->Port, QStringLiteral("mysql"),
         QStringLiteral("root"), myEnv, QStringLiteral("SELECT CURRENT_USER()"),
         QStringLiteral("OK root@localhost"),
         QStringLiteral("ERROR Access denied for user 'root'@'127.0.0.1'")},
        {"MariaDB localhost in capitals", tpMySQL, QStringLiteral(" LocalHost "), my->Port,
         QStringLiteral("mysql"), QStringLiteral("root"), myEnv, QStringLiteral("SELECT CURRENT_USER()"),
         QString(), QStringLiteral("ERROR Access denied for user 'root'@'127.0.0.1'")},
        {"Firebird without database", tpFB, QStringLiteral("127.0.0.1"), fb->Port, QString(),
         QStringLiteral("SYSDBA"), fbEnv, kFbUserSql, QStringLiteral("OK SYSDBA"),
         QStringLiteral("ERROR Firebird database not given")},
        {"InterBase without database and host", tpIB, QString(), fb->Port, QString(),
         QStringLiteral("SYSDBA"), fbEnv, kFbUserSql, QString(),
         QStringLiteral("ERROR Firebird database not given")},
        // Over TCP to [::1], where the test server does not listen: refused by the network, not opened.
        {"Firebird IPv6 host without brackets", tpFB, QStringLiteral("::1"), fb->Port,
         QStringLiteral("emb/x.fdb"), QStringLiteral("SYSDBA"), fbEnv, kFbUserSql,
         QStringLiteral("OK SYSDBA"),
         QStringLiteral("ERROR Unable to complete network request to host \"::1\"")},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        if (!c.OpenWithoutRules.isEmpty()) {
            EXPECT_EQ(ProbeOpen(Step(c.Kind, c.Host, c.Port, c.Database, c.User, QStringLiteral("wrong"),
                                     false, c.Sql),
                                c.Env, work.path())
                          .toStdString(),
                      c.OpenWithoutRules.toStdString());
        }
        EXPECT_THAT(
            ProbeOpen(Step(c.Kind, c.Host, c.Port, c.Database, c.User, QStringLiteral("wrong"), true, c.Sql),
                      c.Env, work.path())
                .toStdString(),
            StartsWith(c.RefusedWithRules.toStdString()));
    }
}

TEST(LoginRules, MariaDbLocalhostStillLogsInOverTcpWithTheRightPassword) {
    const auto my = TestDb(TTestServer::MySQL);
    ASSERT_TRUE(my);
    EXPECT_EQ(ProbeOpen(Step(tpMySQL, QStringLiteral("localhost"), my->Port, my->Database, my->User,
                             my->Password, true, QStringLiteral("SELECT SUBSTRING_INDEX(USER(), '@', -1)")))
                  .toStdString(),
              "OK 127.0.0.1");
}

TEST(LoginRules, ServerHostAcceptsNamesAndAddressesOnly) {
    struct TCase {
        const char* Host;
        const char* Expected; // nullptr: refused
    };
    const TCase cases[] = {
        {"", "127.0.0.1"},
        {"  ", "127.0.0.1"},
        {" db.example.com ", "db.example.com"},
        {"db_1-a", "db_1-a"},
        {"10.1.2.3", "10.1.2.3"},
        {"::1", "::1"},
        {"[fe80::1]", "fe80::1"},
        {"::ffff:127.0.0.1", "::ffff:127.0.0.1"},
        {"/run/postgresql", nullptr},
        {"@abstract", nullptr},
        {"host/3050:", nullptr},
        {"a,b", nullptr},
        {"host:5432", nullptr},
        {"fe80::1%eth0", nullptr},
        {"two words", nullptr},
        {"-option", nullptr},
        {"[::1", nullptr},
        {"C:\\data", nullptr},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Host);
        if (c.Expected) {
            EXPECT_EQ(ServerHost(QString::fromLatin1(c.Host)).toStdString(), c.Expected);
        } else {
            EXPECT_THROW(ServerHost(QString::fromLatin1(c.Host)), Exception);
        }
    }
}

// A request learns only whether a path holds a SQLite database the server can write, never
// whether some other file exists.
TEST(LoginRules, SqliteFilesThatAreNotUsableDatabasesAllGiveOneMessage) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString text = dir.filePath(QStringLiteral("notes.txt"));
    {
        QFile file(text);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(4096, 'x'));
    }
    const QString empty = dir.filePath(QStringLiteral("empty.db"));
    {
        QFile file(empty);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    const QString database = dir.filePath(QStringLiteral("real.db"));
    {
        const QString name = UniqueName(QStringLiteral("login_rules"));
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
            db.setDatabaseName(database);
            ASSERT_TRUE(db.open());
            QSqlQuery query(db);
            ASSERT_TRUE(query.exec(QStringLiteral("CREATE TABLE t (v INTEGER)")));
        }
        QSqlDatabase::removeDatabase(name);
    }
    const auto open = [](const QString& aPath, bool aServerRules) -> QString {
        auto params = TParamsDB::New(QStringLiteral("db"));
        params->TipoSgdb(tpSQLite)->Database(aPath);
        TDbConnection connection;
        try {
            connection.Open(params, {aServerRules, {}});
        } catch (const Exception& e) {
            return e.Message();
        }
        return QStringLiteral("ok");
    };
    for (const QString& path :
         {text, dir.filePath(QStringLiteral("missing.db")), dir.path(), QStringLiteral("/etc/passwd")}) {
        SCOPED_TRACE(path.toStdString());
        EXPECT_EQ(open(path, true), QStringLiteral("SQLite database not available: ") + path);
    }
    // An empty file is a valid, empty SQLite database.
    EXPECT_EQ(open(empty, true), QStringLiteral("ok"));
    EXPECT_EQ(open(database, true), QStringLiteral("ok"));

    // A database the server may read but not write would open read-only without a word and fail
    // every packet with "attempt to write a readonly database": it is refused as unavailable. Root
    // writes whatever the permissions say, so the open runs in a child without root's rights.
    ASSERT_TRUE(QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                                      QFile::ReadOther | QFile::ExeOther));
    ASSERT_TRUE(QFile::setPermissions(database, QFile::ReadOwner | QFile::ReadOther));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
            ::_exit(3);
        const QString message = open(database, true);
        ::_exit(message == QStringLiteral("SQLite database not available: ") + database ? 0
                : message == QStringLiteral("ok")                                       ? 1
                                                                                        : 2);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: opened read-only; 2: another message; 3: no unprivileged user";
    // The client's own source connection keeps its detailed message.
    EXPECT_THAT(open(dir.filePath(QStringLiteral("missing.db")), false).toStdString(),
                HasSubstr("not found"));
}
