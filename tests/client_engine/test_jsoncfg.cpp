// The json.cfg model shared by the run, the main window and the table editor.
#include "client/engine/json_cfg.h"
#include "common/json/json.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace kolvane;
using namespace kolvane::client;

namespace {

// Written without blanks and with the members in this order, because the tests compare Stringify()
// with these texts character by character. One name is lower case and the other upper case, so
// that matching without case is exercised.
const QString kA = QStringLiteral(R"({"teble_name":"a","pks":["id"],"fields":["x"]})");
const QString kB = QStringLiteral(R"({"teble_name":"B","pks":["k"],"fields":[]})");

TEST(JsonCfg, ParseTakesWhatIsPresentAndKeepsWhatPrecededAnError) {
    struct TCase {
        const char* Name;
        QString Text;
        bool Raises;
        bool HasListTable;
        QStringList ListTable;
        bool HasImport;
        int Imports;
    };
    const TCase cases[] = {
        {"empty text", QString(), false, false, {}, false, 0},
        {"no member", QStringLiteral("{}"), false, false, {}, false, 0},
        {"names in any case, entries as written",
         QStringLiteral(R"({"LIST_TABLE":["Alpha","b"],"Import":[%1,%2]})").arg(kA, kB),
         false,
         true,
         {QStringLiteral("Alpha"), QStringLiteral("b")},
         true,
         2},
        {"list only",
         QStringLiteral(R"({"list_table":["a"]})"),
         false,
         true,
         {QStringLiteral("a")},
         false,
         0},
        {"not JSON", QStringLiteral(R"({"list_table":)"), true, false, {}, false, 0},
        {"list of the wrong type",
         QStringLiteral(R"({"list_table":"a","import":[]})"),
         true,
         false,
         {},
         false,
         0},
        // The list read before the broken "import" stays.
        {"import of the wrong type",
         QStringLiteral(R"({"list_table":["a"],"import":{}})"),
         true,
         true,
         {QStringLiteral("a")},
         false,
         0},
    };
    for (const TCase& c : cases) {
        TJsonCfg cfg;
        // Left over from an earlier parse: every parse starts afresh.
        cfg.Parse(QStringLiteral(R"({"list_table":["old"],"import":[%1]})").arg(kA));
        bool raised = false;
        try {
            cfg.Parse(c.Text);
        } catch (const std::exception&) {
            raised = true;
        }
        // The state is checked after a failed parse as well. With "list_table" of the wrong type
        // the valid "import" beside it must not count, so HasImport() is false; with a broken
        // "import" the list ["a"] is kept.
        EXPECT_EQ(raised, c.Raises) << c.Name;
        EXPECT_EQ(cfg.HasListTable(), c.HasListTable) << c.Name;
        EXPECT_EQ(cfg.ListTable(), c.ListTable) << c.Name;
        EXPECT_EQ(cfg.HasImport(), c.HasImport) << c.Name;
        EXPECT_EQ(cfg.Import().Count(), c.Imports) << c.Name;
        // Both members must have been read: a list alone is not runnable, and neither is a text
        // whose "import" raised.
        EXPECT_EQ(cfg.Runnable(), c.HasListTable && c.HasImport) << c.Name;
    }
}

TEST(JsonCfg, ItemsForMatchesTableNamesWithoutCaseInArrayOrder) {
    TJsonCfg cfg;
    const QString second = QStringLiteral(R"({"teble_name":"A","pks":["id2"],"fields":[]})");
    // The fourth entry has no "teble_name" and must be passed over without an error. Asked for
    // "A", the lookup returns entries one and three, "a" and "A", in that order.
    cfg.Parse(QStringLiteral(R"({"list_table":["a"],"import":[%1,%2,%3,{"pks":[]}]})").arg(kA, kB, second));
    const auto items = cfg.ItemsFor(QStringLiteral("A"));
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0]->Stringify(), kA);
    EXPECT_EQ(items[1]->Stringify(), second);
    EXPECT_TRUE(cfg.ItemsFor(QStringLiteral("missing")).empty());

    // Parse takes an entry that is no object without complaint; the error comes when ItemsFor
    // looks at it.
    cfg.Parse(QStringLiteral(R"({"list_table":["a"],"import":["not an object"]})"));
    EXPECT_ANY_THROW(cfg.ItemsFor(QStringLiteral("a")));
}

