#pragma once

#include <QByteArray>
#include <QString>
#include <functional>

namespace kolvane::server {

// What the last packet operation did, for the access log: its table and rows as far as the packet
// was read, and the failure its reply carries (empty when it succeeded).
struct TPacketOutcome {
    QString Table;
    qint64 Rows = -1;
    qint64 WaitedMs = -1; // for its turn at the destination (TAccessNote::WaitedMs)
    QString Failure;
};

// One packet as the packet routes take it.
struct TPacketRequest {
    QString Header;    // the "x-request" header: present in binary mode
    QByteArray Stream; // the raw body
    bool Binary = false;
    // Whether the client is still connected, as the HTTP host tells; empty when it tells nothing.
    // Asked before a packet's commit.
    std::function<bool()> PeerConnected;
};

// The answer to a packet: the reply's JSON text, and what was done for the access log.
struct TPacketReply {
    QString Json;
    TPacketOutcome Outcome;
};

// The destination-session operations behind the four database routes. Calls run side by side, on
// the threads that serve the requests; each takes the turns its destination needs and returns the
// complete JSON text of the reply; database failures travel inside that text, not as errors.
class IDatabaseRoutes {
public:
    virtual ~IDatabaseRoutes() = default;
    // GET "/checkrequest": aXRequest is the "x-request" header (empty when absent).
    virtual QString checkRequest(const QString& aXRequest) = 0;
    // POST "/testedb": aJson is the request body as text.
    virtual QString TesteDatabase(const QString& aJson) = 0;
    // POST "/replicate": the packet, in the mode its "x-request" header says.
    virtual TPacketReply Replicate(const TPacketRequest& aRequest) = 0;
    // POST "/delete": as Replicate, a packet whose columns are the keys of the rows to delete.
    virtual TPacketReply Delete(const TPacketRequest& aRequest) = 0;
};

// The probe reply {"can_header": aXRequest trimmed is not empty, "ide": IdeName(),
// "can_delete": true}. Clients that read only the first two members keep working.
QString CheckRequestReply(const QString& aXRequest);

// The reply of a database operation: {"success": aSuccess, "message": aMessage}.
QString ResultReply(bool aSuccess, const QString& aMessage);

// The reply of a delete that committed: {"success": true, "message": "<aDeleted> row(s) deleted",
// "deleted": aDeleted}.
QString DeleteReply(qint64 aDeleted);

} // namespace kolvane::server
