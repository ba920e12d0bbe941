// Every delete path against the per-row one, kept as the reference: random packets of keys (keys
// repeated inside a packet, keys that find several rows, keys that find none, keys differing only
// in letter case or trailing blanks, NULL key parts) deleted by each path on every destination
// kind, by one key column and by several, must leave the same table and report the same count:
// the chunked path, both paths re-preparing their statements for servers that would switch them to
// a generic plan, and the server's own path, which reads the packet's binary stream a slice at a
// time.
#include "common/dataset/dataset_stream.h"
#include "server/apply/packet_apply.h"
#include "tests/server_db/server_db_support.h"

#include <gtest/gtest.h>

#include <random>

using namespace kolvane;
using namespace kolvane::server;
using namespace kolvane::server::testing;

namespace {

struct TDeletePath {
    const char* Name;
    TApplyPath Path;
    int ExecutionsPerPrepare = 0;
    bool Streamed = false;
};

const TDeletePath kPaths[] = {{"PerRowReprepared", TApplyPath::PerRow, 5},
                              {"ChunkedQt", TApplyPath::ChunkedQt},
                              {"ChunkedQtReprepared", TApplyPath::ChunkedQt, 5},
                              {"ServerStreamed", TApplyPath::Auto, 0, true}};

TApplyOptions Options(TApplyPath aPath, int aExecutionsPerPrepare = 0) {
    TApplyOptions options;
    options.Path = aPath;
    options.ExecutionsPerPrepare = aExecutionsPerPrepare;
    return options;
}

struct TKeyVariant {
    const char* Name;
    QStringList Pks; // as the descriptor names them
};

class DeleteDifferential : public ::testing::TestWithParam<std::tuple<TDestKind, TKeyVariant>> {
protected:
    TDestKind Kind() const { return std::get<0>(GetParam()); }
    const QStringList& Pks() const { return std::get<1>(GetParam()).Pks; }

    TTipoSgdb TipoSgdb() const { return DestTipo(Kind()); }

    // No key constraint: a key may find several rows.
    QString CreateSql(const QString& aName) const {
        const TColumnTypes types = ColumnTypes(Kind(), 6);
        return QStringLiteral("CREATE TABLE %1 (rid INTEGER NOT NULL, k1 INTEGER, k2 VARCHAR(10), ts %2)")
            .arg(aName, types.Timestamp);
    }

    // A random packet of aRows rows (RID numbered from aFirstRid, K1, K2, TS). K1 is drawn from
    // [0, aKeyRange); K2 is a prefix (letter case, accents, quotes, a trailing blank) and K1 / 4, so
    // that a text key finds a few rows and a pair of keys finds some; TS from a few values. A key
    // column is NULL one time in aNullOneIn.
    std::unique_ptr<TMemTable> RandomPacket(int aRows, int aFirstRid, int aKeyRange, int aNullOneIn) {
        auto table = std::make_unique<TMemTable>(QStringLiteral("packet"));
        table->AddField(ftInteger, QStringLiteral("RID"));
        table->AddField(ftInteger, QStringLiteral("K1"));
        table->AddField(ftWideString, QStringLiteral("K2"), 10);
        table->AddField(ftDateTime, QStringLiteral("TS"));
        table->Open();
        const auto pick = [&](int aBound) { return int(FRandom() % unsigned(aBound)); };
        const QStringList prefixes = {"a", "A", "\u00e3", "\u00e7", "\u00c7", "it's", "x\"y"};
        // Microseconds, whole milliseconds, a date before 1970, midnight.
        const std::vector<TMicroDateTime> times = {
            {QDate(2024, 2, 29), qint64(13 * 3600 + 5 * 60 + 7) * 1000000 + 123456},
            {QDate(2024, 2, 29), qint64(13 * 3600 + 5 * 60 + 7) * 1000000 + 123000},
            {QDate(1960, 12, 31), qint64(23 * 3600 + 59 * 60 + 59) * 1000000 + 999900},
            {QDate(2000, 1, 1), 0}};
        for (int r = 0; r < aRows; ++r) {
            const int k1 = pick(aKeyRange);
            std::vector<QVariant> v(size_t(table->FieldCount()));
            v[0] = QVariant(aFirstRid + r);
            v[1] = pick(aNullOneIn) == 0 ? QVariant() : QVariant(k1);
            v[2] = pick(aNullOneIn) == 0 ? QVariant()
                                         : QVariant(prefixes[pick(int(prefixes.size()))] +
                                                    QString::number(k1 / 4) + (pick(4) == 0 ? " " : ""));
            v[3] = pick(aNullOneIn) == 0 ? QVariant()
                                         : QVariant::fromValue(times[size_t(pick(int(times.size())))]);
            for (size_t c = 0; c < v.size(); ++c)
                if (!v[c].isValid())
                    v[c] = table->NullValue(int(c));
            table->AppendRecordValues(v);
        }
        table->First();
        return table;
    }

