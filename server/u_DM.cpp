#include "server/u_DM.h"

#include "common/core/Exception.h"
#include "common/database/u_DbConnection.h"
#include "common/dataset/dataset.h"
#include "common/dataset/dataset_stream.h"
#include "common/dataset_converter/dataset_converter.h"
#include "common/json/json.h"
#include "common/u_ParamsDB/u_ParamsDB.h"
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

// {"success": aSuccess, "message": aMessage}, written by the JSON model.
QString ResultReply(bool aSuccess, const QString& aMessage) {
    TJsonObject reply;
    reply.Put(QStringLiteral("success"), aSuccess);
    reply.Put(QStringLiteral("message"), aMessage);
    return reply.Stringify();
}

[[noreturn]] void RaiseSqlError(const QSqlError& aError) {
    QString text = SqlErrorText(aError);
    if (text.isEmpty())
        text = QStringLiteral("Unknown database error");
    throw Exception(text);
}

// A text counts as a JSON object's text when, trimmed, it has at least two
// characters, "{" first and "}" last.
bool LooksLikeJsonObject(const QString& aText) {
    const QString text = aText.trimmed();
    return text.size() >= 2 && text.front() == u'{' && text.back() == u'}';
}

// The value of member aName (any case), or nullptr when the object has none.
TJsonValue* Member(TJsonObject& aObject, const QString& aName) {
    const int index = aObject.Find(aName);
    return index < 0 ? nullptr : aObject.Items(index)->Value();
}

// Reads a list of column names; nullopt when the member is missing, is not an
// array, or holds anything but valid identifiers.
std::optional<QStringList> NameList(TJsonObject& aDescriptor, const QString& aName) {
    TJsonValue* value = Member(aDescriptor, aName);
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
    const TJsonValue* name = Member(aHeaders, QStringLiteral("teble_name"));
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
    TJsonValue* value = aObject ? Member(*aObject, aName) : nullptr;
    return value ? value->AsArray() : &aEmpty;
}

