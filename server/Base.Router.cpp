#include "server/Base.Router.h"

#include "common/core/u_Consts.h"

namespace kolvane::server {

namespace {
constexpr char kJsonContentType[] = "application/json";

// Reached only when the operation has returned, so a failure it reports inside its JSON still goes
// out with status 200.
void SendJson(THttpResponse& aResponse, const QString& aJson) {
    aResponse.Status = 200;
    aResponse.Body = aJson.toUtf8();
}

// A route that takes a packet (POST "/replicate", POST "/delete"): binary mode when the
// "x-request" header is there, the raw body as its stream, and the request's connection check.
TRouteHandler PacketRoute(std::shared_ptr<IDatabaseRoutes> aDatabase,
                          TPacketReply (IDatabaseRoutes::*aOperation)(const TPacketRequest&)) {
    return [aDatabase, aOperation](THttpRequest& aRequest, THttpResponse& aResponse) {
        TPacketRequest packet;
        packet.Header = aRequest.HeaderText("x-request");
        packet.Binary = !packet.Header.isEmpty(); // header values arrive trimmed
        // A request not sent as "application/octet-stream" carries no raw body.
        packet.Stream = aRequest.RawBody.value_or(QByteArray());
        packet.PeerConnected = aRequest.PeerConnected;
        aResponse.ContentType = kJsonContentType;
        const TPacketReply reply = ((*aDatabase).*aOperation)(packet);
        SendJson(aResponse, reply.Json);
        aResponse.Note.Table = reply.Outcome.Table;
        aResponse.Note.Rows = reply.Outcome.Rows;
        aResponse.Note.WaitedMs = reply.Outcome.WaitedMs;
        aResponse.Note.Failure = reply.Outcome.Failure;
    };
}
} // namespace

QString StatusPageText(const QDateTime& aLocalTime) {
    // The two-argument arg fills both places in one pass, so a "%2" inside the build text would
    // stay as it is.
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
        SendJson(aResponse, aDatabase->checkRequest(xRequest));
    });

    aApp.Post("/testedb", [aDatabase](THttpRequest& aRequest, THttpResponse& aResponse) {
        aResponse.ContentType = kJsonContentType;
        const QString body = QString::fromUtf8(aRequest.Body);
        SendJson(aResponse, aDatabase->TesteDatabase(body));
    });

    aApp.Post("/replicate", PacketRoute(aDatabase, &IDatabaseRoutes::Replicate));
    aApp.Post("/delete", PacketRoute(aDatabase, &IDatabaseRoutes::Delete));
}

} // namespace kolvane::server
