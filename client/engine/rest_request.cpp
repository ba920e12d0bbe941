/*
 * Builds HTTP requests step by step and runs them with libcurl, one blocking transfer per call.
 * Setters store addresses, options and one ordered list of parameters; the verb methods all go
 * through Execute, which turns that state into curl options, header lines and a body, then lets
 * two callbacks fill the reply. Parameters stay after a transfer, so a second call sends them
 * again unless they are cleared. Each request keeps one curl handle and one response object, and
 * the next execution overwrites that response, so read what is needed before running the request
 * again.
 */
#include "client/engine/rest_request.h"

#include "common/core/Exception.h"
#include "common/json/json.h"

#include <QBuffer>
#include <QFile>
#include <QIODevice>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QUrl>
#include <curl/curl.h>
#include <mutex>
#include <optional>
#include <vector>

namespace kolvane::client {

namespace {

const QString kDefaultAccept = QStringLiteral("application/json, text/plain; q=0.9, text/html;q=0.8,");
const QString kDefaultAcceptCharset = QStringLiteral("utf-8, *;q=0.8");
const QString kDefaultUserAgent = QStringLiteral("Kolvane_client");
const QString kBodyParamName = QStringLiteral("body");
constexpr int kDefaultTimeoutMs = 30000;
// Must stay a long: curl_easy_setopt is variadic and reads this option as a long, with no
// conversion from int. An eleventh redirect makes the transfer fail, which Execute reports as an
// exception.
constexpr long kMaxRedirects = 10;

// curl's global set-up must come before the first easy handle and must not run twice at once, so
// call_once makes concurrent constructors wait until the first one has finished it.
void GlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One deleter serves three kinds of curl object; the pointer type picks the matching free
// function. unique_ptr does not call it for null.
struct TCurlDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
    void operator()(curl_mime* m) const { curl_mime_free(m); }
};
using TCurlHandle = std::unique_ptr<CURL, TCurlDeleter>;
using TCurlList = std::unique_ptr<curl_slist, TCurlDeleter>;
using TCurlMime = std::unique_ptr<curl_mime, TCurlDeleter>;

// White space alone counts as blank. Setters use this either to ignore a call or to go back to a
// default.
bool IsBlank(const QString& s) {
    return s.trimmed().isEmpty();
}

// A header line must stay one line: CR, LF or NUL would let a value start a new
// header or end the request head early.
void CheckHeaderText(const QString& aName, const QString& aValue) {
    auto bad = [](const QString& s) {
        return s.contains(QLatin1Char('\r')) || s.contains(QLatin1Char('\n')) || s.contains(QChar(0));
    };
    // A colon ends the name on the wire, so a name that holds one would be read as a shorter name
    // plus part of the value. Only the name goes into the message, which keeps values such as
    // credentials out of it.
    if (bad(aName) || bad(aValue) || aName.contains(QLatin1Char(':')))
        throw Exception(QStringLiteral("Invalid HTTP header: %1").arg(aName));
}

// Percent-encoding also covers separators: "a/b c" becomes "a%2Fb%20c", so a URL segment cannot
// add a path level and a query value cannot start a new pair. With aDoNotEncode the text goes out
// as plain UTF-8.
QByteArray Encode(const QString& aValue, bool aDoNotEncode) {
    return aDoNotEncode ? aValue.toUtf8() : QUrl::toPercentEncoding(aValue);
}

// Joins two address pieces with exactly one "/" between them; an empty piece adds nothing.
QString JoinPath(const QString& aLeft, const QString& aRight) {
    // With one side empty the other comes back as it is, its own slashes included.
    if (aRight.isEmpty())
        return aLeft;
    if (aLeft.isEmpty())
        return aRight;
    QString l = aLeft, r = aRight;
    while (l.endsWith(QLatin1Char('/')))
        l.chop(1);
    while (r.startsWith(QLatin1Char('/')))
        r.remove(0, 1);
    return l + QLatin1Char('/') + r;
}

// ":name" parts of an address become "{name}", the placeholder filled by URL segments.
QString ConvertPlaceholders(const QString& aText) {
    QString result = aText;
    static const QRegularExpression separators(QStringLiteral("[/?=&]"));
    const QStringList parts = aText.split(separators);
    for (const QString& part : parts) {
        if (!part.startsWith(QLatin1Char(':')))
            continue;
        QString name = part;
        while (name.startsWith(QLatin1Char(':')))
            name.remove(0, 1);
        // The search runs on result, not on aText, because earlier replacements have already
        // shifted the positions.
        const qsizetype at = result.indexOf(part, 0, Qt::CaseSensitive);
        if (at >= 0)
            result.replace(at, part.size(), QStringLiteral("{%1}").arg(name));
    }
    return result;
}

// Parameter of a media type header, e.g. charset of "text/plain; charset=latin1".
QString MediaTypeParam(const QString& aContentType, const QString& aParam) {
    const QStringList items = aContentType.split(QLatin1Char(';'));
    // Item 0 is the media type itself, so the search starts at 1.
    for (qsizetype i = 1; i < items.size(); ++i) {
        const QString item = items[i].trimmed();
        const qsizetype eq = item.indexOf(QLatin1Char('='));
        if (eq > 0 && item.left(eq).trimmed().compare(aParam, Qt::CaseInsensitive) == 0) {
            QString v = item.mid(eq + 1).trimmed();
            // The size check keeps a lone quote from counting as both the opening and the closing
            // one.
            if (v.size() >= 2 && v.startsWith(QLatin1Char('"')) && v.endsWith(QLatin1Char('"')))
                v = v.mid(1, v.size() - 2);
            return v;
        }
    }
    return {};
}

// Gives nullopt for an empty or unknown name, which lets the caller try its next choice instead of
// failing.
std::optional<QStringConverter::Encoding> EncodingFor(const QString& aCharset) {
    const QString c = aCharset.trimmed().toLower();
    if (c.isEmpty())
        return std::nullopt;
    // Plain ASCII and the Latin-1 family have no decoder of their own here; Latin-1 reads them.
    if (c == QLatin1String("us-ascii") || c == QLatin1String("ascii") || c == QLatin1String("iso-8859-1") ||
        c == QLatin1String("latin1") || c == QLatin1String("iso8859-1"))
        return QStringConverter::Latin1;
    return QStringConverter::encodingForName(c.toLatin1().constData());
}

// Built with positional braces throughout the request class, so the order of these fields is part
// of its use: a new or moved field means changing each of those initialisers.
struct TParam {
    QString Name;
    QString Value;
    // Filled where the content may be binary; the sending code reads bodies and files from here
    // and not from Value.
    QByteArray Bytes; // file content and request bodies
    QString ContentType;
    TRESTRequestParameterKind Kind;
    TRESTRequestParameterOptions Options;
};

// The reply of the last execution, filled by the transfer callbacks.
struct TResponseData {
    QByteArray Body;
    QList<QPair<QString, QString>> HeaderList;
    int Status = 0;
    QString StatusText;

