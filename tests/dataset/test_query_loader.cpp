/*
 * Loads query results from SQLite, PostgreSQL, MySQL and Firebird into a TMemTable and checks the
 * columns, the values and the types of the NULLs that come out. The usual path is to create and
 * fill a table, run a SELECT through LoadInto, which hands the executed query to LoadFromQuery,
 * and compare the layout with ExpectColumns. The SQLite tests share a fixture that keeps one
 * database file in a temporary directory. The server tests take the server as their parameter, and
 * the column test gets its expectations from Case(). The sample values are chosen to show damage
 * from a detour through double, a single-byte character set or the local time zone.
 */
#include "common/dataset/query_loader.h"
#include "tests/support/testdb.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <ctime>

namespace kolvane {
namespace {

using testsupport::TScratchTable;
using testsupport::TTestConnection;
using testsupport::TTestServer;

// Date-times must never shift with the machine's zone: run these tests in a zone that is
// neither UTC nor a whole number of hours from it.
const bool kZoneSet = [] {
    // POSIX counts zones west of Greenwich as positive, so this zone is 9:30 ahead of UTC. A clock
    // time of 14:07 wrongly taken as local would turn into 04:37 UTC, and a local midnight would
    // fall on the day before.
    qputenv("TZ", "KVT-9:30");
    ::tzset();
    // The result exists so that a constant can be initialised with it: that runs the lambda during
    // static initialisation, ahead of the test bodies.
    return true;
}();

// Holds each byte value once, from 0 to 255. A blob cut at its first zero byte or converted as
// text no longer compares equal.
QByteArray AllBytes() {
    QByteArray bytes;
    // The counter is an int because an 8-bit one would wrap before reaching 256 and the loop would
    // not end.
    for (int i = 0; i < 256; ++i)
        bytes.append(static_cast<char>(i));
    return bytes;
}

// Mixes accented Latin letters, the euro sign and Japanese characters, which no single-byte
// character set holds together.
const QString kText = QStringLiteral("Ação ü € 日本");
// Fills NUMERIC(15,2) completely, with 13 digits before the point and two after it. It is bound
// and compared as text, so a change in any digit shows.
const QString kExact = QStringLiteral("1234567890123.45");

// The name has to be in lower case, see ExpectColumns. The size is the length for ftWideString and
// the number of decimals for ftFMTBcd, as in 2 for NUMERIC(15,2); the other types used here have
// 0.
struct Expected {
    const char* name;
    TFieldType type;
    int size;
};

// Compares by position, so the expected columns must stand in select order. The assertion on the
// count keeps the loop from indexing past the last field, but it leaves this function only: the
// calling test goes on.
void ExpectColumns(const TDataSet& aTable, const std::vector<Expected>& aColumns) {
    ASSERT_EQ(aTable.FieldCount(), static_cast<int>(aColumns.size()));
    for (size_t i = 0; i < aColumns.size(); ++i) {
        const TField& f = aTable.Fields(static_cast<int>(i));
        // Firebird reports unquoted names in upper case. Only the actual name is lowered, so an
        // expected name with a capital letter would never match.
        EXPECT_EQ(f.FieldName().toLower(), QLatin1String(aColumns[i].name));
        // Comparing the names instead of the enum values makes a failure readable.
        EXPECT_EQ(FieldTypeName(f.DataType()), FieldTypeName(aColumns[i].type)) << aColumns[i].name;
        EXPECT_EQ(f.Size(), aColumns[i].size) << aColumns[i].name;
    }
}

// The connection is passed by value because QSqlDatabase is a handle and copies share the
// connection. A statement that fails to run marks the test as failed and returns with aTable
// untouched, while an EDatabaseError from LoadFromQuery passes through to the caller. An empty
// aSourceTable loads without a table name.
void LoadInto(QSqlDatabase aDb, const QString& aSql, TMemTable& aTable, const QString& aSourceTable) {
    QSqlQuery query(aDb);
    // This and the precision policy have to be set before exec(), since neither changes a query
    // that is already running.
    query.setForwardOnly(true);
    // Asks the driver for exact numbers as text, so that a NUMERIC is not rounded to a double
    // before the loader sees it.
    query.setNumericalPrecisionPolicy(QSql::HighPrecision);
    ASSERT_TRUE(query.exec(aSql)) << query.lastError().text().toStdString();
    TQueryLoadOptions options;
    options.SourceTable = aSourceTable;
    LoadFromQuery(query, aTable, options);
}

// ---------------------------------------------------------------- SQLite

class SqliteLoad : public ::testing::Test {
protected:
    // A failed assertion here keeps the test body from running, so the tests can count on an open
    // connection.
    void SetUp() override {
        ASSERT_TRUE(Dir.isValid());
        Db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), Name);
        Db.setDatabaseName(Dir.filePath(QStringLiteral("ds.db")));
        ASSERT_TRUE(Db.open());
    }
    void TearDown() override {
        Db.close();
        // removeDatabase complains about a connection that is still in use, so the fixture's own
        // handle has to be let go first. Queries local to a test are already destroyed when
        // TearDown runs.
        Db = QSqlDatabase();
        QSqlDatabase::removeDatabase(Name);
    }
    // Binds aValues to the placeholders in order. A failing statement marks the test as failed but
    // returns from this helper only, so the steps after the call still run.
    void Exec(const QString& aSql, const QVariantList& aValues = {}) {
        QSqlQuery q(Db);
        ASSERT_TRUE(q.prepare(aSql)) << q.lastError().text().toStdString();
        for (const QVariant& v : aValues)
            q.addBindValue(v);
        ASSERT_TRUE(q.exec()) << q.lastError().text().toStdString();
    }
    // Creates one row with a value in each column and a second one that is NULL apart from its id.
    // The column named free has no declared type, which leaves the loader nothing but the value to
    // go by.
    void CreateTypes() {
        Exec(QStringLiteral("CREATE TABLE ds_types (id INTEGER PRIMARY KEY, big BIGINT, small SMALLINT, "
                            "name VARCHAR(60), code CHAR(10), memo TEXT, amount NUMERIC(15,2), ratio DOUBLE, "
                            "d DATE, t TIME, ts DATETIME, flag BOOLEAN, data BLOB, counter INTEGER, free)"));
        // SQLite has no date or time storage, so these go in as text and the loader has to parse
        // them. The value for big is 9007199254740993, the first whole number a double cannot
        // hold: a detour through one would give 9007199254740992.
        Exec(QStringLiteral("INSERT INTO ds_types VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)"),
             {1, qlonglong((1LL << 53) + 1), -32768, kText, QStringLiteral("ABC"),
              QStringLiteral("long text"), 1234.5, 0.1 + 0.2, QStringLiteral("2024-02-29"),
              QStringLiteral("13:45:30.123"), QStringLiteral("2024-03-05 14:07:09.123"), 1, AllBytes(), 7,
              QStringLiteral("x")});
        // The braces make a list with the single element 2, not a list of length 2. The loop adds
        // fourteen NULLs for the remaining columns.
        QVariantList nulls{2};
        for (int i = 1; i < 15; ++i)
            nulls.append(QVariant());
        Exec(QStringLiteral("INSERT INTO ds_types VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)"), nulls);
    }

