/*
 * Opens connections through TDbConnection and checks what is left behind after success, failure
 * and time-out. Tests that need a server get its address from TestDb and stop when it has none;
 * Params builds the settings, OpenError turns a raised Exception into text and Scalar reads one
 * value back. SQLite tests use files in temporary folders, and the SQL Server tests parse the
 * connection string or aim at ports where no server answers. Client libraries, plugin folders and
 * credential variables belong to a whole process, so those tests go through Probe, which runs a
 * helper program and parses its output lines.
 */
#include "common/database/db_connection.h"

#include "common/core/Exception.h"
#include "tests/support/loopback.h"
#include "tests/support/qt_print.h"
#include "tests/support/testdb.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <arpa/inet.h>
#include <future>
#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace kolvane;
using namespace kolvane::testsupport;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Null texts and port 0 are passed on as they are, since several tests are about exactly those
// values.
std::shared_ptr<iParamsDB> Params(TTipoSgdb aKind, const QString& aHost, int aPort, const QString& aDatabase,
                                  const QString& aUser = {}, const QString& aPassword = {}) {
    auto params = TParamsDB::New(QStringLiteral("db"));
    params->TipoSgdb(aKind)->Host(aHost)->Port(aPort)->Database(aDatabase)->User(aUser)->Password(aPassword);
    return params;
}

// Message of the Exception that Open raises, or "" when it opens.
QString OpenError(TDbConnection& aConnection, const std::shared_ptr<iParamsDB>& aParams,
                  const TDbOpenOptions& aOptions = {}) {
    // Other exception types pass through and fail the test. An Exception with an empty message
    // would look like success, so tests that expect a failure check the returned text.
    try {
        aConnection.Open(aParams, aOptions);
    } catch (const Exception& e) {
        return e.Message();
    }
    return {};
}

// Raises an Exception that starts with the SQL when the statement fails. A statement without a
// result row, such as an INSERT, gives an invalid QVariant, whose toInt is 0 and whose toString is
// empty.
QVariant Scalar(const TDbConnection& aConnection, const QString& aSql) {
    QSqlQuery query(aConnection.Database());
    if (!query.exec(aSql))
        throw Exception(aSql + QStringLiteral(": ") + query.lastError().text());
    return query.next() ? query.value(0) : QVariant();
}

// "FROM RDB$DATABASE" where the dialect needs a table for a SELECT of expressions.
QString FromDual(TTestServer aServer) {
    return aServer == TTestServer::FB ? QStringLiteral(" FROM RDB$DATABASE") : QString();
}

// An SQLite database file holding table t with one row v = aValue.
void MakeSqliteFile(const QString& aPath, const QString& aValue) {
    // Qt registers connections by name for the whole process, and adding a name already in use
    // would replace that connection, so each call takes a name of its own.
    const QString name = UniqueName(QStringLiteral("sqlite_setup"));
    {
        // The inner block ends the lives of db and query before removeDatabase; Qt warns that the
        // connection is still in use when a handle or query outlives the removal.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(aPath);
        // A failing ASSERT returns from this helper only. The calling test goes on, and its own
        // check of the stored value then fails as well.
        ASSERT_TRUE(db.open()) << db.lastError().text().toStdString();
        QSqlQuery query(db);
        ASSERT_TRUE(query.exec(QStringLiteral("CREATE TABLE t (v TEXT)")));
        ASSERT_TRUE(query.prepare(QStringLiteral("INSERT INTO t VALUES (?)")));
        query.addBindValue(aValue);
        ASSERT_TRUE(query.exec());
    }
    QSqlDatabase::removeDatabase(name);
}

} // namespace

// ---- opening every kind ------------------------------------------------------------------

