#include "client/engine/u_DM.h"
#include "client/engine/u_KeyCheck.h"

#include "client/engine/rest_request.h"
#include "client/engine/u_JsonCfg.h"
#include "client/engine/u_ParamsSrv.h"
#include "common/core/Exception.h"
#include "common/core/u_Consts.h"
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

// One server call: settings "srv", the address Host + "/" + route (the host text as stored),
// basic credentials and content type, then the call's own header and body (aPrepare) and the verb.
// The reply object when the status is 200 with a body that is not blank; nullptr for any other
// status except 401, which fails with "Não autorizado!".
// A reply that is not a 200 with a body (other than 401) yields nullptr; aRejection, when given,
// then receives its HTTP status and reason phrase.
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
    const IResponsePtr response = aPost ? request->Post() : request->Get();
    if (response->StatusCode() == 200) {
        const QString content = response->Content();
        if (!content.trimmed().isEmpty()) {
            auto reply = std::make_unique<TJsonObject>();
            reply->Parse(content);
            return reply;
        }
    }
    if (response->StatusCode() == 401)
        throw Exception(QStringLiteral("Não autorizado!"));
    if (aRejection) {
        *aRejection =
            QStringLiteral("HTTP %1 %2").arg(response->StatusCode()).arg(response->StatusText()).trimmed();
        if (response->StatusCode() == 200)
            *aRejection += QStringLiteral(" with an empty reply");
    }
    return nullptr;
}

// A result reply: true for "success" true; a refusal fails with the reply's "message".
bool ResultAccepted(const TJsonObject& aReply) {
    if (!MemberBoolean(aReply, QStringLiteral("success")))
        throw Exception(MemberText(aReply, QStringLiteral("message")));
    return true;
}

bool IsPlainIdentifier(const QString& aName, bool aUpperCaseOnly) {
    static const QRegularExpression lower(QStringLiteral("^[A-Za-z_][A-Za-z0-9_$]*$"));
    static const QRegularExpression upper(QStringLiteral("^[A-Z_][A-Z0-9_$]*$"));
    return (aUpperCaseOnly ? upper : lower).match(aName).hasMatch();
}

