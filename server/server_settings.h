#pragma once

#include "server/destination_policy.h"
#include "server/http/http_server.h"

#include <QString>

namespace kolvane::server {

// Credentials the server accepts when its settings file names none. They are
// the well-known built-in pair every installation starts with; an operator
// sets "User" and "Pass" in section "srv" of Kolvane_srv.ini to replace them.
inline constexpr char kDefaultServerUser[] = "qorvu";
inline constexpr char kDefaultServerPassword[] = "qorvu";

// The server's settings: one process-wide record, loaded once before the
// server listens and only read afterwards (so it needs no lock).
class TServerSettings {
public:
    QString User = QString::fromLatin1(kDefaultServerUser);
    QString Password = QString::fromLatin1(kDefaultServerPassword);
    // Client library the database driver loads; empty means the driver's default.
    QString LibPath;
    // HTTPS: PEM files of the certificate chain and of its private key ("srv" / "CertFile",
    // "KeyFile"); both empty: plain HTTP.
    QString CertFile;
    QString KeyFile;
    // Time limits towards the destination in whole seconds (section "db"; 0: none). A
    // destination that cannot be reached, or a lock held by another session there, fails the
    // request with the database's message well before the client gives up (30 s).
    int ConnectTimeout = 10;   // "ConnectTimeout": reaching the destination and logging in
    int StatementTimeout = 20; // "StatementTimeout": one statement, lock waits included
    // "ConnectionsPerDestination" of section "db" (1 to 256): connections one destination database
    // may have open at once, one per packet or connection test; further requests wait their turn
    // (a SQLite destination takes one at a time whatever this says: it has one writer).
    int ConnectionsPerDestination = 4;
    // Most rows and values (rows × columns) of one packet (section "srv" MaxRows, MaxCells;
    // 0: none). Checked while the packet is read, so a request cannot cost more memory than
    // these allow; the defaults take a 10,000-row packet of 100 columns twice over.
    qint64 MaxRows = 200000;
    qint64 MaxCells = 2000000;
    // Destinations requests may reach (section "allow"); not set: any.
    TDestinationPolicy Destinations;
    // Section "srv": "HeaderTimeout" (1 to 3600) and "BodyTimeout" (1 to 86400) in seconds,
    // "MaxUnauthenticated" connections and "MaxConnections" served at once (1 to 65536); a missing
    // or empty value keeps the default, any other that is not such a number stops the start.
    std::chrono::seconds HeaderTimeout =
        std::chrono::duration_cast<std::chrono::seconds>(THttpServerOptions{}.HeaderTimeout);
    std::chrono::seconds BodyTimeout =
        std::chrono::duration_cast<std::chrono::seconds>(THttpServerOptions{}.BodyTimeout);
    // "StopTimeout" of section "srv" (0 to 3600 seconds): after a stop signal, how long requests
    // already begun may take to be answered before the process ends and their packets roll back.
    std::chrono::seconds StopTimeout{10};
    int MaxUnauthenticated = THttpServerOptions{}.MaxUnauthenticated;
    int MaxConnections = 0; // not set: the host's own default
    // Where the server listens ("srv" / "Address", an IPv4 or IPv6 address, and "Port", 1 to
    // 65535): every IPv4 interface on port 9095 unless set. Several servers on one machine, behind
    // a load balancer, each take a port of their own.
    QString ListenAddress = QStringLiteral("0.0.0.0");
    quint16 ListenPort = 9095;
    // "LogFormat" of section "srv": "plain" (default) or "json" lines for the access log.
    bool JsonLog = false;
    // What the start reports about the file without stopping: keys of its sections it does not know.
    QStringList Notes;

    // Kolvane_srv.ini: the program's folder and file name with the extension ".ini".
    static QString FileName();
    // Reads sections "srv" (User, Pass, Address, Port, CertFile, KeyFile, MaxRows, MaxCells, HeaderTimeout,
    // BodyTimeout, StopTimeout, MaxUnauthenticated, MaxConnections, LogFormat), "db" (Lib, ConnectTimeout,
    // StatementTimeout, ConnectionsPerDestination) and "allow" of aFileName; a missing file, section, key or
    // an empty value keeps the default. Never writes the file. Raises kolvane::Exception for a file it cannot
    // read whole (see TIniFile), an "allow" entry or a number it cannot use.
    static TServerSettings ReadFile(const QString& aFileName);
    // Loads FileName() into the process-wide record.
    static void Load();
    static const TServerSettings& Current();

    // True exactly when both texts equal the configured ones (case matters).
    // Both comparisons always run and take the same time whatever differs.
    bool CheckCredentials(const QString& aUser, const QString& aPassword) const;
    // The host's options these settings name (HTTPS files and limits); the rest stay as they are.
    void ApplyTo(THttpServerOptions& aOptions) const;
};

} // namespace kolvane::server