    QTemporaryDir Dir;
    // Connection names are global to the process, so a unique one keeps this fixture apart from
    // other connections. SetUp and TearDown must use the same name.
    QString Name = testsupport::UniqueName(QStringLiteral("ds_sqlite"));
    QSqlDatabase Db;
};

// Given the table name, the loader follows the declared types: id becomes ftInteger here, while
// the expression id + 0 in WithoutTableNameTypesComeFromValues becomes ftLargeint.
TEST_F(SqliteLoad, DeclaredTypesThroughTheTableName) {
    CreateTypes();
    TMemTable table;
    LoadInto(Db, QStringLiteral("SELECT * FROM ds_types ORDER BY id"), table, QStringLiteral("ds_types"));
    ExpectColumns(table, {{"id", ftInteger, 0},
                          {"big", ftLargeint, 0},
                          {"small", ftSmallint, 0},
                          {"name", ftWideString, 60},
                          {"code", ftWideString, 10},
                          {"memo", ftWideMemo, 0},
                          {"amount", ftFMTBcd, 2},
                          {"ratio", ftFloat, 0},
                          {"d", ftDate, 0},
                          {"t", ftTime, 0},
                          {"ts", ftDateTime, 0},
                          {"flag", ftBoolean, 0},
                          {"data", ftBlob, 0},
                          {"counter", ftInteger, 0},
                          {"free", ftWideMemo, 0}}); // no declared type: typed from its text value
    ASSERT_EQ(table.RecordCount(), 2);
    // A load leaves the cursor on the first record, and RecNo counts from 1.
    EXPECT_EQ(table.RecNo(), 1);
    EXPECT_EQ(table.FieldByName(QStringLiteral("id")).AsInteger(), 1);
    EXPECT_EQ(table.FieldByName(QStringLiteral("big")).AsLargeInt(), (1LL << 53) + 1);
    EXPECT_EQ(table.FieldByName(QStringLiteral("small")).AsInteger(), -32768);
    EXPECT_EQ(table.FieldByName(QStringLiteral("name")).AsString(), kText);
    EXPECT_EQ(table.FieldByName(QStringLiteral("code")).AsString(), QStringLiteral("ABC"));
    EXPECT_EQ(table.FieldByName(QStringLiteral("memo")).AsString(), QStringLiteral("long text"));
    EXPECT_EQ(table.FieldByName(QStringLiteral("amount")).AsString(),
              QStringLiteral("1234.5")); // a REAL in SQLite
    // Exact equality is meant: 0.1 + 0.2 is 0.30000000000000004 as a double, so a trip through 15
    // digits of text would give 0.3 and fail.
    EXPECT_EQ(table.FieldByName(QStringLiteral("ratio")).AsFloat(), 0.1 + 0.2);
    EXPECT_EQ(table.FieldByName(QStringLiteral("d")).AsDate(), QDate(2024, 2, 29));
    EXPECT_EQ(table.FieldByName(QStringLiteral("t")).AsTime(), QTime(13, 45, 30, 123));
    // QDateTime compares points in time, so the same clock time marked as local would be 9:30
    // hours off and fail.
    EXPECT_EQ(table.FieldByName(QStringLiteral("ts")).AsDateTime(),
              QDateTime(QDate(2024, 3, 5), QTime(14, 7, 9, 123), Qt::UTC));
    EXPECT_TRUE(table.FieldByName(QStringLiteral("flag")).AsBoolean());
    EXPECT_EQ(table.FieldByName(QStringLiteral("data")).AsBytes(), AllBytes());
    EXPECT_EQ(table.FieldByName(QStringLiteral("counter")).AsInteger(), 7);
    // The second record holds the NULLs. The loop starts at column 1 because id has the value 2.
    table.Next();
    for (int c = 1; c < table.FieldCount(); ++c)
        EXPECT_TRUE(table.Fields(c).IsNull()) << table.Fields(c).FieldName().toStdString();
    // NULLs are typed like their column.
    EXPECT_EQ(table.RecordValue(1, 1).metaType().id(), QMetaType::LongLong);
    // RecordValue counts rows and columns from 0, unlike RecNo: row 1 is the second record, column
    // 1 is big and column 8 is d.
    EXPECT_EQ(table.RecordValue(1, 8).metaType().id(), QMetaType::QDate);
}

