/*
 * Serves one database request from start to finish and answers it as JSON text. A route call
 * builds a temporary session, whose operation loads the request's connection parameters, waits for
 * its turns at the destination, opens the connection, works and closes it again. Replicate and
 * Delete share PacketOperation for reading and error replies, and OnDestination for turns,
 * connection and table lock; the connection test takes a shorter path of its own. The parameters
 * must be loaded before anything asks for a turn or opens a connection, since both are derived
 * from them.
 */
#include "server/u_DM.h"

#include "common/core/Exception.h"
#include "common/database/db_connection.h"
#include "common/dataset/dataset_stream.h"
#include "common/u_ParamsDB/u_ParamsDB.h"
#include "server/apply/packet_apply.h"
#include "server/apply/packet_read.h"
#include "server/destination_locks.h"
#include "server/server_settings.h"

#include <QScopeGuard>

#include <chrono>

namespace kolvane::server {

namespace {

const QString kParamsNotFound = QStringLiteral("Params not found!");
const QString kSuccessTeste = QStringLiteral("Teste de conexão ok!");
const QString kSuccessReplicate = QStringLiteral("Dados Importado com sucesso!");

// Run before a packet's commit: a client that has gone away will never mark the packet as sent and
// sends it again later, so its packet is rolled back.
std::function<void()> RollBackForAGoneClient(const TPacketRequest& aRequest) {
    // The closure keeps its own copy of the check, so it does not depend on aRequest staying
    // alive. With no check set, the commit goes ahead.
    return [check = aRequest.PeerConnected] {
        if (check && !check())
            throw Exception(QStringLiteral("The client closed the connection; the packet was rolled back"));
    };
}

// How the session applies a packet on aConnection.
TApplyOptions ApplyOptions(const TDbConnection& aConnection, const std::function<void()>& aBeforeCommit) {
    TApplyOptions options;
    // Asked from inside OnDestination's work, when the connection is already open.
    options.ExecutionsPerPrepare = aConnection.ExecutionsPerPrepare();
    options.BeforeCommit = aBeforeCommit;
    return options;
}

// The packet limits of the server's settings.
TPacketLimits PacketLimits() {
    const TServerSettings& settings = TServerSettings::Current();
    // Filled by position, so the order must follow the members of TPacketLimits: rows, then cells.
    return {settings.MaxRows, settings.MaxCells};
}

} // namespace

// ---- session lifetime -----------------------------------------------------------------------

TDM::TDM() : FDConnection(std::make_unique<TDbConnection>()) {
    DataModuleCreate();
}

TDM::~TDM() {
    DataModuleDestroy();
}

void TDM::DataModuleCreate() {
    // Made once and then refilled by fromJson, so a pointer handed out by Params() sees each later
    // request's values.
    FParams = TParamsDB::New(QStringLiteral("db"));
}

void TDM::DataModuleDestroy() {
    CloseConnection();
}

bool TDM::Connected() const {
    return FDConnection->Connected();
}

void TDM::OpenConnection() {
    // The client library comes only from the server's settings; a path in the
    // request's parameters is ignored. The request logs in only as the user it names.
    TServerSettings::Current().Destinations.Check(*FParams);
    // AwaitDestination makes the same policy check before waiting; repeating it here keeps every
    // call of this method from reaching Open unchecked.
    TDbOpenOptions options;
    options.ServerRules = true;
    options.LibPath = TServerSettings::Current().LibPath;
    options.ConnectTimeout = TServerSettings::Current().ConnectTimeout;
    options.StatementTimeout = TServerSettings::Current().StatementTimeout;
    FDConnection->Open(FParams, options);
}

void TDM::CloseConnection() {
    // Callers do not ask Connected() first, and a new session closes before its first opening, so
    // Close has to accept a connection that is not open.
    FDConnection->Close();
}

// Members end in reverse order: the connection's turn is given back first, then the table's.
// Without a table, Table stays default-constructed.
struct TDM::TTurns {
    TDestinationLocks::TTurn Table;
    TDestinationLocks::TTurn Connection;
};

TDM::TTurns TDM::AwaitDestination(const TTableDescriptor* aTable) {
    // A destination the policy refuses is refused before it can hold anyone up.
    TServerSettings::Current().Destinations.Check(*FParams);
    const QString destination = DestinationKey(*FParams);
    TTurns turns;
    // The table's turn first: a packet waiting for it holds no connection meanwhile.
    if (aTable)
        turns.Table = DestinationLocks().Table(destination, TableKey(FParams->TipoSgdb(), aTable->TableName));
    // While it waits here the packet keeps its table's turn, so later packets of that table queue
    // behind it. Because the order is fixed, a holder of a connection turn does not wait here for
    // a table turn.
    turns.Connection = DestinationLocks().Connection(
        destination,
        ConnectionLimit(FParams->TipoSgdb(), TServerSettings::Current().ConnectionsPerDestination));
    return turns;
}

void TDM::OnDestination(const TTableDescriptor& aTable, const std::function<void()>& aWork) {
    const auto asked = std::chrono::steady_clock::now();
    const TTurns turns = AwaitDestination(&aTable);
    // The connection ends before the turns do: the destination's lock goes with it.
    const auto closing = qScopeGuard([&] { CloseConnection(); });
    // New parameters are followed or preceded by a close, so a connection still open here belongs
    // to the parameters in use.
    if (!FDConnection->Connected())
        OpenConnection();
    TakeDestinationLock(FDConnection->Database(), FDConnection->TipoSgdb(), aTable.TableName,
                        TServerSettings::Current().StatementTimeout);
    // Counts everything since the call began: 40 ms for the turns, 15 ms to connect and 5 ms for
    // the table lock give 60. It is set before aWork, so a packet that fails while being applied
    // still reports its wait; a failure earlier than this leaves the old value, -1 in a new
    // session.
    FWaitedMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked)
            .count();
    aWork();
}

