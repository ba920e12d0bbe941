// Every apply path against the per-row one, kept as the reference: random packets (keys repeated
// inside a packet and across packets, keys differing only in letter case or trailing blanks, keys
// the destination's collation holds equal (MariaDB's 'ß' = 's' and one emoji = another, a
// PostgreSQL nondeterministic collation's 'a-b' = 'ab' and soft hyphens), NULLs in every column,
// key parts included, rows new and existing, tables with an integer or a text key constraint and
// without one; values of every class the destinations keep exactly: decimals of 18 digits,
// date-times and times to the microsecond before and after 1970, -0 and the infinities and NaN
// where the kind holds them, text with a NUL character where it does, empty text and BLOBs beside
// NULL ones, CHAR padding, characters beyond the BMP, lone surrogates and a first character SQLite
// takes for a byte-order mark where the kind keeps them) applied on every destination kind by every
// path the kind can take must leave the same table, cell for cell (on SQLite, storage class too, in
// a database of UTF-8 and one of UTF-16 texts). The server's own path, which decodes the packet's
// binary stream once and builds rows from it as the path asks, must too. A packet a kind refuses is
// refused alike by every path, and leaves the table as it was.
#include "common/dataset/dataset_stream.h"
#include "server/apply/apply_pg_copy.h"
#include "server/apply/packet_apply.h"
#include "tests/server_db/server_db_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

using namespace kolvane;
using namespace kolvane::server;
using namespace kolvane::server::testing;

namespace {

enum class TKeys {
    Integer,      // PRIMARY KEY (k1), the only key
    Text,         // PRIMARY KEY (k2), the only key
    NoConstraint, // two keys (k1, k2) without a constraint
};

struct TVariant {
    const char* Name;
    TKeys Keys;
    // SQLite: a database that stores its texts as UTF-16, where the library converts every text
    // bound as UTF-16 itself.
    bool Utf16 = false;
};

// One way of applying a packet, on a table of its own.
struct TPathCase {
    const char* Name;
    TApplyPath Path;
    int ExecutionsPerPrepare = 0;
    bool Streamed = false; // the rows read from the packet's binary stream as the server reads them
};

TApplyOptions Options(const TPathCase& aCase) {
    TApplyOptions options;
    options.Path = aCase.Path;
    options.ExecutionsPerPrepare = aCase.ExecutionsPerPrepare;
    return options;
}

// Every path aKind can take, the re-preparing forms for servers that would switch a prepared
// statement to a generic plan included, and the server's own choice on a streamed packet.
std::vector<TPathCase> PathsOf(TDestKind aKind) {
    std::vector<TPathCase> paths = {{"PerRowReprepared", TApplyPath::PerRow, 5},
                                    {"ChunkedQt", TApplyPath::ChunkedQt},
                                    {"ChunkedQtReprepared", TApplyPath::ChunkedQt, 5},
                                    {"ServerStreamed", TApplyPath::Auto, 0, true}};
    if (aKind == TDestKind::PG) {
        paths.push_back({"PgPipeline", TApplyPath::PgPipeline});
        paths.push_back({"PgCopy", TApplyPath::PgCopy});
        // A server before version 12: COPY prepares nothing and still runs.
        paths.push_back({"PgCopyReprepared", TApplyPath::PgCopy, 5});
    }
    if (aKind == TDestKind::SQLite)
        paths.push_back({"SqliteNative", TApplyPath::SqliteNative});
    return paths;
}

// On PostgreSQL k2 takes a nondeterministic collation: case, accents, punctuation and ignorable
// characters set aside. Made once per database; a concurrent maker's duplicate is no error.
const char* const kPgNondeterministic =
    "DO $$ BEGIN CREATE COLLATION kolvane_nd (provider = icu, locale = 'und-u-ka-shifted-ks-level1', "
    "deterministic = false); EXCEPTION WHEN duplicate_object OR unique_violation THEN NULL; END $$";

const char* const kColumns = "k1, k2, t, n, i, big, f, flag, d, tm, ts, b, c";

class ApplyDifferential : public ::testing::TestWithParam<std::tuple<TDestKind, TVariant>> {
protected:
    TDestKind Kind() const { return std::get<0>(GetParam()); }
    TKeys Keys() const { return std::get<1>(GetParam()).Keys; }
    bool Constrained() const { return Keys() != TKeys::NoConstraint; }

