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

// What a filter or a route tells the access log about a request, besides what the host sees. Never a
// password, a destination's credentials or row contents.
struct TAccessNote {
    QString User;     // the login the request carried, accepted or not
    QString Table;    // a packet's table
    qint64 Rows = -1; // a packet's rows (-1: none)
    // Milliseconds a packet waited for its turn at its destination (its table's, a connection's, the
    // destination's lock) before its first row was written; -1: it did not get that far.
    qint64 WaitedMs = -1;
    QString Failure; // why the request did not do what it asked: a refused login, the database's message
};

class THttpResponse {
public:
    int Status = 200;
    TAccessNote Note;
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
    // Appends a filter that decides from the request line and header alone (e.g. credentials): the
    // host runs it as soon as the header is in, and a request it answers is never read further.
    // It must not look at the body, which is still empty when it runs.
    void UseOnHeader(TMiddleware aMiddleware);
    void AddRoute(const QByteArray& aMethod, const QByteArray& aPath, TRouteHandler aHandler);
    void Get(const QByteArray& aPath, TRouteHandler aHandler) { AddRoute("GET", aPath, std::move(aHandler)); }
    // A GET route that only reads memory and never waits: the host answers it even while every
    // worker slot is taken.
    void GetLight(const QByteArray& aPath, TRouteHandler aHandler);
    void Post(const QByteArray& aPath, TRouteHandler aHandler) {
        AddRoute("POST", aPath, std::move(aHandler));
    }

    // Runs the filters and the matching route. Never throws: an error escaping a
    // handler becomes 500 "Internal Application Error" with no trace of its text.
    // aAdmitted: Admit already passed this request, so its header filters are not run again.
    void Handle(THttpRequest& aRequest, THttpResponse& aResponse, bool aAdmitted = false) const noexcept;
    // Runs only the header filters, on a request whose body has not been read. True when all
    // of them let it through; otherwise aResponse holds their answer (or the 500 of an error).
    bool Admit(THttpRequest& aRequest, THttpResponse& aResponse) const noexcept;
    // True when the request names a route added with GetLight.
    bool IsLight(const THttpRequest& aRequest) const;

private:
    struct TRoute {
        QByteArray Method;
        QByteArray Path;
        TRouteHandler Handler;
        bool Light = false;
    };
    struct TFilter {
        TMiddleware Run;
        bool OnHeader = false;
    };
    enum class TStage { All, HeaderOnly, AfterHeader };
    void RunFrom(std::size_t aIndex, TStage aStage, bool& aPassed, THttpRequest& aRequest,
                 THttpResponse& aResponse) const;
    void Dispatch(THttpRequest& aRequest, THttpResponse& aResponse) const;

    std::vector<TFilter> FMiddlewares;
    std::vector<TRoute> FRoutes;
};

// Decodes "%XX" escapes only; "+" and malformed escapes stay as they are
// (base64 credentials in a query contain "+").
QByteArray PercentDecode(QByteArrayView aText);

} // namespace kolvane::server
