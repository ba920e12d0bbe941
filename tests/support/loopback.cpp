/*
 * Provides loopback TCP ports for tests whose peer stays silent or refuses connections. Both
 * functions bind without naming a port and learn the system's choice from getsockname.
 * ListenOnLoopback leaves its descriptor open for the caller to close, while ClosedPort closes its
 * own before returning.
 */
#include "tests/support/loopback.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace kolvane::testsupport {

int ListenOnLoopback(int aBacklog, int& aPort) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The braces leave sin_port at 0, which asks bind for a free port.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(fd, aBacklog) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ADD_FAILURE() << "cannot listen on 127.0.0.1: errno " << errno;
        if (fd >= 0)
            ::close(fd);
        aPort = 0;
        return -1;
    }
    // getsockname has overwritten address, with the port in network byte order.
    aPort = ntohs(address.sin_port);
    return fd;
}

int ClosedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    int port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    else
        ADD_FAILURE() << "cannot bind a port of 127.0.0.1: errno " << errno;
    if (fd >= 0)
        ::close(fd);
    return port;
}

// May be called early and again by the destructor: the -1 keeps the second call from closing a
// descriptor number reused since.
void TSilentPeer::Close() {
    if (FFd >= 0)
        ::close(FFd);
    FFd = -1;
}

} // namespace kolvane::testsupport
