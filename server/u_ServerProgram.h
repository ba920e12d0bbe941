#pragma once

#include "server/u_DatabaseRoutes.h"
#include "server/u_Http.h"
#include "server/u_ServerSettings.h"

#include <iosfwd>
#include <memory>

namespace kolvane::server {

inline constexpr char kListenAddress[] = "0.0.0.0";
inline constexpr quint16 kListenPort = 9095;

// Installs the filter chain in its order (basic authentication against
// aSettings, reply compression, raw-body capture), then the routes.
void InstallServer(THttpApp& aApp, const TServerSettings& aSettings,
                   std::shared_ptr<IDatabaseRoutes> aDatabase);

// The Kolvane_srv program: clears the database client libraries' credential
// variables from its environment, loads the settings, installs filters and routes,
// listens on 0.0.0.0:9095 and writes "Servidor ativo 0.0.0.0:9095 - <build>"
// to aOut (over HTTPS when the settings name a certificate chain and key, then
// followed by "HTTPS ativo com o certificado <file>"), then serves until the process ends. When it cannot
// start it writes
// "<error kind>: <message>", waits for a line on aIn (end of input counts)
// and returns 0.
int RunServerProgram(std::istream& aIn, std::ostream& aOut);

} // namespace kolvane::server