    TTipoSgdb TipoSgdb() const { return DestTipo(Kind()); }

    void CreateDestination() {
        FDest = TDestination::Create(Kind());
        ASSERT_TRUE(FDest) << "destination " << DestName(Kind()).toStdString() << " not available";
        if (std::get<1>(GetParam()).Utf16) {
            FDest->Exec({QStringLiteral("PRAGMA encoding = 'UTF-16le'")});
            ASSERT_EQ(FDest->Scalar(QStringLiteral("PRAGMA encoding")).toString(),
                      QStringLiteral("UTF-16le"));
        }
    }

    QString CreateSql(const QString& aName) const {
        const TColumnTypes types = ColumnTypes(Kind(), 6);
        const QString k2 = Kind() == TDestKind::PG ? QStringLiteral("k2 VARCHAR(10) COLLATE kolvane_nd")
                                                   : QStringLiteral("k2 VARCHAR(10)");
        const QString keys =
            Keys() == TKeys::Integer ? QStringLiteral("k1 INTEGER NOT NULL PRIMARY KEY, ") + k2
            : Keys() == TKeys::Text
                ? QStringLiteral("k1 INTEGER, ") + k2 + QStringLiteral(" NOT NULL PRIMARY KEY")
                : QStringLiteral("k1 INTEGER, ") + k2;
        return QStringLiteral("CREATE TABLE %1 (%2, t VARCHAR(30), n NUMERIC(18,4), i INTEGER, big BIGINT, "
                              "f %3, flag BOOLEAN, d DATE, tm %4, ts %5, b %6, c CHAR(5))")
            .arg(aName, keys, types.Double, types.Time, types.Timestamp, types.Blob);
    }

    TTableDescriptor Descriptor() const {
        TTableDescriptor table;
        table.Pks = Keys() == TKeys::Integer ? QStringList{"k1"}
                    : Keys() == TKeys::Text  ? QStringList{"k2"}
                                             : QStringList{"K1", "k2"};
        table.Fields = QStringList{"t", "N", "i", "big", "f", "flag", "d", "tm", "ts", "b", "c"};
        if (Keys() == TKeys::Integer)
            table.Fields.prepend(QStringLiteral("k2"));
        if (Keys() == TKeys::Text)
            table.Fields.prepend(QStringLiteral("k1"));
        return table;
    }

    static std::unique_ptr<TMemTable> NewPacket() {
        auto table = std::make_unique<TMemTable>(QStringLiteral("packet"));
        table->AddField(ftInteger, QStringLiteral("K1"));
        table->AddField(ftWideString, QStringLiteral("K2"), 10);
        table->AddField(ftWideString, QStringLiteral("T"), 30);
        table->AddField(ftFMTBcd, QStringLiteral("N"), 4);
        table->AddField(ftInteger, QStringLiteral("I"));
        table->AddField(ftLargeint, QStringLiteral("BIG"));
        table->AddField(ftFloat, QStringLiteral("F"));
        table->AddField(ftBoolean, QStringLiteral("FLAG"));
        table->AddField(ftDate, QStringLiteral("D"));
        table->AddField(ftTime, QStringLiteral("TM"));
        table->AddField(ftDateTime, QStringLiteral("TS"));
        table->AddField(ftBlob, QStringLiteral("B"));
        table->AddField(ftWideString, QStringLiteral("C"), 5);
        table->Open();
        return table;
    }

