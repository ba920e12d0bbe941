/*
 * Runs the server from start to stop and produces its console and log lines. The start blocks the
 * stop signals, loads the settings, builds the filters and routes, and then listens; from there
 * the main thread just waits for a signal while finished requests report through a logging
 * callback. Settings must be loaded before the application is built, because the login filter
 * keeps its own copy of them. A normal stop ends the process directly, whereas a failed start is
 * reported and comes back as a status.
 */
#include "server/server_program.h"

#include "common/core/Exception.h"
#include "common/core/excerpt.h"
#include "common/core/u_Consts.h"
#include "common/database/db_connection.h"
#include "common/json/json.h"
#include "server/Base.Router.h"
#include "server/http/http_server.h"
#include "server/http/middlewares.h"
#include "server/u_DM.h"

#include <QFileInfo>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <pthread.h>
#include <string>

namespace kolvane::server {

void InstallServer(THttpApp& aApp, const TServerSettings& aSettings,
                   std::shared_ptr<IDatabaseRoutes> aDatabase) {
    // The lambda holds a copy of the settings, so it does not depend on the lifetime of aSettings,
    // and a later reload of the process-wide record would not change the login it checks.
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
    // The set has to be initialised with sigemptyset() before signals are added; its content is
    // undefined until then.
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}
// A piece of outside text for one log line.
QString Field(const QString& aText) {
    return Excerpt(aText, 500);
}
} // namespace

std::string AccessLine(const TAccessRecord& aRecord, const QDateTime& aTime, bool aJson) {
    // Converted to UTC here, so a caller may pass a time in any zone.
    const QString time = aTime.toUTC().toString(Qt::ISODateWithMs);
    const QString user = Field(aRecord.Note.User);
    // Latin-1 maps each byte to one character, so bytes that are not valid UTF-8 still give a text
    // that can be logged.
    const QString method = Field(QString::fromLatin1(aRecord.Method));
    const QString path = Field(QString::fromLatin1(aRecord.Path));
    if (aJson) {
        TJsonObject line;
        line.Put(QStringLiteral("time"), time);
        line.Put(QStringLiteral("peer"), aRecord.Peer);
        line.Put(QStringLiteral("user"), user);
        line.Put(QStringLiteral("method"), method);
        line.Put(QStringLiteral("path"), path);
        line.Put(QStringLiteral("status"), aRecord.Status);
        line.Put(QStringLiteral("ms"), aRecord.Milliseconds);
        line.Put(QStringLiteral("in"), aRecord.BytesIn);
        line.Put(QStringLiteral("out"), aRecord.BytesOut);
        // Optional members are left out when they carry nothing. For the counts a negative number
        // means not set, so a request with zero rows still logs rows as 0.
        if (!aRecord.Note.Table.isEmpty())
            line.Put(QStringLiteral("table"), Field(aRecord.Note.Table));
        if (aRecord.Note.Rows >= 0)
            line.Put(QStringLiteral("rows"), aRecord.Note.Rows);
        if (aRecord.Note.WaitedMs >= 0)
            line.Put(QStringLiteral("waited"), aRecord.Note.WaitedMs);
        if (!aRecord.Note.Failure.isEmpty())
            line.Put(QStringLiteral("failure"), Field(aRecord.Note.Failure));
        return line.Stringify().toStdString();
    }
    QString text =
        QStringLiteral("%1 %2 %3 %4 %5 status=%6 ms=%7 in=%8 out=%9")
            .arg(time, aRecord.Peer.isEmpty() ? QStringLiteral("-") : aRecord.Peer,
                 user.isEmpty() ? QStringLiteral("-") : user, method.isEmpty() ? QStringLiteral("-") : method,
                 path.isEmpty() ? QStringLiteral("-") : path)
            .arg(aRecord.Status)
            .arg(aRecord.Milliseconds)
            .arg(aRecord.BytesIn)
            .arg(aRecord.BytesOut);
    if (!aRecord.Note.Table.isEmpty())
        text += QStringLiteral(" table=") + Field(aRecord.Note.Table);
    if (aRecord.Note.Rows >= 0)
        text += QStringLiteral(" rows=%1").arg(aRecord.Note.Rows);
    if (aRecord.Note.WaitedMs >= 0)
        text += QStringLiteral(" waited=%1").arg(aRecord.Note.WaitedMs);
    if (!aRecord.Note.Failure.isEmpty())
        text += QStringLiteral(" failed: ") + Field(aRecord.Note.Failure);
    return text.toStdString();
}