struct TServerCase {
    // Becomes part of the test name through the generator of the instantiation below, so it may
    // hold only letters, digits and underscores and must be unique.
    const char* Name;
    // Server chooses the test server to talk to, Kind the value handed to TDbConnection. They are
    // separate because the Firebird server is tested under two kinds.
    TTestServer Server;
    TTipoSgdb Kind;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// TServerCase. Without it a failure would show the parameter as raw bytes.
void PrintTo(const TServerCase& aCase, std::ostream* aStream) {
    *aStream << aCase.Name;
}

class ServerKinds : public ::testing::TestWithParam<TServerCase> {};

INSTANTIATE_TEST_SUITE_P(Database, ServerKinds,
                         ::testing::Values(TServerCase{"PostgreSQL", TTestServer::PG, TTipoSgdb::tpPG},
                                           TServerCase{"MariaDB", TTestServer::MySQL, TTipoSgdb::tpMySQL},
                                           TServerCase{"Firebird", TTestServer::FB, TTipoSgdb::tpFB},
                                           TServerCase{"InterBaseKindOnFirebird", TTestServer::FB,
                                                       TTipoSgdb::tpIB}),
                         [](const auto& aInfo) { return std::string(aInfo.param.Name); });

TEST_P(ServerKinds, OpensWithExactNumericsAndRemovesItsConnectionAtTheEnd) {
    // TestDb returns an optional and reports a missing server itself; the ASSERT keeps the test
    // from dereferencing an empty one.
    const auto db = TestDb(GetParam().Server);
    ASSERT_TRUE(db);
    QString name;
    {
        TDbConnection connection;
        // Copied out because the name is looked up once more after the connection object is gone.
        name = connection.ConnectionName();
        connection.Open(Params(GetParam().Kind, db->Host, db->Port, db->Database, db->User, db->Password));
        EXPECT_TRUE(connection.Connected());
        EXPECT_EQ(connection.TipoSgdb(), GetParam().Kind);
        EXPECT_EQ(connection.Database().numericalPrecisionPolicy(), QSql::HighPrecision);

        // Exact decimal text, not a double. QIBASE (Qt 6.4) turns a scaled 64-bit value into a
        // double on the way, so Firebird keeps only 15-16 digits; the other servers keep all 18.
        const QString number = GetParam().Server == TTestServer::FB ? QStringLiteral("1234567890123.45")
                                                                    : QStringLiteral("1234567890123456.78");
        const QVariant exact =
            Scalar(connection, QStringLiteral("SELECT CAST(%1 AS DECIMAL(18,2))").arg(number) +
                                   FromDual(GetParam().Server));
        // The type is what proves the point: a double holding 1234567890123.45 would print as the
        // same text, so comparing strings alone could not tell the two apart.
        EXPECT_EQ(exact.typeId(), QMetaType::QString);
        EXPECT_EQ(exact.toString(), number);

        connection.Close();
        EXPECT_FALSE(connection.Connected());
        // Close ends the session but keeps the name registered with Qt, so the object can be
        // opened again. The destructor is what removes it, as the check after the block shows.
        EXPECT_TRUE(QSqlDatabase::contains(name));
    }
    EXPECT_FALSE(QSqlDatabase::contains(name));
}

TEST_P(ServerKinds, WrongPasswordFailsWithTheDatabasesMessage) {
    const auto db = TestDb(GetParam().Server);
    ASSERT_TRUE(db);
    const std::map<TTestServer, const char*> expected = {
        {TTestServer::PG, "password authentication failed for user \"kolvane\""},
        {TTestServer::MySQL, "Access denied for user 'kolvane'@'127.0.0.1' (using password: YES)"},
        {TTestServer::FB, "Your user name and password are not defined"}};
    // The braces below fill ServerRules first and leave the library path empty, so both rule sets
    // are tried with the driver's usual client library.
    for (const bool serverRules : {false, true}) {
        TDbConnection connection;
        const QString error = OpenError(
            connection, Params(GetParam().Kind, db->Host, db->Port, db->Database, db->User, "wrong"),
            {serverRules, {}});
        EXPECT_THAT(error.toStdString(), HasSubstr(expected.at(GetParam().Server)))
            << "server rules " << serverRules;
        EXPECT_FALSE(connection.Connected());
        // After a failed Open the name is gone at once, unlike after Close, which keeps it.
        EXPECT_FALSE(QSqlDatabase::contains(connection.ConnectionName()));
    }
}

TEST_P(ServerKinds, ServerRulesSendAnEmptyHostOverTcpToLoopback) {
    const auto db = TestDb(GetParam().Server);
    ASSERT_TRUE(db);
    const std::map<TTestServer, QString> peerAddress = {
        {TTestServer::PG, QStringLiteral("SELECT host(inet_client_addr())")},
        {TTestServer::MySQL, QStringLiteral("SELECT SUBSTRING_INDEX(USER(), '@', -1)")},
        {TTestServer::FB, QStringLiteral("SELECT MON$REMOTE_ADDRESS FROM MON$ATTACHMENTS "
                                         "WHERE MON$ATTACHMENT_ID = CURRENT_CONNECTION")}};
    TDbConnection connection;
    connection.Open(Params(GetParam().Kind, QString(), db->Port, db->Database, db->User, db->Password),
                    {true, {}});
    // Firebird gives "address/port".
    EXPECT_EQ(
        Scalar(connection, peerAddress.at(GetParam().Server)).toString().section(QLatin1Char('/'), 0, 0),
        QStringLiteral("127.0.0.1"));

    // Without a host, a wrong password must still be refused: nothing may skip the login.
    TDbConnection refused;
    // Any error text will do here; what counts is that the login does not succeed.
    EXPECT_THAT(OpenError(refused,
                          Params(GetParam().Kind, QString(), db->Port, db->Database, db->User, "wrong"),
                          {true, {}})
                    .toStdString(),
                Not(::testing::IsEmpty()));
}

TEST_P(ServerKinds, CharacterSetIsNotHandedToTheDriver) {
    // Qt's drivers decode text with their own client encoding; a forwarded Latin-1 charset would
    // garble non-ASCII text.
    const auto db = TestDb(GetParam().Server);
    ASSERT_TRUE(db);
    auto params = Params(GetParam().Kind, db->Host, db->Port, db->Database, db->User, db->Password);
    // Each server gets the Latin-1 name of its own dialect, so a forwarded value would be accepted
    // and do its damage rather than be refused as unknown.
    params->CharacterSet(GetParam().Server == TTestServer::MySQL ? QStringLiteral("latin1")
                                                                 : QStringLiteral("ISO8859_1"));
    TDbConnection connection;
    connection.Open(params);
    // Five characters but nine UTF-8 bytes (1 + 2 + 2 + 1 + 3), and the euro sign does not exist
    // in ISO 8859-1. A server reading the bytes as Latin-1 would count 9 instead of 5.
    const QString text = QStringLiteral("ação€");
    EXPECT_EQ(
        Scalar(connection, QStringLiteral("SELECT CHAR_LENGTH('%1')").arg(text) + FromDual(GetParam().Server))
            .toInt(),
        5);
    EXPECT_EQ(Scalar(connection, QStringLiteral("SELECT '%1'").arg(text) + FromDual(GetParam().Server))
                  .toString()
                  .trimmed(), // Firebird pads a CHAR literal to its byte length
              text);
}

TEST(Database, PostgreSqlSessionsNeverUseGenericPlans) {
    const auto db = TestDb(TTestServer::PG);
    ASSERT_TRUE(db);
    TDbConnection connection;
    connection.Open(Params(TTipoSgdb::tpPG, db->Host, db->Port, db->Database, db->User, db->Password));
    // SHOW reads the value in force in this session, so it reflects what Open has set up and not
    // just what was requested.
    EXPECT_EQ(Scalar(connection, QStringLiteral("SHOW plan_cache_mode")).toString(),
              QStringLiteral("force_custom_plan"));
}

TEST(Database, PostgreSqlPlanGuardFollowsTheServerVersion) {
    struct TCase {
        // In the form of server_version_num: 90224 is 9.2.24 and 150004 is 15.4.
        int Version;
        bool SetPlanCacheMode;
        int ExecutionsPerPrepare;
    };
    // The rule changes at 120000, with 119999 as the last value below it. Older servers have no
    // plan_cache_mode, and PostgreSQL may turn to a generic plan after five executions of a
    // prepared statement, hence the 5; 0 stands for no limit.
    const TCase cases[] = {{90224, false, 5},  {100023, false, 5}, {110022, false, 5},
                           {119999, false, 5}, {120000, true, 0},  {150004, true, 0}};
    for (const TCase& c : cases) {
        const TPgPlanGuard guard = PgPlanGuard(c.Version);
        EXPECT_EQ(guard.SetPlanCacheMode, c.SetPlanCacheMode) << c.Version;
        EXPECT_EQ(guard.ExecutionsPerPrepare, c.ExecutionsPerPrepare) << c.Version;
    }

    // The test server knows the option: the session uses it and needs no re-preparing.
    const auto db = TestDb(TTestServer::PG);
    ASSERT_TRUE(db);
    TDbConnection connection;
    connection.Open(Params(TTipoSgdb::tpPG, db->Host, db->Port, db->Database, db->User, db->Password));
    // The expectation below holds for version 12 and later, so an older server stops the test here
    // with a clear reason.
    ASSERT_GE(Scalar(connection, QStringLiteral("SHOW server_version_num")).toInt(), 120000);
    EXPECT_EQ(connection.ExecutionsPerPrepare(), 0);
}

TEST(Database, ReopeningWithAnotherKindReplacesTheConnection) {
    const auto db = TestDb(TTestServer::MySQL);
    ASSERT_TRUE(db);
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("a.db"));
    MakeSqliteFile(file, QStringLiteral("sqlite"));

