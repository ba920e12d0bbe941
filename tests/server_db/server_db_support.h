#pragma once

#include "common/dataset/dataset.h"
#include "common/json/json.h"
#include "tests/support/client_data.h"
#include "tests/support/http_client.h"
#include "tests/support/server_environment.h"
#include "tests/support/testdb.h"

#include <QByteArray>
#include <QDate>
#include <QDateTime>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <ostream>
#include <tuple>
#include <vector>

namespace kolvane::server::testing {

using THttpReply = kolvane::test::TByteReply;
using kolvane::test::BasicAuth;
using kolvane::test::HttpRequest;

// ---- the in-process server ------------------------------------------------------------------

// The real server, started once for the test program.
using testsupport::ServerPort;

// An authorised request to the test host.
THttpReply Post(const QByteArray& aPath, const QByteArray& aBody,
                std::vector<std::pair<QByteArray, QByteArray>> aHeaders = {},
                const QByteArray& aContentType = "application/octet-stream");
THttpReply Get(const QByteArray& aPath, std::vector<std::pair<QByteArray, QByteArray>> aHeaders = {});

// A parsed result reply; fails the calling test when the reply is not 200 JSON.
struct TResult {
    bool Success = false;
    QString Message;
};
TResult ParseResult(const THttpReply& aReply);

// The rows aSql reads on aDb as texts ("<null>" for NULL, bytes in hexadecimal), one per row with
// its cells joined by "|", sorted: a comparison that ignores row order.
QStringList SortedRows(const QSqlDatabase& aDb, const QString& aSql);

// What the server's own readers say of a packet, for comparing its replies with: the message reading
// aStream whole raises, and the message converting the JSON rows aData of columns aStructure whole
// raises; empty when they read.
QString StreamReadError(const QByteArray& aStream);
QString ConversionError(TJsonArray* aStructure, TJsonArray* aData);

// ---- destinations ---------------------------------------------------------------------------

enum class TDestKind { SQLite, PG, MySQL, FB, IB };

QString DestName(TDestKind aKind);
// The settings' database kind of aKind.
TTipoSgdb DestTipo(TDestKind aKind);
void PrintTo(TDestKind aKind, std::ostream* aOut);

// Column type names that differ between destination kinds. aFractionDigits is the seconds'
// precision of date-time and time columns where the kind lets a table choose it.
struct TColumnTypes {
    QString Double, Timestamp, Time, Blob;
};
TColumnTypes ColumnTypes(TDestKind aKind, int aFractionDigits);

// One destination database of a test: its connection values, a direct connection
// for setting up and reading back, and the SQL dialect bits the tests need.
class TDestination {
public:
    // Fails the calling test (and returns nullptr) when the kind's test server is missing.
    static std::unique_ptr<TDestination> Create(TDestKind aKind);
    ~TDestination();

    TDestKind Kind() const { return FKind; }
    int TipoSgdb() const;
    // The "params" object of a packet for this destination.
    void PutParams(TJsonObject& aParams, const QString& aPassword = {}) const;
    std::unique_ptr<TJsonObject> Params() const;

    // Runs statements on the destination (each committed); raises on failure.
    void Exec(const QStringList& aStatements) const;
    QVariant Scalar(const QString& aSql) const;
    QSqlDatabase Database() const;

