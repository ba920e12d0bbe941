/*
 * Parses request targets and runs each request through the filter chain to its route. SetTarget
 * fills Path and Query, which the route lookup and QueryParam then read. Admit runs the header
 * filters before the body is read, and Handle runs the remaining filters and Dispatch, or the
 * whole chain if Admit was not used. Both go through RunFrom, where a filter passes control on by
 * calling its next function and ends the request by not calling it.
 */
#include "server/http/http_app.h"

#include <QList>

namespace kolvane::server {

namespace {
int HexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool SameName(QByteArrayView a, QByteArrayView b) {
    return a.compare(b, Qt::CaseInsensitive) == 0;
}
} // namespace

QByteArray PercentDecode(QByteArrayView aText) {
    QByteArray out;
    out.reserve(aText.size());
    for (qsizetype i = 0; i < aText.size(); ++i) {
        // Both digits must lie inside the text, so a trailing "%4" is copied as it is. "%41" gives
        // 4 * 16 + 1 = 65, the letter "A". Output is not scanned again: "%2541" becomes "%41".
        if (aText[i] == '%' && i + 2 < aText.size() && HexValue(aText[i + 1]) >= 0 &&
            HexValue(aText[i + 2]) >= 0) {
            out.append(char(HexValue(aText[i + 1]) * 16 + HexValue(aText[i + 2])));
            i += 2;
        } else {
            out.append(aText[i]);
        }
    }
    return out;
}

void THttpRequest::SetTarget(const QByteArray& aTarget) {
    Target = aTarget;
    QByteArray rest = aTarget;
    // Absolute form ("http://host:port/path?query"): drop scheme and authority.
    const qsizetype scheme = rest.indexOf("://");
    if (scheme > 0 && !rest.left(scheme).contains('/') && !rest.left(scheme).contains('?')) {
        rest = rest.mid(scheme + 3);
        const qsizetype pathStart = rest.indexOf('/');
        const qsizetype queryStart = rest.indexOf('?');
        if (pathStart >= 0 && (queryStart < 0 || pathStart < queryStart))
            rest = rest.mid(pathStart);
        else if (queryStart >= 0)
            rest = rest.mid(queryStart);
        else
            rest.clear();
    }
    const qsizetype q = rest.indexOf('?');
    // Path is not percent-decoded, and routes are compared with it byte for byte, so "/%61" does
    // not reach a route "/a".
    Path = q < 0 ? rest : rest.left(q);
    if (Path.isEmpty())
        Path = "/"; // "http://host" and "?query" name the root
    Query = q < 0 ? QByteArray() : rest.mid(q + 1);
}

QByteArray THttpRequest::Header(QByteArrayView aName) const {
    for (const THttpHeader& h : Headers)
        if (SameName(h.Name, aName))
            return h.Value.trimmed();
    return {};
}

QString THttpRequest::HeaderText(QByteArrayView aName) const {
    return QString::fromUtf8(Header(aName));
}

std::optional<QByteArray> THttpRequest::QueryParam(QByteArrayView aName) const {
    // The query is split before decoding, so an escaped "%26" or "%3D" stays inside its value. A
    // name without "=" yields an empty value, distinct from nullopt for a missing name.
    for (const QByteArray& pair : Query.split('&')) {
        const qsizetype eq = pair.indexOf('=');
        if (PercentDecode(eq < 0 ? pair : pair.left(eq)) == aName)
            return PercentDecode(eq < 0 ? QByteArray() : pair.mid(eq + 1));
    }
    return std::nullopt;
}

// Headers and ContentType are left alone, so headers set by an earlier filter survive.
void THttpResponse::Send(int aStatus, const QByteArray& aBody) {
    Status = aStatus;
    Body = aBody;
}

void THttpResponse::SetHeader(const QByteArray& aName, const QByteArray& aValue) {
    for (THttpHeader& h : Headers) {
        if (SameName(h.Name, aName)) {
            h.Value = aValue;
            return;
        }
    }
    Headers.push_back({aName, aValue});
}

QByteArray THttpResponse::Header(QByteArrayView aName) const {
    for (const THttpHeader& h : Headers)
        if (SameName(h.Name, aName))
            return h.Value;
    return {};
}

// Both sorts of filter share one list, so their relative order holds when Handle runs the full
// chain.
void THttpApp::Use(TMiddleware aMiddleware) {
    FMiddlewares.push_back({std::move(aMiddleware), false});
}

void THttpApp::UseOnHeader(TMiddleware aMiddleware) {
    FMiddlewares.push_back({std::move(aMiddleware), true});
}

void THttpApp::AddRoute(const QByteArray& aMethod, const QByteArray& aPath, TRouteHandler aHandler) {
    FRoutes.push_back({aMethod, aPath, std::move(aHandler)});
}

void THttpApp::GetLight(const QByteArray& aPath, TRouteHandler aHandler) {
    FRoutes.push_back({"GET", aPath, std::move(aHandler), true});
}

bool THttpApp::IsLight(const THttpRequest& aRequest) const {
    // The first route with this path and method decides, as in Dispatch, so the answer is about
    // the handler that would run.
    for (const TRoute& route : FRoutes)
        if (route.Path == aRequest.Path && route.Method == aRequest.Method)
            return route.Light;
    return false;
}

void THttpApp::Handle(THttpRequest& aRequest, THttpResponse& aResponse, bool aAdmitted) const noexcept {
    try {
        bool passed = false;
        // The passed flag is needed by RunFrom's signature but means nothing here, as these stages
        // end in Dispatch.
        RunFrom(0, aAdmitted ? TStage::AfterHeader : TStage::All, passed, aRequest, aResponse);
    } catch (...) {
        // The error's text stays inside the process: it may hold anything,
        // including line breaks that would otherwise end up on the wire.
        if (aResponse.Status < 400) {
            // A fresh response drops the headers, body and note set before the error. A status of
            // 400 or more is kept instead, so a refusal already written is not turned into a 500.
            aResponse = THttpResponse();
            aResponse.Send(500, "Internal Application Error");
        }
    }
}

bool THttpApp::Admit(THttpRequest& aRequest, THttpResponse& aResponse) const noexcept {
    bool passed = false;
    try {
        RunFrom(0, TStage::HeaderOnly, passed, aRequest, aResponse);
    } catch (...) {
        // A filter may throw after its next function has returned, when the flag is already true;
        // without this reset the request would count as admitted.
        passed = false;
        if (aResponse.Status < 400) {
            aResponse = THttpResponse();
            aResponse.Send(500, "Internal Application Error");
        }
    }
    return passed;
}

void THttpApp::RunFrom(std::size_t aIndex, TStage aStage, bool& aPassed, THttpRequest& aRequest,
                       THttpResponse& aResponse) const {
    // Filters of the other stage are stepped over.
    while (aIndex < FMiddlewares.size() &&
           ((aStage == TStage::HeaderOnly && !FMiddlewares[aIndex].OnHeader) ||
            (aStage == TStage::AfterHeader && FMiddlewares[aIndex].OnHeader)))
        ++aIndex;
    // The end of the list is reached only if every filter run so far called next, so a filter that
    // answers by itself leaves aPassed false and the route untouched.
    if (aIndex == FMiddlewares.size()) {
        if (aStage == TStage::HeaderOnly)
            aPassed = true;
        else
            Dispatch(aRequest, aResponse);
        return;
    }
    // The index and stage are copied, but the request, response and flag are held by reference, so
    // a filter must call next before it returns and not keep it for later.
    FMiddlewares[aIndex].Run(aRequest, aResponse, [&, aIndex, aStage] {
        RunFrom(aIndex + 1, aStage, aPassed, aRequest, aResponse);
    });
}

void THttpApp::Dispatch(THttpRequest& aRequest, THttpResponse& aResponse) const {
    bool pathKnown = false;
    for (const TRoute& route : FRoutes) {
        if (route.Path != aRequest.Path)
            continue;
        // Remembers that the path exists under some method, which separates 405 from 404: a POST
        // to a path with just a GET route gets 405.
        pathKnown = true;
        if (route.Method == aRequest.Method) {
            route.Handler(aRequest, aResponse);
            return;
        }
    }
    if (pathKnown)
        aResponse.Send(405, "Method Not Allowed");
    else
        aResponse.Send(404, "Not Found");
}

} // namespace kolvane::server
