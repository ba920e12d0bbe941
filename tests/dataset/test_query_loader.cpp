/*
 * Checks that what a query returns arrives in a TMemTable with the right field types, sizes and
 * values, for SQLite, PostgreSQL, MySQL and Firebird. The SQLite and server tests create a table,
 * insert known rows, load a SELECT through LoadFromQuery and compare fields first, then cells. The
 * later SQLite tests run one statement through both LoadFromQuery and LoadFromSqlite and take the
 * first as the reference, down to the bytes of the stream written from each table. The fixtures
 * own the connections and files, so queries must be gone before a connection is closed. The time
 * zone set during static initialisation holds for the whole process.
 */
#include "common/dataset/dataset_stream.h"
#include "common/dataset/query_loader.h"
#include "tests/support/testdb.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>
#include <optional>
#include <random>

namespace kolvane {
namespace {

using testsupport::TScratchTable;
using testsupport::TTestConnection;
using testsupport::TTestServer;

// Date-times must never shift with the machine's zone: run these tests in a zone that is
// neither UTC nor a whole number of hours from it.
const bool kZoneSet = [] {
    // In a POSIX zone string the sign counts westward, so "KVT-9:30" is nine and a half hours east
    // of UTC: 14:07 UTC would show as 23:37 if a date-time were taken through local time. The call
    // to tzset makes the C library read the variable again; this happens while the constant is
    // initialised, ahead of main and so of every test.
    qputenv("TZ", "KVT-9:30");
    ::tzset();
    return true;
}();

// The bytes 0 to 255 in order. A zero byte comes first, so a BLOB handled as a C string would come
// back empty, and the bytes from 128 up do not form valid UTF-8, so one passed through a text
// conversion would come back changed.
QByteArray AllBytes() {
    QByteArray bytes;
    for (int i = 0; i < 256; ++i)
        bytes.append(static_cast<char>(i));
    return bytes;
}

// Holds characters of one, two and three bytes in UTF-8, so a wrong client encoding or a length
// counted in bytes shows up in the comparison.
const QString kText = QStringLiteral("Ação ü € 日本");
// Fills NUMERIC(15,2) to its last digit: 13 digits before the point and 2 after. It stays a text
// here and is bound as one, so that no double takes part on the way in.
const QString kExact = QStringLiteral("1234567890123.45");

// The name is given in lower case because ExpectColumns lowers the field's name before comparing.
// The size is the length for VARCHAR and CHAR, 60 or 10 here, the scale for NUMERIC(15,2), which
// gives 2, and 0 for the other types.
struct Expected {
    const char* name;
    TFieldType type;
    int size;
};

// Names are lowered because servers fold unquoted names differently; Firebird reports them in
// upper case. Types are compared by their names so that a failure prints readable text.
void ExpectColumns(const TDataSet& aTable, const std::vector<Expected>& aColumns) {
    // The count must match before the loop, which uses one index for both lists. An ASSERT leaves
    // only this helper: the calling test goes on after a failure here.
    ASSERT_EQ(aTable.FieldCount(), static_cast<int>(aColumns.size()));
    for (size_t i = 0; i < aColumns.size(); ++i) {
        const TField& f = aTable.Fields(static_cast<int>(i));
        EXPECT_EQ(f.FieldName().toLower(), QLatin1String(aColumns[i].name));
        EXPECT_EQ(FieldTypeName(f.DataType()), FieldTypeName(aColumns[i].type)) << aColumns[i].name;
        EXPECT_EQ(f.Size(), aColumns[i].size) << aColumns[i].name;
    }
}

// Runs the statement and loads its result, with the settings the driver reads need. An
// EDatabaseError from LoadFromQuery passes through to the caller, which the test of a value that
// does not fit relies on; a statement that fails to run is reported here and leaves aTable as it
// was.
void LoadInto(QSqlDatabase aDb, const QString& aSql, TMemTable& aTable, const QString& aSourceTable) {
    QSqlQuery query(aDb);
    query.setForwardOnly(true);
    // Asks the driver to hand over high-precision numbers as text rather than as double, so a
    // NUMERIC value keeps its digits. Both this and the forward-only mode have to be set before
    // exec to apply to its result.
    query.setNumericalPrecisionPolicy(QSql::HighPrecision);
    ASSERT_TRUE(query.exec(aSql)) << query.lastError().text().toStdString();
    TQueryLoadOptions options;
    options.SourceTable = aSourceTable;
    LoadFromQuery(query, aTable, options);
}

// ---------------------------------------------------------------- SQLite

class SqliteLoad : public ::testing::Test {
protected:
    // A fatal failure here makes GoogleTest skip the body of the test, so the tests can take Db as
    // open.
    void SetUp() override {
        ASSERT_TRUE(Dir.isValid());
        Db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), Name);
        Db.setDatabaseName(Dir.filePath(QStringLiteral("ds.db")));
        ASSERT_TRUE(Db.open());
    }
    // The order matters: Qt warns and leaves queries unusable when a connection is removed while a
    // QSqlDatabase still refers to it, so the member is replaced by an empty handle first. The
    // database file is closed by then too, before Dir is destroyed and deletes its directory.
    void TearDown() override {
        Db.close();
        Db = QSqlDatabase();
        QSqlDatabase::removeDatabase(Name);
    }
    // Binds the values by position, the first to the first question mark. Its assertions end only
    // this helper, so a test goes on after a statement that failed, with the failure already
    // recorded.
    void Exec(const QString& aSql, const QVariantList& aValues = {}) {
        QSqlQuery q(Db);
        ASSERT_TRUE(q.prepare(aSql)) << q.lastError().text().toStdString();
        for (const QVariant& v : aValues)
            q.addBindValue(v);
        ASSERT_TRUE(q.exec()) << q.lastError().text().toStdString();
    }
    // Creates the table two tests share: row 1 holds a value in every column, row 2 only its id.
    // The last column, free, has no declared type, so the loader has nothing but its value to go
    // by.
    void CreateTypes() {
        Exec(QStringLiteral("CREATE TABLE ds_types (id INTEGER PRIMARY KEY, big BIGINT, small SMALLINT, "
                            "name VARCHAR(60), code CHAR(10), memo TEXT, amount NUMERIC(15,2), ratio DOUBLE, "
                            "d DATE, t TIME, ts DATETIME, flag BOOLEAN, data BLOB, counter INTEGER, free)"));
        // SQLite has no storage class for dates, times or booleans, so these go in as text and as
        // the integer 1, and the loader must turn them into what the column declares. The value
        // 2^53 + 1 = 9007199254740993 has no exact double: one step through floating point would
        // make it end in 2.
        Exec(QStringLiteral("INSERT INTO ds_types VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)"),
             {1, qlonglong((1LL << 53) + 1), -32768, kText, QStringLiteral("ABC"),
              QStringLiteral("long text"), 1234.5, 0.1 + 0.2, QStringLiteral("2024-02-29"),
              QStringLiteral("13:45:30.123"), QStringLiteral("2024-03-05 14:07:09.123"), 1, AllBytes(), 7,
              QStringLiteral("x")});
        // The id 2 and then 14 invalid variants, one for each of the other columns, which the
        // driver binds as NULL.
        QVariantList nulls{2};
        for (int i = 1; i < 15; ++i)
            nulls.append(QVariant());
        Exec(QStringLiteral("INSERT INTO ds_types VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)"), nulls);
    }

