// The stream decoded once into columns against the reader that builds a QVariant per cell, kept as
// the reference: random packets of every type the stream carries and every class of value (NULLs,
// empty texts and BLOBs, a NUL character in a text, emoji and lone surrogates, a text opening with
// a byte-order mark, NaN, -0 and the infinities, the integer limits, decimals of 38 digits,
// currency, dates far from today, times and date-times to the microsecond) give the same value,
// of the same type, cell by cell; damaged streams give the reference's error, and the columns
// built from a table give back that table's values.
#include "common/dataset/dataset_stream.h"
#include "common/dataset/packet_columns.h"
#include "tests/support/damaged_bytes.h"
#include "tests/support/error_of.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

using namespace kolvane;
using kolvane::testsupport::Damaged;
using kolvane::testsupport::ErrorOf;

namespace {

// Every field type the stream can carry.
std::vector<TFieldType> StreamTypes() {
    std::vector<TFieldType> types;
    for (int t = 0; t < FieldTypeCount; ++t) {
        const TFieldStorage s = FieldTypeStorage(TFieldType(t));
        if (s != TFieldStorage::None && s != TFieldStorage::DataSet && s != TFieldStorage::Variant)
            types.push_back(TFieldType(t));
    }
    return types;
}

// A cell as a text that tells its type and its exact value (a double by its bits).
std::string Describe(const QVariant& aValue) {
    std::string text = aValue.metaType().name() ? aValue.metaType().name() : "?";
    if (aValue.isNull())
        return text + ":NULL";
    if (aValue.metaType() == QMetaType::fromType<TMicroTime>())
        return text + ":" + std::to_string(aValue.value<TMicroTime>().Usecs);
    if (aValue.metaType() == QMetaType::fromType<TMicroDateTime>()) {
        const TMicroDateTime v = aValue.value<TMicroDateTime>();
        return text + ":" + std::to_string(v.Date.toJulianDay()) + "/" + std::to_string(v.Usecs);
    }
    switch (aValue.typeId()) {
    case QMetaType::Double:
        return text + ":" + std::to_string(std::bit_cast<quint64>(aValue.toDouble()));
    case QMetaType::QDate:
        return text + ":" + std::to_string(aValue.toDate().toJulianDay());
    case QMetaType::QByteArray:
        return text + ":" + aValue.toByteArray().toHex().toStdString() +
               (aValue.toByteArray().isNull() ? "(null)" : "");
    case QMetaType::QString: {
        const QString s = aValue.toString();
        return text + ":" +
               QByteArray(reinterpret_cast<const char*>(s.utf16()), s.size() * 2).toHex().toStdString() +
               (s.isNull() ? "(null)" : "");
    }
    default:
        return text + ":" + aValue.toString().toStdString();
    }
}

class TRandomPacket {
public:
    explicit TRandomPacket(quint32 aSeed) : FRandom(aSeed) {}

    // aRows rows of aTypes columns, about one NULL in five.
    std::unique_ptr<TMemTable> Make(const std::vector<TFieldType>& aTypes, int aRows) {
        auto table = std::make_unique<TMemTable>(QStringLiteral("p"));
        for (size_t c = 0; c < aTypes.size(); ++c)
            table->AddField(aTypes[c], QStringLiteral("c%1").arg(c), 10);
        table->Open();
        for (int r = 0; r < aRows; ++r) {
            std::vector<QVariant> row;
            for (int c = 0; c < table->FieldCount(); ++c)
                row.push_back(Pick(5) == 0 ? table->NullValue(c) : Value(table->Fields(c).Storage()));
            table->AppendRecordValues(row);
        }
        return table;
    }

private:
    int Pick(int aBound) { return int(FRandom() % unsigned(aBound)); }

