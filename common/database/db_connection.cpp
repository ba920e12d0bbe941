#include "common/database/db_connection.h"

#include "common/core/Exception.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QUrl>
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <dlfcn.h>
#include <link.h>
#include <mutex>
#include <sys/stat.h>

#ifndef KOLVANE_TDSODBC_PATH
#define KOLVANE_TDSODBC_PATH "/usr/lib/x86_64-linux-gnu/odbc/libtdsodbc.so"
#endif

namespace kolvane {

namespace {

// Per kind: the Qt driver, its plugin file, and a function the plugin imports from the vendor
// client library (used to see which library file the plugin really bound to).
struct TDriverInfo {
    const char* Name; // for messages
    const char* QtDriver;
    const char* PluginFile;
    const char* ClientSymbol; // nullptr: no preloadable client library
};

const TDriverInfo kDrivers[] = {
    {"Firebird", "QIBASE", "libqsqlibase.so", "isc_attach_database"},
    {"InterBase", "QIBASE", "libqsqlibase.so", "isc_attach_database"},
    {"PostgreSQL", "QPSQL", "libqsqlpsql.so", "PQconnectdb"},
    {"MySQL", "QMYSQL", "libqsqlmysql.so", "mysql_real_connect"},
    {"SQL Server", "QODBC", "libqsqlodbc.so", nullptr},
    {"SQLite", "QSQLITE", "libqsqlite.so", "sqlite3_open_v2"},
};

enum : int { kFB = 0, kIB = 1, kPG = 2, kMySQL = 3, kMSSQL = 4, kSQLite = 5 };

// Where the server's login rules send a connection without host.
const QString kLoopback = QStringLiteral("127.0.0.1");
// A path that can never exist (a file below /dev/null): libpq then finds no such file, silently.
const QString kNoFile = QStringLiteral("/dev/null/none");

std::atomic<quint64> gConnectionCounter{0};

// ---- client library binding -------------------------------------------------------------

struct TFileId {
    dev_t Dev = 0;
    ino_t Ino = 0;
    bool operator==(const TFileId&) const = default;
};

bool FileId(const char* aPath, TFileId& aId) {
    struct stat st {};
    if (::stat(aPath, &st) != 0)
        return false;
    aId = {st.st_dev, st.st_ino};
    return true;
}

// Full path of the loaded object whose file name is aFile (a Qt SQL plugin), or empty.
QByteArray LoadedObject(const char* aFile) {
    struct TSearch {
        QByteArray Suffix;
        QByteArray Found;
    } search{QByteArray("/") + aFile, {}};
    dl_iterate_phdr(
        [](dl_phdr_info* aInfo, size_t, void* aData) -> int {
            auto* s = static_cast<TSearch*>(aData);
            if (aInfo->dlpi_name && QByteArray(aInfo->dlpi_name).endsWith(s->Suffix)) {
                s->Found = aInfo->dlpi_name;
                return 1;
            }
            return 0;
        },
        &search);
    return search.Found;
}

// File that the loaded plugin's import of aSymbol resolves into, or empty when unknown.
QByteArray BoundClientLibrary(const TDriverInfo& aDriver) {
    const QByteArray plugin = LoadedObject(aDriver.PluginFile);
    if (plugin.isEmpty())
        return {};
    void* handle = ::dlopen(plugin.constData(), RTLD_NOW | RTLD_NOLOAD);
    if (!handle)
        return {};
    QByteArray file;
    if (void* symbol = ::dlsym(handle, aDriver.ClientSymbol)) {
        Dl_info info{};
        if (::dladdr(symbol, &info) && info.dli_fname)
            file = info.dli_fname;
    }
    ::dlclose(handle);
    return file;
}

// Client libraries bound per Qt driver in this process (file identity), under gLibMutex.
std::mutex gLibMutex;
QHash<QString, TFileId>& BoundLibraries() {
    static QHash<QString, TFileId> bound;
    return bound;
}

// Makes sure the Qt driver of aDriver will use (or already uses) the client library aLibPath, and
// registers the connection aName. A library is honoured only when loaded before the driver's plugin,
// whose dependency on the library's SONAME then resolves to the loaded file.
QSqlDatabase AddWithClientLibrary(const TDriverInfo& aDriver, const QString& aLibPath, const QString& aName) {
    std::lock_guard lock(gLibMutex);
    const QByteArray path = QFile::encodeName(aLibPath);
    TFileId wanted;
    if (!FileId(path.constData(), wanted))
        throw Exception(QStringLiteral("%1 client library not found: %2").arg(aDriver.Name, aLibPath));

    const auto bound = BoundLibraries().constFind(QString::fromLatin1(aDriver.QtDriver));
    if (bound != BoundLibraries().constEnd() && *bound == wanted)
        return QSqlDatabase::addDatabase(QString::fromLatin1(aDriver.QtDriver), aName);

    const bool pluginLoaded = !LoadedObject(aDriver.PluginFile).isEmpty();
    void* handle = nullptr;
    if (!pluginLoaded) {
        ::dlerror();
        handle = ::dlopen(path.constData(), RTLD_NOW | RTLD_GLOBAL);
        if (!handle) {
            const char* error = ::dlerror();
            throw Exception(QStringLiteral("Cannot load the %1 client library %2: %3")
                                .arg(aDriver.Name, aLibPath, QString::fromLocal8Bit(error ? error : "")));
        }
    }
    QSqlDatabase db = QSqlDatabase::addDatabase(QString::fromLatin1(aDriver.QtDriver), aName);
    const QByteArray used = BoundClientLibrary(aDriver);
    TFileId usedId;
    if (!used.isEmpty() && FileId(used.constData(), usedId) && usedId == wanted) {
        BoundLibraries().insert(QString::fromLatin1(aDriver.QtDriver), wanted);
        return db; // the handle stays open for the life of the process: the driver uses it
    }
    db = QSqlDatabase();
    QSqlDatabase::removeDatabase(aName);
    if (handle)
        ::dlclose(handle); // unused; do not leave its symbols in the global scope
    const QString usedText = used.isEmpty() ? QStringLiteral("an unknown library")
                                            : QFileInfo(QFile::decodeName(used)).canonicalFilePath();
    if (pluginLoaded)
        throw Exception(
            QStringLiteral("The %1 client library %2 cannot be used: the %3 driver was already loaded "
                           "with %4 in this process (a client library takes effect only before the "
                           "first connection of its kind; restart the program)")
                .arg(aDriver.Name, aLibPath, QString::fromLatin1(aDriver.QtDriver), usedText));
    throw Exception(QStringLiteral("The %1 client library %2 was loaded, but the %3 driver uses %4: the "
                                   "library's SONAME is not the one the driver links")
                        .arg(aDriver.Name, aLibPath, QString::fromLatin1(aDriver.QtDriver), usedText));
}

// ---- per-kind settings ---------------------------------------------------------------------

QString OdbcValue(const QString& aValue) {
    QString quoted = aValue;
    quoted.replace(QLatin1Char('}'), QStringLiteral("}}"));
    return QLatin1Char('{') + quoted + QLatin1Char('}');
}

QString EffectiveHost(const iParamsDB& aParams, bool aServerRules) {
    return aServerRules ? ServerHost(aParams.Host()) : aParams.Host().trimmed();
}

// FreeTDS reaches no local socket or file, and its "host\instance" form is a TCP target too.
QString MssqlHost(const iParamsDB& aParams, bool aServerRules) {
    const QString host = aParams.Host().trimmed();
    return host.isEmpty() && aServerRules ? kLoopback : host;
}

void ConfigureFirebird(QSqlDatabase& aDb, const iParamsDB& aParams, bool aServerRules) {
    QString host = EffectiveHost(aParams, aServerRules);
    QString target = aParams.Database();
    if (aServerRules) {
        // "host/port:" without a database is read by the client library as a local file name,
        // which it opens embedded, checking no password.
        if (target.trimmed().isEmpty())
            throw Exception(QStringLiteral("Firebird database not given"));
        // An IPv6 address without brackets would be read as a local file name too.
        if (host.contains(QLatin1Char(':')))
            host = QLatin1Char('[') + host + QLatin1Char(']');
    }
    if (!host.isEmpty()) {
        target = aParams.Port() > 0 ? QStringLiteral("%1/%2:%3").arg(host).arg(aParams.Port()).arg(target)
                                    : QStringLiteral("%1:%2").arg(host, target);
    }
    aDb.setDatabaseName(target);
    aDb.setUserName(aParams.User());
    aDb.setPassword(aParams.Password());
}

void ConfigureServer(QSqlDatabase& aDb, const iParamsDB& aParams, bool aServerRules) {
    const QString host = EffectiveHost(aParams, aServerRules);
    if (!host.isEmpty())
        aDb.setHostName(host);
    if (aParams.Port() > 0)
        aDb.setPort(aParams.Port());
    aDb.setDatabaseName(aParams.Database());
    aDb.setUserName(aParams.User());
    aDb.setPassword(aParams.Password());
}

void ConfigureSqlite(QSqlDatabase& aDb, const iParamsDB& aParams, bool aServerRules) {
    const QString path = aParams.Database();
    if (path.trimmed().isEmpty())
        throw Exception(QStringLiteral("SQLite database file not given"));
    const QFileInfo file(path);
    if (!file.isFile())
        throw Exception(aServerRules ? SqliteUnavailable(path)
                                     : QStringLiteral("SQLite database file not found: %1").arg(path));
    aDb.setDatabaseName(SqliteUri(file.absoluteFilePath()));
    aDb.setConnectOptions(QStringLiteral("QSQLITE_OPEN_URI"));
}

// Connect options of the MySQL driver for aOptions' time limits. The read and write time-outs
// outlast the statement time-out, so the server's own message arrives first.
QString MysqlOptions(const TDbOpenOptions& aOptions) {
    QStringList options;
    if (aOptions.ConnectTimeout > 0)
        options << QStringLiteral("MYSQL_OPT_CONNECT_TIMEOUT=%1").arg(aOptions.ConnectTimeout);
    if (aOptions.StatementTimeout > 0) {
        const int io = aOptions.StatementTimeout + std::max(aOptions.ConnectTimeout, 10);
        options << QStringLiteral("MYSQL_OPT_READ_TIMEOUT=%1").arg(io)
                << QStringLiteral("MYSQL_OPT_WRITE_TIMEOUT=%1").arg(io);
    }
    return options.join(QLatin1Char(';'));
}

void ExecOrRaise(QSqlQuery& aQuery, const QString& aSql) {
    if (!aQuery.exec(aSql))
        RaiseSqlError(aQuery.lastError());
}

// The session's lock and statement time-outs, where the kind has them (aSeconds > 0).
void SetStatementTimeout(const QSqlDatabase& aDb, int aKind, int aSeconds) {
    if (aSeconds <= 0)
        return;
    QSqlQuery query(aDb);
    const QString ms = QString::number(qint64(aSeconds) * 1000);
    switch (aKind) {
    case kPG:
        ExecOrRaise(query, QStringLiteral("SET lock_timeout = %1").arg(ms));
        ExecOrRaise(query, QStringLiteral("SET statement_timeout = %1").arg(ms));
        break;
    case kMySQL: {
        ExecOrRaise(query, QStringLiteral("SET SESSION innodb_lock_wait_timeout = %1, lock_wait_timeout = %1")
                               .arg(aSeconds));
        ExecOrRaise(query, QStringLiteral("SELECT VERSION()"));
        const bool mariaDb = query.next() && query.value(0).toString().contains(QStringLiteral("MariaDB"));
        query.finish();
        if (mariaDb)
            ExecOrRaise(query, QStringLiteral("SET SESSION max_statement_time = %1").arg(aSeconds));
        break;
    }
    case kMSSQL:
        ExecOrRaise(query, QStringLiteral("SET LOCK_TIMEOUT %1").arg(ms));
        break;
    default:
        break; // Firebird: no session setting; SQLite: the busy time-out, set before opening
    }
}

} // namespace

// ---- free functions ------------------------------------------------------------------------

QString ServerHost(const QString& aHost) {
    QString host = aHost.trimmed();
    if (host.isEmpty())
        return kLoopback;
    const auto invalid = [&] {
        return Exception(
            QStringLiteral("Invalid database host \"%1\": a host name or an IP address is expected")
                .arg(aHost.trimmed()));
    };
    if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')))
        host = host.mid(1, host.size() - 2);
    if (host.contains(QLatin1Char(':'))) {
        // IPv6: hexadecimal groups, colons and a trailing dotted quad; no zone.
        static const QRegularExpression ipv6(QStringLiteral("^[0-9A-Fa-f:.]+$"));
        in6_addr address{};
        if (!ipv6.match(host).hasMatch() || ::inet_pton(AF_INET6, host.toLatin1().constData(), &address) != 1)
            throw invalid();
        return host;
    }
    // A name or an IPv4 address. Everything else, a path ("/run/…", "@abstract") above all, would
    // let a client library reach a local socket or file instead of a TCP port.
    static const QRegularExpression name(QStringLiteral("^[A-Za-z0-9_][A-Za-z0-9_.-]*$"));
    if (!name.match(host).hasMatch())
        throw invalid();
    return host;
}

int DefaultPort(TTipoSgdb aKind) {
    switch (aKind) {
    case tpFB:
    case tpIB:
        return 3050;
    case tpPG:
        return 5432;
    case tpMySQL:
        return 3306;
    case tpMSSQL:
        return 1433;
    case tpSQLite:
        break;
    }
    return 0;
}

namespace {
// Whether SQLite opened aDb's main database read-only, asked of the library copy the driver loaded;
// false when that cannot be asked.
bool SqliteReadOnly(const QSqlDatabase& aDb) {
    using TDbReadonly = int (*)(void*, const char*);
    static const TDbReadonly dbReadonly = [] {
        void* lib = ::dlopen("libsqlite3.so.0", RTLD_NOW | RTLD_NOLOAD);
        return lib ? reinterpret_cast<TDbReadonly>(::dlsym(lib, "sqlite3_db_readonly")) : nullptr;
    }();
    const QVariant handle = aDb.driver() ? aDb.driver()->handle() : QVariant();
    if (!dbReadonly || !handle.isValid() || qstrcmp(handle.typeName(), "sqlite3*") != 0)
        return false;
    void* connection = *static_cast<void* const*>(handle.constData());
    return connection && dbReadonly(connection, "main") == 1;
}
} // namespace

QString SqliteUnavailable(const QString& aPath) {
    return QStringLiteral("SQLite database not available: %1").arg(aPath);
}

const QStringList& ClientCredentialVariables() {
    static const QStringList names = {
        // libpq: credentials, service and certificate files, and where to connect by default
        QStringLiteral("PGPASSWORD"), QStringLiteral("PGPASSFILE"), QStringLiteral("PGUSER"),
        QStringLiteral("PGSERVICE"), QStringLiteral("PGSERVICEFILE"), QStringLiteral("PGSSLCERT"),
        QStringLiteral("PGSSLKEY"), QStringLiteral("PGHOST"), QStringLiteral("PGHOSTADDR"),
        QStringLiteral("PGPORT"), QStringLiteral("PGDATABASE"), QStringLiteral("PGOPTIONS"),
        // fbclient: user and password of the caller
        QStringLiteral("ISC_USER"), QStringLiteral("ISC_PASSWORD"),
        // MariaDB client: password and default server
        QStringLiteral("MYSQL_PWD"), QStringLiteral("MYSQL_HOST"), QStringLiteral("MYSQL_TCP_PORT"),
        QStringLiteral("MYSQL_UNIX_PORT")};
    return names;
}

void ClearClientCredentialEnvironment() {
    for (const QString& name : ClientCredentialVariables())
        qunsetenv(name.toLatin1().constData());
}

QString MssqlConnectionString(const iParamsDB& aParams, const QString& aDriverPath, bool aServerRules,
                              int aQueryTimeout) {
    QString text = QStringLiteral("DRIVER=%1;SERVER=%2")
                       .arg(OdbcValue(aDriverPath), OdbcValue(MssqlHost(aParams, aServerRules)));
    // FreeTDS has no default port for a connection without a freetds.conf entry ("invalid port
    // number"), so the default is SQL Server's own.
    text += QStringLiteral(";PORT=") + OdbcValue(QString::number(aParams.Port() > 0 ? aParams.Port() : 1433));
    text += QStringLiteral(";DATABASE=") + OdbcValue(aParams.Database());
    text += QStringLiteral(";UID=") + OdbcValue(aParams.User());
    text += QStringLiteral(";PWD=") + OdbcValue(aParams.Password());
    text += QStringLiteral(";TDS_Version=") + OdbcValue(QStringLiteral("7.4"));
    if (aQueryTimeout > 0)
        text += QStringLiteral(";Timeout=") + OdbcValue(QString::number(aQueryTimeout));
    return text;
}

QString SqliteUri(const QString& aPath) {
    const QString path = QDir::cleanPath(QFileInfo(aPath).absoluteFilePath());
    return QStringLiteral("file:") + QString::fromLatin1(QUrl::toPercentEncoding(path, "/")) +
           QStringLiteral("?mode=rw");
}

// ---- TDbConnection -------------------------------------------------------------------------

TDbConnection::TDbConnection() : FName(QStringLiteral("kolvane_db_%1").arg(++gConnectionCounter)) {}

TDbConnection::~TDbConnection() {
    Remove();
}

QSqlDatabase TDbConnection::Database() const {
    return FRegistered ? QSqlDatabase::database(FName, false) : QSqlDatabase();
}

bool TDbConnection::Connected() const {
    return FRegistered && Database().isOpen();
}

void TDbConnection::Close() {
    if (FRegistered)
        Database().close();
}

void TDbConnection::Remove() {
    if (!FRegistered)
        return;
    Close();
    FRegistered = false;
    QSqlDatabase::removeDatabase(FName);
}

void TDbConnection::Open(const std::shared_ptr<iParamsDB>& aParams, const TDbOpenOptions& aOptions) {
    Remove();
    FExecutionsPerPrepare = 0;
    if (!aParams)
        throw Exception(QStringLiteral("No connection parameters"));
    const iParamsDB& params = *aParams;
    const int kind = static_cast<int>(params.TipoSgdb());
    if (kind < kFB || kind > kSQLite)
        throw Exception(
            QStringLiteral("Unknown database kind %1: no driver for it (known kinds are 0 to 5)").arg(kind));
    const TDriverInfo& driver = kDrivers[kind];
    const QString qtDriver = QString::fromLatin1(driver.QtDriver);
    if (!QSqlDatabase::isDriverAvailable(qtDriver))
        // Debian names each driver's package after its key: QPSQL is in libqt6sql6-psql.
        throw Exception(
            QStringLiteral(
                "The Qt SQL driver %1 for %2 is not installed: install the Debian %3libqt6sql6-%4%5")
                .arg(qtDriver, QLatin1String(driver.Name),
                     kind == kMSSQL ? QLatin1String("packages ") : QLatin1String("package "),
                     qtDriver.mid(1).toLower(),
                     kind == kMSSQL ? QLatin1String(" and tdsodbc") : QLatin1String()));

    QString odbcDriver = QStringLiteral(KOLVANE_TDSODBC_PATH);
    QSqlDatabase db;
    if (kind == kMSSQL) {
        if (!aOptions.LibPath.isEmpty())
            odbcDriver = aOptions.LibPath;
        if (!QFileInfo(odbcDriver).isFile())
            throw Exception(QStringLiteral("SQL Server ODBC driver not found: %1").arg(odbcDriver));
        db = QSqlDatabase::addDatabase(qtDriver, FName);
    } else if (!aOptions.LibPath.isEmpty()) {
        db = AddWithClientLibrary(driver, aOptions.LibPath, FName);
    } else {
        db = QSqlDatabase::addDatabase(qtDriver, FName);
    }
    FRegistered = true;
    FTipoSgdb = params.TipoSgdb();

    try {
        switch (kind) {
        case kFB:
        case kIB:
            ConfigureFirebird(db, params, aOptions.ServerRules);
            break;
        case kPG: {
            ConfigureServer(db, params, aOptions.ServerRules);
            QStringList options;
            if (aOptions.ServerRules)
                options << QStringLiteral("passfile=%1 sslcert=%1 sslkey=%1").arg(kNoFile);
            if (aOptions.ConnectTimeout > 0)
                options << QStringLiteral("connect_timeout=%1").arg(std::max(aOptions.ConnectTimeout, 2));
            db.setConnectOptions(options.join(QLatin1Char(' ')));
            break;
        }
        case kMySQL:
            ConfigureServer(db, params, aOptions.ServerRules);
            // The client library reaches "localhost" through the local socket, where the
            // server's own operating-system user may log in without password; this Qt driver
            // cannot force TCP, so the loopback address is named instead.
            if (aOptions.ServerRules &&
                db.hostName().compare(QStringLiteral("localhost"), Qt::CaseInsensitive) == 0)
                db.setHostName(kLoopback);
            db.setConnectOptions(MysqlOptions(aOptions));
            break;
        case kMSSQL: {
            const QString text =
                MssqlConnectionString(params, odbcDriver, aOptions.ServerRules, aOptions.StatementTimeout);
            // Qt reads a database name containing ".dsn" as a file DSN, whatever else it holds.
            if (text.contains(QStringLiteral(".dsn"), Qt::CaseInsensitive))
                throw Exception(QStringLiteral("SQL Server connection values must not contain \".dsn\""));
            db.setDatabaseName(text); // user and password are inside it, quoted: Qt would append them raw
            if (aOptions.ConnectTimeout > 0)
                db.setConnectOptions(
                    QStringLiteral("SQL_ATTR_LOGIN_TIMEOUT=%1").arg(aOptions.ConnectTimeout));
            break;
        }
        case kSQLite:
            ConfigureSqlite(db, params, aOptions.ServerRules);
            if (aOptions.StatementTimeout > 0)
                db.setConnectOptions(
                    db.connectOptions() +
                    QStringLiteral(";QSQLITE_BUSY_TIMEOUT=%1").arg(aOptions.StatementTimeout * 1000));
            break;
        }
        db.setNumericalPrecisionPolicy(QSql::HighPrecision);

        if (!db.open()) {
            if (kind == kSQLite && aOptions.ServerRules)
                throw Exception(SqliteUnavailable(params.Database()));
            RaiseSqlError(db.lastError());
        }
        if (kind == kSQLite && aOptions.ServerRules) {
            // SQLite opens any file lazily: reading its schema tells a database from any other
            // file the server's user can write, and the answer is the same as for a missing file.
            QSqlQuery query(db);
            if (!query.exec(QStringLiteral("SELECT count(*) FROM sqlite_master")) || !query.next())
                throw Exception(SqliteUnavailable(params.Database()));
            // A file the server may read but not write (its permissions, a read-only mount, a
            // service's ProtectSystem) opens read-only without a word, and every packet would fail
            // on its first write.
            if (SqliteReadOnly(db))
                throw Exception(SqliteUnavailable(params.Database()));
        }
        if (kind == kPG) {
            QSqlQuery query(db);
            if (!query.exec(QStringLiteral("SELECT current_setting('server_version_num')")) || !query.next())
                RaiseSqlError(query.lastError());
            const TPgPlanGuard guard = PgPlanGuard(query.value(0).toInt());
            query.finish();
            if (guard.SetPlanCacheMode &&
                !query.exec(QStringLiteral("SET plan_cache_mode = force_custom_plan")))
                RaiseSqlError(query.lastError());
            FExecutionsPerPrepare = guard.ExecutionsPerPrepare;
        }
        SetStatementTimeout(db, kind, aOptions.StatementTimeout);
    } catch (...) {
        db = QSqlDatabase();
        Remove();
        throw;
    }
}

TPgPlanGuard PgPlanGuard(int aServerVersionNum) {
    // plan_cache_mode arrived in 12; the five custom plans before a generic one is considered
    // (plancache.c, choose_custom_plan) hold from 9.2, the first version to plan for values at all.
    if (aServerVersionNum >= 120000)
        return {true, 0};
    return {false, 5};
}

QString SqlErrorText(const QSqlError& aError) {
    const QString text = aError.databaseText().trimmed();
    return text.isEmpty() ? aError.driverText().trimmed() : text;
}

void RaiseSqlError(const QSqlError& aError) {
    const QString text = SqlErrorText(aError);
    throw Exception(text.isEmpty() ? QStringLiteral("Unknown database error") : text);
}

QSqlQuery RunStatement(const QSqlDatabase& aDatabase, const QString& aSql, const QVariantList& aValues) {
    QSqlQuery query(aDatabase);
    query.setForwardOnly(true);
    if (!query.prepare(aSql))
        RaiseSqlError(query.lastError());
    for (int i = 0; i < aValues.size(); ++i)
        query.bindValue(i, aValues[i]);
    if (!query.exec() || query.lastError().isValid())
        RaiseSqlError(query.lastError());
    return query;
}

} // namespace kolvane