    void Clear() {
        Body.clear();
        HeaderList.clear();
        Status = 0;
        StatusText.clear();
    }
    // The first match wins when a header occurs more than once, and a missing header gives an
    // empty string.
    QString Header(const QString& aName) const {
        for (const auto& h : HeaderList)
            if (h.first.compare(aName, Qt::CaseInsensitive) == 0)
                return h.second;
        return {};
    }
};

// curl may call this many times for one reply, so the data is appended. The return value must
// equal the bytes received; any other count makes curl abort the transfer with a write error.
size_t WriteBody(char* aData, size_t aSize, size_t aCount, void* aUser) {
    auto* r = static_cast<TResponseData*>(aUser);
    r->Body.append(aData, static_cast<qsizetype>(aSize * aCount));
    return aSize * aCount;
}

// curl passes one complete header line per call, with its line ending and without a closing NUL,
// so the length has to come from aSize * aCount.
size_t WriteHeader(char* aData, size_t aSize, size_t aCount, void* aUser) {
    auto* r = static_cast<TResponseData*>(aUser);
    const size_t n = aSize * aCount;
    QByteArray line(aData, static_cast<qsizetype>(n));
    while (line.endsWith('\n') || line.endsWith('\r'))
        line.chop(1);
    if (line.startsWith("HTTP/")) {
        // A new status line (after a redirect or an interim 1xx reply): keep only the last reply.
        r->HeaderList.clear();
        const QList<QByteArray> parts = line.split(' ');
        r->Status = parts.size() > 1 ? parts[1].toInt() : 0;
        // The reason phrase is everything after the second space. In "HTTP/1.1 404 Not Found" that
        // space is at index 12, so the text is "Not Found"; splitting at spaces would have kept
        // just "Not". A status line without a second space gives an empty text.
        const qsizetype second = line.indexOf(' ', line.indexOf(' ') + 1);
        r->StatusText = second > 0 ? QString::fromUtf8(line.mid(second + 1)).trimmed() : QString();
    } else if (const qsizetype colon = line.indexOf(':'); colon > 0) {
        r->HeaderList.append({QString::fromLatin1(line.left(colon)).trimmed(),
                              QString::fromUtf8(line.mid(colon + 1)).trimmed()});
    }
    return n;
}

// The response owns the reply it reads, so it stays valid even after its request is gone.
class TResponseClient : public IResponse {
public:
    QString Content() override {
        const QByteArray& body = FRESTResponse.Body;
        // The charset is chosen in three steps: the one named by the reply, then the fallback set
        // on the request, then UTF-8. An unknown name counts as none and moves on to the next
        // step.
        auto enc = EncodingFor(
            MediaTypeParam(FRESTResponse.Header(QStringLiteral("Content-Type")), QStringLiteral("charset")));
        if (!enc)
            enc = EncodingFor(FFallbackCharset);
        QStringDecoder decoder(enc.value_or(QStringConverter::Utf8));
        return decoder.decode(body);
    }
    // Counts the bytes actually held, which can differ from the Content-Length header when curl
    // has decompressed the body.
    qint64 ContentLength() override { return FRESTResponse.Body.size(); }
    QString ContentType() override {
        // Drops the parameters: "text/html; charset=utf-8" gives "text/html".
        return FRESTResponse.Header(QStringLiteral("Content-Type")).section(QLatin1Char(';'), 0, 0).trimmed();
    }
    QString ContentEncoding() override { return FRESTResponse.Header(QStringLiteral("Content-Encoding")); }
    // The response owns the stream, so callers must not delete it. Each call builds a new one
    // positioned at the start and destroys the one returned before, so an older pointer must not
    // be used after a second call.
    QIODevice* ContentStream() override {
        auto stream = std::make_unique<QBuffer>();
        stream->setData(FRESTResponse.Body);
        stream->open(QIODevice::ReadOnly);
        FStreamValue = std::move(stream);
        return FStreamValue.get();
    }
    int StatusCode() override { return FRESTResponse.Status; }
    QString StatusText() override { return FRESTResponse.StatusText; }
    QByteArray RawBytes() override { return FRESTResponse.Body; }
    // Parsed at the first call and then reused. The pointer belongs to this object and ends with
    // it or with the next execution. The member is set only after Parse returns, so an exception
    // there leaves no half-built value behind.
    TJsonValue* JSONValue() override {
        if (!FJsonValue) {
            auto value = std::make_unique<TJsonValue>();
            value->Parse(Content());
            FJsonValue = std::move(value);
        }
        return FJsonValue.get();
    }
    QStringList Headers() override {
        QStringList list;
        for (const auto& h : FRESTResponse.HeaderList)
            list.append(h.first + QLatin1Char('=') + h.second);
        return list;
    }

