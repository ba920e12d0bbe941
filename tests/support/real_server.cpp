/*
 * Installs the routes in FApp before the HTTP host starts to listen; port 0 lets the system pick a
 * free port, which Port() then reports.
 */
#include "tests/support/real_server.h"

#include "server/http/http_server.h"
#include "server/server_program.h"
#include "server/server_settings.h"
#include "server/u_DM.h"

namespace kolvane::testsupport {

TRealServer::TRealServer(server::THttpServerOptions aOptions) {
    server::InstallServer(FApp, server::TServerSettings{}, std::make_shared<server::TDatabaseRoutes>());
    FServer = std::make_unique<server::THttpServer>(FApp, std::move(aOptions));
    FServer->Listen(QStringLiteral("127.0.0.1"), 0);
}

TRealServer::~TRealServer() {
    // Serving ends here, while FApp still exists.
    FServer->Stop();
}

unsigned short TRealServer::Port() const {
    return FServer->Port();
}

} // namespace kolvane::testsupport
