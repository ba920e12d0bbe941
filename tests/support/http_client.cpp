/*
 * A small blocking HTTP/1.1 client for tests that talks to a port on the loopback address.
 * BuildRequest makes the request text, Send writes it, and Read parses one reply from FPending,
 * which Fill tops up from the socket. Bytes beyond a reply stay in FPending, so several replies
 * can be read in turn from one connection. Exchange and HttpRequest open a connection for a single
 * request; when sending fails or no reply comes, Exchange returns a default reply and HttpRequest
 * throws.
 */
#include "tests/support/http_client.h"

#include <QByteArray>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <stdexcept>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace kolvane::test {

// As a map's ordering this makes content-length and Content-Length the same key.
bool TCaseless::operator()(const std::string& a, const std::string& b) const {
    return strcasecmp(a.c_str(), b.c_str()) < 0;
}

// A missing header and one with an empty value both give an empty text.
std::string THttpReply::Header(const std::string& aName) const {
    auto it = Headers.find(aName);
    return it == Headers.end() ? std::string() : it->second;
}

// Without a body no Content-Length is written, while an empty body gives "Content-Length: 0".
// Targets and headers go in unchanged, so a test can also build an irregular request.
std::string BuildRequest(const std::string& aMethod, const std::string& aTarget, const THeaderList& aHeaders,
                         const std::optional<std::string>& aBody) {
    std::string text = aMethod + " " + aTarget + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto& [name, value] : aHeaders)
        text += name + ": " + value + "\r\n";
    if (aBody)
        text += "Content-Length: " + std::to_string(aBody->size()) + "\r\n";
    text += "\r\n";
    if (aBody)
        text += *aBody;
    return text;
}

THttpConnection::THttpConnection(unsigned short aPort, std::chrono::milliseconds aTimeout,
                                 const char* aSourceAddress) {
    FSocket = ::socket(AF_INET, SOCK_STREAM, 0);
    if (FSocket < 0)
        throw std::runtime_error("socket failed");
    // Set before connecting, so the limits are in place for the first send and receive.
    SetTimeout(aTimeout);
    if (aSourceAddress) {
        sockaddr_in source{};
        source.sin_family = AF_INET;
        // The source port stays 0, so the system picks one. On failure the socket is closed here,
        // because the destructor does not run for an object whose constructor throws; the same
        // holds for connect below.
        if (::inet_pton(AF_INET, aSourceAddress, &source.sin_addr) != 1 ||
            ::bind(FSocket, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
            ::close(FSocket);
            throw std::runtime_error(std::string("cannot connect from ") + aSourceAddress);
        }
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(aPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(FSocket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(FSocket);
        throw std::runtime_error("connect to 127.0.0.1:" + std::to_string(aPort) + " failed");
    }
}

THttpConnection::~THttpConnection() {
    if (FSocket >= 0)
        ::close(FSocket);
}

// send may accept part of the data, so the loop continues from what was taken. MSG_NOSIGNAL turns
// a connection closed by the peer into a false result instead of a SIGPIPE that would end the
// program.
bool THttpConnection::Send(const std::string& aBytes) {
    std::size_t sent = 0;
    while (sent < aBytes.size()) {
        const ssize_t n = ::send(FSocket, aBytes.data() + sent, aBytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && errno == EINTR)
                continue;
            return false;
        }
        sent += std::size_t(n);
    }
    return true;
}

// A closed connection, a timeout and an error all return false, and Read then reports that no
// reply came.
bool THttpConnection::Fill() {
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::recv(FSocket, chunk, sizeof chunk, 0);
        if (n > 0) {
            FPending.append(chunk, std::size_t(n));
            return true;
        }
        if (n < 0 && errno == EINTR)
            continue;
        return false;
    }
}

// Returns nullopt when the connection ends or times out before the reply is complete, and throws
// when the status line or a header line is malformed.
std::optional<THttpReply> THttpConnection::Read(bool aInterim, bool aHeadersOnly) {
    for (;;) {
        std::size_t end;
        while ((end = FPending.find("\r\n\r\n")) == std::string::npos)
            if (!Fill())
                return std::nullopt;
        const std::string head = FPending.substr(0, end);
        // Removes the head and its four-byte terminator; body bytes that arrived with it stay at
        // the front of FPending.
        FPending.erase(0, end + 4);

        THttpReply reply;
        std::size_t lineEnd = head.find("\r\n");
        const std::string statusLine = head.substr(0, lineEnd);
        // "HTTP/1.1 200" has 12 characters, the least that holds the three status digits read from
        // position 9.
        if (statusLine.rfind("HTTP/1.", 0) != 0 || statusLine.size() < 12)
            throw std::runtime_error("bad status line: " + statusLine);
        reply.Status = std::stoi(statusLine.substr(9, 3));
        // The head was cut before its final line break, so the last header line finds no further
        // one and ends the loop. A head with a status line alone skips it.
        while (lineEnd != std::string::npos) {
            const std::size_t start = lineEnd + 2;
            lineEnd = head.find("\r\n", start);
            const std::string line =
                head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
            const std::size_t colon = line.find(':');
            if (colon == std::string::npos)
                throw std::runtime_error("bad header line: " + line);
            std::string value = line.substr(colon + 1);
            // For a value made of spaces alone the search gives npos, and the erase then empties
            // it.
            value.erase(0, value.find_first_not_of(' '));
            // A repeated header keeps its last value.
            reply.Headers[line.substr(0, colon)] = value;
        }
        // A 1xx reply such as 100 Continue has no body and comes before the final one. Unless the
        // caller asks for it, it is skipped and the next head is read.
        if (reply.Status >= 100 && reply.Status < 200) {
            if (aInterim)
                return reply;
            continue;
        }
        // A reply to HEAD may announce a length without sending a body, so waiting for those bytes
        // would end in a timeout. Without Content-Length the body is taken as empty.
        const std::size_t length =
            !aHeadersOnly && reply.Has("Content-Length") ? std::stoul(reply.Header("Content-Length")) : 0;
        while (FPending.size() < length)
            if (!Fill())
                return std::nullopt;
        reply.Body = FPending.substr(0, length);
        FPending.erase(0, length);
        return reply;
    }
}

// Discards what still arrives until the peer closes; a reset counts as closed, a timeout does not.
// The time limit applies to each receive, so a peer that keeps sending prolongs the wait.
bool THttpConnection::WaitClosed() {
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::recv(FSocket, chunk, sizeof chunk, 0);
        if (n == 0)
            return true;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno == ECONNRESET;
        }
    }
}

