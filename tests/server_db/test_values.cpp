// Values that must arrive as they left: NULL of every type, an empty text or BLOB
// (not NULL), an exact decimal of 18 digits, and date-times and times to the
// microsecond, on every destination kind and in both packet modes.
#include "tests/server_db/server_db_support.h"

#include "common/dataset/value_text.h"
#include "common/dataset_converter/dataset_converter.h"
#include "tests/support/error_of.h"

#include <QSqlError>
#include <QSqlQuery>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <tuple>

using namespace kolvane;
using namespace kolvane::server::testing;

namespace {

class Values : public ::testing::TestWithParam<std::tuple<TDestKind, TPacketMode>> {
protected:
    void SetUp() override {
        FDest = TDestination::Create(Kind());
        ASSERT_TRUE(FDest) << "destination " << DestName(Kind()).toStdString() << " not available";
        FTable = FDest->NewTableName(QStringLiteral("vals"));
        const TColumnTypes types = ColumnTypes(Kind(), 6);
        FDest->Exec({QStringLiteral("CREATE TABLE %1 (id INTEGER NOT NULL PRIMARY KEY, t VARCHAR(20), "
                                    "n NUMERIC(18,4), i INTEGER, big BIGINT, f %2, flag BOOLEAN, d DATE, "
                                    "tm %5, ts %3, b %4)")
                         .arg(FTable, types.Double, types.Timestamp, types.Blob, types.Time)});
    }
    TDestKind Kind() const { return std::get<0>(GetParam()); }
    TPacketMode Mode() const { return std::get<1>(GetParam()); }

    // The packet's columns, as a client reads them from such a table.
    static std::unique_ptr<TMemTable> NewPacket() {
        auto table = std::make_unique<TMemTable>(QStringLiteral("packet"));
        table->AddField(ftInteger, QStringLiteral("ID"));
        table->AddField(ftWideString, QStringLiteral("T"), 20);
        table->AddField(ftFMTBcd, QStringLiteral("N"), 4);
        table->AddField(ftInteger, QStringLiteral("I"));
        table->AddField(ftLargeint, QStringLiteral("BIG"));
        table->AddField(ftFloat, QStringLiteral("F"));
        table->AddField(ftBoolean, QStringLiteral("FLAG"));
        table->AddField(ftDate, QStringLiteral("D"));
        table->AddField(ftTime, QStringLiteral("TM"));
        table->AddField(ftDateTime, QStringLiteral("TS"));
        table->AddField(ftBlob, QStringLiteral("B"));
        table->Open();
        return table;
    }

    // A row of aRows' columns, NULL in each; the caller sets the values it needs.
    static std::vector<QVariant> NullRow(const TMemTable& aRows) {
        std::vector<QVariant> row;
        for (int c = 0; c < aRows.FieldCount(); ++c)
            row.push_back(aRows.NullValue(c));
        return row;
    }

    TResult Send(TMemTable& aRows) {
        auto headers = std::make_unique<TJsonObject>();
        headers->Put(QStringLiteral("teble_name"), FTable);
        TJsonArray pks;
        pks.Put(QStringLiteral("id"));
        headers->Put(QStringLiteral("pks"), pks);
        TJsonArray fields;
        for (const char* name : {"t", "n", "i", "big", "f", "flag", "d", "tm", "ts", "b"})
            fields.Put(QString::fromLatin1(name));
        headers->Put(QStringLiteral("fields"), fields);
        aRows.First();
        return ParseResult(SendPacket(Mode(), *FDest->Params(), *headers, aRows));
    }

    QString LengthOf(const QString& aColumn) const {
        switch (Kind()) {
        case TDestKind::SQLite:
            return QStringLiteral("length(%1)").arg(aColumn);
        case TDestKind::MySQL:
            return QStringLiteral("LENGTH(%1)").arg(aColumn);
        default:
            return QStringLiteral("OCTET_LENGTH(%1)").arg(aColumn);
        }
    }