// 8589934592 is 2 to the power of 33, too large for 32 bits, and it arrives in the third row. The
// 5 and the NULL read before it must end up in 64 bits too, as must the -1 after it. Widening goes
// column by column, so id stays ftInteger.
TEST_F(SqliteLoad, IntegerColumnWidensWhenAValueNeeds64Bits) {
    Exec(QStringLiteral("CREATE TABLE ds_wide (id INTEGER, n INTEGER)"));
    Exec(QStringLiteral("INSERT INTO ds_wide VALUES (1, 5), (2, NULL), (3, 8589934592), (4, -1)"));
    TMemTable table;
    LoadInto(Db, QStringLiteral("SELECT id, n FROM ds_wide ORDER BY id"), table, QStringLiteral("ds_wide"));
    EXPECT_EQ(table.Fields(0).DataType(), ftInteger);
    ASSERT_EQ(table.Fields(1).DataType(), ftLargeint);
    std::vector<QVariant> values;
    for (int r = 0; r < table.RecordCount(); ++r)
        values.push_back(table.RecordValue(r, 1));
    EXPECT_EQ(values,
              (std::vector<QVariant>{QVariant(qlonglong(5)), QVariant(QMetaType::fromType<qlonglong>()),
                                     QVariant(qlonglong(8589934592)), QVariant(qlonglong(-1))}));
    // QVariant compares numbers across types, so an int 5 would equal the qlonglong 5 above. The
    // stored type needs a check of its own.
    for (const QVariant& v : values)
        EXPECT_EQ(v.metaType().id(), QMetaType::LongLong);
}