    // The table's rows as texts, sorted.
    QStringList Contents(const QString& aName) {
        return SortedRows(FDest->Database(), QStringLiteral("SELECT rid, k1, k2, ts FROM %1").arg(aName));
    }

    std::unique_ptr<TDestination> FDest;
    std::mt19937 FRandom{20261215};
};

TEST_P(DeleteDifferential, EveryPathDeletesAsPerRow) {
    FDest = TDestination::Create(Kind());
    ASSERT_TRUE(FDest) << "destination " << DestName(Kind()).toStdString() << " not available";
    const QString reference = FDest->NewTableName(QStringLiteral("dref"));
    QStringList tables;
    for (size_t p = 0; p < std::size(kPaths); ++p)
        tables << FDest->NewTableName(QStringLiteral("dp"));
    QStringList create = {CreateSql(reference)};
    for (const QString& name : tables)
        create << CreateSql(name);
    FDest->Exec(create);

    // The same rows in every table, inserted through the apply (each row its own "rid").
    TTableDescriptor seed{QString(), {"rid"}, {"k1", "k2", "ts"}};
    const auto rows = RandomPacket(1200, 1, 400, 20);
    const QStringList all = QStringList(tables) << reference;
    for (const QString& name : all) {
        seed.TableName = name;
        try {
            ApplyPacket(FDest->Database(), TipoSgdb(), seed, *rows);
        } catch (const std::exception& e) {
            FAIL() << ErrorMessage(e).toStdString();
        }
    }
    ASSERT_EQ(Contents(tables[0]), Contents(reference));

    TTableDescriptor table{QString(), Pks(), {}};
    qint64 total = 0;
    // Short packets and one longer than a statement of any kind and than the server reads at once;
    // keys from the table's range and beyond it.
    for (const auto& [count, keyRange] : {std::pair{40, 800}, std::pair{300, 800}, std::pair{1500, 800}}) {
        SCOPED_TRACE(count);
        auto packet = RandomPacket(count, 0, keyRange, 12);
        qint64 expected = -1;
        table.TableName = reference;
        try {
            expected =
                DeletePacket(FDest->Database(), TipoSgdb(), table, *packet, Options(TApplyPath::PerRow));
        } catch (const std::exception& e) {
            FAIL() << ErrorMessage(e).toStdString();
        }
        const QStringList left = Contents(reference);
        for (size_t p = 0; p < std::size(kPaths); ++p) {
            const TDeletePath& path = kPaths[p];
            SCOPED_TRACE(path.Name);
            table.TableName = tables[qsizetype(p)];
            try {
                const TApplyOptions options = Options(path.Path, path.ExecutionsPerPrepare);
                if (path.Streamed) {
                    TStreamRows stream(WriteDataSetStream(*packet));
                    EXPECT_EQ(DeletePacket(FDest->Database(), TipoSgdb(), table, stream, options), expected);
                } else {
                    EXPECT_EQ(DeletePacket(FDest->Database(), TipoSgdb(), table, *packet, options), expected);
                }
            } catch (const std::exception& e) {
                FAIL() << ErrorMessage(e).toStdString();
            }
            const QStringList actual = Contents(table.TableName);
            ASSERT_EQ(actual.size(), left.size());
            for (qsizetype i = 0; i < left.size(); ++i)
                ASSERT_EQ(actual[i], left[i]) << "row " << i;
        }
        total += expected;
    }
    // The keys met rows: the comparison was not between two untouched tables.
    EXPECT_GT(total, 0);
    EXPECT_GT(Contents(reference).size(), 0) << "keys that found nothing were left to compare";
}

std::string ParamName(const ::testing::TestParamInfo<DeleteDifferential::ParamType>& aInfo) {
    return DestName(std::get<0>(aInfo.param)).toStdString() + std::get<1>(aInfo.param).Name;
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, DeleteDifferential,
    ::testing::Combine(::testing::Values(TDestKind::SQLite, TDestKind::PG, TDestKind::MySQL, TDestKind::FB),
                       ::testing::Values(TKeyVariant{"Integer", {"K1"}}, TKeyVariant{"Text", {"k2"}},
                                         TKeyVariant{"IntegerText", {"k1", "K2"}},
                                         TKeyVariant{"TextTimestamp", {"k2", "ts"}})),
    ParamName);

} // namespace