    TDbConnection connection;
    connection.Open(Params(TTipoSgdb::tpSQLite, {}, 0, file));
    EXPECT_EQ(Scalar(connection, QStringLiteral("SELECT v FROM t")).toString(), QStringLiteral("sqlite"));
    // Opened on top of the SQLite connection without a Close in between; the driver name and a
    // query below show that the new driver has really taken over.
    connection.Open(Params(TTipoSgdb::tpMySQL, db->Host, db->Port, db->Database, db->User, db->Password));
    EXPECT_EQ(connection.TipoSgdb(), TTipoSgdb::tpMySQL);
    EXPECT_EQ(connection.Database().driverName(), QStringLiteral("QMYSQL"));
    EXPECT_EQ(Scalar(connection, QStringLiteral("SELECT 1 + 1")).toInt(), 2);

    // A failed Open leaves nothing open and nothing registered.
    EXPECT_FALSE(
        OpenError(connection, Params(TTipoSgdb::tpSQLite, {}, 0, dir.filePath("missing.db"))).isEmpty());
    EXPECT_FALSE(connection.Connected());
    EXPECT_FALSE(QSqlDatabase::contains(connection.ConnectionName()));
}

TEST(Database, KindOutsideTheKnownOnesFailsNamingIt) {
    // Host, port and database are filled in, so the kind is the one thing wrong, and its number
    // has to appear in the message.
    for (const int kind : {6, 255}) {
        TDbConnection connection;
        const QString error =
            OpenError(connection, Params(static_cast<TTipoSgdb>(kind), QStringLiteral("127.0.0.1"), 1, "x"));
        EXPECT_THAT(error.toStdString(), HasSubstr(QStringLiteral("kind %1").arg(kind).toStdString()));
        EXPECT_FALSE(QSqlDatabase::contains(connection.ConnectionName()));
    }
}

// ---- SQLite ------------------------------------------------------------------------------

TEST(Database, SqliteMissingFileFailsAndIsNotCreated) {
    QTemporaryDir dir;
    for (const bool serverRules : {false, true}) {
        // Both rounds use the same name, so a file created by the first would also spoil the
        // second.
        const QString file = dir.filePath(QStringLiteral("absent.db"));
        TDbConnection connection;
        // The wording depends on the rules, but both messages end in the path that was asked for.
        EXPECT_THAT(
            OpenError(connection, Params(TTipoSgdb::tpSQLite, {}, 0, file), {serverRules, {}}).toStdString(),
            HasSubstr(
                ((serverRules ? "SQLite database not available: " : "SQLite database file not found: ") +
                 file)
                    .toStdString()));
        // SQLite by default creates a missing database when opening it, so a mistyped path would
        // turn into an empty database without any error.
        EXPECT_FALSE(QFile::exists(file));
    }
    // A folder is not a database file either, and an empty name is refused before any driver runs.
    TDbConnection connection;
    EXPECT_THAT(OpenError(connection, Params(TTipoSgdb::tpSQLite, {}, 0, dir.path())).toStdString(),
                HasSubstr("not found"));
    // SQLite takes an empty name as a request for a private temporary database and would open it
    // successfully, hence the separate refusal.
    EXPECT_THAT(OpenError(connection, Params(TTipoSgdb::tpSQLite, {}, 0, QString())).toStdString(),
                HasSubstr("not given"));
    EXPECT_TRUE(QDir(dir.path()).isEmpty());
}

TEST(Database, SqliteFileNamesWithUriCharactersOpenTheirOwnFile) {
    // Each name, pasted into a URI unencoded, would open the decoy file (or change the open mode).
    struct TCase {
        const char* File;
        const char* Decoy;
    };
    // In a URI "?" starts the parameters, "#" the fragment, and "%41" stands for "A". So "p%41.db"
    // would lead to "pA.db", and "x?vfs=unix-none" to "x" with file locking switched off.
    const TCase cases[] = {{"q?mode=ro.db", "q"},
                           {"h#frag.db", "h"},
                           {"p%41.db", "pA.db"},
                           {"sp ç€.db", "sp"},
                           {"x?vfs=unix-none", "x"}};
    QTemporaryDir dir;
    for (const TCase& c : cases) {
        const QString file = dir.filePath(QString::fromUtf8(c.File));
        // Both files exist with different contents, so opening the wrong one would not fail but
        // return "decoy".
        MakeSqliteFile(file, QStringLiteral("right"));
        MakeSqliteFile(dir.filePath(QString::fromUtf8(c.Decoy)), QStringLiteral("decoy"));

        TDbConnection connection;
        connection.Open(Params(TTipoSgdb::tpSQLite, {}, 0, file));
        EXPECT_EQ(Scalar(connection, QStringLiteral("SELECT v FROM t")).toString(), QStringLiteral("right"))
            << c.File;
        // Read-write: the row lands in the named file.
        Scalar(connection, QStringLiteral("INSERT INTO t VALUES ('written')"));
        // One row comes from MakeSqliteFile and one from the INSERT above. A read-only connection
        // would already have raised an Exception in Scalar.
        EXPECT_EQ(Scalar(connection, QStringLiteral("SELECT COUNT(*) FROM t")).toInt(), 2) << c.File;
    }
}