// Expressions have no declared type, so the values decide. The column mixed gives the integer 1 in
// the first row and 2.5 in the second, which makes the whole column ftFloat; empty has no value at
// all and falls back to ftWideMemo.
TEST_F(SqliteLoad, WithoutTableNameTypesComeFromValues) {
    CreateTypes();
    TMemTable table;
    LoadInto(Db,
             QStringLiteral("SELECT id + 0 AS n, name || '' AS s, ratio * 1 AS r, data AS b, NULL AS empty, "
                            "CASE WHEN id = 1 THEN 1 ELSE 2.5 END AS mixed FROM ds_types ORDER BY id"),
             table, QString());
    ExpectColumns(table, {{"n", ftLargeint, 0},
                          {"s", ftWideMemo, 0},
                          {"r", ftFloat, 0},
                          {"b", ftBlob, 0},
                          {"empty", ftWideMemo, 0},
                          {"mixed", ftFloat, 0}});
    EXPECT_EQ(table.Fields(0).AsLargeInt(), 1);
    EXPECT_EQ(table.Fields(1).AsString(), kText);
    EXPECT_EQ(table.Fields(3).AsBytes(), AllBytes());
    // The integer 1 of the first row has to follow the column to ftFloat.
    EXPECT_EQ(table.Fields(5).AsFloat(), 1.0);
    table.Next();
    EXPECT_EQ(table.Fields(5).AsFloat(), 2.5);
    EXPECT_TRUE(table.Fields(1).IsNull());
    // The NULL in the second row of s still carries the text type that the first row gave the
    // column.
    EXPECT_EQ(table.RecordValue(1, 1).metaType().id(), QMetaType::QString);
}

// The first row converts and the second does not, so the load fails halfway. The table must then
// be closed and without columns: neither the good row nor the earlier column OLD may remain.
TEST_F(SqliteLoad, ValueThatDoesNotFitItsDeclaredTypeFails) {
    Exec(QStringLiteral("CREATE TABLE ds_bad (id INTEGER, d DATE)"));
    Exec(QStringLiteral("INSERT INTO ds_bad VALUES (1, '2024-01-01'), (2, 'soon')"));
    TMemTable table;
    table.AddField(ftInteger, QStringLiteral("OLD"));
    try {
        LoadInto(Db, QStringLiteral("SELECT id, d FROM ds_bad ORDER BY id"), table, QStringLiteral("ds_bad"));
        // Reached only if the load does not throw; without it a silent success would skip the
        // check of the message.
        ADD_FAILURE() << "no error";
    } catch (const EDatabaseError& e) {
        EXPECT_EQ(e.Message(), QStringLiteral("Value 'soon' of field 'd' is not a valid date"));
    }
    EXPECT_FALSE(table.Active());
    EXPECT_EQ(table.FieldCount(), 0);
}

// The ids start at 1, so the query returns no rows and the types can come from the declaration
// alone. The name carries SQLite's schema main, which the lookup has to cope with. An empty result
// still leaves an open table.
TEST_F(SqliteLoad, SchemaQualifiedTableAndEmptyResult) {
    CreateTypes();
    TMemTable table;
    LoadInto(Db, QStringLiteral("SELECT name, amount FROM ds_types WHERE id < 0"), table,
             QStringLiteral("main.ds_types"));
    ExpectColumns(table, {{"name", ftWideString, 60}, {"amount", ftFMTBcd, 2}});
    EXPECT_TRUE(table.Active());
    EXPECT_TRUE(table.IsEmpty());
}

// Covers both ways of having no result set: a query that was never executed, and one that ran
// successfully but was a CREATE TABLE.
TEST_F(SqliteLoad, RefusesAQueryThatIsNotAnExecutedSelect) {
    TMemTable table;
    QSqlQuery notRun(Db);
    EXPECT_THROW(LoadFromQuery(notRun, table), EDatabaseError);
    QSqlQuery update(Db);
    ASSERT_TRUE(update.exec(QStringLiteral("CREATE TABLE ds_x (a INTEGER)")));
    EXPECT_THROW(LoadFromQuery(update, table), EDatabaseError);
}

// ---------------------------------------------------------------- database servers

struct ServerCase {
    // What one server needs and gives back. The %1 in createSql stands for the name of the scratch
    // table.
    TTestServer server;
    const char* createSql;
    std::vector<Expected> columns;
    QString code;        // CHAR(10) 'ABC' as read back
    QTime time;          // TIME 13:45:30.123 as read back
    QDateTime timestamp; // 2024-03-05 14:07:09.123 as read back
};

