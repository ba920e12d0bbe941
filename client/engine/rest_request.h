#pragma once

// The client's HTTP request and response, with their parameters, as the engine builds and reads them.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <initializer_list>
#include <memory>

class QIODevice;

namespace kolvane {

class TJsonValue;
class TJson;
class TJsonObject;
class TDataSet;

namespace client {

// Where a request parameter goes.
enum TRESTRequestParameterKind {
    pkCOOKIE,      // Cookie header
    pkGETorPOST,   // query for GET (or when a body is set); otherwise a form body
    pkURLSEGMENT,  // fills the placeholder "{name}" of the address
    pkHTTPHEADER,  // request header
    pkREQUESTBODY, // the request body itself
    pkFILE,        // multipart/form-data part
    pkQUERY        // query string
};

enum TRESTRequestParameterOption {
    poDoNotEncode // the value goes out exactly as given, without URL encoding
};

// A small set of parameter options.
class TRESTRequestParameterOptions {
public:
    TRESTRequestParameterOptions() = default;
    TRESTRequestParameterOptions(std::initializer_list<TRESTRequestParameterOption> aOptions) {
        for (auto o : aOptions)
            FBits |= 1u << o;
    }
    bool Contains(TRESTRequestParameterOption aOption) const { return (FBits >> aOption) & 1u; }
    bool operator==(const TRESTRequestParameterOptions&) const = default;

private:
    unsigned FBits = 0;
};

// The reply of the last execution of a request; it owns its data, so it may outlive the request.
class IResponse {
public:
    virtual ~IResponse() = default;

    // Body as text, decoded with the reply's charset (or the fallback charset).
    virtual QString Content() = 0;
    // Number of body bytes received (after any content decoding).
    virtual qint64 ContentLength() = 0;
    // Media type of the reply, without parameters ("application/json").
    virtual QString ContentType() = 0;
    // The reply's Content-Encoding header.
    virtual QString ContentEncoding() = 0;
    // A new read-only buffer over the raw body, positioned at 0. Owned by the response;
    // the previous one is freed by the next call.
    virtual QIODevice* ContentStream() = 0;
    virtual int StatusCode() = 0;
    virtual QString StatusText() = 0;
    virtual QByteArray RawBytes() = 0;
    // The body parsed as JSON; owned by the response, kept until the next execution.
    virtual TJsonValue* JSONValue() = 0;
    // Reply headers as "name=value" texts, in the order received.
    virtual QStringList Headers() = 0;
};

class IRequest;
using IRequestPtr = std::shared_ptr<IRequest>;
using IResponsePtr = std::shared_ptr<IResponse>;

// Fluent, synchronous HTTP request. Setters return the same object so calls chain;
// a verb operation runs the request and returns the response.
class IRequest {
public:
    virtual ~IRequest() = default;

    virtual QString AcceptEncoding() = 0;
    virtual IRequestPtr AcceptEncoding(const QString& aValue) = 0;
    virtual QString AcceptCharset() = 0;
    virtual IRequestPtr AcceptCharset(const QString& aValue) = 0;
    virtual QString Accept() = 0;
    virtual IRequestPtr Accept(const QString& aValue) = 0;
    // Connect time-out in milliseconds.
    virtual int Timeout() = 0;
    // Sets the connect time-out and the read time-out (longest wait without data, counted in
    // whole seconds, rounded up). 0 or less leaves both to curl's defaults.
    virtual IRequestPtr Timeout(int aValue) = 0;
    virtual IRequestPtr DataSetAdapter(TDataSet* aValue) = 0;
    virtual TDataSet* DataSetAdapter() = 0;
    virtual IRequestPtr BaseURL(const QString& aValue) = 0;
    virtual QString BaseURL() = 0;
    virtual IRequestPtr Resource(const QString& aValue) = 0;
    virtual bool RaiseExceptionOn500() = 0;
    virtual IRequestPtr RaiseExceptionOn500(bool aValue) = 0;
    virtual QString Resource() = 0;
    virtual IRequestPtr ResourceSuffix(const QString& aValue) = 0;
    virtual QString ResourceSuffix() = 0;
    virtual IRequestPtr Authorization(const QString& aValue) = 0;
    virtual IRequestPtr BasicAuthentication(const QString& aUsername, const QString& aPassword) = 0;
    virtual IResponsePtr Get() = 0;
    virtual IResponsePtr Post() = 0;
    virtual IResponsePtr Put() = 0;
    virtual IResponsePtr Delete() = 0;
    virtual IResponsePtr Patch() = 0;
    virtual QString FullRequestURL(bool aIncludeParams = false) = 0;
    virtual IRequestPtr ClearBody() = 0;
    virtual void SynchronizedEvents(bool aValue) = 0;
    virtual IRequestPtr AddHeader(const QString& aName, const QString& aValue,
                                  TRESTRequestParameterOptions aOptions = {}) = 0;
    virtual IRequestPtr AddParam(const QString& aName, const QString& aValue,
                                 TRESTRequestParameterKind aKind = pkQUERY) = 0;
    virtual IRequestPtr AddBody(const QString& aContent, const QString& aContentType = QString()) = 0;
    virtual IRequestPtr FallbackCharsetEncoding(const QString& aEncoding) = 0;
    // Body from a JSON object, sent without a content type of its own.
    virtual IRequestPtr AddBody(TJsonObject* aContent, bool aOwns) = 0;
    // Body from a JSON document, sent as application/json.
    virtual IRequestPtr AddBody(TJson* aContent, bool aOwns) = 0;
    // Copies the whole stream into the body (application/octet-stream); frees it when aOwns.
    virtual IRequestPtr AddBody(QIODevice* aContent, bool aOwns) = 0;
    virtual IRequestPtr AddUrlSegment(const QString& aName, const QString& aValue) = 0;
    virtual IRequestPtr ClearHeaders() = 0;
    virtual IRequestPtr ClearParams() = 0;
    virtual IRequestPtr UserAgent(const QString& aName) = 0;
    virtual IRequestPtr ContentType(const QString& aContentType) = 0;
    // Entries "name=value", sent in one Cookie header in list order.
    virtual IRequestPtr AddCookies(const QStringList& aCookies) = 0;
    // Copies the whole stream into a multipart file part (application/octet-stream).
    virtual IRequestPtr AddFile(const QString& aName, QIODevice* aValue) = 0;
    virtual IRequestPtr Proxy(const QString& aServer, const QString& aPassword, const QString& aUsername,
                              int aPort) = 0;
    virtual IRequestPtr ClearProxy() = 0;
    // For https:// addresses the server's certificate and host name are always verified, against
    // the system's certificate authorities and, when set, also those of this PEM file (a private CA).
    virtual QString CaFile() = 0;
    virtual IRequestPtr CaFile(const QString& aFile) = 0;
};

class TRequest {
public:
    static IRequestPtr New();
};

} // namespace client
} // namespace kolvane