    QTemporaryDir Dir;
    // Qt keeps connections in a registry of the whole process, and adding one under a name in use
    // replaces the old one; each fixture object therefore asks for a name of its own.
    QString Name = testsupport::UniqueName(QStringLiteral("ds_sqlite"));
    QSqlDatabase Db;
};

// Given the table's name, the loader types each column by its declaration: the test compares all
// fields, then row 1 cell by cell, then the NULLs of row 2. Adding a column to CreateTypes means
// extending this list as well.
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
    // The load leaves the cursor on the first record, and RecNo counts from 1. The checks below
    // read the current record without a call to First.
    EXPECT_EQ(table.RecNo(), 1);
    EXPECT_EQ(table.FieldByName(QStringLiteral("id")).AsInteger(), 1);
    EXPECT_EQ(table.FieldByName(QStringLiteral("big")).AsLargeInt(), (1LL << 53) + 1);
    EXPECT_EQ(table.FieldByName(QStringLiteral("small")).AsInteger(), -32768);
    EXPECT_EQ(table.FieldByName(QStringLiteral("name")).AsString(), kText);
    EXPECT_EQ(table.FieldByName(QStringLiteral("code")).AsString(), QStringLiteral("ABC"));
    EXPECT_EQ(table.FieldByName(QStringLiteral("memo")).AsString(), QStringLiteral("long text"));
    EXPECT_EQ(table.FieldByName(QStringLiteral("amount")).AsString(),
              QStringLiteral("1234.5")); // a REAL in SQLite
    EXPECT_EQ(table.FieldByName(QStringLiteral("ratio")).AsFloat(), 0.1 + 0.2);
    EXPECT_EQ(table.FieldByName(QStringLiteral("d")).AsDate(), QDate(2024, 2, 29));
    EXPECT_EQ(table.FieldByName(QStringLiteral("t")).AsTime(), QTime(13, 45, 30, 123));
    // Expected in UTC because the stored clock time must come through as it is: 14:07:09.123 stays
    // 14:07:09.123 in the shifted zone these tests run in.
    EXPECT_EQ(table.FieldByName(QStringLiteral("ts")).AsDateTime(),
              QDateTime(QDate(2024, 3, 5), QTime(14, 7, 9, 123), Qt::UTC));
    EXPECT_TRUE(table.FieldByName(QStringLiteral("flag")).AsBoolean());
    EXPECT_EQ(table.FieldByName(QStringLiteral("data")).AsBytes(), AllBytes());
    EXPECT_EQ(table.FieldByName(QStringLiteral("counter")).AsInteger(), 7);
    // On to the row of NULLs; the loop starts at column 1 because column 0 is the id, which has a
    // value.
    table.Next();
    for (int c = 1; c < table.FieldCount(); ++c)
        EXPECT_TRUE(table.Fields(c).IsNull()) << table.Fields(c).FieldName().toStdString();
    // NULLs are typed like their column.
    EXPECT_EQ(table.RecordValue(1, 1).metaType().id(), QMetaType::LongLong);
    // RecordValue counts rows and columns from 0, unlike RecNo: row 1 is the second record, column
    // 1 is big and column 8 is d.
    EXPECT_EQ(table.RecordValue(1, 8).metaType().id(), QMetaType::QDate);
}

// A column declared INTEGER starts out as ftInteger, yet SQLite can store 64 bits in it. Here
// 8589934592, which is 2^33, comes only in the third row, so the value 5 and the NULL read before
// it must take the wider type as well, and -1 after it. The id column stays ftInteger because
// nothing in it calls for more.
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
    // Comparing the lists above is not enough: QVariant treats an int 5 and a 64-bit 5 as equal,
    // so the type of each cell is checked by itself.
    for (const QVariant& v : values)
        EXPECT_EQ(v.metaType().id(), QMetaType::LongLong);
}

// Computed columns have no declaration to look up. An integer result then becomes ftLargeint
// rather than ftInteger, and a column with nothing but NULL becomes ftWideMemo. The column mixed
// gives the integer 1 in the first row and 2.5 in the second, so it ends as ftFloat and its first
// value has to read as 1.0.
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
    EXPECT_EQ(table.Fields(5).AsFloat(), 1.0);
    table.Next();
    EXPECT_EQ(table.Fields(5).AsFloat(), 2.5);
    EXPECT_TRUE(table.Fields(1).IsNull());
    // In row 2 the text is NULL, as NULL || '' is NULL in SQL; the cell must still carry the text
    // type of its column.
    EXPECT_EQ(table.RecordValue(1, 1).metaType().id(), QMetaType::QString);
}

// The bad value stands in the second row, so the load fails when the fields have been made and one
// row has been read. The table must then end up closed and without fields, not half filled.
TEST_F(SqliteLoad, ValueThatDoesNotFitItsDeclaredTypeFails) {
    Exec(QStringLiteral("CREATE TABLE ds_bad (id INTEGER, d DATE)"));
    Exec(QStringLiteral("INSERT INTO ds_bad VALUES (1, '2024-01-01'), (2, 'soon')"));
    TMemTable table;
    // A field from before the load, so that the count of 0 at the end shows that old fields are
    // removed too and not only the new ones.
    table.AddField(ftInteger, QStringLiteral("OLD"));
    try {
        LoadInto(Db, QStringLiteral("SELECT id, d FROM ds_bad ORDER BY id"), table, QStringLiteral("ds_bad"));
        ADD_FAILURE() << "no error";
    } catch (const EDatabaseError& e) {
        // The message names the value, the field and the expected kind, which is what a user needs
        // to find the row; its wording is part of what is tested.
        EXPECT_EQ(e.Message(), QStringLiteral("Value 'soon' of field 'd' is not a valid date"));
    }
    EXPECT_FALSE(table.Active());
    EXPECT_EQ(table.FieldCount(), 0);
}

