/*
 * Serves scripted HTTP exchanges on a loopback socket. A background thread accepts one connection
 * at a time, wraps it in a TConn and runs the handler, which pulls bytes through the connection's
 * buffer, parses them and sends raw replies. Completed requests go into a list shared with the
 * test's thread under a mutex. Waits for incoming data are cut into short polls so that the stop
 * flag is noticed, which lets the destructor join the thread.
 */
#include "tests/client_engine/test_http_server.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace kolvane::test {

namespace {
// Longest single wait in milliseconds, and so roughly how late a stop is noticed by a waiting
// loop.
constexpr int kPollMs = 50;

sockaddr_in Loopback(int aPort) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(aPort));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}
} // namespace

QByteArray THttpRequest::Header(const QByteArray& aName) const {
    for (const auto& h : Headers)
        if (h.first.compare(aName, Qt::CaseInsensitive) == 0)
            return h.second;
    return {};
}

// Reveals duplicates that Header() hides: with two lines of the same name this gives 2, while
// Header() returns the first value.
int THttpRequest::HeaderCount(const QByteArray& aName) const {
    int n = 0;
    for (const auto& h : Headers)
        n += h.first.compare(aName, Qt::CaseInsensitive) == 0 ? 1 : 0;
    return n;
}

// Searches the untouched head rather than Headers, so the capitals and blanks of the line survive
// as they were sent.
QByteArray THttpRequest::HeaderLine(const QByteArray& aName) const {
    for (const QByteArray& line : Head.split('\n')) {
        QByteArray l = line;
        if (l.endsWith('\r'))
            l.chop(1);
        const qsizetype colon = l.indexOf(':');
        if (colon > 0 && l.left(colon).compare(aName, Qt::CaseInsensitive) == 0)
            return l;
    }
    return {};
}

// Appends whatever one recv delivers, which may be part of a head or more than one. False means
// the server is stopping, the peer closed or the socket failed.
bool TConn::Fill() {
    while (!FServer.FStop) {
        pollfd p{FFd, POLLIN, 0};
        const int r = poll(&p, 1, kPollMs);
        // An interrupted poll is not an error: it falls through to the retry below, as a timeout
        // does, and FStop is checked again.
        if (r < 0 && errno != EINTR)
            return false;
        if (r <= 0)
            continue;
        char buf[65536];
        const ssize_t n = recv(FFd, buf, sizeof buf, 0);
        if (n <= 0)
            return false;
        FBuffer.append(buf, n);
        return true;
    }
    return false;
}

bool TConn::ReadHead(THttpRequest& aRequest) {
    qsizetype end;
    // The whole buffer is searched after each read, so a terminator split between two reads is
    // still found.
    while ((end = FBuffer.indexOf("\r\n\r\n")) < 0)
        if (!Fill())
            return false;
    aRequest.Head = FBuffer.left(end + 4);
    aRequest.Raw = aRequest.Head;
    // Only the head and its blank line leave the buffer. Body bytes that arrived with them stay
    // for ReadBody().
    FBuffer.remove(0, end + 4);
    const QList<QByteArray> lines = aRequest.Head.left(end).split('\n');
    // value() yields an empty array for a missing part, so a malformed request line gives an empty
    // Method or Target instead of an out-of-range access.
    const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
    aRequest.Method = first.value(0);
    aRequest.Target = first.value(1);
    for (qsizetype i = 1; i < lines.size(); ++i) {
        QByteArray l = lines[i];
        if (l.endsWith('\r'))
            l.chop(1);
        const qsizetype colon = l.indexOf(':');
        if (colon <= 0)
            continue;
        QByteArray value = l.mid(colon + 1);
        // Removes one blank at most: "A:  b" is kept as " b", so a test can see extra blanks.
        if (value.startsWith(' '))
            value.remove(0, 1);
        aRequest.Headers.append({l.left(colon), value});
    }
    return true;
}

bool TConn::ReadBody(THttpRequest& aRequest, int aChunk, std::chrono::milliseconds aPause) {
    // A missing or non-numeric Content-Length converts to 0, and the body is then empty and the
    // read succeeds at once.
    const qsizetype length = aRequest.Header("Content-Length").toLongLong();
    // Paced reads follow a schedule: the n-th read waits for its slot, start + n * aPause, so the
    // body takes at least (reads - 1) * aPause however fast the machine is, and stopping the
    // server ends the wait.
    const auto start = std::chrono::steady_clock::now();
    for (int reads = 0; aRequest.Body.size() < length; ++reads) {
        const auto slot = start + reads * aPause;
        for (auto now = std::chrono::steady_clock::now(); now < slot;
             now = std::chrono::steady_clock::now()) {
            if (FServer.FStop)
                return false;
            // Rounding up matters: 0.4 ms left would otherwise become 0, and the loop would spin
            // without sleeping until the slot came.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(slot - now);
            poll(nullptr, 0, static_cast<int>(std::min<long long>(left.count(), kPollMs)));
        }
        if (FBuffer.isEmpty()) {
            // Read straight from the socket so a small chunk really paces the sender.
            pollfd p{FFd, POLLIN, 0};
            if (poll(&p, 1, kPollMs) <= 0) {
                if (FServer.FStop)
                    return false;
                continue;
            }
            // Never asks for more than the body still lacks, so bytes of a following request stay
            // in the socket.
            QByteArray buf(std::min<qsizetype>(aChunk, length - aRequest.Body.size()), Qt::Uninitialized);
            const ssize_t n = recv(FFd, buf.data(), static_cast<size_t>(buf.size()), 0);
            if (n <= 0)
                return false;
            FBuffer.append(buf.constData(), n);
        }
        // The buffer may hold more than this body needs. The surplus is left for the next
        // ReadHead() on the same connection.
        const qsizetype take = std::min<qsizetype>(FBuffer.size(), length - aRequest.Body.size());
        aRequest.Body.append(FBuffer.left(take));
        FBuffer.remove(0, take);
    }
    // Raw already holds the head from ReadHead(), which therefore has to run first.
    aRequest.Raw += aRequest.Body;
    return true;
}