// ---- operations -----------------------------------------------------------------------------

QString TDM::checkRequest(const QString& Value) {
    return CheckRequestReply(Value);
}

QString TDM::TesteDatabase(const QString& aJson) {
    try {
        if (aJson.trimmed().isEmpty())
            throw Exception(kParamsNotFound);
        FParams->fromJson(aJson);
        CloseConnection();
        // Passing no table means the test waits only for a free connection, not behind the packets
        // of a table. The result needs a name: a discarded one would give the turn back at once.
        const TTurns turns = AwaitDestination(nullptr);
        OpenConnection();
        // Closed while turns is still held, so the connection is gone before the next waiter may
        // open its own.
        CloseConnection();
        return ResultReply(true, kSuccessTeste);
    } catch (const std::exception& e) {
        CloseConnection();
        return ResultReply(false, ErrorMessage(e));
    } catch (...) {
        CloseConnection();
        return ResultReply(false, QStringLiteral("Unknown error"));
    }
}

// ReadPacket hands over the packet's parameters through the callback, and aApply then works with
// them. Success returns from inside the try; both handlers fall through to the common tail, which
// builds the failed reply.
TPacketReply
TDM::PacketOperation(const TPacketRequest& aRequest,
                     const std::function<QString(const TTableDescriptor&, IPacketRows&)>& aApply) {
    TPacketReply reply;
    try {
        const std::unique_ptr<TPacket> packet =
            ReadPacket(aRequest.Header, aRequest.Stream, aRequest.Binary, PacketLimits(),
                       [&](const TJsonObject* aParams) {
                           CloseConnection(); // the next opening uses this packet's parameters
                           FParams->fromJson(aParams);
                       });
        // Recorded before aApply runs, so a packet that fails at the destination is still reported
        // with its table and row count.
        reply.Outcome.Table = packet->Table().TableName;
        reply.Outcome.Rows = packet->Rows().RowCount();
        reply.Json = aApply(packet->Table(), packet->Rows());
        // Read only after aApply, because OnDestination sets it during that call.
        reply.Outcome.WaitedMs = FWaitedMs;
        return reply;
    } catch (const std::exception& e) {
        reply.Outcome.Failure = ErrorMessage(e);
    } catch (...) {
        reply.Outcome.Failure = QStringLiteral("Unknown error");
    }
    reply.Outcome.WaitedMs = FWaitedMs;
    reply.Json = ResultReply(false, reply.Outcome.Failure);
    return reply;
}

TPacketReply TDM::Replicate(const TPacketRequest& aRequest) {
    return PacketOperation(aRequest, [&](const TTableDescriptor& aTable, IPacketRows& aRows) {
        // Refused before OnDestination, so an empty packet takes no turn and opens no connection.
        if (aRows.RowCount() == 0)
            throw Exception(QStringLiteral("No records to replicate!"));
        applyRecords(aTable, aRows, RollBackForAGoneClient(aRequest));
        return ResultReply(true, kSuccessReplicate);
    });
}

TPacketReply TDM::Delete(const TPacketRequest& aRequest) {
    return PacketOperation(aRequest, [&](const TTableDescriptor& aTable, IPacketRows& aRows) {
        // The reply is built only once deleteRecords has returned; anything raised there goes to
        // PacketOperation's failed reply instead. An empty packet is not refused here, unlike in
        // Replicate.
        return DeleteReply(deleteRecords(aTable, aRows, RollBackForAGoneClient(aRequest)));
    });
}

void TDM::applyRecords(const TTableDescriptor& aTable, IPacketRows& aRows,
                       const std::function<void()>& aBeforeCommit) {
    // Capturing by reference works because OnDestination runs the closure before it returns.
    OnDestination(aTable, [&] {
        ApplyPacket(FDConnection->Database(), FDConnection->TipoSgdb(), aTable, aRows,
                    ApplyOptions(*FDConnection, aBeforeCommit));
    });
}

qint64 TDM::deleteRecords(const TTableDescriptor& aTable, IPacketRows& aRows,
                          const std::function<void()>& aBeforeCommit) {
    // aWork returns nothing, so the count comes out through this captured variable.
    qint64 deleted = 0;
    OnDestination(aTable, [&] {
        deleted = DeletePacket(FDConnection->Database(), FDConnection->TipoSgdb(), aTable, aRows,
                               ApplyOptions(*FDConnection, aBeforeCommit));
    });
    return deleted;
}

// ---- database routes ------------------------------------------------------------------------

QString TDatabaseRoutes::checkRequest(const QString& aXRequest) {
    return TDM().checkRequest(aXRequest);
}

QString TDatabaseRoutes::TesteDatabase(const QString& aJson) {
    return TDM().TesteDatabase(aJson);
}

TPacketReply TDatabaseRoutes::Replicate(const TPacketRequest& aRequest) {
    // The temporary session lives until the return expression is done, so the reply is complete
    // before its destructor closes the connection.
    return TDM().Replicate(aRequest);
}

TPacketReply TDatabaseRoutes::Delete(const TPacketRequest& aRequest) {
    return TDM().Delete(aRequest);
}

} // namespace kolvane::server