// No row matches, so there are no values to tell a type from: the length 60 and the scale 2 can
// come only from the declarations, looked up through a name with its schema in front. In SQLite,
// main is the schema of the database file that was opened.
TEST_F(SqliteLoad, SchemaQualifiedTableAndEmptyResult) {
    CreateTypes();
    TMemTable table;
    LoadInto(Db, QStringLiteral("SELECT name, amount FROM ds_types WHERE id < 0"), table,
             QStringLiteral("main.ds_types"));
    ExpectColumns(table, {{"name", ftWideString, 60}, {"amount", ftFMTBcd, 2}});
    // A result without rows is still a successful load: the table is open and merely empty.
    EXPECT_TRUE(table.Active());
    EXPECT_TRUE(table.IsEmpty());
}

// Two ways of having no result to read: a query that was never run, and one that ran well but is
// no SELECT. The variable update holds a CREATE TABLE; what counts is that the statement returns
// no columns.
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
    // What differs between the servers: the DDL, with %1 in place of the scratch table's name, and
    // the values that come back unlike they were sent. The columns follow the order of the SELECT
    // list in the test, not that of the DDL.
    TTestServer server;
    const char* createSql;
    std::vector<Expected> columns;
    QString code;        // CHAR(10) 'ABC' as read back
    QTime time;          // TIME 13:45:30.123 as read back
    QDateTime timestamp; // 2024-03-05 14:07:09.123 as read back
};

