#include "server/packet_sql.h"

#include <gtest/gtest.h>

using namespace kolvane::server;

namespace {

struct TNameCase {
    const char* Name;
    bool Identifier;
    bool TableName;
};

class PacketNames : public ::testing::TestWithParam<TNameCase> {};

TEST_P(PacketNames, IdentifierAndTableNameRules) {
    const TNameCase& c = GetParam();
    const QString name = QString::fromUtf8(c.Name);
    EXPECT_EQ(IsValidIdentifier(name), c.Identifier) << c.Name;
    EXPECT_EQ(IsValidTableName(name), c.TableName) << c.Name;
}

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
                      TNameCase{"a. b", false, false}, TNameCase{"a.b;", false, false}));

TTableDescriptor Descriptor(const QString& aTable, const QStringList& aPks, const QStringList& aFields) {
    return TTableDescriptor{aTable, aPks, aFields};
}

TEST(PacketSql, LookupLowerCasesTableAndKeys) {
    const TPacketSQL s = getLookupSQL(Descriptor("Public.Pedido_Item", {"Pedido_ID", "item"}, {"Valor"}));
    EXPECT_EQ(s.Text, "SELECT * FROM public.pedido_item WHERE pedido_id = :pedido_id AND item = :item");
    EXPECT_EQ(s.Positional, "SELECT * FROM public.pedido_item WHERE pedido_id = ? AND item = ?");
    EXPECT_EQ(s.Params, QStringList({"pedido_id", "item"}));
}

TEST(PacketSql, UpdateSetsFieldsThenKeyCondition) {
    const TPacketSQL s = getUpdateSQL(Descriptor("CLIENTE", {"ID", "Filial"}, {"Nome", "saldo$", "dt"}));
    EXPECT_EQ(
        s.Text,
        "UPDATE cliente SET nome = :nome, saldo$ = :saldo$, dt = :dt WHERE id = :id AND filial = :filial");
    EXPECT_EQ(s.Positional, "UPDATE cliente SET nome = ?, saldo$ = ?, dt = ? WHERE id = ? AND filial = ?");
    EXPECT_EQ(s.Params, QStringList({"nome", "saldo$", "dt", "id", "filial"}));
}

TEST(PacketSql, InsertKeepsColumnNamesAsWritten) {
    const TPacketSQL s = getInsertSQL(Descriptor("CLIENTE", {"ID"}, {"Nome", "saldo$"}));
    EXPECT_EQ(s.Text, "INSERT INTO cliente (ID, Nome, saldo$) VALUES (:ID, :Nome, :saldo$)");
    EXPECT_EQ(s.Positional, "INSERT INTO cliente (ID, Nome, saldo$) VALUES (?, ?, ?)");
    EXPECT_EQ(s.Params, QStringList({"ID", "Nome", "saldo$"}));
}

TEST(PacketSql, ChunkStatementsRepeatTheRowPartsInOrder) {
    const TTableDescriptor t = Descriptor("Sch.CLIENTE", {"ID", "Filial"}, {"Nome"});
    const TPacketSQL lookup = getLookupChunkSQL(t, 2);
    EXPECT_EQ(lookup.Positional, "SELECT 0 FROM sch.cliente WHERE id = ? AND filial = ? UNION ALL "
                                 "SELECT 1 FROM sch.cliente WHERE id = ? AND filial = ?");
    EXPECT_EQ(lookup.Params, QStringList({"id", "filial", "id", "filial"}));
    const TPacketSQL insert = getInsertChunkSQL(t, 3);
    EXPECT_EQ(insert.Positional,
              "INSERT INTO sch.cliente (ID, Filial, Nome) VALUES (?, ?, ?), (?, ?, ?), (?, ?, ?)");
    EXPECT_EQ(insert.Params.size(), 9);
    EXPECT_EQ(getInsertChunkSQL(t, 1).Positional, getInsertSQL(t).Positional);
}

TEST(PacketSql, DeleteHasTheKeyConditionOfTheLookup) {
    const TTableDescriptor t = Descriptor("Public.Pedido_Item", {"Pedido_ID", "item"}, {"Valor"});
    const TPacketSQL s = getDeleteSQL(t);
    EXPECT_EQ(s.Text, "DELETE FROM public.pedido_item WHERE pedido_id = :pedido_id AND item = :item");
    EXPECT_EQ(s.Positional, "DELETE FROM public.pedido_item WHERE pedido_id = ? AND item = ?");
    EXPECT_EQ(s.Params, QStringList({"pedido_id", "item"}));
    EXPECT_EQ(s.Positional.mid(s.Positional.indexOf(u'W')),
              getLookupSQL(t).Positional.mid(getLookupSQL(t).Positional.indexOf(u'W')));
}

TEST(PacketSql, DeleteChunkIsAnInListForOneKeyAndAnOrOfKeyConditionsForSeveral) {
    const TPacketSQL one = getDeleteChunkSQL(Descriptor("Sch.CLIENTE", {"ID"}, {}), 3);
    EXPECT_EQ(one.Text, "DELETE FROM sch.cliente WHERE id IN (:id, :id, :id)");
    EXPECT_EQ(one.Positional, "DELETE FROM sch.cliente WHERE id IN (?, ?, ?)");
    EXPECT_EQ(one.Params, QStringList({"id", "id", "id"}));
    const TPacketSQL two = getDeleteChunkSQL(Descriptor("Sch.CLIENTE", {"ID", "Filial"}, {"x"}), 2);
    EXPECT_EQ(two.Positional,
              "DELETE FROM sch.cliente WHERE (id = ? AND filial = ?) OR (id = ? AND filial = ?)");
    EXPECT_EQ(two.Params, QStringList({"id", "filial", "id", "filial"}));
}

// Empty lists are not refused by the checks; the statements then carry the
// database's own syntax error, which is what the packet reports.
TEST(PacketSql, EmptyListsGiveIncompleteStatementsNotCrashes) {
    const TTableDescriptor noPks = Descriptor("t", {}, {"a"});
    EXPECT_EQ(getLookupSQL(noPks).Positional, "SELECT * FROM t WHERE ");
    EXPECT_TRUE(getLookupSQL(noPks).Params.isEmpty());

    const TTableDescriptor noFields = Descriptor("t", {"id"}, {});
    EXPECT_EQ(getInsertSQL(noFields).Positional, "INSERT INTO t (id) VALUES (?)");
    EXPECT_EQ(getUpdateSQL(noFields).Positional, "UPDATE t SET  WHERE id = ?");
    EXPECT_EQ(getUpdateSQL(noFields).Params, QStringList({"id"}));

    // A delete without keys is never a delete of every row.
    EXPECT_EQ(getDeleteSQL(noPks).Positional, "DELETE FROM t WHERE ");
    EXPECT_EQ(getDeleteChunkSQL(noPks, 2).Positional, "DELETE FROM t WHERE () OR ()");
}

// A column in both lists stands twice, as the descriptor says; the database refuses it.
TEST(PacketSql, ColumnInBothListsStandsTwice) {
    const TPacketSQL s = getInsertSQL(Descriptor("t", {"id"}, {"id", "a"}));
    EXPECT_EQ(s.Positional, "INSERT INTO t (id, id, a) VALUES (?, ?, ?)");
    EXPECT_EQ(s.Params, QStringList({"id", "id", "a"}));
}

} // namespace
