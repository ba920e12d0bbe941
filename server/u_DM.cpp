#include "server/u_DM.h"

#include "common/core/Exception.h"
#include "common/database/u_DbConnection.h"
#include "common/dataset/dataset_stream.h"
#include "common/u_ParamsDB/u_ParamsDB.h"
#include "server/apply/packet_apply.h"
#include "server/apply/packet_read.h"
#include "server/u_ServerSettings.h"

namespace kolvane::server {

namespace {

const QString kParamsNotFound = QStringLiteral("Params not found!");
const QString kSuccessTeste = QStringLiteral("Teste de conexão ok!");
const QString kSuccessReplicate = QStringLiteral("Dados Importado com sucesso!");

// The one session and the current connection parameters; used only under the session lock.
std::unique_ptr<TDM> gInstancia;
std::shared_ptr<iParamsDB> gParams;

// Run before a packet's commit: a client that has gone away will never mark the packet as sent and
// sends it again later, so its packet is rolled back.
std::function<void()> RollBackForAGoneClient(const TPacketRequest& aRequest) {
    return [check = aRequest.PeerConnected] {
        if (check && !check())
            throw Exception(QStringLiteral("The client closed the connection; the packet was rolled back"));
    };
}

// How the session applies a packet on aConnection.
TApplyOptions ApplyOptions(const TDbConnection& aConnection, const std::function<void()>& aBeforeCommit) {
    TApplyOptions options;
    options.ExecutionsPerPrepare = aConnection.ExecutionsPerPrepare();
    options.BeforeCommit = aBeforeCommit;
    return options;
}

// The packet limits of the server's settings.
TPacketLimits PacketLimits() {
    const TServerSettings& settings = TServerSettings::Current();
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
    gParams = TParamsDB::New(QStringLiteral("db"));
}

void TDM::DataModuleDestroy() {
    CloseConnection();
}

TDM* TDM::getInstancia() {
    if (!gInstancia)
        gInstancia.reset(new TDM());
    return gInstancia.get();
}

void TDM::freeInstancia() {
    std::unique_ptr<TDM> instancia = std::move(gInstancia);
    instancia.reset();
}

std::shared_ptr<iParamsDB> TDM::CurrentParams() {
    return gParams;
}

bool TDM::Connected() const {
    return FDConnection->Connected();
}

void TDM::OpenConnection() {
    // The client library comes only from the server's settings; a path in the
    // request's parameters is ignored. The request logs in only as the user it names.
    TServerSettings::Current().Destinations.Check(*gParams);
    TDbOpenOptions options;
    options.ServerRules = true;
    options.LibPath = TServerSettings::Current().LibPath;
    options.ConnectTimeout = TServerSettings::Current().ConnectTimeout;
    options.StatementTimeout = TServerSettings::Current().StatementTimeout;
    FDConnection->Open(gParams, options);
}

void TDM::CloseConnection() {
    FDConnection->Close();
}

// ---- operations -----------------------------------------------------------------------------

QString TDM::checkRequest(const QString& Value) {
    return CheckRequestReply(Value);
}

QString TDM::TesteDatabase(const QString& aJson) {
    try {
        if (aJson.trimmed().isEmpty())
            throw Exception(kParamsNotFound);
        gParams->fromJson(aJson);
        CloseConnection();
        OpenConnection();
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

TPacketReply
TDM::PacketOperation(const TPacketRequest& aRequest,
                     const std::function<QString(const TTableDescriptor&, IPacketRows&)>& aApply) {
    TPacketReply reply;
    try {
        const std::unique_ptr<TPacket> packet =
            ReadPacket(aRequest.Header, aRequest.Stream, aRequest.Binary, PacketLimits(),
                       [&](const TJsonObject* aParams) {
                           CloseConnection(); // the next opening uses this packet's parameters
                           gParams->fromJson(aParams);
                       });
        reply.Outcome.Table = packet->Table().TableName;
        reply.Outcome.Rows = packet->Rows().RowCount();
        reply.Json = aApply(packet->Table(), packet->Rows());
        return reply;
    } catch (const std::exception& e) {
        reply.Outcome.Failure = ErrorMessage(e);
    } catch (...) {
        reply.Outcome.Failure = QStringLiteral("Unknown error");
    }
    reply.Json = ResultReply(false, reply.Outcome.Failure);
    return reply;
}

TPacketReply TDM::Replicate(const TPacketRequest& aRequest) {
    return PacketOperation(aRequest, [&](const TTableDescriptor& aTable, IPacketRows& aRows) {
        if (aRows.RowCount() == 0)
            throw Exception(QStringLiteral("No records to replicate!"));
        applyRecords(aTable, aRows, RollBackForAGoneClient(aRequest));
        return ResultReply(true, kSuccessReplicate);
    });
}

TPacketReply TDM::Delete(const TPacketRequest& aRequest) {
    return PacketOperation(aRequest, [&](const TTableDescriptor& aTable, IPacketRows& aRows) {
        return DeleteReply(deleteRecords(aTable, aRows, RollBackForAGoneClient(aRequest)));
    });
}

void TDM::applyRecords(const TTableDescriptor& aTable, IPacketRows& aRows,
                       const std::function<void()>& aBeforeCommit) {
    if (!FDConnection->Connected())
        OpenConnection();
    ApplyPacket(FDConnection->Database(), FDConnection->TipoSgdb(), aTable, aRows,
                ApplyOptions(*FDConnection, aBeforeCommit));
}

qint64 TDM::deleteRecords(const TTableDescriptor& aTable, IPacketRows& aRows,
                          const std::function<void()>& aBeforeCommit) {
    if (!FDConnection->Connected())
        OpenConnection();
    return DeletePacket(FDConnection->Database(), FDConnection->TipoSgdb(), aTable, aRows,
                        ApplyOptions(*FDConnection, aBeforeCommit));
}

// ---- database routes ------------------------------------------------------------------------

namespace {
// getInstancia, then the operation, then freeInstancia, also when the operation fails.
class TSession {
public:
    TSession() : FDM(TDM::getInstancia()) {}
    ~TSession() { TDM::freeInstancia(); }
    TSession(const TSession&) = delete;
    TSession& operator=(const TSession&) = delete;
    TDM* operator->() const { return FDM; }

private:
    TDM* FDM;
};
} // namespace

QString TDatabaseRoutes::checkRequest(const QString& aXRequest) {
    TSession session;
    return session->checkRequest(aXRequest);
}

QString TDatabaseRoutes::TesteDatabase(const QString& aJson) {
    TSession session;
    return session->TesteDatabase(aJson);
}

TPacketReply TDatabaseRoutes::Replicate(const TPacketRequest& aRequest) {
    TSession session;
    return session->Replicate(aRequest);
}

TPacketReply TDatabaseRoutes::Delete(const TPacketRequest& aRequest) {
    TSession session;
    return session->Delete(aRequest);
}

} // namespace kolvane::server
