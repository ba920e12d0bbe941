#pragma once

#include "common/u_ParamsDB/u_ParamsDB.h"

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <memory>

QT_BEGIN_NAMESPACE
class QSqlError;
QT_END_NAMESPACE

namespace kolvane {

// How a connection may log in, beyond the values of its iParamsDB.
struct TDbOpenOptions {
    // The server's login rules (the client's own source connection leaves them off): a request
    // never logs in through an identity other than the user and password it carries.
    //  - An empty host means TCP to 127.0.0.1: never Firebird embedded mode (which checks no
    //    password), never a PostgreSQL or MySQL local socket (peer/socket authentication would map
    //    the server's own operating-system user). A host must be a name or an IP address
    //    (ServerHost), MySQL's "localhost" becomes 127.0.0.1 (the client library would take the
    //    socket), and a Firebird database must be given ("host/port:" alone is a local file name).
    //  - SQLite: a file that is missing, not a database or not writable gives one message
    //    (SqliteUnavailable), so a request cannot probe the host's files.
    //  - No password or certificate files: PostgreSQL gets passfile/sslcert/sslkey pointing
    //    nowhere. The MySQL driver reads no option files by itself (checked), so it needs nothing.
    // Credential variables of the environment are cleared once at server start
    // (ClearClientCredentialEnvironment), not here.
    bool ServerRules = false;

    // Vendor client library for this kind (empty: the system's default). Loaded once per process:
    // it takes effect only if it is configured before the first connection of its driver, and only
    // if its SONAME is the one the Qt driver links; otherwise Open fails and says why. For SQL
    // Server it names the ODBC driver file used in place of FreeTDS's libtdsodbc.so.
    QString LibPath;

    // Time limits in seconds; 0 leaves the driver's own (often none).
    //  - ConnectTimeout: reaching the server and logging in. PostgreSQL connect_timeout (at least
    //    2 s, libpq's minimum), MySQL's connect time-out, SQL Server's login time-out. Firebird:
    //    not reachable through the Qt driver (the client library's own setting applies).
    //  - StatementTimeout: one statement, waiting for locks included, so a lock held elsewhere
    //    fails the statement with the database's message. PostgreSQL lock_timeout and
    //    statement_timeout, MariaDB innodb_lock_wait_timeout, lock_wait_timeout and
    //    max_statement_time (MySQL: the lock waits only), SQL Server LOCK_TIMEOUT and the query
    //    time-out, SQLite's busy time-out. MySQL's read and write time-outs are set a little
    //    longer, so a server that stops answering cannot hold the connection either. Firebird:
    //    not reachable through the Qt driver (its transactions wait for locks).
    int ConnectTimeout = 0;
    int StatementTimeout = 0;
};

// One database connection opened from an iParamsDB, through Qt SQL:
//   tpFB, tpIB -> QIBASE "host/port:database" ("host:database" without port, the bare database
//                 path = embedded when there is no host and no server rules)
//   tpPG       -> QPSQL; from version 12 on then SET plan_cache_mode = force_custom_plan (a key
//                 lookup prepared once per packet must never turn into a table scan with a generic
//                 plan); older versions lack the option and get ExecutionsPerPrepare instead
//   tpMySQL    -> QMYSQL
//   tpMSSQL    -> QODBC with a DSN-less FreeTDS connection string, every value brace-quoted
//   tpSQLite   -> QSQLITE, an existing file only, opened read-write through a "file:" URI
// A port of 0 or less passes no port (the driver's default); SQL Server then gets 1433, because
// FreeTDS has no default of its own for a DSN-less connection. Numbers are read with
// QSql::HighPrecision, so exact numerics arrive as exact decimal text.
//
// Character set: stored and carried, but handed to no driver. Each Qt driver fixes its own client
// encoding and decodes text with it: QPSQL sends SET CLIENT_ENCODING TO 'UNICODE', QMYSQL uses
// utf8mb4, QIBASE attaches with lc_ctype UTF8 and takes no charset option, QODBC uses the wide-
// character API, SQLite stores UTF-8. Another client charset would make non-ASCII text arrive
// garbled; the servers convert from each column's own charset anyway.
//
// The QSqlDatabase is registered under a name unique to this object and removed when the object
// ends. Queries and copies of Database() must be destroyed before that: owners keep them inside
// the connection's lifetime. A connection is used only by the thread that opened it.
class TDbConnection {
public:
    TDbConnection();
    ~TDbConnection();
    TDbConnection(const TDbConnection&) = delete;
    TDbConnection& operator=(const TDbConnection&) = delete;

