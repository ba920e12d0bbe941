#include "client/engine/u_DM.h"
#include "client/engine/u_KeyCheck.h"

#include "client/engine/delete_log.h"
#include "client/engine/packet_mark.h"

#include "client/engine/rest_request.h"
#include "client/engine/u_JsonCfg.h"
#include "client/engine/u_ParamsSrv.h"
#include "common/core/Exception.h"
#include "common/core/ascii.h"
#include "common/core/excerpt.h"
#include "common/core/u_Consts.h"
#include "common/database/sql_names.h"
#include "common/database/u_DbConnection.h"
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

// One server call: settings "srv", the address Host + "/" + route (the host text as stored),
// basic credentials and content type, then the call's own header and body (aPrepare) and the verb.
// The reply object when the status is 200 with a body that is not blank; nullptr for any other
// status except 401, which fails with "Não autorizado!". A server that cannot be reached, or refuses
// the login, fails with an EServerCallError of the server's side.
// A reply that is not a 200 with a body (other than 401) yields nullptr; aRejection, when given,
// then receives its HTTP status and reason phrase, and the server's own reason when its body
// gives one.
std::unique_ptr<TJsonObject> CallServer(const QString& aRoute, const QString& aContentType, bool aPost,
                                        const std::function<void(const IRequestPtr&)>& aPrepare,
                                        QString* aRejection = nullptr) {
    const iParamsSrvPtr srv = TParamsSrv::New(kSrv)->ReadIni();
    const IRequestPtr request = TRequest::New()
                                    ->BaseURL(srv->Host() + u'/' + aRoute)
                                    ->BasicAuthentication(srv->User(), srv->Password())
                                    ->ContentType(aContentType)
                                    ->CaFile(srv->CaFile());
    aPrepare(request);
    IResponsePtr response;
    try {
        response = aPost ? request->Post() : request->Get();
    } catch (const std::exception& e) {
        throw EServerCallError(TSide::Server, ErrorMessage(e));
    }
    if (response->StatusCode() == 200) {
        const QString content = response->Content();
        if (!content.trimmed().isEmpty()) {
            auto reply = std::make_unique<TJsonObject>();
            reply->Parse(content);
            return reply;
        }
    }
    if (response->StatusCode() == 401)
        throw EServerCallError(TSide::Server, QStringLiteral("Não autorizado!"));
    if (aRejection) {
        *aRejection =
            QStringLiteral("HTTP %1 %2").arg(response->StatusCode()).arg(response->StatusText()).trimmed();
        if (response->StatusCode() == 200) {
            *aRejection += QStringLiteral(" with an empty reply");
        } else if (const QString reason = ServerReason(response->Content()); !reason.isEmpty()) {
            *aRejection += QStringLiteral(": ") + reason;
        }
    }
    return nullptr;
}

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
                        TTipoSgdb aTipoSgdb, int aPacketSize) {
    QStringList lines;
    lines << QStringLiteral("SELECT %1 FROM %2").arg(aFields, aTable);
    lines << QStringLiteral(" WHERE %1 = 0").arg(aFieldCtrl);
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
    return Rethrown([&] {
        auto reply = CallServer(
            aRoute, QStringLiteral("application/octet-stream"), true,
            [&](const IRequestPtr& aRequest) {
                // Left out when blank: that is how a JSON-mode packet goes.
                aRequest->AddHeader(QStringLiteral("x-request"), aJsonHeader, {poDoNotEncode});
                aRequest->AddBody(aStream, false);
            },
            &FRejection);
        if (reply)
            ResultAccepted(*reply);
        return reply;
    });
}

std::unique_ptr<TJsonObject> TDM::SendRows(const QString& aRoute, const TJsonObject& aParams,
                                           const TJsonObject& aHeaders, TMemTable& aRows) {
    TJsonObject document;
    aRows.First();
    document.Put(QStringLiteral("params"), aParams);
    document.Put(QStringLiteral("headers"), aHeaders);
    // A header the server cannot read (a wide table) sends this packet in JSON mode.
    const QString header = FBinaryRequest ? document.Stringify() : QString();
    if (FBinaryRequest && FitsInXRequest(header)) {
        QByteArray bytes = WriteDataSetStream(aRows);
        QBuffer stream(&bytes);
        stream.open(QIODevice::ReadOnly);
        return SendPacket(aRoute, header, &stream);
    }
    TJsonObject* replicate = document.Put(QStringLiteral("replicate"), TJsonObject())->AsObject();
    {
        const auto converter = TConverter::New()->ForDataSet(&aRows);
        replicate->Put(QStringLiteral("structure"), *converter->FieldsToStructure());
    }
    {
        const auto converter = TConverter::New()->ForDataSet(&aRows);
        replicate->Put(QStringLiteral("data"), *converter->RecordsToArray());
    }
    // The writer escapes every character above 127, so Latin-1 bytes are the 7-bit text.
    QByteArray bytes = document.Stringify().toLatin1();
    // Only the text copy is held while waiting for the reply.
    document.Clear();
    QBuffer stream(&bytes);
    stream.open(QIODevice::ReadOnly);
    return SendPacket(aRoute, QString(), &stream);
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

        for (int packet = 1;; ++packet) {
            // The first read runs whatever the count said, so a descriptor the source cannot read
            // fails here rather than passing as a table with nothing to send.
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
            const int limit =
                packet == 1 ? packetSize : static_cast<int>(std::min<qint64>(packetSize, budget - sentRows));
            // Each read runs the same statement again: every packet holds only rows not yet marked.
            const QString sql = PacketSelectSql(read.SelectList, read.Table, ctrl, read.Kind, limit);
            TMemTable rows;
            {
                OpenConnection();
                QSqlQuery query(FDConnection->Database());
                query.setForwardOnly(true);
                query.setNumericalPrecisionPolicy(QSql::HighPrecision);
                if (!query.exec(sql))
                    RaiseSqlError(query.lastError());
                LoadFromQuery(query, rows, options);
                // The query ends here: its read transaction must not outlive the packet, or the
                // next read would not see this packet's marks.
            }
            if (rows.IsEmpty())
                break;
            if (!stuck.isEmpty() && PacketKeys(rows, pks).intersects(stuck))
                throw Exception(
                    QStringLiteral("No row of the packet could be marked as sent: the key columns (%1) do "
                                   "not find its rows in table %2")
                        .arg(pks.join(QStringLiteral(", ")), table));

            if (FProgress)
                FProgress(packet, rows.RecordCount());
            if (FCancel && FCancel()) {
                result = false;
                break;
            }
            const bool accepted =
                SendRows(QStringLiteral("replicate"), *destinoJson, *aObject, rows) != nullptr;
            if (!accepted) {
                result = false;
                break;
            }
            sentRows += rows.RecordCount();
            const TMarkResult marked = MarkRowsSent(aObject, read, rows);
            stuck = marked.Marked == 0 && marked.Changed == 0 ? marked.MissingKeys : QSet<QByteArray>();
            if (FAccepted)
                FAccepted(packet, rows.RecordCount());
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

TMarkResult TDM::MarkRowsSent(const TJsonObject* aObject, const TPacketRead& aRead, TDataSet& aQuery) {
    return Rethrown([&] {
        OpenConnection();
        return MarkPacketRows(FDConnection->Database(), aRead, *aObject, FFieldCtrl, aQuery,
                              TMarkMode::SetBased);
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