// The arg() calls fill the lowest remaining number first, so their order must follow the
// placeholder numbers. Qt reads up to two digits, so %10 is the tenth value and not %1 followed by
// a 0, while %8s is the eighth value followed by the letter s.
std::string StartSummary(const TServerSettings& aSettings, const QString& aFileName) {
    const auto seconds = [](std::chrono::seconds aValue) { return QString::number(aValue.count()); };
    return QStringLiteral("settings=%1 %2 allowlist=%3 MaxRows=%4 MaxCells=%5 MaxConnections=%6 "
                          "MaxUnauthenticated=%7 HeaderTimeout=%8s BodyTimeout=%9s StopTimeout=%10s log=%11 "
                          "ConnectionsPerDestination=%12")
        .arg(QFileInfo::exists(aFileName) ? aFileName : QStringLiteral("none (built-in login)"),
             aSettings.CertFile.isEmpty() ? QStringLiteral("http") : QStringLiteral("https"),
             aSettings.Destinations.IsSet() ? QStringLiteral("on") : QStringLiteral("off"))
        .arg(aSettings.MaxRows)
        .arg(aSettings.MaxCells)
        .arg(aSettings.MaxConnections > 0 ? aSettings.MaxConnections : THttpServerOptions{}.MaxConnections)
        .arg(aSettings.MaxUnauthenticated)
        .arg(seconds(aSettings.HeaderTimeout), seconds(aSettings.BodyTimeout), seconds(aSettings.StopTimeout),
             aSettings.JsonLog ? QStringLiteral("json") : QStringLiteral("plain"))
        .arg(aSettings.ConnectionsPerDestination)
        .toStdString();
}

// aArgs comes without the program name: an empty list means that the server is to start. The two
// options are recognised just as the sole argument.
std::optional<int> AnswerCommandLine(const QStringList& aArgs, std::ostream& aOut, std::ostream& aErr) {
    if (aArgs.isEmpty())
        return std::nullopt;
    const QString& arg = aArgs.first();
    if (aArgs.size() == 1 && (arg == QLatin1String("--help") || arg == QLatin1String("-h"))) {
        aOut << "Usage: Kolvane_srv [--help | --version]\n"
                "Serves the replication routes on 0.0.0.0:9095 (or the Address and Port of its settings)\n"
                "until SIGTERM, SIGINT or SIGHUP.\n"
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

// Returns just when the start fails; after a stop signal the process ends inside the try block.
// Exceptions thrown before the wait leave that block, which destroys the server and the
// application, and are then reported as a kind and a message.
int RunServerProgram(std::istream& aIn, std::ostream& aOut, bool aWaitForEnter) {
    QString kind;
    QString message;
    const sigset_t stopSignals = StopSignals();
    // Must run before anything below can create a thread, since a thread started earlier would
    // keep the signals unblocked. A stop signal that arrives during the start stays pending and is
    // taken by sigwait() at once.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    try {
        // No destination login may use an identity the request did not carry.
        ClearClientCredentialEnvironment();
        TServerSettings::Load();
        THttpApp app;
        InstallServer(app, TServerSettings::Current(), std::make_shared<TDatabaseRoutes>());
        const TServerSettings& settings = TServerSettings::Current();
        // Written without the log lock, which does not exist yet; no connection is served at this
        // point.
        for (const QString& note : settings.Notes)
            aOut << note.toStdString() << std::endl;
        THttpServerOptions options;
        settings.ApplyTo(options);
        // Every line is written whole under one lock: the lines of several connections and the
        // stop line never mix.
        auto logLock = std::make_shared<std::mutex>();
        // Copies of this lambda share the one mutex through the shared pointer, but aOut is held
        // by reference and so must outlive the server. std::endl flushes each line, which the stop
        // path relies on because std::_Exit() does not flush streams.
        const auto say = [&aOut, logLock](const std::string& aLine) {
            std::lock_guard<std::mutex> lock(*logLock);
            aOut << aLine << std::endl;
        };
        // The time is taken when the callback runs, not when the request arrived. The log format
        // is copied at the start and stays fixed for the run.
        options.OnRequest = [say, json = settings.JsonLog](const TAccessRecord& aRecord) {
            say(AccessLine(aRecord, QDateTime::currentDateTimeUtc(), json));
        };
        THttpServer server(app, options);
        // A failure here throws, so the lines announcing an active server are written just after
        // listening has succeeded.
        server.Listen(settings.ListenAddress, settings.ListenPort);
        say("Servidor ativo " + settings.ListenAddress.toStdString() + ':' +
            std::to_string(settings.ListenPort) + " - " + BuildDescription().toStdString());
        if (!settings.CertFile.isEmpty())
            say("HTTPS ativo com o certificado " + settings.CertFile.toStdString());
        say(StartSummary(settings, TServerSettings::FileName()));
        int signal = 0;
        // Blocks the main thread until one of the three signals arrives and stores its number, for
        // example 15 for SIGTERM on Linux.
        sigwait(&stopSignals, &signal);
        // Requests begun are answered within the stop time; no database connection outlives its
        // request, so a packet still in flight then rolls back when the process ends.
        const int unanswered = server.Finish(settings.StopTimeout);
        // Finish() gives the number of requests left without an answer; nothing extra is logged
        // when it is zero.
        if (unanswered > 0)
            say("Parada: " + std::to_string(unanswered) + " pedido(s) sem resposta após " +
                std::to_string(settings.StopTimeout.count()) + " s; seus pacotes são desfeitos");
        say("Servidor parado (sinal " + std::to_string(signal) + ")");
        // Ends the process without running destructors or exit handlers, so threads still busy
        // with an unanswered request never see the server, the application or the settings being
        // torn down.
        std::_Exit(0);
    } catch (const EBindError& e) {
        // Handlers are tried in order, so the specific kinds must stay above Exception, which
        // would otherwise also take any kind derived from it.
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
