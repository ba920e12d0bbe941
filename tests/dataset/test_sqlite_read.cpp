// The native SQLite read against the loader through the Qt driver, kept as the reference: on
// randomised tables of every declared type the loader knows, holding values of every storage class
// (and texts the two UTF-8 decoders could read apart), both give the same fields and, cell by cell,
// the same value of the same type, or the same error; and the packets written from them are the
// same bytes.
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
#include <limits>
#include <optional>
#include <random>

namespace kolvane {
namespace {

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
    // Set in two of the draws of Next: for the hand-picked bytes of case 7, and for about a third
    // of the random ones of case 8.
    bool AsText = false;
};

// Takes ints because a braced list of char would reject values such as 0xC3 as narrowing where
// char is signed; the cast inside the loop keeps the low eight bits.
QByteArray Bytes(std::initializer_list<int> aBytes) {
    QByteArray bytes;
    for (int b : aBytes)
        bytes.append(char(b));
    return bytes;
}

// Draws come from one seeded engine whose sequence the standard fixes, and Pick takes a plain
// remainder instead of a library distribution, whose results differ between implementations. A
// failing seed can so be run again. Adding or removing a draw shifts every later cell of that
// seed.
class TRandomCells {
public:
    explicit TRandomCells(unsigned aSeed) : FRandom(aSeed) {}

