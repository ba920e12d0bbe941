/*
 * Support code for tests that send requests to the server and compare what reaches a destination
 * database. A typical run creates a TDestination, names a table through it, fills a packet from
 * MakeItem and ItemsTable, posts it with SendPacket, checks the reply with a parse helper and
 * reads the rows back with ReadItems. Expectations inside the helpers are nonfatal, so a helper
 * still returns a value after a failed check and the test goes on. TServerIni changes settings
 * shared by the whole process and puts them back to the defaults when it is destroyed.
 */
#include "tests/server_db/server_db_support.h"

#include "common/core/Exception.h"
#include "common/core/app_paths.h"
#include "common/dataset/dataset_stream.h"
#include "common/dataset_converter/dataset_converter.h"
#include "server/server_settings.h"

#include <QFile>

#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <ostream>

namespace kolvane::server::testing {

namespace {

// Date and time are formatted apart so that the milliseconds are kept and no zone suffix appears:
// 2024-03-10 02:30:15.250, not the "T" and "Z" form Qt gives a whole UTC date-time.
QString TimestampText(const QDateTime& aValue) {
    return aValue.date().toString(Qt::ISODate) + u' ' +
           aValue.time().toString(QStringLiteral("HH:mm:ss.zzz"));
}

} // namespace

// The headers are taken by value, so the additions never reach the caller's list. Credentials are
// appended here; a caller that passes its own Authorization header would send two. An empty
// aContentType sends no Content-Type header.
THttpReply Post(const QByteArray& aPath, const QByteArray& aBody,
                std::vector<std::pair<QByteArray, QByteArray>> aHeaders, const QByteArray& aContentType) {
    aHeaders.emplace_back("Authorization", BasicAuth("qorvu", "qorvu"));
    if (!aContentType.isEmpty())
        aHeaders.emplace_back("Content-Type", aContentType);
    return HttpRequest(ServerPort(), "POST", aPath, aHeaders, aBody);
}

THttpReply Get(const QByteArray& aPath, std::vector<std::pair<QByteArray, QByteArray>> aHeaders) {
    aHeaders.emplace_back("Authorization", BasicAuth("qorvu", "qorvu"));
    return HttpRequest(ServerPort(), "GET", aPath, aHeaders);
}

// Turns a result set into text lines that two databases can be compared by. A row holding 1, NULL
// and the bytes 00 ff becomes "1|<null>|00ff", so null stays distinct from an empty string. A
// failing query records a test failure and gives an empty list.
QStringList SortedRows(const QSqlDatabase& aDb, const QString& aSql) {
    QSqlQuery query(aDb);
    query.setForwardOnly(true);
    EXPECT_TRUE(query.exec(aSql)) << query.lastError().text().toStdString();
    QStringList rows;
    // record() asks the Firebird driver for the columns anew each time: once is enough.
    const int columns = query.record().count();
    while (query.next()) {
        QStringList cells;
        for (int c = 0; c < columns; ++c) {
            const QVariant v = query.value(c);
            cells << (v.isNull()                            ? QStringLiteral("<null>")
                      : v.typeId() == QMetaType::QByteArray ? QString::fromLatin1(v.toByteArray().toHex())
                                                            : v.toString());
        }
        rows << cells.join(u'|');
    }
    // The order is that of text, not of numbers: "10|a" comes before "2|a". An expected list must
    // be sorted the same way.
    rows.sort();
    return rows;
}

// Returns the message of the exception raised while reading the stream, or an empty string when it
// reads to the end without one.
QString StreamReadError(const QByteArray& aStream) {
    try {
        TMemTable whole;
        ReadDataSetStream(aStream, whole);
    } catch (const std::exception& e) {
        return ErrorMessage(e);
    }
    return QString();
}

QString ConversionError(TJsonArray* aStructure, TJsonArray* aData) {
    try {
        TMemTable whole;
        // The fields must be built first, since the records are then appended to that same table.
        // An error in either step ends up as the returned message.
        TConverter::New()->ForJson(aStructure)->BuildFields(&whole);
        TConverter::New()->ForJson(aData)->AppendRecords(&whole);
    } catch (const std::exception& e) {
        return ErrorMessage(e);
    }
    return QString();
}

// Expects status 200 and exactly two members, "success" then "message", in that order. If parsing
// throws, the failure is recorded with the body, and the result keeps whatever was read before the
// throw.
TResult ParseResult(const THttpReply& aReply) {
    TResult result;
    EXPECT_EQ(aReply.Status, 200) << aReply.Body.toStdString();
    EXPECT_EQ(aReply.Header("Content-Type"), "application/json");
    try {
        TJsonObject reply;
        reply.Parse(QString::fromUtf8(aReply.Body));
        EXPECT_EQ(reply.Count(), 2) << aReply.Body.toStdString();
        EXPECT_EQ(reply.Items(0)->Name(), "success");
        EXPECT_EQ(reply.Items(1)->Name(), "message");
        result.Success = reply.Values(QStringLiteral("success"))->AsBoolean();
        result.Message = reply.Values(QStringLiteral("message"))->AsString();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "reply is not a result reply: " << aReply.Body.toStdString() << " (" << e.what()
                      << ")";
    }
    return result;
}

TDeleteResult ParseDeleteResult(const THttpReply& aReply) {
    TDeleteResult result;
    EXPECT_EQ(aReply.Status, 200) << aReply.Body.toStdString();
    EXPECT_EQ(aReply.Header("Content-Type"), "application/json");
    try {
        TJsonObject reply;
        reply.Parse(QString::fromUtf8(aReply.Body));
        // Read before the count is checked, because the expected count depends on it: three
        // members for a success, which adds "deleted", and two for a failure.
        result.Success = reply.Values(QStringLiteral("success"))->AsBoolean();
        EXPECT_EQ(reply.Count(), result.Success ? 3 : 2) << aReply.Body.toStdString();
        EXPECT_EQ(reply.Items(0)->Name(), "success");
        EXPECT_EQ(reply.Items(1)->Name(), "message");
        result.Message = reply.Values(QStringLiteral("message"))->AsString();
        // Without a third member, Deleted keeps its initial value. The type check catches a count
        // sent as a string, which a plain value comparison could miss.
        if (reply.Count() > 2) {
            EXPECT_EQ(reply.Items(2)->Name(), "deleted");
            EXPECT_EQ(reply.Items(2)->Value()->ValueType(), jvInteger) << aReply.Body.toStdString();
            result.Deleted = reply.Items(2)->Value()->AsInteger();
        }
    } catch (const std::exception& e) {
        ADD_FAILURE() << "reply is not a delete reply: " << aReply.Body.toStdString() << " (" << e.what()
                      << ")";
    }
    return result;
}

// ---- destinations ---------------------------------------------------------------------------

namespace {

// The test server behind a server kind; InterBase destinations use the Firebird server.
testsupport::TTestServer ServerOf(TDestKind aKind) {
    switch (aKind) {
    case TDestKind::PG:
        return testsupport::TTestServer::PG;
    case TDestKind::MySQL:
        return testsupport::TTestServer::MySQL;
    // SQLite would land here as well, so a caller has to deal with it first, as DestName does.
    default:
        return testsupport::TTestServer::FB;
    }
}

} // namespace

// InterBase keeps its own value here although it shares the Firebird test server. The switch has
// no default, which lets a compiler warn when a new kind is added but not handled.
TTipoSgdb DestTipo(TDestKind aKind) {
    switch (aKind) {
    case TDestKind::PG:
        return tpPG;
    case TDestKind::MySQL:
        return tpMySQL;
    case TDestKind::FB:
        return tpFB;
    case TDestKind::IB:
        return tpIB;
    case TDestKind::SQLite:
        break;
    }
    return tpSQLite;
}

QString DestName(TDestKind aKind) {
    switch (aKind) {
    case TDestKind::SQLite:
        return QStringLiteral("SQLite");
    // Named here because ServerOf would turn it into Firebird, and the two kinds could not be told
    // apart in test output.
    case TDestKind::IB:
        return QStringLiteral("InterBase");
    default:
        return testsupport::ServerName(ServerOf(aKind));
    }
}

// GoogleTest finds this overload through the argument's namespace and prints the name instead of a
// raw enum value.
void PrintTo(TDestKind aKind, std::ostream* aOut) {
    *aOut << DestName(aKind).toStdString();
}

// Returns null when no test database of that kind could be created, so the caller must check
// before use. InterBase falls through to the Firebird kind.
std::unique_ptr<TDestination> TDestination::Create(TDestKind aKind) {
    std::unique_ptr<TDestination> dest(new TDestination(aKind));
    dest->FDb = testsupport::TTestDatabase::Create(aKind == TDestKind::SQLite  ? testsupport::TKind::SQLite
                                                   : aKind == TDestKind::PG    ? testsupport::TKind::PG
                                                   : aKind == TDestKind::MySQL ? testsupport::TKind::MySQL
                                                                               : testsupport::TKind::FB);
    // The explicit move is needed: inside a conditional expression the local pointer is not moved
    // implicitly, and it cannot be copied. On the null path the destructor has no tables to drop,
    // so it never touches the missing FDb.
    return dest->FDb ? std::move(dest) : nullptr;
}

// Drops the tables registered by NewTableName. Each has its own try block, so one failed drop
// neither skips the rest nor lets an exception leave the destructor. FDb is still alive here, as
// members are destroyed after this body.
TDestination::~TDestination() {
    for (const QString& table : FTables) {
        try {
            Exec({QStringLiteral("DROP TABLE %1").arg(table)});
        } catch (const std::exception&) {
            // already gone: a test may drop its own tables
        }
    }
}

// The number sent as "tipo_sgdb" in a request. The values have a gap at 4, so they cannot be
// derived from the enum's order. The final -1 is reached only by a value outside the enum.
int TDestination::TipoSgdb() const {
    switch (FKind) {
    case TDestKind::FB:
        return 0;
    case TDestKind::IB:
        return 1;
    case TDestKind::PG:
        return 2;
    case TDestKind::MySQL:
        return 3;
    case TDestKind::SQLite:
        return 5;
    }
    return -1;
}

// With a server, the connection data comes from its record; without one, host and user are blank,
// the port is 0 and the database is the SQLite file. A nonempty aPassword replaces the real one,
// while an empty one means "use the server's own".
void TDestination::PutParams(TJsonObject& aParams, const QString& aPassword) const {
    aParams.Put(QStringLiteral("tipo_sgdb"), TipoSgdb());
    const std::optional<testsupport::TTestDb>& server = FDb->Server();
    aParams.Put(QStringLiteral("host"), server ? server->Host : QString());
    aParams.Put(QStringLiteral("port"), server ? server->Port : 0);
    aParams.Put(QStringLiteral("catalog"), QString());
    aParams.Put(QStringLiteral("charset"), QString());
    aParams.Put(QStringLiteral("database"), server ? server->Database : FDb->SqliteFile());
    aParams.Put(QStringLiteral("user"), server ? server->User : QString());
    aParams.Put(QStringLiteral("password"), !aPassword.isEmpty() ? aPassword
                                            : server             ? server->Password
                                                                 : QString());
    aParams.Put(QStringLiteral("lib"), QString());
}

std::unique_ptr<TJsonObject> TDestination::Params() const {
    auto params = std::make_unique<TJsonObject>();
    PutParams(*params);
    return params;
}

QSqlDatabase TDestination::Database() const {
    return FDb->Database();
}

void TDestination::Exec(const QStringList& aStatements) const {
    FDb->Exec(aStatements);
}

QVariant TDestination::Scalar(const QString& aSql) const {
    return FDb->Scalar(aSql);
}

// The name is registered before any table exists. If the test never creates it, the drop in the
// destructor fails and is ignored.
QString TDestination::NewTableName(const QString& aStem) {
    const QString name = testsupport::UniqueName(QStringLiteral("sd_") + aStem);
    FTables << name;
    return name;
}

// Starts from the types SQLite uses unchanged and overrides them per kind. With aFractionDigits 3,
// PostgreSQL gets TIMESTAMP(3), MySQL gets DATETIME(3) and TIME(3); the other kinds ignore the
// digits.
TColumnTypes ColumnTypes(TDestKind aKind, int aFractionDigits) {
    const QString digits = QStringLiteral("(%1)").arg(aFractionDigits);
    TColumnTypes types{QStringLiteral("DOUBLE PRECISION"), QStringLiteral("TIMESTAMP"),
                       QStringLiteral("TIME"), QStringLiteral("BLOB")};
    switch (aKind) {
    case TDestKind::PG:
        types.Timestamp += digits;
        types.Blob = QStringLiteral("BYTEA");
        break;
    case TDestKind::MySQL:
        types.Double = QStringLiteral("DOUBLE");
        // MySQL keeps whole seconds unless a precision is given. DATETIME stores the clock time as
        // it is, whereas its TIMESTAMP converts between the session zone and UTC.
        types.Timestamp = QStringLiteral("DATETIME") + digits;
        types.Time += digits;
        types.Blob = QStringLiteral("LONGBLOB");
        break;
    case TDestKind::FB:
    case TDestKind::IB:
        types.Blob = QStringLiteral("BLOB SUB_TYPE BINARY");
        break;
    case TDestKind::SQLite:
        break;
    }
    return types;
}

QString TDestination::CreateItemsSql(const QString& aName) const {
    const TColumnTypes types = ColumnTypes(FKind, 3);
    return QStringLiteral("CREATE TABLE %1 (id INTEGER NOT NULL PRIMARY KEY, name VARCHAR(60), "
                          "amount NUMERIC(15,2), qty INTEGER NOT NULL, d DATE, ts %2, flag BOOLEAN, "
                          "code VARCHAR(10) UNIQUE, data %3)")
        .arg(aName, types.Timestamp, types.Blob);
}

// The result includes the trailing dot and can be put straight before a table name; it is empty
// where no prefix is used. In MySQL the database itself plays the part of the schema.
QString TDestination::SchemaQualifier() const {
    switch (FKind) {
    case TDestKind::SQLite:
        return QStringLiteral("main.");
    case TDestKind::MySQL:
        return FDb->Server()->Database + u'.';
    case TDestKind::PG: // its tests make a schema of their own
    case TDestKind::FB:
    case TDestKind::IB:
        return {};
    }
    return {};
}

// Only a fragment of the database's error text, to be searched for within a message: the full text
// also names things such as the constraint or the value.
QString TDestination::DuplicateKeyText() const {
    switch (FKind) {
    case TDestKind::SQLite:
        return QStringLiteral("UNIQUE constraint failed");
    case TDestKind::PG:
        return QStringLiteral("duplicate key value violates unique constraint");
    case TDestKind::MySQL:
        return QStringLiteral("Duplicate entry");
    case TDestKind::FB:
    case TDestKind::IB:
        return QStringLiteral("violation of PRIMARY or UNIQUE KEY constraint");
    }
    return {};
}

// ---- test table and packets -----------------------------------------------------------------

std::ostream& operator<<(std::ostream& aOut, const TItem& aItem) {
    aOut << "{id " << aItem.Id << ", name " << (aItem.Name ? aItem.Name->toStdString() : std::string("NULL"))
         << ", amount " << aItem.Amount.toStdString() << ", qty " << aItem.Qty << ", d "
         << (aItem.D ? aItem.D->toString(Qt::ISODate).toStdString() : std::string("NULL")) << ", ts "
         << (aItem.Ts ? TimestampText(*aItem.Ts).toStdString() : std::string("NULL")) << ", flag "
         << aItem.Flag << ", code " << aItem.Code.toStdString() << ", data "
         << aItem.Data.toHex().toStdString() << "}";
    return aOut;
}

// Every value except the code follows from aId, so a row can be rebuilt for comparison. Id 2 gives
// "Item 2", amount 20.25, qty 6, date 2024-03-02, flag false and data 00 01 fe ff 32. Codes must
// differ between rows of one table, as that column is unique.
TItem MakeItem(qint32 aId, const QString& aCode) {
    TItem item;
    item.Id = aId;
    item.Name = QStringLiteral("Item %1").arg(aId);
    item.Amount = QStringLiteral("%1.25").arg(aId * 10);
    item.Qty = aId * 3;
    item.D = QDate(2024, 2, 29).addDays(aId);
    // item 2 falls on 2024-03-10 02:30, a clock time that does not exist in the server's zone
    item.Ts = QDateTime(QDate(2024, 3, 8).addDays(aId), QTime(2, 30, 15, 250), Qt::UTC);
    item.Flag = aId % 2 == 1;
    item.Code = aCode;
    // The length is passed because the literal starts with a zero byte; measured as a C string it
    // would be empty.
    item.Data = QByteArray("\x00\x01\xfe\xff", 4) + QByteArray::number(aId);
    return item;
}

// Builds the packet's rows in memory. The fields are added before CreateDataSet, and their order
// fixes the positions 0 to 8 used when filling, so a new field must be matched below.
std::unique_ptr<TMemTable> ItemsTable(const std::vector<TItem>& aItems) {
    auto table = std::make_unique<TMemTable>(QStringLiteral("packet"));
    table->AddField(ftInteger, QStringLiteral("ID")); // the client may report names in capitals
    table->AddField(ftWideString, QStringLiteral("name"), 60);
    table->AddField(ftFMTBcd, QStringLiteral("amount"), 2);
    table->AddField(ftInteger, QStringLiteral("qty"));
    table->AddField(ftDate, QStringLiteral("d"));
    table->AddField(ftDateTime, QStringLiteral("ts"));
    table->AddField(ftBoolean, QStringLiteral("flag"));
    table->AddField(ftWideString, QStringLiteral("code"), 10);
    table->AddField(ftBlob, QStringLiteral("data"));
    table->CreateDataSet();
    for (const TItem& item : aItems) {
        table->Append();
        table->Fields(0).SetAsInteger(item.Id);
        // An absent optional leaves the field unset instead of writing an empty value; the same
        // holds for the date and the date-time.
        if (item.Name)
            table->Fields(1).SetAsString(*item.Name);
        table->Fields(2).SetAsString(item.Amount);
        table->Fields(3).SetAsInteger(item.Qty);
        if (item.D)
            table->Fields(4).SetAsDate(*item.D);
        if (item.Ts)
            table->Fields(5).SetAsDateTime(*item.Ts);
        table->Fields(6).SetAsBoolean(item.Flag);
        table->Fields(7).SetAsString(item.Code);
        table->Fields(8).SetAsBytes(item.Data);
        table->Post();
    }
    // Appending leaves the cursor at the last row; go back so that a reader starts at the first.
    table->First();
    return table;
}

// The key column is listed only under "pks" and the other eight under "fields". The key is lower
// case here but "ID" in ItemsTable, so the two match only if case is ignored.
std::unique_ptr<TJsonObject> ItemsDescriptor(const QString& aTableName) {
    auto headers = std::make_unique<TJsonObject>();
    headers->Put(QStringLiteral("teble_name"), aTableName);
    TJsonArray pks;
    pks.Put(QStringLiteral("id"));
    headers->Put(QStringLiteral("pks"), pks);
    TJsonArray fields;
    for (const char* name : {"name", "amount", "qty", "d", "ts", "flag", "code", "data"})
        fields.Put(QString::fromLatin1(name));
    headers->Put(QStringLiteral("fields"), fields);
    return headers;
}

const char* ModeName(TPacketMode aMode) {
    return aMode == TPacketMode::Json ? "Json" : "Binary";
}

void PrintTo(TPacketMode aMode, std::ostream* aOut) {
    *aOut << ModeName(aMode);
}

// Binary mode puts the params and headers as JSON in the x-request header and the rows as a stream
// in the body. Json mode sends one document as the body, with the rows under "replicate" as
// "structure" and "data".
THttpReply SendPacket(TPacketMode aMode, const TJsonObject& aParams, const TJsonObject& aHeaders,
                      const TDataSet& aRows, const QByteArray& aPath) {
    TJsonObject document;
    document.Put(QStringLiteral("params"), aParams);
    document.Put(QStringLiteral("headers"), aHeaders);
    TDataSet& rows = const_cast<TDataSet&>(aRows); // the converter moves the cursor and restores it
    if (aMode == TPacketMode::Binary) {
        const QByteArray header = document.Stringify().toLatin1();
        return Post(aPath, WriteDataSetStream(rows), {{"x-request", header}});
    }
    TJsonObject replicate;
    replicate.Put(QStringLiteral("structure"), *TConverter::New()->ForDataSet(&rows)->FieldsToStructure());
    replicate.Put(QStringLiteral("data"), *TConverter::New()->ForDataSet(&rows)->RecordsToArray());
    document.Put(QStringLiteral("replicate"), replicate);
    return Post(aPath, document.Stringify().toLatin1());
}

// Reads the table back in id order, so the expected items must be in that order too. A failing
// query records a test failure and gives an empty list.
std::vector<TItem> ReadItems(const TDestination& aDest, const QString& aTable) {
    // Date-times are read as text, so the reading side cannot shift them either.
    QString ts = QStringLiteral("ts");
    switch (aDest.Kind()) {
    case TDestKind::PG:
        ts = QStringLiteral("to_char(ts, 'YYYY-MM-DD HH24:MI:SS.MS')");
        break;
    case TDestKind::MySQL:
        ts = QStringLiteral("DATE_FORMAT(ts, '%Y-%m-%d %H:%i:%s.%f')");
        break;
    case TDestKind::FB:
    case TDestKind::IB:
        ts = QStringLiteral("CAST(ts AS VARCHAR(30))");
        break;
    case TDestKind::SQLite:
        break;
    }
    QSqlQuery query(aDest.Database());
    const QString sql =
        QStringLiteral("SELECT id, name, amount, qty, d, %1, flag, code, data FROM %2 ORDER BY id")
            .arg(ts, aTable);
    if (!query.exec(sql)) {
        ADD_FAILURE() << sql.toStdString() << ": " << query.lastError().text().toStdString();
        return {};
    }
    std::vector<TItem> items;
    while (query.next()) {
        TItem item;
        item.Id = query.value(0).toInt();
        if (!query.value(1).isNull())
            item.Name = query.value(1).toString();
        // Formatted to two decimals so that it equals MakeItem's text whatever type the driver
        // returns: 20.5 becomes "20.50". A null amount would read as "0.00".
        item.Amount = QString::number(query.value(2).toDouble(), 'f', 2);
        item.Qty = query.value(3).toInt();
        const QVariant d = query.value(4);
        // Some drivers return a date, others text such as SQLite's; the first ten characters of
        // the text are the date part.
        if (!d.isNull())
            item.D = d.typeId() == QMetaType::QDate ? d.toDate()
                                                    : QDate::fromString(d.toString().left(10), Qt::ISODate);
        const QVariant t = query.value(5);
        if (!t.isNull()) {
            const QString text =
                t.toString(); // "yyyy-MM-dd HH:mm:ss.zzz", more fraction digits on some kinds
            if (aDest.Kind() == TDestKind::SQLite) { // stored as written: the clock time, no zone suffix
                EXPECT_EQ(text.size(), 23) << text.toStdString();
            }
            // Cutting 12 characters from position 11 leaves exactly milliseconds: "2024-03-10
            // 02:30:15.250000" gives 02:30:15.250. UTC matches MakeItem and has no daylight saving
            // gap that could shift the time.
            item.Ts = QDateTime(QDate::fromString(text.left(10), Qt::ISODate),
                                QTime::fromString(text.mid(11, 12), QStringLiteral("HH:mm:ss.zzz")), Qt::UTC);
        }
        // MySQL's BOOLEAN is a small integer, so the value may arrive as a number; any nonzero one
        // counts as true.
        item.Flag = query.value(6).toBool();
        item.Code = query.value(7).toString();
        item.Data = query.value(8).toByteArray();
        items.push_back(std::move(item));
    }
    return items;
}

// The ini file is closed before Load so that its text is on disk, and the program file is set
// first so that its path points into the same directory as the ini.
TServerIni::TServerIni(const QByteArray& aText) {
    QFile ini(FDir.filePath(QStringLiteral("Kolvane_srv.ini")));
    EXPECT_TRUE(ini.open(QIODevice::WriteOnly));
    ini.write(aText);
    ini.close();
    TAppPaths::SetProgramFile(FDir.filePath(QStringLiteral("Kolvane_srv")));
    TServerSettings::Load();
}

// Goes back to the default program path, not to an earlier instance's, so two instances should not
// overlap. The second Load is needed, or later tests would keep this text's settings.
TServerIni::~TServerIni() {
    TAppPaths::SetProgramFile(QString());
    TServerSettings::Load();
}

} // namespace kolvane::server::testing