    // "NULL" or the length of aColumn in row aId.
    QString Length(const QString& aColumn, int aId) const {
        const QVariant v =
            FDest->Scalar(QStringLiteral("SELECT CASE WHEN %1 IS NULL THEN -1 ELSE %2 END FROM "
                                         "%3 WHERE id = %4")
                              .arg(aColumn, LengthOf(aColumn), FTable)
                              .arg(aId));
        return v.toInt() < 0 ? QStringLiteral("NULL") : v.toString();
    }

    std::unique_ptr<TDestination> FDest;
    QString FTable;
};

TEST_P(Values, NullsEmptyValuesAndLongDecimalsArriveAsTheyLeft) {
    auto rows = NewPacket();
    // Row 1: NULL in every column; row 2: empty text and empty BLOB, as drivers hand them
    // out (a null QString / QByteArray inside a value that is not NULL); row 3: values.
    std::vector<QVariant> nulls = NullRow(*rows);
    nulls[0] = QVariant(1);
    rows->AppendRecordValues(nulls);
    std::vector<QVariant> empty = {QVariant(2),
                                   QVariant(QString()),
                                   QVariant(QStringLiteral("12345678901234.5678")),
                                   QVariant(-5),
                                   QVariant(qlonglong(-9007199254740993LL)),
                                   QVariant(0.5),
                                   QVariant(false),
                                   QVariant(QDate(2024, 2, 29)),
                                   QVariant(QTime(23, 59, 58)),
                                   QVariant(QDateTime(QDate(2024, 2, 29), QTime(23, 59, 58, 7), Qt::UTC)),
                                   QVariant(QByteArray())};
    rows->AppendRecordValues(empty);
    std::vector<QVariant> full = empty;
    full[0] = QVariant(3);
    full[1] = QVariant(QStringLiteral("x"));
    full[2] = QVariant(QStringLiteral("-0.0001"));
    full[10] = QVariant(QByteArray("\0\xff", 2));
    rows->AppendRecordValues(full);

    const TResult result = Send(*rows);
    ASSERT_TRUE(result.Success) << result.Message.toStdString();

    // A NULL of every type arrives NULL, in both modes.
    const QVariant allNull = FDest->Scalar(
        QStringLiteral("SELECT COUNT(*) FROM %1 WHERE id = 1 AND t IS NULL AND n IS NULL AND i IS NULL AND "
                       "big IS NULL AND f IS NULL AND flag IS NULL AND d IS NULL AND tm IS NULL AND "
                       "ts IS NULL AND b IS NULL")
            .arg(FTable));
    EXPECT_EQ(allNull.toInt(), 1);
    // An empty text and an empty BLOB arrive empty, not NULL; values stay values.
    EXPECT_EQ(Length(QStringLiteral("b"), 2), QStringLiteral("0"));
    EXPECT_EQ(Length(QStringLiteral("t"), 2), QStringLiteral("0"));
    EXPECT_EQ(Length(QStringLiteral("b"), 3), QStringLiteral("2"));
    EXPECT_EQ(Length(QStringLiteral("t"), 3), QStringLiteral("1"));
    EXPECT_EQ(FDest
                  ->Scalar(QStringLiteral("SELECT COUNT(*) FROM %1 WHERE id = 2 AND flag IS NOT NULL AND "
                                          "big = -9007199254740993")
                               .arg(FTable))
                  .toInt(),
              1);

    // The exact decimal of 18 digits: JSON carries it as a double by its format, the
    // binary stream as exact text. SQLite keeps NUMERIC as a double (REAL) whatever it is sent.
    if (Mode() == TPacketMode::Binary && Kind() != TDestKind::SQLite) {
        const QString cast = Kind() == TDestKind::MySQL ? QStringLiteral("CAST(n AS CHAR)")
                                                        : QStringLiteral("CAST(n AS VARCHAR(40))");
        const auto decimal = [&](int aId) {
            return FDest->Scalar(QStringLiteral("SELECT %1 FROM %2 WHERE id = %3").arg(cast, FTable).arg(aId))
                .toString();
        };
        EXPECT_EQ(decimal(2), QStringLiteral("12345678901234.5678"));
        EXPECT_EQ(decimal(3), QStringLiteral("-0.0001"));
    }
}

TEST_P(Values, DateTimesAndTimesKeepWhatEachModeCarries) {
    const qint64 lastUs = UsecsPerDay - 1;
    const struct {
        int Id;
        TMicroDateTime Ts; // invalid: NULL
        TMicroTime Tm;
    } cases[] = {
        {10, {QDate(2026, 12, 14), Q_INT64_C(35796584534)}, {lastUs}},
        {11, {QDate(1969, 7, 20), Q_INT64_C(73060000001)}, {1}}, // before 1970
        {12, {QDate(2024, 2, 29), lastUs}, {Q_INT64_C(43200123000)}},
        {13, {}, {}},
    };
    auto rows = NewPacket();
    for (const auto& c : cases) {
        std::vector<QVariant> values = NullRow(*rows);
        values[0] = QVariant(c.Id);
        if (c.Ts.IsValid())
            values[9] = QVariant::fromValue(c.Ts);
        if (c.Tm.IsValid())
            values[8] = QVariant::fromValue(c.Tm);
        rows->AppendRecordValues(values);
    }
    const TResult result = Send(*rows);
    ASSERT_TRUE(result.Success) << result.Message.toStdString();

    // What the destination holds, read as text and compared as microseconds: the binary
    // stream carries all of them, Firebird keeps 100 µs units; JSON text carries milliseconds
    // of a date-time and whole seconds of a time. The rest is cut, never rounded
    // (23:59:59.999999 stays on its day).
    const bool json = Mode() == TPacketMode::Json;
    const qint64 unit = json ? 1000 : Kind() == TDestKind::FB ? 100 : 1;
    const qint64 timeUnit = json ? 1000000 : unit;
    QString text = QStringLiteral("%1");
    if (Kind() == TDestKind::PG)
        text = QStringLiteral("CAST(%1 AS TEXT)");
    else if (Kind() == TDestKind::MySQL)
        text = QStringLiteral("CAST(%1 AS CHAR)");
    else if (Kind() == TDestKind::FB)
        text = QStringLiteral("CAST(%1 AS VARCHAR(24))");
    const auto read = [&](const char* aColumn, int aId) {
        const QVariant v = FDest->Scalar(QStringLiteral("SELECT %1 FROM %2 WHERE id = %3")
                                             .arg(text.arg(QLatin1String(aColumn)), FTable)
                                             .arg(aId));
        return v.isNull() ? QStringLiteral("NULL") : v.toString().trimmed();
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Id);
        const QString ts = read("ts", c.Id);
        const QString tm = read("tm", c.Id);
        if (!c.Ts.IsValid()) {
            EXPECT_EQ(ts, QStringLiteral("NULL"));
            EXPECT_EQ(tm, QStringLiteral("NULL"));
            continue;
        }
        TMicroDateTime gotTs;
        ASSERT_TRUE(ParseIsoDateTime(ts, &gotTs)) << ts.toStdString();
        EXPECT_EQ(FormatIsoDateTime(gotTs),
                  FormatIsoDateTime(TMicroDateTime{c.Ts.Date, c.Ts.Usecs - c.Ts.Usecs % unit}))
            << ts.toStdString();
        TMicroTime gotTm;
        ASSERT_TRUE(ParseIsoTime(tm, &gotTm)) << tm.toStdString();
        EXPECT_EQ(FormatIsoTime(gotTm), FormatIsoTime(TMicroTime{c.Tm.Usecs - c.Tm.Usecs % timeUnit}))
            << tm.toStdString();
    }
}

