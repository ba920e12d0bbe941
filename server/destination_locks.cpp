#include "server/destination_locks.h"

#include "common/core/Exception.h"
#include "common/core/ascii.h"
#include "common/database/db_connection.h"
#include "common/database/sql_names.h"

#include <QFileInfo>
#include <QSqlError>
#include <QSqlQuery>

#include <algorithm>
#include <utility>

namespace kolvane::server {

namespace {
// Parts of a key are joined by a character no name or path holds.
constexpr QChar kSeparator = QChar(0x1F);

QString TableEntry(const QString& aDestination, const QString& aTable) {
    return QStringLiteral("table") + kSeparator + aDestination + kSeparator + aTable;
}

QString ConnectionEntry(const QString& aDestination) {
    return QStringLiteral("connection") + kSeparator + aDestination;
}
} // namespace

// ---- turns -----------------------------------------------------------------------------------------

TDestinationLocks::TTurn::TTurn(TTurn&& aOther) noexcept
    : FOwner(std::exchange(aOther.FOwner, nullptr)), FKey(std::move(aOther.FKey)) {}

TDestinationLocks::TTurn& TDestinationLocks::TTurn::operator=(TTurn&& aOther) noexcept {
    if (this != &aOther) {
        if (FOwner)
            FOwner->Leave(FKey);
        FOwner = std::exchange(aOther.FOwner, nullptr);
        FKey = std::move(aOther.FKey);
    }
    return *this;
}

TDestinationLocks::TTurn::~TTurn() {
    if (FOwner)
        FOwner->Leave(FKey);
}

TDestinationLocks::TTurn TDestinationLocks::Table(const QString& aDestination, const QString& aTable) {
    return Enter(TableEntry(aDestination, aTable), 1);
}

TDestinationLocks::TTurn TDestinationLocks::Connection(const QString& aDestination, int aLimit) {
    return Enter(ConnectionEntry(aDestination), std::max(1, aLimit));
}

std::uint64_t TDestinationLocks::TableWaiting(const QString& aDestination, const QString& aTable) const {
    return WaitingFor(TableEntry(aDestination, aTable));
}

std::uint64_t TDestinationLocks::ConnectionWaiting(const QString& aDestination) const {
    return WaitingFor(ConnectionEntry(aDestination));
}

int TDestinationLocks::TableHolders(const QString& aDestination, const QString& aTable) const {
    return InsideOf(TableEntry(aDestination, aTable));
}

int TDestinationLocks::ConnectionHolders(const QString& aDestination) const {
    return InsideOf(ConnectionEntry(aDestination));
}

TDestinationLocks::TTurn TDestinationLocks::Enter(const QString& aKey, int aLimit) {
    std::unique_lock guard(FGuard);
    TEntry& entry = FEntries[aKey]; // std::map: the reference stays valid while others come and go
    entry.Limit = aLimit;
    ++entry.Users;
    const std::uint64_t ticket = entry.NextTicket++;
    entry.Turn.wait(guard, [&] { return entry.Entered == ticket && entry.Inside < entry.Limit; });
    ++entry.Entered;
    ++entry.Inside;
    // The next ticket may enter too while there is room.
    entry.Turn.notify_all();
    return TTurn(this, aKey);
}

void TDestinationLocks::Leave(const QString& aKey) {
    std::lock_guard guard(FGuard);
    const auto found = FEntries.find(aKey);
    if (found == FEntries.end())
        return;
    TEntry& entry = found->second;
    --entry.Inside;
    if (--entry.Users == 0) {
        FEntries.erase(found);
        return;
    }
    // Every waiter checks whether its ticket is next; only that one proceeds.
    entry.Turn.notify_all();
}

std::uint64_t TDestinationLocks::WaitingFor(const QString& aKey) const {
    std::lock_guard guard(FGuard);
    const auto found = FEntries.find(aKey);
    return found == FEntries.end() ? 0 : found->second.NextTicket - found->second.Entered;
}

int TDestinationLocks::InsideOf(const QString& aKey) const {
    std::lock_guard guard(FGuard);
    const auto found = FEntries.find(aKey);
    return found == FEntries.end() ? 0 : found->second.Inside;
}

TDestinationLocks& DestinationLocks() {
    static TDestinationLocks locks;
    return locks;
}

// ---- keys ------------------------------------------------------------------------------------------

QString DestinationKey(const iParamsDB& aParams) {
    const TTipoSgdb kind = aParams.TipoSgdb();
    const TTipoSgdb family = kind == tpIB ? tpFB : kind;
    QString key = QString::number(int(family)) + kSeparator;
    if (kind == tpSQLite) {
        const QFileInfo file(aParams.Database());
        const QString canonical = file.canonicalFilePath();
        return key + (canonical.isEmpty() ? file.absoluteFilePath() : canonical);
    }
    QString host;
    try {
        host = AsciiLowered(ServerHost(aParams.Host()));
    } catch (const std::exception&) {
        host = aParams.Host(); // refused when the connection opens
    }
    const int port = aParams.Port() > 0 ? aParams.Port() : DefaultPort(kind);
    return key + host + kSeparator + QString::number(port) + kSeparator + aParams.Database();
}

QString TableKey(TTipoSgdb aKind, const QString& aTable) {
    const QString name = UnquotedName(aKind, aTable);
    switch (aKind) {
    case tpSQLite:
    case tpMySQL:
    case tpMSSQL:
        return AsciiLowered(name);
    default:
        return name;
    }
}

void TakeDestinationLock(const QSqlDatabase& aDb, TTipoSgdb aKind, const QString& aTable, int aTimeout) {
    QString sql;
    int binds = 0;
    switch (aKind) {
    case tpPG:
        // The table's own identity, whatever the name's spelling or the search path: "Kolv" in the
        // high half of the key keeps it apart from other applications' advisory locks. A name the
        // database does not know falls back to its hash (the packet then fails on the table).
        sql = QStringLiteral("SELECT pg_advisory_lock((x'4b6f6c76'::bigint << 32) | "
                             "COALESCE(to_regclass(?)::oid::bigint, hashtext(?)::bigint & 4294967295))");
        binds = 2;
        break;
    case tpMySQL:
        // Names of locks are at most 64 characters: the table's qualified name goes as its hash.
        // Waits as long as a statement may (a negative time-out waits without end).
        sql = QStringLiteral("SELECT GET_LOCK(CONCAT('kolvane:', MD5(IF(LOCATE('.', ?) > 0, ?, "
                             "CONCAT(IFNULL(DATABASE(), ''), '.', ?)))), %1)")
                  .arg(aTimeout > 0 ? aTimeout : -1);
        binds = 3;
        break;
    default:
        return;
    }
    QSqlQuery query(aDb);
    query.setForwardOnly(true);
    if (!query.prepare(sql))
        RaiseSqlError(query.lastError());
    const QString name = TableKey(aKind, aTable);
    for (int i = 0; i < binds; ++i)
        query.bindValue(i, aKind == tpPG ? SqlName(aKind, aTable) : name);
    if (!query.exec() || query.lastError().isValid())
        RaiseSqlError(query.lastError());
    // GET_LOCK answers 1 when it has the lock, 0 after its time-out and NULL on an error.
    if (aKind == tpMySQL && (!query.next() || query.value(0).toInt() != 1))
        throw Exception(
            QStringLiteral("The lock of table %1 is held elsewhere: the wait for it timed out").arg(aTable));
}

int ConnectionLimit(TTipoSgdb aKind, int aLimit) {
    return aKind == tpSQLite ? 1 : std::max(1, aLimit);
}

} // namespace kolvane::server
