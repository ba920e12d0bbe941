#pragma once

#include "tests/support/http_client.h"
#include "tests/support/stand_in_server.h"

#include <functional>

namespace kolvane::testsupport {

// A stand-in between the client and the real server: it hands every request on to the server on
// aPort and the server's reply back. aAfterReply runs with the request and the server's reply
// before the client sees it, and may change it: the moment a packet is applied at the destination
// and not yet marked at the source. A server that cannot be reached is answered 502.
class TForwardingServer {
public:
    using TAfterReply = std::function<void(const server::THttpRequest&, test::TByteReply&)>;
    TForwardingServer(unsigned short aPort, TAfterReply aAfterReply);

    QString Url() const { return FServer.Url(); }

private:
    TFakeServer FServer;
};

} // namespace kolvane::testsupport