// PostgreSQL and Firebird give a CHAR(10) back padded to its length, so 'ABC' has seven spaces
// after it, while MySQL strips them. The MySQL column is a plain TIME without fraction digits, so
// 13:45:30.123 reads back as 13:45:30.
ServerCase Case(TTestServer aServer) {
    const QDateTime tsMs(QDate(2024, 3, 5), QTime(14, 7, 9, 123), Qt::UTC);
    // The position of memo, index 4, is used by the server test to change the type expected from
    // Firebird; a column inserted before it would shift that index.
    const std::vector<Expected> common = {
        {"id", ftInteger, 0},       {"big", ftLargeint, 0},  {"small", ftSmallint, 0},
        {"name", ftWideString, 60}, {"memo", ftWideMemo, 0}, {"code", ftWideString, 10},
        {"amount", ftFMTBcd, 2},    {"ratio", ftFloat, 0},   {"d", ftDate, 0},
        {"t", ftTime, 0},           {"ts", ftDateTime, 0},   {"flag", ftBoolean, 0},
        {"data", ftBlob, 0}};
    switch (aServer) {
    case TTestServer::PG:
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
        // The character set is named so that the test text fits whatever the server's default is;
        // latin1, for one, has no Japanese characters.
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
    // Reached only for a value without a case above. The result then has a null createSql, so a
    // server added to the enumeration needs its case here before the suite may be instantiated
    // with it.
    return {};
}

class ServerLoad : public ::testing::TestWithParam<TTestServer> {};

// Inserts one full row and one of NULLs through the driver, then loads them twice: with the
// table's name, and without it. The scratch table is declared outside the inner block, so the
// connection that used it is gone before the scratch table's own destructor runs. The checks after
// that block read the table with the connection already gone, which shows that it holds its values
// itself.
TEST_P(ServerLoad, EveryCommonColumnTypeWithValuesAndNulls) {
    const ServerCase c = Case(GetParam());
    const auto db = testsupport::TestDb(c.server);
    ASSERT_TRUE(db);
    TScratchTable scratch(*db, QStringLiteral("ds_types"), QString::fromLatin1(c.createSql));
    TMemTable table;
    {
        TTestConnection connection(*db);
        {
            // The query lives in a block of its own, so it is finished before the loads start on
            // the same connection.
            QSqlQuery insert(connection.Database());
            ASSERT_TRUE(insert.prepare(
                QStringLiteral("INSERT INTO %1 (id, big, small, name, memo, code, amount, "
                               "ratio, d, t, ts, flag, data) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?)")
                    .arg(scratch.Name())))
                << insert.lastError().text().toStdString();
            // The values are in the order of the INSERT list, and the date-time is in UTC so that
            // no conversion from local time moves it. The amount is bound as text for the sake of
            // its digits.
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
            // A NULL is bound with its column's type, since a server may need the type of a
            // parameter even when it has no value. The entry for id is there only to keep the
            // indexes in step with the columns: the loop starts at 1, after the 2 bound for id.
            const QMetaType nullTypes[] = {QMetaType::fromType<int>(),       QMetaType::fromType<qlonglong>(),
                                           QMetaType::fromType<int>(),       QMetaType::fromType<QString>(),
                                           QMetaType::fromType<QString>(),   QMetaType::fromType<QString>(),
                                           QMetaType::fromType<QString>(),   QMetaType::fromType<double>(),
                                           QMetaType::fromType<QDate>(),     QMetaType::fromType<QTime>(),
                                           QMetaType::fromType<QDateTime>(), QMetaType::fromType<bool>(),
                                           QMetaType::fromType<QByteArray>()};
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
        // Compared as UTF-8 bytes, because in this load the field is a text for two servers and a
        // BLOB for Firebird.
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
        // Even a NULL cell must carry the type that the table itself gives for a NULL of this
        // column.
        EXPECT_EQ(table.RecordValue(1, col).metaType(), table.NullValue(col).metaType());
    }
}

// A timestamp with time zone is a point in time: it is kept as its UTC clock time, whatever
// the zone of the machine or of the session.
TEST(PostgresLoad, TimestampWithTimeZoneKeepsTheInstant) {
    // At an offset of +02 the clock time 14:07:09.123 is 12:07:09.123 in UTC. The same digits
    // without a zone must stay 14:07:09.123, so the two columns together show that only the first
    // is converted. The SELECT needs no table, and the types come from the driver alone.
    const auto db = testsupport::TestDb(TTestServer::PG);
    ASSERT_TRUE(db);
    TMemTable table;
    TTestConnection connection(*db);
    LoadInto(connection.Database(),
             QStringLiteral("SELECT TIMESTAMPTZ '2024-03-05 14:07:09.123+02' AS tz, "
                            "TIMESTAMP '2024-03-05 14:07:09.123' AS plain"),
             table, QString());
    ExpectColumns(table, {{"tz", ftDateTime, 0}, {"plain", ftDateTime, 0}});
    EXPECT_EQ(table.Fields(0).AsDateTime(), QDateTime(QDate(2024, 3, 5), QTime(12, 7, 9, 123), Qt::UTC));
    EXPECT_EQ(table.Fields(1).AsDateTime(), QDateTime(QDate(2024, 3, 5), QTime(14, 7, 9, 123), Qt::UTC));
}

// The drivers hand date-times and times out to the millisecond: read through the precise select
// list they keep what the database holds (Firebird 100 µs units), under their own names; a
// PostgreSQL timestamp with time zone gives its UTC clock time.
TEST_P(ServerLoad, PreciseSelectListKeepsMicroseconds) {
    // Inserts date-times as text literals, so the driver cannot round them on the way in, has
    // PreciseSelectList build the columns of the SELECT, and compares the loaded fields as text
    // with the expected values, cut to the precision of the server.
    const TTestServer server = GetParam();
    const auto db = testsupport::TestDb(server);
    ASSERT_TRUE(db);
    const bool pg = server == TTestServer::PG, fb = server == TTestServer::FB;
    const QString types = pg   ? QStringLiteral("ts TIMESTAMP(6), tm TIME(6), tz TIMESTAMPTZ")
                          : fb ? QStringLiteral("ts TIMESTAMP, tm TIME, tz TIMESTAMP")
                               : QStringLiteral("ts DATETIME(6), tm TIME(6), tz DATETIME(6)");
    TScratchTable scratch(*db, QStringLiteral("ds_micro"),
                          QStringLiteral("CREATE TABLE %1 (id INTEGER NOT NULL PRIMARY KEY, ") + types +
                              QStringLiteral(")"));
    // The ids run from 1 without gaps and the SELECT orders by them, so that an id is also the
    // record number used to find the row again. Row 2 lies before 1970, where a count from the
    // epoch is negative, and has a fraction of a single microsecond, which any step through
    // milliseconds would lose. An empty expected text means NULL.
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
            if (!aText)
                return QStringLiteral("NULL");
            QString text = QString::fromLatin1(aText);
            // Without a zone column the server could not convert the value, so the literal is
            // written as the UTC clock time already: 14:07:09.123456+02 becomes 12:07:09.123456.
            // The one expected value then holds for all three servers.
            if (!pg && text.endsWith(u"+02"))
                text = QStringLiteral("2024-03-05 12:07:09.123456");
            // An offset of zero changes no digits, so dropping its three characters is enough.
            if (!pg && text.endsWith(u"+00"))
                text.chop(3);
            // Keeps the point and four digits: the fraction .584534 becomes .5845. This comes
            // after the zone is taken off, since the cut removes everything to the end of the
            // text.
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
    // One options object goes first to PreciseSelectList and then to LoadFromQuery, so anything
    // the first notes in it reaches the second. Keep both calls on the same object and in this
    // order.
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
    // Both sides go through FormatIsoDateTime, so the way a fraction is written, such as dropped
    // trailing zeros, cannot cause a difference. The assertion inside ends only this lambda.
    const auto expectDateTime = [&](const char* aField, const char* aExpected) {
        const TField& field = table.FieldByName(QLatin1String(aField));
        if (!*aExpected) {
            EXPECT_TRUE(field.IsNull()) << aField;
            return;
        }
        TMicroDateTime e;
        ASSERT_TRUE(ParseIsoDateTime(QString::fromLatin1(aExpected), &e));
        e.Usecs -= e.Usecs % unit;
        EXPECT_EQ(field.AsString(), FormatIsoDateTime(e)) << aField;
    };
    for (const auto& r : rows) {
        if (r.Id > rowCount)
            continue;
        SCOPED_TRACE(r.Id);
        table.SetRecNo(r.Id);
        expectDateTime("ts", r.ExpectedTs);
        expectDateTime("tz", r.ExpectedTz);
        const TField& tm = table.FieldByName(QStringLiteral("tm"));
        if (!*r.ExpectedTm) {
            EXPECT_TRUE(tm.IsNull());
            // Moves on to the next row; this is allowed because the time is the last thing checked
            // for a row.
            continue;
        }
        TMicroTime e;
        ASSERT_TRUE(ParseIsoTime(QString::fromLatin1(r.ExpectedTm), &e));
        e.Usecs -= e.Usecs % unit;
        EXPECT_EQ(tm.AsString(), FormatIsoTime(e));
    }
}

// The server's name becomes part of the test's name, so a single server can be chosen with a
// filter. GoogleTest accepts only letters, digits and underscores there, and the names must
// differ.
INSTANTIATE_TEST_SUITE_P(Servers, ServerLoad,
                         ::testing::Values(TTestServer::PG, TTestServer::MySQL, TTestServer::FB),
                         [](const ::testing::TestParamInfo<TTestServer>& aInfo) {
                             return testsupport::ServerName(aInfo.param).toStdString();
                         });

// ---------------------------------------------------------------- SQLite through its library

// The native SQLite read against the loader through the Qt driver, kept as the reference: on
// randomised tables of every declared type the loader knows, holding values of every storage class
// (and texts the two UTF-8 decoders could read apart), both give the same fields and, cell by cell,
// the same value of the same type, or the same error; and the packets written from them are the
// same bytes.

// The declared types the loader maps, and none.
const char* const kDeclared[] = {"INTEGER",     "BIGINT",   "SMALLINT",  "TINYINT", "INT8",
                                 "VARCHAR(20)", "CHAR(5)",  "TEXT",      "CLOB",    "NUMERIC(15,2)",
                                 "DECIMAL(10)", "DOUBLE",   "REAL",      "FLOAT",   "DATE",
                                 "TIME",        "DATETIME", "TIMESTAMP", "BOOLEAN", "BLOB",
                                 "BINARY(8)",   "",         "WHATEVER"};

// One cell to insert: its value, and whether it goes in as text made of its bytes (CAST of a BLOB),
// which is how a text that is no valid UTF-8 gets stored.
struct TCell {
    QVariant Value;
    bool AsText = false;
};

// Takes int because a braced list of char would refuse a constant such as 0xC3 where char is
// signed: that is a narrowing conversion.
QByteArray Bytes(std::initializer_list<int> aBytes) {
    QByteArray bytes;
    for (int b : aBytes)
        bytes.append(char(b));
    return bytes;
}

// Draws cells of twelve kinds with equal chance, one per call of Next, whatever the column they
// are meant for. The order of the calls decides the values, so an extra draw anywhere changes all
// cells after it for that seed.
class TRandomCells {
public:
    explicit TRandomCells(unsigned aSeed) : FRandom(aSeed) {}

    TCell Next() {
        switch (Pick(12)) {
        case 0:
            return {QVariant()};
        case 1: {
            // Values at and just past the limits of the integer types: 2147483647 still fits 32
            // bits and 2147483648 does not, which makes a column widen or a load fail at the edge.
            static const qlonglong integers[] = {0,
                                                 1,
                                                 -1,
                                                 127,
                                                 32767,
                                                 -32768,
                                                 2147483647,
                                                 -2147483648LL,
                                                 2147483648LL,
                                                 (1LL << 53) + 1,
                                                 std::numeric_limits<qlonglong>::max(),
                                                 std::numeric_limits<qlonglong>::min()};
            return {QVariant(integers[Pick(std::size(integers))])};
        }
        case 2:
            // The difference of two 32-bit draws lies between -(2^32 - 1) and 2^32 - 1, so it
            // takes both signs and falls inside and outside the range of an int.
            return {QVariant(qlonglong(FRandom()) - qlonglong(FRandom()))};
        case 3: {
            // Zero is here with both signs, which compare equal as numbers and differ in their
            // bits. There is no NaN, because SQLite stores one as NULL.
            static const double doubles[] = {0.0,
                                             -0.0,
                                             0.1 + 0.2,
                                             1.0 / 7.0,
                                             1e300,
                                             -1e-300,
                                             1234.5,
                                             1e28,
                                             9007199254740993.0,
                                             2.5,
                                             std::numeric_limits<double>::infinity(),
                                             -std::numeric_limits<double>::infinity()};
            return {QVariant(doubles[Pick(std::size(doubles))])};
        }
        case 4:
            // The exponent runs from -40 to 39, so the results reach from tiny fractions up to
            // almost 2^71, past the range of a 64-bit integer.
            return {QVariant(std::ldexp(double(FRandom()), int(Pick(80)) - 40))};
        case 5: {
            // Texts that look like numbers or booleans matter because a column's affinity may make
            // SQLite store "123" as an integer. The length 10 is passed for the text with a NUL
            // inside, as a search for the end would stop after three characters.
            static const QString texts[] = {QString(),
                                            QStringLiteral(""),
                                            QStringLiteral("abc"),
                                            QStringLiteral("  padded  "),
                                            QStringLiteral("Ação ü € 日本"),
                                            QStringLiteral("emoji 😀 and 𝄞"),
                                            QString::fromUtf16(u"nul\0inside", 10),
                                            QStringLiteral("a\"quote"),
                                            QStringLiteral("123"),
                                            QStringLiteral(" 42 "),
                                            QStringLiteral("1.50"),
                                            QStringLiteral("true"),
                                            QStringLiteral("F"),
                                            QString(QChar(0xFEFF)) + QStringLiteral("bom"),
                                            QString(QChar(0xFFFF)) + QStringLiteral("x"),
                                            QString(QChar(0xFFFE)),
                                            QStringLiteral("soon")};
            return {QVariant(texts[Pick(std::size(texts))])};
        }
        case 6: {
            // Dates and times in the forms a text may have, with a zone, with spaces around them,
            // and impossible ones such as month 13. It does not matter here which of them a loader
            // accepts, only that both loaders accept or refuse the same ones.
            static const QString temporals[] = {QStringLiteral("2024-02-29"),
                                                QStringLiteral("2024-03-05 14:07:09.123456"),
                                                QStringLiteral("2024-03-05T14:07:09Z"),
                                                QStringLiteral("2024-03-05 14:07:09+02:00"),
                                                QStringLiteral(" 1999-12-31 23:59:59 "),
                                                QStringLiteral("13:45:30.123"),
                                                QStringLiteral("23:59:59.999999"),
                                                QStringLiteral("0000-00-00 00:00:00"),
                                                QStringLiteral("2024-13-01"),
                                                QStringLiteral("24:00:00")};
            return {QVariant(temporals[Pick(std::size(temporals))])};
        }
        case 7: {
            // Bytes stored as text: valid UTF-8 and the forms the decoders read apart (overlong,
            // surrogates, beyond U+10FFFF, cut short, stray continuation bytes).
            static const QByteArray texts[] = {
                Bytes({0x41, 0xC3, 0xA7}),       Bytes({0xC0, 0xAF}),       Bytes({0xE0, 0x80, 0xAF}),
                Bytes({0xE0, 0x82, 0x80}),       Bytes({0xED, 0xA0, 0x80}), Bytes({0xF4, 0x90, 0x80, 0x80}),
                Bytes({0xF0, 0x9F, 0x98}),       Bytes({0x80, 0x41}),       Bytes({0xFF, 0xFE}),
                Bytes({0xEF, 0xBF, 0xBF, 0x41}), Bytes({0xEF, 0xBB, 0xBF}), Bytes({0x41, 0x42, 0xC3})};
            return {QVariant(texts[Pick(std::size(texts))]), true};
        }
        case 8: {
            QByteArray bytes;
            const int size = int(Pick(40));
            for (int i = 0; i < size; ++i)
                bytes.append(char(FRandom()));
            // Of these byte strings, up to 39 bytes long, one in three is stored as text, so
            // mostly invalid UTF-8 turns up at random as well as from the list above.
            return {QVariant(bytes), Pick(3) == 0};
        }
        case 9:
            return {QVariant(QByteArray(""))};
        case 10:
            return {QVariant(Pick(2) == 0)};
        default: {
            // A longer text of mixed characters, mostly ASCII.
            QString text;
            const int size = int(Pick(60));
            for (int i = 0; i < size; ++i) {
                static const char16_t extra[] = {u'ç', u'ã', u'€', u'日', u' '};
                text +=
                    Pick(6) == 0 ? QChar(extra[Pick(std::size(extra))]) : QChar(char16_t(u'a' + Pick(26)));
            }
            return {QVariant(text)};
        }
        }
    }

    // Gives 0 to aCount - 1; aCount must not be 0, as the remainder would be undefined.
    size_t Pick(size_t aCount) { return size_t(FRandom() % aCount); }

private:
    std::mt19937 FRandom;
};

// The outcome of one load: the table, or the error.
struct TLoad {
    // Set when the load raised an EDatabaseError. The table is kept in either case, so that
    // ExpectSame can check the state an error leaves it in.
    std::optional<QString> Error;
    TMemTable Table;
};

// Only for failure messages. The text may be equal for cells that differ, so SameCell does the
// comparing.
QString Describe(const QVariant& aValue) {
    return QStringLiteral("%1 %2%3").arg(QString::fromLatin1(aValue.typeName()), aValue.toString(),
                                         aValue.isNull() ? QStringLiteral(" (null)") : QString());
}

// Equal values of equal types; null texts and byte arrays told from empty ones, doubles by their bits.
bool SameCell(const QVariant& aA, const QVariant& aB) {
    // The types are compared first, since QVariant's own comparison converts between number types
    // and would call an int 1 equal to a double 1.0.
    if (aA.metaType() != aB.metaType() || aA.isNull() != aB.isNull())
        return false;
    switch (aA.metaType().id()) {
    case QMetaType::Double: {
        const double a = aA.toDouble(), b = aB.toDouble();
        // By bits, because == holds 0.0 and -0.0 for equal and a NaN for different from itself.
        return std::memcmp(&a, &b, sizeof a) == 0;
    }
    case QMetaType::QString:
        // A null QString equals an empty one, and in Qt 6 the isNull of a variant does not look
        // into the text it holds, so the two have to be told apart here.
        return aA.toString().isNull() == aB.toString().isNull() && aA.toString() == aB.toString();
    case QMetaType::QByteArray:
        return aA.toByteArray().isNull() == aB.toByteArray().isNull() && aA.toByteArray() == aB.toByteArray();
    default:
        // The ids of these two types are given out at run time, so they cannot be case labels and
        // are tested in the default branch.
        if (aA.metaType() == QMetaType::fromType<TMicroDateTime>())
            return aA.value<TMicroDateTime>() == aB.value<TMicroDateTime>();
        if (aA.metaType() == QMetaType::fromType<TMicroTime>())
            return aA.value<TMicroTime>() == aB.value<TMicroTime>();
        return aA == aB;
    }
}

// Adds the two ways of reading to the SQLite fixture: Reference and Native each fill a TLoad from
// the same statement, values and options on the same connection, and ExpectSame compares the two.
class SqliteRead : public SqliteLoad {
protected:
    // The reference: the statement through the driver, loaded by LoadFromQuery.
    void Reference(const QString& aSql, const std::vector<QVariant>& aValues,
                   const TQueryLoadOptions& aOptions, TLoad& aLoad) {
        // The query is local, so its statement is finished before Native reads through the same
        // connection.
        QSqlQuery query(Db);
        query.setForwardOnly(true);
        query.setNumericalPrecisionPolicy(QSql::HighPrecision);
        ASSERT_TRUE(query.prepare(aSql)) << query.lastError().text().toStdString();
        for (size_t v = 0; v < aValues.size(); ++v)
            query.bindValue(int(v), aValues[v]);
        ASSERT_TRUE(query.exec()) << query.lastError().text().toStdString();
        try {
            LoadFromQuery(query, aLoad.Table, aOptions);
        } catch (const EDatabaseError& e) {
            aLoad.Error = e.Message();
        }
    }

    void Native(const QString& aSql, const std::vector<QVariant>& aValues, const TQueryLoadOptions& aOptions,
                TLoad& aLoad) {
        try {
            // LoadFromSqlite returns false when it leaves a statement to the driver. That counts
            // as a failure here, so ExpectSame is only for statements the native read must take;
            // those it must decline have a test of their own.
            ASSERT_TRUE(LoadFromSqlite(Db, aSql, aValues, aLoad.Table, aOptions)) << aSql.toStdString();
        } catch (const EDatabaseError& e) {
            aLoad.Error = e.Message();
        }
    }

    // Both reads of aSql give the same; returns whether they loaded (no error).
    bool ExpectSame(const QString& aSql, const std::vector<QVariant>& aValues = {},
                    const TQueryLoadOptions& aOptions = {}) {
        TLoad reference, native;
        Reference(aSql, aValues, aOptions, reference);
        Native(aSql, aValues, aOptions, native);
        const std::string what = aSql.toStdString();
        EXPECT_EQ(native.Error.value_or(QString()), reference.Error.value_or(QString())) << what;
        // One error is enough to end the comparison: the messages have been compared above, and
        // the native table must be left closed and without fields. The false returned lets the
        // caller count refused loads.
        if (reference.Error || native.Error) {
            EXPECT_FALSE(native.Table.Active()) << what;
            EXPECT_EQ(native.Table.FieldCount(), 0) << what;
            return false;
        }
        const TMemTable& a = reference.Table;
        const TMemTable& b = native.Table;
        EXPECT_EQ(b.FieldCount(), a.FieldCount()) << what;
        EXPECT_EQ(b.RecordCount(), a.RecordCount()) << what;
        // The loops below use the reference's counts as indexes for both tables, so they may run
        // only when the counts agree.
        if (b.FieldCount() != a.FieldCount() || b.RecordCount() != a.RecordCount())
            return false;
        EXPECT_EQ(b.RecNo(), a.RecNo());
        bool streamable = true;
        for (int f = 0; f < a.FieldCount(); ++f) {
            EXPECT_EQ(b.Fields(f).FieldName(), a.Fields(f).FieldName()) << what;
            EXPECT_EQ(FieldTypeName(b.Fields(f).DataType()), FieldTypeName(a.Fields(f).DataType()))
                << what << " field " << f;
            EXPECT_EQ(b.Fields(f).Size(), a.Fields(f).Size()) << what << " field " << f;
            EXPECT_TRUE(SameCell(b.NullValue(f), a.NullValue(f))) << what << " field " << f;
            // The stream has no form for ftVariant, so one such column keeps the whole table out
            // of the byte comparison at the end.
            streamable = streamable && a.Fields(f).DataType() != ftVariant;
        }
        int mismatches = 0;
        // The limit is tested once per row, so that a row with a difference is reported in full;
        // the total can therefore go a little past ten.
        for (int r = 0; r < a.RecordCount() && mismatches < 10; ++r)
            for (int f = 0; f < a.FieldCount(); ++f)
                if (!SameCell(b.RecordValue(r, f), a.RecordValue(r, f))) {
                    ++mismatches;
                    ADD_FAILURE() << what << " row " << r << " field "
                                  << a.Fields(f).FieldName().toStdString() << ": native "
                                  << Describe(b.RecordValue(r, f)).toStdString() << ", through the driver "
                                  << Describe(a.RecordValue(r, f)).toStdString();
                }
        if (streamable) {
            // Equal bytes mean that a client receiving the packet cannot tell which of the two
            // reads produced it.
            EXPECT_EQ(WriteDataSetStream(b), WriteDataSetStream(a)) << what;
        }
        return true;
    }
};

// Each of the 12 seeds makes one table with an id and the 23 declared types, fills 60 rows and
// reads each column alone, with and without the table's name. That is 12 * 23 * 2 = 552 counted
// loads. Reading columns one by one keeps a value refused in one of them from hiding the rest, as
// the first error ends a load.
TEST_F(SqliteRead, RandomTablesOfEveryDeclaredTypeAndStorageClassReadAsThroughTheDriver) {
    int loaded = 0;
    int failed = 0;
    for (unsigned seed = 1; seed <= 12; ++seed) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        TRandomCells random(seed);
        const QString table = QStringLiteral("t%1").arg(seed);
        // Every declared type once, in an order of its own; a quoted name too.
        std::vector<QString> types(std::begin(kDeclared), std::end(kDeclared));
        // The order comes from a generator of its own, so shuffling takes no draws from the one
        // that makes the cells.
        std::shuffle(types.begin(), types.end(), std::mt19937(seed));
        QStringList columns{QStringLiteral("id INTEGER PRIMARY KEY")};
        for (size_t c = 0; c < types.size(); ++c)
            columns << QStringLiteral("\"c%1\" %2").arg(c).arg(types[c]);
        Exec(QStringLiteral("CREATE TABLE %1 (%2)").arg(table, columns.join(QStringLiteral(", "))));

        // Most columns hold values of a class that fits them, so whole rows load; each column also
        // gets every kind of value, so its errors are met one column at a time.
        const int rows = 60;
        // One transaction for all 60 inserts, since SQLite would otherwise commit to disk after
        // each of them.
        ASSERT_TRUE(Db.transaction());
        for (int r = 1; r <= rows; ++r) {
            QStringList marks{QStringLiteral("?")};
            QVariantList values{r};
            for (size_t c = 0; c < types.size(); ++c) {
                const TCell cell = random.Next();
                // The marks are chosen cell by cell, so the INSERT is built anew for each row;
                // marks and values must grow together to stay aligned.
                marks << (cell.AsText ? QStringLiteral("CAST(? AS TEXT)") : QStringLiteral("?"));
                values << cell.Value;
            }
            Exec(QStringLiteral("INSERT INTO %1 VALUES (%2)").arg(table, marks.join(QStringLiteral(", "))),
                 values);
        }
        ASSERT_TRUE(Db.commit());

        TQueryLoadOptions typed;
        typed.SourceTable = table;
        for (size_t c = 0; c < types.size(); ++c) {
            for (const TQueryLoadOptions& options : {typed, TQueryLoadOptions()}) {
                const QString sql = QStringLiteral("SELECT \"c%1\" FROM %2 ORDER BY id").arg(c).arg(table);
                (ExpectSame(sql, {}, options) ? loaded : failed)++;
            }
        }
        // The whole table, then a part of it chosen by bound values of each kind the driver binds.
        ExpectSame(QStringLiteral("SELECT * FROM %1 ORDER BY id").arg(table), {}, typed);
        // Every condition on a bound value holds if the value arrives as it was given, and the
        // rows with ids 5 to 40 remain, 36 of them. A value bound as another type would fail its
        // condition and change the row count. The alias has a quote in it, and typeof gives a
        // column without declaration.
        ExpectSame(
            QStringLiteral("SELECT id, \"c0\" AS \"a\"\"b\", typeof(\"c1\") FROM %1 WHERE id BETWEEN ? AND ? "
                           "AND ? IS NOT NULL AND ? IS NULL AND ? <> '' AND ? <> x'00' AND ? = 1.5")
                .arg(table),
            {QVariant(qlonglong(5)), QVariant(int(40)), QVariant(true), QVariant(QString()),
             QVariant(QStringLiteral("ç")), QVariant(QByteArray("\x01", 1)), QVariant(1.5)},
            typed);
    }
    // The tables hold both: loads that read every row, and values their column refuses.
    EXPECT_GT(loaded, 50);
    // Keeps the comparison from passing on nothing: if the random cells came to load without
    // errors, or hardly ever to load, one of the two counts would fall below its limit.
    EXPECT_GT(failed, 50);
}

// The columns are declared TEXT, and TextTemporals, keyed by field name, says which of them to
// read as date-times or times. A text that is neither must not end the load here, unlike one in a
// column declared DATE. The second statement returns no row, so its types cannot come from values.
TEST_F(SqliteRead, TimesReadAsTextAndSchemaQualifiedTables) {
    Exec(QStringLiteral("CREATE TABLE tt (id INTEGER, ts TEXT, t TEXT)"));
    Exec(QStringLiteral("INSERT INTO tt VALUES (1, '2024-03-05 14:07:09.123456', '01:02:03.000004'), "
                        "(2, 'not a date', 'nor a time'), (3, NULL, NULL)"));
    TQueryLoadOptions options;
    options.SourceTable = QStringLiteral("main.tt");
    options.TextTemporals.insert(QStringLiteral("ts"), ftDateTime);
    options.TextTemporals.insert(QStringLiteral("t"), ftTime);
    EXPECT_TRUE(ExpectSame(QStringLiteral("SELECT id, ts, t FROM tt ORDER BY id"), {}, options));
    EXPECT_TRUE(ExpectSame(QStringLiteral("SELECT id, ts FROM tt WHERE id < 0"), {}, options));
}

// A false result means that the native reader has declined and the caller is to use the driver,
// which then gives the result or the error in its own words. So none of these calls may throw.
TEST_F(SqliteRead, StandsAsideWhereTheDriverMustAnswer) {
    Exec(QStringLiteral("CREATE TABLE ta (id INTEGER)"));
    TMemTable table;
    // Errors, several statements, statements that are no SELECT and values the driver converts its
    // own way are left to the driver.
    EXPECT_FALSE(LoadFromSqlite(Db, QStringLiteral("SELECT nothing FROM ta"), {}, table));
    EXPECT_FALSE(LoadFromSqlite(Db, QStringLiteral("SELECT id FROM missing"), {}, table));
    EXPECT_FALSE(LoadFromSqlite(Db, QStringLiteral("SELECT id FROM ta; SELECT 1"), {}, table));
    EXPECT_FALSE(LoadFromSqlite(Db, QStringLiteral("UPDATE ta SET id = 1"), {}, table));
    // One question mark and no value: the count of bound values does not match.
    EXPECT_FALSE(LoadFromSqlite(Db, QStringLiteral("SELECT id FROM ta WHERE id = ?"), {}, table));
    EXPECT_FALSE(LoadFromSqlite(Db, QStringLiteral("SELECT id FROM ta WHERE id = ?"),
                                {QVariant(QDate(2024, 1, 1))}, table));
    EXPECT_FALSE(LoadFromSqlite(Db, QStringLiteral("SELECT id FROM ta WHERE id = ?"),
                                {QVariant(qulonglong(1))}, table));
    EXPECT_FALSE(LoadFromSqlite(QSqlDatabase(), QStringLiteral("SELECT 1"), {}, table));
    // A semicolon with nothing but white space after it still ends a single statement, so this one
    // is read natively.
    EXPECT_TRUE(LoadFromSqlite(Db, QStringLiteral("SELECT id FROM ta  ; \n"), {}, table));
    EXPECT_TRUE(table.Active());
    EXPECT_TRUE(table.IsEmpty());
}

TEST_F(SqliteRead, StoredRowsTellEveryStoredValueApartAndMatchInAnyOrder) {
    // One column without a declared type keeps whatever it is given: each of these is another value
    // to the database (or the same one, where its text is equal), however the loader reads it.
    Exec(QStringLiteral("CREATE TABLE ts (id INTEGER PRIMARY KEY, v)"));
    // The four forms of 5 and the two empty ones differ only in storage class, the zeros only in
    // sign, and the last texts only in case or a trailing space. The ids given below are the
    // indexes, from 0 to 11.
    const QVariant values[] = {QVariant(qlonglong(5)),
                               QVariant(5.0),
                               QVariant(QStringLiteral("5")),
                               QVariant(QByteArray("5")),
                               QVariant(),
                               QVariant(QStringLiteral("")),
                               QVariant(QByteArray("")),
                               QVariant(0.0),
                               QVariant(-0.0),
                               QVariant(QStringLiteral("a")),
                               QVariant(QStringLiteral("A")),
                               QVariant(QStringLiteral("a "))};
    for (int i = 0; i < int(std::size(values)); ++i)
        Exec(QStringLiteral("INSERT INTO ts VALUES (?, ?)"), {i, values[i]});
    TStoredRows stored;
    TMemTable table;
    // The stored rows are collected in the same pass that fills the table, one for each record and
    // in the same order.
    ASSERT_TRUE(
        LoadFromSqlite(Db, QStringLiteral("SELECT v FROM ts ORDER BY id"), {}, table, {}, 0, &stored));
    ASSERT_EQ(stored.Count(), table.RecordCount());
    ASSERT_EQ(stored.Count(), int(std::size(values)));
    // Each pair once, 66 for the 12 values.
    for (int a = 0; a < stored.Count(); ++a)
        for (int b = a + 1; b < stored.Count(); ++b)
            EXPECT_NE(stored.Row(a), stored.Row(b)) << a << " " << b;

    // Read again alone, in another order: the same rows; one value changed, or a row more or less:
    // not the same.
    TStoredRows again;
    ASSERT_TRUE(ReadSqliteStored(Db, QStringLiteral("SELECT v FROM ts ORDER BY id DESC"), {}, again));
    // Makes sure that the order really differs, as otherwise the next check would say nothing
    // about rows being matched in any order.
    EXPECT_NE(QByteArrayView(again.Row(0)), QByteArrayView(stored.Row(0)));
    EXPECT_TRUE(again.SameRows(stored));
    EXPECT_TRUE(stored.SameRows(stored));
    // The row with id 10 holds "A", so one value of twelve changes while the row count stays the
    // same.
    Exec(QStringLiteral("UPDATE ts SET v = 'b' WHERE id = 10"));
    ASSERT_TRUE(ReadSqliteStored(Db, QStringLiteral("SELECT v FROM ts ORDER BY id DESC"), {}, again));
    EXPECT_FALSE(again.SameRows(stored));
    // Leaves out id 0, so there are 11 rows against 12.
    ASSERT_TRUE(ReadSqliteStored(Db, QStringLiteral("SELECT v FROM ts WHERE id > ?"), {QVariant(0)}, again));
    EXPECT_FALSE(again.SameRows(stored));
    std::vector<int> keep;
    for (int r = 1; r < stored.Count(); ++r)
        keep.push_back(r);
    // Keep works in place, so a copy is taken to compare with. The list names rows 1 to 11, after
    // which row r must be what was row r + 1.
    TStoredRows first = stored;
    stored.Keep(keep);
    ASSERT_EQ(stored.Count(), first.Count() - 1);
    for (int r = 0; r < stored.Count(); ++r)
        EXPECT_EQ(stored.Row(r), first.Row(r + 1));
    // Rows repeated count as often as they come.
    Exec(QStringLiteral("UPDATE ts SET v = 'b'"));
    ASSERT_TRUE(ReadSqliteStored(Db, QStringLiteral("SELECT v FROM ts"), {}, first));
    // Both results now have 12 rows: "b" twelve times in the first, and "b" eleven times with one
    // "c" in the second. Every row of the first also occurs in the second, so a comparison that
    // only looked for each row would pass in one direction; the check is therefore made both ways.
    ASSERT_TRUE(ReadSqliteStored(Db, QStringLiteral("SELECT v FROM ts WHERE id > 0 UNION ALL SELECT 'c'"), {},
                                 again));
    EXPECT_FALSE(again.SameRows(first));
    EXPECT_FALSE(first.SameRows(again));
}

} // namespace
} // namespace kolvane