// A date-time written into a DATE column keeps its date, whatever form the value is bound in.
TEST_P(Values, DateTimeIntoADateColumnKeepsItsDate) {
    if (Kind() == TDestKind::SQLite)
        GTEST_SKIP() << "SQLite stores the text it is given";
    const QString table = FDest->NewTableName(QStringLiteral("vdate"));
    FDest->Exec({QStringLiteral("CREATE TABLE %1 (id INTEGER NOT NULL PRIMARY KEY, d DATE)").arg(table)});
    TMemTable rows;
    rows.AddField(ftInteger, QStringLiteral("ID"));
    rows.AddField(ftDateTime, QStringLiteral("D"));
    rows.Open();
    std::vector<QVariant> row1{
        QVariant(1), QVariant::fromValue(TMicroDateTime{QDate(2026, 12, 14), Q_INT64_C(35796584534)})};
    std::vector<QVariant> row2{QVariant(2), QVariant::fromValue(TMicroDateTime{QDate(1969, 7, 20), 0})};
    rows.AppendRecordValues(row1);
    rows.AppendRecordValues(row2);
    TJsonObject headers;
    headers.Put(QStringLiteral("teble_name"), table);
    TJsonArray pks;
    pks.Put(QStringLiteral("id"));
    headers.Put(QStringLiteral("pks"), pks);
    TJsonArray fields;
    fields.Put(QStringLiteral("d"));
    headers.Put(QStringLiteral("fields"), fields);
    rows.First();
    const TResult result = ParseResult(SendPacket(Mode(), *FDest->Params(), headers, rows));
    ASSERT_TRUE(result.Success) << result.Message.toStdString();
    EXPECT_EQ(FDest
                  ->Scalar(QStringLiteral("SELECT COUNT(*) FROM %1 WHERE (id = 1 AND d = '2026-12-14') OR "
                                          "(id = 2 AND d = '1969-07-20')")
                               .arg(table))
                  .toInt(),
              2);
}

