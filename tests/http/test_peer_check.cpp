// Telling from its socket whether the client of a request is still connected.

#include "server/http/peer_check.h"
#include "tests/support/loopback.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace kolvane::server;

namespace {

// A connected loopback TCP pair: Server is the accepted end, Client the connecting one.
struct TTcpPair {
    int Server = -1;
    int Client = -1;
    TTcpPair() {
        int port = 0;
        const int listener = kolvane::testsupport::ListenOnLoopback(1, port);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        Client = ::socket(AF_INET, SOCK_STREAM, 0);
        EXPECT_EQ(::connect(Client, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        Server = ::accept(listener, nullptr, nullptr);
        EXPECT_GE(Server, 0);
        ::close(listener);
    }
    ~TTcpPair() {
        if (Server >= 0)
            ::close(Server);
        if (Client >= 0)
            ::close(Client);
    }
    void CloseClient() {
        ::close(Client);
        Client = -1;
    }
    // Waits (with a deadline) until something the client did has reached the server end.
    bool ServerReadable() const {
        pollfd entry{Server, POLLIN, 0};
        return ::poll(&entry, 1, 10000) == 1;
    }
};

TEST(PeerCheck, TellsAClosedOrResetClientFromOneThatWaitsOrSendsMore) {
    {
        TTcpPair pair;
        EXPECT_TRUE(SocketPeerConnected(pair.Server)) << "idle client";
    }
    {
        TTcpPair pair;
        ASSERT_EQ(::send(pair.Client, "GET / HTTP/1.1\r\n", 16, 0), 16);
        ASSERT_TRUE(pair.ServerReadable());
        EXPECT_TRUE(SocketPeerConnected(pair.Server)) << "client pipelining its next request";
        char buffer[32];
        EXPECT_EQ(::recv(pair.Server, buffer, sizeof(buffer), MSG_DONTWAIT), 16) << "the check consumed data";
    }
    {
        TTcpPair pair;
        pair.CloseClient();
        ASSERT_TRUE(pair.ServerReadable());
        EXPECT_FALSE(SocketPeerConnected(pair.Server)) << "closed client";
    }
    {
        TTcpPair pair;
        ASSERT_EQ(::send(pair.Client, "x", 1, 0), 1);
        pair.CloseClient();
        ASSERT_TRUE(pair.ServerReadable());
        // Unread bytes in front of the end: the check sees only the first of them.
        EXPECT_TRUE(SocketPeerConnected(pair.Server)) << "bytes before the end are read first";
    }
    {
        TTcpPair pair;
        const linger reset{1, 0};
        ASSERT_EQ(::setsockopt(pair.Client, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset)), 0);
        pair.CloseClient();
        ASSERT_TRUE(pair.ServerReadable());
        EXPECT_FALSE(SocketPeerConnected(pair.Server)) << "reset client";
    }
}

} // namespace