    // Closes any previous connection, then opens a new one. Fails with kolvane::Exception carrying
    // the database's message (the driver's when the database gives none), or a message of its own
    // for a kind outside 0..5, a missing SQLite file or a client library that cannot be used.
    void Open(const std::shared_ptr<iParamsDB>& aParams, const TDbOpenOptions& aOptions = {});
    void Close();
    bool Connected() const;

    QSqlDatabase Database() const;
    // Kind of the last Open.
    TTipoSgdb TipoSgdb() const { return FTipoSgdb; }
    const QString& ConnectionName() const { return FName; }
    // How many times a statement prepared on this connection may run before it must be prepared
    // again so the database keeps planning it for its values; 0 means no limit.
    int ExecutionsPerPrepare() const { return FExecutionsPerPrepare; }

private:
    void Remove();

    QString FName;
    TTipoSgdb FTipoSgdb{};
    bool FRegistered = false;
    int FExecutionsPerPrepare = 0;
};

// The server calls this once at start, before any thread runs: removes the variables through
// which the database client libraries would log in, or choose a server, for the caller
// (PGPASSWORD, PGPASSFILE, PGUSER, PGSERVICE…, ISC_USER, ISC_PASSWORD, MYSQL_PWD…).
void ClearClientCredentialEnvironment();
// The names it removes.
const QStringList& ClientCredentialVariables();

// The host a server connection uses for aHost: trimmed, an IPv6 address without its brackets, and
// 127.0.0.1 when empty. Raises kolvane::Exception for anything but a host name or an IP address
// (a folder, an abstract socket name, a list of hosts), which client libraries would read as a
// local socket or file.
QString ServerHost(const QString& aHost);

// The port a driver uses when none is given (0 for SQLite).
int DefaultPort(TTipoSgdb aKind);

// The one message of the server's login rules for a SQLite file that is missing, is not a SQLite
// database or cannot be opened for writing: a request learns no more about the host's files.
QString SqliteUnavailable(const QString& aPath);

// The DSN-less connection string for a SQL Server connection through the ODBC driver file
// aDriverPath (with the login rules of TDbOpenOptions::ServerRules). Every value is brace-quoted
// with "}" doubled, so no value can add or change an option.
// aQueryTimeout (seconds, 0: none) bounds the wait for every answer of the server.
QString MssqlConnectionString(const iParamsDB& aParams, const QString& aDriverPath, bool aServerRules,
                              int aQueryTimeout = 0);

// The "file:" URI that opens an existing SQLite file read-write and never creates one; the path is
// percent-encoded, so "?" or "#" in a file name stays part of the name.
QString SqliteUri(const QString& aPath);

// How a PostgreSQL session of server_version_num aServerVersionNum keeps a prepared statement from
// a generic plan. From version 12 on the session option does it. Older versions (9.2 to 11) plan
// the first five executions of a prepared statement for their values and may switch to a generic
// plan from the sixth on, which for a table analysed while small is a sequential scan: a statement
// is prepared again after five executions there.
struct TPgPlanGuard {
    bool SetPlanCacheMode = false;
    int ExecutionsPerPrepare = 0;
};
TPgPlanGuard PgPlanGuard(int aServerVersionNum);

// The database's own message of aError, the driver's when the database gives none; trimmed.
QString SqlErrorText(const QSqlError& aError);
// Raises aError as an Exception with SqlErrorText, "Unknown database error" when that is empty: the
// one way a failed database call becomes an error.
[[noreturn]] void RaiseSqlError(const QSqlError& aError);

// Prepares aSql on aDatabase (forward-only), binds aValues by position and runs it; raises the
// database's message (RaiseSqlError) when any step fails, also when only lastError() tells (the
// Firebird driver can report success for an error it met).
QSqlQuery RunStatement(const QSqlDatabase& aDatabase, const QString& aSql, const QVariantList& aValues = {});

} // namespace kolvane
