/*
 * Checks the binary dataset stream from both ends: the bytes WriteDataSetStream makes of a table
 * and what ReadDataSetStream accepts or refuses. The round trips use a table that BuildAllTypes
 * fills from StreamTypes and Sample, and ExpectSameTable compares the result. Two tests pin the
 * layout byte by byte: magic, version and column count, then name, type and size of each column,
 * the row count, and the cells row by row, each led by a null flag. Damaged packets are cut from
 * real streams or put together with Forge, and mostly go through ReadError, which also checks that
 * a failed read leaves the table closed and without columns.
 */
#include "common/core/u_Consts.h"
#include "common/dataset/dataset_stream.h"

#include <QDataStream>
#include <QIODevice>
#include <gtest/gtest.h>

#include <random>

namespace kolvane {
namespace {

// Every type the stream carries, with a size where it means something.
const std::vector<std::pair<TFieldType, int>>& StreamTypes() {
    // Built once and handed out by reference. The size is a length for the text types and a number
    // of decimals for ftBCD and ftFMTBcd. ftVariant and ftDataSet are absent because the writer
    // refuses them. BuildAllTypes derives the columns from this list, so a type added here is
    // covered by the round trip, truncation and byte change tests as well.
    static const std::vector<std::pair<TFieldType, int>> types = {
        {ftString, 10},  {ftWideString, 60}, {ftFixedChar, 3}, {ftFixedWideChar, 3}, {ftMemo, 0},
        {ftWideMemo, 0}, {ftFmtMemo, 0},     {ftOraClob, 0},   {ftGuid, 38},         {ftSmallint, 0},
        {ftInteger, 0},  {ftShortint, 0},    {ftWord, 0},      {ftByte, 0},          {ftLongWord, 0},
        {ftLargeint, 0}, {ftAutoInc, 0},     {ftBoolean, 0},   {ftFloat, 0},         {ftSingle, 0},
        {ftExtended, 0}, {ftBCD, 4},         {ftFMTBcd, 9},    {ftCurrency, 0},      {ftDate, 0},
        {ftTime, 0},     {ftDateTime, 0},    {ftTimeStamp, 0}, {ftOraTimeStamp, 0},  {ftBlob, 0},
        {ftGraphic, 0},  {ftStream, 0},      {ftBytes, 0},     {ftVarBytes, 0},      {ftTypedBinary, 0},
        {ftOraBlob, 0},  {ftParadoxOle, 0},  {ftDBaseOle, 0}};
    return types;
}

// Two values per storage kind: an ordinary one and an extreme one.
QVariant Sample(TFieldStorage aStorage, int aVariant) {
    // Variant 1 picks the extreme value, any other number the ordinary one.
    const bool edge = aVariant == 1;
    switch (aStorage) {
    case TFieldStorage::Int32:
        return edge ? QVariant(std::numeric_limits<int>::min()) : QVariant(-12345);
    case TFieldStorage::UInt32:
        return edge ? QVariant(std::numeric_limits<uint>::max()) : QVariant(7u);
    case TFieldStorage::Int64:
        // The ordinary value is 9007199254740993, one more than 2 to the power of 53, which a
        // double cannot hold.
        return edge ? QVariant(std::numeric_limits<qlonglong>::min()) : QVariant(qlonglong((1LL << 53) + 1));
    case TFieldStorage::Currency:
        // Currency is held as a whole number of ten-thousandths: -123456789 reads back as
        // -12345.6789.
        return edge ? QVariant(std::numeric_limits<qlonglong>::max()) : QVariant(qlonglong(-123456789));
    case TFieldStorage::Boolean:
        return QVariant(!edge);
    case TFieldStorage::Double:
        // Negative zero equals zero in a comparison, so ExpectSameTable looks at its sign bit
        // separately.
        return edge ? QVariant(-0.0) : QVariant(0.1 + 0.2);
    case TFieldStorage::Decimal:
        // The extreme has far more digits than a double or a 64-bit integer can carry, so it
        // survives only as text.
        return edge ? QVariant(QStringLiteral("-99999999999999999999999999999999.123456789"))
                    : QVariant(QStringLiteral("1234567890123.45"));
    case TFieldStorage::Date:
        return edge ? QVariant(QDate(1, 1, 1)) : QVariant(QDate(9999, 12, 31));
    case TFieldStorage::Time: // to the microsecond
        // The last and the first microsecond of a day: 23:59:59.999999 and 00:00:00.000001.
        return edge ? QVariant::fromValue(TMicroTime{UsecsPerDay - 1}) : QVariant::fromValue(TMicroTime{1});
    case TFieldStorage::DateTime: // before 1970, the extremes of the calendar and of the day
        // The second part counts microseconds since midnight: 20:17:40 is 73060 seconds, so
        // 73060000001 is one microsecond after it.
        return edge ? QVariant::fromValue(TMicroDateTime{QDate(1, 1, 1), 0})
                    : QVariant::fromValue(TMicroDateTime{QDate(1969, 7, 20), Q_INT64_C(73060000001)});
    case TFieldStorage::String:
        // The ordinary text holds a character outside the 16-bit range, which takes two UTF-16
        // units, and a zero character in the middle, where code looking for a terminator would
        // stop.
        return edge ? QVariant(QStringLiteral(""))
                    : QVariant(QStringLiteral("Ação ü € 日本 😀 \"quoted\" \\ \n tab\t nul") + QChar(0) +
                               QStringLiteral("end"));
    case TFieldStorage::Bytes:
        // The length 7 is given because the data begins with a zero byte: measured as a C string
        // it would be empty.
        return edge ? QVariant(QByteArray("")) : QVariant(QByteArray("\0\x01\x80\xff\r\n\0", 7));
    default:
        // A storage kind without a sample gives an invalid QVariant.
        return {};
    }
}

// All stream types, four rows: ordinary values, NULL everywhere, extreme values, and a
// row alternating NULL and value.
void BuildAllTypes(TMemTable& aTable) {
    // The column is named after its type without the leading ft, so ftCurrency gives C_Currency.
    // The round trip test looks its fields up by these names.
    for (const auto& [type, size] : StreamTypes())
        aTable.AddField(type, QStringLiteral("C_") + FieldTypeName(type).mid(2), size);
    aTable.Open();
    for (int row = 0; row < 4; ++row) {
        std::vector<QVariant> values;
        for (int c = 0; c < aTable.FieldCount(); ++c) {
            // In the last row the even columns are NULL and the odd ones hold the ordinary value,
            // so cells with and without a value stand next to each other.
            const bool null = row == 1 || (row == 3 && c % 2 == 0);
            // NULLs come from the table itself and so carry the type of their column, which
            // ExpectSameTable compares.
            values.push_back(null ? aTable.NullValue(c)
                                  : Sample(aTable.Fields(c).Storage(), row == 2 ? 1 : 0));
        }
        aTable.AppendRecordValues(values);
    }
}

// Compares the columns first and then each cell by null state, type and value. The two counts are
// asserted because the loops index both tables by the expected ones; a mismatch returns from here,
// not from the calling test.
void ExpectSameTable(const TDataSet& aExpected, const TDataSet& aActual) {
    ASSERT_EQ(aActual.FieldCount(), aExpected.FieldCount());
    ASSERT_EQ(aActual.RecordCount(), aExpected.RecordCount());
    for (int c = 0; c < aExpected.FieldCount(); ++c) {
        EXPECT_EQ(aActual.Fields(c).FieldName(), aExpected.Fields(c).FieldName());
        EXPECT_EQ(aActual.Fields(c).DataType(), aExpected.Fields(c).DataType());
        EXPECT_EQ(aActual.Fields(c).Size(), aExpected.Fields(c).Size());
    }
    for (int r = 0; r < aExpected.RecordCount(); ++r) {
        for (int c = 0; c < aExpected.FieldCount(); ++c) {
            SCOPED_TRACE(
                QStringLiteral("row %1, %2").arg(r).arg(aExpected.Fields(c).FieldName()).toStdString());
            const QVariant& e = aExpected.RecordValue(r, c);
            const QVariant& a = aActual.RecordValue(r, c);
            EXPECT_EQ(a.isNull(), e.isNull());
            EXPECT_EQ(a.metaType(), e.metaType());
            EXPECT_EQ(a, e);
            // -0.0 == 0.0 is true, so the comparison above would not notice a lost sign.
            if (e.metaType().id() == QMetaType::Double && !e.isNull()) {
                EXPECT_EQ(std::signbit(a.toDouble()), std::signbit(e.toDouble()));
            }
            // Two date-times can be the same instant in different zones and still compare equal,
            // so the UTC mark is checked on its own.
            if (e.metaType().id() == QMetaType::QDateTime && !e.isNull()) {
                EXPECT_EQ(a.toDateTime().timeSpec(), Qt::UTC);
            }
        }
    }
}

// Returns the message of the failed read, or an empty text if the read succeeded, so comparing
// with an expected message also catches a packet that was wrongly accepted. Exceptions of other
// types are not caught and fail the test.
QString ReadError(const QByteArray& aBytes, const TPacketLimits& aLimits = {}) {
    TMemTable table;
    // Gives the failed read something to clear; on an empty table the check for zero columns would
    // prove nothing.
    table.AddField(ftInteger, QStringLiteral("OLD"));
    try {
        ReadDataSetStream(aBytes, table, aLimits);
    } catch (const EDatabaseError& e) {
        // A failed read leaves nothing half-loaded behind.
        EXPECT_FALSE(table.Active());
        EXPECT_EQ(table.FieldCount(), 0);
        return e.Message();
    }
    return {};
}

// Hand-made streams for forged headers.
struct Forge {
    // The version fixes how QDataStream encodes its values, so the bytes do not change with the Qt
    // release.
    Forge() : Out(&Bytes, QIODevice::WriteOnly) { Out.setVersion(QDataStream::Qt_6_4); }
    // Writes the right magic and version and takes the column count unchecked, so that counts such
    // as 0 or -1 can be forged.
    Forge& Header(qint32 aColumns) {
        Out << DataSetStreamMagic << qint32(KOLVANE_BIN_FORMAT_VERSION) << aColumns;
        return *this;
    }
    // QDataStream writes a string as its length in bytes followed by UTF-16, which is how the
    // stream holds a name: A becomes 00000002 0041. Nothing is checked here either.
    Forge& Column(const QString& aName, qint32 aType, qint32 aSize = 0) {
        Out << aName << aType << aSize;
        return *this;
    }
    // The argument's type decides how many bytes are written, hence the casts at the calls:
    // quint8(1) is one byte, qint32(1) is four.
    template <typename T> Forge& Put(T aValue) {
        Out << aValue;
        return *this;
    }
    // Adds the bytes as they are. Streaming the QByteArray with << would put a length in front.
    Forge& Raw(const QByteArray& aBytes) {
        Out.writeRawData(aBytes.constData(), static_cast<int>(aBytes.size()));
        return *this;
    }
    QByteArray Bytes;
    // Has to be declared after Bytes: members are built in this order, and the stream opens Bytes
    // for writing in its constructor.
    QDataStream Out;
};

// Writes, reads and compares the whole table, then looks at single values through the fields, and
// finally writes the table again to see that nothing was lost or reordered.
TEST(DataSetStream, RoundTripsEveryTypeAndNulls) {
    TMemTable source;
    BuildAllTypes(source);
    const QByteArray bytes = WriteDataSetStream(source);

    TMemTable target;
    target.AddField(ftInteger, QStringLiteral("OLD")); // replaced by the stream's columns
    ReadDataSetStream(bytes, target);
    ExpectSameTable(source, target);
    EXPECT_TRUE(target.Active());
    EXPECT_EQ(target.RecNo(), 1);

    // The decoded values read back through the fields as they were written.
    target.SetRecNo(1);
    // The lower-case name shows that fields are found whatever the case; the column is called
    // C_FMTBcd.
    EXPECT_EQ(target.FieldByName(QStringLiteral("c_fmtbcd")).AsString(), QStringLiteral("1234567890123.45"));
    EXPECT_EQ(target.FieldByName(QStringLiteral("C_Currency")).AsString(), QStringLiteral("-12345.6789"));
    EXPECT_EQ(target.FieldByName(QStringLiteral("C_Time")).AsMicroTime(), TMicroTime{1});
    EXPECT_EQ(target.FieldByName(QStringLiteral("C_DateTime")).AsString(),
              QStringLiteral("1969-07-20 20:17:40.000001"));
    // Record 3 is the row of extremes, where the time is the last microsecond of the day.
    target.SetRecNo(3);
    EXPECT_EQ(target.FieldByName(QStringLiteral("C_Time")).AsString(), QStringLiteral("23:59:59.999999"));
    target.SetRecNo(1);
    // Record 2 is the row in which BuildAllTypes made each value NULL.
    target.SetRecNo(2);
    for (int c = 0; c < target.FieldCount(); ++c)
        EXPECT_TRUE(target.Fields(c).IsNull()) << target.Fields(c).FieldName().toStdString();

    // Writing what was read gives the same bytes.
    EXPECT_EQ(WriteDataSetStream(target), bytes);
}

TEST(DataSetStream, EmptyTextAndBlobStayEmptyAndNullStaysNull) {
    // Drivers hand out an empty BLOB or text as a null QByteArray / QString inside a value
    // that is not NULL; it must arrive as an empty value, and a NULL as NULL.
    TMemTable source;
    source.AddField(ftBlob, QStringLiteral("B"));
    source.AddField(ftWideMemo, QStringLiteral("T"));
    // A decimal column with an ordinary value beside the two under test; the loop over the target
    // below leaves it out.
    source.AddField(ftFMTBcd, QStringLiteral("N"), 2);
    source.Open();
    std::vector<QVariant> empty = {QVariant(QByteArray()), QVariant(QString()),
                                   QVariant(QStringLiteral("1.5"))};
    // Guards the premise of the test: in Qt 6 a QVariant holding a null QByteArray is itself not
    // null. If that changed, the first row would be an ordinary NULL row.
    ASSERT_FALSE(empty[0].isNull());
    source.AppendRecordValues(empty);
    std::vector<QVariant> nulls = {source.NullValue(0), source.NullValue(1), source.NullValue(2)};
    source.AppendRecordValues(nulls);

    TMemTable target;
    ReadDataSetStream(WriteDataSetStream(source), target);
    ASSERT_EQ(target.RecordCount(), 2);
    for (int c = 0; c < 2; ++c) {
        const QVariant& value = target.RecordValue(0, c);
        EXPECT_FALSE(value.isNull()) << c;
        // The value must also keep its type: bytes stay bytes and text stays text even when there
        // is nothing in them.
        EXPECT_EQ(value.metaType(), source.RecordValue(0, c).metaType()) << c;
        // Non-null inside too: database drivers bind a null QByteArray / QString as NULL.
        if (c == 0) {
            EXPECT_TRUE(value.toByteArray().isEmpty());
            EXPECT_FALSE(value.toByteArray().isNull());
        } else {
            EXPECT_TRUE(value.toString().isEmpty());
            EXPECT_FALSE(value.toString().isNull());
        }
        EXPECT_TRUE(target.RecordValue(1, c).isNull()) << c;
    }
}

// With a row count of zero the stream consists of its header and column list, which is enough to
// open the target with names, types and sizes.
TEST(DataSetStream, EmptyTableKeepsItsColumns) {
    TMemTable source;
    source.AddField(ftWideString, QStringLiteral("Nome"), 60);
    source.AddField(ftFMTBcd, QStringLiteral("Valor"), 2);
    source.Open();
    TMemTable target;
    ReadDataSetStream(WriteDataSetStream(source), target);
    EXPECT_TRUE(target.Active());
    EXPECT_TRUE(target.IsEmpty());
    ASSERT_EQ(target.FieldCount(), 2);
    EXPECT_EQ(target.Fields(0).FieldName(), QStringLiteral("Nome"));
    EXPECT_EQ(target.Fields(0).Size(), 60);
    EXPECT_EQ(target.Fields(1).DataType(), ftFMTBcd);
}

TEST(DataSetStream, LayoutIsTheDocumentedOne) {
    TMemTable source;
    source.AddField(ftInteger, QStringLiteral("A"));
    source.AddField(ftWideString, QStringLiteral("B"), 5);
    source.Open();
    std::vector<QVariant> row1{QVariant(5), QVariant(QStringLiteral("é"))};
    std::vector<QVariant> row2{source.NullValue(0), QVariant(QStringLiteral(""))};
    source.AppendRecordValues(row1);
    source.AppendRecordValues(row2);
    // Each column is its name length in bytes, the name in UTF-16, the type and the size: 00000018
    // is 24, ftWideString, with size 5. A cell starts with 01 for a value or 00 for NULL, and
    // after 00 no value bytes follow. So the second row is 00 for the NULL integer, then 01 and a
    // length of zero for the empty text.
    const QByteArray expected = QByteArray::fromHex("4b564453" // magic
                                                    "00000002" // version
                                                    "00000002" // columns
                                                    "00000002"
                                                    "0041"
                                                    "00000003"
                                                    "00000000"
                                                    "00000002"
                                                    "0042"
                                                    "00000018"
                                                    "00000005"
                                                    "00000002" // rows
                                                    "01"
                                                    "00000005"
                                                    "01"
                                                    "00000002"
                                                    "00e9"
                                                    "00"
                                                    "01"
                                                    "00000000");
    ASSERT_EQ(KOLVANE_BIN_FORMAT_VERSION, 2) << "a new layout needs a new expected text here";
    // Compared as hex so that a failure can be read against the text above.
    EXPECT_EQ(WriteDataSetStream(source).toHex(), expected.toHex());
}

TEST(DataSetStream, DateTimesAndTimesTravelToTheMicrosecond) {
    TMemTable source;
    source.AddField(ftDateTime, QStringLiteral("A"));
    source.AddField(ftTime, QStringLiteral("B"));
    source.Open();
    // A value loaded in Qt's own types (milliseconds) is carried as well.
    std::vector<QVariant> row1{
        QVariant::fromValue(TMicroDateTime{QDate(2026, 12, 14), Q_INT64_C(35796584534)}),
        QVariant::fromValue(TMicroTime{UsecsPerDay - 1})};
    // Midnight plus 7 ms, given in Qt's own types; it must reach the stream as 7000 microseconds.
    std::vector<QVariant> row2{QVariant(QDateTime(QDate(2026, 12, 14), QTime(0, 0, 0, 7), Qt::UTC)),
                               QVariant(QTime(0, 0, 0, 7))};
    source.AppendRecordValues(row1);
    source.AppendRecordValues(row2);
    // A date-time takes 16 bytes, the day and the microseconds since midnight as two 64-bit
    // numbers; a time is the second of these alone. The high byte comes first.
    const QByteArray expected = QByteArray::fromHex("4b564453"
                                                    "00000002" // version
                                                    "00000002"
                                                    "00000002"
                                                    "0041"
                                                    "0000000b" // ftDateTime
                                                    "00000000"
                                                    "00000002"
                                                    "0042"
                                                    "0000000a" // ftTime
                                                    "00000000"
                                                    "00000002"
                                                    "01"
                                                    "0000000000258ecd" // Julian day of 2026-12-14
                                                    "0000000855a48856" // 09:56:36.584534 in µs
                                                    "01"
                                                    "000000141dd75fff" // 23:59:59.999999 in µs
                                                    "01"
                                                    "0000000000258ecd"
                                                    "0000000000001b58" // 7 ms
                                                    "01"
                                                    "0000000000001b58");
    const QByteArray bytes = WriteDataSetStream(source);
    EXPECT_EQ(bytes.toHex(), expected.toHex());
    TMemTable target;
    ReadDataSetStream(bytes, target);
    EXPECT_EQ(target.Fields(0).AsString(), QStringLiteral("2026-12-14 09:56:36.584534"));
    EXPECT_EQ(target.Fields(1).AsString(), QStringLiteral("23:59:59.999999"));
    // Readers of Qt's types get the milliseconds, cut, never rounded into the next second or day.
    EXPECT_EQ(target.Fields(0).AsDateTime(), QDateTime(QDate(2026, 12, 14), QTime(9, 56, 36, 584), Qt::UTC));
    // 23:59:59.999999 must give 999 ms. Rounding would reach midnight, which a QTime can only show
    // as 00:00.
    EXPECT_EQ(target.Fields(1).AsTime(), QTime(23, 59, 59, 999));
    target.Next();
    // The milliseconds of the second row come back through the microsecond accessors, 7 ms as
    // 7000.
    EXPECT_EQ(target.Fields(0).AsMicroDateTime(), (TMicroDateTime{QDate(2026, 12, 14), 7000}));
    EXPECT_EQ(target.Fields(1).AsMicroTime(), TMicroTime{7000});
}

// Covers a table that has a column but was never opened, and the two types the stream has no form
// for.
TEST(DataSetStream, WriterRefusesWhatItCannotCarry) {
    TMemTable closed;
    closed.AddField(ftInteger, QStringLiteral("A"));
    EXPECT_THROW(WriteDataSetStream(closed), EDatabaseError);

    // The refused column comes second, so the writer has to look beyond the first one, and the
    // message has to name X. The table has no rows: the type alone is reason enough.
    for (TFieldType type : {ftVariant, ftDataSet}) {
        TMemTable table;
        table.AddField(ftInteger, QStringLiteral("A"));
        table.AddField(type, QStringLiteral("X"));
        table.Open();
        try {
            WriteDataSetStream(table);
            ADD_FAILURE() << "no error for " << FieldTypeName(type).toStdString();
        } catch (const EDatabaseError& e) {
            EXPECT_EQ(e.Message(),
                      QStringLiteral("Field 'X' of type %1 cannot be written to a binary dataset stream")
                          .arg(FieldTypeName(type)));
        }
    }
}

// Cuts the stream after each possible number of bytes, from none to one short of the end. The
// complete stream is left out because it is valid. Accepting a shortened one would make ReadError
// return an empty text, which fails the check for the prefix as well.
TEST(DataSetStream, EveryTruncationFailsCleanly) {
    TMemTable source;
    BuildAllTypes(source);
    const QByteArray bytes = WriteDataSetStream(source);
    for (qsizetype n = 0; n < bytes.size(); ++n) {
        const QString error = ReadError(bytes.left(n));
        ASSERT_TRUE(error.startsWith(u"Invalid binary dataset stream: ")) << n << ": " << error.toStdString();
    }
}

TEST(DataSetStream, RowAndCellLimitsRefuseAPacketBeforeItsRowsAreRead) {
    // 50 rows of 4 columns, every value NULL: the cheapest cells to send, the dearest to hold.
    TMemTable source;
    for (int c = 0; c < 4; ++c)
        source.AddField(ftWideString, QStringLiteral("c%1").arg(c), 10);
    source.CreateDataSet();
    for (int r = 0; r < 50; ++r) {
        // A record posted without setting a value has NULL in each field.
        source.Append();
        source.Post();
    }
    const QByteArray bytes = WriteDataSetStream(source);
    // A limit of 0 means none. Limits are inclusive: the stream has 50 rows and 50 * 4 = 200
    // values, so 50 and 200 let it through while 49 or 199 refuse it. In the last case the row
    // count is well within its limit and the values alone decide.
    struct TCase {
        TPacketLimits Limits;
        const char* Error; // empty: read
    } cases[] = {
        {{0, 0}, ""},
        {{50, 200}, ""},
        {{49, 0}, "Packet too large: 50 rows, at most 49 are accepted"},
        {{0, 199}, "Packet too large: 50 rows of 4 columns, at most 199 values are accepted"},
        {{1000, 100}, "Packet too large: 50 rows of 4 columns, at most 100 values are accepted"},
    };
    for (const TCase& c : cases) {
        EXPECT_EQ(ReadError(bytes, c.Limits), QString::fromUtf8(c.Error))
            << c.Limits.MaxRows << " / " << c.Limits.MaxCells;
    }
    TMemTable read;
    // Reads once more outside ReadError, which returns no table, to see that a packet exactly at
    // both limits arrives complete.
    ReadDataSetStream(bytes, read, {50, 200});
    EXPECT_EQ(read.RecordCount(), 50);
}

// A stream has to end with its last cell. Two streams in a row are not read one after the other:
// the whole second copy counts as trailing bytes.
TEST(DataSetStream, TrailingBytesAreRefused) {
    TMemTable source;
    BuildAllTypes(source);
    const QByteArray bytes = WriteDataSetStream(source);
    EXPECT_EQ(ReadError(bytes + '\0'), QStringLiteral("Invalid binary dataset stream: 1 trailing bytes"));
    EXPECT_EQ(ReadError(bytes + bytes),
              QStringLiteral("Invalid binary dataset stream: %1 trailing bytes").arg(bytes.size()));
}

TEST(DataSetStream, ForgedHeadersAndValuesAreRefused) {
    const QString p = QStringLiteral("Invalid binary dataset stream: ");
    // The message is the part after the common prefix p, which the loop at the end puts in front.
    struct Case {
        const char* what;
        QByteArray bytes;
        const char* message;
    };
    // One ftInteger column and one row, with the null flag left to the caller.
    auto oneInt = [](quint8 aFlag, const QByteArray& aValue) {
        // Bytes is copied into the result, so it outlives the temporary Forge it was built in.
        return Forge()
            .Header(1)
            .Column(QStringLiteral("A"), ftInteger)
            .Put(qint32(1))
            .Put(aFlag)
            .Raw(aValue)
            .Bytes;
    };
    // Like oneInt, but with the column type free and the flag set to 1, so that aValue is read as
    // the cell's content.
    auto oneCell = [](TFieldType aType, const QByteArray& aValue) {
        return Forge()
            .Header(1)
            .Column(QStringLiteral("A"), aType)
            .Put(qint32(1))
            .Put(quint8(1))
            .Raw(aValue)
            .Bytes;
    };
    Forge wrongMagic;
    // Differs from the real tag by one in the last byte. Header() cannot be used here or for the
    // two versions below, because it writes the correct magic and version.
    wrongMagic.Put(quint32(0x4B564454)).Put(qint32(1)).Put(qint32(1));
    Forge wrongVersion;
    wrongVersion.Put(DataSetStreamMagic).Put(qint32(KOLVANE_BIN_FORMAT_VERSION + 1)).Put(qint32(1));
    // The millisecond layout of the builds before: refused, never read as this one.
    Forge oldLayout;
    oldLayout.Put(DataSetStreamMagic).Put(qint32(1)).Put(qint32(1));
    // Many cases sit just beyond a limit: 4097 columns, a name of 1025 characters, which is 2050
    // bytes, or a time of 0x141dd76000 microseconds, exactly 24 hours and one more than the last
    // valid value. 4000 columns are within range, so that case gets as far as the second column's
    // name. The length 0x7FFFFFF0 is even, so it is refused for exceeding the data and not for
    // being odd. The length 0xFFFFFFFF is how QDataStream marks a null string.
    const std::vector<Case> cases = {
        {"empty", QByteArray(), "truncated at the header"},
        {"magic", wrongMagic.Bytes, "wrong magic tag"},
        {"version", wrongVersion.Bytes, "format version 3, expected 2"},
        {"old layout", oldLayout.Bytes, "format version 1, expected 2"},
        {"no columns", Forge().Header(0).Put(qint32(0)).Bytes, "column count 0 out of range"},
        {"negative columns", Forge().Header(-1).Bytes, "column count -1 out of range"},
        {"too many columns", Forge().Header(MaxStreamColumns + 1).Bytes, "column count 4097 out of range"},
        {"columns beyond data", Forge().Header(4000).Column(QStringLiteral("A"), ftInteger).Bytes,
         "truncated at a column name"},
        {"name length beyond data", Forge().Header(1).Put(quint32(0x7FFFFFF0)).Bytes,
         "invalid column name length 2147483632"},
        {"null name", Forge().Header(1).Put(quint32(0xFFFFFFFF)).Bytes,
         "invalid column name length 4294967295"},
        {"odd name length", Forge().Header(1).Put(quint32(3)).Raw("abc").Put(qint32(3)).Put(qint32(0)).Bytes,
         "invalid column name length 3"},
        {"name too long", Forge().Header(1).Column(QString(MaxStreamNameLength + 1, u'x'), ftInteger).Bytes,
         "invalid column name length 2050"},
        {"unknown type", Forge().Header(1).Column(QStringLiteral("A"), 52).Put(qint32(0)).Bytes,
         "column 1 has invalid type 52"},
        {"negative type", Forge().Header(1).Column(QStringLiteral("A"), -1).Put(qint32(0)).Bytes,
         "column 1 has invalid type -1"},
        {"ftUnknown", Forge().Header(1).Column(QStringLiteral("A"), ftUnknown).Put(qint32(0)).Bytes,
         "column 1 has invalid type 0"},
        {"ftVariant", Forge().Header(1).Column(QStringLiteral("A"), ftVariant).Put(qint32(0)).Bytes,
         "column 1 has invalid type 32"},
        {"ftDataSet", Forge().Header(1).Column(QStringLiteral("A"), ftDataSet).Put(qint32(0)).Bytes,
         "column 1 has invalid type 29"},
        {"negative size", Forge().Header(1).Column(QStringLiteral("A"), ftInteger, -1).Put(qint32(0)).Bytes,
         "column 1 has invalid size -1"},
        {"negative rows", Forge().Header(1).Column(QStringLiteral("A"), ftInteger).Put(qint32(-1)).Bytes,
         "row count -1 exceeds the data"},
        {"rows beyond data",
         Forge()
             .Header(2)
             .Column(QStringLiteral("A"), ftInteger)
             .Column(QStringLiteral("B"), ftInteger)
             .Put(qint32(0x7FFFFFFF))
             .Put(quint8(0))
             .Put(quint8(0))
             .Bytes,
         "row count 2147483647 exceeds the data"},
        {"null flag 2", oneInt(2, QByteArray()), "invalid null flag 2 in row 1, column 1"},
        {"boolean 2", oneCell(ftBoolean, QByteArray("\x02", 1)), "invalid boolean in row 1, column 1"},
        {"time of 24 h", oneCell(ftTime, QByteArray::fromHex("000000141dd76000")),
         "invalid time in row 1, column 1"},
        {"negative time", oneCell(ftTime, QByteArray::fromHex("ffffffffffffffff")),
         "invalid time in row 1, column 1"},
        {"date-time of 24 h", oneCell(ftDateTime, QByteArray::fromHex("00000000002588c5000000141dd76000")),
         "invalid date-time in row 1, column 1"},
        {"date-time day out of range",
         oneCell(ftDateTime, QByteArray::fromHex("7fffffffffffffff0000000000000000")),
         "invalid date-time in row 1, column 1"},
        {"time truncated", oneCell(ftTime, QByteArray::fromHex("00000000")), "truncated at the value"},
        {"date out of range", oneCell(ftDate, QByteArray::fromHex("7fffffffffffffff")),
         "invalid date in row 1, column 1"},
        {"decimal text", oneCell(ftFMTBcd, QByteArray::fromHex("00000006") + QByteArray("\0a\0b\0c", 6)),
         "invalid decimal in row 1, column 1"},
        {"string length beyond data", oneCell(ftWideMemo, QByteArray::fromHex("7ffffff0") + "ab"),
         "invalid string length 2147483632"},
        {"odd string length", oneCell(ftWideMemo, QByteArray::fromHex("00000001") + "a"),
         "invalid string length 1"},
        {"null string", oneCell(ftWideMemo, QByteArray::fromHex("ffffffff")),
         "invalid string length 4294967295"},
        {"blob length beyond data", oneCell(ftBlob, QByteArray::fromHex("00100000") + "abc"),
         "invalid byte array length 1048576"},
        {"value truncated", oneCell(ftLargeint, QByteArray::fromHex("000000")), "truncated at the value"},
    };
    // Expectations rather than assertions, so one failing case does not hide the others. ReadError
    // also checks for each of them that the table was cleared.
    for (const Case& c : cases)
        EXPECT_EQ(ReadError(c.bytes), p + QLatin1String(c.message)) << c.what;
}

// Random byte changes never crash the reader or leave a half-loaded table: the stream
// either still decodes (the change hit a value) or fails with the stream error.
TEST(DataSetStream, FlippedBytesFailCleanly) {
    TMemTable source;
    BuildAllTypes(source);
    const QByteArray bytes = WriteDataSetStream(source);
    // The fixed seed repeats the same changes in each run. The standard defines the generator's
    // sequence but not that of the distributions, so another standard library may change other
    // bytes.
    std::mt19937 random(20240305);
    std::uniform_int_distribution<qsizetype> position(0, bytes.size() - 1);
    std::uniform_int_distribution<int> byte(0, 255), count(1, 4);
    int failures = 0, decoded = 0;
    for (int i = 0; i < 3000; ++i) {
        QByteArray mutated = bytes;
        // Changes one to four bytes. A position can come up twice, and a byte can be replaced by
        // itself, so the copy may even equal the original; it then simply decodes.
        for (int k = count(random); k > 0; --k)
            mutated[position(random)] = static_cast<char>(byte(random));
        TMemTable table;
        try {
            ReadDataSetStream(mutated, table);
            // Counted right after the read, so an exception from it goes to failures instead.
            ++decoded;
            // A stream that decodes must give an open table with at least one column, since a
            // column count of zero is refused.
            ASSERT_TRUE(table.Active());
            ASSERT_GT(table.FieldCount(), 0);
            EXPECT_EQ(WriteDataSetStream(table), mutated); // the layout is canonical: decoded means all of it
        } catch (const EDatabaseError& e) {
            ++failures;
            ASSERT_TRUE(e.Message().startsWith(u"Invalid binary dataset stream: "))
                << e.Message().toStdString();
            // Being closed is the sign that no half-loaded rows were left behind.
            ASSERT_FALSE(table.Active());
        }
    }
    // Both outcomes have to occur. If each change failed, or none did, one branch of the loop
    // would never have been tested.
    EXPECT_GT(failures, 0);
    EXPECT_GT(decoded, 0);
    // A changed magic tag is always caught.
    for (int k = 0; k < 4; ++k) {
        QByteArray mutated = bytes;
        // Flipping a bit is certain to change the byte, unlike writing a random one. The four
        // positions are those of the magic tag at the start of the stream.
        mutated[k] = static_cast<char>(mutated[k] ^ 0x20);
        EXPECT_EQ(ReadError(mutated), QStringLiteral("Invalid binary dataset stream: wrong magic tag"));
    }
}

} // namespace
} // namespace kolvane
