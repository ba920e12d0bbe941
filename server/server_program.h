#pragma once

#include "server/database_routes.h"
#include "server/http/http_app.h"
#include "server/http/http_server.h"
#include "server/server_settings.h"

#include <QDateTime>
#include <QStringList>

#include <iosfwd>
#include <memory>
#include <optional>
#include <string>

namespace kolvane::server {

// Installs the filter chain in its order (basic authentication against
// aSettings, reply compression, raw-body capture), then the routes.
void InstallServer(THttpApp& aApp, const TServerSettings& aSettings,
                   std::shared_ptr<IDatabaseRoutes> aDatabase);

// The Kolvane_srv program: clears the database client libraries' credential
// variables from its environment, loads the settings, installs filters and routes,
// listens on 0.0.0.0:9095 and writes "Servidor ativo 0.0.0.0:9095 - <build>"
// to aOut (over HTTPS when the settings name a certificate chain and key, then
// followed by "HTTPS ativo com o certificado <file>"), then serves until SIGTERM, SIGINT or
// SIGHUP, after which it writes "Servidor parado (sinal <n>)" and the process exits 0. When it
// cannot start it writes "<error kind>: <message>", waits for a line on aIn (end of input
// counts) when aWaitForEnter (an operator at a console), and returns 1.
int RunServerProgram(std::istream& aIn, std::ostream& aOut, bool aWaitForEnter);

// The access log's line for aRecord at aTime (UTC): plain
// "<time> <peer> <user or -> <method> <path> status=<n> ms=<n> in=<bytes> out=<bytes>[ table=<t>][ rows=<n>]
// [ failed: <reason>]", or with aJson one JSON object holding the same members. Outside texts are
// cut to a line of printable characters; no password or row value ever reaches it.
std::string AccessLine(const TAccessRecord& aRecord, const QDateTime& aTime, bool aJson);

// The line after the start that says how the server runs: settings file, plain or TLS, allowlist,
// limits and log format.
std::string StartSummary(const TServerSettings& aSettings, const QString& aFileName);

// The command line's answer: the exit status after --help or --version (written to aOut) or an
// unknown argument (written to aErr, status 2); nothing when the server is to start.
std::optional<int> AnswerCommandLine(const QStringList& aArgs, std::ostream& aOut, std::ostream& aErr);

} // namespace kolvane::server
