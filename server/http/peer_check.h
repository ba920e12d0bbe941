#pragma once

namespace kolvane::server {

// True while the TCP peer of the connected socket aFd may still read a reply: false once it has
// closed or reset the connection. Never blocks and never consumes data (bytes of a next request
// stay where they are). A peer that only shut down its sending side reads as gone too: the
// clients of this server never do that while they wait for a reply.
bool SocketPeerConnected(int aFd);

} // namespace kolvane::server
