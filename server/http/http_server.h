#pragma once

#include "common/core/Exception.h"
#include "server/http/http_app.h"

#include <QString>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace kolvane::server {

// Listening could not start because the address cannot be bound (e.g. the port is taken).
class EBindError : public Exception {
public:
    using Exception::Exception;
};

// Listening could not start for another reason (bad address, socket or listen failure).
class EListenError : public Exception {
public:
    using Exception::Exception;
};

// The certificate or private key for HTTPS cannot be used.
class ETlsError : public Exception {
public:
    using Exception::Exception;
};

// One answered request, as the access log writes it.
struct TAccessRecord {
    QString Peer;      // the client's address
    QByteArray Method; // empty for a request answered before its header was read whole
    QByteArray Path;
    int Status = 0;
    qint64 BytesIn = 0;      // request body
    qint64 BytesOut = 0;     // response body
    qint64 Milliseconds = 0; // from the end of the header to the end of the answer
    TAccessNote Note;
};

struct THttpServerOptions {
    // Inactivity limit for every read and write; an idle kept-alive connection
    // is closed after it.
    std::chrono::milliseconds Timeout{std::chrono::seconds(60)};
    // Whole time a peer may take to send a request header, from the start of the request
    // (for a new connection: once it is accepted) to its end. Not renewed per piece.
    std::chrono::milliseconds HeaderTimeout{std::chrono::seconds(15)};
    // Whole time a peer may take to send a request body once its header is in; the
    // inactivity limit applies within it as well. 256 MiB in 15 minutes needs about 2.4 Mbit/s.
    std::chrono::milliseconds BodyTimeout{std::chrono::minutes(15)};
    // Connections that hold a worker slot at once (one thread each): a connection takes one when a
    // request of it passes the header filters, and keeps it until it ends. Further ones wait.
    int MaxConnections = 256;
    // Connections without a worker slot (new ones, and ones that only asked for light routes). At
    // this many, a new one closes one that waits for a request header: of the address holding
    // the most of those, the one that has waited longest (see TAdmission). When none waits for a
    // header, the new connection waits. Light routes are answered on these connections, so they
    // answer however busy the worker slots are.
    int MaxUnauthenticated = 64;
    int Backlog = 15;
    // Largest request body; a larger Content-Length is answered 413 unread.
    std::uint64_t MaxBodySize = std::uint64_t(256) << 20;
    // Longest header line ("Name: value"); a longer one is answered 431.
    std::size_t MaxHeaderLine = 16384;
    // All header lines together, request line included.
    std::uint32_t MaxHeaderSize = 64 * 1024;
    // HTTPS (TLS 1.2 or later) when both are set: PEM files of the certificate chain (the
    // server's certificate first) and of its private key. Empty: plain HTTP.
    QString CertificateChainFile;
    QString PrivateKeyFile;
    // Time allowed for the TLS handshake of a new connection.
    std::chrono::milliseconds HandshakeTimeout{std::chrono::seconds(15)};
    // Called once per request answered (also one refused at its header or as malformed), on the
    // thread that served it, after the answer was written or failed to be.
    std::function<void(const TAccessRecord&)> OnRequest;
};

// What the host holds at one moment.
struct THttpServerCounts {
    int Connections = 0; // open connections, a thread each (also ones closed to make room, until they end)
    int Pending = 0;     // connections without a worker slot, as MaxUnauthenticated counts them
    int Workers = 0;     // connections holding a worker slot
    int WaitingForWorker = 0; // connections whose request waits for a worker slot
};

// Raises ETlsError unless aPath is a file that only its owner may read or write: a private key
// that others can read is no longer private.
void CheckPrivateKeyFile(const QString& aPath);

// HTTP/1.1 host, over TLS when configured: serves each connection on its own thread, keeps
// connections alive, and hands every complete request to the THttpApp it was given.
class THttpServer {
public:
    explicit THttpServer(const THttpApp& aApp, THttpServerOptions aOptions = {});
    ~THttpServer(); // stops
    THttpServer(const THttpServer&) = delete;
    THttpServer& operator=(const THttpServer&) = delete;

    // Binds aAddress:aPort (port 0 picks a free one) with SO_REUSEADDR, listens and
    // starts accepting. Raises EBindError or EListenError, and ETlsError (before binding) when
    // HTTPS is configured but its files cannot be used.
    void Listen(const QString& aAddress, quint16 aPort);
    // The bound port, once listening.
    quint16 Port() const;
    THttpServerCounts Counts() const;
    // Blocks until Stop.
    void Wait();
    // Stops accepting, closes every connection and joins all threads. A handler
    // still running is waited for.
    void Stop();
    // Ends the server gently: stops accepting, closes the connections between requests, and
    // waits up to aGrace for the requests begun to be answered (their connections then close).
    // Returns how many are still unanswered; Stop or the end of the process cuts them.
    int Finish(std::chrono::milliseconds aGrace);

private:
    struct TImpl;
    std::unique_ptr<TImpl> FImpl;
};

} // namespace kolvane::server
