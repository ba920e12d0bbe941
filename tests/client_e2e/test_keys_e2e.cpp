// Keys that identify rows: marking updates every source row with a sent row's key values, so a run
// refuses a table whose keys several rows share.
#include "client/engine/key_check.h"
#include "client/engine/replication_run.h"
#include "client/engine/u_DM.h"
#include "common/json/json.h"
#include "tests/support/client_data.h"
#include "tests/support/client_folder.h"
#include "tests/support/server_environment.h"

#include <QFile>
#include <gtest/gtest.h>

#include <algorithm>

using namespace kolvane;
using namespace kolvane::client;
using namespace kolvane::testsupport;

namespace {

// Column sets in lower case and sorted, for comparing without regard to order or case.
std::vector<QStringList> Normalised(const QList<QStringList>& aKeys) {
    // Brings key sets to one comparable form: UniqueKeys may report columns and keys in whatever
    // case and order the database gives. For example, {("ID"), ("B", "a")} becomes {("a", "b"),
    // ("id")}.
    std::vector<QStringList> keys;
    for (QStringList key : aKeys) {
        for (QString& column : key)
            column = column.toLower();
        // Sorting has to follow the lower-casing: by character code "B" comes before "a", so
        // mixed-case names would end up in another order.
        key.sort();
        keys.push_back(key);
    }
    std::sort(keys.begin(), keys.end());
    return keys;
}

// Each test runs once per database kind, on a database created for that run in SetUp.
class KeysOnEveryKind : public ::testing::TestWithParam<TKind> {
protected:
    void SetUp() override {
        FDb = TTestDatabase::Create(GetParam());
        // A fatal failure here keeps the test body from running, so the tests use FDb without
        // checking it for null.
        ASSERT_TRUE(FDb);
    }
    // Returns the refusal text for aTable with the given keys, empty when the table is accepted.
    // aPks is pasted unescaped between the brackets of the JSON array, so it brings its own quotes
    // and commas: "id","k" gives two key columns, and an empty string gives none.
    QString Refusal(const QString& aTable, const QString& aPks) {
        TJsonObject descriptor;
        descriptor.Parse(QStringLiteral(R"({"teble_name":"%1","pks":[%2],"fields":[]})").arg(aTable, aPks));
        return KeysRefusal(FDb->Database(), KindTipo(GetParam()), descriptor, QStringLiteral("ctrl"));
    }
    std::unique_ptr<TTestDatabase> FDb;
};

TEST_P(KeysOnEveryKind, ThePrimaryKeyAndUniqueIndexesAreFound) {
    const QString t = testsupport::UniqueName(QStringLiteral("kk"));
    FDb->CreateTable(t,
                     QStringLiteral("CREATE TABLE %1 (id INTEGER NOT NULL PRIMARY KEY, a INTEGER NOT NULL, "
                                    "b INTEGER NOT NULL, c INTEGER, ctrl INTEGER)")
                         .arg(t));
    // The unique index names its columns as (b, a), so the expected {a, b} below matches only
    // through Normalised.
    FDb->Exec({QStringLiteral("CREATE UNIQUE INDEX %1_ab ON %1 (b, a)").arg(t),
               QStringLiteral("CREATE INDEX %1_c ON %1 (c)").arg(t)});
    // Cleanup runs in reverse order of registration, so this drop, queued after the table was
    // created, comes first.
    if (GetParam() == TKind::FB)
        FDb->DropLater(QStringLiteral("DROP INDEX %1_ab").arg(t));

    // The expected literal must itself be in normalised order: columns sorted within each key, and
    // {a, b} ahead of {id}.
    EXPECT_EQ(Normalised(UniqueKeys(FDb->Database(), KindTipo(GetParam()), t)),
              (std::vector<QStringList>{{QStringLiteral("a"), QStringLiteral("b")}, {QStringLiteral("id")}}))
        << "a plain index is no key";
}

TEST_P(KeysOnEveryKind, SharedKeyValuesRefuseTheTableUnlessAKeyIsDeclared) {
    const QString t = testsupport::UniqueName(QStringLiteral("kk"));
    // id and u are unique by declaration, whatever the rows hold; k has no constraint, so only its
    // data can decide.
    FDb->CreateTable(t, QStringLiteral("CREATE TABLE %1 (id INTEGER NOT NULL PRIMARY KEY, k INTEGER, "
                                       "u INTEGER NOT NULL UNIQUE, ctrl INTEGER)")
                            .arg(t));
    // k = 1 twice among unsent rows; k = 2 twice among sent rows only; k = 3 once unsent, once sent.
    FDb->Exec({QStringLiteral("INSERT INTO %1 VALUES (1, 1, 11, 0)").arg(t),
               QStringLiteral("INSERT INTO %1 VALUES (2, 1, 12, 0)").arg(t),
               QStringLiteral("INSERT INTO %1 VALUES (3, 2, 13, 1)").arg(t),
               QStringLiteral("INSERT INTO %1 VALUES (4, 2, 14, 1)").arg(t),
               QStringLiteral("INSERT INTO %1 VALUES (5, 4, 15, 0)").arg(t)});

    struct TCase {
        const char* Name;
        QString Pks;
        QString Fragment; // empty: accepted
    };
    // All cases read the same rows. For k, rows 1 and 2 are unsent and share 1, which is the value
    // the message must quote.
    const TCase cases[] = {
        {"primary key", QStringLiteral(R"("id")"), {}},
        {"primary key in another case", QStringLiteral(R"("ID")"), {}},
        {"unique constraint", QStringLiteral(R"("u")"), {}},
        // No index on exactly (id, k): the data decides, and no key value repeats.
        {"key plus a column, no duplicate", QStringLiteral(R"("id","k")"), {}},
        {"duplicate among unsent rows", QStringLiteral(R"("k")"), QStringLiteral("share the key values (1)")},
        {"no key columns", QString(), QStringLiteral("no key columns")},
    };
    for (const TCase& c : cases) {
        const QString refusal = Refusal(t, c.Pks);
        // An accepted case needs its own check: every string contains the empty fragment, so the
        // test below would pass even for a refusal.
        if (c.Fragment.isEmpty()) {
            EXPECT_TRUE(refusal.isEmpty()) << c.Name << ": " << refusal.toStdString();
            continue;
        }
        EXPECT_TRUE(refusal.contains(c.Fragment)) << c.Name << ": " << refusal.toStdString();
        EXPECT_TRUE(refusal.contains(t)) << c.Name << ": names the table";
    }
    EXPECT_TRUE(Refusal(t, QStringLiteral(R"("k")")).contains(QStringLiteral("(k)"))) << "names the keys";

    // Only sent rows share k = 2: marking cannot reach a row never sent.
    FDb->Exec({QStringLiteral("UPDATE %1 SET k = 5 WHERE id = 2").arg(t)});
    // The unsent rows 1, 2 and 5 now hold k = 1, 5 and 4, all different, while the sent rows 3 and
    // 4 still share 2.
    EXPECT_TRUE(Refusal(t, QStringLiteral(R"("k")")).isEmpty());
    // A sent row sharing its key with an unsent one would be marked again and collapse into one row
    // at the destination: refused too.
    FDb->Exec({QStringLiteral("UPDATE %1 SET k = 2 WHERE id = 5").arg(t)});
    // Row 5 is the only unsent row with k = 2, so the refusal can come only from the sent rows 3
    // and 4 that share it.
    EXPECT_TRUE(Refusal(t, QStringLiteral(R"("k")")).contains(QStringLiteral("(2)")));
}

// The generated suffix becomes part of the test name, so it must be unique per kind and hold only
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Kinds, KeysOnEveryKind,
                         ::testing::Values(TKind::SQLite, TKind::PG, TKind::MySQL, TKind::FB),
                         [](const auto& aInfo) { return KindName(aInfo.param).toStdString(); });