// Rows keyed by a date-time and a time with microseconds: sent again, they find the rows they
// inserted and update them.
TEST_P(Values, DateTimeKeysFindTheirRowsAgain) {
    const QString table = FDest->NewTableName(QStringLiteral("vkey"));
    const TColumnTypes types = ColumnTypes(Kind(), 6);
    FDest->Exec(
        {QStringLiteral("CREATE TABLE %1 (ts %2 NOT NULL, tm %3 NOT NULL, v INTEGER, PRIMARY KEY (ts, tm))")
             .arg(table, types.Timestamp, types.Time)});
    TJsonObject headers;
    headers.Put(QStringLiteral("teble_name"), table);
    TJsonArray pks;
    pks.Put(QStringLiteral("ts"));
    pks.Put(QStringLiteral("tm"));
    headers.Put(QStringLiteral("pks"), pks);
    TJsonArray fields;
    fields.Put(QStringLiteral("v"));
    headers.Put(QStringLiteral("fields"), fields);
    for (int v : {1, 2}) {
        SCOPED_TRACE(v);
        TMemTable rows;
        rows.AddField(ftDateTime, QStringLiteral("TS"));
        rows.AddField(ftTime, QStringLiteral("TM"));
        rows.AddField(ftInteger, QStringLiteral("V"));
        rows.Open();
        std::vector<QVariant> row1{
            QVariant::fromValue(TMicroDateTime{QDate(2026, 12, 14), Q_INT64_C(35796584534)}),
            QVariant::fromValue(TMicroTime{UsecsPerDay - 1}), QVariant(v)};
        std::vector<QVariant> row2{
            QVariant::fromValue(TMicroDateTime{QDate(1969, 7, 20), Q_INT64_C(73060000001)}),
            QVariant::fromValue(TMicroTime{1}), QVariant(v)};
        rows.AppendRecordValues(row1);
        rows.AppendRecordValues(row2);
        rows.First();
        const TResult result = ParseResult(SendPacket(Mode(), *FDest->Params(), headers, rows));
        ASSERT_TRUE(result.Success) << result.Message.toStdString();
        EXPECT_EQ(FDest->Scalar(QStringLiteral("SELECT COUNT(*) FROM %1").arg(table)).toInt(), 2);
        EXPECT_EQ(FDest->Scalar(QStringLiteral("SELECT SUM(v) FROM %1").arg(table)).toInt(), 2 * v);
    }
}

std::string ParamName(const ::testing::TestParamInfo<Values::ParamType>& aInfo) {
    return DestName(std::get<0>(aInfo.param)).toStdString() + ModeName(std::get<1>(aInfo.param));
}

