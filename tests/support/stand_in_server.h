#pragma once

#include "server/http/http_app.h"

#include <QByteArray>
#include <QString>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace kolvane::server {
class THttpServer;
}

namespace kolvane::testsupport {

// A stand-in for the replication server, for replies the real one never gives: a host on a free
// loopback port with no filters, which records every request. It answers either every request
// with one handler, or each path with the reply set for it (JSON; 404 for paths with none).
class TFakeServer {
public:
    using THandler = std::function<void(server::THttpRequest&, server::THttpResponse&)>;
    struct TReply {
        int Status = 200;
        QByteArray Body;
    };
    using TPathHandler = std::function<TReply(const server::THttpRequest&)>;

    // Every request, whatever its path and method, goes to aHandler.
    explicit TFakeServer(THandler aHandler);
    // Replies per path, set with SetReply and SetHandler.
    TFakeServer();
    ~TFakeServer();
    TFakeServer(const TFakeServer&) = delete;
    TFakeServer& operator=(const TFakeServer&) = delete;

    QString Url() const;
    void SetReply(const QByteArray& aPath, int aStatus, const QByteArray& aBody = {});
    void SetHandler(const QByteArray& aPath, TPathHandler aHandler);
    // The requests so far, all or those for aPath.
    std::vector<server::THttpRequest> Requests(const QByteArray& aPath = {});

    // A handler answering every request with aStatus, aContentType and aBody.
    static THandler Reply(int aStatus, const QByteArray& aBody,
                          const QByteArray& aContentType = "application/json");

private:
    void Answer(server::THttpRequest& aRequest, server::THttpResponse& aResponse);

    THandler FHandler;
    server::THttpApp FApp;
    std::unique_ptr<server::THttpServer> FServer;
    std::mutex FLock;
    std::map<QByteArray, TPathHandler> FPaths;
    std::vector<server::THttpRequest> FRequests;
};

} // namespace kolvane::testsupport