TEST(KeysSQLite, PartialAndExpressionIndexesAreNoKeys) {
    auto db = TTestDatabase::Create(TKind::SQLite);
    ASSERT_TRUE(db);
    // The table has no primary key, so the empty result below means that neither index was taken
    // for a key.
    db->CreateTable(QStringLiteral("p"), QStringLiteral("CREATE TABLE p (a INTEGER, b TEXT, ctrl INTEGER)"));
    // This index constrains only rows with a > 0: two rows with a = -1 can coexist, so a does not
    // identify a row.
    db->Exec({QStringLiteral("CREATE UNIQUE INDEX p_a ON p (a) WHERE a > 0"),
              QStringLiteral("CREATE UNIQUE INDEX p_b ON p (lower(b))")});
    EXPECT_TRUE(UniqueKeys(db->Database(), tpSQLite, QStringLiteral("p")).isEmpty());
}

// The fault itself: three unsent rows with key 1 and packets of two rows. Marking by that key
// would mark all three after the first packet, and one row would never be sent.
class SharedKeysRun : public ::testing::TestWithParam<TKind> {};

// Runs two tables in one configuration, a refused one followed by a good one, to show that the
// refusal touches neither the source marks nor the destination and does not stop the good table.
TEST_P(SharedKeysRun, TheTableIsRefusedBeforeAnyPacketAndNothingIsMarked) {
    TClientFolder folder;
    auto source = TTestDatabase::Create(GetParam());
    auto dest = TTestDatabase::Create(TKind::SQLite);
    ASSERT_TRUE(source && dest);
    const QString t = testsupport::UniqueName(QStringLiteral("ks"));
    source->CreateTable(t,
                        QStringLiteral("CREATE TABLE %1 (k INTEGER, name VARCHAR(10), ctrl INTEGER)").arg(t));
    source->Exec({QStringLiteral("INSERT INTO %1 VALUES (1, 'a', 0)").arg(t),
                  QStringLiteral("INSERT INTO %1 VALUES (1, 'b', 0)").arg(t),
                  QStringLiteral("INSERT INTO %1 VALUES (1, 'c', 0)").arg(t)});
    const QString ok = testsupport::UniqueName(QStringLiteral("ko"));
    source->CreateTable(ok,
                        QStringLiteral("CREATE TABLE %1 (k INTEGER NOT NULL PRIMARY KEY, name VARCHAR(10), "
                                       "ctrl INTEGER)")
                            .arg(ok));
    source->Exec({QStringLiteral("INSERT INTO %1 VALUES (1, 'a', 0)").arg(ok)});
    // The destination declares no key on k, so it would not itself reject rows that share a value;
    // the zero count below therefore points to the refusal at the source.
    for (const QString& table : {t, ok})
        dest->CreateTable(table, QStringLiteral("CREATE TABLE %1 (k INTEGER, name VARCHAR(10))").arg(table));
    source->WriteSection(QStringLiteral("Origem"));
    dest->WriteSection(QStringLiteral("Destino"));
    folder.WriteSrv(ServerUrl(), 2);
    QFile cfg(folder.FilePath(QStringLiteral("json.cfg")));
    ASSERT_TRUE(cfg.open(QIODevice::WriteOnly));
    // The table with shared keys is listed first, so its refusal comes before the good table's
    // turn and the results keep that order.
    cfg.write(QStringLiteral(
                  R"({"list_table":["%1","%2"],"import":[{"teble_name":"%1","pks":["k"],"fields":["name"]},)"
                  R"({"teble_name":"%2","pks":["k"],"fields":["name"]}]})")
                  .arg(t, ok)
                  .toUtf8());
    // Closing flushes QFile's buffer; the run must find the whole configuration on disk.
    cfg.close();

    // Declared after the folder and both databases, so it is destroyed before them and lets go of
    // its source connection first.
    TDM dm;
    // With false, the run goes on after a refused table, which is why two results are expected;
    // the default options used further down end at the refusal.
    TReplicationRun run(dm, TRunOptions{false});
    const TRunResult result = run.Execute();

    // Fatal on purpose, as the checks below index both results.
    ASSERT_EQ(result.Tables.size(), 2u);
    EXPECT_EQ(result.Tables[0].Outcome, TTableOutcome::toRefused);
    EXPECT_TRUE(result.Tables[0].Message.contains(t)) << result.Tables[0].Message.toStdString();
    EXPECT_TRUE(result.Tables[0].Message.contains(QStringLiteral("(k)")));
    EXPECT_EQ(result.Tables[0].Rows, 0);
    EXPECT_EQ(source->Scalar(QStringLiteral("SELECT COUNT(*) FROM %1 WHERE ctrl = 1").arg(t)).toInt(), 0);
    EXPECT_EQ(dest->Scalar(QStringLiteral("SELECT COUNT(*) FROM %1").arg(t)).toInt(), 0)
        << "no packet went out";
    EXPECT_EQ(result.Tables[1].Outcome, TTableOutcome::toReplicated) << "the next table still runs";
    EXPECT_FALSE(result.AllReplicated());

    // The window's way: the refusal ends the run with its message.
    TReplicationRun windowRun(dm);
    // The first run marked nothing in the refused table, so its three unsent rows still share k =
    // 1 and this run meets the same refusal, word for word.
    const TRunResult ended = windowRun.Execute();
    EXPECT_TRUE(ended.Failed);
    EXPECT_EQ(ended.Message, result.Tables[0].Message);
}

// The kind varies only on the source side, where the keys are checked; the destination is SQLite
// in both cases.
INSTANTIATE_TEST_SUITE_P(Kinds, SharedKeysRun, ::testing::Values(TKind::SQLite, TKind::PG),
                         [](const auto& aInfo) { return KindName(aInfo.param).toStdString(); });

} // namespace
