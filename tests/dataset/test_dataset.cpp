/*
 * Exercises the record cursor, the edit and insert states, bookmarks and field set-up of an
 * in-memory table through its public calls. Most tests share a fixture that opens a new table with
 * the columns ID and NAME; Fill puts numbered records in through Append and Post, and Ids reads
 * the ID column back by walking the whole table. Both helpers move the current record, so
 * positions checked after them depend on where they stop. Record numbers count from 1. Refused
 * calls are mostly checked by the exact text of the EDatabaseError.
 */
#include "common/dataset/dataset.h"
#include "tests/support/error_of.h"

#include <gtest/gtest.h>

namespace kolvane {
namespace {

using testsupport::ErrorOf;

// ID integer, NAME string; records with ids aFirst..aLast.
void Fill(TDataSet& aTable, int aFirst, int aLast) {
    // When aFirst is above aLast nothing is added; Fill(Table, 5, 5) adds one record.
    for (int i = aFirst; i <= aLast; ++i) {
        aTable.Append();
        aTable.FieldByName(QStringLiteral("ID")).SetAsInteger(i);
        aTable.FieldByName(QStringLiteral("NAME")).SetAsString(QStringLiteral("n%1").arg(i));
        // Without this Post the next Append would still store the pending record, but the last one
        // would be left unposted in insert state.
        aTable.Post();
    }
}

// Ends on the last record with Eof set, because Next does not move past it. A test that needs
// another record must position the table again afterwards.
std::vector<int> Ids(TDataSet& aTable) {
    std::vector<int> ids;
    for (aTable.First(); !aTable.Eof(); aTable.Next())
        ids.push_back(aTable.Fields(0).AsInteger());
    return ids;
}

class DataSetTest : public ::testing::Test {
protected:
    // The fields go in before Open because an open dataset refuses new ones. Their order fixes the
    // indexes used below: ID is Fields(0) and NAME is Fields(1).
    void SetUp() override {
        Table.AddField(ftInteger, QStringLiteral("ID"));
        Table.AddField(ftWideString, QStringLiteral("NAME"), 20);
        Table.Open();
    }
    TMemTable Table{QStringLiteral("Packet")};
};

TEST_F(DataSetTest, FieldLookupIsAsciiCaseInsensitive) {
    // Comparing addresses shows that the lookup returns the table's own field object. FindField
    // answers a miss with nullptr, while FieldByName raises.
    EXPECT_EQ(Table.FindField(QStringLiteral("name")), &Table.Fields(1));
    EXPECT_EQ(Table.FindField(QStringLiteral("NaMe")), &Table.Fields(1));
    EXPECT_EQ(Table.FindField(QStringLiteral("nome")), nullptr);
    EXPECT_EQ(&Table.FieldByName(QStringLiteral("id")), &Table.Fields(0));
    EXPECT_EQ(ErrorOf<EDatabaseError>([&] { Table.FieldByName(QStringLiteral("CLIENTE_ID")); }),
              QStringLiteral("Field 'CLIENTE_ID' not found"));
    // With two fields the valid indexes are 0 and 1, so 2 is the first one past the end.
    EXPECT_FALSE(ErrorOf<EDatabaseError>([&] { Table.Fields(2); }).isEmpty());
    EXPECT_EQ(Table.Name(), QStringLiteral("Packet"));

    // Only ASCII letters fold: Ç and ç stay different.
    TMemTable other;
    // The table is never opened: finding a field by name works on a closed dataset too. In
    // "Çodigo" only the ASCII part ODIGO has to fold, in "çodigo" the first letter would have to
    // fold as well.
    other.AddField(ftInteger, QStringLiteral("ÇODIGO"));
    EXPECT_NE(other.FindField(QStringLiteral("ÇODIGO")), nullptr);
    EXPECT_NE(other.FindField(QStringLiteral("Çodigo")), nullptr);
    EXPECT_EQ(other.FindField(QStringLiteral("çodigo")), nullptr);
}

TEST_F(DataSetTest, EmptyDataSetNavigation) {
    EXPECT_TRUE(Table.IsEmpty());
    EXPECT_EQ(Table.RecordCount(), 0);
    // -1 means that there is no current record; it can't be mistaken for a real number, since
    // those start at 1.
    EXPECT_EQ(Table.RecNo(), -1);
    // With no records both ends hold at once, so a loop from First until Eof never runs its body.
    Table.First();
    EXPECT_TRUE(Table.Eof());
    EXPECT_TRUE(Table.Bof());
    EXPECT_TRUE(Ids(Table).empty());
    EXPECT_TRUE(Table.GetBookmark().IsEmpty());
    EXPECT_EQ(ErrorOf<EDatabaseError>([&] { Table.Edit(); }),
              QStringLiteral("Cannot perform this operation on an empty dataset"));
    EXPECT_EQ(ErrorOf<EDatabaseError>([&] { Table.Delete(); }),
              QStringLiteral("Cannot perform this operation on an empty dataset"));
    // The upper bound in the message is the record count, hence "1 to 0" here.
    EXPECT_EQ(ErrorOf<EDatabaseError>([&] { Table.SetRecNo(1); }),
              QStringLiteral("Record number 1 is out of range (1 to 0)"));
}

TEST_F(DataSetTest, AppendPostAndNavigate) {
    Fill(Table, 1, 3);
    EXPECT_EQ(Table.RecordCount(), 3);
    EXPECT_FALSE(Table.IsEmpty());
    EXPECT_EQ(Table.RecNo(), 3); // the posted record stays current
    // The walk in Ids ends with a Next on record 3, which sets Eof without moving. The two checks
    // after it rely on that.
    EXPECT_EQ(Ids(Table), (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(Table.Eof());
    EXPECT_EQ(Table.RecNo(), 3); // Next at the end stays on the last record

    Table.First();
    EXPECT_TRUE(Table.Bof());
    EXPECT_FALSE(Table.Eof());
    Table.Prior();
    EXPECT_TRUE(Table.Bof());
    EXPECT_EQ(Table.RecNo(), 1);
    Table.Last();
    EXPECT_TRUE(Table.Eof());
    EXPECT_EQ(Table.Fields(0).AsInteger(), 3);
    // Jumping to record 2 of 3 clears the Eof that Last had set, and Bof is not set either.
    Table.SetRecNo(2);
    EXPECT_EQ(Table.FieldByName(QStringLiteral("name")).AsString(), QStringLiteral("n2"));
    EXPECT_FALSE(Table.Eof());
    EXPECT_FALSE(Table.Bof());
    EXPECT_EQ(ErrorOf<EDatabaseError>([&] { Table.SetRecNo(4); }),
              QStringLiteral("Record number 4 is out of range (1 to 3)"));
    EXPECT_EQ(ErrorOf<EDatabaseError>([&] { Table.SetRecNo(0); }),
              QStringLiteral("Record number 0 is out of range (1 to 3)"));
    // The two refused jumps, to 4 and to 0, left the table on record 2.
    EXPECT_EQ(Table.RecNo(), 2);
}

TEST_F(DataSetTest, AppendedRecordReadsNullUntilSetAndGoesToTheEnd) {
    Fill(Table, 1, 2);
    // Starting on the first record shows that Append ignores the current position: the new record
    // still becomes number 3.
    Table.SetRecNo(1);
    Table.Append();
    EXPECT_EQ(Table.State(), dsInsert);
    // Reads come from the new record's buffer; record 1, current a moment ago, holds 1 and "n1".
    EXPECT_TRUE(Table.Fields(0).IsNull());
    EXPECT_TRUE(Table.Fields(1).IsNull());
    Table.Fields(0).SetAsInteger(9);
    EXPECT_TRUE(Table.Modified());
    EXPECT_EQ(Table.RecordCount(), 2); // not there before Post
    Table.Post();
    EXPECT_EQ(Table.State(), dsBrowse);
    EXPECT_EQ(Table.RecNo(), 3);
    EXPECT_TRUE(Table.Fields(1).IsNull());
    EXPECT_EQ(Ids(Table), (std::vector<int>{1, 2, 9}));
}

TEST_F(DataSetTest, EditPostAndCancel) {
    Fill(Table, 1, 3);
    Table.SetRecNo(2);
    Table.Edit();
    EXPECT_EQ(Table.State(), dsEdit);
    Table.Fields(1).SetAsString(QStringLiteral("changed"));
    EXPECT_EQ(Table.Fields(1).AsString(), QStringLiteral("changed")); // the buffer is read while editing
    // Cancel throws the buffer away, so the next read sees the stored "n2" again.
    Table.Cancel();
    EXPECT_EQ(Table.Fields(1).AsString(), QStringLiteral("n2"));

    Table.Edit();
    // Clearing counts as a change: Post stores the NULL over "n2".
    Table.Fields(1).Clear();
    Table.Post();
    EXPECT_TRUE(Table.Fields(1).IsNull());
    EXPECT_EQ(Table.RecNo(), 2);

    // Cancelling an append returns to the record that was current.
    Table.Append();
    Table.Fields(0).SetAsInteger(99);
    Table.Cancel();
    EXPECT_EQ(Table.RecNo(), 2);
    EXPECT_EQ(Table.RecordCount(), 3);
    // Cancel has already ended the append, so there is nothing left to post.
    EXPECT_EQ(ErrorOf<EDatabaseError>([&] { Table.Post(); }),
              QStringLiteral("Dataset not in edit or insert mode"));
}

TEST_F(DataSetTest, NavigationPostsAModifiedRecordAndDropsAnUntouchedOne) {
    Fill(Table, 1, 2);
    Table.Append();
    Table.Fields(0).SetAsInteger(3);
    Table.First(); // posts
    EXPECT_EQ(Table.RecordCount(), 3);
    Table.Append();
    Table.Next(); // nothing set: cancelled
    EXPECT_EQ(Table.RecordCount(), 3);
    Table.SetRecNo(1);
    Table.Edit();
    Table.Fields(1).SetAsString(QStringLiteral("x"));
    Table.Append(); // posts the edit first
    // Drops only the new, empty append. The "x" in record 1 was stored when Append ran, so it must
    // survive this.
    Table.Cancel();
    Table.First();
    EXPECT_EQ(Table.Fields(1).AsString(), QStringLiteral("x"));
}

TEST_F(DataSetTest, DeleteMovesToTheNextRecord) {
    Fill(Table, 1, 4);
    Table.SetRecNo(2);
    Table.Delete();
    // Of 1, 2, 3, 4 the table keeps 1, 3, 4. The number stays 2 but now names the record with ID
    // 3.
    EXPECT_EQ(Table.RecNo(), 2);
    EXPECT_EQ(Table.Fields(0).AsInteger(), 3);
    Table.Last();
    Table.Delete(); // the last: the new last becomes current
    EXPECT_EQ(Table.Fields(0).AsInteger(), 3);
    EXPECT_EQ(Ids(Table), (std::vector<int>{1, 3}));

    // Deleting from the first record on until empty ends with an empty dataset.
    Table.First();
    // Each Delete makes the following record current, so the loop needs no Next; a Next here would
    // skip records.
    while (!Table.IsEmpty())
        Table.Delete();
    EXPECT_TRUE(Table.Eof());
    EXPECT_EQ(Table.RecNo(), -1);

    // Delete during an append cancels the append.
    Fill(Table, 5, 5);
    Table.Append();
    // The pending append is what goes away; the stored record with ID 5 stays, so the count is
    // still 1.
    Table.Delete();
    EXPECT_EQ(Table.RecordCount(), 1);
    Table.EmptyDataSet();
    EXPECT_TRUE(Table.IsEmpty());
}

TEST_F(DataSetTest, BookmarksFollowTheirRecord) {
    Fill(Table, 1, 5);
    Table.SetRecNo(3);
    TBookmark mark = Table.GetBookmark();
    ASSERT_FALSE(mark.IsEmpty());
    EXPECT_TRUE(Table.BookmarkValid(mark));

    // Deleting records before it moves the record but the bookmark still finds it.
    Table.First();
    Table.Delete();
    Table.Delete();
    // Moves off the marked record, so that GotoBookmark has to move the cursor for the next checks
    // to pass.
    Table.Last();
    EXPECT_TRUE(Table.BookmarkValid(mark));
    Table.GotoBookmark(mark);
    EXPECT_EQ(Table.Fields(0).AsInteger(), 3);
    // Removing IDs 1 and 2 moved ID 3 from record number 3 to number 1, so a bookmark can't be a
    // plain record number.
    EXPECT_EQ(Table.RecNo(), 1);

    // GotoBookmark made the marked record current, so this deletes the very record the bookmark
    // stands for.
    Table.Delete();
    EXPECT_FALSE(Table.BookmarkValid(mark));
    EXPECT_EQ(ErrorOf<EDatabaseError>([&] { Table.GotoBookmark(mark); }), QStringLiteral("Record not found"));
    // Empties the caller's variable; an empty bookmark counts as not valid instead of raising.
    Table.FreeBookmark(mark);
    EXPECT_TRUE(mark.IsEmpty());
    EXPECT_FALSE(Table.BookmarkValid(mark));

    // A bookmark does not survive closing: records are gone.
    Table.First();
    TBookmark other = Table.GetBookmark();
    Table.Close();
    EXPECT_FALSE(Table.BookmarkValid(other));
}

TEST_F(DataSetTest, ControlsCounterNests) {
    EXPECT_FALSE(Table.ControlsDisabled());
    Table.DisableControls();
    Table.DisableControls();
    Table.EnableControls();
    // Two disables and one enable leave a count of one, so controls are still disabled.
    EXPECT_TRUE(Table.ControlsDisabled());
    Table.EnableControls();
    EXPECT_FALSE(Table.ControlsDisabled());
    Table.EnableControls(); // unbalanced enable stays at zero
    // If the extra enable had taken the count to -1, this call would only bring it back to 0 and
    // controls would read as enabled.
    Table.DisableControls();
    EXPECT_TRUE(Table.ControlsDisabled());
}

TEST_F(DataSetTest, FieldsChangeOnlyWhileClosedAndCloseDropsRecords) {
    Fill(Table, 1, 2);
    EXPECT_EQ(ErrorOf<EDatabaseError>([&] { Table.AddField(ftInteger, QStringLiteral("X")); }),
              QStringLiteral("Cannot add a field on an open dataset"));
    EXPECT_FALSE(ErrorOf<EDatabaseError>([&] { Table.ClearFields(); }).isEmpty());
    Table.Close();
    EXPECT_FALSE(Table.Active());
    EXPECT_EQ(Table.RecordCount(), 0);
    // Close dropped the records but kept the fields, so the table opens again without AddField and
    // is empty.
    Table.SetActive(true);
    EXPECT_TRUE(Table.IsEmpty());
    Table.Close();
    Table.ClearFields();
    EXPECT_EQ(Table.FieldCount(), 0);
    EXPECT_EQ(ErrorOf<EDatabaseError>([&] { Table.Open(); }),
              QStringLiteral("Cannot open dataset 'Packet': it has no fields"));
}

TEST(DataSet, OpensFromFieldDefinitions) {
    TMemTable table;
    table.FieldDefs().Add(QStringLiteral("A"), ftLargeint);
    table.FieldDefs().Add(QStringLiteral("B"), ftWideString, 30);
    EXPECT_EQ(table.FieldDefs().Count(), 2);
    // No field was added by hand, so the two fields come from the definitions, with their type and
    // size.
    table.CreateDataSet();
    ASSERT_EQ(table.FieldCount(), 2);
    EXPECT_EQ(table.Fields(1).DataType(), ftWideString);
    EXPECT_EQ(table.Fields(1).Size(), 30);
    table.Close();
    // Fields and definitions are separate lists. Both are emptied, so that the next Open has only
    // the definition of C to work from.
    table.ClearFields();
    table.FieldDefs().Clear();
    EXPECT_EQ(table.FieldDefs().Count(), 0);

    // A type without a field class is refused when the field is made.
    table.FieldDefs().Add(QStringLiteral("C"), ftADT);
    EXPECT_EQ(ErrorOf<EDatabaseError>([&] { table.Open(); }),
              QStringLiteral("Field type ftADT of field 'C' is not supported"));
    // A refused Open leaves the table closed.
    EXPECT_FALSE(table.Active());
}

TEST(DataSet, BulkAppendChecksShapeAndState) {
    TMemTable table;
    table.AddField(ftInteger, QStringLiteral("A"));
    table.AddField(ftWideString, QStringLiteral("B"));
    table.Open();
    std::vector<QVariant> row{QVariant(1), QVariant(QStringLiteral("x"))};
    table.AppendRecordValues(row);
    EXPECT_EQ(table.RecNo(), 1); // the first record becomes current
    // NullValue(1) supplies the null that belongs to field 1, so the row still has one value for
    // each field.
    std::vector<QVariant> second{QVariant(2), table.NullValue(1)};
    table.AppendRecordValues(second);
    // Unlike Append and Post, adding a row this way leaves the cursor where it was once there is a
    // current record.
    EXPECT_EQ(table.RecNo(), 1);
    table.Last();
    EXPECT_EQ(table.Fields(0).AsInteger(), 2);
    EXPECT_TRUE(table.Fields(1).IsNull());
    std::vector<QVariant> shortRow{QVariant(3)};
    EXPECT_EQ(ErrorOf<EDatabaseError>([&] { table.AppendRecordValues(shortRow); }),
              QStringLiteral("Record has 1 values for 2 fields"));
    table.Append();
    // The row has the right number of values, so its shape gives no ground for an error; what
    // differs is the append still pending.
    std::vector<QVariant> third{QVariant(3), QVariant(QStringLiteral("y"))};
    EXPECT_FALSE(ErrorOf<EDatabaseError>([&] { table.AppendRecordValues(third); }).isEmpty());
}

} // namespace
} // namespace kolvane