    QVariant Value(TFieldStorage aStorage) {
        const double inf = std::numeric_limits<double>::infinity();
        switch (aStorage) {
        case TFieldStorage::Int32: {
            const int values[] = {0, -1, 1, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()};
            return QVariant(Pick(3) == 0 ? values[Pick(5)] : int(FRandom()));
        }
        case TFieldStorage::UInt32:
            return QVariant(uint(Pick(3) == 0 ? std::numeric_limits<uint>::max() : FRandom()));
        case TFieldStorage::Int64:
        case TFieldStorage::Currency: {
            const qlonglong values[] = {0, -1, std::numeric_limits<qlonglong>::min(),
                                        std::numeric_limits<qlonglong>::max()};
            return QVariant(Pick(3) == 0 ? values[Pick(4)]
                                         : qlonglong((quint64(FRandom()) << 32) | FRandom()));
        }
        case TFieldStorage::Boolean:
            return QVariant(Pick(2) == 0);
        case TFieldStorage::Double: {
            const double values[] = {-0.0,
                                     0.0,
                                     inf,
                                     -inf,
                                     std::numeric_limits<double>::quiet_NaN(),
                                     std::numeric_limits<double>::denorm_min(),
                                     1.7976931348623157e308,
                                     0.1};
            return QVariant(Pick(2) == 0 ? values[Pick(8)] : (int(FRandom()) / 4096.0));
        }
        case TFieldStorage::Decimal: {
            const QStringList values = {"0",
                                        "-0.5",
                                        "12345678901234567890123456789012345678",
                                        "-1234567890123456789012345678.9012345678",
                                        "1e-5",
                                        "NaN",
                                        "Infinity",
                                        "-Infinity",
                                        "+7."};
            return QVariant(values[Pick(int(values.size()))]);
        }
        case TFieldStorage::String: {
            const QStringList values = {"",
                                        "a",
                                        "Ação ü € 日本",
                                        "😀 emoji",
                                        QString::fromUtf16(u"a\u0000b", 3),
                                        QChar(0xD800) + QStringLiteral("x"), // a lone high surrogate
                                        QStringLiteral("y") + QChar(0xDC00), // a lone low surrogate
                                        QChar(0xFEFF) + QStringLiteral("bom"),
                                        QChar(0xFFFE) + QStringLiteral("mob"),
                                        "tab\tline\nback\\slash\r"};
            return QVariant(values[Pick(int(values.size()))]);
        }
        case TFieldStorage::Bytes: {
            QByteArray bytes("", 0);
            for (int n = Pick(10); n > 0; --n)
                bytes.append(char(Pick(256)));
            return QVariant(bytes);
        }
        case TFieldStorage::Date: {
            const QDate values[] = {QDate(1, 1, 1), QDate(9999, 12, 31), QDate(-44, 3, 15),
                                    QDate(12000, 1, 1), QDate(1970, 1, 1)};
            return QVariant(Pick(3) == 0 ? values[Pick(5)] : QDate(1900, 1, 1).addDays(Pick(80000)));
        }
        case TFieldStorage::Time:
            return QVariant::fromValue(
                TMicroTime{Pick(3) == 0 ? UsecsPerDay - 1 : qint64(FRandom()) % UsecsPerDay});
        case TFieldStorage::DateTime:
            return QVariant::fromValue(
                TMicroDateTime{QDate(1800, 1, 1).addDays(Pick(120000)), qint64(FRandom()) % UsecsPerDay});
        default:
            return {};
        }
    }

    std::mt19937 FRandom;
};

// The columns' cells, each as the reference's: the same type and value.
void ExpectSameCells(const TPacketColumns& aColumns, const TMemTable& aReference) {
    ASSERT_EQ(aColumns.RowCount(), aReference.RecordCount());
    ASSERT_EQ(aColumns.ColumnCount(), aReference.FieldCount());
    for (int r = 0; r < aReference.RecordCount(); ++r)
        for (int c = 0; c < aReference.FieldCount(); ++c)
            ASSERT_EQ(Describe(aColumns.Value(r, c, aReference.NullValue(c))),
                      Describe(aReference.RecordValue(r, c)))
                << "row " << r << ", column " << c << " ("
                << FieldTypeName(aReference.Fields(c).DataType()).toStdString() << ")";
}

TEST(PacketColumns, DecodingOnceGivesTheReadersValues) {
    const std::vector<TFieldType> types = StreamTypes();
    TRandomPacket random(20270103);
    // Rows past several 64-row words of the NULL bits, and a packet of no rows.
    for (const int rows : {0, 1, 63, 64, 65, 700}) {
        SCOPED_TRACE(rows);
        const QByteArray bytes = WriteDataSetStream(*random.Make(types, rows));
        TMemTable reference;
        ReadDataSetStream(bytes, reference);
        TMemTable fields;
        TPacketColumns columns;
        ReadStreamColumns(bytes, fields, columns);
        ASSERT_EQ(fields.FieldCount(), reference.FieldCount());
        for (int c = 0; c < fields.FieldCount(); ++c) {
            EXPECT_EQ(fields.Fields(c).DataType(), reference.Fields(c).DataType());
            EXPECT_EQ(fields.Fields(c).FieldName(), reference.Fields(c).FieldName());
        }
        EXPECT_TRUE(fields.Active());
        EXPECT_EQ(fields.RecordCount(), 0);
        ExpectSameCells(columns, reference);
        // The rows built again as a table, a slice at a time from any place.
        TMemTable rebuilt;
        for (int c = 0; c < fields.FieldCount(); ++c)
            rebuilt.AddField(fields.Fields(c).DataType(), fields.Fields(c).FieldName(),
                             fields.Fields(c).Size());
        rebuilt.Open();
        for (int first = 0; first < rows; first += 50)
            columns.AppendRows(rebuilt, first, 50);
        ASSERT_EQ(rebuilt.RecordCount(), rows);
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < rebuilt.FieldCount(); ++c)
                ASSERT_EQ(Describe(rebuilt.RecordValue(r, c)), Describe(reference.RecordValue(r, c)));
    }
}

