// The stream read a slice at a time: the same rows, and the same error at the same place, as
// reading it whole.
#include "common/dataset/dataset_stream.h"
#include "tests/support/damaged_bytes.h"
#include "tests/support/error_of.h"

#include <gtest/gtest.h>

#include <random>

using namespace kolvane;
using kolvane::testsupport::Damaged;
using kolvane::testsupport::ErrorOf;

namespace {

// Fills fields by chance, and one left unset stays NULL: the name in about one row of four, the
// amount in one of three, the blob in one of two. A blob that is set has 0 to 4 bytes, so empty
// and NULL both occur.
QByteArray SampleStream(int aRows, std::mt19937& aRandom) {
    TMemTable table(QStringLiteral("t"));
    table.AddField(ftInteger, QStringLiteral("id"));
    table.AddField(ftWideString, QStringLiteral("name"), 20);
    table.AddField(ftFMTBcd, QStringLiteral("amount"), 2);
    table.AddField(ftBlob, QStringLiteral("data"));
    table.CreateDataSet();
    for (int r = 0; r < aRows; ++r) {
        table.Append();
        table.Fields(0).SetAsInteger(r);
        if (aRandom() % 4 != 0)
            table.Fields(1).SetAsString(QStringLiteral("nome %1 ç").arg(aRandom() % 1000));
        if (aRandom() % 3 != 0)
            table.Fields(2).SetAsString(QStringLiteral("%1.%2").arg(aRandom() % 100000).arg(aRandom() % 100));
        if (aRandom() % 2 != 0)
            table.Fields(3).SetAsVariant(QByteArray(int(aRandom() % 5), 'x'));
        table.Post();
    }
    return WriteDataSetStream(table);
}

// Every record's values as one text, in order.
QStringList Records(const TDataSet& aTable, int aFirst = 0) {
    // aFirst is the 0-based row to start at, which lets a caller take just the rows a slice has
    // added.
    QStringList records;
    for (int r = aFirst; r < aTable.RecordCount(); ++r) {
        QStringList cells;
        for (int c = 0; c < aTable.FieldCount(); ++c) {
            const QVariant& v = aTable.RecordValue(r, c);
            cells << (v.isNull() ? QStringLiteral("<null>") : v.toString());
        }
        records << cells.join(u'|');
    }
    return records;
}

TEST(DataSetStreamReader, SlicesGiveTheRowsOfTheWholeRead) {
    // The seed is fixed, so rows and slice sizes repeat from run to run.
    std::mt19937 random(7);
    for (const int rows : {0, 1, 2, 37, 500}) {
        SCOPED_TRACE(rows);
        const QByteArray bytes = SampleStream(rows, random);
        TMemTable whole;
        ReadDataSetStream(bytes, whole);

        TMemTable sliced;
        TDataSetStreamReader reader(bytes, sliced);
        // The row count and the fields are there once the reader is built, before the first
        // ReadRows.
        ASSERT_EQ(reader.RowCount(), rows);
        ASSERT_EQ(sliced.FieldCount(), whole.FieldCount());
        QStringList records;
        while (!reader.AtEnd()) {
            // Rows kept from one slice to the next, or dropped, as a reader of the rows may do.
            const int kept = sliced.RecordCount();
            // Asks for 1 to 40 rows, so the last slice may ask for more than are left. New rows
            // follow the kept ones, hence start at index kept.
            reader.ReadRows(1 + int(random() % 40));
            records << Records(sliced, kept);
            if (random() % 2 == 0)
                sliced.EmptyDataSet();
        }
        EXPECT_EQ(records, Records(whole));
        EXPECT_EQ(reader.RowsRead(), rows);
    }
}

TEST(DataSetStreamReader, FaultsRaiseTheWholeReadsErrorWhenTheirRowIsReached) {
    std::mt19937 random(11);
    const QByteArray good = SampleStream(300, random);
    // One byte short, one byte too many, and the right length with the second half overwritten.
    for (const QByteArray& bytes :
         {good.left(good.size() - 1), good + QByteArray("\0", 1),
          good.left(good.size() / 2) + QByteArray(good.size() - good.size() / 2, '\xff')}) {
        const QString expected = ErrorOf<EDatabaseError>([&] {
            TMemTable whole;
            ReadDataSetStream(bytes, whole);
        });
        // Without this, two reads that both raise nothing would compare as equal.
        ASSERT_FALSE(expected.isEmpty());
        TMemTable sliced;
        // The reader is built inside the lambda, so an error from its constructor counts as well.
        const QString actual = ErrorOf<EDatabaseError>([&] {
            TDataSetStreamReader reader(bytes, sliced);
            while (!reader.AtEnd())
                reader.ReadRows(16);
        });
        EXPECT_EQ(actual, expected);
        // As after a failed whole read: closed, without fields.
        EXPECT_FALSE(sliced.Active());
        EXPECT_EQ(sliced.FieldCount(), 0);
    }
}

// The check that goes through a stream without keeping its values finds what reading it finds, at
// the same place: random streams damaged at random places (a byte changed, the stream cut, bytes
// added) raise the whole read's error, and a good one passes and leaves the reader at its end.
TEST(DataSetStreamReader, CheckingWithoutValuesFindsWhatReadingFinds) {
    std::mt19937 random(13);
    for (int n = 0; n < 400; ++n) {
        SCOPED_TRACE(n);
        const QByteArray bytes = Damaged(SampleStream(1 + int(random() % 60), random), n, random);
        const QString expected = ErrorOf<EDatabaseError>([&] {
            TMemTable whole;
            ReadDataSetStream(bytes, whole);
        });
        TMemTable rows;
        const QString actual = ErrorOf<EDatabaseError>([&] {
            TDataSetStreamReader reader(bytes, rows);
            reader.CheckRows();
            EXPECT_TRUE(reader.AtEnd());
            EXPECT_EQ(rows.RecordCount(), 0) << "the check keeps no row";
        });
        EXPECT_EQ(actual, expected);
        if (n % 4 == 0) {
            EXPECT_TRUE(expected.isEmpty()) << expected.toStdString();
        }
    }
}

} // namespace
