#include "client/engine/u_DM.h"
#include "client/engine/key_check.h"

#include "client/engine/delete_log.h"
#include "client/engine/packet_mark.h"

#include "client/engine/json_cfg.h"
#include "client/engine/rest_request.h"
#include "client/engine/u_ParamsSrv.h"
#include "common/core/Exception.h"
#include "common/core/ascii.h"
#include "common/core/excerpt.h"
#include "common/core/u_Consts.h"
#include "common/database/db_connection.h"
#include "common/database/sql_names.h"
#include "common/dataset/dataset.h"
#include "common/dataset/dataset_stream.h"
#include "common/dataset/query_loader.h"
#include "common/dataset_converter/dataset_converter.h"
#include "common/json/json.h"

#include <QBuffer>
#include <QRegularExpression>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <algorithm>
#include <future>
#include <limits>
#include <optional>
#include <vector>

namespace kolvane::client {

namespace {

const QString kSrv = QStringLiteral("srv");
const QString kOrigem = QStringLiteral("Origem");
const QString kDestino = QStringLiteral("Destino");

QString MemberText(const TJsonObject& aObject, const QString& aName) {
    const TJsonValue* value = aObject.Member(aName);
    return value ? value->AsString() : QString();
}

// A missing member counts as false.
bool MemberBoolean(const TJsonObject& aObject, const QString& aName) {
    const TJsonValue* value = aObject.Member(aName);
    return value && value->AsBoolean();
}

// The reason a server gives in the body of a refusal: the "message" of a JSON reply, or its text,
// cut short and on one line.
QString ServerReason(const QString& aBody) {
    QString reason = aBody.trimmed();
    if (reason.startsWith(u'{')) {
        try {
            TJsonObject reply;
            reply.Parse(reason);
            reason = MemberText(reply, QStringLiteral("message")).trimmed();
        } catch (const std::exception&) {
            // Not JSON after all: the text is the reason.
        }
    }
    return Excerpt(reason, 300);
}

// A request to the server: settings "srv", the address Host + "/" + route (the host text as
// stored), basic credentials and content type, then the call's own header and body (aPrepare).
IRequestPtr ServerRequest(const QString& aRoute, const QString& aContentType,
                          const std::function<void(const IRequestPtr&)>& aPrepare) {
    const iParamsSrvPtr srv = TParamsSrv::New(kSrv)->ReadIni();
    const IRequestPtr request = TRequest::New()
                                    ->BaseURL(srv->Host() + u'/' + aRoute)
                                    ->BasicAuthentication(srv->User(), srv->Password())
                                    ->ContentType(aContentType)
                                    ->CaFile(srv->CaFile());
    aPrepare(request);
    return request;
}

// Runs a request; a server that cannot be reached fails with an EServerCallError of the server's
// side. Safe on another thread than the one that built the request, while that one leaves it be.
IResponsePtr Executed(const IRequestPtr& aRequest, bool aPost) {
    try {
        return aPost ? aRequest->Post() : aRequest->Get();
    } catch (const std::exception& e) {
        throw EServerCallError(TSide::Server, ErrorMessage(e));
    }
}

// The reply object when the status is 200 with a body that is not blank; nullptr for any other
// status except 401, which fails with "Não autorizado!" (the server refused the login).
// A reply that is not a 200 with a body (other than 401) yields nullptr; aRejection, when given,
// then receives its HTTP status and reason phrase, and the server's own reason when its body
// gives one.
std::unique_ptr<TJsonObject> ServerReply(const IResponsePtr& aResponse, QString* aRejection) {
    if (aResponse->StatusCode() == 200) {
        const QString content = aResponse->Content();
        if (!content.trimmed().isEmpty()) {
            auto reply = std::make_unique<TJsonObject>();
            reply->Parse(content);
            return reply;
        }
    }
    if (aResponse->StatusCode() == 401)
        throw EServerCallError(TSide::Server, QStringLiteral("Não autorizado!"));
    if (aRejection) {
        *aRejection =
            QStringLiteral("HTTP %1 %2").arg(aResponse->StatusCode()).arg(aResponse->StatusText()).trimmed();
        if (aResponse->StatusCode() == 200) {
            *aRejection += QStringLiteral(" with an empty reply");
        } else if (const QString reason = ServerReason(aResponse->Content()); !reason.isEmpty()) {
            *aRejection += QStringLiteral(": ") + reason;
        }
    }
    return nullptr;
}

// One server call: the request, the verb, the reply judged.
std::unique_ptr<TJsonObject> CallServer(const QString& aRoute, const QString& aContentType, bool aPost,
                                        const std::function<void(const IRequestPtr&)>& aPrepare,
                                        QString* aRejection = nullptr) {
    return ServerReply(Executed(ServerRequest(aRoute, aContentType, aPrepare), aPost), aRejection);
}

// The request of one packet to "<Host>/<aRoute>": aJsonHeader goes in "x-request" (left out when
// blank: that is how a JSON-mode packet goes), the whole of aStream is the body, copied.
IRequestPtr PacketRequest(const QString& aRoute, const QString& aJsonHeader, QIODevice* aStream) {
    return ServerRequest(aRoute, QStringLiteral("application/octet-stream"),
                         [&](const IRequestPtr& aRequest) {
                             aRequest->AddHeader(QStringLiteral("x-request"), aJsonHeader, {poDoNotEncode});
                             aRequest->AddBody(aStream, false);
                         });
}

// A packet read from the source: its rows, kept to be marked once the server accepted them, and
// what goes on the wire.
struct TPacket {
    TMemTable Rows;
    // A SQLite source's rows as stored when read, for the mark; empty when read through the driver.
    TStoredRows Stored;
    QString JsonHeader; // "x-request" (binary mode); empty in JSON mode
    QByteArray Body;
};

// A result reply: true for "success" true; a refusal fails with the reply's "message", the
// destination's refusal as the server reports it.
bool ResultAccepted(const TJsonObject& aReply) {
    if (!MemberBoolean(aReply, QStringLiteral("success")))
        throw EServerCallError(TSide::Destination, MemberText(aReply, QStringLiteral("message")));
    return true;
}

QStringList QueryTexts(const QSqlDatabase& aDatabase, const QString& aSql) {
    QSqlQuery query(aDatabase);
    query.setForwardOnly(true);
    if (!query.exec(aSql))
        RaiseSqlError(query.lastError());
    QStringList texts;
    while (query.next())
        texts << query.value(0).toString().trimmed();
    if (query.lastError().isValid())
        RaiseSqlError(query.lastError());
    return texts;
}

} // namespace

QString PacketSelectSql(const QString& aFields, const QString& aTable, const QString& aFieldCtrl,
                        TTipoSgdb aTipoSgdb, int aPacketSize, const QString& aAlso) {
    QStringList lines;
    lines << QStringLiteral("SELECT %1 FROM %2").arg(aFields, aTable);
    lines << QStringLiteral(" WHERE %1 = 0").arg(aFieldCtrl) +
                 (aAlso.isEmpty() ? QString() : QStringLiteral(" AND ") + aAlso);
    switch (aTipoSgdb) {
    case tpFB:
        lines << QStringLiteral("ROWS 1 To %1").arg(aPacketSize);
        break;
    case tpPG:
    case tpMySQL:
    case tpSQLite:
        lines << QStringLiteral("LIMIT %1 OFFSET 0").arg(aPacketSize);
        break;
    default:
        break;
    }
    return lines.join(u'\n');
}

bool FitsInXRequest(const QString& aHeader) {
    // The server reads a header line, "x-request: " included, up to this many characters.
    constexpr qsizetype kMaxHeaderLine = 16384;
    return QStringLiteral("x-request: ").size() + aHeader.size() <= kMaxHeaderLine;
}

TDM::TDM() : FDConnection(std::make_unique<TDbConnection>()) {}

TDM::~TDM() {
    DataModuleDestroy();
}

void TDM::DataModuleDestroy() {
    // Queries live only inside the calls that made them; the connection is all that is left.
    if (FDConnection)
        FDConnection->Close();
}

TDM& TDM::Progress(TEvProgress Value) {
    FProgress = std::move(Value);
    return *this;
}

TDM& TDM::Status(TEvStatus Value) {
    FStatus = std::move(Value);
    return *this;
}

TDM& TDM::Cancel(TEvCancel Value) {
    FCancel = std::move(Value);
    return *this;
}

TDM& TDM::Accepted(TEvAccepted Value) {
    FAccepted = std::move(Value);
    return *this;
}

void TDM::checkRequest() {
    // A probe that fails in any way leaves the JSON mode in force, and deletes unsent.
    FBinaryRequest = false;
    FCanDelete = false;
    Rethrown([&] {
        const auto reply = CallServer(QStringLiteral("checkrequest"), QStringLiteral("application/json"),
                                      false, [](const IRequestPtr& aRequest) {
                                          aRequest->AddHeader(QStringLiteral("x-request"),
                                                              QStringLiteral("x-request"), {poDoNotEncode});
                                      });
        if (reply) {
            FBinaryRequest = MemberBoolean(*reply, QStringLiteral("can_header")) &&
                             MemberText(*reply, QStringLiteral("ide")).toUpper() == IdeName().toUpper();
            FCanDelete = MemberBoolean(*reply, QStringLiteral("can_delete"));
        }
    });
}

bool TDM::TesteDatabaseDestino() {
    return Rethrown([&] {
        FRejection.clear();
        const QString body = TParamsDB::New(kDestino)->ReadIni()->toJson()->Stringify();
        const auto reply = CallServer(
            QStringLiteral("testedb"), QStringLiteral("application/json"), true,
            [&](const IRequestPtr& aRequest) { aRequest->AddBody(body, QStringLiteral("application/json")); },
            &FRejection);
        return reply ? ResultAccepted(*reply) : false;
    });
}

std::unique_ptr<TJsonObject> TDM::SendPacket(const QString& aRoute, const QString& aJsonHeader,
                                             QIODevice* aStream) {
    return Rethrown([&] { return PacketReply(Executed(PacketRequest(aRoute, aJsonHeader, aStream), true)); });
}

std::unique_ptr<TJsonObject> TDM::PacketReply(const IResponsePtr& aResponse) {
    auto reply = ServerReply(aResponse, &FRejection);
    if (reply)
        ResultAccepted(*reply);
    return reply;
}

QByteArray TDM::PacketBody(const TJsonObject& aParams, const TJsonObject& aHeaders, TMemTable& aRows,
                           QString& aJsonHeader) const {
    TJsonObject document;
    aRows.First();
    document.Put(QStringLiteral("params"), aParams);
    document.Put(QStringLiteral("headers"), aHeaders);
    // A header the server cannot read (a wide table) sends this packet in JSON mode.
    aJsonHeader = FBinaryRequest ? document.Stringify() : QString();
    if (FBinaryRequest && FitsInXRequest(aJsonHeader))
        return WriteDataSetStream(aRows);
    aJsonHeader.clear();
    return JsonPacketBody(document, aRows);
}

QByteArray JsonPacketBody(TJsonObject& aDocument, TMemTable& aRows) {
    TJsonObject* replicate = aDocument.Put(QStringLiteral("replicate"), TJsonObject())->AsObject();
    const auto converter = TConverter::New()->ForDataSet(&aRows);
    replicate->Put(QStringLiteral("structure"), *converter->FieldsToStructure());
    // The rows go straight into the document: a copy of them would cost as much as writing them.
    converter->WriteRecordsTo(*replicate->Put(QStringLiteral("data"), TJsonArray())->AsArray());
    // The writer escapes every character above 127, so Latin-1 bytes are the 7-bit text; only that
    // copy is held while waiting for the reply.
    return aDocument.Stringify().toLatin1();
}

std::unique_ptr<TJsonObject> TDM::SendRows(const QString& aRoute, const TJsonObject& aParams,
                                           const TJsonObject& aHeaders, TMemTable& aRows) {
    QString header;
    QByteArray bytes = PacketBody(aParams, aHeaders, aRows, header);
    QBuffer stream(&bytes);
    stream.open(QIODevice::ReadOnly);
    return SendPacket(aRoute, header, &stream);
}

bool TDM::ReplicateTable(const TJsonObject* aObject) {
    return Rethrown([&] {
        if (!aObject)
            throw Exception(QStringLiteral("Table descriptor missing"));
        const iParamsSrvPtr srv = TParamsSrv::New(kSrv)->ReadIni();
        FFieldCtrl = srv->FieldCtrl();
        const int packetSize = srv->QtdRecord();
        bool result = true;
        FRejection.clear();

        const QString table = DescriptorTable(*aObject);
        const QStringList pks = DescriptorTexts(*aObject, QStringLiteral("pks"));
        OpenConnection();
        TQueryLoadOptions options;
        TPacketRead read;
        read.Kind = FDConnection->TipoSgdb();
        // The loader reads the column types from the catalogue, which holds names unquoted.
        options.SourceTable = UnquotedName(read.Kind, table);
        read.Table = SqlName(read.Kind, table);
        read.Options = &options;
        const QString ctrl = SqlName(read.Kind, FFieldCtrl);
        // Date-times and times are read as text, which keeps their microseconds.
        read.SelectList = PreciseSelectList(
            FDConnection->Database(), read.Table,
            SqlNames(read.Kind, pks + DescriptorTexts(*aObject, QStringLiteral("fields"))), options);
        // Every packet carries the same destination parameters; they are read once.
        const std::shared_ptr<iParamsDB> destino = TParamsDB::New(kDestino)->ReadIni();
        const TJsonObject* destinoJson = destino->toJson();

        // Two passes at most: what was unsent when the table began, then what was found unsent
        // once that went. A source that changes faster than the link cannot hold the run.
        const auto unsent = [&] {
            OpenConnection();
            return UnsentRows(FDConnection->Database(), read.Kind, table, FFieldCtrl);
        };
        FLeftUnsent = 0;
        qint64 budget = packetSize > 0 ? unsent() : 0;
        bool secondPass = false;
        qint64 sentRows = 0;
        // Keys of the last packet of which no row was marked nor found changed: read again, they
        // would be sent without end.
        QSet<QByteArray> stuck;

        const auto load = [&](const QString& aSql, const std::vector<QVariant>& aValues, TMemTable& aRows,
                              int aLimit, TStoredRows& aStored) {
            OpenConnection();
            aStored.Clear();
            // A SQLite source is read through its library straight into the packet: the same values
            // as through the driver without its copies, and the rows as stored, which spare the mark
            // a second load. Where it cannot, the driver reads it. Room for the rows is made up
            // front, as far as a common packet goes.
            if (read.Kind == tpSQLite && LoadFromSqlite(FDConnection->Database(), aSql, aValues, aRows,
                                                        options, std::min(aLimit, 10000), &aStored))
                return;
            aStored.Clear();
            QSqlQuery query(FDConnection->Database());
            query.setForwardOnly(true);
            query.setNumericalPrecisionPolicy(QSql::HighPrecision);
            bool done = aValues.empty() ? query.exec(aSql) : query.prepare(aSql);
            if (done && !aValues.empty()) {
                for (size_t v = 0; v < aValues.size(); ++v)
                    query.bindValue(static_cast<int>(v), aValues[v]);
                done = query.exec();
            }
            if (!done)
                RaiseSqlError(query.lastError());
            LoadFromQuery(query, aRows, options);
            // The query ends here: its read transaction must not outlive the packet, or the
            // next read would not see this packet's marks.
        };
        // Reads up to aLimit unsent rows into a packet. Each read runs the same statement again, so
        // every packet holds only rows not yet marked, except those of aInFlight: the packet sent
        // and not yet marked, whose rows still hold 0 (see below).
        const auto readPacket = [&](int aLimit, TPacket* aInFlight) {
            auto packet = std::make_unique<TPacket>();
            if (!aInFlight) {
                load(PacketSelectSql(read.SelectList, read.Table, ctrl, read.Kind, aLimit), {}, packet->Rows,
                     aLimit, packet->Stored);
            } else {
                std::optional<QSet<QByteArray>> inFlight;
                // The rows read ahead outside the packet in flight, with their stored form where
                // they have one.
                const auto keepRows = [&](TPacket& aLoaded, int aLimit, TPacket& aPacket) {
                    if (!inFlight)
                        inFlight = PacketKeys(aInFlight->Rows, pks);
                    std::vector<int> kept;
                    CopyRowsOutside(aLoaded.Rows, pks, *inFlight, aLimit, aPacket.Rows, &kept);
                    if (aLoaded.Stored.Count() == aLoaded.Rows.RecordCount()) {
                        aLoaded.Stored.Keep(kept);
                        aPacket.Stored = std::move(aLoaded.Stored);
                    }
                };
                if (const std::optional<TKeyRange> range = IntegerKeyRange(aInFlight->Rows, pks)) {
                    auto loaded = std::make_unique<TPacket>();
                    load(PacketSelectSql(
                             read.SelectList, read.Table, ctrl, read.Kind, aLimit,
                             QStringLiteral("NOT (%1 BETWEEN ? AND ?)").arg(SqlName(read.Kind, range->Key))),
                         {QVariant(range->Low), QVariant(range->High)}, loaded->Rows, aLimit, loaded->Stored);
                    // A row whose integer key part lies outside the range of n's holds none of n's
                    // keys: when none read lies inside it, all of them stay as read.
                    if (OutsideKeyRange(loaded->Rows, *range))
                        packet = std::move(loaded);
                    else
                        keepRows(*loaded, aLimit, *packet);
                }
                if (packet->Rows.RecordCount() < aLimit) {
                    packet = std::make_unique<TPacket>();
                    const qint64 fetch = qint64(aLimit) + aInFlight->Rows.RecordCount();
                    TPacket loaded;
                    const int limit =
                        static_cast<int>(std::min<qint64>(fetch, std::numeric_limits<int>::max()));
                    load(PacketSelectSql(read.SelectList, read.Table, ctrl, read.Kind, limit), {},
                         loaded.Rows, limit, loaded.Stored);
                    keepRows(loaded, aLimit, *packet);
                }
            }
            packet->Body = PacketBody(*destinoJson, *aObject, packet->Rows, packet->JsonHeader);
            return packet;
        };

        // Packet n goes out on a thread of its own (its curl handle is used there alone, and no
        // error leaves that thread: the future carries it back), while this thread, which alone
        // uses the source connection, reads and encodes packet n+1. Everything else keeps its
        // order: packets go one at a time and in order, n is marked (MarkRowsSent) only once its
        // reply accepted it, and n+1 goes only after that, so Progress, Cancel and Accepted come
        // as they always did, and a refusal, a missing reply or a failed mark leaves n+1 unsent and
        // unmarked.
        //
        // The read ahead must neither take a row of n again nor lose one. n's rows still hold 0,
        // in whatever order the database returns rows, so it reads (its limit + n's rows) and
        // leaves out every row whose key is exactly one of n's keys: at most n's row count of them,
        // unless the key now finds more rows (duplicates in a table without a key constraint),
        // which only makes n+1 smaller. Nothing left out is lost: it still holds 0 and a later
        // read finds it, as changes a writer makes in the meantime (to n's rows or any other).
        // Reading n's rows once more costs as much as reading n+1, so where a key column holds
        // integers the read ahead first leaves out the range of n's values in it (two parameters,
        // whatever the packet size): a packet's keys usually lie together, and rows of the range
        // that n does not hold only wait for a later packet. When that does not give a full
        // packet (keys spread out, the table's end), it reads again as above.
        // The mark of n cannot reach a row of n+1 either: it marks n's keys only, and only where
        // every unsent row under the key is one n carried (a text key equal under the database's
        // collation included). The read ahead counts n's rows as sent, as the read after n's mark
        // would, so the two passes keep their budget; and after a mark that marked nothing and
        // found nothing changed (stuck), the packet read ahead is dropped and read again, so the
        // guard sees the read that follows the mark. A read ahead that fails is read again after
        // the mark too, where its failure ends the table as it always did.
        std::unique_ptr<TPacket> next;
        for (int packet = 1;; ++packet) {
            std::unique_ptr<TPacket> current = std::move(next);
            if (!current) {
                // The first read runs whatever the count said, so a descriptor the source cannot
                // read fails here rather than passing as a table with nothing to send.
                if (packet > 1 && sentRows >= budget) {
                    if (secondPass || packetSize <= 0) {
                        FLeftUnsent = packetSize > 0 ? unsent() : 0;
                        break;
                    }
                    secondPass = true;
                    budget = sentRows + unsent();
                    if (sentRows >= budget)
                        break;
                }
                const int limit = packet == 1
                                      ? packetSize
                                      : static_cast<int>(std::min<qint64>(packetSize, budget - sentRows));
                current = readPacket(limit, nullptr);
                if (current->Rows.IsEmpty())
                    break;
                if (!stuck.isEmpty() && PacketKeys(current->Rows, pks).intersects(stuck))
                    throw Exception(
                        QStringLiteral("No row of the packet could be marked as sent: the key columns (%1) "
                                       "do not find its rows in table %2")
                            .arg(pks.join(QStringLiteral(", ")), table));
            }
            const int rows = current->Rows.RecordCount();
            if (FProgress)
                FProgress(packet, rows);
            if (FCancel && FCancel()) {
                result = false;
                break;
            }
            IRequestPtr request;
            {
                QBuffer stream(&current->Body);
                stream.open(QIODevice::ReadOnly);
                request = PacketRequest(QStringLiteral("replicate"), current->JsonHeader, &stream);
            }
            // The request holds its own copy.
            current->Body = QByteArray();
            std::future<IResponsePtr> exchange =
                std::async(std::launch::async, [request] { return Executed(request, true); });

            if (const qint64 room = budget - sentRows - rows; room > 0) {
                try {
                    next = readPacket(static_cast<int>(std::min<qint64>(packetSize, room)), current.get());
                    if (next->Rows.IsEmpty())
                        next.reset();
                } catch (const std::exception&) {
                    next.reset();
                }
            }

            if (!PacketReply(exchange.get())) {
                result = false;
                break;
            }
            sentRows += rows;
            const TMarkResult marked = MarkRowsSent(aObject, read, current->Rows, &current->Stored);
            stuck = marked.Marked == 0 && marked.Changed == 0 ? marked.MissingKeys : QSet<QByteArray>();
            if (!stuck.isEmpty())
                next.reset();
            if (FAccepted)
                FAccepted(packet, rows);
        }
        return result;
    });
}

TDM::TDeletes TDM::ReplicateDeletes(const TJsonObject* aObject) {
    return Rethrown([&] {
        if (!aObject)
            throw Exception(QStringLiteral("Table descriptor missing"));
        TDeletes result;
        FRejection.clear();
        OpenConnection();
        const QSqlDatabase db = FDConnection->Database();
        if (!DeleteLogExists(db))
            return result;
        const QString table = DescriptorTable(*aObject);
        const qint64 last = LastDeleteSeq(db, table);
        if (last == 0)
            return result;
        if (!FCanDelete) {
            result.Waiting = DeletesAfter(db, table, 0);
            return result;
        }
        const int packetSize = TParamsSrv::New(kSrv)->ReadIni()->QtdRecord();
        const QStringList pks = DescriptorTexts(*aObject, QStringLiteral("pks"));
        TJsonObject headers;
        headers.Put(QStringLiteral("teble_name"), table);
        {
            TJsonArray keyNames;
            for (const QString& pk : pks)
                keyNames.Put(pk);
            headers.Put(QStringLiteral("pks"), keyNames);
            headers.Put(QStringLiteral("fields"), TJsonArray());
        }
        const std::shared_ptr<iParamsDB> destino = TParamsDB::New(kDestino)->ReadIni();
        // The packets' columns are the same for the whole table: typed once, emptied per packet.
        TMemTable keys;
        DeleteKeyColumns(db, FDConnection->TipoSgdb(), table, pks, keys);
        while (packetSize > 0) {
            if (FCancel && FCancel())
                break;
            OpenConnection();
            keys.EmptyDataSet();
            std::vector<qint64> seqs;
            ReadDeletes(FDConnection->Database(), FDConnection->TipoSgdb(), table, last, packetSize, seqs,
                        keys);
            if (seqs.empty())
                break;
            const std::unique_ptr<TJsonObject> reply =
                SendRows(QStringLiteral("delete"), *destino->toJson(), headers, keys);
            if (!reply) {
                result.Accepted = false;
                break;
            }
            const TJsonValue* deleted = reply->Member(QStringLiteral("deleted"));
            result.Deleted += deleted ? deleted->AsInteger() : 0;
            result.Sent += qint64(seqs.size());
            RemoveDeletes(FDConnection->Database(), seqs);
        }
        result.Waiting = DeletesAfter(FDConnection->Database(), table, 0);
        return result;
    });
}

TMarkResult TDM::MarkRowsSent(const TJsonObject* aObject, const TPacketRead& aRead, TDataSet& aQuery,
                              const TStoredRows* aStored) {
    return Rethrown([&] {
        OpenConnection();
        return MarkPacketRows(FDConnection->Database(), aRead, *aObject, FFieldCtrl, aQuery,
                              TMarkMode::SetBased, aStored);
    });
}

void TDM::FDConnectionBeforeConnect() {
    const std::shared_ptr<iParamsDB> origem = TParamsDB::New(kOrigem)->ReadIni();
    if (origem->TipoSgdb() == tpIB || origem->TipoSgdb() == tpMSSQL)
        throw Exception(
            QStringLiteral("Driver %1 not available: the client reads Firebird, PostgreSQL, MySQL and "
                           "SQLite source databases only")
                .arg(origem->Driver()));
    TDbOpenOptions options;
    options.LibPath = origem->LibPath();
    options.ConnectTimeout = kSourceConnectTimeout;
    FDConnection->Open(origem, options);
}

void TDM::OpenConnection() {
    Rethrown([&] {
        if (!FDConnection->Connected())
            FDConnectionBeforeConnect();
    });
}

void TDM::CloseConnection() {
    FDConnection->Close();
}

bool TDM::Connected() const {
    return FDConnection->Connected();
}

QStringList TDM::TableNames() {
    return Rethrown([&] {
        OpenConnection();
        const QSqlDatabase db = FDConnection->Database();
        QStringList names;
        switch (FDConnection->TipoSgdb()) {
        case tpPG:
            // Qt lists every schema's tables unqualified, whoever owns them.
            names = QueryTexts(
                db,
                QStringLiteral("SELECT CASE WHEN n.nspname = current_schema() THEN quote_ident(c.relname) "
                               "ELSE quote_ident(n.nspname) || '.' || quote_ident(c.relname) END "
                               "FROM pg_catalog.pg_class c "
                               "JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
                               "WHERE c.relkind IN ('r', 'p', 'v', 'm', 'f') "
                               "AND pg_catalog.pg_get_userbyid(c.relowner) = current_user "
                               "AND n.nspname <> 'information_schema' AND n.nspname NOT LIKE 'pg\\_%' "
                               "ORDER BY 1"));
            break;
        case tpMySQL:
            names = QueryTexts(
                db, QStringLiteral("SELECT table_name FROM information_schema.tables "
                                   "WHERE table_schema = DATABASE() "
                                   "AND table_type IN ('BASE TABLE', 'VIEW') ORDER BY table_name"));
            for (QString& name : names)
                name = WrittenName(tpMySQL, name);
            break;
        case tpFB:
        case tpIB:
            // Qt lists every user's tables; only the connected user's own are wanted.
            names = QueryTexts(db, QStringLiteral("SELECT TRIM(RDB$RELATION_NAME) FROM RDB$RELATIONS "
                                                  "WHERE COALESCE(RDB$SYSTEM_FLAG, 0) = 0 "
                                                  "AND TRIM(RDB$OWNER_NAME) = CURRENT_USER ORDER BY 1"));
            for (QString& name : names)
                name = WrittenName(tpFB, name);
            break;
        default:
            names = db.tables(QSql::Tables) + db.tables(QSql::Views);
            // SQLite's own tables (sqlite_sequence, sqlite_stat1 ...) are listed by the driver.
            names.removeIf([](const QString& aName) {
                return AsciiEqualNoCase(QStringView(aName).left(7), u"sqlite_");
            });
            names.sort(Qt::CaseInsensitive);
            for (QString& name : names)
                name = WrittenName(tpSQLite, name);
            break;
        }
        return names;
    });
}

QStringList TDM::PrimaryKey(const QString& aTable) {
    return Rethrown([&] {
        OpenConnection();
        QStringList names = client::PrimaryKey(FDConnection->Database(), FDConnection->TipoSgdb(), aTable);
        for (QString& name : names)
            name = WrittenName(FDConnection->TipoSgdb(), name);
        return names;
    });
}

QStringList TDM::FieldNames(const QString& aTable) {
    return Rethrown([&] {
        OpenConnection();
        const TTipoSgdb kind = FDConnection->TipoSgdb();
        QSqlQuery query(FDConnection->Database());
        QStringList names;
        // A table the source lacks has no fields, as the driver's own listing says.
        if (!query.exec(QStringLiteral("SELECT * FROM %1 WHERE 1 = 0").arg(SqlName(kind, aTable))))
            return names;
        const QSqlRecord record = query.record();
        for (int i = 0; i < record.count(); ++i)
            names << WrittenName(kind, record.fieldName(i));
        return names;
    });
}

} // namespace kolvane::client
