#pragma once

#include "common/core/Exception.h"
#include "server/u_Http.h"

#include <QString>
#include <chrono>
#include <cstdint>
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

struct THttpServerOptions {
    // Inactivity limit for every read and write; an idle kept-alive connection
    // is closed after it.
    std::chrono::milliseconds Timeout{std::chrono::seconds(60)};
    // Connections served at once (one thread each); further ones wait in the backlog.
    int MaxConnections = 256;
    int Backlog = 15;
    // Largest request body; a larger Content-Length is answered 413 unread.
    std::uint64_t MaxBodySize = std::uint64_t(256) << 20;
    // Longest header line ("Name: value"); a longer one is answered 431.
    std::size_t MaxHeaderLine = 16384;
    // All header lines together, request line included.
    std::uint32_t MaxHeaderSize = 64 * 1024;
};

// HTTP/1.1 host: serves each connection on its own thread, keeps connections
// alive, and hands every complete request to the THttpApp it was given.
class THttpServer {
public:
    explicit THttpServer(const THttpApp& aApp, THttpServerOptions aOptions = {});
    ~THttpServer(); // stops
    THttpServer(const THttpServer&) = delete;
    THttpServer& operator=(const THttpServer&) = delete;

    // Binds aAddress:aPort (port 0 picks a free one) with SO_REUSEADDR, listens and
    // starts accepting. Raises EBindError or EListenError.
    void Listen(const QString& aAddress, quint16 aPort);
    // The bound port, once listening.
    quint16 Port() const;
    // Blocks until Stop.
    void Wait();
    // Stops accepting, closes every connection and joins all threads. A handler
    // still running is waited for.
    void Stop();

private:
    struct TImpl;
    std::unique_ptr<TImpl> FImpl;
};

} // namespace kolvane::server
