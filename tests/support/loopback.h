#pragma once

namespace kolvane::testsupport {

// A TCP socket listening on 127.0.0.1 at a port the system picks, with aBacklog pending
// connections; its port goes to aPort. Fails the calling test (and returns -1) when it cannot.
int ListenOnLoopback(int aBacklog, int& aPort);

// A port of 127.0.0.1 where nothing listens: bound once to learn a free one, then released, so a
// connection to it is refused. Fails the calling test (and returns 0) when it cannot.
int ClosedPort();

// A loopback port whose listener takes connections into its backlog (the TCP handshake
// completes) but never accepts nor answers them. Closing it resets the waiting connections.
class TSilentPeer {
public:
    TSilentPeer() : FFd(ListenOnLoopback(16, FPort)) {}
    ~TSilentPeer() { Close(); }
    TSilentPeer(const TSilentPeer&) = delete;
    TSilentPeer& operator=(const TSilentPeer&) = delete;

    void Close();
    int Port() const { return FPort; }

private:
    int FPort = 0;
    int FFd = -1;
};

} // namespace kolvane::testsupport