    // A random packet of aRows rows, key values from 0 to aKeyRange - 1 (a small range repeats them);
    // a negative aKeyRange: each k1 once, taken from 0 to -aKeyRange - 1.
    std::unique_ptr<TMemTable> RandomPacket(int aRows, int aKeyRange) {
        auto table = NewPacket();
        const auto pick = [&](int aBound) { return int(FRandom() % unsigned(aBound)); };
        std::vector<int> distinct;
        for (int k = 0; k < -aKeyRange; ++k)
            distinct.push_back(k);
        std::shuffle(distinct.begin(), distinct.end(), FRandom);
        const QStringList k2s = {"a",  "A", "a ", "b",        "ção", "CÃO",      "",    "ß",  "s",
                                 "ss", "😀", "😁",  "a\u00adb", "ab",  "a\u200bb", "a-b", "A-B"};
        const QStringList firstKeys = {"ß", "s", "😀", "😁", "a\u00adb", "ab", "a-b"};
        QStringList texts = {"", "x", "Ação ü € 日本", "it's", "a\\b", "trailing  "};
        // PostgreSQL refuses text with a NUL character (FaultyPacketsAreRefusedAlike).
        if (Kind() != TDestKind::PG)
            texts << QString::fromUtf16(u"a\u0000b", 3);
        // Texts the paths that bind from the decoded packet convert apart: a character beyond the
        // BMP, lone surrogates, and a first character SQLite takes for a byte-order mark.
        if (Kind() == TDestKind::SQLite || Kind() == TDestKind::PG)
            texts << QStringLiteral("😀 x") << QChar(0xD800) + QStringLiteral("x")
                  << QStringLiteral("y") + QChar(0xDC00) << QChar(0xFEFF) + QStringLiteral("bom")
                  << QChar(0xFFFE) + QStringLiteral("mob");
        const double inf = std::numeric_limits<double>::infinity();
        // -0 everywhere (SQLite and MariaDB store 0); the infinities where the column holds them;
        // NaN where it is stored (SQLite would store NULL and refuses it, MariaDB refuses it).
        std::vector<double> doubles = {-0.0, 1e-300, 1.7976931348623157e308, 0.1};
        if (Kind() != TDestKind::MySQL)
            doubles.insert(doubles.end(), {inf, -inf});
        if (Kind() == TDestKind::PG || Kind() == TDestKind::FB)
            doubles.push_back(std::numeric_limits<double>::quiet_NaN());
        const QStringList chars = {"", "a", "ab ", "abcde", "ç", " x"};
        for (int r = 0; r < aRows; ++r) {
            std::vector<QVariant> v(size_t(table->FieldCount()));
            const bool keyNull = !Constrained() && pick(15) == 0;
            v[0] = keyNull && pick(2) == 0 ? QVariant()
                   : aKeyRange < 0         ? QVariant(distinct[size_t(r)])
                                           : QVariant(pick(aKeyRange));
            v[1] = keyNull && v[0].isValid() ? QVariant() : QVariant(k2s[pick(int(k2s.size()))]);
            // A text key table's packets open with keys that only the collation holds equal, so they
            // meet in one chunk whenever the table does not have them yet.
            if (Keys() == TKeys::Text && r < firstKeys.size())
                v[1] = QVariant(firstKeys[r]);
            v[2] = QVariant(texts[pick(int(texts.size()))]);
            v[3] = QVariant(QStringLiteral("%1%2.%3")
                                .arg(pick(2) ? QStringLiteral("-") : QString())
                                .arg(qint64(FRandom()) % 100000000000000LL)
                                .arg(pick(10000), 4, 10, QLatin1Char('0')));
            v[4] = QVariant(int(FRandom()));
            v[5] = QVariant(qlonglong((quint64(FRandom()) << 32) | FRandom()));
            v[6] = pick(5) == 0 ? QVariant(doubles[size_t(pick(int(doubles.size())))])
                                : QVariant((pick(2000000) - 1000000) / 64.0);
            v[7] = QVariant(pick(2) == 1);
            v[8] = QVariant(QDate(1900, 1, 1).addDays(pick(73000)));
            // Microseconds, and dates before 1970.
            const qint64 us = qint64(pick(86400000)) * 1000 + pick(1000);
            v[9] = QVariant::fromValue(TMicroTime{us});
            v[10] = QVariant::fromValue(TMicroDateTime{QDate(1950, 1, 1).addDays(pick(40000)), us});
            QByteArray bytes("", 0);
            for (int n = pick(12); n > 0; --n)
                bytes.append(char(pick(256)));
            v[11] = QVariant(bytes);
            v[12] = QVariant(chars[pick(int(chars.size()))]);
            for (size_t c = 2; c < v.size(); ++c)
                if (pick(7) == 0)
                    v[c] = QVariant();
            for (size_t c = 0; c < v.size(); ++c)
                if (!v[c].isValid())
                    v[c] = table->NullValue(int(c));
            table->AppendRecordValues(v);
        }
        table->First();
        return table;
    }

