// Packets applied through POST /replicate on the in-process host, for every
// destination kind and both packet modes.
#include "tests/server_db/server_db_support.h"
#include "tests/support/server_environment.h"
#include "tests/support/wait.h"

#include <QSqlError>
#include <QSqlQuery>

#include <gtest/gtest.h>

#include <tuple>

using namespace kolvane;
using namespace kolvane::server::testing;

namespace {

const QString kImported = QStringLiteral("Dados Importado com sucesso!");

class Replicate : public TItemsDestinationTest {};

TEST_P(Replicate, NewKeysInsertAndKnownKeysUpdate) {
    std::vector<TItem> items = {MakeItem(1, "A1"), MakeItem(2, "A2"), MakeItem(3, "A3")};
    items[0].Name = QStringLiteral("Ação ünïcødé Ωμέγα 日本語 ✓ €");
    items[2].Name.reset(); // NULLs in non-key columns
    items[2].D.reset();
    items[2].Ts.reset();

    TResult result = Send(items);
    EXPECT_TRUE(result.Success) << result.Message.toStdString();
    EXPECT_EQ(result.Message, kImported);
    EXPECT_EQ(Stored(), items);

    // The same keys again: every row is updated (NULL written over a value and a value over NULL), none
    // added.
    items[0].Amount = QStringLiteral("-99999.99");
    items[0].Flag = !items[0].Flag;
    items[1].Name.reset();
    items[1].Data = QByteArray(300, '\0') + QByteArray("\xff", 1);
    items[2].Name = QStringLiteral("agora com nome");
    items[2].D = QDate(1999, 12, 31);
    items[2].Ts = QDateTime(QDate(2000, 1, 1), QTime(0, 0, 0, 1), Qt::UTC);
    items[2].Qty = -7;
    result = Send(items);
    EXPECT_TRUE(result.Success) << result.Message.toStdString();
    EXPECT_EQ(Stored(), items);
}

TEST_P(Replicate, KeyRepeatedInPacketEndsWithItsLastRow) {
    TItem first = MakeItem(5, "K5");
    TItem second = MakeItem(5, "K5");
    second.Name = QStringLiteral("segunda");
    second.Amount = QStringLiteral("1.50");
    second.D.reset();
    const TResult result = Send({first, second});
    EXPECT_TRUE(result.Success) << result.Message.toStdString();
    EXPECT_EQ(Stored(), std::vector<TItem>{second});
}

TEST_P(Replicate, FailingRowRollsBackTheWholePacket) {
    const TItem original = MakeItem(1, "C1");
    ASSERT_TRUE(Send({original}).Success);

    TItem changed = original;
    changed.Name = QStringLiteral("changed");
    // Row 1 updates, row 2 inserts, row 3 repeats row 2's unique code.
    const TResult result = Send({changed, MakeItem(10, "DUP"), MakeItem(11, "DUP")});
    EXPECT_FALSE(result.Success);
    EXPECT_TRUE(result.Message.contains(FDest->DuplicateKeyText(), Qt::CaseInsensitive))
        << result.Message.toStdString();
    EXPECT_EQ(Stored(), std::vector<TItem>{original});

    // Nothing of the failed packet is left pending: the next one applies.
    const TResult next = Send({changed, MakeItem(10, "DUP")});
    EXPECT_TRUE(next.Success) << next.Message.toStdString();
    EXPECT_EQ(Stored(), (std::vector<TItem>{changed, MakeItem(10, "DUP")}));

    // The access log says which packet went and which was rolled back, and why.
    // A request is logged once its answer is written, so the last may still be on its way.
    std::vector<server::TAccessRecord> packets;
    const bool logged = testsupport::Eventually([&] {
        packets.clear();
        for (const server::TAccessRecord& record : testsupport::ServerAccessLog())
            if (record.Path == "/replicate")
                packets.push_back(record);
        return packets.size() >= 3;
    });
    ASSERT_TRUE(logged);
    ASSERT_EQ(packets.size(), 3u);
    for (const server::TAccessRecord& record : packets) {
        EXPECT_EQ(record.Status, 200);
        EXPECT_EQ(record.Note.Table, FTable);
        EXPECT_EQ(record.Note.User, QStringLiteral("qorvu"));
        EXPECT_GT(record.BytesIn, 0);
    }
    EXPECT_EQ(packets[1].Note.Rows, 3);
    EXPECT_EQ(packets[1].Note.Failure, result.Message);
    EXPECT_EQ(packets[2].Note.Rows, 2);
    EXPECT_TRUE(packets[2].Note.Failure.isEmpty()) << packets[2].Note.Failure.toStdString();
}

std::string ParamName(const ::testing::TestParamInfo<Replicate::ParamType>& aInfo) {
    return DestName(std::get<0>(aInfo.param)).toStdString() + ModeName(std::get<1>(aInfo.param));
}

INSTANTIATE_TEST_SUITE_P(Kinds, Replicate,
                         ::testing::Combine(::testing::Values(TDestKind::SQLite, TDestKind::PG,
                                                              TDestKind::MySQL, TDestKind::FB, TDestKind::IB),
                                            ::testing::Values(TPacketMode::Json, TPacketMode::Binary)),
                         ParamName);

// A name qualified by a schema (PostgreSQL), database (MariaDB) or attached database (SQLite).
class ReplicateQualified : public Replicate {};

TEST_P(ReplicateQualified, QualifiedTableNameReachesItsSchemaLowerCased) {
    QString qualifier = FDest->SchemaQualifier();
    QString schema;
    if (Kind() == TDestKind::PG) {
        // The same table name in a schema of its own: only the qualifier decides where rows go.
        schema = testsupport::UniqueName(QStringLiteral("sd_schema"));
        FDest->Exec(
            {QStringLiteral("CREATE SCHEMA %1").arg(schema), FDest->CreateItemsSql(schema + u'.' + FTable)});
        qualifier = schema + u'.';
    }
    // MariaDB compares database and table names case-sensitively here: the
    // upper-case name works only because the statements lower-case it.
    const std::vector<TItem> items = {MakeItem(1, "Q1"), MakeItem(2, "Q2")};
    const TResult result = Send(items, (qualifier + FTable).toUpper());
    EXPECT_TRUE(result.Success) << result.Message.toStdString();
    EXPECT_EQ(ReadItems(*FDest, qualifier + FTable), items);
    if (!schema.isEmpty()) {
        EXPECT_TRUE(Stored().empty());
        FDest->Exec({QStringLiteral("DROP SCHEMA %1 CASCADE").arg(schema)});
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, ReplicateQualified,
                         ::testing::Combine(::testing::Values(TDestKind::SQLite, TDestKind::PG,
                                                              TDestKind::MySQL),
                                            ::testing::Values(TPacketMode::Json, TPacketMode::Binary)),
                         ParamName);

// A PostgreSQL destination whose sessions run in another time zone stores the clock times of the
// packet unchanged in a timestamp column, and in a timestamptz column the instant they name in
// UTC (the form a source's instants travel in): neither shifts by the session's zone.
TEST(ReplicatePostgres, DateTimesKeepTheirClockTimeAndInstantsInTheSessionZone) {
    const auto server = testsupport::TestDb(testsupport::TTestServer::PG);
    ASSERT_TRUE(server);
    const QString database = testsupport::UniqueName(QStringLiteral("sd_tz"));
    {
        testsupport::TTestConnection admin(*server);
        QSqlQuery query(admin.Database());
        ASSERT_TRUE(query.exec(QStringLiteral("CREATE DATABASE %1").arg(database)))
            << query.lastError().text().toStdString();
        ASSERT_TRUE(
            query.exec(QStringLiteral("ALTER DATABASE %1 SET timezone TO 'Asia/Kolkata'").arg(database)));
    }
    testsupport::TTestDb zoned = *server;
    zoned.Database = database;
    std::vector<TItem> items = {MakeItem(1, "Z1"), MakeItem(2, "Z2")};
    {
        testsupport::TTestConnection connection(zoned);
        connection.Exec(
            {QStringLiteral("CREATE TABLE sd_zoned (id INTEGER NOT NULL PRIMARY KEY, ts TIMESTAMP(3), "
                            "tstz TIMESTAMPTZ)")});
        for (TPacketMode mode : {TPacketMode::Json, TPacketMode::Binary}) {
            TMemTable rows;
            rows.AddField(ftInteger, QStringLiteral("id"));
            rows.AddField(ftDateTime, QStringLiteral("ts"));
            rows.AddField(ftDateTime, QStringLiteral("tstz"));
            rows.CreateDataSet();
            for (const TItem& item : items) {
                rows.Append();
                rows.Fields(0).SetAsInteger(item.Id);
                rows.Fields(1).SetAsDateTime(*item.Ts);
                rows.Fields(2).SetAsDateTime(*item.Ts);
                rows.Post();
            }
            TJsonObject params;
            params.Parse(
                QStringLiteral(
                    R"({"tipo_sgdb":2,"host":"%1","port":%2,"database":"%3","user":"%4","password":"%5"})")
                    .arg(zoned.Host)
                    .arg(zoned.Port)
                    .arg(zoned.Database, zoned.User, zoned.Password));
            TJsonObject headers;
            headers.Parse(QStringLiteral(R"({"teble_name":"sd_zoned","pks":["id"],"fields":["ts","tstz"]})"));
            const TResult result = ParseResult(SendPacket(mode, params, headers, rows));
            EXPECT_TRUE(result.Success) << result.Message.toStdString();
            for (const TItem& item : items) {
                const QString expected = item.Ts->toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
                for (const char* column : {"ts", "tstz AT TIME ZONE 'UTC'"}) {
                    const QVariant stored = connection.Scalar(
                        QStringLiteral(
                            "SELECT to_char(%1, 'YYYY-MM-DD HH24:MI:SS.MS') FROM sd_zoned WHERE id = %2")
                            .arg(QString::fromLatin1(column))
                            .arg(item.Id));
                    EXPECT_EQ(stored.toString().toStdString(), expected.toStdString())
                        << column << " in " << ModeName(mode);
                }
            }
            // The next mode must insert again, not find the rows.
            connection.Exec({QStringLiteral("DELETE FROM sd_zoned")});
        }
    }
    testsupport::TTestConnection admin(*server);
    QSqlQuery query(admin.Database());
    EXPECT_TRUE(query.exec(QStringLiteral("DROP DATABASE %1 WITH (FORCE)").arg(database)))
        << query.lastError().text().toStdString();
}

// ---- descriptors the checks let through, whose statements the database or the packet refuses ----

class ReplicateDescriptor : public ::testing::TestWithParam<TDestKind> {
protected:
    void SetUp() override {
        FDest = TDestination::Create(GetParam());
        ASSERT_TRUE(FDest);
        FTable = FDest->NewTableName(QStringLiteral("kv"));
        FDest->Exec(
            {QStringLiteral("CREATE TABLE %1 (id INTEGER NOT NULL PRIMARY KEY, v VARCHAR(20))").arg(FTable)});
        FParams = FDest->Params();
    }

    // Packet rows (id, v) sent in JSON mode with the given key and field lists.
    TResult Send(const QStringList& aPks, const QStringList& aFields,
                 const std::vector<std::pair<int, QString>>& aRows) {
        TMemTable rows;
        rows.AddField(ftInteger, QStringLiteral("id"));
        rows.AddField(ftWideString, QStringLiteral("v"), 20);
        rows.CreateDataSet();
        for (const auto& [id, v] : aRows) {
            rows.Append();
            rows.Fields(0).SetAsInteger(id);
            rows.Fields(1).SetAsString(v);
            rows.Post();
        }
        TJsonObject headers;
        headers.Put(QStringLiteral("teble_name"), FTable);
        TJsonArray pks;
        for (const QString& name : aPks)
            pks.Put(name);
        headers.Put(QStringLiteral("pks"), pks);
        TJsonArray fields;
        for (const QString& name : aFields)
            fields.Put(name);
        headers.Put(QStringLiteral("fields"), fields);
        return ParseResult(SendPacket(TPacketMode::Json, *FParams, headers, rows));
    }
    qint64 Count() {
        return FDest->Scalar(QStringLiteral("SELECT COUNT(*) FROM %1").arg(FTable)).toLongLong();
    }

    std::unique_ptr<TDestination> FDest;
    QString FTable;
    std::unique_ptr<TJsonObject> FParams;
};

TEST_P(ReplicateDescriptor, NameThatIsNoPacketColumnFailsBeforeAnythingRuns) {
    struct TCase {
        QStringList Pks;
        QStringList Fields;
        QString Message;
    };
    const TCase cases[] = {
        {{"id", "filial"}, {"v"}, "Field 'filial' not found"},
        {{"id"}, {"v", "extra"}, "Field 'extra' not found"},
        {{"codigo"}, {"outro"}, "Field 'codigo' not found"}, // the key lookup's parameters come first
    };
    for (const TCase& c : cases) {
        const TResult result = Send(c.Pks, c.Fields, {{1, "a"}, {2, "b"}});
        EXPECT_FALSE(result.Success);
        EXPECT_EQ(result.Message, c.Message);
    }
    EXPECT_EQ(Count(), 0);
}

TEST_P(ReplicateDescriptor, EmptyKeyListFailsWithTheDatabaseError) {
    const TResult result = Send({}, {"v"}, {{1, "a"}});
    EXPECT_FALSE(result.Success);
    EXPECT_FALSE(result.Message.trimmed().isEmpty());
    EXPECT_NE(result.Message, "Primary key not found!");
    EXPECT_EQ(Count(), 0);
}

TEST_P(ReplicateDescriptor, EmptyFieldListInsertsKeysButCannotUpdate) {
    TResult result = Send({"id"}, {}, {{1, "a"}, {2, "b"}});
    EXPECT_TRUE(result.Success) << result.Message.toStdString();
    EXPECT_EQ(Count(), 2);
    EXPECT_TRUE(FDest->Scalar(QStringLiteral("SELECT v FROM %1 WHERE id = 1").arg(FTable)).isNull());

    // Row 3 is new, row 1 exists: the update has no assignments and the packet rolls back.
    result = Send({"id"}, {}, {{3, "c"}, {1, "a"}});
    EXPECT_FALSE(result.Success);
    EXPECT_FALSE(result.Message.trimmed().isEmpty());
    EXPECT_EQ(Count(), 2);
}

TEST_P(ReplicateDescriptor, ColumnInBothListsStandsTwiceInTheInsert) {
    const TResult result = Send({"id"}, {"id", "v"}, {{1, "a"}});
    if (GetParam() == TDestKind::SQLite) {
        // SQLite takes a repeated column (both parameters carry the same value).
        EXPECT_TRUE(result.Success) << result.Message.toStdString();
        EXPECT_EQ(FDest->Scalar(QStringLiteral("SELECT v FROM %1 WHERE id = 1").arg(FTable)).toString(), "a");
        return;
    }
    EXPECT_FALSE(result.Success);
    EXPECT_FALSE(result.Message.trimmed().isEmpty());
    EXPECT_EQ(Count(), 0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, ReplicateDescriptor,
                         ::testing::Values(TDestKind::SQLite, TDestKind::PG, TDestKind::MySQL, TDestKind::FB,
                                           TDestKind::IB),
                         [](const auto& aInfo) { return DestName(aInfo.param).toStdString(); });

} // namespace