TEST(Database, SqliteUriEncodesTheWholePath) {
    // The slashes stay, while blank, "?", "#" and "%" become %20, %3F, %23 and %25. The one "?"
    // left starts the real parameter, mode=rw, which opens for writing but does not create the
    // file.
    EXPECT_EQ(SqliteUri(QStringLiteral("/tmp/a b/x?y#z%.db")),
              QStringLiteral("file:/tmp/a%20b/x%3Fy%23z%25.db?mode=rw"));
    EXPECT_EQ(SqliteUri(QStringLiteral("//tmp//ç.db")), QStringLiteral("file:/tmp/%C3%A7.db?mode=rw"));
}

// ---- SQL Server --------------------------------------------------------------------------

namespace {

// Splits an ODBC connection string the way a driver manager does: KEY=value pairs separated by
// ";", a value in braces may hold anything, with "}}" standing for "}".
std::vector<std::pair<QString, QString>> ParseOdbc(const QString& aText) {
    // A list rather than a map keeps order and duplicates, so a second SERVER or DRIVER slipped
    // into the text stays visible.
    std::vector<std::pair<QString, QString>> pairs;
    qsizetype i = 0;
    while (i < aText.size()) {
        // Text without a further "=" ends the parsing and is dropped.
        const qsizetype eq = aText.indexOf(QLatin1Char('='), i);
        if (eq < 0)
            break;
        const QString key = aText.mid(i, eq - i);
        QString value;
        i = eq + 1;
        if (i < aText.size() && aText[i] == QLatin1Char('{')) {
            ++i;
            while (i < aText.size()) {
                if (aText[i] == QLatin1Char('}')) {
                    // Two closing braces are one literal brace, a single one ends the value. The
                    // value "}}}" is therefore written as "{" plus six braces plus "}", and comes
                    // back as three. The pair must be tested before the single brace, or the value
                    // would end too early.
                    if (i + 1 < aText.size() && aText[i + 1] == QLatin1Char('}')) {
                        value += QLatin1Char('}');
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                value += aText[i++];
            }
        } else {
            // A bare value runs to the next semicolon or, without one, to the end of the text,
            // where a length of -1 makes mid take all the rest.
            const qsizetype end = aText.indexOf(QLatin1Char(';'), i);
            value = aText.mid(i, end < 0 ? -1 : end - i);
            i = end < 0 ? aText.size() : end;
        }
        pairs.emplace_back(key, value);
        // Only a semicolon is skipped. Other text right after a closing brace would become the
        // start of the next key, so a badly escaped value shows up as a strange pair.
        if (i < aText.size() && aText[i] == QLatin1Char(';'))
            ++i;
    }
    return pairs;
}

} // namespace

TEST(Database, MssqlConnectionStringValuesCannotAddOptions) {
    const QString hostile[] = {QStringLiteral("plain"),
                               QStringLiteral("a;DRIVER=/tmp/evil.so"),
                               QStringLiteral("a};SERVER={10.0.0.1"),
                               QStringLiteral("}}}"),
                               QStringLiteral("{x}=y;z"),
                               QStringLiteral("")};
    for (const QString& value : hostile) {
        // The same value goes into host, database, user and password together, and the driver path
        // below carries a semicolon and a brace of its own.
        auto params = Params(TTipoSgdb::tpMSSQL, value, 1433, value, value, value);
        const QString text = MssqlConnectionString(*params, QStringLiteral("/drv/lib;x}.so"), false);
        const auto pairs = ParseOdbc(text);
        using P = std::pair<QString, QString>;
        // Comparing the whole list means that an added, lost or reordered pair fails the test, as
        // does a value that does not come back exactly.
        EXPECT_EQ(pairs, (std::vector<P>{P{"DRIVER", "/drv/lib;x}.so"}, P{"SERVER", value}, P{"PORT", "1433"},
                                         P{"DATABASE", value}, P{"UID", value}, P{"PWD", value},
                                         P{"TDS_Version", "7.4"}}))
            << text.toStdString();
    }
    // Port 0: SQL Server's default port; server rules: an empty host is loopback.
    const auto pairs =
        ParseOdbc(MssqlConnectionString(*Params(TTipoSgdb::tpMSSQL, {}, 0, "d", "u", "p"), "/d.so", true));
    // ASSERT, because the lines below index into the list.
    ASSERT_EQ(pairs.size(), 7u);
    EXPECT_EQ(pairs[1], std::make_pair(QStringLiteral("SERVER"), QStringLiteral("127.0.0.1")));
    EXPECT_EQ(pairs[2], std::make_pair(QStringLiteral("PORT"), QStringLiteral("1433")));
    // A query time-out bounds every wait for the server's answer.
    const auto timed = ParseOdbc(
        MssqlConnectionString(*Params(TTipoSgdb::tpMSSQL, {}, 0, "d", "u", "p"), "/d.so", true, 20));
    // The time-out adds an eighth pair at the end; the calls without that argument gave seven.
    ASSERT_EQ(timed.size(), 8u);
    EXPECT_EQ(timed[7], std::make_pair(QStringLiteral("Timeout"), QStringLiteral("20")));
}

TEST(Database, MssqlToAClosedPortFailsWithTheDriversError) {
    // With nobody listening, the driver is refused quickly and no SQL Server is needed.
    const int port = testsupport::ClosedPort();
    ASSERT_GT(port, 0);
    // A password that would load another ODBC driver if it could escape its value.
    for (const QString& password :
         {QStringLiteral("secret"), QStringLiteral("x};DRIVER={/nonexistent/evil.so")}) {
        TDbConnection connection;
        const QString error = OpenError(connection, Params(TTipoSgdb::tpMSSQL, QStringLiteral("127.0.0.1"),
                                                           port, "master", "sa", password));
        EXPECT_THAT(error.toStdString(), HasSubstr("Unable to connect"));
        // The driver's name in the text shows that the intended ODBC driver was loaded and ran; an
        // error from the driver manager about a library it could not open would carry that
        // library's path instead.
        EXPECT_THAT(error.toStdString(), HasSubstr("FreeTDS"));
        EXPECT_THAT(error.toStdString(), Not(HasSubstr("evil")));
    }
    // Qt would read any connection string containing ".dsn" as a file DSN.
    TDbConnection connection;
    // The capitals matter: the check for ".dsn" must ignore case, or this name would reach Qt.
    EXPECT_THAT(OpenError(connection,
                          Params(TTipoSgdb::tpMSSQL, QStringLiteral("127.0.0.1"), port, "a.DSN", "sa", "p"))
                    .toStdString(),
                HasSubstr("\".dsn\""));
}

// ---- port 0 ------------------------------------------------------------------------------

namespace {

// Listens on a free loopback port for one connection, closes it and stops listening at once, so that
// a driver retrying gets refused instead of waiting for an answer.
class TOneShotListener {
public:
    TOneShotListener() : FFd(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        // The address holds port 0, so the kernel picks a free one, and getsockname can read it
        // only after bind. The chain stops at the first failure, and the pipe comes last, so it is
        // not left open when an earlier step fails.
        FListening = ::bind(FFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                     ::listen(FFd, 4) == 0 &&
                     ::getsockname(FFd, reinterpret_cast<sockaddr*>(&addr), &len) == 0 && ::pipe(FStop) == 0;
        // Without a thread Finish has nothing to join and returns false, so the object can still
        // be destroyed normally.
        if (!FListening) {
            ::close(FFd);
            return;
        }
        FPort = ntohs(addr.sin_port);
        // The thread uses this object's members through its pointer, so the object must stay in
        // place until Finish has joined it; the destructor sees to that.
        FThread = std::thread([this] {
            pollfd p[2] = {{FFd, POLLIN, 0}, {FStop[0], POLLIN, 0}};
            // A client may have connected and gone before Finish writes its byte. poll then
            // reports both descriptors, and testing the listening one still counts that
            // connection. The 30 seconds are a bound for the case that neither becomes ready.
            if (::poll(p, 2, 30000) > 0 && (p[0].revents & POLLIN)) {
                const int client = ::accept(FFd, nullptr, nullptr);
                // Written by the thread and read by Finish after the join, so it needs no lock.
                FReached = client >= 0;
                ::close(client);
            }
            ::close(FFd);
        });
    }
    ~TOneShotListener() { Finish(); }
    bool Listening() const { return FListening; }
    int Port() const { return FPort; }
    // Call once the client is done: a connection it made has been taken by then, so the listener
    // stops; true when a connection arrived.
    bool Finish() {
        // A second call finds no joinable thread and just repeats the result, which lets the
        // destructor call this after the test already has.
        if (FThread.joinable()) {
            // The byte wakes the thread if no connection came. The pipe is closed after the join,
            // since the thread may still be polling it.
            const char stop = 0;
            (void)!::write(FStop[1], &stop, 1);
            FThread.join();
            ::close(FStop[0]);
            ::close(FStop[1]);
        }
        return FReached;
    }

private:
    // Closed by the thread, or by the constructor when listening failed and no thread was started.
    int FFd;
    // Read end first, polled by the thread; the write end belongs to Finish.
    int FStop[2] = {-1, -1};
    int FPort = 0;
    bool FListening = false;
    bool FReached = false;
    std::thread FThread;
};

} // namespace

// ---- things that need a fresh process ----------------------------------------------------

namespace {

struct TProbeResult {
    QStringList Steps; // "OK …" / "ERROR …" per step
    // The mapped client library files from the last output line, joined by blanks, without the
    // "MAPS " prefix.
    QString Maps;
};

// Runs the probe program (or a copy of it) with the given steps ("--" between them) and extra
// environment.
TProbeResult Probe(const QStringList& aArgs,
                   const QProcessEnvironment& aEnv = QProcessEnvironment::systemEnvironment(),
                   const QString& aProgram = QStringLiteral(KOLVANE_DATABASE_PROBE)) {
    QProcess process;
    process.setProcessEnvironment(aEnv);
    // The arguments go to the program as a list with no shell between, so paths and passwords need
    // no quoting.
    process.start(aProgram, aArgs);
    process.waitForFinished(60000);
    TProbeResult result;
    const QString out = QString::fromUtf8(process.readAllStandardOutput());
    // Lines that do not begin with "MAPS " are taken as step results in order, so a step has to
    // print exactly one line.
    for (const QString& line : out.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        if (line.startsWith(QLatin1String("MAPS ")))
            result.Maps = line.mid(5);
        else
            result.Steps << line;
    }
    // A program that did not start has printed nothing and is caught by the empty list. The
    // failure does not stop the caller, which therefore checks the number of steps before
    // indexing.
    if (process.exitCode() != 0 || result.Steps.isEmpty())
        ADD_FAILURE() << "probe failed: " << out.toStdString()
                      << process.readAllStandardError().toStdString();
    return result;
}

QStringList Step(TTipoSgdb aKind, const TTestDb& aDb, const QString& aPassword, const QString& aLib = {},
                 bool aServerRules = false, const QString& aSql = {}) {
    // The probe skips words with an empty value, so an empty password arrives as a null text, as
    // if it had not been set. That is what the credential tests below need.
    QStringList words = {QStringLiteral("kind=%1").arg(int(aKind)),
                         "host=" + aDb.Host,
                         QStringLiteral("port=%1").arg(aDb.Port),
                         "db=" + aDb.Database,
                         "user=" + aDb.User,
                         "password=" + aPassword,
                         QStringLiteral("server=%1").arg(aServerRules ? 1 : 0)};
    if (!aLib.isEmpty())
        words << "lib=" + aLib;
    if (!aSql.isEmpty())
        words << "sql=" + aSql;
    return words;
}

const QString kSystemLibDir = QStringLiteral("/usr/lib/x86_64-linux-gnu/");

} // namespace

// A missing driver is named with the Debian package that brings it. The probe runs from a copy
// beside a qt.conf whose plugin folder is empty, so it finds no SQL driver at all.
TEST(Database, AMissingDriverNamesTheDebianPackageToInstall) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("plugins")));
    const QString probe = dir.filePath(QStringLiteral("database_probe"));
    // Qt reads qt.conf from the folder of the running program, so the probe has to be copied
    // beside it; QFile::copy keeps the execute permission.
    ASSERT_TRUE(QFile::copy(QStringLiteral(KOLVANE_DATABASE_PROBE), probe));
    {
        QFile conf(dir.filePath(QStringLiteral("qt.conf")));
        ASSERT_TRUE(conf.open(QIODevice::WriteOnly));
        // The file is closed at the end of this block, so its text is on disk before the probe
        // starts.
        conf.write("[Paths]\nPlugins=" + dir.filePath(QStringLiteral("plugins")).toUtf8() + "\n");
    }
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // This variable adds plugin folders to those of qt.conf and could bring the real drivers back.
    env.remove(QStringLiteral("QT_PLUGIN_PATH"));
    TTestDb target;
    target.Host = QStringLiteral("127.0.0.1");
    // The file does not exist, yet the SQLite case expects the driver message, so the driver has
    // to be checked before the file.
    target.Database = dir.filePath(QStringLiteral("x.db"));
    target.User = QStringLiteral("u");