TEST(JsonCfg, StringifyWritesLowerCaseNamesAndPrunesUnlistedDescriptors) {
    struct TCase {
        const char* Name;
        QStringList Tables;
        QStringList Descriptors;
        QString Expected;
        int Kept;
    };
    const TCase cases[] = {
        {"listed and unlisted",
         {QStringLiteral("A"), QStringLiteral("c")},
         {kA, kB},
         QStringLiteral(R"({"list_table":["a","c"],"import":[%1]})").arg(kA),
         1},
        {"nothing at all", {}, {}, QStringLiteral(R"({"import":[]})"), 0},
        // Looking the list up for the first descriptor adds it, empty; every descriptor goes.
        {"descriptors without tables", {}, {kA, kB}, QStringLiteral(R"({"list_table":[],"import":[]})"), 0},
        {"an item that is no object names no table",
         {QStringLiteral("b")},
         {QStringLiteral("7"), kB},
         QStringLiteral(R"({"list_table":["b"],"import":[%1]})").arg(kB),
         1},
    };
    for (const TCase& c : cases) {
        TJsonCfg cfg;
        // SetListTable is skipped for an empty row so that the list stays unset: "nothing at all"
        // expects a text with no "list_table" member.
        if (!c.Tables.isEmpty())
            cfg.SetListTable(c.Tables);
        // The entries are joined as raw JSON, which lets a row hold a bare 7 next to an object:
        // "7" and kB give [7,{...}].
        cfg.Import().Parse(QStringLiteral("[%1]").arg(c.Descriptors.join(u',')));
        // Stringify prunes the object it is called on, so it has to run before the count below. In
        // the first row the list A, c becomes "a","c"; kA stays because "a" is listed, and kB goes
        // because "b" is not.
        EXPECT_EQ(cfg.Stringify(), c.Expected) << c.Name;
        EXPECT_EQ(cfg.Import().Count(), c.Kept) << c.Name << ": the held descriptors are pruned too";
    }
}

TEST(JsonCfg, WriteAndReadGoThroughTheFile) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString file = dir.filePath(QStringLiteral("json.cfg"));
    TJsonCfg cfg;
    EXPECT_ANY_THROW(cfg.Read(file)) << "a missing file is an error";
    cfg.SetListTable({QStringLiteral("B")});
    cfg.Import().Parse(QStringLiteral("[%1]").arg(kB));
    // The descriptor of "B" survives the pruning because the listed name matches it without regard
    // to case.
    cfg.Write(file);

    TJsonCfg back;
    back.Read(file);
    // The list comes back in lower case, while the descriptor compared below keeps its "B" as
    // written.
    EXPECT_EQ(back.ListTable(), QStringList{QStringLiteral("b")});
    ASSERT_EQ(back.Import().Count(), 1);
    EXPECT_EQ(back.Import().Items(0)->Stringify(), kB);
}

} // namespace

// A descriptor keeps a quoted name as written (another table than its lower-case form on PostgreSQL
// or Firebird), lower-cases plain ones, and takes the place of any descriptor of the same table.
TEST(JsonCfg, PutDescriptorKeepsQuotedNamesAndReplacesTheTablesEarlierOne) {
    // The 7 is no descriptor; it has to stay in the array and must not upset the search for an
    // earlier entry.
    TJsonArray import;
    import.Parse(QStringLiteral(R"([{"teble_name":"clientes","pks":["id"],"fields":[]},)"
                                R"({"teble_name":"other","pks":["k"],"fields":["v"]},7])"));
    PutDescriptor(import, QStringLiteral("\"Pedido Itens\""),
                  {QStringLiteral("\"Id\""), QStringLiteral("ITEM")},
                  {QStringLiteral("\"Valor Total\""), QStringLiteral("Qtd")});
    // "CLIENTES" is folded to "clientes" and so matches the first entry. That entry is removed and
    // the new one appended, which is why it ends up last and not in the old position.
    PutDescriptor(import, QStringLiteral("CLIENTES"), {QStringLiteral("ID")}, {QStringLiteral("Nome")});
    EXPECT_EQ(import.Stringify(),
              QStringLiteral(R"([{"teble_name":"other","pks":["k"],"fields":["v"]},7,)"
                             R"({"teble_name":"\"Pedido Itens\"","pks":["\"Id\"","item"],)"
                             R"("fields":["\"Valor Total\"","qtd"]},)"
                             R"({"teble_name":"clientes","pks":["id"],"fields":["nome"]}])"));
}