// JSON mode: columns from "replicate"."structure", rows from "replicate"."data",
// refused beyond aLimits before the rows are converted.
void LoadJsonRows(TJsonObject& aDocument, TMemTable& aRows, const TPacketLimits& aLimits) {
    TJsonValue* replicate = Member(aDocument, QStringLiteral("replicate"));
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

// Value of aField in the current row, typed for binding. A NULL stays a typed null.
QVariant BindValue(const TField& aField, TTipoSgdb aKind) {
    if (aField.Storage() == TFieldStorage::DataSet)
        throw Exception(
            QStringLiteral("Field '%1' holds a nested dataset, which cannot be written to a table")
                .arg(aField.FieldName()));
    QVariant value = aField.AsVariant();
    if (aField.Storage() == TFieldStorage::DateTime && !value.isNull()) {
        // Date-times carry their clock time. The PostgreSQL driver would send a
        // QDateTime as a UTC instant (shifted by the session's time zone on the
        // way into a timestamp column) and the SQLite driver would append "Z":
        // both get the plain clock time as text instead.
        if (aKind == tpPG || aKind == tpSQLite) {
            const QDateTime dt = value.toDateTime();
            return QVariant(dt.date().toString(Qt::ISODate) + u' ' +
                            dt.time().toString(QStringLiteral("HH:mm:ss.zzz")));
        }
    }
    return value;
}

// A statement of the packet application, prepared once per packet (again after
// aExecutionsPerPrepare executions when that is not 0) and bound from the
// current row for every execution. Its parameters are resolved to
// packet columns when it is created, so a missing column fails before any
// statement runs.
class TPacketStatement {
public:
    TPacketStatement(const QSqlDatabase& aDb, TPacketSQL aSql, TMemTable& aRows, TTipoSgdb aKind,
                     int aExecutionsPerPrepare)
        : FQuery(aDb), FSql(std::move(aSql)), FKind(aKind), FExecutionsPerPrepare(aExecutionsPerPrepare) {
        FFields.reserve(static_cast<size_t>(FSql.Params.size()));
        for (const QString& name : FSql.Params)
            FFields.push_back(&aRows.FieldByName(name));
        FQuery.setForwardOnly(true);
    }

    // Binds the current row's values in parameter order and executes.
    void Exec() {
        if (!FPrepared || (FExecutionsPerPrepare > 0 && FExecutions == FExecutionsPerPrepare)) {
            if (!FQuery.prepare(FSql.Positional))
                RaiseSqlError(FQuery.lastError());
            FPrepared = true;
            FExecutions = 0;
        }
        ++FExecutions;
        for (size_t i = 0; i < FFields.size(); ++i)
            FQuery.bindValue(static_cast<int>(i), BindValue(*FFields[i], FKind));
        // The Firebird driver can report success for an error raised while
        // committing the statement's work: lastError() tells.
        if (!FQuery.exec() || FQuery.lastError().isValid())
            RaiseSqlError(FQuery.lastError());
    }

    QSqlQuery& Query() { return FQuery; }

private:
    QSqlQuery FQuery;
    TPacketSQL FSql;
    TTipoSgdb FKind;
    std::vector<TField*> FFields;
    bool FPrepared = false;
    int FExecutionsPerPrepare = 0;
    int FExecutions = 0;
};

// True when the destination holds a row with the current row's key.
bool recordExists(TPacketStatement& aLookup) {
    aLookup.Exec();
    QSqlQuery& query = aLookup.Query();
    const bool found = query.next();
    if (!found && query.lastError().isValid())
        RaiseSqlError(query.lastError());
    // Release the result so the statement can run again and the transaction can commit.
    query.finish();
    return found;
}

// Rolls the transaction back unless it was committed.
class TTransaction {
public:
    explicit TTransaction(QSqlDatabase aDb) : FDb(std::move(aDb)) {
        if (!FDb.transaction())
            RaiseSqlError(FDb.lastError());
        FActive = true;
    }
    ~TTransaction() { Rollback(); }
    TTransaction(const TTransaction&) = delete;
    TTransaction& operator=(const TTransaction&) = delete;

    void Commit() {
        FActive = false; // a failed commit is not retried; the connection closes with the session
        if (!FDb.commit())
            RaiseSqlError(FDb.lastError());
    }
    void Rollback() {
        if (FActive)
            FDb.rollback();
        FActive = false;
    }

private:
    QSqlDatabase FDb;
    bool FActive = false;
};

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

        TJsonValue* params = Member(document, QStringLiteral("params"));
        if (!params)
            throw Exception(kParamsNotFound);
        TJsonValue* headers = Member(document, QStringLiteral("headers"));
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
    const QSqlDatabase db = FDConnection->Database();
    const TTipoSgdb kind = FDConnection->TipoSgdb();
    const int perPrepare = FDConnection->ExecutionsPerPrepare();

    TTransaction transaction(db);
    // Every parameter is resolved to a packet column before anything runs:
    // the key lookup's first, then the write statements'.
    auto lookup = std::make_unique<TPacketStatement>(db, getLookupSQL(aTable), aRows, kind, perPrepare);
    auto update = std::make_unique<TPacketStatement>(db, getUpdateSQL(aTable), aRows, kind, perPrepare);
    auto insert = std::make_unique<TPacketStatement>(db, getInsertSQL(aTable), aRows, kind, perPrepare);
    try {
        // The lookup runs inside the transaction, so a key repeated in the packet
        // finds the row its first occurrence inserted.
        for (aRows.First(); !aRows.Eof(); aRows.Next()) {
            if (recordExists(*lookup))
                update->Exec();
            else
                insert->Exec();
        }
    } catch (...) {
        // Roll back before the statements are released: PostgreSQL frees a
        // prepared statement only outside a failed transaction.
        transaction.Rollback();
        throw;
    }
    // Statements end before the commit: SQLite refuses to commit under a running statement.
    lookup.reset();
    update.reset();
    insert.reset();
    // A client that has gone away will never mark the packet as sent and sends it again later.
    if (!PeerStillConnected())
        throw Exception(QStringLiteral("The client closed the connection; the packet was rolled back"));
    transaction.Commit();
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
