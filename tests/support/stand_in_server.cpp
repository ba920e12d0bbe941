/*
 * Hosts an application whose one filter passes each request to Answer, which records it and then
 * fills in the reply. A handler given at construction answers everything; without one, the handler
 * stored for the path decides. Server threads and the test share FPaths and FRequests, so both are
 * used under FLock.
 */
#include "tests/support/stand_in_server.h"

#include "server/http/http_server.h"

namespace kolvane::testsupport {

TFakeServer::TFakeServer(THandler aHandler) : FHandler(std::move(aHandler)) {
    // As the only filter it sees every request, whatever its path, and answers it itself.
    FApp.Use([this](server::THttpRequest& aRequest, server::THttpResponse& aResponse, const server::TNext&) {
        Answer(aRequest, aResponse);
    });
    FServer = std::make_unique<server::THttpServer>(FApp);
    FServer->Listen(QStringLiteral("127.0.0.1"), 0);
}

// The empty handler tests false in Answer, which selects the replies per path.
TFakeServer::TFakeServer() : TFakeServer(THandler()) {}

TFakeServer::~TFakeServer() {
    // FLock, FPaths and FRequests are declared after FServer and so are destroyed before it; no
    // request may still be running by then.
    FServer->Stop();
}

void TFakeServer::Answer(server::THttpRequest& aRequest, server::THttpResponse& aResponse) {
    TPathHandler pathHandler;
    {
        std::lock_guard<std::mutex> lock(FLock);
        // Recorded before it is answered, so a client that has its reply finds its request in
        // Requests().
        FRequests.push_back(aRequest);
        // The handler is copied out and runs after the lock is released, so it may call SetReply
        // or Requests itself without a deadlock.
        if (auto found = FPaths.find(aRequest.Path); found != FPaths.end())
            pathHandler = found->second;
    }
    if (FHandler) {
        FHandler(aRequest, aResponse);
        return;
    }
    const TReply reply = pathHandler ? pathHandler(aRequest) : TReply{404, "Not Found"};
    aResponse.Status = reply.Status;
    aResponse.ContentType = "application/json";
    aResponse.Body = reply.Body;
}

QString TFakeServer::Url() const {
    return QStringLiteral("http://127.0.0.1:%1").arg(FServer->Port());
}

void TFakeServer::SetReply(const QByteArray& aPath, int aStatus, const QByteArray& aBody) {
    SetHandler(aPath, [=](const server::THttpRequest&) { return TReply{aStatus, aBody}; });
}

void TFakeServer::SetHandler(const QByteArray& aPath, TPathHandler aHandler) {
    std::lock_guard<std::mutex> lock(FLock);
    FPaths[aPath] = std::move(aHandler);
}

std::vector<server::THttpRequest> TFakeServer::Requests(const QByteArray& aPath) {
    std::lock_guard<std::mutex> lock(FLock);
    std::vector<server::THttpRequest> requests;
    for (const server::THttpRequest& request : FRequests) {
        if (aPath.isEmpty() || request.Path == aPath)
            requests.push_back(request);
    }
    return requests;
}

TFakeServer::THandler TFakeServer::Reply(int aStatus, const QByteArray& aBody,
                                         const QByteArray& aContentType) {
    return [=](server::THttpRequest&, server::THttpResponse& aResponse) {
        aResponse.Status = aStatus;
        aResponse.ContentType = aContentType;
        aResponse.Body = aBody;
    };
}

} // namespace kolvane::testsupport