    // A new execution replaces the reply: forget what was derived from the old one.
    TResponseData& BeginReply(const QString& aFallbackCharset) {
        // The stream handed out earlier is left alone; it holds its own data and can still be read
        // after the reply is cleared.
        FRESTResponse.Clear();
        FJsonValue.reset();
        FFallbackCharset = aFallbackCharset;
        return FRESTResponse;
    }

private:
    TResponseData FRESTResponse;
    QString FFallbackCharset;
    std::unique_ptr<QBuffer> FStreamValue;
    std::unique_ptr<TJsonValue> FJsonValue;
};

// Setters return a shared pointer to this same object so that calls can be chained. The curl
// handle and the parameter list have no lock, so one request must not be used from two threads at
// a time.
class TRequestClient final : public IRequest, public std::enable_shared_from_this<TRequestClient> {
public:
    TRequestClient() {
        GlobalInit();
        FRESTClient.reset(curl_easy_init());
        if (!FRESTClient)
            throw Exception(QStringLiteral("REST request failed: %1").arg(QStringLiteral("curl_easy_init")));
        FResponse = std::make_shared<TResponseClient>();
    }

    QString AcceptEncoding() override { return FAcceptEncoding; }
    IRequestPtr AcceptEncoding(const QString& aValue) override {
        FAcceptEncoding = aValue;
        return Self();
    }
    QString AcceptCharset() override { return FAcceptCharset; }
    IRequestPtr AcceptCharset(const QString& aValue) override {
        FAcceptCharset = IsBlank(aValue) ? kDefaultAcceptCharset : aValue;
        return Self();
    }
    QString Accept() override { return FAccept; }
    IRequestPtr Accept(const QString& aValue) override {
        FAccept = IsBlank(aValue) ? kDefaultAccept : aValue;
        return Self();
    }
    // One value stands for both time-outs, as the setter writes them together. With 0 or less,
    // neither limit is passed to curl.
    int Timeout() override { return FConnectTimeout; }
    IRequestPtr Timeout(int aValue) override {
        FConnectTimeout = aValue;
        FReadTimeout = aValue;
        return Self();
    }
    IRequestPtr DataSetAdapter(TDataSet* aValue) override {
        FDataSetAdapter = aValue;
        return Self();
    }
    TDataSet* DataSetAdapter() override { return FDataSetAdapter; }
    IRequestPtr BaseURL(const QString& aValue) override {
        FBaseURL = ConvertPlaceholders(aValue);
        return Self();
    }
    QString BaseURL() override { return FBaseURL; }
    IRequestPtr Resource(const QString& aValue) override {
        FResource = ConvertPlaceholders(aValue);
        return Self();
    }
    bool RaiseExceptionOn500() override { return FRaiseExceptionOn500; }
    IRequestPtr RaiseExceptionOn500(bool aValue) override {
        FRaiseExceptionOn500 = aValue;
        return Self();
    }
    QString Resource() override { return FResource; }
    IRequestPtr ResourceSuffix(const QString& aValue) override {
        FResourceSuffix = ConvertPlaceholders(aValue);
        return Self();
    }
    QString ResourceSuffix() override { return FResourceSuffix; }
    IRequestPtr Authorization(const QString& aValue) override {
        // Sent without encoding, because "Bearer abc" would otherwise go out as "Bearer%20abc".
        return AddHeader(QStringLiteral("Authorization"), aValue, {poDoNotEncode});
    }
    IRequestPtr BasicAuthentication(const QString& aUsername, const QString& aPassword) override {
        FHTTPBasicAuthenticator = true;
        FUsername = aUsername.toUtf8();
        FPassword = aPassword.toUtf8();
        return Self();
    }
    IResponsePtr Get() override { return Execute(QStringLiteral("GET")); }
    IResponsePtr Post() override { return Execute(QStringLiteral("POST")); }
    IResponsePtr Put() override { return Execute(QStringLiteral("PUT")); }
    IResponsePtr Delete() override { return Execute(QStringLiteral("DELETE")); }
    IResponsePtr Patch() override { return Execute(QStringLiteral("PATCH")); }

