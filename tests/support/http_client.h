#pragma once

#include <QByteArray>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kolvane::test {

// Header names compared without regard to case.
struct TCaseless {
    bool operator()(const std::string& a, const std::string& b) const;
};

struct THttpReply {
    int Status = 0;
    std::map<std::string, std::string, TCaseless> Headers;
    std::string Body;
    bool Has(const std::string& aName) const { return Headers.count(aName) > 0; }
    std::string Header(const std::string& aName) const;
};

using THeaderList = std::vector<std::pair<std::string, std::string>>;

// "METHOD target HTTP/1.1" with Host, the given headers, Content-Length when a body is given.
std::string BuildRequest(const std::string& aMethod, const std::string& aTarget,
                         const THeaderList& aHeaders = {},
                         const std::optional<std::string>& aBody = std::nullopt);

// A blocking HTTP/1.1 client connection to 127.0.0.1 over a plain socket. It
// parses replies itself (status line, headers, Content-Length body), so the
// server's wire format is checked by code that shares nothing with it.
class THttpConnection {
public:
    // aSourceAddress: the address to connect from, e.g. "127.0.0.2" for a peer other than the
    // tests' own; by default the system's choice (127.0.0.1).
    explicit THttpConnection(unsigned short aPort,
                             std::chrono::milliseconds aTimeout = std::chrono::seconds(15),
                             const char* aSourceAddress = nullptr);
    ~THttpConnection();
    THttpConnection(const THttpConnection&) = delete;
    THttpConnection& operator=(const THttpConnection&) = delete;

    // False when the peer no longer takes the bytes.
    bool Send(const std::string& aBytes);
    // One reply (interim 1xx replies are skipped unless aInterim; aHeadersOnly for
    // the reply to HEAD, which has no body); nullopt when the connection ended or
    // the time-out passed before a complete reply arrived.
    std::optional<THttpReply> Read(bool aInterim = false, bool aHeadersOnly = false);
    // True when the peer closes the connection (end of stream or reset) before the time-out.
    bool WaitClosed();
    void ShutdownWrite();
    // Changes how long Read, WaitClosed and Send wait.
    void SetTimeout(std::chrono::milliseconds aTimeout);

private:
    bool Fill(); // reads more bytes into FPending; false on end, error or time-out
    int FSocket = -1;
    std::string FPending;
};

// One request on a fresh connection; the reply, or a reply with Status 0 when none came.
THttpReply Exchange(unsigned short aPort, const std::string& aRequest);
THttpReply Exchange(unsigned short aPort, const std::string& aMethod, const std::string& aTarget,
                    const THeaderList& aHeaders = {}, const std::optional<std::string>& aBody = std::nullopt);

// "Basic " + base64(aUserAndPassword).
std::string BasicCredential(const std::string& aUserAndPassword);

// The same exchange in Qt's bytes, for tests that build their requests from Qt values.
struct TByteReply {
    int Status = 0;
    std::map<std::string, std::string, TCaseless> Headers;
    QByteArray Body;
    QByteArray Header(const QByteArray& aName) const;
};

using TByteHeaderList = std::vector<std::pair<QByteArray, QByteArray>>;

// One request on a fresh connection that asks the server to close it after the reply. Raises
// std::exception when the connection fails or ends before a complete reply.
TByteReply HttpRequest(unsigned short aPort, const QByteArray& aMethod, const QByteArray& aTarget,
                       const TByteHeaderList& aHeaders = {}, const QByteArray& aBody = {});

// "Basic " + base64(aUser:aPassword).
QByteArray BasicAuth(const QByteArray& aUser, const QByteArray& aPassword);

} // namespace kolvane::test
