// The host's limits and time-outs on the wire, through real HTTP on 127.0.0.1 with routes of the
// tests' own.

#include "server/http/http_server.h"
#include "tests/support/http_client.h"
#include "tests/support/wait.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

using namespace kolvane::server;
using namespace kolvane::test;
using kolvane::testsupport::Eventually;
using namespace std::chrono_literals;

TEST(HostTimeout, IdleKeptAliveConnectionIsClosedAfterTheTimeout) {
    THttpApp app;
    app.Get("/", [](THttpRequest&, THttpResponse& aResponse) { aResponse.Body = "up"; });
    THttpServerOptions options;
    options.Timeout = 300ms;
    THttpServer server(app, options);
    server.Listen(QStringLiteral("127.0.0.1"), 0);

    THttpConnection connection(server.Port(), 15s);
    ASSERT_TRUE(connection.Send(BuildRequest("GET", "/")));
    const auto reply = connection.Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->Body, "up");
    EXPECT_NE(reply->Header("Connection"), "close");
    EXPECT_TRUE(connection.WaitClosed()) << "idle connection still open";

    // A connection that never sends a whole request ends the same way.
    THttpConnection silent(server.Port(), 15s);
    silent.Send("GET / HT");
    EXPECT_TRUE(silent.WaitClosed());
    server.Stop();
}

TEST(HostLimits, ConnectionsBeyondTheCapWaitUntilOneEnds) {
    THttpApp app;
    std::atomic<int> served{0};
    app.Get("/", [&](THttpRequest&, THttpResponse& aResponse) {
        ++served;
        aResponse.Body = "up";
    });
    THttpServerOptions options;
    options.MaxConnections = 1;
    THttpServer server(app, options);
    server.Listen(QStringLiteral("127.0.0.1"), 0);

    auto first = std::make_unique<THttpConnection>(server.Port());
    ASSERT_TRUE(first->Send(BuildRequest("GET", "/")));
    ASSERT_TRUE(first->Read());

    THttpConnection second(server.Port());
    ASSERT_TRUE(second.Send(BuildRequest("GET", "/")));
    // Its request is in and waits for the slot the kept-alive first connection holds.
    ASSERT_TRUE(Eventually([&] { return server.Counts().WaitingForWorker == 1; }));
    EXPECT_EQ(served, 1) << "served beyond the cap";
    EXPECT_EQ(server.Counts().Workers, 1);

    first.reset(); // ends the kept-alive connection and frees its slot
    const auto reply = second.Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->Body, "up");
    server.Stop();
}

TEST(HostListen, PortInUseIsABindErrorAndStopEndsOpenConnections) {
    THttpApp app;
    THttpServer first(app);
    first.Listen(QStringLiteral("127.0.0.1"), 0);
    THttpServer second(app);
    try {
        second.Listen(QStringLiteral("127.0.0.1"), first.Port());
        FAIL() << "second listener on the same port";
    } catch (const EBindError& e) {
        EXPECT_EQ(e.Message(), QStringLiteral("Address already in use"));
    }
    EXPECT_THROW(second.Listen(QStringLiteral("not an address"), 0), EListenError);

    THttpConnection idle(first.Port());
    idle.Send("GET / HTTP/1.1\r\n"); // half a request, then nothing
    first.Stop();                    // must not wait for the 60 s time-out
    EXPECT_TRUE(idle.WaitClosed());
}

namespace {
// Sends aBytes one at a time, between two bytes giving the server aPace to close the connection.
// True when it closed before all were sent.
bool ClosedWhileTrickling(THttpConnection& aConnection, const std::string& aBytes,
                          std::chrono::milliseconds aPace) {
    aConnection.SetTimeout(aPace);
    for (char byte : aBytes) {
        if (!aConnection.Send(std::string(1, byte)) || aConnection.WaitClosed())
            return true;
    }
    return false;
}
} // namespace

TEST(HostTimeout, SlowHeaderOrBodyCannotHoldTheConnectionPastItsWholeTime) {
    THttpApp app;
    int routeCalls = 0;
    app.Post("/x", [&](THttpRequest&, THttpResponse& aResponse) {
        ++routeCalls;
        aResponse.Body = "done";
    });
    THttpServerOptions options; // the inactivity limit stays at its long default
    options.HeaderTimeout = 400ms;
    options.BodyTimeout = 600ms;
    THttpServer server(app, options);
    server.Listen(QStringLiteral("127.0.0.1"), 0);

    // Each byte comes well within the inactivity limit; 200 of them at 50 ms take 10 s.
    const std::string headerTrickle = "POST /x HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(200, 'p');
    const std::string bodyHead = "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n";
    struct TCase {
        const char* Name;
        std::string Head, Trickle;
    } cases[] = {
        {"header", "", headerTrickle},
        {"body", bodyHead, std::string(200, 'b')},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        THttpConnection connection(server.Port());
        if (!c.Head.empty()) {
            ASSERT_TRUE(connection.Send(c.Head));
        }
        EXPECT_TRUE(ClosedWhileTrickling(connection, c.Trickle, 50ms)) << "held for the whole trickle";
    }
    EXPECT_EQ(routeCalls, 0);

    // A request sent at once is still served within those times.
    THttpConnection connection(server.Port());
    ASSERT_TRUE(connection.Send(BuildRequest("POST", "/x", {}, std::string(1000, 'b'))));
    const auto reply = connection.Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->Body, "done");
    server.Stop();
}

// A route that holds its worker until released, beside a light status route.
struct THoldingApp {
    THttpApp App;
    std::mutex Lock;
    std::condition_variable Changed;
    int Entered = 0;
    bool Released = false;

