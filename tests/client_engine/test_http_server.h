#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

namespace kolvane::test {

// One request as it arrived on the wire.
struct THttpRequest {
    QByteArray Raw; // head and body, byte for byte
    QByteArray Head;
    QByteArray Body;
    QByteArray Method;
    QByteArray Target;
    QList<QPair<QByteArray, QByteArray>> Headers; // name and value (value without the blank after ":")

    // Value of the first header of that name (ignoring case); empty when missing.
    QByteArray Header(const QByteArray& aName) const;
    int HeaderCount(const QByteArray& aName) const;
    // The header's full line as sent, "Name: value", without CRLF; empty when missing.
    QByteArray HeaderLine(const QByteArray& aName) const;
};

class TTestServer;

// One accepted connection, handed to the server's handler.
class TConn {
public:
    TConn(int aFd, TTestServer& aServer) : FFd(aFd), FServer(aServer) {}

    // Reads the request head; false when the peer closed first.
    bool ReadHead(THttpRequest& aRequest);
    // Reads the body announced by Content-Length, at most aChunk bytes at a time, the n-th read
    // not before n * aPause from the first.
    bool ReadBody(THttpRequest& aRequest, int aChunk = 65536,
                  std::chrono::milliseconds aPause = std::chrono::milliseconds(0));
    // Reads a whole request and records it on the server.
    bool ReadRequest(THttpRequest& aRequest);
    void Record(const THttpRequest& aRequest);
    bool Send(const QByteArray& aBytes);
    // Stays silent until the peer closes or the server stops.
    void WaitClosed();

private:
    bool Fill();
    int FFd;
    TTestServer& FServer;
    QByteArray FBuffer;
};

// A tiny HTTP/1.1 server on 127.0.0.1 with an ephemeral port. Connections are served
// one after another on the server's thread by the handler.
class TTestServer {
public:
    using THandler = std::function<void(TConn&)>;

    explicit TTestServer(THandler aHandler, int aReceiveBuffer = 0);
    ~TTestServer();
    TTestServer(const TTestServer&) = delete;
    TTestServer& operator=(const TTestServer&) = delete;

    int Port() const { return FPort; }
    QString Url(const QString& aPath = QString()) const;
    QList<THttpRequest> Requests();
    int Connections() const { return FConnections; }
    bool Stopping() const { return FStop; }

    // Handler that reads the request and answers with aReply.
    static THandler Canned(const QByteArray& aReply);
    // A complete reply with Content-Length and "Connection: close".
    static QByteArray Reply(int aStatus, const QByteArray& aReason, const QByteArray& aBody,
                            const QByteArray& aExtraHeaders = QByteArray());

private:
    friend class TConn;
    void Run();

    THandler FHandler;
    int FListenFd = -1;
    int FPort = 0;
    std::atomic<bool> FStop{false};
    std::atomic<int> FConnections{0};
    std::mutex FLock;
    QList<THttpRequest> FRequests;
    std::thread FThread;
};

} // namespace kolvane::test