    // One draw picks the kind of value: 0 to 10 have a case of their own and 11 falls to default,
    // so a new case needs a larger count in Pick as well.
    TCell Next() {
        switch (Pick(12)) {
        case 0:
            // An invalid QVariant, the plain NULL; case 5 adds a null that still carries the type
            // QString.
            return {QVariant()};
        case 1: {
            // Values at the edges of the 8, 16, 32 and 64 bit integers. 2^53 + 1 is the first
            // positive integer a double can't hold: a read that went through double would give
            // 9007199254740992 instead of 9007199254740993.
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
            // Both draws are widened to signed 64 bits before the subtraction, so 3 and 5 give -2
            // and not a huge unsigned number. The results spread over both signs up to 2^32 - 1.
            return {QVariant(qlonglong(FRandom()) - qlonglong(FRandom()))};
        case 3: {
            // Chosen for what a careless read loses: the sign of -0.0, the last digits of 0.1 +
            // 0.2 (0.30000000000000004), the size of 1e28, which no 64-bit integer holds, and the
            // infinities.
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
            // The exponent runs from -40 to 39, so a 32-bit draw becomes anything from tiny
            // fractions to just under 2^71, beyond the 64-bit integers.
            return {QVariant(std::ldexp(double(FRandom()), int(Pick(80)) - 40))};
        case 5: {
            // The null and the empty string are separate entries on purpose, as SameCell tells
            // them apart. The text with a nul inside passes its length of 10 (3 + 1 + 6), since
            // without it the string would end at the nul. The numeric and boolean looking texts
            // matter in columns whose affinity or type converts them.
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
            // Good forms (with T, with an offset, padded, with fractions) are mixed with ones that
            // are no real date or time, such as month 13, hour 24 and the all-zero date, so both
            // the parsing and the refusal are compared.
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
            // With a size of 0 nothing is appended and the array stays null, unlike the empty but
            // non-null one of case 9.
            QByteArray bytes;
            const int size = int(Pick(40));
            for (int i = 0; i < size; ++i)
                bytes.append(char(FRandom()));
            return {QVariant(bytes), Pick(3) == 0};
        }
        case 9:
            return {QVariant(QByteArray(""))};
        case 10:
            return {QVariant(Pick(2) == 0)};
        default: {
            // A longer text of mixed characters, mostly ASCII.
            QString text;
            // Up to 59 characters, about one in six taken from the extra ones. Those outside ASCII
            // need two or three bytes in UTF-8, so the byte length and the character count part.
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

    // Gives 0 to aCount - 1; aCount must not be 0, as the remainder would be undefined. The slight
    // bias of a remainder doesn't matter for choosing test values.
    size_t Pick(size_t aCount) { return size_t(FRandom() % aCount); }

private:
    std::mt19937 FRandom;
};

// The outcome of one load: the table, or the error.
struct TLoad {
    // Unset means the load raised nothing, which keeps success apart from an error whose message
    // is empty.
    std::optional<QString> Error;
    TMemTable Table;
};

// The three texts go into one arg call, which fills the markers in a single pass: a cell that
// itself contains %3 is printed as it is and not replaced.
QString Describe(const QVariant& aValue) {
    return QStringLiteral("%1 %2%3").arg(QString::fromLatin1(aValue.typeName()), aValue.toString(),
                                         aValue.isNull() ? QStringLiteral(" (null)") : QString());
}

// Equal values of equal types; null texts and byte arrays told from empty ones, doubles by their bits.
bool SameCell(const QVariant& aA, const QVariant& aB) {
    // The types are compared first because QVariant's own == converts between numbers: an int 1
    // and a qlonglong 1 would pass as equal, though the loaders disagree on the type.
    if (aA.metaType() != aB.metaType() || aA.isNull() != aB.isNull())
        return false;
    switch (aA.metaType().id()) {
    case QMetaType::Double: {
        const double a = aA.toDouble(), b = aB.toDouble();
        // With == the values 0.0 and -0.0 would be equal and a NaN would differ from itself;
        // comparing the eight bytes avoids both.
        return std::memcmp(&a, &b, sizeof a) == 0;
    }
    case QMetaType::QString:
        // QString() == "" is true in Qt, so the null state has to be compared separately from the
        // text.
        return aA.toString().isNull() == aB.toString().isNull() && aA.toString() == aB.toString();
    case QMetaType::QByteArray:
        return aA.toByteArray().isNull() == aB.toByteArray().isNull() && aA.toByteArray() == aB.toByteArray();
    default:
        // These types get their ids at run time, so they can't be case labels and are tested here,
        // each compared by its own ==.
        if (aA.metaType() == QMetaType::fromType<TMicroDateTime>())
            return aA.value<TMicroDateTime>() == aB.value<TMicroDateTime>();
        if (aA.metaType() == QMetaType::fromType<TMicroTime>())
            return aA.value<TMicroTime>() == aB.value<TMicroTime>();
        return aA == aB;
    }
}

// GoogleTest builds a new fixture for each test, so each one works on its own directory, database
// file and connection, and tables left by one test aren't seen by another.
class SqliteRead : public ::testing::Test {
protected:
    // A failed assertion here makes GoogleTest skip the test body, but TearDown still runs, so it
    // has to cope with a connection that was never opened.
    void SetUp() override {
        ASSERT_TRUE(Dir.isValid());
        Db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), Name);
        Db.setDatabaseName(Dir.filePath(QStringLiteral("read.db")));
        ASSERT_TRUE(Db.open());
    }
    void TearDown() override {
        Db.close();
        // The member must let go of the connection before removeDatabase, which otherwise warns
        // that it is still in use. Queries on it have to be gone by then too; the tests keep
        // theirs local to the helpers.
        Db = QSqlDatabase();
        QSqlDatabase::removeDatabase(Name);
    }

    // A failed ASSERT leaves just this function: the failure is recorded, but the calling test
    // goes on with its next statement. Values are bound by position, the first one at 0.
    void Exec(const QString& aSql, const QVariantList& aValues = {}) {
        QSqlQuery q(Db);
        ASSERT_TRUE(q.prepare(aSql)) << q.lastError().text().toStdString();
        for (int i = 0; i < aValues.size(); ++i)
            q.bindValue(i, aValues[i]);
        ASSERT_TRUE(q.exec()) << q.lastError().text().toStdString();
    }

    // The reference: the statement through the driver, loaded by LoadFromQuery.
    void Reference(const QString& aSql, const std::vector<QVariant>& aValues,
                   const TQueryLoadOptions& aOptions, TLoad& aLoad) {
        QSqlQuery query(Db);
        query.setForwardOnly(true);
        // The low precision policies let a driver hand numbers over as doubles or integers, which
        // could lose digits before the loader sees them and make the reference itself wrong.
        query.setNumericalPrecisionPolicy(QSql::HighPrecision);
        ASSERT_TRUE(query.prepare(aSql)) << query.lastError().text().toStdString();
        for (size_t v = 0; v < aValues.size(); ++v)
            query.bindValue(int(v), aValues[v]);
        ASSERT_TRUE(query.exec()) << query.lastError().text().toStdString();
        try {
            LoadFromQuery(query, aLoad.Table, aOptions);
        } catch (const EDatabaseError& e) {
            // Kept instead of reported, as an error is a valid outcome here: ExpectSame wants the
            // same message from the other read. Other exceptions pass through and fail the test.
            aLoad.Error = e.Message();
        }
    }

    void Native(const QString& aSql, const std::vector<QVariant>& aValues, const TQueryLoadOptions& aOptions,
                TLoad& aLoad) {
        try {
            // A false return means the native read declined the statement, which leaves nothing to
            // compare. It fails the test here, so ExpectSame may be given just those statements
            // the native read is meant to take.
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
        // A load without error counts as an empty message here, so an error on one side alone
        // shows up as text against nothing.
        EXPECT_EQ(native.Error.value_or(QString()), reference.Error.value_or(QString())) << what;
        if (reference.Error || native.Error) {
            // After an error the table must not be left half loaded: it has to be inactive and
            // without fields, even if rows before the refused value were read well.
            EXPECT_FALSE(native.Table.Active()) << what;
            EXPECT_EQ(native.Table.FieldCount(), 0) << what;
            return false;
        }
        const TMemTable& a = reference.Table;
        const TMemTable& b = native.Table;
        EXPECT_EQ(b.FieldCount(), a.FieldCount()) << what;
        EXPECT_EQ(b.RecordCount(), a.RecordCount()) << what;
        // EXPECT doesn't stop the function, and the loops below index both tables by the counts of
        // the reference; with fewer fields or rows on the native side they would run past its end.
        if (b.FieldCount() != a.FieldCount() || b.RecordCount() != a.RecordCount())
            return false;
        EXPECT_EQ(b.RecNo(), a.RecNo());
        // One variant field in the reference is enough to skip the packet comparison at the end;
        // fields and cells are compared all the same.
        bool streamable = true;
        for (int f = 0; f < a.FieldCount(); ++f) {
            EXPECT_EQ(b.Fields(f).FieldName(), a.Fields(f).FieldName()) << what;
            EXPECT_EQ(FieldTypeName(b.Fields(f).DataType()), FieldTypeName(a.Fields(f).DataType()))
                << what << " field " << f;
            EXPECT_EQ(b.Fields(f).Size(), a.Fields(f).Size()) << what << " field " << f;
            EXPECT_TRUE(SameCell(b.NullValue(f), a.NullValue(f))) << what << " field " << f;
            streamable = streamable && a.Fields(f).DataType() != ftVariant;
        }
        int mismatches = 0;
        // The limit is tested between rows, so a row once begun is compared to its end and the
        // reports may go somewhat past ten.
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
            EXPECT_EQ(WriteDataSetStream(b), WriteDataSetStream(a)) << what;
        }
        // Says that both reads loaded, not that they agreed: differences in cells are already
        // recorded as failures by now.
        return true;
    }

    // Declared before Db and so destroyed after it: the database handle is gone when the directory
    // and its file are deleted.
    QTemporaryDir Dir;
    QString Name = testsupport::UniqueName(QStringLiteral("sqlite_read"));
    QSqlDatabase Db;
};

TEST_F(SqliteRead, RandomTablesOfEveryDeclaredTypeAndStorageClassReadAsThroughTheDriver) {
    int loaded = 0;
    int failed = 0;
    for (unsigned seed = 1; seed <= 12; ++seed) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        TRandomCells random(seed);
        const QString table = QStringLiteral("t%1").arg(seed);
        // Every declared type once, in an order of its own; a quoted name too.
        std::vector<QString> types(std::begin(kDeclared), std::end(kDeclared));
        // The shuffle has an engine of its own, so it takes no draws from the cells. As the order
        // changes with the seed, c0 and c1, which a query below names directly, can have other
        // types in each table.
        std::shuffle(types.begin(), types.end(), std::mt19937(seed));
        QStringList columns{QStringLiteral("id INTEGER PRIMARY KEY")};
        for (size_t c = 0; c < types.size(); ++c)
            columns << QStringLiteral("\"c%1\" %2").arg(c).arg(types[c]);
        Exec(QStringLiteral("CREATE TABLE %1 (%2)").arg(table, columns.join(QStringLiteral(", "))));

        // Most columns hold values of a class that fits them, so whole rows load; each column also
        // gets every kind of value, so its errors are met one column at a time.
        const int rows = 60;
        // One transaction around the 60 inserts spares a separate commit to disk for each row.
        ASSERT_TRUE(Db.transaction());
        for (int r = 1; r <= rows; ++r) {
            QStringList marks{QStringLiteral("?")};
            // The braces make a list holding the one value r, the id, to match the first mark.
            // From here marks and values must grow together, one of each per column, or the
            // binding shifts.
            QVariantList values{r};
            for (size_t c = 0; c < types.size(); ++c) {
                const TCell cell = random.Next();
                // The cast has to stand in the SQL text, as binding a byte array alone would store
                // a BLOB. The statement therefore differs from row to row and is prepared anew
                // each time.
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
            // Each column is read twice, with its table named in the options and with default
            // options, and the two reads must agree in both settings.
            for (const TQueryLoadOptions& options : {typed, TQueryLoadOptions()}) {
                // Rows are compared by position, so the order must be fixed; without ORDER BY the
                // database may return them as it likes.
                const QString sql = QStringLiteral("SELECT \"c%1\" FROM %2 ORDER BY id").arg(c).arg(table);
                (ExpectSame(sql, {}, options) ? loaded : failed)++;
            }
        }
        // The whole table, then a part of it chosen by bound values of each kind the driver binds.
        ExpectSame(QStringLiteral("SELECT * FROM %1 ORDER BY id").arg(table), {}, typed);
        // The conditions after BETWEEN hold for each row if the values arrive as meant, leaving
        // ids 5 to 40, 36 rows. A value bound as another type or as NULL by one read would empty
        // its result and show in the row count. The alias a"b tests a quote in a field name, and
        // typeof gives a column that has no declared type.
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
    // Out of 12 seeds, 23 types and 2 option sets come 552 loads. Without these two lower bounds a
    // change of the random values could leave nearly all loads on one path and the other untested,
    // with the test still passing.
    EXPECT_GT(failed, 50);
}

// Row 2 holds texts that are neither date nor time and row 3 NULLs, yet the loads must succeed:
// ExpectSame is required to return true, so an error raised alike by both reads would fail too.
TEST_F(SqliteRead, TimesReadAsTextAndSchemaQualifiedTables) {
    Exec(QStringLiteral("CREATE TABLE tt (id INTEGER, ts TEXT, t TEXT)"));
    Exec(QStringLiteral("INSERT INTO tt VALUES (1, '2024-03-05 14:07:09.123456', '01:02:03.000004'), "
                        "(2, 'not a date', 'nor a time'), (3, NULL, NULL)"));
    TQueryLoadOptions options;
    // main is the name SQLite gives to the database a connection was opened on, so this is the
    // same table tt with its schema spelled out.
    options.SourceTable = QStringLiteral("main.tt");
    options.TextTemporals.insert(QStringLiteral("ts"), ftDateTime);
    options.TextTemporals.insert(QStringLiteral("t"), ftTime);
    EXPECT_TRUE(ExpectSame(QStringLiteral("SELECT id, ts, t FROM tt ORDER BY id"), {}, options));
    // No row matches, so the field types must agree without any value to judge them by.
    EXPECT_TRUE(ExpectSame(QStringLiteral("SELECT id, ts FROM tt WHERE id < 0"), {}, options));
}

// Declining is a false return and no exception. An exception from any of these calls would fail
// the test, as nothing here catches it.
TEST_F(SqliteRead, StandsAsideWhereTheDriverMustAnswer) {
    Exec(QStringLiteral("CREATE TABLE ta (id INTEGER)"));
    TMemTable table;
    // Errors, several statements, statements that are no SELECT and values the driver converts its
    // own way are left to the driver.
    EXPECT_FALSE(LoadFromSqlite(Db, QStringLiteral("SELECT nothing FROM ta"), {}, table));
    EXPECT_FALSE(LoadFromSqlite(Db, QStringLiteral("SELECT id FROM missing"), {}, table));
    EXPECT_FALSE(LoadFromSqlite(Db, QStringLiteral("SELECT id FROM ta; SELECT 1"), {}, table));
    EXPECT_FALSE(LoadFromSqlite(Db, QStringLiteral("UPDATE ta SET id = 1"), {}, table));
    EXPECT_FALSE(LoadFromSqlite(Db, QStringLiteral("SELECT id FROM ta WHERE id = ?"), {}, table));
    EXPECT_FALSE(LoadFromSqlite(Db, QStringLiteral("SELECT id FROM ta WHERE id = ?"),
                                {QVariant(QDate(2024, 1, 1))}, table));
    // The value 1 would fit a signed integer; it is the unsigned type that makes the native read
    // decline, whatever the number.
    EXPECT_FALSE(LoadFromSqlite(Db, QStringLiteral("SELECT id FROM ta WHERE id = ?"),
                                {QVariant(qulonglong(1))}, table));
    EXPECT_FALSE(LoadFromSqlite(QSqlDatabase(), QStringLiteral("SELECT 1"), {}, table));
    // Spaces, one semicolon and a newline after the statement don't count as a second statement,
    // unlike the SELECT 1 above.
    EXPECT_TRUE(LoadFromSqlite(Db, QStringLiteral("SELECT id FROM ta  ; \n"), {}, table));
    EXPECT_TRUE(table.Active());
    // The table ta has no rows: a load of nothing still leaves an active table, which sets it
    // apart from a declined one.
    EXPECT_TRUE(table.IsEmpty());
}

TEST_F(SqliteRead, StoredRowsTellEveryStoredValueApartAndMatchInAnyOrder) {
    // One column without a declared type keeps whatever it is given: each of these is another value
    // to the database (or the same one, where its text is equal), however the loader reads it.
    Exec(QStringLiteral("CREATE TABLE ts (id INTEGER PRIMARY KEY, v)"));
    // The position in this list becomes the id, and the steps below rely on it: id 0 is the
    // integer 5 and id 10 the text A. Insert new values at the end.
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
    // The stored rows are filled by the same load as the table, so row n of the one belongs to
    // record n of the other.
    ASSERT_TRUE(
        LoadFromSqlite(Db, QStringLiteral("SELECT v FROM ts ORDER BY id"), {}, table, {}, 0, &stored));
    ASSERT_EQ(stored.Count(), table.RecordCount());
    ASSERT_EQ(stored.Count(), int(std::size(values)));
    // Compares each pair once, 66 for the 12 values, so two values stored alike are reported with
    // both their positions.
    for (int a = 0; a < stored.Count(); ++a)
        for (int b = a + 1; b < stored.Count(); ++b)
            EXPECT_NE(stored.Row(a), stored.Row(b)) << a << " " << b;

    // Read again alone, in another order: the same rows; one value changed, or a row more or less:
    // not the same.
    TStoredRows again;
    ASSERT_TRUE(ReadSqliteStored(Db, QStringLiteral("SELECT v FROM ts ORDER BY id DESC"), {}, again));
    // Makes sure the order really changed, with the last value now in front; otherwise the match
    // below would prove nothing about order.
    EXPECT_NE(QByteArrayView(again.Row(0)), QByteArrayView(stored.Row(0)));
    EXPECT_TRUE(again.SameRows(stored));
    EXPECT_TRUE(stored.SameRows(stored));
    // Turns A into b and leaves the count at 12, so the difference has to be found in the content.
    Exec(QStringLiteral("UPDATE ts SET v = 'b' WHERE id = 10"));
    ASSERT_TRUE(ReadSqliteStored(Db, QStringLiteral("SELECT v FROM ts ORDER BY id DESC"), {}, again));
    EXPECT_FALSE(again.SameRows(stored));
    // Drops id 0, which leaves 11 rows against the 12 in stored.
    ASSERT_TRUE(ReadSqliteStored(Db, QStringLiteral("SELECT v FROM ts WHERE id > ?"), {QVariant(0)}, again));
    EXPECT_FALSE(again.SameRows(stored));
    std::vector<int> keep;
    for (int r = 1; r < stored.Count(); ++r)
        keep.push_back(r);
    // Keep changes stored in place, so a copy is needed to check what remains. With indices 1 to
    // 11 kept, row 0 afterwards must be the former row 1.
    TStoredRows first = stored;
    stored.Keep(keep);
    ASSERT_EQ(stored.Count(), first.Count() - 1);
    for (int r = 0; r < stored.Count(); ++r)
        EXPECT_EQ(stored.Row(r), first.Row(r + 1));
    // Rows repeated count as often as they come.
    Exec(QStringLiteral("UPDATE ts SET v = 'b'"));
    ASSERT_TRUE(ReadSqliteStored(Db, QStringLiteral("SELECT v FROM ts"), {}, first));
    // Eleven rows of b and one c against twelve of b: the counts are equal, so they can't decide.
    // UNION ALL matters, as a plain UNION would fold the repeated rows into one.
    ASSERT_TRUE(ReadSqliteStored(Db, QStringLiteral("SELECT v FROM ts WHERE id > 0 UNION ALL SELECT 'c'"), {},
                                 again));
    EXPECT_FALSE(again.SameRows(first));
    // The harder direction: each row of first does occur in again, so a check that merely looked
    // rows up, without counting them, would call the two the same.
    EXPECT_FALSE(first.SameRows(again));
}

} // namespace
} // namespace kolvane