// A packet of NULLs stays small: the bits and their counts, no value.
TEST(PacketColumns, NullsTakeTheirBitsAlone) {
    TRandomPacket random(5);
    auto table = std::make_unique<TMemTable>();
    for (int c = 0; c < 100; ++c)
        table->AddField(ftInteger, QStringLiteral("c%1").arg(c));
    table->Open();
    for (int r = 0; r < 10000; ++r) {
        std::vector<QVariant> row;
        for (int c = 0; c < 100; ++c)
            row.push_back(table->NullValue(c));
        table->AppendRecordValues(row);
    }
    const QByteArray bytes = WriteDataSetStream(*table);
    TMemTable fields;
    TPacketColumns columns;
    ReadStreamColumns(bytes, fields, columns);
    // A value per cell would take four bytes or more, where the stream takes one.
    EXPECT_LE(columns.HeldBytes(), bytes.size() / 2);
    EXPECT_TRUE(columns.Column(99).IsNull(9999));
}

// Streams damaged at random places (a byte changed, the stream cut, bytes added), and one beyond
// the row limit, raise the reference's error; after an error the table is closed, without fields.
TEST(PacketColumns, DamagedStreamsRaiseTheReadersError) {
    std::mt19937 random(17);
    TRandomPacket packets(19);
    const std::vector<TFieldType> types = StreamTypes();
    for (int n = 0; n < 400; ++n) {
        SCOPED_TRACE(n);
        std::vector<TFieldType> some;
        for (int c = 1 + int(random() % 6); c > 0; --c)
            some.push_back(types[random() % types.size()]);
        const QByteArray bytes =
            Damaged(WriteDataSetStream(*packets.Make(some, 1 + int(random() % 40))), n, random);
        const TPacketLimits limits{n % 10 == 9 ? 5 : 0, 0};
        TMemTable reference;
        const QString expected =
            ErrorOf<EDatabaseError>([&] { ReadDataSetStream(bytes, reference, limits); });
        TMemTable fields;
        TPacketColumns columns;
        const QString actual =
            ErrorOf<EDatabaseError>([&] { ReadStreamColumns(bytes, fields, columns, limits); });
        EXPECT_EQ(actual, expected);
        if (n % 4 == 0 && n % 10 != 9) {
            EXPECT_TRUE(expected.isEmpty()) << expected.toStdString();
        }
        if (expected.isEmpty()) {
            ExpectSameCells(columns, reference);
        } else {
            EXPECT_FALSE(fields.Active());
            EXPECT_EQ(fields.FieldCount(), 0);
        }
    }
}

// Columns built from a table hold its values; a value of another type than its column's own is
// refused, and the row is not taken.
TEST(PacketColumns, BuiltFromATableGiveItsValues) {
    TRandomPacket random(23);
    const auto table = random.Make(StreamTypes(), 200);
    std::vector<TFieldStorage> storages;
    for (int c = 0; c < table->FieldCount(); ++c)
        storages.push_back(table->Fields(c).Storage());
    TPacketColumns columns;
    TPacketColumnsBuilder builder(columns, storages);
    for (int r = 0; r < table->RecordCount(); ++r)
        ASSERT_TRUE(builder.AppendRecord(*table, r));
    builder.Finish();
    // As the stream would carry them (its reader makes an empty text or BLOB never null).
    TMemTable reference;
    ReadDataSetStream(WriteDataSetStream(*table), reference);
    ExpectSameCells(columns, reference);

    TMemTable odd;
    odd.AddField(ftInteger, QStringLiteral("i"));
    odd.Open();
    std::vector<QVariant> row{QVariant(QStringLiteral("12"))};
    odd.AppendRecordValues(row);
    TPacketColumns refused;
    TPacketColumnsBuilder oddBuilder(refused, {TFieldStorage::Int32});
    EXPECT_FALSE(oddBuilder.AppendRecord(odd, 0));
    oddBuilder.Finish();
    EXPECT_EQ(refused.RowCount(), 0);
}

} // namespace