    QString FullRequestURL(bool aIncludeParams) override {
        QString url = JoinPath(JoinPath(FBaseURL, FResource), FResourceSuffix);
        for (const TParam& p : FRequestParams)
            if (p.Kind == pkURLSEGMENT)
                url.replace(QLatin1Char('{') + p.Name + QLatin1Char('}'),
                            QString::fromUtf8(Encode(p.Value, p.Options.Contains(poDoNotEncode))));
        // A placeholder no segment filled goes out as its literal, percent-encoded text.
        url.replace(QLatin1Char('{'), QStringLiteral("%7B")).replace(QLatin1Char('}'), QStringLiteral("%7D"));
        if (aIncludeParams) {
            // What goes into the query depends on the verb, and FMethod is the one last executed,
            // or GET before the first execution. Asked for before a Post, the address can
            // therefore show form fields that Post would carry in its body.
            const QByteArray query = QueryString(FMethod);
            if (!query.isEmpty())
                url += (url.contains(QLatin1Char('?')) ? QLatin1Char('&') : QLatin1Char('?')) +
                       QString::fromLatin1(query);
        }
        return url;
    }

    IRequestPtr ClearBody() override {
        FRequestParams.removeIf([](const TParam& p) { return p.Kind == pkREQUESTBODY; });
        return Self();
    }
    void SynchronizedEvents(bool aValue) override { FSynchronizedEvents = aValue; }