// Only a complete request is recorded. A handler that calls ReadHead() and ReadBody() itself has
// to call Record() too if the test is to see the request.
bool TConn::ReadRequest(THttpRequest& aRequest) {
    if (!ReadHead(aRequest) || !ReadBody(aRequest))
        return false;
    Record(aRequest);
    return true;
}

void TConn::Record(const THttpRequest& aRequest) {
    std::lock_guard<std::mutex> g(FServer.FLock);
    FServer.FRequests.append(aRequest);
}

bool TConn::Send(const QByteArray& aBytes) {
    qsizetype sent = 0;
    while (sent < aBytes.size()) {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error return instead of a SIGPIPE that would end the test process.
        const ssize_t n =
            send(FFd, aBytes.constData() + sent, static_cast<size_t>(aBytes.size() - sent), MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += n;
    }
    return true;
}

void TConn::WaitClosed() {
    while (Fill()) {
    }
}

TTestServer::TTestServer(THandler aHandler, int aReceiveBuffer) : FHandler(std::move(aHandler)) {
    FListenFd = socket(AF_INET, SOCK_STREAM, 0);
    if (FListenFd < 0)
        throw std::runtime_error("socket");
    int one = 1;
    setsockopt(FListenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Set before listen so accepted sockets inherit it (and the window it implies).
    if (aReceiveBuffer > 0)
        setsockopt(FListenFd, SOL_SOCKET, SO_RCVBUF, &aReceiveBuffer, sizeof aReceiveBuffer);
    // Port 0 lets the system pick a free port; getsockname below reads back which one it was.
    sockaddr_in addr = Loopback(0);
    if (bind(FListenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(FListenFd, 16) != 0) {
        close(FListenFd);
        throw std::runtime_error("bind/listen");
    }
    socklen_t len = sizeof addr;
    getsockname(FListenFd, reinterpret_cast<sockaddr*>(&addr), &len);
    FPort = ntohs(addr.sin_port);
    // Started last, because Run() uses the listening socket and the handler straight away.
    FThread = std::thread([this] { Run(); });
}

TTestServer::~TTestServer() {
    // The order matters: raise the flag, wait for the thread, and only then close the socket it
    // polls. A handler that never returns would block the join, so long handlers should watch
    // Stopping().
    FStop = true;
    FThread.join();
    close(FListenFd);
}

QString TTestServer::Url(const QString& aPath) const {
    return QStringLiteral("http://127.0.0.1:%1%2").arg(FPort).arg(aPath);
}

QList<THttpRequest> TTestServer::Requests() {
    std::lock_guard<std::mutex> g(FLock);
    return FRequests;
}

void TTestServer::Run() {
    while (!FStop) {
        pollfd p{FListenFd, POLLIN, 0};
        if (poll(&p, 1, kPollMs) <= 0)
            continue;
        const int fd = accept(FListenFd, nullptr, nullptr);
        if (fd < 0)
            continue;
        // Counted before the handler runs, so connections that never send a full request are
        // included.
        ++FConnections;
        TConn conn(fd, *this);
        FHandler(conn);
        // The descriptor belongs to this loop, not to TConn, so a handler must not keep the
        // connection after it returns.
        close(fd);
    }
}

TTestServer::THandler TTestServer::Canned(const QByteArray& aReply) {
    // The reply is captured by value because the handler outlives this call.
    return [aReply](TConn& c) {
        THttpRequest r;
        if (c.ReadRequest(r))
            c.Send(aReply);
    };
}

QByteArray TTestServer::Reply(int aStatus, const QByteArray& aReason, const QByteArray& aBody,
                              const QByteArray& aExtraHeaders) {
    // Each extra header must bring its own CRLF, as in "X-A: 1\r\n", since only the blank line is
    // added after them. A body of "ok" gives Content-Length: 2.
    return "HTTP/1.1 " + QByteArray::number(aStatus) + ' ' + aReason +
           "\r\nContent-Length: " + QByteArray::number(aBody.size()) + "\r\nConnection: close\r\n" +
           aExtraHeaders + "\r\n" + aBody;
}

} // namespace kolvane::test
