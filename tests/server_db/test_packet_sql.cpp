/*
 * Checks the SQL text built from a table descriptor, and the rules for the names in it, by
 * comparing strings without running any statement. A table name with its key and field lists goes
 * through one of the statement builders for a given database kind, and the Positional text that
 * comes back is compared whole. BoundColumns then reads the same text back into the column behind
 * each "?", which pins the order in which values must be bound. The tests share no state, so they
 * can run in any order.
 */
#include "server/apply/packet_sql.h"

#include <gtest/gtest.h>

#include <QRegularExpression>

using namespace kolvane;
using namespace kolvane::server;

namespace {

// The columns the parameters of a positional statement bind to, in order, unquoted: the name
// before each "= ?" and before each "IN (?, ...)", and for an INSERT the column list, once per row.
QStringList BoundColumns(const QString& aPositional) {
    // The name is taken by value because remove() changes the string in place. Both quote
    // characters are dropped, so one expected list can serve a PostgreSQL and a MySQL statement
    // alike.
    const auto unquoted = [](QString aName) { return aName.remove(u'"').remove(u'`'); };
    QStringList columns;
    if (aPositional.startsWith(QStringLiteral("INSERT"))) {
        // The column list is what lies between the first "(" and the first ")", so this reading
        // holds only while no table or column name contains a parenthesis.
        const qsizetype open = aPositional.indexOf(u'(');
        const QStringList names =
            aPositional.mid(open + 1, aPositional.indexOf(u')') - open - 1).split(QStringLiteral(", "));
        // Marks are counted over the whole statement and the index wraps at the end of the column
        // list. With 3 columns and 3 rows there are 9 marks, and mark 4 (0-based) is names[1], the
        // second column of the second row. split() gives at least one item, so the modulo never
        // divides by zero.
        for (qsizetype i = 0; i < aPositional.count(u'?'); ++i)
            columns << unquoted(names[i % names.size()]);
        return columns;
    }
    // Group 1 takes the characters before the mark back to a blank or "(", which leaves out the
    // parenthesis that opens a row's condition in a chunked delete. A quoted name with a blank in
    // it would yield only its last word, so such statements are compared by text alone.
    static const QRegularExpression bound(QStringLiteral(R"(([^\s(]+) (?:= \?|IN \(([?, ]+)\)))"));
    for (const QRegularExpressionMatch& m : bound.globalMatch(aPositional)) {
        // Group 2 takes part only in the IN form: "= ?" leaves it empty and counts as one, while
        // "IN (?, ?, ?)" holds three marks and repeats the column three times.
        const qsizetype count = m.captured(2).isEmpty() ? 1 : m.captured(2).count(u'?');
        for (qsizetype i = 0; i < count; ++i)
            columns << unquoted(m.captured(1));
    }
    return columns;
}

// One name with the answer expected from each of the two checks. In the cases below, a valid
// identifier is also a valid table name; the two answers differ only for dotted names.
struct TNameCase {
    const char* Name;
    bool Identifier;
    bool TableName;
};

class PacketNames : public ::testing::TestWithParam<TNameCase> {};

TEST_P(PacketNames, IdentifierAndTableNameRules) {
    const TNameCase& c = GetParam();
    // The cases spell the accented letter as its two UTF-8 bytes, so the name must be decoded as
    // UTF-8 to reach the checks as one letter.
    const QString name = QString::fromUtf8(c.Name);
    EXPECT_EQ(IsValidIdentifier(name), c.Identifier) << c.Name;
    EXPECT_EQ(IsValidTableName(name), c.TableName) << c.Name;
}

// A table name takes one to three parts joined by dots, and each part must pass by itself:
// "cat.sch.tab" is taken, "a.b.c.d" has a part too many, and "a.1b" fails on its second part. The
// accented letter is refused in a plain name but taken in a quoted one.
INSTANTIATE_TEST_SUITE_P(
    Cases, PacketNames,
    ::testing::Values(TNameCase{"cliente", true, true}, TNameCase{"Cliente_ID", true, true},
                      TNameCase{"_x", true, true}, TNameCase{"a1$b", true, true}, TNameCase{"x$", true, true},
                      TNameCase{"", false, false}, TNameCase{"1abc", false, false},
                      // a leading "$" is a parameter marker on PostgreSQL ("$1") and SQLite ("$a")
                      TNameCase{"$1", false, false}, TNameCase{"$abc", false, false},
                      TNameCase{"a b", false, false}, TNameCase{"a'b", false, false},
                      TNameCase{"a\"b", false, false}, TNameCase{"a;drop table x", false, false},
                      TNameCase{"a-b", false, false}, TNameCase{"a(b)", false, false},
                      TNameCase{"caf\xc3\xa9", false, false}, // non-ASCII letter
                      TNameCase{"a\tb", false, false}, TNameCase{" a", false, false},
                      TNameCase{"a ", false, false}, TNameCase{"a?", false, false},
                      TNameCase{"public.cliente", false, true}, TNameCase{"cat.sch.tab", false, true},
                      TNameCase{"a.b.c.d", false, false}, TNameCase{".a", false, false},
                      TNameCase{"a.", false, false}, TNameCase{"a..b", false, false},
                      TNameCase{".", false, false}, TNameCase{"a.1b", false, false},
                      // quoted: taken as written, reserved words and blanks included
                      TNameCase{"\"Order\"", true, true}, TNameCase{"`desc`", true, true},
                      TNameCase{"\"Valor total\"", true, true}, TNameCase{"\"a\"\"b\"", true, true},
                      TNameCase{"\"caf\xc3\xa9\"", true, true}, TNameCase{"public.\"Notas\"", false, true},
                      TNameCase{"\"\"", false, false}, TNameCase{"\"a", false, false},
                      TNameCase{"\"a\"b", false, false}, TNameCase{"\"a`", false, false},
                      // characters a driver's placeholder parser or a literal could misread
                      TNameCase{"\"a?\"", false, false}, TNameCase{"\"a:b\"", false, false},
                      TNameCase{"\"a'b\"", false, false}, TNameCase{"\"a;b\"", false, false},
                      TNameCase{"\"a\\b\"", false, false}, TNameCase{"\"a%b\"", false, false},
                      TNameCase{"\"a\tb\"", false, false}, TNameCase{"a. b", false, false},
                      TNameCase{"a.b;", false, false}));

// Keys come before fields. Both are string lists, so swapping them still compiles and only shows
// in the SQL.
TTableDescriptor Descriptor(const QString& aTable, const QStringList& aPks, const QStringList& aFields) {
    return TTableDescriptor{aTable, aPks, aFields};
}

// Plain names are lower-cased and quoted as the kind reads them unquoted; quoted names keep their
// case; reserved words are names like any other.
TEST(PacketSql, NamesAreQuotedAsEachKindReadsThem) {
    // Plain and quoted parts are mixed in one name on purpose: Firebird turns Public into PUBLIC
    // while "Pedido Item" beside it stays as written.
    const TTableDescriptor t = Descriptor("Public.\"Pedido Item\"", {"Pedido_ID", "\"Order\""}, {"desc"});
    struct TCase {
        TTipoSgdb Kind;
        const char* Update;
    } cases[] = {
        {tpPG,
         "UPDATE \"public\".\"Pedido Item\" SET \"desc\" = ? WHERE \"pedido_id\" = ? AND \"Order\" = ?"},
        // SQLite would read a "name" that finds no column as a string
        {tpSQLite, "UPDATE `public`.`Pedido Item` SET `desc` = ? WHERE `pedido_id` = ? AND `Order` = ?"},
        {tpFB,
         "UPDATE \"PUBLIC\".\"Pedido Item\" SET \"DESC\" = ? WHERE \"PEDIDO_ID\" = ? AND \"Order\" = ?"},
        {tpMySQL, "UPDATE `public`.`Pedido Item` SET `desc` = ? WHERE `pedido_id` = ? AND `Order` = ?"},
    };
    for (const TCase& c : cases)
        EXPECT_EQ(getUpdateSQL(c.Kind, t).Positional, QString::fromUtf8(c.Update)) << int(c.Kind);
    // A quote inside a quoted name is doubled in the kind's own quote.
    const TTableDescriptor odd = Descriptor("`a\"b`", {"\"x`y\""}, {});
    // The quotes around the descriptor's name are taken off before the kind's own are put on.
    // PostgreSQL therefore doubles the inner double quote of the table and leaves the backtick of
    // the key alone, and MySQL does the reverse.
    EXPECT_EQ(getDeleteSQL(tpPG, odd).Positional, "DELETE FROM \"a\"\"b\" WHERE \"x`y\" = ?");
    EXPECT_EQ(getDeleteSQL(tpMySQL, odd).Positional, "DELETE FROM `a\"b` WHERE `x``y` = ?");
}

TEST(PacketSql, LookupLowerCasesTableAndKeys) {
    const TPacketSQL s =
        getLookupSQL(tpPG, Descriptor("Public.Pedido_Item", {"Pedido_ID", "item"}, {"Valor"}));
    EXPECT_EQ(s.Positional,
              "SELECT * FROM \"public\".\"pedido_item\" WHERE \"pedido_id\" = ? AND \"item\" = ?");
    EXPECT_EQ(BoundColumns(s.Positional), QStringList({"pedido_id", "item"}));
    EXPECT_EQ(getExistsSQL(tpPG, Descriptor("t", {"id"}, {})).Positional,
              "SELECT 1 FROM \"t\" WHERE \"id\" = ? LIMIT 1");
}

// Field values are bound first and key values last, the opposite of an INSERT. Here marks 1 to 3
// are fields and 4 to 5 are keys; binding in INSERT order would put key values into the fields.
TEST(PacketSql, UpdateSetsFieldsThenKeyCondition) {
    const TPacketSQL s =
        getUpdateSQL(tpPG, Descriptor("CLIENTE", {"ID", "Filial"}, {"Nome", "saldo$", "dt"}));
    EXPECT_EQ(s.Positional,
              "UPDATE \"cliente\" SET \"nome\" = ?, \"saldo$\" = ?, \"dt\" = ? WHERE \"id\" = ? "
              "AND \"filial\" = ?");
    EXPECT_EQ(BoundColumns(s.Positional), QStringList({"nome", "saldo$", "dt", "id", "filial"}));
}

TEST(PacketSql, InsertListsKeysThenFields) {
    const TPacketSQL s = getInsertSQL(tpPG, Descriptor("CLIENTE", {"ID"}, {"Nome", "saldo$"}));
    EXPECT_EQ(s.Positional, "INSERT INTO \"cliente\" (\"id\", \"nome\", \"saldo$\") VALUES (?, ?, ?)");
    EXPECT_EQ(BoundColumns(s.Positional), QStringList({"id", "nome", "saldo$"}));
}

// The constant each SELECT returns is the row's 0-based place in the chunk, so a result of 1 says
// that the second row's key exists, and a missing key returns nothing.
TEST(PacketSql, ChunkStatementsRepeatTheRowPartsInOrder) {
    const TTableDescriptor t = Descriptor("Sch.CLIENTE", {"ID", "Filial"}, {"Nome"});
    const TPacketSQL lookup = getLookupChunkSQL(tpPG, t, 2);
    EXPECT_EQ(lookup.Positional,
              "SELECT 0 FROM \"sch\".\"cliente\" WHERE \"id\" = ? AND \"filial\" = ? UNION ALL "
              "SELECT 1 FROM \"sch\".\"cliente\" WHERE \"id\" = ? AND \"filial\" = ?");
    EXPECT_EQ(BoundColumns(lookup.Positional), QStringList({"id", "filial", "id", "filial"}));
    const TPacketSQL insert = getInsertChunkSQL(tpPG, t, 3);
    EXPECT_EQ(insert.Positional,
              "INSERT INTO \"sch\".\"cliente\" (\"id\", \"filial\", \"nome\") VALUES (?, ?, ?), "
              "(?, ?, ?), (?, ?, ?)");
    EXPECT_EQ(BoundColumns(insert.Positional).size(), 9);
    EXPECT_EQ(getInsertChunkSQL(tpPG, t, 1).Positional, getInsertSQL(tpPG, t).Positional);
}

TEST(PacketSql, DeleteHasTheKeyConditionOfTheLookup) {
    const TTableDescriptor t = Descriptor("Public.Pedido_Item", {"Pedido_ID", "item"}, {"Valor"});
    const TPacketSQL s = getDeleteSQL(tpPG, t);
    EXPECT_EQ(s.Positional,
              "DELETE FROM \"public\".\"pedido_item\" WHERE \"pedido_id\" = ? AND \"item\" = ?");
    EXPECT_EQ(BoundColumns(s.Positional), QStringList({"pedido_id", "item"}));
    const QString lookup = getLookupSQL(tpPG, t).Positional;
    // Compares everything from the first capital W, which is the start of WHERE because the plain
    // names before it are lower-cased. The same condition means a delete hits the row that the
    // lookup finds.
    EXPECT_EQ(s.Positional.mid(s.Positional.indexOf(u'W')), lookup.mid(lookup.indexOf(u'W')));
}

// The count is rows, not marks: 2 rows with 2 keys need 4 values, bound row by row. Fields play no
// part, so "x" does not appear.
TEST(PacketSql, DeleteChunkIsAnInListForOneKeyAndAnOrOfKeyConditionsForSeveral) {
    const TPacketSQL one = getDeleteChunkSQL(tpMySQL, Descriptor("Sch.CLIENTE", {"ID"}, {}), 3);
    EXPECT_EQ(one.Positional, "DELETE FROM `sch`.`cliente` WHERE `id` IN (?, ?, ?)");
    EXPECT_EQ(BoundColumns(one.Positional), QStringList({"id", "id", "id"}));
    const TPacketSQL two = getDeleteChunkSQL(tpMySQL, Descriptor("Sch.CLIENTE", {"ID", "Filial"}, {"x"}), 2);
    EXPECT_EQ(two.Positional,
              "DELETE FROM `sch`.`cliente` WHERE (`id` = ? AND `filial` = ?) OR (`id` = ? AND `filial` = ?)");
    EXPECT_EQ(BoundColumns(two.Positional), QStringList({"id", "filial", "id", "filial"}));
}

// Empty lists are not refused by the checks; the statements then carry the
// database's own syntax error, which is what the packet reports.
TEST(PacketSql, EmptyListsGiveIncompleteStatementsNotCrashes) {
    const TTableDescriptor noPks = Descriptor("t", {}, {"a"});
    EXPECT_EQ(getLookupSQL(tpPG, noPks).Positional, "SELECT * FROM \"t\" WHERE ");
    EXPECT_TRUE(BoundColumns(getLookupSQL(tpPG, noPks).Positional).isEmpty());

    const TTableDescriptor noFields = Descriptor("t", {"id"}, {});
    EXPECT_EQ(getInsertSQL(tpPG, noFields).Positional, "INSERT INTO \"t\" (\"id\") VALUES (?)");
    // The two blanks after SET surround the empty field list. The INSERT above stays complete
    // without fields, since the key still fills its lists.
    EXPECT_EQ(getUpdateSQL(tpPG, noFields).Positional, "UPDATE \"t\" SET  WHERE \"id\" = ?");
    EXPECT_EQ(BoundColumns(getUpdateSQL(tpPG, noFields).Positional), QStringList({"id"}));

    // A delete without keys is never a delete of every row.
    EXPECT_EQ(getDeleteSQL(tpPG, noPks).Positional, "DELETE FROM \"t\" WHERE ");
    EXPECT_EQ(getDeleteChunkSQL(tpPG, noPks, 2).Positional, "DELETE FROM \"t\" WHERE () OR ()");
}

// A column in both lists stands twice, as the descriptor says; the database refuses it.
TEST(PacketSql, ColumnInBothListsStandsTwice) {
    // Nothing is merged, so the marks still match the keys plus fields one for one: 1 key and 2
    // fields give 3 values to bind.
    const TPacketSQL s = getInsertSQL(tpPG, Descriptor("t", {"id"}, {"id", "a"}));
    EXPECT_EQ(s.Positional, "INSERT INTO \"t\" (\"id\", \"id\", \"a\") VALUES (?, ?, ?)");
    EXPECT_EQ(BoundColumns(s.Positional), QStringList({"id", "id", "a"}));
}

} // namespace