QString QuoteIdentifier(const QString& aName) {
    QString quoted = aName;
    quoted.replace(u'"', QStringLiteral("\"\""));
    return u'"' + quoted + u'"';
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

QString MarkRowsSql(const TJsonObject& aObject, const QString& aFieldCtrl) {
    QString condition;
    for (const QString& pk : DescriptorTexts(aObject, QStringLiteral("pks"))) {
        if (!condition.isEmpty())
            condition += QStringLiteral(" AND ");
        condition = QStringLiteral("%1 %2 = ?").arg(condition, pk.toLower());
    }
    return QStringLiteral("UPDATE %1 SET %2 = 1 WHERE %3")
        .arg(DescriptorTable(aObject).toLower(), aFieldCtrl, condition);
}

QString MarkChunkSql(const TJsonObject& aObject, const QString& aFieldCtrl, int aRows) {
    const QStringList pks = DescriptorTexts(aObject, QStringLiteral("pks"));
    QString condition;
    if (pks.size() == 1) {
        condition = pks[0].toLower() + QStringLiteral(" IN (");
        for (int r = 0; r < aRows; ++r)
            condition += r == 0 ? QStringLiteral("?") : QStringLiteral(", ?");
        condition += u')';
    } else {
        QString row;
        for (const QString& pk : pks)
            row +=
                (row.isEmpty() ? QString() : QStringLiteral(" AND ")) + pk.toLower() + QStringLiteral(" = ?");
        for (int r = 0; r < aRows; ++r)
            condition += (r == 0 ? QStringLiteral("(") : QStringLiteral(" OR (")) + row + u')';
    }
    return QStringLiteral("UPDATE %1 SET %2 = 1 WHERE %3")
        .arg(DescriptorTable(aObject).toLower(), aFieldCtrl, condition);
}

int MarkChunkRows(int aKeyCount) {
    // One key: an IN list (Firebird takes at most 1,500 items). Several: an OR of key
    // conditions, kept short so no kind meets its limit on expression depth or parameters.
    return aKeyCount <= 1 ? 500 : 100;
}

int MarkPacketRows(const QSqlDatabase& aDatabase, const TJsonObject& aObject, const QString& aFieldCtrl,
                   TDataSet& aRows, TMarkMode aMode) {
    const QStringList pks = DescriptorTexts(aObject, QStringLiteral("pks"));
    // Every key column must be in the packet before any row is touched.
    std::vector<TField*> keys;
    for (const QString& pk : pks)
        keys.push_back(&aRows.FieldByName(pk));
    if (aRows.IsEmpty())
        return 0;

    QSqlDatabase db = aDatabase;
    if (!db.transaction())
        RaiseSqlError(db.lastError());
    int marked = 0;
    // Statements outlive a rollback: PostgreSQL frees a prepared statement only outside a failed
    // transaction.
    std::optional<QSqlQuery> full;
    std::optional<QSqlQuery> last;
    try {
        // The key values of every row, in packet order.
        std::vector<QVariant> values;
        values.reserve(static_cast<size_t>(aRows.RecordCount()) * keys.size());
        for (aRows.First(); !aRows.Eof(); aRows.Next())
            for (TField* key : keys)
                values.push_back(key->AsVariant());
        const int rows = aRows.RecordCount();
        const int perChunk = aMode == TMarkMode::PerRow ? 1 : MarkChunkRows(static_cast<int>(keys.size()));
        const auto run = [&](QSqlQuery& aQuery, int aFirst, int aCount) {
            int p = 0;
            for (int r = aFirst; r < aFirst + aCount; ++r)
                for (size_t k = 0; k < keys.size(); ++k)
                    aQuery.bindValue(p++, values[static_cast<size_t>(r) * keys.size() + k]);
            // The Firebird driver can report success for an error it met, which only lastError() shows.
            if (!aQuery.exec() || aQuery.lastError().isValid())
                RaiseSqlError(aQuery.lastError());
            marked += std::max(aQuery.numRowsAffected(), 0);
        };
        // Full chunks share one prepared statement; the rest has its own.
        const int fullChunks = rows / perChunk;
        if (fullChunks > 0) {
            const QString sql = aMode == TMarkMode::PerRow ? MarkRowsSql(aObject, aFieldCtrl)
                                                           : MarkChunkSql(aObject, aFieldCtrl, perChunk);
            full.emplace(db);
            if (!full->prepare(sql))
                RaiseSqlError(full->lastError());
            for (int c = 0; c < fullChunks; ++c)
                run(*full, c * perChunk, perChunk);
        }
        const int rest = rows % perChunk;
        if (rest > 0) {
            last.emplace(db);
            if (!last->prepare(MarkChunkSql(aObject, aFieldCtrl, rest)))
                RaiseSqlError(last->lastError());
            run(*last, fullChunks * perChunk, rest);
        }
        full.reset();
        last.reset();
        if (!db.commit())
            RaiseSqlError(db.lastError());
    } catch (...) {
        // A packet is marked whole or not at all: unmarked, it is sent again and the
        // server's update-or-insert absorbs it.
        db.rollback();
        throw;
    }
    return marked;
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

void TDM::checkRequest() {
    // A probe that fails in any way leaves the JSON mode in force.
    FBinaryRequest = false;
    Rethrown([&] {
        const auto reply = CallServer(QStringLiteral("checkrequest"), QStringLiteral("application/json"),
                                      false, [](const IRequestPtr& aRequest) {
                                          aRequest->AddHeader(QStringLiteral("x-request"),
                                                              QStringLiteral("x-request"), {poDoNotEncode});
                                      });
        if (reply)
            FBinaryRequest = MemberBoolean(*reply, QStringLiteral("can_header")) &&
                             MemberText(*reply, QStringLiteral("ide")).toUpper() == IdeName().toUpper();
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

bool TDM::SendPacket(const QString& aJsonHeader, QIODevice* aStream) {
    return Rethrown([&] {
        const auto reply = CallServer(
            QStringLiteral("replicate"), QStringLiteral("application/octet-stream"), true,
            [&](const IRequestPtr& aRequest) {
                // Left out when blank: that is how a JSON-mode packet goes.
                aRequest->AddHeader(QStringLiteral("x-request"), aJsonHeader, {poDoNotEncode});
                aRequest->AddBody(aStream, false);
            },
            &FRejection);
        return reply ? ResultAccepted(*reply) : false;
    });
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
        TQueryLoadOptions options;
        options.SourceTable = table;
        OpenConnection();
        // Date-times and times are read as text, which keeps their microseconds.
        const QString fields = PreciseSelectList(FDConnection->Database(), table,
                                                 DescriptorTexts(*aObject, QStringLiteral("pks")) +
                                                     DescriptorTexts(*aObject, QStringLiteral("fields")),
                                                 options);
        // Each read runs the same statement again: every packet holds only rows not yet marked.
        const QString sql = PacketSelectSql(fields, table, FFieldCtrl,
                                            TParamsDB::New(kOrigem)->ReadIni()->TipoSgdb(), packetSize);
        // Every packet carries the same destination parameters; they are read once.
        const std::shared_ptr<iParamsDB> destino = TParamsDB::New(kDestino)->ReadIni();
        const TJsonObject* destinoJson = destino->toJson();
        TJsonObject document;

        for (int packet = 1;; ++packet) {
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

            document.Clear();
            if (FProgress)
                FProgress(packet, rows.RecordCount());
            if (FCancel && FCancel()) {
                result = false;
                break;
            }
            rows.First();
            document.Put(QStringLiteral("params"), *destinoJson);
            document.Put(QStringLiteral("headers"), *aObject);

            bool accepted = false;
            // A header the server cannot read (a wide table) sends this packet in JSON mode.
            const QString header = FBinaryRequest ? document.Stringify() : QString();
            if (FBinaryRequest && FitsInXRequest(header)) {
                QByteArray bytes = WriteDataSetStream(rows);
                QBuffer stream(&bytes);
                stream.open(QIODevice::ReadOnly);
                accepted = SendPacket(header, &stream);
            } else {
                TJsonObject* replicate = document.Put(QStringLiteral("replicate"), TJsonObject())->AsObject();
                {
                    const auto converter = TConverter::New()->ForDataSet(&rows);
                    replicate->Put(QStringLiteral("structure"), *converter->FieldsToStructure());
                }
                {
                    const auto converter = TConverter::New()->ForDataSet(&rows);
                    replicate->Put(QStringLiteral("data"), *converter->RecordsToArray());
                }
                // The writer escapes every character above 127, so Latin-1 bytes are the 7-bit text.
                QByteArray bytes = document.Stringify().toLatin1();
                // Only the text copy is held while waiting for the reply.
                document.Clear();
                QBuffer stream(&bytes);
                stream.open(QIODevice::ReadOnly);
                accepted = SendPacket(QString(), &stream);
            }

            if (!accepted) {
                result = false;
                break;
            }
            MarkRowsSent(aObject, rows);
        }
        return result;
    });
}

void TDM::MarkRowsSent(const TJsonObject* aObject, TDataSet& aQuery) {
    Rethrown([&] {
        const int marked =
            MarkPacketRows(FDConnection->Database(), *aObject, FFieldCtrl, aQuery, TMarkMode::SetBased);
        // Rows whose keys find nothing stay unsent and would make up the next packet again: a
        // packet of which no row could be marked would be sent for ever.
        if (marked == 0 && !aQuery.IsEmpty())
            throw Exception(
                QStringLiteral("No row of the packet could be marked as sent: the key columns (%1) do "
                               "not find its rows in table %2")
                    .arg(DescriptorTexts(*aObject, QStringLiteral("pks")).join(QStringLiteral(", ")),
                         DescriptorTable(*aObject)));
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
            break;
        case tpFB:
        case tpIB:
            // Qt lists every user's tables; only the connected user's own are wanted.
            names = QueryTexts(db, QStringLiteral("SELECT TRIM(RDB$RELATION_NAME) FROM RDB$RELATIONS "
                                                  "WHERE COALESCE(RDB$SYSTEM_FLAG, 0) = 0 "
                                                  "AND TRIM(RDB$OWNER_NAME) = CURRENT_USER ORDER BY 1"));
            for (QString& name : names) {
                if (!IsPlainIdentifier(name, true))
                    name = QuoteIdentifier(name);
            }
            break;
        default:
            names = db.tables(QSql::Tables) + db.tables(QSql::Views);
            // SQLite's own tables (sqlite_sequence, sqlite_stat1 ...) are listed by the driver.
            names.removeIf(
                [](const QString& aName) { return aName.startsWith(u"sqlite_", Qt::CaseInsensitive); });
            names.sort(Qt::CaseInsensitive);
            for (QString& name : names) {
                if (!IsPlainIdentifier(name, false))
                    name = QuoteIdentifier(name);
            }
            break;
        }
        return names;
    });
}

QStringList TDM::PrimaryKey(const QString& aTable) {
    return Rethrown([&] {
        OpenConnection();
        return client::PrimaryKey(FDConnection->Database(), FDConnection->TipoSgdb(), aTable);
    });
}

QStringList TDM::FieldNames(const QString& aTable) {
    return Rethrown([&] {
        OpenConnection();
        const QSqlRecord record = FDConnection->Database().record(aTable);
        QStringList names;
        for (int i = 0; i < record.count(); ++i)
            names << record.fieldName(i);
        return names;
    });
}

} // namespace kolvane::client
