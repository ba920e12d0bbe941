#include "common/database/u_DbConnection.h"

#include "common/core/Exception.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSqlError>
#include <QSqlQuery>
#include <QUrl>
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
    const QString host = aParams.Host().trimmed();
    return host.isEmpty() && aServerRules ? kLoopback : host;
}

void ConfigureFirebird(QSqlDatabase& aDb, const iParamsDB& aParams, bool aServerRules) {
    const QString host = EffectiveHost(aParams, aServerRules);
    QString target = aParams.Database();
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

void ConfigureSqlite(QSqlDatabase& aDb, const iParamsDB& aParams) {
    const QString path = aParams.Database();
    if (path.trimmed().isEmpty())
        throw Exception(QStringLiteral("SQLite database file not given"));
    const QFileInfo file(path);
    if (!file.isFile())
        throw Exception(QStringLiteral("SQLite database file not found: %1").arg(path));
    aDb.setDatabaseName(SqliteUri(file.absoluteFilePath()));
    aDb.setConnectOptions(QStringLiteral("QSQLITE_OPEN_URI"));
}

} // namespace

// ---- free functions ------------------------------------------------------------------------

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

QString MssqlConnectionString(const iParamsDB& aParams, const QString& aDriverPath, bool aServerRules) {
    QString text = QStringLiteral("DRIVER=%1;SERVER=%2")
                       .arg(OdbcValue(aDriverPath), OdbcValue(EffectiveHost(aParams, aServerRules)));
    // FreeTDS has no default port for a connection without a freetds.conf entry ("invalid port
    // number"), so the default is SQL Server's own.
    text += QStringLiteral(";PORT=") + OdbcValue(QString::number(aParams.Port() > 0 ? aParams.Port() : 1433));
    text += QStringLiteral(";DATABASE=") + OdbcValue(aParams.Database());
    text += QStringLiteral(";UID=") + OdbcValue(aParams.User());
    text += QStringLiteral(";PWD=") + OdbcValue(aParams.Password());
    text += QStringLiteral(";TDS_Version=") + OdbcValue(QStringLiteral("7.4"));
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
        throw Exception(
            QStringLiteral("The Qt SQL driver %1 for %2 is not installed").arg(qtDriver, driver.Name));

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
            QStringList connect;
            if (aOptions.ServerRules)
                connect << QStringLiteral("passfile=%1 sslcert=%1 sslkey=%1").arg(kNoFile);
            if (aOptions.ConnectTimeout > 0)
                connect << QStringLiteral("connect_timeout=%1").arg(aOptions.ConnectTimeout);
            db.setConnectOptions(connect.join(u' '));
            break;
        }
        case kMySQL:
            ConfigureServer(db, params, aOptions.ServerRules);
            if (aOptions.ConnectTimeout > 0)
                db.setConnectOptions(
                    QStringLiteral("MYSQL_OPT_CONNECT_TIMEOUT=%1").arg(aOptions.ConnectTimeout));
            break;
        case kMSSQL: {
            const QString text = MssqlConnectionString(params, odbcDriver, aOptions.ServerRules);
            // Qt reads a database name containing ".dsn" as a file DSN, whatever else it holds.
            if (text.contains(QStringLiteral(".dsn"), Qt::CaseInsensitive))
                throw Exception(QStringLiteral("SQL Server connection values must not contain \".dsn\""));
            db.setDatabaseName(text); // user and password are inside it, quoted: Qt would append them raw
            break;
        }
        case kSQLite:
            ConfigureSqlite(db, params);
            break;
        }
        db.setNumericalPrecisionPolicy(QSql::HighPrecision);

        if (!db.open())
            throw Exception(SqlErrorText(db.lastError()));
        if (kind == kPG) {
            QSqlQuery query(db);
            if (!query.exec(QStringLiteral("SET plan_cache_mode = force_custom_plan")))
                throw Exception(SqlErrorText(query.lastError()));
        }
    } catch (...) {
        db = QSqlDatabase();
        Remove();
        throw;
    }
}

QString SqlErrorText(const QSqlError& aError) {
    const QString text = aError.databaseText().trimmed();
    return text.isEmpty() ? aError.driverText().trimmed() : text;
}

} // namespace kolvane
