#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <functional>
#include <optional>
#include <vector>

namespace kolvane::server {

struct THttpHeader {
    QByteArray Name;
    QByteArray Value;
};

// One request as the filters and routes see it; filled by the HTTP host.
class THttpRequest {
public:
    QByteArray Method;                 // as sent, e.g. "GET"
    QByteArray Target;                 // request target as sent
    QByteArray Path;                   // target up to "?", without scheme and authority
    QByteArray Query;                  // target after the first "?", not decoded
    std::vector<THttpHeader> Headers;  // in arrival order
    QByteArray Body;                   // the whole request body
    std::optional<QByteArray> RawBody; // attached by the raw-body filter only
    // Set by the HTTP host: false once the client has closed its connection (the reply could no
    // longer reach it). Callable from the thread serving the request while it runs; unset means
    // the host cannot tell.
    std::function<bool()> PeerConnected;

    // Splits aTarget into Path and Query.
    void SetTarget(const QByteArray& aTarget);
    // Value of the first header of that name (any case), trimmed; empty when absent.
    QByteArray Header(QByteArrayView aName) const;
    // Same as Header, as text.
    QString HeaderText(QByteArrayView aName) const;
    // Percent-decoded value of the first query parameter of that exact name.
    std::optional<QByteArray> QueryParam(QByteArrayView aName) const;
};

class THttpResponse {
public:
    int Status = 200;
    QByteArray ContentType = "text/plain; charset=utf-8";
    QByteArray Body;
    std::vector<THttpHeader> Headers; // besides Content-Type and Content-Length

    // Sets status and plain-text body in one go, as the filters answer.
    void Send(int aStatus, const QByteArray& aBody);
    // Replaces a header of that name (any case) or adds it.
    void SetHeader(const QByteArray& aName, const QByteArray& aValue);
    QByteArray Header(QByteArrayView aName) const;
};

using TNext = std::function<void()>;
using TMiddleware = std::function<void(THttpRequest&, THttpResponse&, const TNext&)>;
using TRouteHandler = std::function<void(THttpRequest&, THttpResponse&)>;

// The ordered filter chain in front of the route table. Filled once before
// listening and only read afterwards, so Handle may run on many threads at once.
class THttpApp {
public:
    // Appends a filter; filters run in the order they were added.
    void Use(TMiddleware aMiddleware);
    void AddRoute(const QByteArray& aMethod, const QByteArray& aPath, TRouteHandler aHandler);
    void Get(const QByteArray& aPath, TRouteHandler aHandler) { AddRoute("GET", aPath, std::move(aHandler)); }
    void Post(const QByteArray& aPath, TRouteHandler aHandler) {
        AddRoute("POST", aPath, std::move(aHandler));
    }

    // Runs the filters and the matching route. Never throws: an error escaping a
    // handler becomes 500 "Internal Application Error" with no trace of its text.
    void Handle(THttpRequest& aRequest, THttpResponse& aResponse) const noexcept;

private:
    struct TRoute {
        QByteArray Method;
        QByteArray Path;
        TRouteHandler Handler;
    };
    void RunFrom(std::size_t aIndex, THttpRequest& aRequest, THttpResponse& aResponse) const;
    void Dispatch(THttpRequest& aRequest, THttpResponse& aResponse) const;

    std::vector<TMiddleware> FMiddlewares;
    std::vector<TRoute> FRoutes;
};

// Decodes "%XX" escapes only; "+" and malformed escapes stay as they are
// (base64 credentials in a query contain "+").
QByteArray PercentDecode(QByteArrayView aText);

} // namespace kolvane::server
