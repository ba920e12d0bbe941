#include "server/Base.Router.h"

#include "common/core/u_Consts.h"

namespace kolvane::server {

namespace {
constexpr char kJsonContentType[] = "application/json";

void SendJson(THttpResponse& aResponse, const QString& aJson) {
    aResponse.Status = 200;
    aResponse.Body = aJson.toUtf8();
}

// A route that takes a packet (POST "/replicate", POST "/delete"): binary mode when the
// "x-request" header is there, the raw body as its stream; aOperation runs under the session lock
// with the request's connection check as the one PeerStillConnected uses.
TRouteHandler PacketRoute(std::shared_ptr<IDatabaseRoutes> aDatabase,
                          QString (IDatabaseRoutes::*aOperation)(const QString&, const QByteArray&, bool)) {
    return [aDatabase, aOperation](THttpRequest& aRequest, THttpResponse& aResponse) {
        const QString xRequest = aRequest.HeaderText("x-request");
        const bool binary = !xRequest.isEmpty(); // header values arrive trimmed
        // A request not sent as "application/octet-stream" carries no raw body.
        const QByteArray stream = aRequest.RawBody.value_or(QByteArray());
        aResponse.ContentType = kJsonContentType;
        std::lock_guard<TFairMutex> session(SessionLock());
        const TPeerCheckScope peer(aRequest.PeerConnected);
        SendJson(aResponse, ((*aDatabase).*aOperation)(xRequest, stream, binary));
        const TPacketOutcome outcome = aDatabase->LastPacket();
        aResponse.Note.Table = outcome.Table;
        aResponse.Note.Rows = outcome.Rows;
        aResponse.Note.Failure = outcome.Failure;
    };
}
} // namespace

QString StatusPageText(const QDateTime& aLocalTime) {
    return QStringLiteral("<h2>Servidor Kolvane Ativo! - %1 - %2</h2>")
        .arg(BuildDescription(), aLocalTime.toString(QStringLiteral("dd-MM-yyyy hh:mm:ss")));
}

void TBase::Router(THttpApp& aApp, std::shared_ptr<IDatabaseRoutes> aDatabase) {
    aApp.GetLight("/", [](THttpRequest&, THttpResponse& aResponse) {
        aResponse.ContentType = "text/html";
        aResponse.Status = 200;
        aResponse.Body = StatusPageText(QDateTime::currentDateTime()).toUtf8();
    });

    aApp.Get("/checkrequest", [aDatabase](THttpRequest& aRequest, THttpResponse& aResponse) {
        aResponse.ContentType = kJsonContentType;
        const QString xRequest = aRequest.HeaderText("x-request");
        std::lock_guard<TFairMutex> session(SessionLock());
        SendJson(aResponse, aDatabase->checkRequest(xRequest));
    });

    aApp.Post("/testedb", [aDatabase](THttpRequest& aRequest, THttpResponse& aResponse) {
        aResponse.ContentType = kJsonContentType;
        const QString body = QString::fromUtf8(aRequest.Body);
        std::lock_guard<TFairMutex> session(SessionLock());
        SendJson(aResponse, aDatabase->TesteDatabase(body));
    });

    aApp.Post("/replicate", PacketRoute(aDatabase, &IDatabaseRoutes::Replicate));
    aApp.Post("/delete", PacketRoute(aDatabase, &IDatabaseRoutes::Delete));
}

} // namespace kolvane::server