    struct TCase {
        TTipoSgdb Kind;
        const char* Expected;
    };
    // Firebird and InterBase share one driver and package but are named differently in the text,
    // and SQL Server needs two packages.
    const TCase cases[] = {
        {TTipoSgdb::tpFB,
         "The Qt SQL driver QIBASE for Firebird is not installed: install the Debian package "
         "libqt6sql6-ibase"},
        {TTipoSgdb::tpIB,
         "The Qt SQL driver QIBASE for InterBase is not installed: install the Debian package "
         "libqt6sql6-ibase"},
        {TTipoSgdb::tpPG,
         "The Qt SQL driver QPSQL for PostgreSQL is not installed: install the Debian package "
         "libqt6sql6-psql"},
        {TTipoSgdb::tpMySQL,
         "The Qt SQL driver QMYSQL for MySQL is not installed: install the Debian package "
         "libqt6sql6-mysql"},
        {TTipoSgdb::tpMSSQL, "The Qt SQL driver QODBC for SQL Server is not installed: install the Debian "
                             "packages libqt6sql6-odbc and tdsodbc"},
        {TTipoSgdb::tpSQLite, "The Qt SQL driver QSQLITE for SQLite is not installed: install the Debian "
                              "package libqt6sql6-sqlite"},
    };
    for (const TCase& c : cases) {
        const auto result = Probe(Step(c.Kind, target, QStringLiteral("p")), env, probe);
        ASSERT_EQ(result.Steps.size(), 1) << result.Steps.join("|").toStdString();
        EXPECT_EQ(result.Steps[0], QStringLiteral("ERROR ") + QString::fromUtf8(c.Expected));
    }
}

