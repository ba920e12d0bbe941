#include "server/u_DM.h"

#include "common/core/Exception.h"
#include "common/database/u_DbConnection.h"
#include "common/dataset/dataset.h"
#include "common/dataset/dataset_stream.h"
#include "common/dataset_converter/dataset_converter.h"
#include "common/json/json.h"
#include "common/json/json_items.h"
#include "common/u_ParamsDB/u_ParamsDB.h"
#include "server/apply/packet_apply.h"
#include "server/u_ServerSettings.h"

#include <QSqlError>
#include <QSqlQuery>

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <set>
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

// The rows of a JSON packet: the items of every array "data" in an object "replicate" of the
// document, kept as their places in the body instead of as parsed trees (a tree takes several
// times its text). The body is one byte per character, so a place in the parsed text is the
// same place in the body.
class TJsonRowTexts : public IJsonItemSink {
public:
    struct TSpan {
        qsizetype Offset;
        qsizetype Length;
    };

    explicit TJsonRowTexts(const QString& aText) : FStart(QStringView(aText).utf16()) {}

    bool Wants(const TJsonArray& aArray) override {
        const TJsonPair* data =
            dynamic_cast<const TJsonPair*>(aArray.Owner() ? aArray.Owner()->Owner() : nullptr);
        if (!data || data->Name().compare(QStringLiteral("data"), Qt::CaseInsensitive) != 0 || !data->Owner())
            return false;
        const TJsonBase* value = data->Owner()->Owner(); // the object's value
        const TJsonPair* replicate = dynamic_cast<const TJsonPair*>(value ? value->Owner() : nullptr);
        return replicate &&
               replicate->Name().compare(QStringLiteral("replicate"), Qt::CaseInsensitive) == 0 &&
               replicate->Owner() && !replicate->Owner()->Owner();
    }
    void Item(const TJsonArray& aArray, QStringView aText) override {
        FSpans[&aArray].push_back({aText.utf16() - FStart, aText.size()});
        if (aArray.Items(aArray.Count() - 1)->ValueType() != jvObject)
            FNotAllObjects.insert(&aArray);
    }

    // Whether every item taken from aArray is an object.
    bool AllObjects(const TJsonArray* aArray) const { return !FNotAllObjects.contains(aArray); }

    // The items taken from aArray, in order.
    const std::vector<TSpan>& Spans(const TJsonArray* aArray) const {
        static const std::vector<TSpan> none;
        const auto found = FSpans.find(aArray);
        return found == FSpans.end() ? none : found->second;
    }

private:
    const char16_t* FStart;
    std::map<const TJsonArray*, std::vector<TSpan>> FSpans;
    std::set<const TJsonArray*> FNotAllObjects;
};

// Records an object or array item adds when the converter reads it: 1 for an object, those of
// its items for an array (which the converter reads as rows in turn); -1 for anything else,
// which the converter refuses.
int RecordsOf(TJsonValue& aItem) {
    if (aItem.ValueType() == jvObject)
        return 1;
    if (aItem.ValueType() != jvArray)
        return -1;
    int records = 0;
    TJsonArray& items = *aItem.AsArray();
    for (int i = 0; i < items.Count(); ++i) {
        const int more = RecordsOf(*items.Items(i));
        if (more < 0)
            return -1;
        records += more;
    }
    return records;
}