    IRequestPtr AddHeader(const QString& aName, const QString& aValue,
                          TRESTRequestParameterOptions aOptions) override {
        if (IsBlank(aName) || IsBlank(aValue))
            return Self();
        // Checked before anything is stored, so a rejected header leaves the request as it was.
        CheckHeaderText(aName, aValue);
        // Remembers the name for ClearHeaders. Names are kept once, whatever their case.
        if (!FHeaders.contains(aName, Qt::CaseInsensitive))
            FHeaders.append(aName);
        SetParam(TParam{aName, aValue, {}, {}, pkHTTPHEADER, aOptions});
        return Self();
    }
    IRequestPtr AddParam(const QString& aName, const QString& aValue,
                         TRESTRequestParameterKind aKind) override {
        if (IsBlank(aName) || IsBlank(aValue))
            return Self();
        if (aKind == pkHTTPHEADER)
            CheckHeaderText(aName, aValue);
        FParams.append(aName);
        TParam p{aName, aValue, {}, {}, aKind, {}};
        // Bodies and files are sent from Bytes, so the text is stored there as well.
        if (aKind == pkREQUESTBODY || aKind == pkFILE)
            p.Bytes = aValue.toUtf8();
        SetParam(std::move(p));
        return Self();
    }
    IRequestPtr AddBody(const QString& aContent, const QString& aContentType) override {
        // Blank content is ignored and does not clear a body set earlier; ClearBody does that.
        if (IsBlank(aContent))
            return Self();
        SetBody(aContent.toUtf8(), aContentType);
        return Self();
    }
    IRequestPtr FallbackCharsetEncoding(const QString& aEncoding) override {
        FFallbackCharset = aEncoding;
        return Self();
    }
    IRequestPtr AddBody(TJsonObject* aContent, bool aOwns) override {
        // Takes ownership first, so an owned object is deleted on every way out, also when
        // Stringify throws. With aOwns false the caller keeps it. The overloads below do the same.
        std::unique_ptr<TJsonObject> owned(aOwns ? aContent : nullptr);
        // No content type is attached to this body, so a type is sent only if the caller adds a
        // Content-Type header.
        if (aContent)
            SetBody(aContent->Stringify().toUtf8(), QString());
        return Self();
    }
    IRequestPtr AddBody(TJson* aContent, bool aOwns) override {
        std::unique_ptr<TJson> owned(aOwns ? aContent : nullptr);
        if (aContent)
            AddBody(aContent->Stringify(), QStringLiteral("application/json"));
        return Self();
    }
    IRequestPtr AddBody(QIODevice* aContent, bool aOwns) override {
        std::unique_ptr<QIODevice> owned(aOwns ? aContent : nullptr);
        if (aContent)
            SetBody(ReadWhole(aContent), QStringLiteral("application/octet-stream"));
        return Self();
    }
    IRequestPtr AddUrlSegment(const QString& aName, const QString& aValue) override {
        if (IsBlank(aName) || IsBlank(aValue))
            return Self();
        SetParam(TParam{aName, aValue, {}, {}, pkURLSEGMENT, {}});
        return Self();
    }
    IRequestPtr ClearHeaders() override {
        // Removes only headers whose names came through AddHeader. One added through AddParam
        // stays unless it shares such a name.
        FRequestParams.removeIf([this](const TParam& p) {
            return p.Kind == pkHTTPHEADER && FHeaders.contains(p.Name, Qt::CaseInsensitive);
        });
        return Self();
    }
    IRequestPtr ClearParams() override {
        FRequestParams.removeIf([this](const TParam& p) { return FParams.contains(p.Name); });
        return Self();
    }
    IRequestPtr UserAgent(const QString& aName) override {
        if (!IsBlank(aName)) {
            CheckHeaderText(QStringLiteral("User-Agent"), aName);
            FUserAgent = aName;
        }
        return Self();
    }
    IRequestPtr ContentType(const QString& aContentType) override {
        return AddHeader(QStringLiteral("Content-Type"), aContentType, {poDoNotEncode});
    }
    IRequestPtr AddCookies(const QStringList& aCookies) override {
        for (const QString& entry : aCookies) {
            // Only the first "=" separates name and value: "sid=ab=1" gives name "sid" and value
            // "ab=1". An entry without "=" becomes a cookie with an empty value.
            const qsizetype eq = entry.indexOf(QLatin1Char('='));
            const QString name = eq < 0 ? entry : entry.left(eq);
            if (IsBlank(name))
                continue;
            CheckHeaderText(name, entry);
            // Appended without looking for an earlier cookie of the same name, so adding the same
            // name twice sends both.
            FRequestParams.append(TParam{name, eq < 0 ? QString() : entry.mid(eq + 1), {}, {}, pkCOOKIE, {}});
        }
        return Self();
    }
    IRequestPtr AddFile(const QString& aName, QIODevice* aValue) override {
        if (!aValue)
            return Self();
        // The content is read here, not at execution, so the stream is no longer needed once the
        // call returns. It is not deleted; the caller keeps it.
        SetParam(
            TParam{aName, {}, ReadWhole(aValue), QStringLiteral("application/octet-stream"), pkFILE, {}});
        return Self();
    }
    // Mind the order: the password comes before the user name, and both are strings, so the
    // compiler will not notice a swap.
    IRequestPtr Proxy(const QString& aServer, const QString& aPassword, const QString& aUsername,
                      int aPort) override {
        FProxyPassword = aPassword;
        FProxyServer = aServer;
        FProxyUsername = aUsername;
        FProxyPort = aPort;
        return Self();
    }
    IRequestPtr ClearProxy() override { return Proxy(QString(), QString(), QString(), 0); }
    QString CaFile() override { return FCaFile; }
    IRequestPtr CaFile(const QString& aFile) override {
        FCaFile = aFile;
        return Self();
    }

private:
    // Works only while a shared_ptr owns the object, so it must not be called from the
    // constructor, where shared_from_this would throw.
    IRequestPtr Self() { return shared_from_this(); }

    static QByteArray ReadWhole(QIODevice* aStream) {
        if (!aStream->isOpen())
            aStream->open(QIODevice::ReadOnly);
        // A random-access device is read from its start whatever its current position; a
        // sequential one cannot seek and gives what it has from here on. The device is left open
        // and at its end.
        if (!aStream->isSequential())
            aStream->seek(0);
        return aStream->readAll();
    }

    // Adds a parameter, replacing one of the same kind and name (header names ignore case).
    void SetParam(TParam aParam) {
        const Qt::CaseSensitivity cs = aParam.Kind == pkHTTPHEADER ? Qt::CaseInsensitive : Qt::CaseSensitive;
        for (TParam& p : FRequestParams)
            if (p.Kind == aParam.Kind && p.Name.compare(aParam.Name, cs) == 0) {
                // Replaced in place, so the parameter keeps its position in the order of sending.
                p = std::move(aParam);
                return;
            }
        FRequestParams.append(std::move(aParam));
    }

    void SetBody(QByteArray aBytes, const QString& aContentType) {
        ClearBody();
        FRequestParams.append(TParam{kBodyParamName, {}, std::move(aBytes), aContentType, pkREQUESTBODY, {}});
    }

    // The pointer leads into FRequestParams and is good only until that list changes.
    const TParam* FindHeader(const QString& aName) const {
        for (const TParam& p : FRequestParams)
            if (p.Kind == pkHTTPHEADER && p.Name.compare(aName, Qt::CaseInsensitive) == 0)
                return &p;
        return nullptr;
    }

