#pragma once

#include "server/u_FairMutex.h"

#include <QByteArray>
#include <QString>
#include <functional>
#include <mutex>

namespace kolvane::server {

// What the last packet operation did, for the access log: its table and rows as far as the packet
// was read, and the failure its reply carries (empty when it succeeded).
struct TPacketOutcome {
    QString Table;
    qint64 Rows = -1;
    QString Failure;
};

// The destination-session operations behind the four database routes. Each
// call runs with the session lock held and returns the complete JSON text of
// the reply; database failures travel inside that text, not as errors.
class IDatabaseRoutes {
public:
    virtual ~IDatabaseRoutes() = default;
    // The outcome of the last Replicate or Delete; asked with the session lock still held.
    virtual TPacketOutcome LastPacket() const { return {}; }
    // GET "/checkrequest": aXRequest is the "x-request" header (empty when absent).
    virtual QString checkRequest(const QString& aXRequest) = 0;
    // POST "/testedb": aJson is the request body as text.
    virtual QString TesteDatabase(const QString& aJson) = 0;
    // POST "/replicate": the "x-request" header, the captured raw body and the packet mode.
    virtual QString Replicate(const QString& aJsonHeader, const QByteArray& aStream, bool aBinaryRequest) = 0;
    // POST "/delete": as Replicate, a packet whose columns are the keys of the rows to delete.
    virtual QString Delete(const QString& aJsonHeader, const QByteArray& aStream, bool aBinaryRequest) = 0;
};

// The process-wide session lock: the database routes hold it around each call,
// so at most one database request runs at a time, in the order the requests
// asked for it. Waiting has no time limit of its own: the destination's time
// limits bound each holder.
TFairMutex& SessionLock();

// Whether the client of the request this thread serves is still connected, as the HTTP host tells
// through THttpRequest::PeerConnected; true when it tells nothing. The database routes ask it
// before committing a packet.
bool PeerStillConnected();

// Makes aRequest's connection check the one PeerStillConnected uses on this thread until the
// object ends.
class TPeerCheckScope {
public:
    explicit TPeerCheckScope(std::function<bool()> aCheck);
    ~TPeerCheckScope();
    TPeerCheckScope(const TPeerCheckScope&) = delete;
    TPeerCheckScope& operator=(const TPeerCheckScope&) = delete;

private:
    std::function<bool()> FPrevious;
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
