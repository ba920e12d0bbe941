#pragma once

#include "common/u_ParamsDB/u_ParamsDB.h"

#include <QSqlDatabase>
#include <QString>
#include <QStringList>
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
    //    the server's own operating-system user).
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

    // Seconds a PostgreSQL or MySQL connect may take before it fails (0: the driver's default,
    // which may wait for the network's own time-out). Other kinds take no such option.
    int ConnectTimeout = 0;
};

// One database connection opened from an iParamsDB, through Qt SQL:
//   tpFB, tpIB -> QIBASE "host/port:database" ("host:database" without port, the bare database
//                 path = embedded when there is no host and no server rules)
//   tpPG       -> QPSQL, then SET plan_cache_mode = force_custom_plan (a key lookup prepared once
//                 per packet must never turn into a table scan with a generic plan)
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

private:
    void Remove();

    QString FName;
    TTipoSgdb FTipoSgdb{};
    bool FRegistered = false;
};

// The server calls this once at start, before any thread runs: removes the variables through
// which the database client libraries would log in, or choose a server, for the caller
// (PGPASSWORD, PGPASSFILE, PGUSER, PGSERVICE…, ISC_USER, ISC_PASSWORD, MYSQL_PWD…).
void ClearClientCredentialEnvironment();
// The names it removes.
const QStringList& ClientCredentialVariables();

// The DSN-less connection string for a SQL Server connection through the ODBC driver file
// aDriverPath (with the login rules of TDbOpenOptions::ServerRules). Every value is brace-quoted
// with "}" doubled, so no value can add or change an option.
QString MssqlConnectionString(const iParamsDB& aParams, const QString& aDriverPath, bool aServerRules);

// The "file:" URI that opens an existing SQLite file read-write and never creates one; the path is
// percent-encoded, so "?" or "#" in a file name stays part of the name.
QString SqliteUri(const QString& aPath);

// The database's own message of aError, the driver's when the database gives none; trimmed.
QString SqlErrorText(const QSqlError& aError);

} // namespace kolvane
