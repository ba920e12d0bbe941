/*
 * Packs dataset rows into per-column storage and turns them back into field values.
 * TPacketColumnsBuilder fills a TPacketColumns cell by cell, left to right and row by row, with
 * FColumn and FRows marking the next cell. A NULL leaves only a cleared bit, while other values
 * are packed without gaps in FValues. Texts and byte arrays lie in one heap shared by the columns,
 * which keep just offset and length. Finish belongs after the last cell and confirms that the last
 * row is whole; Value then decodes single cells, and AppendRows passes them to a memory table.
 */
#include "common/dataset/packet_columns.h"

#include <QtEndian>

#include <limits>

namespace kolvane {

namespace {

// A text of UTF-16 big-endian units.
QString TextOf(QByteArrayView aUnits) {
    if (aUnits.isEmpty())
        return QStringLiteral(""); // empty, not null: a null text would bind as NULL
    // The view counts bytes, two per unit: 6 bytes give 3 characters.
    QString text(aUnits.size() / 2, Qt::Uninitialized);
    qFromBigEndian<quint16>(aUnits.data(), aUnits.size() / 2, text.data());
    return text;
}

} // namespace

// Bytes that one non-NULL value takes in FValues. The 8 of the default case covers 64-bit integers
// and doubles, and also Decimal, String and Bytes, whose slot is an offset and a length of 4 bytes
// each. FBefore is computed by dividing by this width, so it must equal what the builder appends
// for the kind.
int TPacketColumns::TColumn::Width(TFieldStorage aStorage) {
    switch (aStorage) {
    case TFieldStorage::Boolean:
        return 1;
    case TFieldStorage::Int32:
    case TFieldStorage::UInt32:
        return 4;
    case TFieldStorage::DateTime:
        return 16;
    default:
        return 8;
    }
}

// Row and column are not range-checked here. aNull is returned for a NULL cell and also for a
// storage kind that has no case below.
QVariant TPacketColumns::Value(int aRow, int aColumn, const QVariant& aNull) const {
    const TColumn& c = FColumns[size_t(aColumn)];
    if (c.IsNull(aRow))
        return aNull;
    switch (c.FStorage) {
    case TFieldStorage::Int32:
        return QVariant(int(c.Int32(aRow)));
    case TFieldStorage::UInt32:
        return QVariant(uint(c.UInt32(aRow)));
    case TFieldStorage::Int64:
    // Currency stays scaled by 10000, so 12.5 comes back as 125000.
    case TFieldStorage::Currency:
        return QVariant(qlonglong(c.Int64(aRow)));
    case TFieldStorage::Boolean:
        return QVariant(c.Boolean(aRow));
    case TFieldStorage::Double:
        return QVariant(c.Double(aRow));
    case TFieldStorage::Decimal:
    case TFieldStorage::String:
        return QVariant(TextOf(c.Bytes(aRow)));
    case TFieldStorage::Bytes: {
        const QByteArrayView bytes = c.Bytes(aRow);
        // An empty value must stay distinct from a null QByteArray, as with texts above. Otherwise
        // the bytes are copied out, so the result does not depend on the heap.
        return QVariant(bytes.isEmpty() ? QByteArray("", 0) : bytes.toByteArray());
    }
    case TFieldStorage::Date:
        return QVariant(QDate::fromJulianDay(c.Int64(aRow)));
    case TFieldStorage::Time:
        return QVariant::fromValue(TMicroTime{c.Int64(aRow)});
    case TFieldStorage::DateTime:
        return QVariant::fromValue(TMicroDateTime{QDate::fromJulianDay(c.JulianDay(aRow)), c.Usecs(aRow)});
    default:
        return aNull;
    }
}

// Appends rows aFirst up to aFirst + aCount, cut off at the last row held: with 10 rows, aFirst 8
// and aCount 5 append rows 8 and 9. The fields of aTable must match the columns in order, since
// values and NULLs are matched by index alone.
void TPacketColumns::AppendRows(TMemTable& aTable, int aFirst, int aCount) const {
    const int columns = ColumnCount();
    const int end = std::min(aFirst + aCount, FRows);
    aTable.ReserveRecords(aTable.RecordCount() + std::max(0, end - aFirst));
    std::vector<QVariant> values(static_cast<size_t>(columns));
    for (int r = aFirst; r < end; ++r) {
        for (int c = 0; c < columns; ++c)
            values[size_t(c)] = Value(r, c, aTable.NullValue(c));
        aTable.AppendRecordValues(values);
    }
}

// Counts capacity rather than size, so memory reserved by vector growth is included. The shared
// heap is not part of the sum.
qint64 TPacketColumns::HeldBytes() const {
    qint64 bytes = 0;
    for (const TColumn& c : FColumns)
        bytes += qint64(c.FPresent.capacity() * 8 + c.FBefore.capacity() * 4 + c.FValues.capacity());
    return bytes;
}

// ---- TPacketColumnsBuilder ------------------------------------------------------------------------

TPacketColumnsBuilder::TPacketColumnsBuilder(TPacketColumns& aColumns,
                                             const std::vector<TFieldStorage>& aStorages,
                                             const QByteArray& aHeap)
    : FColumns(aColumns) {
    FColumns.FColumns.clear();
    FColumns.FColumns.resize(aStorages.size());
    // Spans are offsets into this array, so texts already in aHeap can be referred to in place;
    // Text and Bytes append behind them.
    FColumns.FHeap = aHeap;
    FColumns.FRows = 0;
    for (size_t c = 0; c < aStorages.size(); ++c) {
        TPacketColumns::TColumn& column = FColumns.FColumns[c];
        column.FStorage = aStorages[c];
        column.FWidth = size_t(TPacketColumns::TColumn::Width(aStorages[c]));
        // Points at the array object, not at its bytes, so the pointer stays good when the heap
        // reallocates while growing.
        column.FHeap = &FColumns.FHeap;
    }
}

// Marks the current cell as present, makes room for aWidth bytes and moves on to the next cell.
// The caller must fill the returned bytes at once: the next value of the same column may
// reallocate FValues.
char* TPacketColumnsBuilder::Value(size_t aWidth) {
    TPacketColumns::TColumn& column = FColumns.FColumns[FColumn];
    const int row = FColumns.FRows;
    // Each block of 64 rows has one word of presence bits and, in FBefore, the number of values
    // stored before it. This must run before FValues grows, or the new value would be counted too.
    // Example: with 3 NULLs in rows 0 to 63 of an 8-byte column, FValues holds 488 bytes at row 64
    // and FBefore gets 61.
    if ((row & 63) == 0 && column.FPresent.size() <= size_t(row >> 6)) {
        column.FPresent.push_back(0);
        column.FBefore.push_back(quint32(column.FValues.size() / column.FWidth));
    }
    // Rows arrive in order, so the last word is the one for this row: row 70 is bit 6 of the
    // second word.
    column.FPresent.back() |= quint64(1) << (unsigned(row) & 63U);
    const size_t at = column.FValues.size();
    column.FValues.resize(at + aWidth);
    Next();
    return column.FValues.data() + at;
}

void TPacketColumnsBuilder::Next() {
    TPacketColumns::TColumn& column = FColumns.FColumns[FColumn];
    const int row = FColumns.FRows;
    // Opens the block when its first row is NULL. After Value the block already exists, and the
    // size test keeps it from being added twice.
    if ((row & 63) == 0 && column.FPresent.size() <= size_t(row >> 6)) {
        column.FPresent.push_back(0);
        column.FBefore.push_back(quint32(column.FValues.size() / column.FWidth));
    }
    // The row counts only once its last column is filled.
    if (++FColumn == FColumns.FColumns.size()) {
        FColumn = 0;
        ++FColumns.FRows;
    }
}

void TPacketColumnsBuilder::Span(qsizetype aOffset, qsizetype aLength) {
    const quint32 span[2] = {quint32(aOffset), quint32(aLength)};
    std::memcpy(Value(8), span, 8);
}

void TPacketColumnsBuilder::Text(QStringView aText) {
    const qsizetype at = FColumns.FHeap.size();
    // Offsets and lengths are stored as quint32, so the end of the heap must fit in one. The test
    // comes before the resize, leaving the heap unchanged on an error.
    if (at + aText.size() * 2 > qsizetype(std::numeric_limits<quint32>::max()))
        throw EDatabaseError(QStringLiteral("Packet too large: its texts exceed 4 GB"));
    FColumns.FHeap.resize(at + aText.size() * 2);
    // Big-endian units are what the binary stream carries and what TextOf expects, so both sources
    // of text read back alike.
    qToBigEndian<quint16>(aText.utf16(), aText.size(), FColumns.FHeap.data() + at);
    Span(at, aText.size() * 2);
}

void TPacketColumnsBuilder::Bytes(QByteArrayView aBytes) {
    const qsizetype at = FColumns.FHeap.size();
    if (at + aBytes.size() > qsizetype(std::numeric_limits<quint32>::max()))
        throw EDatabaseError(QStringLiteral("Packet too large: its values exceed 4 GB"));
    FColumns.FHeap.append(aBytes);
    Span(at, aBytes.size());
}

// Returns false, with nothing appended, when a value does not have exactly the type its column
// stores. The first pass only checks; the second writes every cell, NULLs included, which brings
// the cursor back to column 0.
bool TPacketColumnsBuilder::AppendRecord(const TDataSet& aTable, int aRecord) {
    const size_t columns = FColumns.FColumns.size();
    // Checked whole first, so a row is appended entirely or not at all.
    for (size_t c = 0; c < columns; ++c) {
        const QVariant& v = aTable.RecordValue(aRecord, int(c));
        if (v.isNull())
            continue;
        int type = QMetaType::UnknownType;
        switch (FColumns.FColumns[c].FStorage) {
        case TFieldStorage::Int32:
            type = QMetaType::Int;
            break;
        case TFieldStorage::UInt32:
            type = QMetaType::UInt;
            break;
        case TFieldStorage::Int64:
        case TFieldStorage::Currency:
            type = QMetaType::LongLong;
            break;
        case TFieldStorage::Boolean:
            type = QMetaType::Bool;
            break;
        case TFieldStorage::Double:
            type = QMetaType::Double;
            break;
        case TFieldStorage::Decimal:
        case TFieldStorage::String:
            type = QMetaType::QString;
            break;
        case TFieldStorage::Bytes:
            type = QMetaType::QByteArray;
            break;
        case TFieldStorage::Date:
            // An invalid date has no usable Julian day, so the row is refused rather than stored
            // with a wrong one.
            if (v.typeId() != QMetaType::QDate || !static_cast<const QDate*>(v.constData())->isValid())
                return false;
            continue;
        case TFieldStorage::Time:
            if (v.metaType() != QMetaType::fromType<TMicroTime>() ||
                !static_cast<const TMicroTime*>(v.constData())->IsValid())
                return false;
            continue;
        case TFieldStorage::DateTime:
            if (v.metaType() != QMetaType::fromType<TMicroDateTime>() ||
                !static_cast<const TMicroDateTime*>(v.constData())->IsValid())
                return false;
            continue;
        // Kinds without a packed form, such as Variant, refuse the row only when the cell holds a
        // value; a NULL was already let through above.
        default:
            return false;
        }
        // No conversion is attempted: the second pass casts the variant's raw data to this very
        // type, so a near match such as int for qlonglong would be misread.
        if (v.typeId() != type)
            return false;
    }
    for (size_t c = 0; c < columns; ++c) {
        const QVariant& v = aTable.RecordValue(aRecord, int(c));
        if (v.isNull()) {
            Null();
            continue;
        }
        const void* data = v.constData();
        switch (FColumns.FColumns[c].FStorage) {
        case TFieldStorage::Int32:
            Int32(*static_cast<const int*>(data));
            break;
        case TFieldStorage::UInt32:
            UInt32(*static_cast<const uint*>(data));
            break;
        case TFieldStorage::Int64:
        case TFieldStorage::Currency:
            Int64(*static_cast<const qlonglong*>(data));
            break;
        case TFieldStorage::Boolean:
            Boolean(*static_cast<const bool*>(data));
            break;
        case TFieldStorage::Double:
            Double(*static_cast<const double*>(data));
            break;
        case TFieldStorage::Decimal:
        case TFieldStorage::String:
            Text(*static_cast<const QString*>(data));
            break;
        case TFieldStorage::Bytes:
            Bytes(*static_cast<const QByteArray*>(data));
            break;
        case TFieldStorage::Date:
            Int64(static_cast<const QDate*>(data)->toJulianDay());
            break;
        case TFieldStorage::Time:
            Int64(static_cast<const TMicroTime*>(data)->Usecs);
            break;
        case TFieldStorage::DateTime: {
            const TMicroDateTime& dt = *static_cast<const TMicroDateTime*>(data);
            DateTime(dt.Date.toJulianDay(), dt.Usecs);
            break;
        }
        default:
            Null();
            break;
        }
    }
    return true;
}

// FColumn is back at 0 only after a complete row. With 3 columns and 2 cells written it is 2, and
// this raises; no rows at all is accepted.
void TPacketColumnsBuilder::Finish() {
    if (FColumn != 0)
        throw EDatabaseError(QStringLiteral("A packet row ended before its last column"));
}

} // namespace kolvane