    // Returns the last body parameter. SetBody leaves just one, but AddParam can add others under
    // different names.
    const TParam* Body() const {
        const TParam* body = nullptr;
        for (const TParam& p : FRequestParams)
            if (p.Kind == pkREQUESTBODY)
                body = &p;
        return body;
    }

    bool HasKind(TRESTRequestParameterKind aKind) const {
        for (const TParam& p : FRequestParams)
            if (p.Kind == aKind)
                return true;
        return false;
    }

    // Every verb but GET counts as carrying a body, DELETE included.
    static bool SendsBody(const QString& aMethod) { return aMethod != QLatin1String("GET"); }

    // Form fields travel in the query unless the method carries them in its body.
    bool FormInQuery(const QString& aMethod) const { return !SendsBody(aMethod) || Body() != nullptr; }

    // Joins names and values in list order, encoding both: name "a b" with value "1&2" gives
    // "a%20b=1%262". A space becomes "%20", not "+".
    static QByteArray Pairs(const QList<const TParam*>& aParams) {
        QByteArray out;
        for (const TParam* p : aParams) {
            if (!out.isEmpty())
                out += '&';
            const bool raw = p->Options.Contains(poDoNotEncode);
            out += Encode(p->Name, raw) + '=' + Encode(p->Value, raw);
        }
        return out;
    }

    // Query parameters always go here; form fields only when the body cannot take them. For a form
    // field page = 2, a Post without a body parameter sends it in the body, while a Post with one
    // adds "page=2" to the address.
    QByteArray QueryString(const QString& aMethod) const {
        QList<const TParam*> list;
        for (const TParam& p : FRequestParams)
            if (p.Kind == pkQUERY || (p.Kind == pkGETorPOST && FormInQuery(aMethod)))
                list.append(&p);
        return Pairs(list);
    }

    // What curl reads while one transfer runs: every value handed to it lives here until
    // curl_easy_perform returns.
    struct TTransfer {
        char ErrorBuffer[CURL_ERROR_SIZE] = {0};
        QByteArray Url;
        QByteArray AcceptEncoding;
        QByteArray UserAgent;
        QByteArray Method;
        QByteArray Proxy;
        QByteArray ProxyUser;
        QByteArray ProxyPassword;
        QByteArray CaFile;
        QByteArray Cookies;
        QByteArray PostData;
        TCurlMime Mime;
        TCurlList HeaderList;
    };

    IResponsePtr Execute(const QString& aMethod) {
        IResponsePtr result = FResponse;
        // Must be set before the transfer options, because building the address reads it to decide
        // where form fields go.
        FMethod = aMethod;
        TResponseData& reply = FResponse->BeginReply(FFallbackCharset);

        CURL* h = FRESTClient.get();
        // Drops all options of the last run, among them pointers into a TTransfer that no longer
        // exists, but keeps open connections and cookies for reuse.
        curl_easy_reset(h);
        TTransfer transfer;
        SetTransferOptions(h, aMethod, transfer, reply);
        // The lines are collected here, extended by SetRequestBody, and handed to curl last; a
        // line added after SetHeaderLines would not be sent.
        std::vector<QByteArray> lines = HeaderLines();
        SetCookies(h, transfer);
        SetRequestBody(h, aMethod, transfer, lines);
        SetHeaderLines(h, lines, transfer);

        const CURLcode rc = curl_easy_perform(h);
        // The handle outlives transfer, so it must not keep a pointer to the buffer inside it.
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
        if (rc != CURLE_OK) {
            // curl does not fill the buffer for every error, hence the general text for the code
            // as a second choice.
            const QString text = transfer.ErrorBuffer[0] ? QString::fromUtf8(transfer.ErrorBuffer)
                                                         : QString::fromUtf8(curl_easy_strerror(rc));
            throw Exception(QStringLiteral("REST request failed: %1").arg(text));
        }
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        reply.Status = static_cast<int>(status);
        // Status 500 and above throws; 404 and other client errors come back as normal responses.
        // The reply is already filled at this point.
        if (FRaiseExceptionOn500 && status >= 500)
            throw Exception(QStringLiteral("The requested URL returned error: %1").arg(status));
        return result;
    }

