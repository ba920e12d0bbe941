// The statements the client runs on its source, and the table and field lists the table editor
// gets from it.
#include "client/engine/packet_mark.h"
#include "client/engine/u_DM.h"
#include "common/core/u_Consts.h"
#include "common/database/sql_names.h"
#include "common/dataset/dataset.h"
#include "common/dataset/query_loader.h"
#include "common/json/json.h"
#include "tests/support/client_data.h"
#include "tests/support/client_folder.h"
#include "tests/support/stand_in_server.h"

#include <QSqlError>
#include <QSqlQuery>

#include <gtest/gtest.h>

#include <random>

using namespace kolvane;
using namespace kolvane::client;
using namespace kolvane::testsupport;

namespace {

// ---- statement texts ----------------------------------------------------------------------------

struct TSelectCase {
    // The kind decides which row-limit clause the statement ends with: ROWS for Firebird, LIMIT
    // with OFFSET for PostgreSQL, MySQL and SQLite, and none for tpIB and tpMSSQL.
    TTipoSgdb Kind;
    int PacketSize;
    // The whole statement, compared as exact text, so the line breaks before WHERE and before the
    // limit count too.
    QString Expected;
};

// The mark column goes into the WHERE clause as REPL = 0, so a packet takes unsent rows. A packet
// size of 0 is not read as "no limit": on PostgreSQL it gives LIMIT 0, which returns no rows. For
// tpIB and tpMSSQL the size of 100 leaves no trace in the text, so the statement itself does not
// bound the packet there.
TEST(PacketSelectSql, LimitsThePacketByKind) {
    const QString head = QStringLiteral("SELECT ID, CODE, NAME FROM Clientes\n WHERE REPL = 0");
    const TSelectCase cases[] = {
        {tpFB, 100, head + QStringLiteral("\nROWS 1 To 100")},
        {tpPG, 100, head + QStringLiteral("\nLIMIT 100 OFFSET 0")},
        {tpMySQL, 100, head + QStringLiteral("\nLIMIT 100 OFFSET 0")},
        {tpSQLite, 100, head + QStringLiteral("\nLIMIT 100 OFFSET 0")},
        {tpPG, 0, head + QStringLiteral("\nLIMIT 0 OFFSET 0")},
        {tpIB, 100, head},
        {tpMSSQL, 100, head},
    };
    for (const TSelectCase& c : cases)
        EXPECT_EQ(PacketSelectSql(QStringLiteral("ID, CODE, NAME"), QStringLiteral("Clientes"),
                                  QStringLiteral("REPL"), c.Kind, c.PacketSize),
                  c.Expected)
            << "kind " << int(c.Kind);
}

// Names are folded to the case the database gives unquoted names and then quoted: clientes on
// PostgreSQL, CLIENTES on Firebird. A part that comes already quoted keeps its case and blanks, so
// Vendas."Itens do Pedido" becomes `vendas`.`Itens do Pedido` on MySQL. The descriptor's member
// names are found in either case (Teble_Name, teble_name), and the two blanks after WHERE and AND
// belong to the expected text.
TEST(MarkRowsSql, QuotesLowerCasedTableAndKeysAndBindsByPosition) {
    TJsonObject descriptor;
    descriptor.Parse(QStringLiteral(R"({"Teble_Name":"Clientes","PKS":["ID","CODE"],"fields":["NAME"]})"));
    EXPECT_EQ(MarkRowsSql(tpPG, descriptor, QStringLiteral("REPL")),
              QStringLiteral("UPDATE \"clientes\" SET \"repl\" = 1 WHERE  \"id\" = ? AND  \"code\" = ?"));
    EXPECT_EQ(MarkRowsSql(tpFB, descriptor, QStringLiteral("REPL")),
              QStringLiteral("UPDATE \"CLIENTES\" SET \"REPL\" = 1 WHERE  \"ID\" = ? AND  \"CODE\" = ?"));

    descriptor.Parse(
        QStringLiteral(R"({"teble_name":"Vendas.\"Itens do Pedido\"","pks":["Nr$Item"],"fields":[]})"));
    EXPECT_EQ(MarkRowsSql(tpMySQL, descriptor, QStringLiteral("enviado")),
              QStringLiteral("UPDATE `vendas`.`Itens do Pedido` SET `enviado` = 1 WHERE  `nr$item` = ?"));
}

// The last argument is the number of rows in the chunk, and the placeholders number rows times
// keys: 3 rows with one key give 3, 2 rows with two keys give 4. With several keys they run row by
// row, so values must be bound as key 1 and key 2 of the first row, then of the second. The second
// descriptor has no "fields" member, which the statement does not need.
TEST(MarkChunkSql, OneKeyTakesAnInListSeveralKeysAnOrOfConditions) {
    TJsonObject descriptor;
    descriptor.Parse(QStringLiteral(R"({"teble_name":"Clientes","pks":["ID"],"fields":["NAME"]})"));
    EXPECT_EQ(MarkChunkSql(tpSQLite, descriptor, QStringLiteral("REPL"), 3),
              QStringLiteral("UPDATE `clientes` SET `repl` = 1 WHERE `id` IN (?, ?, ?)"));
    descriptor.Parse(QStringLiteral(R"({"teble_name":"Vendas.Itens","pks":["Nr$Item","\"Order\""]})"));
    EXPECT_EQ(
        MarkChunkSql(tpPG, descriptor, QStringLiteral("c"), 2),
        QStringLiteral("UPDATE \"vendas\".\"itens\" SET \"c\" = 1 WHERE (\"nr$item\" = ? AND \"Order\" = ?) "
                       "OR (\"nr$item\" = ? AND \"Order\" = ?)"));
}

// Marking a packet in chunks marks exactly the rows that one statement per row marks: keys
// repeated in the packet, keys that find nothing, several table rows per key (no key
// constraint) and keys with a NULL part (they find nothing), over more rows than a chunk.
class MarkingDifferential : public ::testing::TestWithParam<TKind> {};

