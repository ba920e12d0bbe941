/*
 * Turns the "allow" settings into lists of kinds, hosts and folders, then compares a requested
 * destination with them. Read parses the entries and raises on one it cannot use, so a typo never
 * drops out of the list unnoticed. Check brings the request to a comparable form first: hosts in
 * lower case, SQLite files as cleaned and then resolved paths. It throws to refuse and may rewrite
 * the database path, so it has to run before the connection is opened with those parameters.
 */
#include "server/destination_policy.h"

#include "common/core/Exception.h"
#include "common/core/ini_file.h"
#include "common/database/db_connection.h"
#include "common/u_ParamsDB/u_ParamsDB.h"

#include <QDir>
#include <QFileInfo>

namespace kolvane::server {

const QString TDestinationPolicy::kNotAllowed =
    QStringLiteral("Destination not allowed by the server's settings");

namespace {

const QString kSection = QStringLiteral("allow");
const QStringList kDriverIds = {QStringLiteral("fb"),    QStringLiteral("ib"),    QStringLiteral("pg"),
                                QStringLiteral("mysql"), QStringLiteral("mssql"), QStringLiteral("sqlite")};

// Blank items vanish, so "PG, ,FB," gives PG and FB, and a key holding nothing but separators
// counts as not set.
QStringList Items(const QString& aText, QChar aSeparator) {
    QStringList items;
    for (const QString& item : aText.split(aSeparator)) {
        if (!item.trimmed().isEmpty())
            items << item.trimmed();
    }
    return items;
}

// Being noreturn, it lets the parsers go on after a failed test without an else branch. The
// multi-argument arg fills all places in one pass, so a "%1" inside the entry is not expanded
// again.
[[noreturn]] void BadEntry(const QString& aKey, const QString& aEntry, const QString& aWhy) {
    throw Exception(QStringLiteral("Settings section \"%1\", key \"%2\": cannot use \"%3\": %4")
                        .arg(kSection, aKey, aEntry, aWhy));
}

// The host as compared: SQL Server names may carry an instance ("host\instance") and reach no
// local socket, so they are only trimmed; every other kind's host goes through the login rules.
QString MatchHost(TTipoSgdb aKind, const QString& aHost) {
    if (aKind == tpMSSQL) {
        const QString host = aHost.trimmed();
        return host.isEmpty() ? QStringLiteral("127.0.0.1") : host.toLower();
    }
    return ServerHost(aHost).toLower();
}

// "host", "host:port", "[v6]", "[v6]:port" or a bare IPv6 address.
TDestinationPolicy::THostEntry ParseHost(const QString& aEntry) {
    TDestinationPolicy::THostEntry entry;
    QString host = aEntry;
    QString port;
    if (aEntry.startsWith(QLatin1Char('['))) {
        const qsizetype close = aEntry.indexOf(QLatin1Char(']'));
        if (close < 0)
            BadEntry(QStringLiteral("Hosts"), aEntry, QStringLiteral("\"]\" missing"));
        // The brackets stay part of the host: "[::1]:3050" splits into "[::1]" and ":3050", from
        // which the port 3050 is read.
        host = aEntry.left(close + 1);
        const QString rest = aEntry.mid(close + 1);
        if (!rest.isEmpty()) {
            if (!rest.startsWith(QLatin1Char(':')))
                BadEntry(QStringLiteral("Hosts"), aEntry, QStringLiteral("\":port\" expected after \"]\""));
            port = rest.mid(1);
        }
    } else if (aEntry.count(QLatin1Char(':')) == 1) {
        host = aEntry.section(QLatin1Char(':'), 0, 0);
        port = aEntry.section(QLatin1Char(':'), 1);
    }
    // A null port means none was written; entry.Port then stays 0, which Check takes as any port.
    if (!port.isNull()) {
        bool ok = false;
        entry.Port = port.toInt(&ok);
        if (!ok || entry.Port < 1 || entry.Port > 65535)
            BadEntry(QStringLiteral("Hosts"), aEntry,
                     QStringLiteral("the port must be a number from 1 to 65535"));
    }
    if (host.trimmed().isEmpty())
        BadEntry(QStringLiteral("Hosts"), aEntry, QStringLiteral("no host"));
    // An error from ServerHost is raised again through BadEntry, so the message names the key and
    // the entry at fault.
    try {
        // SQL Server's "host\instance" form is kept as written.
        entry.Host = host.contains(QLatin1Char('\\')) ? host.trimmed().toLower() : ServerHost(host).toLower();
    } catch (const Exception& e) {
        BadEntry(QStringLiteral("Hosts"), aEntry, e.Message());
    }
    return entry;
}

QString FolderPath(const QString& aFolder) {
    const QFileInfo info(aFolder);
    if (!info.isAbsolute())
        BadEntry(QStringLiteral("SQLite"), aFolder, QStringLiteral("the folder must be an absolute path"));
    // The canonical path is empty when the folder does not exist, so folders must be present when
    // the settings are read.
    const QString resolved = info.canonicalFilePath();
    if (resolved.isEmpty() || !QFileInfo(resolved).isDir())
        BadEntry(QStringLiteral("SQLite"), aFolder, QStringLiteral("no such folder"));
    // The closing slash makes the prefix test in InsideOneOf stop at a folder boundary:
    // "/srv/kolvane/" does not match "/srv/kolvane2/x.db". The root already ends in one.
    return resolved.endsWith(QLatin1Char('/')) ? resolved : resolved + QLatin1Char('/');
}

bool InsideOneOf(const QString& aPath, const QStringList& aFolders) {
    for (const QString& folder : aFolders) {
        if (aPath.startsWith(folder))
            return true;
    }
    return false;
}

} // namespace

TDestinationPolicy TDestinationPolicy::Read(const TIniFile& aIni) {
    TDestinationPolicy policy;
    for (const QString& kind : Items(aIni.ReadString(kSection, QStringLiteral("Kinds")), QLatin1Char(','))) {
        if (!kDriverIds.contains(kind.toLower()))
            BadEntry(QStringLiteral("Kinds"), kind,
                     QStringLiteral("known kinds are FB, IB, PG, MySQL, MSSQL, SQLite"));
        policy.FKinds << kind.toLower();
    }
    for (const QString& host : Items(aIni.ReadString(kSection, QStringLiteral("Hosts")), QLatin1Char(',')))
        policy.FHosts << ParseHost(host);
    for (const QString& folder :
         Items(aIni.ReadString(kSection, QStringLiteral("SQLite")), QLatin1Char(';'))) {
        // FolderPath raises on a bad folder before either list grows, so each resolved folder has
        // its written form beside it. The written form is needed when the folder is reached
        // through a link, since requests may name it that way.
        policy.FFolders << FolderPath(folder);
        policy.FFolderNames << QDir::cleanPath(folder) + QLatin1Char('/');
    }
    return policy;
}

void TDestinationPolicy::Check(iParamsDB& aParams) const {
    if (!IsSet())
        return;
    const TTipoSgdb kind = aParams.TipoSgdb();
    // Kinds narrows the choice but grants nothing by itself: a kind listed here must still pass
    // the folder or host test below.
    if (!FKinds.isEmpty() && !FKinds.contains(aParams.Driver().toLower()))
        throw Exception(kNotAllowed);

    if (kind == tpSQLite) {
        // Nothing about a path outside the folders is looked at: the answer is the same whether
        // it exists or not.
        const QString path = aParams.Database();
        if (path.trimmed().isEmpty() || !QFileInfo(path).isAbsolute())
            throw Exception(kNotAllowed);
        // Cleaning removes ".." before the prefix test: "/srv/kolvane/../x.db" becomes "/srv/x.db"
        // and is refused under the folder "/srv/kolvane".
        const QString cleaned = QDir::cleanPath(path);
        if (!InsideOneOf(cleaned, FFolders) && !InsideOneOf(cleaned, FFolderNames))
            throw Exception(kNotAllowed);
        const QString resolved = QFileInfo(path).canonicalFilePath();
        // This separate error is reached after the folder test above, so it speaks of paths named
        // inside an allowed folder.
        if (resolved.isEmpty())
            throw Exception(SqliteUnavailable(path));
        if (!InsideOneOf(resolved, FFolders)) // a link inside a folder that leads out of it
            throw Exception(kNotAllowed);
        aParams.Database(resolved);
        return;
    }
    if (kind > tpSQLite)
        return; // no driver: the connection fails with its own message

    const QString host = MatchHost(kind, aParams.Host());
    // A request without a port is compared by its kind's default port, so an entry that names that
    // port matches it too.
    const int port = aParams.Port() > 0 ? aParams.Port() : DefaultPort(kind);
    for (const THostEntry& entry : FHosts) {
        if (entry.Host == host && (entry.Port == 0 || entry.Port == port))
            return;
    }
    // An empty FHosts also ends here: once any key is set, server destinations need a matching
    // Hosts entry.
    throw Exception(kNotAllowed);
}

} // namespace kolvane::server