    THoldingApp() {
        App.GetLight("/", [](THttpRequest&, THttpResponse& aResponse) { aResponse.Body = "up"; });
        App.Get("/hold", [this](THttpRequest&, THttpResponse& aResponse) {
            std::unique_lock<std::mutex> g(Lock);
            ++Entered;
            Changed.notify_all();
            // Bounded, so a failing test cannot hang in the server's stop.
            Changed.wait_for(g, 20s, [&] { return Released; });
            aResponse.Body = "held";
        });
    }
    bool WaitEntered(int aCount) {
        std::unique_lock<std::mutex> g(Lock);
        return Changed.wait_for(g, 15s, [&] { return Entered >= aCount; });
    }
    int EnteredNow() {
        std::lock_guard<std::mutex> g(Lock);
        return Entered;
    }
    void Release() {
        {
            std::lock_guard<std::mutex> g(Lock);
            Released = true;
        }
        Changed.notify_all();
    }
};

TEST(HostLimits, StatusPageAnswersWhileEveryWorkerSlotIsTaken) {
    THoldingApp holding;
    THttpServerOptions options;
    options.MaxConnections = 2;
    THttpServer server(holding.App, options);
    server.Listen(QStringLiteral("127.0.0.1"), 0);

    std::vector<std::future<THttpReply>> holders;
    for (int i = 0; i < 2; ++i)
        holders.push_back(
            std::async(std::launch::async, [&] { return Exchange(server.Port(), "GET", "/hold"); }));
    ASSERT_TRUE(holding.WaitEntered(2));
    // A third request for a worker waits for a slot ...
    auto waiting = std::async(std::launch::async, [&] { return Exchange(server.Port(), "GET", "/hold"); });

    // ... while the status page is answered, on a fresh connection and repeatedly on a kept one.
    THttpConnection page(server.Port(), 5s);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(page.Send(BuildRequest("GET", "/")));
        const auto reply = page.Read();
        ASSERT_TRUE(reply) << "status page not answered at the cap";
        EXPECT_EQ(reply->Body, "up");
    }
    EXPECT_EQ(Exchange(server.Port(), "GET", "/").Body, "up");
    EXPECT_EQ(holding.EnteredNow(), 2) << "served beyond the worker cap";
    EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout);

    holding.Release();
    for (auto& holder : holders)
        EXPECT_EQ(holder.get().Body, "held");
    EXPECT_EQ(waiting.get().Body, "held");
    server.Stop();
}

// A host of THoldingApp where only the cap of connections without a worker slot closes them.
struct TCappedServer {
    THoldingApp Holding;
    THttpServer Server;

    explicit TCappedServer(int aMaxUnauthenticated) : Server(Holding.App, Options(aMaxUnauthenticated)) {
        Server.Listen(QStringLiteral("127.0.0.1"), 0);
    }
    ~TCappedServer() {
        Holding.Release();
        Server.Stop();
    }
    static THttpServerOptions Options(int aMaxUnauthenticated) {
        THttpServerOptions options;
        options.MaxUnauthenticated = aMaxUnauthenticated;
        options.HeaderTimeout = 60s;
        return options;
    }
};

TEST(HostLimits, SilentConnectionsBeyondTheUnauthenticatedCapMakeRoomForNewOnes) {
    TCappedServer capped(2);
    THoldingApp& holding = capped.Holding;
    THttpServer& server = capped.Server;

    std::vector<std::unique_ptr<THttpConnection>> silent;
    for (int i = 0; i < 3; ++i) {
        silent.push_back(std::make_unique<THttpConnection>(server.Port(), 15s));
        ASSERT_TRUE(silent.back()->Send("GET /hold HT"));
    }
    // The status page gets in although the cap is held by peers that never finish a header.
    THttpConnection page(server.Port(), 10s);
    ASSERT_TRUE(page.Send(BuildRequest("GET", "/")));
    const auto reply = page.Read();
    ASSERT_TRUE(reply) << "status page shut out by silent connections";
    EXPECT_EQ(reply->Body, "up");
    // The oldest silent one made room.
    EXPECT_TRUE(silent.front()->WaitClosed());
    EXPECT_EQ(holding.EnteredNow(), 0);
}

TEST(HostLimits, AnIdleFloodFromOneAddressClosesItsOwnConnectionsAndNotAnothersOlderOne) {
    TCappedServer capped(4);
    THttpServer& server = capped.Server;

    // Another peer's connection, older than all of the flood, has sent half a request.
    THttpConnection other(server.Port(), 15s, "127.0.0.2");
    ASSERT_TRUE(other.Send("GET / HT"));
    ASSERT_TRUE(Eventually([&] { return server.Counts().Pending == 1; }));
    constexpr int kFlood = 40;
    std::vector<std::unique_ptr<THttpConnection>> flood;
    for (int i = 0; i < kFlood; ++i)
        flood.push_back(std::make_unique<THttpConnection>(server.Port()));
    for (auto& connection : flood)
        connection->SetTimeout(1ms); // from here on WaitClosed only looks
    const auto closed = [&] {
        return std::count_if(flood.begin(), flood.end(),
                             [](auto& aConnection) { return aConnection->WaitClosed(); });
    };
    // The flood closes its own: the cap keeps the other peer's connection and the flood's newest.
    ASSERT_TRUE(Eventually([&] { return closed() == kFlood - 3; })) << closed();
    EXPECT_EQ(server.Counts().Pending, 4);
    // Their threads end too: what the flood holds stays within the cap.
    EXPECT_TRUE(Eventually([&] { return server.Counts().Connections == 4; })) << server.Counts().Connections;

    ASSERT_TRUE(other.Send("TP/1.1\r\nHost: x\r\n\r\n"));
    const auto reply = other.Read();
    ASSERT_TRUE(reply) << "the other peer's connection was closed for the flood";
    EXPECT_EQ(reply->Body, "up");
}