// Two tables start with equal rows; one is marked by one statement per row, the other in chunks,
// and their full contents are compared afterwards. The per-row table is the reference, so a
// difference points at the chunked statements.
TEST_P(MarkingDifferential, ChunksMarkTheSameRowsAsOneStatementPerRow) {
    TClientFolder folder;
    auto db = TTestDatabase::Create(GetParam());
    ASSERT_TRUE(db);
    // A fixed seed makes the engine give the same number sequence on each run, so a failing packet
    // can be produced again.
    std::mt19937 random(20261214);
    const auto table = [&](const QString& aName) {
        db->CreateTable(
            aName, QStringLiteral("CREATE TABLE %1 (k1 INTEGER, k2 VARCHAR(10), ctrl INTEGER)").arg(aName));
        return aName;
    };
    const QString reference = table(testsupport::UniqueName(QStringLiteral("ce_mark_ref")));
    const QString chunked = table(testsupport::UniqueName(QStringLiteral("ce_mark_set")));
    // Choice 0 is a NULL that still carries the string type, the others are texts such as v2. The
    // tables draw from 0 to 3 and the packet from 0 to 4, so v4 is a key part that matches no
    // table row.
    const auto k2Of = [&](int aChoice) {
        return aChoice == 0 ? QVariant(QMetaType(QMetaType::QString))
                            : QVariant(QStringLiteral("v%1").arg(aChoice));
    };
    // The same 400 rows in both tables: keys drawn from a small range, so many repeat.
    {
        QSqlDatabase conn = db->Database();
        // One transaction holds all 800 inserts, which spares a commit per row on the four
        // databases.
        ASSERT_TRUE(conn.transaction());
        QSqlQuery insert(conn);
        for (const QString& name : {reference, chunked}) {
            // The generator is started again with the same seed for each table. That is what makes
            // the two tables equal; a single generator shared by both would give them different
            // rows.
            std::mt19937 rows(7);
            ASSERT_TRUE(
                insert.prepare(QStringLiteral("INSERT INTO %1 (k1, k2, ctrl) VALUES (?, ?, 0)").arg(name)));
            for (int i = 0; i < 400; ++i) {
                // The value is drawn even when the next line then binds NULL instead, so each row
                // uses three draws. Keys fall in 0 to 149, and 400 rows over that range leave
                // several rows with the same k1.
                const int k1 = int(rows() % 150);
                insert.bindValue(0, rows() % 20 == 0 ? QVariant(QMetaType(QMetaType::Int)) : QVariant(k1));
                insert.bindValue(1, k2Of(int(rows() % 4)));
                ASSERT_TRUE(insert.exec()) << insert.lastError().text().toStdString();
            }
        }
        ASSERT_TRUE(conn.commit());
    }
    // Reads a table as sorted lines such as 12|v2|1. The sort makes the result independent of the
    // order in which the database returns rows, and <null> keeps a NULL apart from an empty text.
    const auto contents = [&](const QString& aName) {
        QSqlQuery query(db->Database());
        EXPECT_TRUE(
            query.exec(QStringLiteral("SELECT k1, k2, ctrl FROM %1 ORDER BY k1, k2, ctrl").arg(aName)));
        QStringList rows;
        while (query.next())
            rows << QStringLiteral("%1|%2|%3")
                        .arg(query.value(0).isNull() ? QStringLiteral("<null>") : query.value(0).toString(),
                             query.value(1).isNull() ? QStringLiteral("<null>") : query.value(1).toString(),
                             query.value(2).toString());
        return rows;
    };

    // The rows are not reset between the rounds: marks set with one key are still there when the
    // two-key round begins. Both tables carry them alike, so the comparison still starts from
    // equal contents.
    for (const bool oneKey : {true, false}) {
        SCOPED_TRACE(oneKey ? "one key" : "two keys");
        // A packet longer than several chunks, plus a partial one.
        TMemTable packet;
        packet.AddField(ftInteger, QStringLiteral("K1"));
        packet.AddField(ftWideString, QStringLiteral("K2"), 10);
        packet.Open();
        // MarkChunkRows takes the number of key columns, so the packet grows or shrinks with the
        // chunk. Two full chunks plus 37 rows cover the step from one chunk to the next and the
        // shorter statement at the end; a chunk of 100 rows would give 237.
        const int size = MarkChunkRows(oneKey ? 1 : 2) * 2 + 37;
        for (int i = 0; i < size; ++i) {
            // Packet keys go up to 199 while the tables stop at 149, so roughly a quarter of the
            // keys find nothing. About one in 25 is NULL, and an SQL comparison with NULL is never
            // true, so those rows must mark nothing in either mode.
            std::vector<QVariant> values = {random() % 25 == 0 ? packet.NullValue(0)
                                                               : QVariant(int(random() % 200)),
                                            k2Of(int(random() % 5))};
            // A NULL is replaced by the memory table's own NULL for that column before the record
            // is appended, as is done for the first column above.
            if (values[1].isNull())
                values[1] = packet.NullValue(1);
            packet.AppendRecordValues(values);
        }
        TJsonObject descriptor;
        // The two-key list writes K1 in upper case and k2 in lower case on purpose of coverage:
        // the statements fold names before quoting them, so both must reach the lower-case columns
        // the table was created with.
        const QString pks = oneKey ? QStringLiteral(R"(["k1"])") : QStringLiteral(R"(["K1","k2"])");
        // Marks one table from the shared packet and returns the count reported. It builds a
        // second memory table holding just the key columns, in the order of the select list, so
        // the one-key round carries no K2 at all. The descriptor is parsed again on each call
        // because the table name differs.
        const auto mark = [&](const QString& aTable, TMarkMode aMode) {
            descriptor.Parse(QStringLiteral(R"({"teble_name":"%1","pks":%2})").arg(aTable, pks));
            TPacketRead read;
            read.Table = aTable;
            read.SelectList = oneKey ? QStringLiteral("k1") : QStringLiteral("k1, k2");
            read.Kind = KindTipo(GetParam());
            TMemTable keys;
            keys.AddField(ftInteger, QStringLiteral("K1"));
            if (!oneKey)
                keys.AddField(ftWideString, QStringLiteral("K2"), 10);
            keys.Open();
            // The packet is walked once per marked table, so First has to rewind it; after the
            // reference run its cursor stands at the end.
            for (packet.First(); !packet.Eof(); packet.Next()) {
                std::vector<QVariant> values = {packet.Fields(0).IsNull() ? keys.NullValue(0)
                                                                          : packet.Fields(0).AsVariant()};
                if (!oneKey)
                    values.push_back(packet.Fields(1).IsNull() ? keys.NullValue(1)
                                                               : packet.Fields(1).AsVariant());
                keys.AppendRecordValues(values);
            }
            return MarkPacketRows(db->Database(), read, descriptor, QStringLiteral("ctrl"), keys, aMode)
                .Marked;
        };
        // The counts are checked only for being above zero, to show that each mode did some work.
        // The proof that both marked the same rows is the comparison of the contents below.
        const int perRow = mark(reference, TMarkMode::PerRow);
        const int setBased = mark(chunked, TMarkMode::SetBased);
        EXPECT_GT(perRow, 0);
        EXPECT_GT(setBased, 0);
        const QStringList expected = contents(reference);
        EXPECT_EQ(contents(chunked), expected);
        // Guards against an empty proof: if the packet marked all rows or none, the two tables
        // could agree without the choice of rows being tested.
        EXPECT_TRUE(expected.join(u' ').contains(QStringLiteral("|0")) &&
                    expected.join(u' ').contains(QStringLiteral("|1")))
            << "the packet should mark some rows and leave others";
    }
}

// The last argument names each instance after its database kind, so a failure shows which database
// it came from. The names must differ from each other, as googletest rejects duplicates.
INSTANTIATE_TEST_SUITE_P(Kinds, MarkingDifferential,
                         ::testing::Values(TKind::SQLite, TKind::PG, TKind::MySQL, TKind::FB),
                         [](const auto& aInfo) { return KindName(aInfo.param).toStdString(); });

