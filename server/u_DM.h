#pragma once

// The destination session: a request's connection to its destination and the operations run on it.

#include "server/apply/packet_sql.h"
#include "server/database_routes.h"

#include <QByteArray>
#include <QString>
#include <functional>
#include <memory>

namespace kolvane {
class iParamsDB;
class TDbConnection;
class TMemTable;
class TJsonObject;
} // namespace kolvane

namespace kolvane::server {
class IPacketRows;
} // namespace kolvane::server

namespace kolvane::server {

// The destination session: one connection to the destination database that a request describes
// with its own connection parameters. A database route creates one for its request, runs one
// operation on it and ends it, so no connection outlives a request.
//
// Sessions of different requests run side by side on the threads that serve them; what they share
// is the destination itself. A packet waits for its table's turn on its destination (packets of
// one table go one at a time, in the order they came), then for one of the destination's
// connections (ConnectionsPerDestination; one for SQLite), and once connected takes the lock the
// destination holds for the table (TakeDestinationLock), so that other processes serving the same
// database keep the table's packets apart too. A Qt SQL connection is used only by the thread
// that opened it.
class TDM {
public:
    TDM();
    ~TDM();
    TDM(const TDM&) = delete;
    TDM& operator=(const TDM&) = delete;

    // This session's connection parameters (section "db"): an empty object when the session
    // begins, filled from the request it serves.
    std::shared_ptr<iParamsDB> Params() const { return FParams; }

    // Capability probe: {"can_header": Value trimmed is not empty, "ide": IdeName(),
    // "can_delete": true}.
    QString checkRequest(const QString& Value);
    // Connection test: opens and closes the destination described by aJson and
    // answers {"success","message"}. Never raises.
    QString TesteDatabase(const QString& aJson);
    // Applies one packet (JSON mode: aStream is the whole request document;
    // binary mode: aJsonHeader is the document without rows and aStream the
    // rows as a binary dataset stream) in one transaction and answers
    // {"success","message"}. Never raises.
    TPacketReply Replicate(const TPacketRequest& aRequest);
    // Deletes, in one transaction, for each row of one packet (read as Replicate reads it; its
    // columns are the keys "pks" names, "fields" is not used) the destination rows whose key
    // equals the row's, and answers DeleteReply's {"success","message","deleted"}, or
    // {"success": false, "message"} after a rollback. A packet without rows deletes nothing and
    // answers success with 0 deleted. Never raises.
    TPacketReply Delete(const TPacketRequest& aRequest);

    // True while the session's destination connection is open.
    bool Connected() const;

private:
    void DataModuleCreate();
    void DataModuleDestroy();

    // Opens the destination connection with the session's connection parameters under the
    // server's login rules and with the server's own client library.
    void OpenConnection();
    void CloseConnection();
    // Waits for aTable's turn on the session's destination (none for a connection test), then for
    // one of the destination's connections, and returns both turns; they end with the object.
    struct TTurns;
    TTurns AwaitDestination(const TTableDescriptor* aTable);
    // Runs aWork on the session's destination, connected, with aTable's turns and the lock the
    // destination holds for it; closes the connection afterwards, also when aWork fails.
    void OnDestination(const TTableDescriptor& aTable, const std::function<void()>& aWork);

    // Reads one packet (ReadPacket, making its "params" the session's connection parameters and
    // closing the connection) and answers what aApply answers for it, or a failed result reply
    // with the message of anything raised, with the table, the rows and the failure.
    TPacketReply PacketOperation(const TPacketRequest& aRequest,
                                 const std::function<QString(const TTableDescriptor&, IPacketRows&)>& aApply);

    // aBeforeCommit runs before the packet's commit and raises to roll it back.
    void applyRecords(const TTableDescriptor& aTable, IPacketRows& aRows,
                      const std::function<void()>& aBeforeCommit);
    // The rows deleted by the keys of aRows.
    qint64 deleteRecords(const TTableDescriptor& aTable, IPacketRows& aRows,
                         const std::function<void()>& aBeforeCommit);

    std::shared_ptr<iParamsDB> FParams;
    std::unique_ptr<TDbConnection> FDConnection;
    qint64 FWaitedMs = -1; // the last packet's wait for its turn at the destination
};

// The database routes of Kolvane_srv: each call makes a fresh session, runs one operation on it
// and ends the session, also when the operation fails.
class TDatabaseRoutes : public IDatabaseRoutes {
public:
    QString checkRequest(const QString& aXRequest) override;
    QString TesteDatabase(const QString& aJson) override;
    TPacketReply Replicate(const TPacketRequest& aRequest) override;
    TPacketReply Delete(const TPacketRequest& aRequest) override;
};

} // namespace kolvane::server