// With a port of 0 or less no port reaches the driver, so the client library's own default applies.
// Each library lets its environment move that default, so a fresh process points it at a port this
// test holds: the connection arrives there only when no port was passed. (SQL Server's default is
// the connection string's own, checked above.)
TEST(Database, PortZeroOrLessUsesTheDriversDefaultPort) {
    QTemporaryDir fbRoot; // the Firebird client reads its default port from $FIREBIRD/firebird.conf
    ASSERT_TRUE(fbRoot.isValid());
    struct TCase {
        TTipoSgdb Kind;
        const char* Variable; // names the default port, or the folder of the configuration naming it
    };
    const TCase cases[] = {
        {TTipoSgdb::tpPG, "PGPORT"}, {TTipoSgdb::tpMySQL, "MYSQL_TCP_PORT"}, {TTipoSgdb::tpFB, "FIREBIRD"}};
    for (const TCase& c : cases) {
        for (const int port : {0, -1}) {
            SCOPED_TRACE(::testing::Message() << "kind " << int(c.Kind) << " port " << port);
            // A new listener for every round, because it takes one connection and then stops; its
            // port is therefore new each time too.
            TOneShotListener listener;
            ASSERT_TRUE(listener.Listening());
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            if (c.Kind == TTipoSgdb::tpFB) {
                QFile conf(fbRoot.filePath(QStringLiteral("firebird.conf")));
                // The same file serves both Firebird rounds, so the port of the previous listener
                // has to be cut away before the new one is written.
                ASSERT_TRUE(conf.open(QIODevice::WriteOnly | QIODevice::Truncate));
                conf.write(QByteArray("RemoteServicePort = ") + QByteArray::number(listener.Port()) + "\n");
                env.insert(QString::fromLatin1(c.Variable), fbRoot.path());
            } else {
                env.insert(QString::fromLatin1(c.Variable), QString::number(listener.Port()));
            }
            TTestDb target;
            // An address rather than "localhost", for which the MySQL client would use its Unix
            // socket and ignore the port.
            target.Host = QStringLiteral("127.0.0.1");
            target.Port = port;
            target.Database = QStringLiteral("/tmp/x.fdb");
            target.User = QStringLiteral("u");
            const auto result = Probe(Step(c.Kind, target, QStringLiteral("p")), env);
            // Called after Probe has returned, so a connection that was made is already waiting or
            // taken. The step itself ends in an error, because the listener hangs up without
            // speaking any protocol.
            EXPECT_TRUE(listener.Finish()) << "no connection arrived on port " << listener.Port();
            ASSERT_EQ(result.Steps.size(), 1);
            EXPECT_TRUE(result.Steps[0].startsWith(QLatin1String("ERROR "))) << result.Steps[0].toStdString();
        }
    }
}

TEST(ClientLibrary, ACopyLoadedBeforeTheDriverIsTheOneItUses) {
    const auto pg = TestDb(TTestServer::PG);
    const auto fb = TestDb(TTestServer::FB);
    ASSERT_TRUE(pg && fb);
    QTemporaryDir dir;
    struct TCase {
        TTipoSgdb Kind;
        const TTestDb* Db;
        const char* System;
    };
    for (const TCase& c :
         {TCase{TTipoSgdb::tpPG, &*pg, "libpq.so.5"}, TCase{TTipoSgdb::tpFB, &*fb, "libfbclient.so.2"}}) {
        // The plain name is usually a symbolic link, while the memory map lists the real file.
        // Without resolving it, the check that the system library is absent could pass for the
        // wrong reason.
        const QString system = QFileInfo(kSystemLibDir + c.System).canonicalFilePath();
        // The copy keeps the original name inside its own, because the probe reports just those
        // mapped files whose path contains "libpq" or "fbclient".
        const QString copy = dir.filePath(QStringLiteral("copy-of-%1").arg(c.System));
        ASSERT_TRUE(QFile::copy(system, copy));

        // Twice with the same library: loaded once, used by both connections.
        const auto result = Probe(Step(c.Kind, *c.Db, c.Db->Password, copy) + QStringList{"--"} +
                                  Step(c.Kind, *c.Db, c.Db->Password, copy));
        // The blank after "OK" stays because no SQL was given and the value printed behind it is
        // empty.
        EXPECT_EQ(result.Steps, QStringList({"OK ", "OK "}));
        EXPECT_THAT(result.Maps.toStdString(), HasSubstr(copy.toStdString()));
        // Seeing the copy is not enough: the driver could have pulled in the system library beside
        // it, and the process would then hold two.
        EXPECT_THAT(result.Maps.toStdString(), Not(HasSubstr(system.toStdString())));
    }
}

