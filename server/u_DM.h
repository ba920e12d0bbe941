#pragma once

#include "server/apply/packet_sql.h"
#include "server/u_DatabaseRoutes.h"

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

// The destination session: one connection to the destination database that a
// request describes with its own connection parameters. At most one session
// exists; a database route creates it, runs one operation and frees it, all
// under the session lock (SessionLock), so no connection outlives a request.
//
// The session, its connection and the current connection parameters are
// process-wide and touched only by the thread that holds the session lock.
// A Qt SQL connection is used only by the thread that opened it; each request
// opens and closes its own on the thread that serves it.
class TDM {
public:
    ~TDM();
    TDM(const TDM&) = delete;
    TDM& operator=(const TDM&) = delete;

    // The current session, created first when there is none.
    static TDM* getInstancia();
    // Destroys the current session (closing its connection) and leaves none.
    static void freeInstancia();
    // The current connection parameters (section "db"); replaced by a fresh,
    // empty object each time a session is created. Null before the first session.
    static std::shared_ptr<iParamsDB> CurrentParams();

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
    TDM();
    void DataModuleCreate();
    void DataModuleDestroy();

    // Opens the destination connection with the current connection parameters
    // under the server's login rules and with the server's own client library.
    void OpenConnection();
    void CloseConnection();

    // Reads one packet (ReadPacket, making its "params" the current connection parameters and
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

    std::unique_ptr<TDbConnection> FDConnection;
};

// The database routes of Kolvane_srv: each call obtains a fresh session, runs
// one operation on it and frees the session, also when the operation fails.
// The router already holds the session lock around every call.
class TDatabaseRoutes : public IDatabaseRoutes {
public:
    QString checkRequest(const QString& aXRequest) override;
    QString TesteDatabase(const QString& aJson) override;
    TPacketReply Replicate(const TPacketRequest& aRequest) override;
    TPacketReply Delete(const TPacketRequest& aRequest) override;
};

} // namespace kolvane::server
