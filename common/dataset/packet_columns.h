#pragma once

#include "common/dataset/dataset.h"

#include <QByteArray>
#include <QByteArrayView>

#include <cstring>
#include <vector>

namespace kolvane {

// A packet's rows decoded once and held column by column, so that a path can bind or encode a
// value straight from it instead of from a QVariant per cell. Each column keeps a bit per row
// (set: a value) and its values only, packed in row order at a width fixed by its storage:
//   Boolean 1 byte (0/1) | Int32, UInt32 4 bytes | Int64, Currency (amount * 10000), Double,
//   Date (Julian day), Time (microseconds since midnight) 8 bytes | DateTime 16 bytes (Julian
//   day, then microseconds since midnight) | String, Decimal, Bytes 8 bytes: offset and length of
//   the value in the texts' bytes, texts as UTF-16 big-endian units (as the binary stream carries
//   them, so a stream's texts are not copied), bytes as they are.
// A NULL takes its bit alone, so a packet of NULLs stays small.
class TPacketColumns {
public:
    class TColumn {
    public:
        TFieldStorage Storage() const { return FStorage; }
        bool IsNull(int aRow) const {
            return (FPresent[size_t(aRow) >> 6] >> (unsigned(aRow) & 63U) & 1U) == 0;
        }
        // The values of row aRow, which is not NULL, in the column's own storage.
        bool Boolean(int aRow) const { return *Slot(aRow) != 0; }
        qint32 Int32(int aRow) const { return Read<qint32>(aRow); }
        quint32 UInt32(int aRow) const { return Read<quint32>(aRow); }
        // Int64, Currency, Date (the Julian day), Time (the microseconds).
        qint64 Int64(int aRow) const { return Read<qint64>(aRow); }
        double Double(int aRow) const { return Read<double>(aRow); }
        // DateTime.
        qint64 JulianDay(int aRow) const { return Read<qint64>(aRow); }
        qint64 Usecs(int aRow) const {
            qint64 v;
            std::memcpy(&v, Slot(aRow) + 8, 8);
            return v;
        }
        // String and Decimal: the UTF-16 big-endian units; Bytes: the bytes.
        QByteArrayView Bytes(int aRow) const {
            quint32 span[2];
            std::memcpy(span, Slot(aRow), 8);
            return QByteArrayView(FHeap->constData() + span[0], span[1]);
        }

        // The bytes one value takes in the column.
        static int Width(TFieldStorage aStorage);

    private:
        friend class TPacketColumns;
        friend class TPacketColumnsBuilder;

        const char* Slot(int aRow) const {
            const size_t block = size_t(aRow) >> 6;
            const quint64 below = FPresent[block] & ((quint64(1) << (unsigned(aRow) & 63U)) - 1);
            return FValues.data() + (size_t(FBefore[block]) + size_t(__builtin_popcountll(below))) * FWidth;
        }
        template <typename T> T Read(int aRow) const {
            T v;
            std::memcpy(&v, Slot(aRow), sizeof(T));
            return v;
        }

        TFieldStorage FStorage = TFieldStorage::None;
        size_t FWidth = 0;
        std::vector<quint64> FPresent; // bit r % 64 of word r / 64: row r has a value
        std::vector<quint32> FBefore;  // values in the rows before each word's first row
        std::vector<char> FValues;
        const QByteArray* FHeap = nullptr;
    };

    TPacketColumns() = default;
    TPacketColumns(const TPacketColumns&) = delete;
    TPacketColumns& operator=(const TPacketColumns&) = delete;

    int RowCount() const { return FRows; }
    int ColumnCount() const { return int(FColumns.size()); }
    const TColumn& Column(int aIndex) const { return FColumns[size_t(aIndex)]; }

    // The value of a cell as the binary stream's reader builds it (TDataSetStreamReader: a typed
    // null for NULL, empty texts and byte arrays never null), for the paths that work on a table.
    QVariant Value(int aRow, int aColumn, const QVariant& aNull) const;
    // Appends rows [aFirst, aFirst + aCount) to aTable, whose fields are the packet's.
    void AppendRows(TMemTable& aTable, int aFirst, int aCount) const;

    // Bytes held, for the memory figures.
    qint64 HeldBytes() const;

private:
    friend class TPacketColumnsBuilder;

    std::vector<TColumn> FColumns;
    QByteArray FHeap; // the texts and bytes: the stream itself, or a copy of the values
    int FRows = 0;
};

// Fills a TPacketColumns row by row, each row's cells in column order.
class TPacketColumnsBuilder {
public:
    // aHeap: the bytes the spans given to Span point into (a stream's own); empty when the values
    // are copied (Text, Bytes).
    TPacketColumnsBuilder(TPacketColumns& aColumns, const std::vector<TFieldStorage>& aStorages,
                          const QByteArray& aHeap = {});

    void Null() { Next(); }
    void Boolean(bool aValue) { *Value(1) = aValue ? 1 : 0; }
    void Int32(qint32 aValue) { Put(aValue); }
    void UInt32(quint32 aValue) { Put(aValue); }
    void Int64(qint64 aValue) { Put(aValue); }
    void Double(double aValue) { Put(aValue); }
    void DateTime(qint64 aJulianDay, qint64 aUsecs) {
        char* v = Value(16);
        std::memcpy(v, &aJulianDay, 8);
        std::memcpy(v + 8, &aUsecs, 8);
    }
    // A text or byte array that lies in the heap given to the builder.
    void Span(qsizetype aOffset, qsizetype aLength);
    // A text or byte array copied into the columns' own heap (a text as UTF-16 big-endian).
    void Text(QStringView aText);
    void Bytes(QByteArrayView aBytes);

    // Appends one row of aTable (whose fields have the storages given) when each of its values is
    // of its storage's own type; false, and nothing appended, otherwise.
    bool AppendRecord(const TDataSet& aTable, int aRecord);

    // Ends the rows; raises when the last row is incomplete.
    void Finish();

private:
    template <typename T> void Put(T aValue) { std::memcpy(Value(sizeof(T)), &aValue, sizeof(T)); }
    // Marks the current cell present and gives room for its value.
    char* Value(size_t aWidth);
    void Next();

    TPacketColumns& FColumns;
    size_t FColumn = 0;
};

} // namespace kolvane