// The mark compares each row read again with the row sent by the stored values' own bytes; one
// statement per row compares them by their text form, the plain way. On random rows changed at
// random between the read and the mark (every column kind, changes to the same value, to -0, by
// one day, one millisecond, one letter's case, one byte; deletes and key changes), both must find
// the same rows changed and mark the same rows.
class MarkingComparesRows : public ::testing::TestWithParam<TKind> {};

// The changes are drawn once, before the runs, and replayed on a fresh table in each run. The
// per-row and the chunked mark therefore meet the same stored rows, and a different outcome can
// come only from how they find and compare them.
TEST_P(MarkingComparesRows, AsTheirTextFormDoes) {
    TClientFolder folder;
    auto db = TTestDatabase::Create(GetParam());
    ASSERT_TRUE(db);
    std::mt19937 random(20270105);
    const auto pick = [&](int aCount) { return int(random() % unsigned(aCount)); };
    std::vector<TItem> items;
    for (int id = 1; id <= 600; ++id) {
        TItem item = MakeItem(id, 0);
        // A third of the rows get a zero of either sign. The two zeros are equal as numbers but
        // differ in their sign bit, so the sign change further down is a case where a plain
        // numeric comparison would see no change.
        if (pick(3) == 0)
            item.Ratio = pick(2) ? -0.0 : 0.0;
        // Such names end in a blank and repeat one to three times, for example "Nome 3 Nome 3 ",
        // so trailing blanks are met in the data as well as in the changes.
        if (pick(4) == 0)
            item.Name = QStringLiteral("Nome %1 ").arg(pick(5)).repeated(1 + pick(3));
        items.push_back(item);
    }
    // The same rows and the same changes in two tables.
    std::vector<TItem> changed = items;
    QStringList changes;
    for (TItem& item : changed) {
        // Cases 0 to 11 out of 24 alter something, so about half of the 600 rows keep their
        // values. Two of those cases, the delete and the key change, are collected as statements;
        // the other ten alter the item itself.
        switch (pick(24)) {
        case 0:
            item.Big = item.Big ? std::optional<qint64>(*item.Big + 1) : std::optional<qint64>(0);
            break;
        case 1:
            item.Ratio = item.Ratio ? std::optional<double>(-*item.Ratio) : std::optional<double>(1.5);
            break;
        case 2:
            // Upper-casing leaves a name without lower-case letters as it was, and the next case
            // leaves a NULL name NULL. Rows like these go through a change branch and still have
            // to be found unchanged.
            item.Name = item.Name ? std::optional<QString>(item.Name->toUpper()) : QStringLiteral("x");
            break;
        case 3:
            item.Name = item.Name ? std::optional<QString>(*item.Name + u' ') : std::nullopt;
            break;
        case 4:
            item.D = item.D ? std::optional<QDate>(item.D->addDays(1)) : QDate(2000, 1, 1);
            break;
        case 5:
            item.Ts = item.Ts ? std::optional<QDateTime>(item.Ts->addMSecs(1)) : std::nullopt;
            break;
        case 6:
            item.Flag = item.Flag ? std::optional<bool>(!*item.Flag) : true;
            break;
        case 7:
            // Flips the lowest bit of the first byte, so the length stays the same and just the
            // content differs. NULL and empty data have no byte to flip and stay as they are.
            if (item.Data && !item.Data->isEmpty())
                (*item.Data)[0] = char((*item.Data)[0] ^ 1);
            break;
        case 8:
            // Replaces the last digit by 9, so 12.30 becomes 12.39, while an amount already ending
            // in 9 stays equal and counts as unchanged.
            item.Amount = item.Amount
                              ? std::optional<QString>(item.Amount->left(item.Amount->size() - 1) + u'9')
                              : QStringLiteral("0.01");
            break;
        case 9:
            // The added character lies beyond 16 bits and takes two units in a QString, which
            // tests the comparison on text whose length differs between encodings.
            item.Memo = item.Memo ? std::optional<QString>(*item.Memo + QStringLiteral("😀")) : std::nullopt;
            break;
        case 10:
            // Kept as text with {table} in place of the name, since each run creates a table of
            // its own and fills the name in then.
            changes << QStringLiteral("DELETE FROM {table} WHERE id = %1").arg(item.Id);
            break;
        case 11:
            // Ids run from 1 to 600, so adding 5000 gives 5001 to 5600 and cannot collide with a
            // row that is still there. The packet knows the row by its old id and must report it
            // missing.
            changes << QStringLiteral("UPDATE {table} SET id = %1 WHERE id = %2")
                           .arg(item.Id + 5000)
                           .arg(item.Id);
            break;
        default: // written again as it is, or left alone
            break;
        }
    }
    // The ctrl column is left out, because marking writes to it; the columns here are the ones
    // whose values are compared.
    const QStringList columns = {QStringLiteral("id"),   QStringLiteral("code"),   QStringLiteral("big"),
                                 QStringLiteral("name"), QStringLiteral("amount"), QStringLiteral("ratio"),
                                 QStringLiteral("d"),    QStringLiteral("ts"),     QStringLiteral("flag"),
                                 QStringLiteral("memo"), QStringLiteral("data")};
    // One complete pass on a new table: insert the rows, read the packet, change the rows, then
    // mark. The packet has to be read before the changes, or it would hold the new values and
    // nothing would be found changed. Returns the mark's result together with the ctrl values left
    // in the table.
    const auto run = [&](TMarkMode aMode, bool aIdAlone) {
        const QString table = testsupport::UniqueName(QStringLiteral("ce_cmp"));
        db->CreateTable(table, db->ItemsDdl(table, true));
        InsertItems(*db, table, items);
        TQueryLoadOptions options;
        options.SourceTable = table;
        TPacketRead read;
        read.Kind = KindTipo(GetParam());
        read.Table = table;
        // The read holds a pointer to the options, not a copy, so they must live until
        // MarkPacketRows has returned. The same object goes to the select list and to the load,
        // which keeps the two in step.
        read.Options = &options;
        read.SelectList = PreciseSelectList(db->Database(), table, columns, options);
        TMemTable packet;
        {
            QSqlQuery query(db->Database());
            // Both settings must come before exec to take effect on this query. High precision has
            // the driver hand over numerics as text, so an amount does not pass through a double
            // and lose digits before it is compared.
            query.setForwardOnly(true);
            query.setNumericalPrecisionPolicy(QSql::HighPrecision);
            EXPECT_TRUE(query.exec(QStringLiteral("SELECT %1 FROM %2").arg(read.SelectList, table)));
            LoadFromQuery(query, packet, options);
        }
        // Every row written again, changed or not, then the deletes and key changes.
        for (const TItem& item : changed) {
            // Unchanged rows are updated as well, so the test also shows that a rewrite with equal
            // values is not taken for a change.
            QSqlQuery update(db->Database());
            EXPECT_TRUE(
                update.prepare(QStringLiteral("UPDATE %1 SET big = ?, name = ?, amount = ?, ratio = ?, "
                                              "d = ?, ts = ?, flag = ?, memo = ?, data = ? WHERE id = ?")
                                   .arg(table)));
            // An empty optional becomes a NULL that keeps the column's type, so the driver binds
            // it as that type and not as an untyped value.
            const auto value = [](const auto& aOptional, QMetaType aType) {
                return aOptional ? QVariant::fromValue(*aOptional) : QVariant(aType);
            };
            // The order follows the SET list, with the id last for the WHERE clause. A new column
            // has to be added here, in the statement and in the loop's bound of 10 at the same
            // position.
            const QVariant values[] = {value(item.Big, QMetaType::fromType<qint64>()),
                                       value(item.Name, QMetaType::fromType<QString>()),
                                       value(item.Amount, QMetaType::fromType<QString>()),
                                       value(item.Ratio, QMetaType::fromType<double>()),
                                       value(item.D, QMetaType::fromType<QDate>()),
                                       value(item.Ts, QMetaType::fromType<QDateTime>()),
                                       value(item.Flag, QMetaType::fromType<bool>()),
                                       value(item.Memo, QMetaType::fromType<QString>()),
                                       value(item.Data, QMetaType::fromType<QByteArray>()),
                                       item.Id};
            for (int i = 0; i < 10; ++i)
                update.bindValue(i, values[i]);
            EXPECT_TRUE(update.exec()) << update.lastError().text().toStdString();
        }
        // These run after the updates, which look rows up by their old id; moving a key first
        // would make its update miss the row. The loop copies each text because replace works in
        // place and the list is needed again by the next run.
        QStringList statements;
        for (QString change : changes)
            statements << change.replace(QStringLiteral("{table}"), table);
        db->Exec(statements);
        TJsonObject descriptor;
        descriptor.Parse(ItemsDescriptorText(table));
        // Removes the second key, code, from the descriptor, which leaves id as the only key
        // column.
        if (aIdAlone)
            descriptor.Values(QStringLiteral("pks"))->AsArray()->Delete(1);
        const TMarkResult result =
            MarkPacketRows(db->Database(), read, descriptor, QStringLiteral("ctrl"), packet, aMode);
        return std::make_pair(result, ReadCtrl(*db, table));
    };

    // The table's key, and its integer column alone (ids are unique here), which is read again
    // by its range.
    for (const bool idAlone : {false, true}) {
        SCOPED_TRACE(idAlone ? "id" : "id, code");
        const auto [reference, referenceCtrl] = run(TMarkMode::PerRow, idAlone);
        const auto [chunked, chunkedCtrl] = run(TMarkMode::SetBased, idAlone);
        EXPECT_EQ(chunked.Marked, reference.Marked);
        EXPECT_EQ(chunked.Changed, reference.Changed);
        EXPECT_EQ(chunked.Missing, reference.Missing);
        EXPECT_EQ(chunked.MissingKeys, reference.MissingKeys);
        EXPECT_EQ(chunkedCtrl, referenceCtrl);
        // The three floors keep the test from passing on poor random data. Of 600 rows about 300
        // are left alone, about 250 go through a value change, some of which alter nothing, and
        // about 50 are deleted or get a new id, so the limits leave room below the expected
        // numbers.
        EXPECT_GT(reference.Marked, 200) << "rows written again unchanged are marked";
        EXPECT_GT(reference.Changed, 150) << "every kind of change is found";
        EXPECT_GT(reference.Missing, 30) << "deleted rows and moved keys find nothing";
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, MarkingComparesRows,
                         ::testing::Values(TKind::SQLite, TKind::PG, TKind::MySQL, TKind::FB),
                         [](const auto& aInfo) { return KindName(aInfo.param).toStdString(); });

// A SQLite packet read through the library keeps its rows as stored, and the mark that finds them
// stored the same needs no second load of them. Against the reference (one statement per row, rows
// compared by their text), after each change on its own, made in flight to one table and its twin:
// the same rows are marked and the same are found changed or missing.
TEST(MarkingStoredRows, MarksWhatTheReferenceMarksAfterEachChange) {
    TClientFolder folder;
    auto db = TTestDatabase::Create(TKind::SQLite);
    ASSERT_TRUE(db);
    // What appears in the failure trace. An empty Sql means that nothing is run between the read
    // and the mark.
    struct TChange {
        const char* What;
        QString Sql; // {table} stands for the table
    };
    // The statements wrap columns in coalesce because row 7 may hold NULL there, and NULL + 1 or
    // NULL || ' ' would stay NULL and change nothing. The two casts keep the same characters but
    // alter SQLite's storage class, which a comparison of stored bytes and one of text could judge
    // differently. The cases on rows 20 and 21 touch ids inside the packet's range that the packet
    // does not hold.
    const TChange changes[] = {
        {"nothing", {}},
        {"a row written again as it was", QStringLiteral("UPDATE {table} SET name = name, big = big")},
        {"an integer", QStringLiteral("UPDATE {table} SET big = coalesce(big, 0) + 1 WHERE id = 7")},
        {"a double's sign", QStringLiteral("UPDATE {table} SET ratio = -coalesce(ratio, 1) WHERE id = 7")},
        {"a letter's case",
         QStringLiteral("UPDATE {table} SET name = upper(coalesce(name, 'x')) WHERE id = 7")},
        {"a trailing blank",
         QStringLiteral("UPDATE {table} SET name = coalesce(name, '') || ' ' WHERE id = 7")},
        {"the same text stored as bytes",
         QStringLiteral("UPDATE {table} SET name = CAST(name AS BLOB) WHERE id = 7")},
        {"the same number stored as text",
         QStringLiteral("UPDATE {table} SET ratio = CAST(ratio AS TEXT) WHERE id = 7")},
        {"a day",
         QStringLiteral("UPDATE {table} SET d = date(coalesce(d, '2000-01-01'), '+1 day') WHERE id = 7")},
        {"a date-time to NULL", QStringLiteral("UPDATE {table} SET ts = NULL WHERE id = 7")},
        {"a flag", QStringLiteral("UPDATE {table} SET flag = NOT coalesce(flag, 0) WHERE id = 7")},
        {"a byte", QStringLiteral("UPDATE {table} SET data = x'00' || coalesce(data, x'') WHERE id = 7")},
        {"an amount", QStringLiteral("UPDATE {table} SET amount = coalesce(amount, 0) + 0.01 WHERE id = 7")},
        {"a character beyond 16 bits",
         QStringLiteral("UPDATE {table} SET memo = coalesce(memo, '') || '😀' WHERE id = 7")},
        {"a row deleted", QStringLiteral("DELETE FROM {table} WHERE id = 7")},
        {"a key moved out of the range", QStringLiteral("UPDATE {table} SET id = 5000 WHERE id = 7")},
        {"a row marked by someone else", QStringLiteral("UPDATE {table} SET ctrl = 1 WHERE id = 7")},
        {"a row of the range put back to unsent",
         QStringLiteral("UPDATE {table} SET ctrl = 0 WHERE id = 20")},
        {"a new row in the range",
         QStringLiteral("INSERT INTO {table} (id, code, ctrl) VALUES (21, 'new', 0)")},
    };
    std::vector<TItem> items = MakeItems(40);
    // Row 20 was sent before, and row 21 is not there: the packet's range holds room for both.
    items[19].Ctrl = 1;
    // Index 20 is row 21, as ids start at 1. It must be absent, because one of the changes inserts
    // that id and would otherwise hit the existing key.
    items.erase(items.begin() + 20);
    const QStringList columns = {QStringLiteral("id"),   QStringLiteral("code"),   QStringLiteral("big"),
                                 QStringLiteral("name"), QStringLiteral("amount"), QStringLiteral("ratio"),
                                 QStringLiteral("d"),    QStringLiteral("ts"),     QStringLiteral("flag"),
                                 QStringLiteral("memo"), QStringLiteral("data")};
    for (const TChange& change : changes) {
        SCOPED_TRACE(change.What);
        // Builds a table, reads the unsent rows, applies the one change and marks. With aStored
        // the rows are read through the SQLite library and kept in stored form; without it they
        // come through the Qt query and are marked one by one, which is the reference.
        const auto run = [&](bool aStored) {
            const QString table = testsupport::UniqueName(QStringLiteral("ce_stored"));
            db->CreateTable(table, db->ItemsDdl(table, true));
            InsertItems(*db, table, items);
            TQueryLoadOptions options;
            options.SourceTable = table;
            TPacketRead read;
            read.Kind = tpSQLite;
            read.Table = table;
            read.Options = &options;
            read.SelectList = PreciseSelectList(db->Database(), table, columns, options);
            const QString select =
                QStringLiteral("SELECT %1 FROM %2 WHERE ctrl = 0").arg(read.SelectList, table);
            TMemTable packet;
            TStoredRows stored;
            if (aStored) {
                EXPECT_TRUE(LoadFromSqlite(db->Database(), select, {}, packet, options, 0, &stored));
                // The stored rows must match the packet record for record, since the mark receives
                // both as two views of the same rows.
                EXPECT_EQ(stored.Count(), packet.RecordCount());
            } else {
                QSqlQuery query(db->Database());
                query.setForwardOnly(true);
                query.setNumericalPrecisionPolicy(QSql::HighPrecision);
                EXPECT_TRUE(query.exec(select));
                LoadFromQuery(query, packet, options);
            }
            // 40 items less the removed row 21 leave 39, and row 20 already has ctrl = 1, so the
            // select returns 38.
            EXPECT_EQ(packet.RecordCount(), 38);
            // The change falls between the read and the mark, as one made by another user while
            // the packet is under way would. The text is copied before the replacement because the
            // second run needs {table} again.
            if (!change.Sql.isEmpty())
                db->Exec({QString(change.Sql).replace(QStringLiteral("{table}"), table)});
            TJsonObject descriptor;
            descriptor.Parse(ItemsDescriptorText(table));
            // Leaves id as the only key, so the packet's keys form one integer range, here 1 to
            // 40.
            descriptor.Values(QStringLiteral("pks"))->AsArray()->Delete(1);
            const TMarkResult result =
                aStored ? MarkPacketRows(db->Database(), read, descriptor, QStringLiteral("ctrl"), packet,
                                         TMarkMode::SetBased, &stored)
                        : MarkPacketRows(db->Database(), read, descriptor, QStringLiteral("ctrl"), packet,
                                         TMarkMode::PerRow);
            return std::make_pair(result, ReadCtrl(*db, table));
        };
        const auto [reference, referenceCtrl] = run(false);
        const auto [stored, storedCtrl] = run(true);
        EXPECT_EQ(stored.Marked, reference.Marked);
        EXPECT_EQ(stored.Changed, reference.Changed);
        EXPECT_EQ(stored.Missing, reference.Missing);
        EXPECT_EQ(stored.MissingKeys, reference.MissingKeys);
        EXPECT_EQ(storedCtrl, referenceCtrl);
        // At most one of the 38 packet rows is affected by a change, so at least 37 must be
        // marked. This also shows that touching rows 20 or 21 does not make the mark drop its own
        // rows.
        EXPECT_GE(reference.Marked, 37) << "every row but the one changed is marked";
    }
}

// The read ahead keeps rows read outside the integer key range of the packet in flight without
// looking for the packet's keys among them: whenever OutsideKeyRange says so, the search it stands
// for (CopyRowsOutside) keeps every row, on random packets of two-part keys (integers of either
// width, texts, NULLs) and random rows read after them.
TEST(ReadAhead, RowsOutsideTheKeyRangeInFlightHoldNoneOfItsKeys) {
    // The test goes one way: when the range check says "outside", the full key search must agree.
    // The opposite answer promises nothing, since ranges can overlap without sharing a key.
    std::mt19937 random(20270103);
    const QStringList pks = {QStringLiteral("k1"), QStringLiteral("k2")};
    // Makes an opened memory table with k1 drawn from aLow to aLow + aSpan - 1 and k2 from v0 to
    // v2. About one k1 in 30 and one k2 in 5 is NULL. The variant's type follows the column,
    // 64-bit for ftLargeint and int otherwise.
    const auto table = [&](TFieldType aType, int aRows, qint64 aLow, qint64 aSpan) {
        auto rows = std::make_unique<TMemTable>();
        rows->AddField(aType, QStringLiteral("k1"));
        rows->AddField(ftWideString, QStringLiteral("k2"), 4);
        rows->Open();
        for (int r = 0; r < aRows; ++r) {
            const qint64 k1 = aLow + qint64(random() % quint64(aSpan));
            std::vector<QVariant> values = {
                random() % 30 == 0    ? rows->NullValue(0)
                : aType == ftLargeint ? QVariant(qlonglong(k1))
                                      : QVariant(int(k1)),
                random() % 5 == 0 ? rows->NullValue(1) : QVariant(QStringLiteral("v%1").arg(random() % 3))};
            rows->AppendRecordValues(values);
        }
        return rows;
    };
    int outside = 0;
    int inside = 0;
    for (int round = 0; round < 400; ++round) {
        // The width of the key here alternates every round and that of the rows read later follows
        // a cycle of three, so within six rounds all four pairings of 32-bit and 64-bit keys
        // occur.
        const TFieldType inFlightType = round % 2 ? ftLargeint : ftInteger;
        // 1 to 40 rows whose keys start at 100 and reach 159 at the most. There is at least one
        // row, while the table read afterwards may be empty.
        const auto inFlight = table(inFlightType, 1 + int(random() % 40), 100, 1 + qint64(random() % 60));
        const std::optional<TKeyRange> range = IntegerKeyRange(*inFlight, pks);
        ASSERT_TRUE(range);
        // Rows read after it, mostly from around its range.
        const auto read = table(round % 3 ? ftLargeint : ftInteger, int(random() % 30),
                                40 + qint64(random() % 120), 1 + qint64(random() % 100));
        const bool skip = OutsideKeyRange(*read, *range);
        (skip ? outside : inside)++;
        if (!skip)
            continue;
        TMemTable kept;
        std::vector<int> rows;
        // Runs the search that the shortcut replaces. If it kept fewer rows than were read, one of
        // them had a key of the packet in flight and the shortcut would have sent that row twice.
        CopyRowsOutside(*read, pks, PacketKeys(*inFlight, pks), read->RecordCount(), kept, &rows);
        EXPECT_EQ(kept.RecordCount(), read->RecordCount()) << "round " << round;
    }
    // Both answers were met often.
    EXPECT_GT(outside, 50);
    EXPECT_GT(inside, 50);
}

// A key name holding "$" reaches the database intact (named placeholders would stop at it).
TEST(MarkRowsSql, KeyWithDollarSignIsMarked) {
    TClientFolder folder;
    auto source = TTestDatabase::Create(TKind::PG);
    ASSERT_TRUE(source);
    const QString table = testsupport::UniqueName(QStringLiteral("ce_dollar"));
    source->CreateTable(table,
                        QStringLiteral("CREATE TABLE %1 (nr$item integer PRIMARY KEY, txt varchar(10), "
                                       "ctrl integer)")
                            .arg(table));
    // Row 3 is marked from the start, so two rows are left to send. The final count of 3 is this
    // row plus the two marked by the replication, and the single request shows that both went in
    // one packet.
    source->Exec({QStringLiteral("INSERT INTO %1 VALUES (1, 'a', 0), (2, 'b', 0), (3, 'c', 1)").arg(table)});
    source->WriteSection(QStringLiteral("Origem"));
    TFakeServer server(TFakeServer::Reply(200, R"({"success":true,"message":"ok"})"));
    folder.WriteSrv(server.Url(), 10);
    TJsonObject descriptor;
    descriptor.Parse(QStringLiteral(R"({"teble_name":"%1","pks":["nr$item"],"fields":["txt"]})").arg(table));

    TDM dm;
    EXPECT_TRUE(dm.ReplicateTable(&descriptor));
    EXPECT_EQ(source->Scalar(QStringLiteral("SELECT count(*) FROM %1 WHERE ctrl = 1").arg(table)).toInt(), 3);
    EXPECT_EQ(server.Requests().size(), 1u);
}

// ---- listing tables and fields --------------------------------------------------------------------

class SourceListing : public ::testing::TestWithParam<TKind> {
protected:
    // Creates a table and a view on it with unquoted names, so each database folds them its own
    // way. A failed assertion here keeps the test body from running against a source that is not
    // there.
    void SetUp() override {
        FSource = TTestDatabase::Create(GetParam());
        ASSERT_TRUE(FSource);
        FSource->WriteSection(QStringLiteral("Origem"));
        FTable = testsupport::UniqueName(QStringLiteral("ce_list"));
        FSource->CreateTable(FTable, QStringLiteral("CREATE TABLE %1 (id INTEGER NOT NULL PRIMARY KEY, "
                                                    "nome VARCHAR(20), valor NUMERIC(10,2), ctrl INTEGER)")
                                         .arg(FTable));
        FView = FTable + QStringLiteral("_v");
        FSource->Exec({QStringLiteral("CREATE VIEW %1 AS SELECT id, nome FROM %2").arg(FView, FTable)});
        // The view depends on the table, and PostgreSQL and Firebird refuse to drop a table that a
        // view still uses, so it needs a drop of its own.
        FSource->DropLater(QStringLiteral("DROP VIEW %1").arg(FView));
    }

    // Ignores case because the listed name may come back folded differently from the name the test
    // created.
    static bool Has(const QStringList& aNames, const QString& aName) {
        return aNames.contains(aName, Qt::CaseInsensitive);
    }

    // Members are destroyed in reverse order, so FDM goes first, then the database, then the
    // folder. Moving FDM up would let it outlive the database it is connected to.
    TClientFolder FFolder;
    std::unique_ptr<TTestDatabase> FSource;
    QString FTable;
    QString FView;
    TDM FDM;
};

TEST_P(SourceListing, TablesAndViewsOfTheUserWithoutSystemObjects) {
    if (GetParam() == TKind::SQLite) {
        // AUTOINCREMENT and ANALYZE make SQLite add its own sqlite_sequence and sqlite_stat1.
        const QString counted = testsupport::UniqueName(QStringLiteral("ce_auto"));
        FSource->CreateTable(counted, QStringLiteral("CREATE TABLE %1 (id INTEGER PRIMARY KEY AUTOINCREMENT, "
                                                     "nome VARCHAR(20))")
                                          .arg(counted));
        FSource->Exec({QStringLiteral("INSERT INTO %1 (nome) VALUES ('a')").arg(counted),
                       QStringLiteral("CREATE INDEX %1_nome ON %1 (nome)").arg(counted),
                       QStringLiteral("ANALYZE")});
    }
    // No connection is opened beforehand: asking for the names opens it, which the next check
    // confirms.
    const QStringList names = FDM.TableNames();
    EXPECT_TRUE(FDM.Connected());
    EXPECT_TRUE(Has(names, FTable)) << names.join(u' ').toStdString();
    EXPECT_TRUE(Has(names, FView)) << names.join(u' ').toStdString();
    for (const QString& name : names) {
        const QString lower = name.toLower();
        EXPECT_FALSE(lower.startsWith(u"pg_") || lower.startsWith(u"rdb$") || lower.startsWith(u"mon$") ||
                     lower.startsWith(u"sqlite_") || lower.startsWith(u"information_schema."))
            << "system object listed: " << name.toStdString();
    }
}

// The names are compared in lower case, because Firebird stores unquoted names in upper case, but
// their order is compared as returned. A table that does not exist gives an empty list and not an
// error.
TEST_P(SourceListing, FieldsOfATableInTableOrder) {
    QStringList fields = FDM.FieldNames(FTable);
    for (QString& f : fields)
        f = f.toLower();
    EXPECT_EQ(fields, (QStringList{"id", "nome", "valor", "ctrl"}));
    EXPECT_TRUE(FDM.FieldNames(FTable + QStringLiteral("_none")).isEmpty());
}

TEST_P(SourceListing, PrimaryKeyInKeyOrder) {
    const QString composite = testsupport::UniqueName(QStringLiteral("ce_pk"));
    // The key is declared as (b, a) against the column order a, b. A listing that followed the
    // columns would return a, b and fail here.
    FSource->CreateTable(composite, QStringLiteral("CREATE TABLE %1 (a INTEGER NOT NULL, b INTEGER NOT NULL, "
                                                   "c INTEGER, PRIMARY KEY (b, a))")
                                        .arg(composite));
    const QString keyless = testsupport::UniqueName(QStringLiteral("ce_nopk"));
    FSource->CreateTable(
        keyless, QStringLiteral("CREATE TABLE %1 (a INTEGER NOT NULL UNIQUE, b INTEGER)").arg(keyless));
    const auto lower = [](QStringList aNames) {
        for (QString& name : aNames)
            name = name.toLower();
        return aNames;
    };
    EXPECT_EQ(lower(FDM.PrimaryKey(FTable)), QStringList{"id"});
    EXPECT_EQ(lower(FDM.PrimaryKey(composite)), (QStringList{"b", "a"}));
    EXPECT_TRUE(FDM.PrimaryKey(keyless).isEmpty()) << "a unique column is no primary key";
}

INSTANTIATE_TEST_SUITE_P(Kinds, SourceListing,
                         ::testing::Values(TKind::SQLite, TKind::PG, TKind::MySQL, TKind::FB),
                         [](const auto& aInfo) { return KindName(aInfo.param).toStdString(); });

// Quotes go around just the part that needs them: the schema and pedidos stay plain, while
// "Pedido$Item" is quoted for its capitals. The listed name must also work as input, so the
// qualified form is passed on to FieldNames.
TEST(SourceListingNames, PostgreSqlQualifiesOtherSchemasAndQuotesMixedCase) {
    TClientFolder folder;
    auto source = TTestDatabase::Create(TKind::PG);
    ASSERT_TRUE(source);
    source->WriteSection(QStringLiteral("Origem"));
    const QString schema = testsupport::UniqueName(QStringLiteral("ce_schema"));
    source->Exec({QStringLiteral("CREATE SCHEMA %1").arg(schema)});
    // CASCADE removes the two tables made in the schema along with it, so they need no drop of
    // their own.
    source->DropLater(QStringLiteral("DROP SCHEMA %1 CASCADE").arg(schema));
    source->Exec({QStringLiteral("CREATE TABLE %1.pedidos (id integer PRIMARY KEY)").arg(schema),
                  QStringLiteral("CREATE TABLE %1.\"Pedido$Item\" (id integer PRIMARY KEY)").arg(schema)});
    // The first letter is set to C whatever case UniqueName returns, so the name is sure to hold a
    // capital and to need quotes on PostgreSQL.
    const QString mixed = testsupport::UniqueName(QStringLiteral("Ce_Mixed")).replace(0, 1, u'C');
    source->CreateTable(QStringLiteral("\"%1\"").arg(mixed),
                        QStringLiteral("CREATE TABLE \"%1\" (id integer PRIMARY KEY)").arg(mixed));

    TDM dm;
    const QStringList names = dm.TableNames();
    EXPECT_TRUE(names.contains(schema + QStringLiteral(".pedidos"))) << names.join(u' ').toStdString();
    EXPECT_TRUE(names.contains(schema + QStringLiteral(".\"Pedido$Item\"")))
        << names.join(u' ').toStdString();
    EXPECT_TRUE(names.contains(u'"' + mixed + u'"')) << names.join(u' ').toStdString();
    EXPECT_EQ(dm.FieldNames(schema + QStringLiteral(".pedidos")), QStringList{"id"});
}

// The reverse of PostgreSQL: Firebird folds unquoted names to upper case, so it is the lower-case
// name that must be listed with quotes. A name stored in plain upper case is listed in lower case
// without them.
TEST(SourceListingNames, FirebirdQuotesNamesThatAreNotUpperCase) {
    TClientFolder folder;
    auto source = TTestDatabase::Create(TKind::FB);
    ASSERT_TRUE(source);
    source->WriteSection(QStringLiteral("Origem"));
    const QString lower = testsupport::UniqueName(QStringLiteral("ce_low"));
    source->CreateTable(QStringLiteral("\"%1\"").arg(lower),
                        QStringLiteral("CREATE TABLE \"%1\" (id INTEGER NOT NULL PRIMARY KEY)").arg(lower));
    const QString plain = testsupport::UniqueName(QStringLiteral("ce_up"));
    source->CreateTable(plain,
                        QStringLiteral("CREATE TABLE %1 (id INTEGER NOT NULL PRIMARY KEY)").arg(plain));

    TDM dm;
    const QStringList names = dm.TableNames();
    EXPECT_TRUE(names.contains(u'"' + lower + u'"')) << names.join(u' ').toStdString();
    EXPECT_TRUE(names.contains(plain.toLower()))
        << "plain, as json.cfg writes it: " << names.join(u' ').toStdString();
}

TEST(SourceConnection, OpensFromOrigemAndClosesOnRequest) {
    TClientFolder folder;
    auto source = TTestDatabase::Create(TKind::SQLite);
    ASSERT_TRUE(source);
    // Made before the Origem section exists, which shows that creating the object neither reads
    // the settings nor connects.
    TDM dm;
    EXPECT_FALSE(dm.Connected());
    source->WriteSection(QStringLiteral("Origem"));
    dm.OpenConnection();
    EXPECT_TRUE(dm.Connected());
    dm.CloseConnection();
    EXPECT_FALSE(dm.Connected());

    // "Origem" is read at each opening: a changed setting takes effect at the next one.
    TParamsDB::New(QStringLiteral("Origem"))
        ->TipoSgdb(tpSQLite)
        ->Database(folder.Path() + QStringLiteral("/missing.db"))
        ->WriteIni();
    // SQLite normally creates a file that is not there, so a missing database could open as an
    // empty one. Here the opening has to fail with a message and leave the object disconnected.
    EXPECT_FALSE(ErrorOf([&] { dm.OpenConnection(); }).isEmpty());
    EXPECT_FALSE(dm.Connected());
}

} // namespace

