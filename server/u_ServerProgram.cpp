#include "server/u_ServerProgram.h"

#include "common/core/Exception.h"
#include "common/core/u_Consts.h"
#include "common/database/u_DbConnection.h"
#include "server/Base.Router.h"
#include "server/u_DM.h"
#include "server/u_HttpServer.h"
#include "server/u_Middlewares.h"

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <pthread.h>
#include <string>

namespace kolvane::server {

void InstallServer(THttpApp& aApp, const TServerSettings& aSettings,
                   std::shared_ptr<IDatabaseRoutes> aDatabase) {
    // The lambda holds its own copy of the settings, so credential checks do not depend on how
    // long the caller's object lives.
    aApp.UseOnHeader(BasicAuthentication([aSettings](const QString& aUser, const QString& aPassword) {
        return aSettings.CheckCredentials(aUser, aPassword);
    }));
    aApp.Use(ResponseCompression());
    aApp.Use(RawBodyCapture());
    TBase::Router(aApp, std::move(aDatabase));
}

namespace {
// The Firebird client library installs its own SIGINT/SIGTERM handlers on first use, after
// which an interrupt or a service stop would no longer end the program. The stop signals are
// therefore blocked in every thread (threads inherit the mask) and awaited by the main thread.
sigset_t StopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}
} // namespace

// Returns no value when there are no arguments, which tells the caller to run the server;
// otherwise the value is the exit status, with the answer already written.
std::optional<int> AnswerCommandLine(const QStringList& aArgs, std::ostream& aOut, std::ostream& aErr) {
    if (aArgs.isEmpty())
        return std::nullopt;
    const QString& arg = aArgs.first();
    // The option must stand alone: "--help extra" falls through to the error below and gives
    // status 2.
    if (aArgs.size() == 1 && (arg == QLatin1String("--help") || arg == QLatin1String("-h"))) {
        aOut << "Usage: Kolvane_srv [--help | --version]\n"
                "Serves the replication routes on "
             << kListenAddress << ':' << kListenPort
             << " until SIGTERM, SIGINT or SIGHUP.\n"
                "Settings: Kolvane_srv.ini beside the program (without it, the built-in login).\n"
                "Exit status: 0 after a stop signal, 1 when the server cannot start, 2 for a wrong "
                "argument.\n";
        return 0;
    }
    if (aArgs.size() == 1 && arg == QLatin1String("--version")) {
        aOut << "Kolvane_srv " << BuildDescription().toStdString() << '\n';
        return 0;
    }
    aErr << "Kolvane_srv: unknown argument '" << arg.toStdString() << "' (see --help)\n";
    return 2;
}

int RunServerProgram(std::istream& aIn, std::ostream& aOut, bool aWaitForEnter) {
    QString kind;
    QString message;
    const sigset_t stopSignals = StopSignals();
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    try {
        // No destination login may use an identity the request did not carry.
        ClearClientCredentialEnvironment();
        TServerSettings::Load();
        THttpApp app;
        InstallServer(app, TServerSettings::Current(), std::make_shared<TDatabaseRoutes>());
        const TServerSettings& settings = TServerSettings::Current();
        for (const QString& note : settings.Notes)
            aOut << note.toStdString() << std::endl;
        THttpServerOptions options;
        settings.ApplyTo(options);
        THttpServer server(app, options);
        server.Listen(QString::fromLatin1(kListenAddress), kListenPort);
        aOut << "Servidor ativo " << kListenAddress << ':' << kListenPort << " - "
             << BuildDescription().toStdString() << std::endl;
        if (!settings.CertFile.isEmpty())
            aOut << "HTTPS ativo com o certificado " << settings.CertFile.toStdString() << std::endl;
        int signal = 0;
        sigwait(&stopSignals, &signal);
        // Nothing needs shutting down: no database connection outlives its request, and a packet
        // in flight rolls back when its connection ends with the process.
        aOut << "Servidor parado (sinal " << signal << ")" << std::endl;
        std::_Exit(0);
    } catch (const EBindError& e) {
        kind = QStringLiteral("EBindError");
        message = e.Message();
    } catch (const ETlsError& e) {
        kind = QStringLiteral("ETlsError");
        message = e.Message();
    } catch (const EListenError& e) {
        kind = QStringLiteral("EListenError");
        message = e.Message();
    } catch (const Exception& e) {
        kind = QStringLiteral("Exception");
        message = e.Message();
    } catch (const std::exception& e) {
        kind = QStringLiteral("Error");
        message = QString::fromUtf8(e.what());
    }
    aOut << kind.toStdString() << ": " << message.toStdString() << std::endl;
    // An operator at a console reads the line before the window closes; a service manager or a
    // script gets the failure status at once. While waiting an interrupt ends the program as usual.
    pthread_sigmask(SIG_UNBLOCK, &stopSignals, nullptr);
    if (aWaitForEnter) {
        std::string line;
        std::getline(aIn, line);
    }
    return 1;
}

} // namespace kolvane::server