// The servers share the column list and the timestamp; they differ in the SQL types, in the
// padding of CHAR and in the fraction of TIME.
ServerCase Case(TTestServer aServer) {
    const QDateTime tsMs(QDate(2024, 3, 5), QTime(14, 7, 9, 123), Qt::UTC);
    // The order is that of the SELECT in EveryCommonColumnTypeWithValuesAndNulls, which also
    // addresses memo by its index 4. Moving a column means changing both places.
    const std::vector<Expected> common = {
        {"id", ftInteger, 0},       {"big", ftLargeint, 0},  {"small", ftSmallint, 0},
        {"name", ftWideString, 60}, {"memo", ftWideMemo, 0}, {"code", ftWideString, 10},
        {"amount", ftFMTBcd, 2},    {"ratio", ftFloat, 0},   {"d", ftDate, 0},
        {"t", ftTime, 0},           {"ts", ftDateTime, 0},   {"flag", ftBoolean, 0},
        {"data", ftBlob, 0}};
    switch (aServer) {
    case TTestServer::PG:
        // CHAR(10) comes back padded with blanks to its full length, so ABC is followed by seven
        // of them.
        return {aServer,
                "CREATE TABLE %1 (id INTEGER PRIMARY KEY, big BIGINT, small SMALLINT, name VARCHAR(60), memo "
                "TEXT, "
                "code CHAR(10), amount NUMERIC(15,2), ratio DOUBLE PRECISION, d DATE, t TIME(3), ts "
                "TIMESTAMP(3), "
                "flag BOOLEAN, data BYTEA)",
                common,
                QStringLiteral("ABC       "),
                QTime(13, 45, 30, 123),
                tsMs};
    case TTestServer::MySQL:
        // MySQL strips the padding of CHAR when reading, and a TIME declared without a precision
        // keeps whole seconds: 13:45:30.123 is read back as 13:45:30.
        return {aServer,
                "CREATE TABLE %1 (id INTEGER PRIMARY KEY, big BIGINT, small SMALLINT, name VARCHAR(60), memo "
                "TEXT, "
                "code CHAR(10), amount NUMERIC(15,2), ratio DOUBLE, d DATE, t TIME, ts DATETIME(3), "
                "flag BOOLEAN, data BLOB) CHARACTER SET utf8mb4",
                common,
                QStringLiteral("ABC"),
                QTime(13, 45, 30),
                tsMs};
    case TTestServer::FB:
        return {
            aServer,
            "CREATE TABLE %1 (id INTEGER NOT NULL PRIMARY KEY, big BIGINT, small SMALLINT, name VARCHAR(60), "
            "memo BLOB SUB_TYPE TEXT, code CHAR(10), amount NUMERIC(15,2), ratio DOUBLE PRECISION, d DATE, "
            "t TIME, ts TIMESTAMP, flag BOOLEAN, data BLOB SUB_TYPE 0)",
            common,
            QStringLiteral("ABC       "),
            QTime(13, 45, 30, 123),
            tsMs};
    }
    // Reached only for a server without a branch above; its case has no SQL and no columns.
    return {};
}

class ServerLoad : public ::testing::TestWithParam<TTestServer> {};