namespace {

// ---- marking finds every unchanged row again ------------------------------------------------------

struct THardValues {
    TKind Kind;
    // Each definition is separated by a comma and a blank, and the test takes the field names from
    // this text. A type must therefore be written without a blank after its inner comma:
    // NUMERIC(38,10), not NUMERIC(38, 10).
    QString Columns;  // after "id ... PRIMARY KEY, "
    // SQL text put into the INSERT as it stands, so expressions such as 0.1 + 0.2 are computed by
    // the database itself.
    QStringList Rows; // VALUES lists after the id
};

// Values whose text or binary form is easy to get wrong on a round trip through the driver: the
// mark reads each row again and must find it unchanged, so one packet marks them all.
class MarkingUnchangedRows : public ::testing::TestWithParam<THardValues> {};

TEST_P(MarkingUnchangedRows, EveryRowIsMarkedAfterOnePacket) {
    const THardValues& c = GetParam();
    TClientFolder folder;
    auto source = TTestDatabase::Create(c.Kind);
    ASSERT_TRUE(source);
    const QString table = testsupport::UniqueName(QStringLiteral("ce_hard"));
    source->CreateTable(table,
                        QStringLiteral("CREATE TABLE %1 (id INTEGER NOT NULL PRIMARY KEY, %2, ctrl INTEGER)")
                            .arg(table, c.Columns));
    QStringList inserts;
    // The row's text is filled in last, so a percent sign followed by a digit in it could not be
    // taken for a placeholder. Ids count from 1, and the closing 0 is ctrl, the unsent state.
    for (int i = 0; i < c.Rows.size(); ++i)
        inserts << QStringLiteral("INSERT INTO %1 VALUES (%2, %3, 0)").arg(table).arg(i + 1).arg(c.Rows[i]);
    source->Exec(inserts);
    source->WriteSection(QStringLiteral("Origem"));
    // The binary mode, which carries every value here (JSON has no NaN or Infinity).
    TFakeServer server;
    // This reply is what checkRequest reads, and it must name the same ide as the client for the
    // test to reach the binary mode. The assertion after the call stops the test if the mode was
    // not switched on.
    server.SetReply("/checkrequest", 200,
                    QStringLiteral(R"({"can_header":true,"ide":"%1"})").arg(IdeName()).toUtf8());
    server.SetReply("/replicate", 200, R"({"success":true,"message":"ok"})");
    folder.WriteSrv(server.Url(), 100);
    // Splits on comma and blank, then keeps each first word: "r DOUBLE, n NUMERIC(38,10)" gives r
    // and n. The comma inside the type has no blank after it and does not split.
    QStringList fields = c.Columns.split(QStringLiteral(", "));
    for (QString& field : fields)
        field = field.section(u' ', 0, 0);
    TJsonObject descriptor;
    descriptor.Parse(QStringLiteral(R"({"teble_name":"%1","pks":["id"],"fields":["%2"]})")
                         .arg(table, fields.join(QStringLiteral("\",\""))));

    TDM dm;
    // Has to come before ReplicateTable, because the mode it sets decides how the packet is sent.
    dm.checkRequest();
    ASSERT_TRUE(dm.BinaryRequest());
    EXPECT_TRUE(dm.ReplicateTable(&descriptor));
    EXPECT_EQ(server.Requests("/replicate").size(), 1u) << "a row found changed is sent again";
    // Checked in the database besides the request count, since a row wrongly found changed would
    // be left with ctrl = 0.
    EXPECT_EQ(source->Scalar(QStringLiteral("SELECT COUNT(*) FROM %1 WHERE ctrl = 1").arg(table)).toInt(),
              c.Rows.size());
}

// The values sit at the edges of their types. 0.1 + 0.2 as a double needs 17 digits
// (0.30000000000000004), 5e-324 is the smallest double above zero, and a numeric of 28 + 10 digits
// is more than a double can hold. NaN and the infinities appear for PostgreSQL, which stores them.
// Firebird's times stop at four decimals, the finest step it keeps. Negative zero, trailing
// blanks, padded CHAR columns and empty against NULL complete the set.
INSTANTIATE_TEST_SUITE_P(
    Kinds, MarkingUnchangedRows,
    ::testing::Values(
        THardValues{TKind::SQLite,
                    QStringLiteral("r DOUBLE, n NUMERIC(38,10), ts TIMESTAMP, t TIME, txt TEXT, b BLOB"),
                    {QStringLiteral("0.1 + 0.2, 1234567.0123456789, '2026-12-14 09:56:36.584534', "
                                    "'23:59:59.999999', 'a  ', x'00ff'"),
                     QStringLiteral("-0.0, 9.999999999999999e27, '1969-07-21 01:17:40', '00:00:00', "
                                    "'😀 ß', x''"),
                     QStringLiteral("5e-324, NULL, NULL, NULL, '', NULL"),
                     QStringLiteral("1e308, 0, NULL, NULL, NULL, 'text in a blob'")}},
        THardValues{
            TKind::PG,
            QStringLiteral("r double precision, f real, n numeric(38,10), ts timestamp(6), tz timestamptz, "
                           "t time(6), txt varchar(20), ch char(5), b bytea"),
            {QStringLiteral("0.1 + 0.2, 0.1, 1234567890123456789012345678.0123456789, "
                            "'2026-12-14 09:56:36.584534', '2026-12-14 02:30:00.123456+00', "
                            "'23:59:59.999999', 'a  ', 'ab', '\\x00ff'"),
             QStringLiteral("'-0', '-0', -0.0000000001, '1969-07-21 01:17:40', "
                            "'1969-07-21 01:17:40-03', '00:00:00', '😀 ß', '', ''"),
             QStringLiteral("'NaN', 'Infinity', NULL, 'infinity', '-infinity', NULL, NULL, NULL, NULL"),
             QStringLiteral("5e-324, 1e-45, 0, '0001-01-01 00:00:00', '9999-12-31 23:59:59.999999+00', "
                            "'12:00:00.5', '', 'x', NULL")}},
        THardValues{TKind::MySQL,
                    QStringLiteral("r DOUBLE, f FLOAT, n DECIMAL(38,10), ts DATETIME(6), t TIME(6), "
                                   "txt VARCHAR(20), ch CHAR(5), b BLOB"),
                    {QStringLiteral("0.1 + 0.2, 0.1, 1234567890123456789012345678.0123456789, "
                                    "'2026-12-14 09:56:36.584534', '23:59:59.999999', 'a  ', 'ab', x'00ff'"),
                     QStringLiteral("-0e0, -1.5, -0.0000000001, '1000-01-01 00:00:00', '12:34:56.000001', "
                                    "'😀 ß', '', ''"),
                     QStringLiteral("2.2250738585072014e-308, NULL, NULL, NULL, NULL, NULL, NULL, NULL"),
                     QStringLiteral("1e308, 3.4e38, 0, '9999-12-31 23:59:59.999999', '00:00:00.5', '', 'x', "
                                    "NULL")}},
        THardValues{
            TKind::FB,
            QStringLiteral("r DOUBLE PRECISION, f FLOAT, n NUMERIC(18,4), ts TIMESTAMP, t TIME, "
                           "txt VARCHAR(20), ch CHAR(5), b BLOB"),
            {QStringLiteral("0.1e0 + 0.2e0, 0.1, 12345678901234.5678, '2026-12-14 09:56:36.5845', "
                            "'23:59:59.9999', 'a  ', 'ab', x'00ff'"),
             QStringLiteral("-0e0, -1.5, -0.0001, '1969-07-21 01:17:40', '00:00:00', "
                            "_UTF8 '😀 ß', '', ''"),
             QStringLiteral("1e-300, NULL, NULL, NULL, NULL, NULL, NULL, NULL"),
             QStringLiteral("1e308, 3.4e38, 0, '0001-01-01 00:00:00', '12:00:00.5', '', 'x', NULL")}}),
    [](const auto& aInfo) { return KindName(aInfo.param.Kind).toStdString(); });

} // namespace