    // Address, protocols and TLS, redirects, proxy, time-outs, credentials and where the reply goes.
    void SetTransferOptions(CURL* h, const QString& aMethod, TTransfer& aTransfer, TResponseData& aReply) {
        aTransfer.Url = FullRequestURL(true).toUtf8();
        aTransfer.AcceptEncoding = FAcceptEncoding.toUtf8();
        aTransfer.UserAgent = FUserAgent.toUtf8();
        aTransfer.Method = aMethod.toLatin1();
        aTransfer.Proxy = FProxyServer.toUtf8();
        aTransfer.ProxyUser = FProxyUsername.toUtf8();
        aTransfer.ProxyPassword = FProxyPassword.toUtf8();
        // A file path needs the platform's file name encoding, which may not be UTF-8.
        aTransfer.CaFile = QFile::encodeName(FCaFile);

        curl_easy_setopt(h, CURLOPT_URL, aTransfer.Url.constData());
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, aTransfer.ErrorBuffer);
        // Keeps curl from using signals for time-outs, which would disturb a program with several
        // threads.
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        // Redirect targets come from the server, so they get their own limit; a redirect to
        // another scheme, such as file, fails.
        curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        // TLS: 1.2 or later, the peer's certificate and host name always checked.
        curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
        if (!aTransfer.CaFile.isEmpty()) // the system's folder of CAs stays
            curl_easy_setopt(h, CURLOPT_CAINFO, aTransfer.CaFile.constData());
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
        // Setting this option turns on curl's cookie engine: cookies set by a reply are sent back
        // on redirects and in later executions of this request.
        curl_easy_setopt(h, CURLOPT_COOKIEFILE, "");
        // With this option set curl also decompresses the reply, so Body holds decoded bytes while
        // the Content-Encoding header still names what the server used.
        curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, aTransfer.AcceptEncoding.constData());
        curl_easy_setopt(h, CURLOPT_USERAGENT, aTransfer.UserAgent.constData());
        // An empty proxy also keeps curl from reading proxy variables from the environment.
        curl_easy_setopt(h, CURLOPT_PROXY, aTransfer.Proxy.constData());
        if (!aTransfer.Proxy.isEmpty()) {
            if (FProxyPort > 0)
                curl_easy_setopt(h, CURLOPT_PROXYPORT, static_cast<long>(FProxyPort));
            if (!aTransfer.ProxyUser.isEmpty()) {
                curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, aTransfer.ProxyUser.constData());
                curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, aTransfer.ProxyPassword.constData());
            }
        }
        if (FConnectTimeout > 0)
            curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(FConnectTimeout));
        // The read time-out is the longest stretch without data; a total limit would cut long uploads.
        if (FReadTimeout > 0) {
            // Aborts when the speed stays below one byte per second for the given time. curl takes
            // whole seconds, so the value is rounded up: 30000 gives 30, 1500 gives 2 and 1 gives
            // 1. Rounding down would make it 0, which switches the check off. The qint64 keeps the
            // addition from overflowing near the top of int.
            curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
            curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME,
                             static_cast<long>((qint64(FReadTimeout) + 999) / 1000));
        }
        if (FHTTPBasicAuthenticator) {
            curl_easy_setopt(h, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
            curl_easy_setopt(h, CURLOPT_USERNAME, FUsername.constData());
            curl_easy_setopt(h, CURLOPT_PASSWORD, FPassword.constData());
        }
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &WriteBody);
        // Both callbacks cast this pointer back to TResponseData, and the compiler cannot check
        // it, so the type passed here and the casts must change together.
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &aReply);
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &WriteHeader);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, &aReply);
    }

    // The accept pair first, then the caller's headers in the order added.
    std::vector<QByteArray> HeaderLines() const {
        std::vector<QByteArray> lines;
        // A header of the caller's replaces the default; without this check both lines would be
        // sent.
        if (!FindHeader(QStringLiteral("Accept")))
            lines.push_back("Accept: " + FAccept.toUtf8());
        if (!FindHeader(QStringLiteral("Accept-Charset")))
            lines.push_back("Accept-Charset: " + FAcceptCharset.toUtf8());
        for (const TParam& p : FRequestParams)
            if (p.Kind == pkHTTPHEADER)
                lines.push_back(p.Name.toUtf8() + ": " + Encode(p.Value, p.Options.Contains(poDoNotEncode)));
        return lines;
    }

    // The cookie parameters in one Cookie header, in the order added.
    void SetCookies(CURL* h, TTransfer& aTransfer) const {
        for (const TParam& p : FRequestParams)
            if (p.Kind == pkCOOKIE) {
                if (!aTransfer.Cookies.isEmpty())
                    aTransfer.Cookies += "; ";
                // Cookie text goes out as given, without percent-encoding: two cookies become
                // "a=1; b=2".
                aTransfer.Cookies += p.Name.toUtf8() + '=' + p.Value.toUtf8();
            }
        if (!aTransfer.Cookies.isEmpty())
            curl_easy_setopt(h, CURLOPT_COOKIE, aTransfer.Cookies.constData());
    }

    // The verb and what it sends: nothing for GET; otherwise a multipart form when there are file
    // parts, else the body parameter or the form fields. Adds the header lines the body needs.
    void SetRequestBody(CURL* h, const QString& aMethod, TTransfer& aTransfer,
                        std::vector<QByteArray>& aLines) const {
        if (aMethod == QLatin1String("GET")) {
            curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
            return;
        }
        if (HasKind(pkFILE)) {
            aTransfer.Mime.reset(curl_mime_init(h));
            for (const TParam& p : FRequestParams) {
                // Form fields become parts only when they are not already in the query, so none is
                // sent twice.
                if (p.Kind != pkFILE && !(p.Kind == pkGETorPOST && !FormInQuery(aMethod)))
                    continue;
                curl_mimepart* part = curl_mime_addpart(aTransfer.Mime.get());
                // curl copies the strings and data given to a mime part, so these temporaries may
                // end with the statement.
                curl_mime_name(part, p.Name.toUtf8().constData());
                if (p.Kind == pkFILE) {
                    // The explicit size lets content with NUL bytes through whole.
                    curl_mime_data(part, p.Bytes.constData(), static_cast<size_t>(p.Bytes.size()));
                    curl_mime_filename(part, p.Name.toUtf8().constData());
                    curl_mime_type(part, p.ContentType.toUtf8().constData());
                } else {
                    const QByteArray v = p.Value.toUtf8();
                    curl_mime_data(part, v.constData(), static_cast<size_t>(v.size()));
                }
            }
            // No Content-Type line is added on this branch: curl writes its own, and only curl
            // knows the boundary between the parts.
            curl_easy_setopt(h, CURLOPT_MIMEPOST, aTransfer.Mime.get());
        } else {
            QString bodyType;
            if (const TParam* body = Body()) {
                aTransfer.PostData = body->Bytes;
                bodyType = body->ContentType;
            } else if (HasKind(pkGETorPOST)) {
                QList<const TParam*> form;
                for (const TParam& p : FRequestParams)
                    if (p.Kind == pkGETorPOST)
                        form.append(&p);
                aTransfer.PostData = Pairs(form);
                bodyType = QStringLiteral("application/x-www-form-urlencoded");
            }
            curl_easy_setopt(h, CURLOPT_POST, 1L);
            // curl keeps this pointer and does not copy the data, which is why the bytes sit in
            // aTransfer. The size below is given separately so that NUL bytes do not end the body
            // early; with nothing to send it is 0.
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, aTransfer.PostData.constData());
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(aTransfer.PostData.size()));
            if (!FindHeader(QStringLiteral("Content-Type")))
                // "Content-Type:" removes curl's form default when the body names no type.
                aLines.push_back("Content-Type:" +
                                 (bodyType.isEmpty() ? QByteArray() : " " + bodyType.toUtf8()));
        }
        // POST is left to CURLOPT_POST, so curl can switch to GET where a redirect calls for it. A
        // custom verb is repeated on each redirect.
        if (aMethod != QLatin1String("POST"))
            curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, aTransfer.Method.constData());
        // Send the body at once instead of waiting for a "100 Continue".
        aLines.push_back("Expect:");
    }

    static void SetHeaderLines(CURL* h, const std::vector<QByteArray>& aLines, TTransfer& aTransfer) {
        for (const QByteArray& line : aLines) {
            // The append copies the line. On failure it returns null and leaves the old list
            // untouched, still owned by HeaderList and freed when the exception passes.
            curl_slist* next = curl_slist_append(aTransfer.HeaderList.get(), line.constData());
            if (!next)
                throw Exception(
                    QStringLiteral("REST request failed: %1").arg(QStringLiteral("out of memory")));
            // After the first line, next is the same head the pointer already owns. Without
            // release, reset would free the list it is about to keep.
            aTransfer.HeaderList.release();
            aTransfer.HeaderList.reset(next);
        }
        // curl does not copy the list, so it has to live until the transfer ends.
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, aTransfer.HeaderList.get());
    }

    // Names given to AddParam, used by ClearParams to find what to remove.
    QStringList FParams;
    QString FFallbackCharset = QStringLiteral("utf-8");
    std::shared_ptr<TResponseClient> FResponse;
    QStringList FHeaders;
    bool FHTTPBasicAuthenticator = false;
    QByteArray FUsername;
    QByteArray FPassword;
    // Not owned: the pointer is stored and handed back, and is not deleted here.
    TDataSet* FDataSetAdapter = nullptr;
    TCurlHandle FRESTClient;

    // Headers, query and form fields, segments, cookies, files and bodies all share this list and
    // are told apart by Kind. Its order is the order in which they are sent.
    QList<TParam> FRequestParams;
    QString FMethod = QStringLiteral("GET");
    QString FBaseURL;
    QString FResource;
    QString FResourceSuffix;
    QString FAccept = kDefaultAccept;
    QString FAcceptCharset = kDefaultAcceptCharset;
    QString FAcceptEncoding;
    QString FUserAgent = kDefaultUserAgent;
    int FConnectTimeout = kDefaultTimeoutMs;
    int FReadTimeout = kDefaultTimeoutMs;
    bool FRaiseExceptionOn500 = false;
    bool FSynchronizedEvents = false;
    QString FProxyServer;
    QString FProxyUsername;
    QString FProxyPassword;
    int FProxyPort = 0;
    QString FCaFile;
};

} // namespace

// The object must be created under a shared_ptr, since each setter returns one through Self.
IRequestPtr TRequest::New() {
    return std::make_shared<TRequestClient>();
}

} // namespace kolvane::client