// Loads the same two rows twice, with and without the table name.
TEST_P(ServerLoad, EveryCommonColumnTypeWithValuesAndNulls) {
    const ServerCase c = Case(GetParam());
    const auto db = testsupport::TestDb(c.server);
    // Has to stop the test here, because db is dereferenced from the next statement on.
    ASSERT_TRUE(db);
    TScratchTable scratch(*db, QStringLiteral("ds_types"), QString::fromLatin1(c.createSql));
    TMemTable table;
    {
        // The connection ends with this block, before the main checks, so the loaded table has to
        // stand on its own. The scratch table is declared outside and outlives it.
        TTestConnection connection(*db);
        {
            QSqlQuery insert(connection.Database());
            ASSERT_TRUE(insert.prepare(
                QStringLiteral("INSERT INTO %1 (id, big, small, name, memo, code, amount, "
                               "ratio, d, t, ts, flag, data) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?)")
                    .arg(scratch.Name())))
                << insert.lastError().text().toStdString();
            // The values follow the column list of the INSERT. The amount is bound as text, so it
            // is not rounded on its way in.
            const QVariantList row1 = {1,
                                       qlonglong((1LL << 53) + 1),
                                       -32768,
                                       kText,
                                       kText + QStringLiteral(" memo"),
                                       QStringLiteral("ABC"),
                                       kExact,
                                       0.1 + 0.2,
                                       QDate(2024, 2, 29),
                                       QTime(13, 45, 30, 123),
                                       QDateTime(QDate(2024, 3, 5), QTime(14, 7, 9, 123), Qt::UTC),
                                       true,
                                       AllBytes()};
            for (const QVariant& v : row1)
                insert.addBindValue(v);
            ASSERT_TRUE(insert.exec()) << insert.lastError().text().toStdString();
            // Each NULL is bound with the type of its column, so the driver knows what it is
            // binding. The entry for id is not used, but it keeps the index equal to the column
            // position.
            const QMetaType nullTypes[] = {QMetaType::fromType<int>(),       QMetaType::fromType<qlonglong>(),
                                           QMetaType::fromType<int>(),       QMetaType::fromType<QString>(),
                                           QMetaType::fromType<QString>(),   QMetaType::fromType<QString>(),
                                           QMetaType::fromType<QString>(),   QMetaType::fromType<double>(),
                                           QMetaType::fromType<QDate>(),     QMetaType::fromType<QTime>(),
                                           QMetaType::fromType<QDateTime>(), QMetaType::fromType<bool>(),
                                           QMetaType::fromType<QByteArray>()};
            // The statement stays prepared: after exec() the binding starts again at the first
            // placeholder.
            insert.addBindValue(2);
            for (size_t i = 1; i < std::size(nullTypes); ++i)
                insert.addBindValue(QVariant(nullTypes[i]));
            ASSERT_TRUE(insert.exec()) << insert.lastError().text().toStdString();
        }
        const QString select =
            QStringLiteral("SELECT id, big, small, name, memo, code, amount, ratio, d, t, ts, "
                           "flag, data FROM %1 ORDER BY id")
                .arg(scratch.Name());
        LoadInto(connection.Database(), select, table, scratch.Name());

        // Without the table name only what the driver reports is known: the same types, except
        // that a Firebird text blob cannot be told from a binary one.
        TMemTable bare;
        LoadInto(connection.Database(), select, bare, QString());
        std::vector<Expected> bareColumns = c.columns;
        if (c.server == TTestServer::FB)
            bareColumns[4].type = ftBlob;
        ExpectColumns(bare, bareColumns);
        EXPECT_EQ(bare.FieldByName(QStringLiteral("code")).AsString(), c.code);
        // Reading bytes works for both outcomes, the ftBlob of Firebird and the ftWideMemo of the
        // others, whose text comes out as UTF-8.
        EXPECT_EQ(bare.FieldByName(QStringLiteral("memo")).AsBytes(),
                  (kText + QStringLiteral(" memo")).toUtf8());
    }
    ExpectColumns(table, c.columns);
    ASSERT_EQ(table.RecordCount(), 2);
    table.First();
    EXPECT_EQ(table.FieldByName(QStringLiteral("id")).AsInteger(), 1);
    EXPECT_EQ(table.FieldByName(QStringLiteral("big")).AsLargeInt(), (1LL << 53) + 1);
    EXPECT_EQ(table.FieldByName(QStringLiteral("small")).AsInteger(), -32768);
    EXPECT_EQ(table.FieldByName(QStringLiteral("name")).AsString(), kText);
    EXPECT_EQ(table.FieldByName(QStringLiteral("memo")).AsString(), kText + QStringLiteral(" memo"));
    EXPECT_EQ(table.FieldByName(QStringLiteral("code")).AsString(), c.code);
    EXPECT_EQ(table.FieldByName(QStringLiteral("amount")).AsString(), kExact);
    EXPECT_EQ(table.FieldByName(QStringLiteral("ratio")).AsFloat(), 0.1 + 0.2);
    EXPECT_EQ(table.FieldByName(QStringLiteral("d")).AsDate(), QDate(2024, 2, 29));
    EXPECT_EQ(table.FieldByName(QStringLiteral("t")).AsTime(), c.time);
    EXPECT_EQ(table.FieldByName(QStringLiteral("ts")).AsDateTime(), c.timestamp);
    EXPECT_TRUE(table.FieldByName(QStringLiteral("flag")).AsBoolean());
    EXPECT_EQ(table.FieldByName(QStringLiteral("data")).AsBytes(), AllBytes());
    table.Next();
    EXPECT_EQ(table.FieldByName(QStringLiteral("id")).AsInteger(), 2);
    for (int col = 1; col < table.FieldCount(); ++col) {
        EXPECT_TRUE(table.Fields(col).IsNull()) << table.Fields(col).FieldName().toStdString();
        // A stored NULL must have the same type as the one the table itself makes for that column.
        EXPECT_EQ(table.RecordValue(1, col).metaType(), table.NullValue(col).metaType());
    }
}

