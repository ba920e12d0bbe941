#include "server/u_ServerProgram.h"

#include "common/core/Exception.h"
#include "common/core/u_Consts.h"
#include "common/database/u_DbConnection.h"
#include "server/Base.Router.h"
#include "server/u_DM.h"
#include "server/u_HttpServer.h"
#include "server/u_Middlewares.h"

#include <iostream>
#include <string>

namespace kolvane::server {

void InstallServer(THttpApp& aApp, const TServerSettings& aSettings,
                   std::shared_ptr<IDatabaseRoutes> aDatabase) {
    aApp.Use(BasicAuthentication([aSettings](const QString& aUser, const QString& aPassword) {
        return aSettings.CheckCredentials(aUser, aPassword);
    }));
    aApp.Use(ResponseCompression());
    aApp.Use(RawBodyCapture());
    TBase::Router(aApp, std::move(aDatabase));
}

int RunServerProgram(std::istream& aIn, std::ostream& aOut) {
    QString kind;
    QString message;
    try {
        // No destination login may use an identity the request did not carry.
        ClearClientCredentialEnvironment();
        TServerSettings::Load();
        THttpApp app;
        InstallServer(app, TServerSettings::Current(), std::make_shared<TDatabaseRoutes>());
        THttpServer server(app);
        server.Listen(QString::fromLatin1(kListenAddress), kListenPort);
        aOut << "Servidor ativo " << kListenAddress << ':' << kListenPort << " - "
             << BuildDescription().toStdString() << std::endl;
        server.Wait();
        return 0;
    } catch (const EBindError& e) {
        kind = QStringLiteral("EBindError");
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
    std::string line;
    std::getline(aIn, line);
    return 0;
}

} // namespace kolvane::server
