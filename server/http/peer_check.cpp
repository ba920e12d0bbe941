/*
 * Asks the socket for its state with a zero-timeout poll, then peeks one byte to tell waiting data
 * from end of stream.
 */
#include "server/http/peer_check.h"

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>

namespace kolvane::server {

bool SocketPeerConnected(int aFd) {
    pollfd entry{aFd, POLLIN, 0};
    const int ready = ::poll(&entry, 1, 0);
    if (ready <= 0)
        return true; // nothing arrived (or nothing can be told)
    if (entry.revents & (POLLERR | POLLHUP | POLLNVAL))
        return false;
    if (entry.revents & POLLIN) {
        char byte = 0;
        // Readable can also mean closed: 0 bytes is the end, while EAGAIN or EINTR proves nothing
        // and counts as connected.
        const ssize_t got = ::recv(aFd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (got == 0)
            return false; // end of stream
        if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return false;
    }
    return true;
}

} // namespace kolvane::server