    // A fresh, unique table name with the prefix "sd_" (dropped when the destination ends).
    QString NewTableName(const QString& aStem);
    // CREATE TABLE of the standard test table under aName.
    QString CreateItemsSql(const QString& aName) const;
    // A qualifier naming the database the tables live in ("kolvanetest.", "main."); empty for
    // PostgreSQL (whose tests make a schema) and Firebird (no schemas).
    QString SchemaQualifier() const;
    // The message fragment of a unique-key violation on this kind.
    QString DuplicateKeyText() const;

private:
    explicit TDestination(TDestKind aKind) : FKind(aKind) {}
    TDestKind FKind;
    // InterBase destinations live on the Firebird test server.
    std::unique_ptr<testsupport::TTestDatabase> FDb;
    QStringList FTables;
};

// ---- the standard test table and its packets ------------------------------------------------

// A row of the test table: id (key), name, amount (2 decimals), qty, d, ts, flag, code (unique), data.
struct TItem {
    qint32 Id = 0;
    std::optional<QString> Name;
    QString Amount = QStringLiteral("0.00");
    qint32 Qty = 0;
    std::optional<QDate> D;
    std::optional<QDateTime> Ts; // clock time, Qt::UTC
    bool Flag = false;
    QString Code;
    QByteArray Data;
    bool operator==(const TItem&) const = default;
};
std::ostream& operator<<(std::ostream& aOut, const TItem& aItem);

TItem MakeItem(qint32 aId, const QString& aCode);

// The packet rows as the client reads them: an open in-memory table.
std::unique_ptr<TMemTable> ItemsTable(const std::vector<TItem>& aItems);

// The table descriptor {"teble_name","pks":["id"],"fields":[...all other columns]}.
std::unique_ptr<TJsonObject> ItemsDescriptor(const QString& aTableName);

enum class TPacketMode { Json, Binary };
const char* ModeName(TPacketMode aMode);
void PrintTo(TPacketMode aMode, std::ostream* aOut);

// Sends one packet to POST aPath (/replicate or /delete) as the client would in aMode.
THttpReply SendPacket(TPacketMode aMode, const TJsonObject& aParams, const TJsonObject& aHeaders,
                      const TDataSet& aRows, const QByteArray& aPath = "/replicate");

// A parsed reply of POST /delete: a result reply, with "deleted" after "message" when it succeeded.
// Fails the calling test when the reply has another form.
struct TDeleteResult {
    bool Success = false;
    QString Message;
    std::optional<qint64> Deleted;
};
TDeleteResult ParseDeleteResult(const THttpReply& aReply);

// Kolvane_srv.ini with aText in a temporary program folder, loaded for the in-process server
// until the object ends (the built-in settings again afterwards).
class TServerIni {
public:
    explicit TServerIni(const QByteArray& aText);
    ~TServerIni();
    TServerIni(const TServerIni&) = delete;
    TServerIni& operator=(const TServerIni&) = delete;

private:
    QTemporaryDir FDir;
};

// Every row of the test table, ordered by id, with values normalised per kind.
std::vector<TItem> ReadItems(const TDestination& aDest, const QString& aTable);

// A fresh items table on the destination of the case's kind, and packets of items sent to it in the
// case's mode.
class TItemsDestinationTest : public ::testing::TestWithParam<std::tuple<TDestKind, TPacketMode>> {
protected:
    void SetUp() override {
        FDest = TDestination::Create(Kind());
        ASSERT_TRUE(FDest) << "destination " << DestName(Kind()).toStdString() << " not available";
        FTable = FDest->NewTableName(QStringLiteral("items"));
        FDest->Exec({FDest->CreateItemsSql(FTable)});
        FParams = FDest->Params();
    }
    TDestKind Kind() const { return std::get<0>(GetParam()); }
    TPacketMode Mode() const { return std::get<1>(GetParam()); }

    // aItems sent to aTableName (the fresh table when empty).
    TResult Send(const std::vector<TItem>& aItems, const QString& aTableName = {}) {
        const auto rows = ItemsTable(aItems);
        const auto headers = ItemsDescriptor(aTableName.isEmpty() ? FTable : aTableName);
        return ParseResult(SendPacket(Mode(), *FParams, *headers, *rows));
    }
    std::vector<TItem> Stored() { return ReadItems(*FDest, FTable); }

    std::unique_ptr<TDestination> FDest;
    QString FTable;
    std::unique_ptr<TJsonObject> FParams;
};

} // namespace kolvane::server::testing