// PostgreSQL cannot hold the NUL character in text: the packet is refused, naming the table,
// column and key, rather than stored cut at the NUL. The other kinds keep all three characters.
TEST_P(Values, TextWithANulCharacterArrivesWholeOrThePacketIsRefused) {
    auto rows = NewPacket();
    std::vector<QVariant> values = NullRow(*rows);
    values[0] = QVariant(1);
    values[1] = QVariant(QStringLiteral("plain"));
    rows->AppendRecordValues(values);
    values[0] = QVariant(2);
    values[1] = QVariant(QString::fromUtf16(u"a\u0000b", 3));
    rows->AppendRecordValues(values);

    const TResult result = Send(*rows);
    if (Kind() == TDestKind::PG) {
        EXPECT_FALSE(result.Success);
        EXPECT_EQ(
            result.Message,
            QStringLiteral("Text with a NUL character cannot be stored in PostgreSQL: table %1, column t, "
                           "key id=2")
                .arg(FTable));
        EXPECT_EQ(FDest->Scalar(QStringLiteral("SELECT COUNT(*) FROM %1").arg(FTable)).toInt(), 0)
            << "nothing of the packet stays";
        return;
    }
    ASSERT_TRUE(result.Success) << result.Message.toStdString();
    // SQLite's length() of a text stops at a NUL; its bytes do not.
    EXPECT_EQ(
        Length(Kind() == TDestKind::SQLite ? QStringLiteral("CAST(t AS BLOB)") : QStringLiteral("t"), 2),
        QStringLiteral("3"));
}

// -0, the infinities and NaN, each in a packet of its own. JSON has no text for the last three,
// so the sender refuses them rather than send null; -0 keeps its sign in both modes. Each arrives
// exactly where the column holds it (SQLite and MariaDB keep no -0: it reads 0 there), and a
// value the column cannot hold refuses the packet (SQLite would store a NaN as NULL; MariaDB
// refuses the infinities and NaN itself).
TEST_P(Values, SpecialDoublesArriveExactlyOrAreRefused) {
    const bool negativeZero = Kind() == TDestKind::PG || Kind() == TDestKind::FB;
    const bool infinity = Kind() != TDestKind::MySQL;
    const bool nan = Kind() == TDestKind::PG || Kind() == TDestKind::FB;
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        int Id;
        double Value;
        const char* Name;
        bool Held;
    } cases[] = {{1, -0.0, "-0", true},
                 {2, inf, "Infinity", infinity},
                 {3, -inf, "-Infinity", infinity},
                 {4, std::numeric_limits<double>::quiet_NaN(), "NaN", nan}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        auto rows = NewPacket();
        std::vector<QVariant> values = NullRow(*rows);
        values[0] = QVariant(c.Id);
        values[5] = QVariant(c.Value);
        rows->AppendRecordValues(values);
        if (Mode() == TPacketMode::Json && !std::isfinite(c.Value)) {
            EXPECT_EQ(
                testsupport::ErrorOf<EDataSetConverterException>([&] { Send(*rows); }),
                QStringLiteral("Field 'F' holds %1, which JSON cannot carry").arg(QLatin1String(c.Name)));
            continue;
        }
        const TResult result = Send(*rows);
        const QString count = QStringLiteral("SELECT COUNT(*) FROM %1 WHERE id = %2").arg(FTable).arg(c.Id);
        if (!c.Held) {
            EXPECT_FALSE(result.Success);
            if (Kind() == TDestKind::SQLite) {
                EXPECT_EQ(result.Message,
                          QStringLiteral("NaN cannot be stored in SQLite: table %1, column f, key id=4")
                              .arg(FTable));
            }
            EXPECT_EQ(FDest->Scalar(count).toInt(), 0) << "nothing of the packet stays";
            continue;
        }
        ASSERT_TRUE(result.Success) << result.Message.toStdString();
        const QVariant stored =
            FDest->Scalar(QStringLiteral("SELECT f FROM %1 WHERE id = %2").arg(FTable).arg(c.Id));
        ASSERT_FALSE(stored.isNull());
        const double d = stored.toDouble();
        if (std::isnan(c.Value))
            EXPECT_TRUE(std::isnan(d)) << d;
        else
            EXPECT_EQ(d, c.Value);
        if (c.Value == 0) {
            EXPECT_EQ(std::signbit(d), negativeZero);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, Values,
                         ::testing::Combine(::testing::Values(TDestKind::SQLite, TDestKind::PG,
                                                              TDestKind::MySQL, TDestKind::FB),
                                            ::testing::Values(TPacketMode::Json, TPacketMode::Binary)),
                         ParamName);

} // namespace