void THttpConnection::SetTimeout(std::chrono::milliseconds aTimeout) {
    // Split because tv_usec must stay below one million: 1500 ms becomes 1 s and 500000 us. A zero
    // timeout means waiting without limit.
    timeval tv{};
    tv.tv_sec = long(aTimeout.count() / 1000);
    tv.tv_usec = long(aTimeout.count() % 1000) * 1000;
    ::setsockopt(FSocket, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(FSocket, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// The peer sees the end of the input, while its reply can still be read.
void THttpConnection::ShutdownWrite() {
    ::shutdown(FSocket, SHUT_WR);
}

THttpReply Exchange(unsigned short aPort, const std::string& aRequest) {
    THttpConnection connection(aPort);
    if (!connection.Send(aRequest))
        return {};
    return connection.Read().value_or(THttpReply());
}

THttpReply Exchange(unsigned short aPort, const std::string& aMethod, const std::string& aTarget,
                    const THeaderList& aHeaders, const std::optional<std::string>& aBody) {
    return Exchange(aPort, BuildRequest(aMethod, aTarget, aHeaders, aBody));
}

// Expects "user:password" in one text: "a:b" gives "Basic YTpi".
std::string BasicCredential(const std::string& aUserAndPassword) {
    return "Basic " + QByteArray::fromStdString(aUserAndPassword).toBase64().toStdString();
}

QByteArray TByteReply::Header(const QByteArray& aName) const {
    auto it = Headers.find(aName.toStdString());
    return it == Headers.end() ? QByteArray() : QByteArray::fromStdString(it->second);
}

TByteReply HttpRequest(unsigned short aPort, const QByteArray& aMethod, const QByteArray& aTarget,
                       const TByteHeaderList& aHeaders, const QByteArray& aBody) {
    // The connection serves this one request, so the server is told to close it after replying.
    THeaderList headers{{"Connection", "close"}};
    for (const auto& [name, value] : aHeaders)
        headers.emplace_back(name.toStdString(), value.toStdString());
    // An empty body is announced only by the methods that expect one.
    std::optional<std::string> body;
    if (!aBody.isEmpty() || aMethod == "POST" || aMethod == "PUT" || aMethod == "OPTIONS")
        body = aBody.toStdString();
    const std::string where = "127.0.0.1:" + std::to_string(aPort) + aTarget.toStdString();

    // Generous: a large packet is answered only once all its rows are written.
    THttpConnection connection(aPort, std::chrono::minutes(5));
    if (!connection.Send(BuildRequest(aMethod.toStdString(), aTarget.toStdString(), headers, body)))
        throw std::runtime_error("sending the request to " + where + " failed");
    // Interim replies are skipped, and for HEAD the announced length is not waited for.
    std::optional<THttpReply> reply = connection.Read(false, aMethod == "HEAD");
    if (!reply)
        throw std::runtime_error("no reply from " + where);
    return {reply->Status, std::move(reply->Headers), QByteArray::fromStdString(reply->Body)};
}

QByteArray BasicAuth(const QByteArray& aUser, const QByteArray& aPassword) {
    return QByteArray::fromStdString(BasicCredential((aUser + ':' + aPassword).toStdString()));
}

} // namespace kolvane::test
