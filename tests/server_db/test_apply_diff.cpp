// The set-based packet application against the per-row one, kept as the reference: random
// packets (keys repeated inside a packet and across packets, keys differing only in letter case or
// trailing blanks, keys the destination's collation holds equal (MariaDB's 'ß' = 's' and one emoji
// = another, a PostgreSQL nondeterministic collation's 'a-b' = 'ab' and soft hyphens), NULLs in
// every column, key parts included, rows new and existing, tables with an integer or a text key
// constraint and without one) applied both ways on every destination kind must leave the same
// table. The server's own path, which reads the packet's binary stream a slice at a time while it
// applies it, must leave the same table too.
#include "common/dataset/dataset_stream.h"
#include "server/apply/packet_apply.h"
#include "tests/server_db/server_db_support.h"

#include <gtest/gtest.h>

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
};

// On PostgreSQL k2 takes a nondeterministic collation: case, accents, punctuation and ignorable
// characters set aside. Made once per database; a concurrent maker's duplicate is no error.
const char* const kPgNondeterministic =
    "DO $$ BEGIN CREATE COLLATION kolvane_nd (provider = icu, locale = 'und-u-ka-shifted-ks-level1', "
    "deterministic = false); EXCEPTION WHEN duplicate_object OR unique_violation THEN NULL; END $$";

class ApplyDifferential : public ::testing::TestWithParam<std::tuple<TDestKind, TVariant>> {
protected:
    TDestKind Kind() const { return std::get<0>(GetParam()); }
    TKeys Keys() const { return std::get<1>(GetParam()).Keys; }
    bool Constrained() const { return Keys() != TKeys::NoConstraint; }

    TTipoSgdb TipoSgdb() const { return DestTipo(Kind()); }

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
                              "f %3, flag BOOLEAN, d DATE, tm %4, ts %5, b %6)")
            .arg(aName, keys, types.Double, types.Time, types.Timestamp, types.Blob);
    }

    // A random packet of aRows rows, key values from 0 to aKeyRange - 1 (a small range repeats them).
    std::unique_ptr<TMemTable> RandomPacket(int aRows, int aKeyRange) {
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
        table->Open();
        const auto pick = [&](int aBound) { return int(FRandom() % unsigned(aBound)); };
        const QStringList k2s = {"a",  "A", "a ", "b",        "ção", "CÃO",      "",    "ß",  "s",
                                 "ss", "😀", "😁",  "a\u00adb", "ab",  "a\u200bb", "a-b", "A-B"};
        const QStringList firstKeys = {"ß", "s", "😀", "😁", "a\u00adb", "ab", "a-b"};
        const QStringList texts = {"", "x", "Ação ü € 日本", "it's", "a\\b"};
        for (int r = 0; r < aRows; ++r) {
            std::vector<QVariant> v(size_t(table->FieldCount()));
            const bool keyNull = !Constrained() && pick(15) == 0;
            v[0] = keyNull && pick(2) == 0 ? QVariant() : QVariant(pick(aKeyRange));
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
            v[6] = QVariant((pick(2000000) - 1000000) / 64.0);
            v[7] = QVariant(pick(2) == 1);
            v[8] = QVariant(QDate(1900, 1, 1).addDays(pick(73000)));
            // Microseconds, and dates before 1970.
            const qint64 us = qint64(pick(86400000)) * 1000 + pick(1000);
            v[9] = QVariant::fromValue(TMicroTime{us});
            v[10] = QVariant::fromValue(TMicroDateTime{QDate(1950, 1, 1).addDays(pick(40000)), us});
            QByteArray bytes;
            for (int n = pick(12); n > 0; --n)
                bytes.append(char(pick(256)));
            v[11] = QVariant(bytes);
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

    // The table's rows as texts, sorted: the comparison ignores row order.
    QStringList Contents(const QString& aName) {
        return SortedRows(FDest->Database(), QStringLiteral("SELECT * FROM %1").arg(aName));
    }

    std::unique_ptr<TDestination> FDest;
    std::mt19937 FRandom{20261214};
};

TEST_P(ApplyDifferential, SetBasedEndsAsPerRow) {
    FDest = TDestination::Create(Kind());
    ASSERT_TRUE(FDest) << "destination " << DestName(Kind()).toStdString() << " not available";
    const QString reference = FDest->NewTableName(QStringLiteral("ref"));
    const QString chunked = FDest->NewTableName(QStringLiteral("set"));
    const QString streamed = FDest->NewTableName(QStringLiteral("str"));
    if (Kind() == TDestKind::PG)
        FDest->Exec({QString::fromLatin1(kPgNondeterministic)});
    FDest->Exec({CreateSql(reference), CreateSql(chunked), CreateSql(streamed)});

    TTableDescriptor table;
    table.Pks = Keys() == TKeys::Integer ? QStringList{"k1"}
                : Keys() == TKeys::Text  ? QStringList{"k2"}
                                         : QStringList{"K1", "k2"};
    table.Fields = QStringList{"t", "N", "i", "big", "f", "flag", "d", "tm", "ts", "b"};
    if (Keys() == TKeys::Integer)
        table.Fields.prepend(QStringLiteral("k2"));
    if (Keys() == TKeys::Text)
        table.Fields.prepend(QStringLiteral("k1"));

    // Without a constraint, keys that find two rows each (both must be updated).
    if (!Constrained()) {
        QStringList seed;
        for (const QString& name : {reference, chunked, streamed})
            for (int k = 0; k < 40; ++k)
                seed << QStringLiteral("INSERT INTO %1 (k1, k2, t) VALUES (%2, 'a', 'seed')")
                            .arg(name)
                            .arg(k % 20);
        FDest->Exec(seed);
    }
    // The first packet meets (nearly) empty tables; the later ones meet existing rows. Keys from a
    // small range repeat within a packet (chunks end early); from a wide one they rarely do, so
    // chunks fill up to the kind's size.
    // The last packet is longer than the server reads at once and repeats keys, so chunks that end
    // early leave read rows behind for the next one.
    for (const auto& [rows, keyRange] :
         {std::pair{300, 300}, std::pair{700, 1000000}, std::pair{300, 300}, std::pair{1500, 400}}) {
        SCOPED_TRACE(rows);
        auto packet = RandomPacket(rows, keyRange);
        table.TableName = reference;
        ASSERT_NO_THROW(ApplyPacket(FDest->Database(), TipoSgdb(), table, *packet, TApplyMode::PerRow));
        table.TableName = chunked;
        try {
            ApplyPacket(FDest->Database(), TipoSgdb(), table, *packet, TApplyMode::SetBased);
        } catch (const std::exception& e) {
            FAIL() << ErrorMessage(e).toStdString();
        }
        table.TableName = streamed;
        try {
            TStreamRows stream(WriteDataSetStream(*packet));
            ApplyPacket(FDest->Database(), TipoSgdb(), table, stream, TApplyMode::SetBased);
        } catch (const std::exception& e) {
            FAIL() << ErrorMessage(e).toStdString();
        }
        const QStringList expected = Contents(reference);
        for (const QString& name : {chunked, streamed}) {
            SCOPED_TRACE(name.toStdString());
            const QStringList actual = Contents(name);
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

} // namespace