// A timestamp with time zone is a point in time: it is kept as its UTC clock time, whatever
// the zone of the machine or of the session.
TEST(PostgresLoad, TimestampWithTimeZoneKeepsTheInstant) {
    const auto db = testsupport::TestDb(TTestServer::PG);
    ASSERT_TRUE(db);
    TMemTable table;
    TTestConnection connection(*db);
    LoadInto(connection.Database(),
             QStringLiteral("SELECT TIMESTAMPTZ '2024-03-05 14:07:09.123+02' AS tz, "
                            "TIMESTAMP '2024-03-05 14:07:09.123' AS plain"),
             table, QString());
    ExpectColumns(table, {{"tz", ftDateTime, 0}, {"plain", ftDateTime, 0}});
    // 14:07:09.123 at +02 is 12:07:09.123 UTC. The plain timestamp has no zone and keeps its
    // 14:07:09.123.
    EXPECT_EQ(table.Fields(0).AsDateTime(), QDateTime(QDate(2024, 3, 5), QTime(12, 7, 9, 123), Qt::UTC));
    EXPECT_EQ(table.Fields(1).AsDateTime(), QDateTime(QDate(2024, 3, 5), QTime(14, 7, 9, 123), Qt::UTC));
}

// The drivers hand date-times and times out to the millisecond: read through the precise select
// list they keep what the database holds (Firebird 100 µs units), under their own names; a
// PostgreSQL timestamp with time zone gives its UTC clock time.
TEST_P(ServerLoad, PreciseSelectListKeepsMicroseconds) {
    const TTestServer server = GetParam();
    const auto db = testsupport::TestDb(server);
    ASSERT_TRUE(db);
    const bool pg = server == TTestServer::PG, fb = server == TTestServer::FB;
    // MySQL keeps whole seconds unless six digits are asked for. Outside PostgreSQL tz is an
    // ordinary timestamp, filled below with the UTC clock time.
    const QString types = pg   ? QStringLiteral("ts TIMESTAMP(6), tm TIME(6), tz TIMESTAMPTZ")
                          : fb ? QStringLiteral("ts TIMESTAMP, tm TIME, tz TIMESTAMP")
                               : QStringLiteral("ts DATETIME(6), tm TIME(6), tz DATETIME(6)");
    TScratchTable scratch(*db, QStringLiteral("ds_micro"),
                          QStringLiteral("CREATE TABLE %1 (id INTEGER NOT NULL PRIMARY KEY, ") + types +
                              QStringLiteral(")"));
    // The ids run from 1 without gaps because they double as record numbers below. An empty
    // expected text stands for NULL, and the others are written to the full microsecond.
    const struct {
        int Id;
        const char* Ts; // inserted as text; nullptr NULL
        const char* Tm;
        const char* Tz;
        const char* ExpectedTs; // AsString
        const char* ExpectedTm;
        const char* ExpectedTz;
    } rows[] = {
        {1, "2026-12-14 09:56:36.584534", "23:59:59.999999", "2024-03-05 14:07:09.123456+02",
         "2026-12-14 09:56:36.584534", "23:59:59.999999", "2024-03-05 12:07:09.123456"},
        {2, "1969-07-20 20:17:40.000001", "00:00:00.000001", "1969-07-20 20:17:40+00",
         "1969-07-20 20:17:40.000001", "00:00:00.000001", "1969-07-20 20:17:40"},
        {3, nullptr, nullptr, nullptr, "", "", ""},
        // PostgreSQL only: what is no date the loader can carry stays NULL, as the driver gave it.
        {4, "0044-03-15 00:00:00 BC", nullptr, "infinity", "", "", ""},
    };
    TTestConnection connection(*db);
    const int rowCount = pg ? 4 : 3;
    for (const auto& r : rows) {
        if (r.Id > rowCount)
            continue;
        // Firebird takes four fraction digits; only PostgreSQL has a zone.
        const auto literal = [&](const char* aText) {
            // NULL has to go into the statement without quotes, or it would be inserted as text.
            if (!aText)
                return QStringLiteral("NULL");
            QString text = QString::fromLatin1(aText);
            // The replacement is the UTC time of row 1, written out rather than computed, so a
            // further row at +02 would need its own.
            if (!pg && text.endsWith(u"+02"))
                text = QStringLiteral("2024-03-05 12:07:09.123456");
            if (!pg && text.endsWith(u"+00"))
                text.chop(3);
            // Keeps the point and four digits: 09:56:36.584534 becomes 09:56:36.5845. A text
            // without a fraction stays as it is.
            if (fb && text.contains(u'.'))
                text.truncate(text.indexOf(u'.') + 5);
            return QStringLiteral("'%1'").arg(text);
        };
        QSqlQuery insert(connection.Database());
        ASSERT_TRUE(insert.exec(QStringLiteral("INSERT INTO %1 (id, ts, tm, tz) VALUES (%2, %3, %4, %5)")
                                    .arg(scratch.Name())
                                    .arg(r.Id)
                                    .arg(literal(r.Ts), literal(r.Tm), literal(r.Tz))))
            << insert.lastError().text().toStdString();
    }
    // The same options object goes first to PreciseSelectList and then to LoadFromQuery, and the
    // list it returns is what the query selects.
    TQueryLoadOptions options;
    options.SourceTable = scratch.Name();
    const QString list = PreciseSelectList(
        connection.Database(), scratch.Name(),
        {QStringLiteral("id"), QStringLiteral("ts"), QStringLiteral("tm"), QStringLiteral("tz")}, options);
    TMemTable table;
    {
        QSqlQuery query(connection.Database());
        query.setForwardOnly(true);
        ASSERT_TRUE(query.exec(QStringLiteral("SELECT %1 FROM %2 ORDER BY id").arg(list, scratch.Name())))
            << query.lastError().text().toStdString();
        LoadFromQuery(query, table, options);
    }
    ExpectColumns(table,
                  {{"id", ftInteger, 0}, {"ts", ftDateTime, 0}, {"tm", ftTime, 0}, {"tz", ftDateTime, 0}});
    ASSERT_EQ(table.RecordCount(), rowCount);
    // Expected values cut to what the database keeps.
    const qint64 unit = fb ? 100 : 1;
    // Brings the expected text to the database's precision and compares formatted texts, so that
    // the microseconds take part. A failed parse leaves the lambda only.
    const auto expectDateTime = [&](const char* aField, const char* aExpected) {
        const TField& field = table.FieldByName(QLatin1String(aField));
        if (!*aExpected) {
            EXPECT_TRUE(field.IsNull()) << aField;
            return;
        }
        TMicroDateTime e;
        ASSERT_TRUE(ParseIsoDateTime(QString::fromLatin1(aExpected), &e));
        // With the 100 µs units of Firebird .584534 becomes .584500, and .000001 becomes zero. A
        // unit of 1 changes nothing.
        e.Usecs -= e.Usecs % unit;
        EXPECT_EQ(field.AsString(), FormatIsoDateTime(e)) << aField;
    };
    for (const auto& r : rows) {
        if (r.Id > rowCount)
            continue;
        SCOPED_TRACE(r.Id);
        // Works because the rows are sorted by id and the ids count from 1, as record numbers do.
        table.SetRecNo(r.Id);
        expectDateTime("ts", r.ExpectedTs);
        expectDateTime("tz", r.ExpectedTz);
        const TField& tm = table.FieldByName(QStringLiteral("tm"));
        if (!*r.ExpectedTm) {
            EXPECT_TRUE(tm.IsNull());
            continue;
        }
        TMicroTime e;
        ASSERT_TRUE(ParseIsoTime(QString::fromLatin1(r.ExpectedTm), &e));
        e.Usecs -= e.Usecs % unit;
        EXPECT_EQ(tm.AsString(), FormatIsoTime(e));
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, ServerLoad,
                         ::testing::Values(TTestServer::PG, TTestServer::MySQL, TTestServer::FB),
                         [](const ::testing::TestParamInfo<TTestServer>& aInfo) {
                             // The server's name becomes part of the test name, for which
                             // GoogleTest accepts letters, digits and underscores, and each name
                             // must be unique.
                             return testsupport::ServerName(aInfo.param).toStdString();
                         });

} // namespace
} // namespace kolvane