    // The table's rows as texts, sorted: the comparison ignores row order. On SQLite each value's
    // storage class is part of it.
    QStringList Contents(const QString& aName) {
        QString columns = QString::fromLatin1(kColumns);
        if (Kind() == TDestKind::SQLite)
            for (const QString& c : QString::fromLatin1(kColumns).split(QStringLiteral(", ")))
                columns += QStringLiteral(", typeof(%1)").arg(c);
        return SortedRows(FDest->Database(), QStringLiteral("SELECT %1 FROM %2").arg(columns, aName));
    }

    // Applies aPacket to aTable the way aCase says; fails the test when the path taken is not the
    // one forced.
    void Apply(const TPathCase& aCase, const TTableDescriptor& aTable, TMemTable& aPacket) {
        if (aCase.Streamed) {
            TStreamRows stream(WriteDataSetStream(aPacket));
            ApplyPacket(FDest->Database(), TipoSgdb(), aTable, stream, Options(aCase));
            return;
        }
        EXPECT_EQ(ApplyPacket(FDest->Database(), TipoSgdb(), aTable, aPacket, Options(aCase)), aCase.Path);
    }

    std::unique_ptr<TDestination> FDest;
    std::mt19937 FRandom{20261214};
};

TEST_P(ApplyDifferential, EveryPathEndsAsPerRow) {
    ASSERT_NO_FATAL_FAILURE(CreateDestination());
    const std::vector<TPathCase> paths = PathsOf(Kind());
    const QString reference = FDest->NewTableName(QStringLiteral("ref"));
    QStringList tables;
    for (size_t p = 0; p < paths.size(); ++p)
        tables << FDest->NewTableName(QStringLiteral("p"));
    if (Kind() == TDestKind::PG)
        FDest->Exec({QString::fromLatin1(kPgNondeterministic)});
    QStringList create = {CreateSql(reference)};
    for (const QString& name : tables)
        create << CreateSql(name);
    FDest->Exec(create);

    TTableDescriptor table = Descriptor();
    // Without a constraint, keys that find two rows each (both must be updated).
    if (!Constrained()) {
        QStringList seed;
        const QStringList all = QStringList(tables) << reference;
        for (const QString& name : all)
            for (int k = 0; k < 40; ++k)
                seed << QStringLiteral("INSERT INTO %1 (k1, k2, t) VALUES (%2, 'a', 'seed')")
                            .arg(name)
                            .arg(k % 20);
        FDest->Exec(seed);
    }
    // The first packet meets (nearly) empty tables; the later ones meet existing rows. Keys from a
    // small range repeat within a packet (chunks end early); from a wide one they rarely do, so
    // chunks fill up to the kind's size.
    // The fourth packet is longer than the server reads at once and repeats keys, so chunks that end
    // early leave read rows behind for the next one. The last one repeats no integer key and meets
    // existing rows and new ones (on PostgreSQL, one INSERT ... ON CONFLICT where the keys are a
    // unique index).
    for (const auto& [rows, keyRange] : {std::pair{300, 300}, std::pair{700, 1000000}, std::pair{300, 300},
                                         std::pair{1500, 400}, std::pair{500, -800}}) {
        SCOPED_TRACE(rows);
        auto packet = RandomPacket(rows, keyRange);
        table.TableName = reference;
        try {
            ApplyPacket(FDest->Database(), TipoSgdb(), table, *packet,
                        Options({"PerRow", TApplyPath::PerRow}));
        } catch (const std::exception& e) {
            FAIL() << ErrorMessage(e).toStdString();
        }
        const QStringList expected = Contents(reference);
        for (size_t p = 0; p < paths.size(); ++p) {
            SCOPED_TRACE(paths[p].Name);
            table.TableName = tables[qsizetype(p)];
            try {
                Apply(paths[p], table, *packet);
            } catch (const std::exception& e) {
                FAIL() << ErrorMessage(e).toStdString();
            }
            const QStringList actual = Contents(table.TableName);
            ASSERT_EQ(actual.size(), expected.size());
            for (qsizetype i = 0; i < expected.size(); ++i)
                ASSERT_EQ(actual[i], expected[i]) << "row " << i;
        }
    }
    // The seeded pairs were reached by the packets: none is left as seeded.
    if (!Constrained()) {
        EXPECT_LT(
            FDest->Scalar(QStringLiteral("SELECT COUNT(*) FROM %1 WHERE t = 'seed'").arg(reference)).toInt(),
            40);
    }
}

// A value the kind would store as something else (PostgreSQL: text with a NUL character; SQLite:
// NaN), in a row after others, and a key column the packet lacks: every path refuses the packet with
// the reference's message and leaves the table as it was.
TEST_P(ApplyDifferential, FaultyPacketsAreRefusedAlike) {
    ASSERT_NO_FATAL_FAILURE(CreateDestination());
    const std::vector<TPathCase> paths = PathsOf(Kind());
    if (Kind() == TDestKind::PG)
        FDest->Exec({QString::fromLatin1(kPgNondeterministic)});
    const TTableDescriptor good = Descriptor();
    TTableDescriptor missing = good;
    missing.Pks << QStringLiteral("nowhere");
    struct TFault {
        const char* Name;
        const TTableDescriptor& Table;
        std::function<void(std::vector<QVariant>&)> Spoil; // null: the packet stays as it is
    };
    std::vector<TFault> faults = {{"missing key column", missing, nullptr}};
    if (Kind() == TDestKind::PG)
        faults.push_back({"NUL", good, [](std::vector<QVariant>& aRow) {
                              aRow[2] = QVariant(QString::fromUtf16(u"x\u0000y", 3));
                          }});
    if (Kind() == TDestKind::SQLite)
        faults.push_back({"NaN", good, [](std::vector<QVariant>& aRow) {
                              aRow[6] = QVariant(std::numeric_limits<double>::quiet_NaN());
                          }});
    for (const TFault& fault : faults) {
        SCOPED_TRACE(fault.Name);
        const auto source = RandomPacket(900, 1000000);
        auto packet = NewPacket();
        for (int r = 0; r < source->RecordCount(); ++r) {
            std::vector<QVariant> row;
            for (int c = 0; c < source->FieldCount(); ++c)
                row.push_back(source->RecordValue(r, c));
            if (fault.Spoil && r == 700)
                fault.Spoil(row);
            packet->AppendRecordValues(row);
        }
        const QString name = FDest->NewTableName(QStringLiteral("bad"));
        FDest->Exec({CreateSql(name),
                     QStringLiteral("INSERT INTO %1 (k1, k2, t) VALUES (1, 'a', 'kept')").arg(name)});
        TTableDescriptor table = fault.Table;
        table.TableName = name;
        const QStringList before = Contents(name);
        const auto message = [&](const TPathCase& aCase) {
            try {
                Apply(aCase, table, *packet);
            } catch (const std::exception& e) {
                return ErrorMessage(e);
            }
            return QStringLiteral("<applied>");
        };
        const QString expected = message({"PerRow", TApplyPath::PerRow});
        EXPECT_NE(expected, QStringLiteral("<applied>"));
        for (const TPathCase& path : paths) {
            SCOPED_TRACE(path.Name);
            EXPECT_EQ(message(path), expected);
            EXPECT_EQ(Contents(name), before);
        }
    }
}

std::string ParamName(const ::testing::TestParamInfo<ApplyDifferential::ParamType>& aInfo) {
    return DestName(std::get<0>(aInfo.param)).toStdString() + std::get<1>(aInfo.param).Name;
}

INSTANTIATE_TEST_SUITE_P(Kinds, ApplyDifferential,
                         ::testing::Combine(::testing::Values(TDestKind::SQLite, TDestKind::PG,
                                                              TDestKind::MySQL, TDestKind::FB),
                                            ::testing::Values(TVariant{"KeyConstraint", TKeys::Integer},
                                                              TVariant{"TextKeyConstraint", TKeys::Text},
                                                              TVariant{"NoConstraint", TKeys::NoConstraint})),
                         ParamName);
INSTANTIATE_TEST_SUITE_P(SqliteUtf16, ApplyDifferential,
                         ::testing::Combine(::testing::Values(TDestKind::SQLite),
                                            ::testing::Values(TVariant{"Utf16KeyConstraint", TKeys::Integer,
                                                                       true})),
                         ParamName);

// A path forced where it cannot run fails the packet before anything runs; the server's choice
// takes the fastest path the connection allows.
TEST(ApplyPaths, ForcedPathsRunOnlyWhereTheyCan) {
    for (TDestKind kind : {TDestKind::SQLite, TDestKind::PG}) {
        SCOPED_TRACE(DestName(kind).toStdString());
        auto dest = TDestination::Create(kind);
        ASSERT_TRUE(dest);
        TApplyOptions options;
        const TApplyPath fastest = kind == TDestKind::PG ? TApplyPath::PgCopy : TApplyPath::SqliteNative;
        EXPECT_EQ(ChooseApplyPath(DestTipo(kind), dest->Database(), options), fastest);
        options.ExecutionsPerPrepare = 5;
        EXPECT_EQ(ChooseApplyPath(DestTipo(kind), dest->Database(), options), fastest);
        options.Path = kind == TDestKind::PG ? TApplyPath::SqliteNative : TApplyPath::PgPipeline;
        EXPECT_THROW(ChooseApplyPath(DestTipo(kind), dest->Database(), options), Exception);
        options.ExecutionsPerPrepare = 0;
        EXPECT_THROW(ChooseApplyPath(DestTipo(kind), dest->Database(), options), Exception);
    }
    auto pg = TDestination::Create(TDestKind::PG);
    ASSERT_TRUE(pg);
    TApplyOptions pipeline;
    pipeline.Path = TApplyPath::PgPipeline;
    pipeline.ExecutionsPerPrepare = 5; // prepared once per packet: not for such a server
    EXPECT_THROW(ChooseApplyPath(tpPG, pg->Database(), pipeline), Exception);
}

// Shapes the set-wise form of COPY cannot match exactly take the pipeline (or, for a server that
// re-prepares, the chunked path), and end as the reference does; a table COPY fits takes COPY.
TEST(PgCopy, FallsBackWhereTheSetWiseFormCannotMatchTheReference) {
    auto dest = TDestination::Create(TDestKind::PG);
    ASSERT_TRUE(dest);
    struct TShape {
        const char* Name;
        const char* Create; // %1: the table
        QStringList Pks, Fields;
        bool Fits;
        const char* Extra = nullptr; // %1: the table
    };
    const TShape shapes[] = {
        {"fits", "CREATE TABLE %1 (k INTEGER PRIMARY KEY, v VARCHAR(20))", {"k"}, {"v"}, true},
        {"no fields", "CREATE TABLE %1 (k INTEGER PRIMARY KEY, v VARCHAR(20))", {"k"}, {}, false},
        {"key among the fields", "CREATE TABLE %1 (k INTEGER, v VARCHAR(20))", {"k"}, {"v", "k"}, false},
        {"field named twice", "CREATE TABLE %1 (k INTEGER, v VARCHAR(20))", {"k"}, {"v", "V"}, false},
        {"key of a type grouping may not match",
         "CREATE TABLE %1 (k INET, v VARCHAR(20))",
         {"k"},
         {"v"},
         false},
        {"trigger",
         "CREATE TABLE %1 (k INTEGER PRIMARY KEY, v VARCHAR(20))",
         {"k"},
         {"v"},
         false,
         "CREATE TRIGGER %1_t BEFORE UPDATE ON %1 FOR EACH ROW EXECUTE FUNCTION "
         "suppress_redundant_updates_trigger()"},
    };
    for (const TShape& shape : shapes) {
        SCOPED_TRACE(shape.Name);
        const QString reference = dest->NewTableName(QStringLiteral("cref"));
        const QString copied = dest->NewTableName(QStringLiteral("ccopy"));
        for (const QString& name : {reference, copied}) {
            dest->Exec({QString::fromLatin1(shape.Create).arg(name)});
            if (shape.Extra)
                dest->Exec({QString::fromLatin1(shape.Extra).arg(name)});
        }
        TMemTable rows;
        rows.AddField(ftWideString, QStringLiteral("K"), 20);
        rows.AddField(ftWideString, QStringLiteral("V"), 20);
        rows.Open();
        for (const char* key : {"1", "2", "1"}) {
            std::vector<QVariant> row{
                QVariant(QString::fromLatin1(shape.Create).contains(QStringLiteral("INET"))
                             ? QStringLiteral("10.0.0.%1").arg(QLatin1String(key))
                             : QString::fromLatin1(key)),
                QVariant(QStringLiteral("v") + QLatin1String(key))};
            rows.AppendRecordValues(row);
        }
        const TTableDescriptor descriptor{copied, shape.Pks, shape.Fields};
        EXPECT_EQ(PgCopyFits(dest->Database(), descriptor), shape.Fits);
        // The table's rows, or that the packet failed (the drivers word the same error apart).
        const auto outcome = [&](const QString& aTable, TApplyPath aPath, int aPerPrepare) {
            TApplyOptions options;
            options.Path = aPath;
            options.ExecutionsPerPrepare = aPerPrepare;
            rows.First();
            try {
                const TApplyPath taken = ApplyPacket(
                    dest->Database(), tpPG, TTableDescriptor{aTable, shape.Pks, shape.Fields}, rows, options);
                if (aPath == TApplyPath::PgCopy) {
                    const TApplyPath fallback =
                        aPerPrepare > 0 ? TApplyPath::ChunkedQt : TApplyPath::PgPipeline;
                    EXPECT_EQ(taken, shape.Fits ? TApplyPath::PgCopy : fallback);
                }
            } catch (const std::exception&) {
                return QStringLiteral("<failed>");
            }
            return SortedRows(dest->Database(), QStringLiteral("SELECT * FROM %1").arg(aTable)).join(u';');
        };
        for (const int perPrepare : {0, 5}) {
            SCOPED_TRACE(perPrepare);
            EXPECT_EQ(outcome(copied, TApplyPath::PgCopy, perPrepare),
                      outcome(reference, TApplyPath::PerRow, perPrepare));
            dest->Exec({QStringLiteral("DELETE FROM %1").arg(reference),
                        QStringLiteral("DELETE FROM %1").arg(copied)});
        }
    }
}

// Where the keys are exactly a unique index, a packet of new keys is copied straight into the
// table and one of new and known keys applied by one INSERT ... ON CONFLICT; repeated keys take the
// set-wise form. Only where that ends as the reference: not beside a default drawn from a sequence
// or a volatile function of the database's own (an attempt undone would have moved it on), nor where another
// unique index on the same column compares otherwise (another collation, a partial one), a deferrable key or
// a nondeterministic collation. Each shape ends as the reference after each packet, defaults included.
TEST(PgCopy, KeysThatAreExactlyAUniqueIndexTakeOneStatementWhereItEndsAsTheReference) {
    auto dest = TDestination::Create(TDestKind::PG);
    ASSERT_TRUE(dest);
    dest->Exec({QString::fromLatin1(kPgNondeterministic)});
    struct TShape {
        const char* Name;
        const char* Create; // %1: the table
        bool Upsert;
        const char* Extra = nullptr;  // %1: the table
        const char* Before = nullptr; // %1: the table
    };
    const TShape shapes[] = {
        {"primary key", "CREATE TABLE %1 (k INTEGER PRIMARY KEY, v VARCHAR(20), d INTEGER DEFAULT 7)", true},
        {"text primary key", "CREATE TABLE %1 (k VARCHAR(20) PRIMARY KEY, v VARCHAR(20))", true},
        {"unique index, no constraint", "CREATE TABLE %1 (k INTEGER, v VARCHAR(20))", true,
         "CREATE UNIQUE INDEX %1_k ON %1 (k)"},
        {"default from a sequence", "CREATE TABLE %1 (k INTEGER PRIMARY KEY, v VARCHAR(20), s SERIAL)",
         false},
        {"default from a volatile function",
         "CREATE FUNCTION %1_next() RETURNS BIGINT VOLATILE LANGUAGE sql AS 'SELECT nextval(''%1_seq'')'; "
         "CREATE TABLE %1 (k INTEGER PRIMARY KEY, v VARCHAR(20), s BIGINT DEFAULT %1_next())",
         false, nullptr, "CREATE SEQUENCE %1_seq"},
        {"stable default and a generated column",
         "CREATE TABLE %1 (k INTEGER PRIMARY KEY, v VARCHAR(20), t DATE DEFAULT current_date, "
         "g VARCHAR(30) GENERATED ALWAYS AS (v || '!') STORED)",
         true},
        {"identity",
         "CREATE TABLE %1 (k INTEGER PRIMARY KEY, v VARCHAR(20), s INTEGER GENERATED BY DEFAULT AS IDENTITY)",
         false},
        {"another collation beside",
         "CREATE TABLE %1 (k VARCHAR(20) COLLATE \"C\" PRIMARY KEY, v VARCHAR(20))", false,
         "CREATE UNIQUE INDEX %1_k ON %1 (k COLLATE \"POSIX\")"},
        {"partial unique index beside", "CREATE TABLE %1 (k INTEGER PRIMARY KEY, v VARCHAR(20))", false,
         "CREATE UNIQUE INDEX %1_k ON %1 (k) WHERE k > 1"},
        {"deferrable key", "CREATE TABLE %1 (k INTEGER, v VARCHAR(20), PRIMARY KEY (k) DEFERRABLE)", false},
        {"nondeterministic collation",
         "CREATE TABLE %1 (k VARCHAR(20) COLLATE kolvane_nd PRIMARY KEY, v VARCHAR(20))", false},
        {"no unique index", "CREATE TABLE %1 (k INTEGER, v VARCHAR(20))", false},
    };
    // Keys repeated; new keys only; new and known keys.
    const std::vector<std::vector<std::pair<const char*, const char*>>> packets = {
        {{"1", "a"}, {"2", "b"}, {"1", "c"}}, {{"3", "d"}, {"4", "e"}}, {{"4", "f"}, {"5", "g"}, {"1", "h"}}};
    for (const TShape& shape : shapes) {
        SCOPED_TRACE(shape.Name);
        const QString reference = dest->NewTableName(QStringLiteral("uref"));
        const QString copied = dest->NewTableName(QStringLiteral("ucopy"));
        for (const QString& name : {reference, copied}) {
            if (shape.Before)
                dest->Exec({QString::fromLatin1(shape.Before).arg(name)});
            dest->Exec(QString::fromLatin1(shape.Create).arg(name).split(QStringLiteral("; ")));
            if (shape.Extra)
                dest->Exec({QString::fromLatin1(shape.Extra).arg(name)});
        }
        const TTableDescriptor descriptor{copied, {"k"}, {"v"}};
        EXPECT_TRUE(PgCopyForm(dest->Database(), descriptor).Fits);
        EXPECT_EQ(PgCopyForm(dest->Database(), descriptor).Upsert, shape.Upsert);
        for (size_t p = 0; p < packets.size(); ++p) {
            SCOPED_TRACE(p);
            TMemTable rows;
            rows.AddField(ftWideString, QStringLiteral("K"), 20);
            rows.AddField(ftWideString, QStringLiteral("V"), 20);
            rows.Open();
            for (const auto& [key, value] : packets[p]) {
                std::vector<QVariant> row{QVariant(QString::fromLatin1(key)),
                                          QVariant(QString::fromLatin1(value))};
                rows.AppendRecordValues(row);
            }
            const auto outcome = [&](const QString& aTable, TApplyPath aPath) {
                TApplyOptions options;
                options.Path = aPath;
                rows.First();
                try {
                    EXPECT_EQ(ApplyPacket(dest->Database(), tpPG, TTableDescriptor{aTable, {"k"}, {"v"}},
                                          rows, options),
                              aPath);
                } catch (const std::exception& e) {
                    return QStringLiteral("<failed> ") + ErrorMessage(e);
                }
                return SortedRows(dest->Database(), QStringLiteral("SELECT * FROM %1").arg(aTable))
                    .join(u';');
            };
            EXPECT_EQ(outcome(copied, TApplyPath::PgCopy), outcome(reference, TApplyPath::PerRow));
        }
    }
}

} // namespace
