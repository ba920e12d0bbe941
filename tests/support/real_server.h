#pragma once

#include "server/http/http_app.h"
#include "server/http/http_server.h"

#include <memory>

namespace kolvane::testsupport {

// The real replication server (filters, routes, destination session) with its built-in settings,
// hosted in the test program on a free port of 127.0.0.1 until the object ends; over HTTPS when
// aOptions name a certificate chain and key.
class TRealServer {
public:
    explicit TRealServer(server::THttpServerOptions aOptions = {});
    ~TRealServer();
    TRealServer(const TRealServer&) = delete;
    TRealServer& operator=(const TRealServer&) = delete;

    unsigned short Port() const;

private:
    server::THttpApp FApp;
    std::unique_ptr<server::THttpServer> FServer;
};

} // namespace kolvane::testsupport