// Appends the rows whose texts are aSpans of aBody to aRows (fields built), a batch at a time
// through aData (the packet's own, empty array, so that errors name the same places), exactly as
// converting all of them at once does, errors included.
void ConvertRowTexts(TJsonArray& aData, const QByteArray& aBody,
                     const std::vector<TJsonRowTexts::TSpan>& aSpans, TMemTable& aRows) {
    constexpr size_t kBatch = 256;
    const std::shared_ptr<IJsonConverter> converter = TConverter::New()->ForJson(&aData);
    // Room grows by doubling: the converter asks for exactly its batch more each time, which
    // rows of arrays of rows would outgrow batch after batch.
    qint64 reserved = qint64(aSpans.size());
    aRows.ReserveRecords(int(reserved));
    // Reading all at once, the converter counts a position over the whole array and moves to it
    // before an object row when there are two records or more; past the last record that fails.
    // In batches it would count from each batch's start: the whole count is kept here instead.
    int position = 0;
    for (size_t first = 0; first < aSpans.size();) {
        const size_t end = std::min(first + kBatch, aSpans.size());
        aData.Clear();
        for (size_t i = first; i < end; ++i)
            aData.Add()->Parse(QString::fromLatin1(aBody.constData() + aSpans[i].Offset, aSpans[i].Length));
        std::optional<int> failsAt; // the index in the batch where the whole reading would fail so
        qint64 records = aRows.RecordCount();
        for (int i = 0; i < aData.Count() && !failsAt; ++i) {
            if (records >= 1)
                ++position;
            TJsonValue& item = *aData.Items(i);
            if (item.ValueType() == jvObject && position > 0 && records > 1 && position > records)
                failsAt = i;
            const int more = RecordsOf(item);
            if (more < 0)
                break; // the converter stops there with its own error
            records += more;
        }
        const qint64 need = std::max(records, qint64(aRows.RecordCount()) + aData.Count());
        if (need > reserved) {
            reserved = std::max(need, 2 * reserved);
            aRows.ReserveRecords(int(std::min<qint64>(reserved, std::numeric_limits<int>::max())));
        }
        if (failsAt) {
            while (aData.Count() > *failsAt)
                aData.Delete(aData.Count() - 1);
            converter->AppendRecords(&aRows);
            aRows.SetRecNo(position); // past the last record: fails as the whole reading does
            first += size_t(*failsAt);
            continue;
        }
        converter->AppendRecords(&aRows);
        first = end;
    }
    aData.Clear();
}

// Cells the rows of a packet are read by when they are checked ahead of the apply: a slice stays
// small beside the packet, even one of NULLs.
constexpr int kCheckCells = 8192;

// JSON mode: the arrays "replicate"."structure" and "replicate"."data" (empty ones when missing).
struct TJsonPacketArrays {
    TJsonArray NoStructure;
    TJsonArray NoData;
    TJsonArray* Structure = nullptr;
    TJsonArray* Data = nullptr;
};

void FindJsonArrays(TJsonObject& aDocument, TJsonPacketArrays& aArrays) {
    TJsonValue* replicate = aDocument.Member(QStringLiteral("replicate"));
    TJsonObject* packet = replicate ? replicate->AsObject() : nullptr;
    aArrays.Structure = ArrayMember(packet, QStringLiteral("structure"), aArrays.NoStructure);
    aArrays.Data = ArrayMember(packet, QStringLiteral("data"), aArrays.NoData);
}

// JSON mode, every row an object: the rows converted from their texts a batch at a time as they
// are asked for. Converting objects in batches gives what converting them at once gives: each
// makes one record, whatever the records before it.
class TJsonRows : public IPacketRows {
public:
    TJsonRows(TJsonArray& aStructure, TJsonArray& aData, const QByteArray& aBody,
              const std::vector<TJsonRowTexts::TSpan>& aSpans)
        : FData(aData), FBody(aBody), FSpans(aSpans), FConverter(TConverter::New()->ForJson(&aData)) {
        TConverter::New()->ForJson(&aStructure)->BuildFields(&FRows);
    }
    ~TJsonRows() override { FData.Clear(); }
    TJsonRows(const TJsonRows&) = delete;
    TJsonRows& operator=(const TJsonRows&) = delete;

    TMemTable& Rows() override { return FRows; }
    int RowCount() const override { return int(FSpans.size()); }
    bool AtEnd() const { return FNext == FSpans.size(); }
    void ReadRows(int aCount) override {
        const size_t end = std::min(FNext + size_t(std::max(aCount, 0)), FSpans.size());
        FData.Clear();
        for (; FNext < end; ++FNext)
            FData.Add()->Parse(
                QString::fromLatin1(FBody.constData() + FSpans[FNext].Offset, FSpans[FNext].Length));
        FConverter->AppendRecords(&FRows);
        FData.Clear();
    }

private:
    TMemTable FRows;
    TJsonArray& FData; // the packet's own, emptied array: errors name the same places
    const QByteArray& FBody;
    const std::vector<TJsonRowTexts::TSpan>& FSpans;
    std::shared_ptr<IJsonConverter> FConverter;
    size_t FNext = 0;
};