TEST(ClientLibrary, ALibraryTheDriverCannotUseFailsTheConnection) {
    const auto pg = TestDb(TTestServer::PG);
    ASSERT_TRUE(pg);
    QTemporaryDir dir;
    const QString bogus = dir.filePath(QStringLiteral("bogus.so"));
    {
        QFile file(bogus);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("not a library\n");
    }
    // The file name fits, but the loader goes by the SONAME inside. That one belongs to Firebird,
    // so the PostgreSQL driver still brings in its own library, and the mismatch has to be
    // reported.
    const QString otherSoname = dir.filePath(QStringLiteral("libpq.so.5")); // really fbclient
    ASSERT_TRUE(QFile::copy(kSystemLibDir + "libfbclient.so.2", otherSoname));
    const QString copy = dir.filePath(QStringLiteral("libpq-copy.so"));
    ASSERT_TRUE(QFile::copy(kSystemLibDir + "libpq.so.5", copy));
    const QString systemPq = QFileInfo(kSystemLibDir + "libpq.so.5").canonicalFilePath();

    struct TCase {
        const char* Name;
        QStringList Args;
        QStringList Expected; // prefixes of the step lines
    };
    const QStringList sep{"--"};
    // The second steps show that a refused library does not spoil later connections of the same
    // process. In the last case the driver is already bound, so a different copy is refused, while
    // naming the library in use is accepted.
    const TCase cases[] = {
        {"not a library, then the default",
         Step(TTipoSgdb::tpPG, *pg, pg->Password, bogus) + sep + Step(TTipoSgdb::tpPG, *pg, pg->Password),
         {"ERROR Cannot load the PostgreSQL client library " + bogus, "OK"}},
        {"missing file",
         Step(TTipoSgdb::tpPG, *pg, pg->Password, dir.filePath("none.so")),
         {"ERROR PostgreSQL client library not found: " + dir.filePath("none.so")}},
        {"another library's SONAME, then the default",
         Step(TTipoSgdb::tpPG, *pg, pg->Password, otherSoname) + sep +
             Step(TTipoSgdb::tpPG, *pg, pg->Password),
         {"ERROR The PostgreSQL client library " + otherSoname + " was loaded, but the QPSQL driver uses " +
              systemPq,
          "OK"}},
        {"driver already loaded with the system library",
         Step(TTipoSgdb::tpPG, *pg, pg->Password) + sep + Step(TTipoSgdb::tpPG, *pg, pg->Password, copy) +
             sep + Step(TTipoSgdb::tpPG, *pg, pg->Password, systemPq),
         {"OK",
          "ERROR The PostgreSQL client library " + copy +
              " cannot be used: the QPSQL driver was already loaded with " + systemPq,
          "OK"}},
    };
    for (const TCase& c : cases) {
        const auto result = Probe(c.Args);
        // Stops before the loop below would index past the steps that were printed.
        ASSERT_EQ(result.Steps.size(), c.Expected.size())
            << c.Name << ": " << result.Steps.join("|").toStdString();
        for (qsizetype i = 0; i < c.Expected.size(); ++i)
            EXPECT_TRUE(result.Steps[i].startsWith(c.Expected[i]))
                << c.Name << "\n  got:      " << result.Steps[i].toStdString()
                << "\n  expected: " << c.Expected[i].toStdString();
    }
}

TEST(ServerRules, PasswordFilesAndCredentialVariablesDoNotLogIn) {
    const auto pg = TestDb(TTestServer::PG);
    const auto my = TestDb(TTestServer::MySQL);
    ASSERT_TRUE(pg && my);
    QTemporaryDir home;
    {
        QFile pgpass(home.filePath(QStringLiteral(".pgpass")));
        ASSERT_TRUE(pgpass.open(QIODevice::WriteOnly));
        pgpass.write(QStringLiteral("*:*:*:%1:%2\n").arg(pg->User, pg->Password).toUtf8());
        // libpq ignores a password file that group or others can read, so without this the first
        // case would fail for a reason that has nothing to do with the rules.
        pgpass.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
        QFile mycnf(home.filePath(QStringLiteral(".my.cnf")));
        ASSERT_TRUE(mycnf.open(QIODevice::WriteOnly));
        mycnf.write(QStringLiteral("[client]\nuser=%1\npassword=%2\n").arg(my->User, my->Password).toUtf8());
    }
    // Each environment changes one source of credentials and copies the rest, so a login can be
    // traced to the files or to the variables.
    QProcessEnvironment withHome = QProcessEnvironment::systemEnvironment();
    withHome.insert(QStringLiteral("HOME"), home.path());
    QProcessEnvironment withVariables = QProcessEnvironment::systemEnvironment();
    withVariables.insert(QStringLiteral("PGPASSWORD"), pg->Password);
    withVariables.insert(QStringLiteral("MYSQL_PWD"), my->Password);

    struct TCase {
        const char* Name;
        QStringList Args;
        QProcessEnvironment Env;
        QStringList Expected;
    };
    const QStringList sep{"--"};
    // All steps leave the password empty, so an "OK" means that the login got it from the file or
    // the variable. The word "clearenv" has to be the first argument, where the probe looks for
    // it.
    const TCase cases[] = {
        // The client's own connection may use ~/.pgpass; the server's may not.
        {"pgpass",
         Step(TTipoSgdb::tpPG, *pg, {}, {}, false) + sep + Step(TTipoSgdb::tpPG, *pg, {}, {}, true),
         withHome,
         {"OK", "ERROR"}},
        // The MySQL driver reads no option file at all.
        {"my.cnf",
         Step(TTipoSgdb::tpMySQL, *my, {}, {}, false) + sep + Step(TTipoSgdb::tpMySQL, *my, {}, {}, true),
         withHome,
         {"ERROR", "ERROR"}},
        // The variables log in while they are set ...
        {"variables kept",
         Step(TTipoSgdb::tpPG, *pg, {}, {}, true) + sep + Step(TTipoSgdb::tpMySQL, *my, {}, {}, true),
         withVariables,
         {"OK", "OK"}},
        // ... and the server's start-up clears them.
        {"variables cleared",
         QStringList{"clearenv"} + Step(TTipoSgdb::tpPG, *pg, {}, {}, true) + sep +
             Step(TTipoSgdb::tpMySQL, *my, {}, {}, true),
         withVariables,
         {"ERROR", "ERROR"}},
    };
    for (const TCase& c : cases) {
        const auto result = Probe(c.Args, c.Env);
        ASSERT_EQ(result.Steps.size(), c.Expected.size()) << c.Name;
        for (qsizetype i = 0; i < c.Expected.size(); ++i)
            EXPECT_TRUE(result.Steps[i].startsWith(c.Expected[i]))
                << c.Name << " step " << i << ": " << result.Steps[i].toStdString();
    }
}

