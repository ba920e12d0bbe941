#include "server/u_DM.h"

#include "common/core/Exception.h"
#include "common/database/u_DbConnection.h"
#include "common/dataset/dataset.h"
#include "common/dataset/dataset_stream.h"
#include "common/dataset_converter/dataset_converter.h"
#include "common/json/json.h"
#include "common/u_ParamsDB/u_ParamsDB.h"
#include "server/packet_apply.h"
#include "server/u_ServerSettings.h"

#include <QSqlError>
#include <QSqlQuery>

#include <limits>
#include <optional>
#include <vector>

namespace kolvane::server {

namespace {

const QString kParamsNotFound = QStringLiteral("Params not found!");
const QString kSuccessTeste = QStringLiteral("Teste de conexão ok!");
const QString kSuccessReplicate = QStringLiteral("Dados Importado com sucesso!");

// The one session and the current connection parameters; used only under the session lock.
std::unique_ptr<TDM> gInstancia;
std::shared_ptr<iParamsDB> gParams;

// A text counts as a JSON object's text when, trimmed, it has at least two
// characters, "{" first and "}" last.
bool LooksLikeJsonObject(const QString& aText) {
    const QString text = aText.trimmed();
    return text.size() >= 2 && text.front() == u'{' && text.back() == u'}';
}

// Reads a list of column names; nullopt when the member is missing, is not an
// array, or holds anything but valid identifiers.
std::optional<QStringList> NameList(TJsonObject& aDescriptor, const QString& aName) {
    TJsonValue* value = aDescriptor.Member(aName);
    if (!value || value->ValueType() != jvArray)
        return std::nullopt;
    const TJsonArray* array = value->AsArray();
    QStringList names;
    names.reserve(array->Count());
    for (int i = 0; i < array->Count(); ++i) {
        const TJsonValue* item = array->Items(i);
        if (item->ValueType() != jvString || !IsValidIdentifier(item->AsString()))
            return std::nullopt;
        names << item->AsString();
    }
    return names;
}

// Checks 5 to 7 on the "headers" object.
TTableDescriptor ReadDescriptor(TJsonObject& aHeaders) {
    TTableDescriptor table;
    const TJsonValue* name = aHeaders.Member(QStringLiteral("teble_name"));
    if (!name || name->ValueType() != jvString || !IsValidTableName(name->AsString()))
        throw Exception(QStringLiteral("Tablename not found!"));
    table.TableName = name->AsString();
    std::optional<QStringList> pks = NameList(aHeaders, QStringLiteral("pks"));
    if (!pks)
        throw Exception(QStringLiteral("Primary key not found!"));
    table.Pks = std::move(*pks);
    std::optional<QStringList> fields = NameList(aHeaders, QStringLiteral("fields"));
    if (!fields)
        throw Exception(QStringLiteral("Fields not found!"));
    table.Fields = std::move(*fields);
    return table;
}

// The array member aName of aObject (any case), or aEmpty when aObject is null or lacks it.
TJsonArray* ArrayMember(TJsonObject* aObject, const QString& aName, TJsonArray& aEmpty) {
    TJsonValue* value = aObject ? aObject->Member(aName) : nullptr;
    return value ? value->AsArray() : &aEmpty;
}

// JSON mode: columns from "replicate"."structure", rows from "replicate"."data",
// refused beyond aLimits before the rows are converted.
void LoadJsonRows(TJsonObject& aDocument, TMemTable& aRows, const TPacketLimits& aLimits) {
    TJsonValue* replicate = aDocument.Member(QStringLiteral("replicate"));
    TJsonObject* packet = replicate ? replicate->AsObject() : nullptr;
    TJsonArray noStructure;
    TJsonArray noData;
    TJsonArray* structure = ArrayMember(packet, QStringLiteral("structure"), noStructure);
    TJsonArray* data = ArrayMember(packet, QStringLiteral("data"), noData);
    CheckPacketLimits(data->Count(), structure->Count(), aLimits);
    TConverter::New()->ForJson(structure)->BuildFields(&aRows);
    TConverter::New()->ForJson(data)->AppendRecords(&aRows);
}

// The packet limits of the server's settings.
TPacketLimits PacketLimits() {
    const TServerSettings& settings = TServerSettings::Current();
    return {settings.MaxRows, settings.MaxCells};
}

// Most values a JSON packet may hold while it is parsed: one per cell and per row, and room for
// the parameters, descriptor and structure. 0 (no limit) when cells are not limited.
qint64 MaxJsonValues(const TPacketLimits& aLimits) {
    if (aLimits.MaxCells <= 0)
        return std::numeric_limits<qint64>::max();
    return aLimits.MaxCells + (aLimits.MaxRows > 0 ? aLimits.MaxRows : aLimits.MaxCells) + 65536;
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

QString TDM::Replicate(const QString& aJsonHeader, const QByteArray& aStream, bool aBinaryRequest) {
    try {
        TJsonObject document;
        if (aBinaryRequest) {
            if (!LooksLikeJsonObject(aJsonHeader))
                throw Exception(QStringLiteral("Conteúdo invalid!"));
            if (aStream.isEmpty())
                throw Exception(QStringLiteral("Data not found!"));
            document.Parse(aJsonHeader);
        } else {
            if (aStream.isEmpty())
                throw Exception(QStringLiteral("Dados invalid!"));
            const QString text = QString::fromLatin1(aStream); // 7-bit text, one byte per character
            if (!LooksLikeJsonObject(text))
                throw Exception(QStringLiteral("Conteúdo invalid!"));
            document.Parse(text, MaxJsonValues(PacketLimits()));
        }

        TJsonValue* params = document.Member(QStringLiteral("params"));
        if (!params)
            throw Exception(kParamsNotFound);
        TJsonValue* headers = document.Member(QStringLiteral("headers"));
        if (!headers)
            throw Exception(QStringLiteral("Headers not found!"));
        const TTableDescriptor table = ReadDescriptor(*headers->AsObject());

        CloseConnection(); // the next opening uses this packet's parameters
        gParams->fromJson(params->AsObject());

        TMemTable rows;
        if (aBinaryRequest)
            ReadDataSetStream(aStream, rows, PacketLimits());
        else
            LoadJsonRows(document, rows, PacketLimits());
        if (!rows.Active() || rows.IsEmpty())
            throw Exception(QStringLiteral("No records to replicate!"));

        applyRecords(table, rows);
        return ResultReply(true, kSuccessReplicate);
    } catch (const std::exception& e) {
        return ResultReply(false, ErrorMessage(e));
    } catch (...) {
        return ResultReply(false, QStringLiteral("Unknown error"));
    }
}

void TDM::applyRecords(const TTableDescriptor& aTable, TMemTable& aRows) {
    if (!FDConnection->Connected())
        OpenConnection();
    ApplyPacket(FDConnection->Database(), FDConnection->TipoSgdb(), aTable, aRows, TApplyMode::SetBased,
                FDConnection->ExecutionsPerPrepare(), [] {
                    // A client that has gone away will never mark the packet as sent and sends it
                    // again later.
                    if (!PeerStillConnected())
                        throw Exception(
                            QStringLiteral("The client closed the connection; the packet was rolled back"));
                });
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

QString TDatabaseRoutes::Replicate(const QString& aJsonHeader, const QByteArray& aStream,
                                   bool aBinaryRequest) {
    TSession session;
    return session->Replicate(aJsonHeader, aStream, aBinaryRequest);
}

} // namespace kolvane::server