// Converts every row a slice at a time and keeps none: the checks, errors and order of errors of
// converting them all at once, ahead of the connection.
void CheckJsonRows(TJsonRows& aRows) {
    const int slice = std::max(1, kCheckCells / std::max(1, aRows.Rows().FieldCount()));
    while (!aRows.AtEnd()) {
        if (aRows.Rows().Active())
            aRows.Rows().EmptyDataSet();
        aRows.ReadRows(slice);
    }
}

// Reads the whole stream a slice at a time and keeps nothing: the checks, errors and order of
// errors of reading it whole, ahead of the connection.
void CheckStream(const QByteArray& aStream, const TPacketLimits& aLimits) {
    TMemTable rows;
    TDataSetStreamReader reader(aStream, rows, aLimits);
    const int slice = std::max(1, kCheckCells / std::max(1, rows.FieldCount()));
    while (!reader.AtEnd()) {
        rows.EmptyDataSet();
        reader.ReadRows(slice);
    }
}

// Run before a packet's commit: a client that has gone away will never mark the packet as sent and
// sends it again later, so its packet is rolled back.
std::function<void()> RollBackForAGoneClient(const TPacketRequest& aRequest) {
    return [check = aRequest.PeerConnected] {
        if (check && !check())
            throw Exception(QStringLiteral("The client closed the connection; the packet was rolled back"));
    };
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

void TDM::ReadPacket(const QString& aJsonHeader, const QByteArray& aStream, bool aBinaryRequest,
                     const std::function<void(const TTableDescriptor&, IPacketRows&)>& aUse) {
    TJsonObject document;
    std::optional<TJsonRowTexts> rowTexts;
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
        // The rows are parsed and checked here, but kept only as their places in the body.
        rowTexts.emplace(text);
        document.Parse(text, MaxJsonValues(PacketLimits()), &*rowTexts);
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

    if (aBinaryRequest) {
        // Checked whole first, then read again while it is used: the packet's rows are never all
        // held at once, and a fault in the stream is answered before the destination is touched.
        CheckStream(aStream, PacketLimits());
        TStreamRows rows(aStream, PacketLimits());
        aUse(table, rows);
        return;
    }
    TJsonPacketArrays arrays;
    FindJsonArrays(document, arrays);
    const std::vector<TJsonRowTexts::TSpan>& texts = rowTexts->Spans(arrays.Data);
    CheckPacketLimits(arrays.Data->Count() + qint64(texts.size()), arrays.Structure->Count(), PacketLimits());
    if (!texts.empty() && rowTexts->AllObjects(arrays.Data)) {
        // As binary mode: checked whole first, then converted again while used.
        {
            TJsonRows check(*arrays.Structure, *arrays.Data, aStream, texts);
            CheckJsonRows(check);
        }
        TJsonRows rows(*arrays.Structure, *arrays.Data, aStream, texts);
        aUse(table, rows);
        return;
    }
    TMemTable rows;
    TConverter::New()->ForJson(arrays.Structure)->BuildFields(&rows);
    if (texts.empty())
        TConverter::New()->ForJson(arrays.Data)->AppendRecords(&rows);
    else
        ConvertRowTexts(*arrays.Data, aStream, texts, rows);
    TWholeRows whole(rows);
    aUse(table, whole);
}

TPacketReply
TDM::PacketOperation(const TPacketRequest& aRequest,
                     const std::function<QString(const TTableDescriptor&, IPacketRows&)>& aApply) {
    TPacketReply reply;
    try {
        ReadPacket(aRequest.Header, aRequest.Stream, aRequest.Binary,
                   [&](const TTableDescriptor& aTable, IPacketRows& aRows) {
                       reply.Outcome.Table = aTable.TableName;
                       reply.Outcome.Rows = aRows.RowCount();
                       reply.Json = aApply(aTable, aRows);
                   });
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
    ApplyPacket(FDConnection->Database(), FDConnection->TipoSgdb(), aTable, aRows, TApplyMode::SetBased,
                FDConnection->ExecutionsPerPrepare(), aBeforeCommit);
}

qint64 TDM::deleteRecords(const TTableDescriptor& aTable, IPacketRows& aRows,
                          const std::function<void()>& aBeforeCommit) {
    if (!FDConnection->Connected())
        OpenConnection();
    return DeletePacket(FDConnection->Database(), FDConnection->TipoSgdb(), aTable, aRows,
                        TApplyMode::SetBased, FDConnection->ExecutionsPerPrepare(), aBeforeCommit);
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