// ---- the test support library itself ------------------------------------------------------

TEST(TestSupport, ScratchTablesAreDroppedAndStatementErrorsSurfaceEvenAtCommit) {
    for (const TTestServer server : {TTestServer::PG, TTestServer::MySQL, TTestServer::FB}) {
        SCOPED_TRACE(ServerName(server).toStdString());
        const auto db = TestDb(server);
        ASSERT_TRUE(db);
        QString name;
        {
            // The table lives as long as this object. The error provoked below is caught inside
            // the block, so the drop at its end is tested after a failed statement too.
            TScratchTable table(*db, QStringLiteral("scratch"),
                                QStringLiteral("CREATE TABLE %1 (a INTEGER)"));
            name = table.Name();
            // Two equal rows on purpose: they make the unique index below impossible to build.
            ExecSql(*db, {QStringLiteral("INSERT INTO %1 VALUES (1)").arg(name),
                          QStringLiteral("INSERT INTO %1 VALUES (1)").arg(name)});
            EXPECT_EQ(QueryScalar(*db, QStringLiteral("SELECT COUNT(*) FROM %1").arg(name)).toInt(), 2);
            // Firebird raises this only at commit, where its Qt driver would not report it by itself.
            EXPECT_THROW(ExecSql(*db, {QStringLiteral("CREATE UNIQUE INDEX %1_u ON %1 (a)").arg(name)}),
                         Exception);
        }
        // Firebird stores unquoted names in capitals, so the lookup in its system table has to use
        // the capital form; with the original spelling it would find 0 even if the table were
        // still there.
        const QString exists =
            server == TTestServer::FB
                ? QStringLiteral("SELECT COUNT(*) FROM RDB$RELATIONS WHERE RDB$RELATION_NAME = '%1'")
                      .arg(name.toUpper())
                : QStringLiteral("SELECT COUNT(*) FROM information_schema.tables WHERE table_name = '%1'")
                      .arg(name);
        EXPECT_EQ(QueryScalar(*db, exists).toInt(), 0);
    }
}

TEST(TestSupport, AMissingServerFailsTheTestInsteadOfPassing) {
    // qgetenv gives a null array for a variable that is not set, which the restore below tells
    // apart from one set to an empty text.
    const QByteArray saved = qgetenv("KOLVANE_PG_PORT");
    qunsetenv("KOLVANE_PG_PORT");
    static bool found;
    // Expects one non-fatal failure with this text and keeps it from counting against this test.
    // The assignment happens inside the statement so that the result can be checked afterwards.
    EXPECT_NONFATAL_FAILURE(found = TestDb(TTestServer::PG).has_value(),
                            "PostgreSQL test server not available: run the tests through scripts/test");
    EXPECT_FALSE(found);
    // The environment is shared by the whole process, and later PostgreSQL tests need the port
    // back. The checks above do not end the test, so this line is reached even when they fail.
    if (!saved.isNull())
        qputenv("KOLVANE_PG_PORT", saved);
}

// ---- time limits ---------------------------------------------------------------------------

TEST(Database, ConnectTimeOutEndsTheWaitForAServerThatNeverAnswers) {
    struct TCase {
        const char* Name;
        TTipoSgdb Kind;
        const char* Message; // part of the driver's message
    };
    const TCase cases[] = {
        {"PostgreSQL", TTipoSgdb::tpPG, "timeout expired"},
        {"MySQL", TTipoSgdb::tpMySQL, "Lost connection"},
        {"SQL Server", TTipoSgdb::tpMSSQL, "Timeout expired"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        testsupport::TSilentPeer peer;
        TDbOpenOptions options;
        options.ServerRules = true;
        // Shorter than the statement limit and far below the 60 seconds of the guard, so the three
        // cannot be confused.
        options.ConnectTimeout = 2;
        options.StatementTimeout = 5;
        auto params = Params(c.Kind, QStringLiteral("127.0.0.1"), peer.Port(), QStringLiteral("kolvanetest"),
                             QStringLiteral("kolvane"), QStringLiteral("secret"));
        // Runs on a thread of its own so that the test can stop waiting. The connection is created
        // there as well, because Qt allows a connection to be used only in the thread that made
        // it. The captured locals outlive the task, since get is called before they go.
        auto opening = std::async(std::launch::async, [&] {
            TDbConnection connection;
            return OpenError(connection, params, options);
        });
        // Far beyond the time-out, only so a wait without bound fails instead of hanging.
        if (opening.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << "still waiting for the silent server";
            peer.Close(); // resets the connection, so the opening ends
        }
        // Waits for the task to end, which after the Close above happens even without a working
        // time-out.
        const QString error = opening.get();
        // The text separates a wait ended by the time-out from other failures, such as a refused
        // connection.
        EXPECT_THAT(error.toStdString(), HasSubstr(c.Message));
    }
}
