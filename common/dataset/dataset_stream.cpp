/*
 * Turns an open dataset into a self-describing big-endian byte stream and rebuilds a memory table,
 * or a set of columns, from such bytes. The stream holds a magic tag, a format version, the column
 * definitions, the row count and then the cells row by row, a null flag before each cell. Reading
 * starts with the head, which defines and opens the table; the rows then go through one of two
 * decoders, one producing QVariant records and the other filling column storage straight from the
 * bytes. Both decoders have to accept and refuse the same input, so a change to a cell's form
 * concerns the writer and both of them. A failed read leaves the table closed and without fields.
 */
#include "common/dataset/dataset_stream.h"

#include "common/core/u_Consts.h"
#include "common/dataset/packet_columns.h"
#include "common/dataset/value_text.h"

#include <QDataStream>
#include <QIODevice>
#include <QtEndian>

#include <algorithm>
#include <bit>
#include <vector>

namespace kolvane {

namespace {

// QDataStream's encoding can depend on its version, so writer and reader both set this one; the
// layout then does not follow the Qt release in use.
constexpr QDataStream::Version kStreamVersion = QDataStream::Qt_6_4;
constexpr quint32 kNullLength = 0xFFFFFFFF; // QDataStream's length of a null QString / QByteArray

// Shared by writer and reader, so a column type refused on one side is refused on the other. The
// default branches of the cell switches rely on this check having been made first.
bool Streamable(TFieldStorage aStorage) {
    return aStorage != TFieldStorage::None && aStorage != TFieldStorage::DataSet &&
           aStorage != TFieldStorage::Variant;
}

// Reinterprets the variant's storage without checking its type. The caller must first have
// compared the metatype id with T; for another type this would read foreign memory.
template <typename T> const T& As(const QVariant& aValue) {
    return *static_cast<const T*>(aValue.constData());
}

// QDataStream writes a null QString or QByteArray with the null length, which the
// reader refuses (a NULL has its own flag). Drivers hand out such values for an empty
// text or an empty BLOB, so an empty value always goes out as length 0.
void WriteText(QDataStream& aOut, const QString& aValue) {
    if (aValue.isEmpty())
        aOut << quint32(0);
    else
        aOut << aValue;
}

void WriteBytes(QDataStream& aOut, const QByteArray& aValue) {
    if (aValue.isEmpty())
        aOut << quint32(0);
    else
        aOut << aValue;
}

// Writes one non-null value in the column's concrete type. The fast path reads the
// stored type directly; a value stored in another type (bulk loaders are trusted,
// not checked) goes through QVariant conversion.
void WriteValue(QDataStream& aOut, TFieldStorage aStorage, const QVariant& aValue) {
    // Decides for each value whether its storage can be read in place. The width written depends
    // on aStorage and not on this id, so a value held in an unexpected type still keeps the stream
    // aligned.
    const int id = aValue.metaType().id();
    switch (aStorage) {
    case TFieldStorage::Int32:
        aOut << static_cast<qint32>(id == QMetaType::Int ? As<int>(aValue) : aValue.toInt());
        return;
    case TFieldStorage::UInt32:
        aOut << static_cast<quint32>(id == QMetaType::UInt ? As<uint>(aValue) : aValue.toUInt());
        return;
    case TFieldStorage::Int64:
    // Currency travels as its scaled integer, so no rounding occurs: 12.34 is held as 123400 and
    // goes out as that 8-byte number.
    case TFieldStorage::Currency:
        aOut << static_cast<qint64>(id == QMetaType::LongLong ? As<qlonglong>(aValue) : aValue.toLongLong());
        return;
    case TFieldStorage::Boolean:
        // One byte, exactly 0 or 1; both decoders refuse a higher value.
        aOut << static_cast<quint8>((id == QMetaType::Bool ? As<bool>(aValue) : aValue.toBool()) ? 1 : 0);
        return;
    case TFieldStorage::Double:
        aOut << (id == QMetaType::Double ? As<double>(aValue) : aValue.toDouble());
        return;
    case TFieldStorage::Decimal:
    case TFieldStorage::String:
        if (id == QMetaType::QString)
            WriteText(aOut, As<QString>(aValue));
        else
            WriteText(aOut, aValue.toString());
        return;
    case TFieldStorage::Bytes:
        if (id == QMetaType::QByteArray)
            WriteBytes(aOut, As<QByteArray>(aValue));
        else
            WriteBytes(aOut, aValue.toByteArray());
        return;
    case TFieldStorage::Date:
        // The day goes out as its Julian day number, for example 2451545 for 2000-01-01, which
        // QDate::fromJulianDay turns back into the same date.
        aOut << static_cast<qint64>(aValue.toDate().toJulianDay());
        return;
    case TFieldStorage::Time: {
        TMicroTime time;
        // The result can be ignored because WritesAsNull has already made the same conversion and
        // sent failures out as NULL. Calling WriteValue without that check would write a time that
        // the reader may refuse.
        MicroTimeOf(aValue, &time);
        aOut << static_cast<qint64>(time.Usecs);
        return;
    }
    case TFieldStorage::DateTime: {
        TMicroDateTime dt;
        MicroDateTimeOf(aValue, &dt);
        // Two 8-byte numbers, day first; the decoders ask for 16 bytes at once and take them in
        // this order.
        aOut << static_cast<qint64>(dt.Date.toJulianDay()) << static_cast<qint64>(dt.Usecs);
        return;
    }
    // Not reached from WriteDataSetStream, which refuses the remaining storage kinds before it
    // writes a byte.
    default:
        return;
    }
}

// Null, or a date/time value that cannot be written (an invalid one).
bool WritesAsNull(TFieldStorage aStorage, const QVariant& aValue) {
    // In Qt 6 a variant wrapping a null QString or an invalid QDate is itself not null. Such a
    // text therefore goes out as an empty text, while dates and times need the validity tests
    // below.
    if (aValue.isNull())
        return true;
    switch (aStorage) {
    case TFieldStorage::Date:
        return !aValue.toDate().isValid();
    case TFieldStorage::Time: {
        TMicroTime time;
        return !MicroTimeOf(aValue, &time);
    }
    case TFieldStorage::DateTime: {
        TMicroDateTime dt;
        return !MicroDateTimeOf(aValue, &dt);
    }
    default:
        return false;
    }
}

// Common exit for format errors in both decoders, so they share the exception type and the message
// prefix.
[[noreturn]] void StreamFail(const QString& aWhat) {
    throw EDatabaseError(QStringLiteral("Invalid binary dataset stream: ") + aWhat);
}

// Shared by both decoders to keep their messages equal. Row and column arrive counted from 0 and
// are reported from 1.
[[noreturn]] void FailNullFlag(quint8 aFlag, qint32 aRow, qint32 aColumn) {
    StreamFail(QStringLiteral("invalid null flag %1 in row %2, column %3")
                   .arg(aFlag)
                   .arg(aRow + 1)
                   .arg(aColumn + 1));
}

// Sequential decoder on top of QDataStream. ReadHead must run once and first, since it fills
// FStorages and FRows; ReadRows may then be called repeatedly, or CheckRows once for what is left.
// The stream's status is not consulted: sizes are checked against the remaining bytes before a
// read, which is why a new read needs its own Need or CheckLength.
class TStreamReader {
public:
    TStreamReader(const QByteArray& aBytes, const TPacketLimits& aLimits)
        : FSize(aBytes.size()), FIn(aBytes), FLimits(aLimits) {
        FIn.setVersion(kStreamVersion);
    }

    // Reads the header and the columns into aTable's fields and leaves it open and empty.
    void ReadHead(TMemTable& aTable) {
        quint32 magic = 0;
        qint32 version = 0;
        // Covers the 4-byte tag and the 4-byte version read together below.
        Need(8, "header");
        FIn >> magic >> version;
        // Tested before the version, so that foreign data is reported as having a wrong tag and
        // not as a version mismatch.
        if (magic != DataSetStreamMagic)
            Fail(QStringLiteral("wrong magic tag"));
        if (version != KOLVANE_BIN_FORMAT_VERSION)
            Fail(QStringLiteral("format version %1, expected %2")
                     .arg(version)
                     .arg(KOLVANE_BIN_FORMAT_VERSION));

        const qint32 columns = ReadInt32("column count");
        // At least one column is required. With zero columns the row check below would compare 0
        // with the remaining bytes and let through an arbitrarily large row count.
        if (columns < 1 || columns > MaxStreamColumns)
            Fail(QStringLiteral("column count %1 out of range").arg(columns));
        for (qint32 c = 0; c < columns; ++c) {
            const QString name = ReadString("column name", MaxStreamNameLength);
            const qint32 type = ReadInt32("column type");
            const qint32 size = ReadInt32("column size");
            // The range test has to come first: it guards the cast and the storage lookup to its
            // right, which are skipped for a number outside the enumeration.
            if (type < 0 || type >= FieldTypeCount ||
                !Streamable(FieldTypeStorage(static_cast<TFieldType>(type))))
                Fail(QStringLiteral("column %1 has invalid type %2").arg(c + 1).arg(type));
            if (size < 0)
                Fail(QStringLiteral("column %1 has invalid size %2").arg(c + 1).arg(size));
            aTable.AddField(static_cast<TFieldType>(type), name, size);
            // Kept parallel to the table's fields: entry c gives the form of column c's cells in
            // the rows that follow.
            FStorages.push_back(FieldTypeStorage(static_cast<TFieldType>(type)));
        }

        // The product is formed in 64 bits and so cannot wrap. As an example, 1000 rows of 3
        // columns need at least 3000 remaining bytes. This bounds the count before memory is
        // reserved for records.
        const qint32 rows = ReadInt32("row count");
        // Every value takes at least its null flag, so the count is checked against what remains.
        if (rows < 0 || static_cast<qint64>(rows) * columns > Remaining())
            Fail(QStringLiteral("row count %1 exceeds the data").arg(rows));
        // The caller's limits apply before the table opens and before a row is stored, so an
        // oversized packet is refused at the cost of its head alone.
        CheckPacketLimits(rows, columns, FLimits);
        FRows = rows;
        // Opening has to wait until the columns are added, because AddField raises on an open
        // dataset.
        aTable.Open();
        FValues.resize(static_cast<size_t>(columns));
        // Takes effect here only for a stream of zero rows, where nothing may follow the head;
        // otherwise rows are still outstanding and the check passes.
        CheckEnd();
    }

    qint32 RowCount() const { return FRows; }
    qint32 RowsRead() const { return FRead; }
    // Where the rows begin, after ReadHead.
    qint64 Position() const { return FIn.device()->pos(); }
    const std::vector<TFieldStorage>& Storages() const { return FStorages; }

    // Appends the next rows, at most aCount, to aTable (opened by ReadHead).
    void ReadRows(TMemTable& aTable, qint32 aCount) {
        // Taking the minimum before adding keeps the sum within FRows, even for a huge aCount.
        // With 250 rows, three calls asking for 100 give 100, 100 and 50; a further call gives
        // none.
        const qint32 end = FRead + std::min(aCount, FRows - FRead);
        aTable.ReserveRecords(aTable.RecordCount() + (end - FRead)); // counts checked in ReadHead
        const qint32 columns = static_cast<qint32>(FStorages.size());
        // FRead advances after a row has been appended, so a failure inside a row leaves that row
        // uncounted.
        for (; FRead < end; ++FRead) {
            for (qint32 c = 0; c < columns; ++c)
                FValues[static_cast<size_t>(c)] =
                    Cell<true>(FStorages[static_cast<size_t>(c)], aTable.NullValue(c), FRead, c);
            // Moves the values out of FValues but leaves the vector for reuse; the loop above
            // assigns each slot again for the next row.
            aTable.AppendRecordValues(FValues);
        }
        CheckEnd();
    }

    // Goes through the remaining rows with every check of ReadRows, in the same order, keeping no
    // value; the reader is then at its end.
    void CheckRows() {
        const qint32 columns = static_cast<qint32>(FStorages.size());
        // Advances the same counter as ReadRows, so rows already read are not checked again, and
        // RowsRead afterwards equals RowCount although the table received nothing from this pass.
        for (; FRead < FRows; ++FRead)
            for (qint32 c = 0; c < columns; ++c)
                Cell<false>(FStorages[static_cast<size_t>(c)], FNoValue, FRead, c);
        CheckEnd();
    }

private:
    // Nothing may follow the last row.
    void CheckEnd() const {
        // Does nothing while rows are outstanding, which lets ReadRows call it after each portion.
        if (FRead == FRows && Remaining() != 0)
            Fail(QStringLiteral("%1 trailing bytes").arg(Remaining()));
    }

    [[noreturn]] static void Fail(const QString& aWhat) { StreamFail(aWhat); }

    // Taken from the device position, so bytes that were only peeked at still count as remaining.
    qint64 Remaining() const { return FSize - FIn.device()->pos(); }

    // Raises unless aBytes more bytes are there; it consumes nothing.
    void Need(qint64 aBytes, const char* aWhat) const {
        if (Remaining() < aBytes)
            Fail(QStringLiteral("truncated at the %1").arg(QLatin1String(aWhat)));
    }

    qint32 ReadInt32(const char* aWhat) {
        Need(4, aWhat);
        qint32 value = 0;
        FIn >> value;
        return value;
    }

    // Checks the length prefix before QDataStream reads the body, so a forged
    // length can neither allocate nor read past the data.
    quint32 CheckLength(const char* aWhat) {
        char head[4];
        // Peeks instead of reading: the prefix stays in the stream, because QDataStream wants to
        // read it again together with the body. A caller that does not extract the value must skip
        // these 4 bytes itself.
        if (FIn.device()->peek(head, 4) != 4)
            Fail(QStringLiteral("truncated at a %1").arg(QLatin1String(aWhat)));
        const quint32 length = qFromBigEndian<quint32>(head);
        // The 4 is the prefix, which is still unread: with 10 bytes remaining the longest body
        // accepted is 6. The null length is refused because NULL is expressed by the flag.
        if (length == kNullLength || static_cast<qint64>(length) > Remaining() - 4)
            Fail(QStringLiteral("invalid %1 length %2").arg(QLatin1String(aWhat)).arg(length));
        return length;
    }

    QString ReadString(const char* aWhat, int aMaxChars = -1) {
        const quint32 length = CheckLength(aWhat);
        // The length counts bytes, two for each UTF-16 unit, so an odd one is invalid. With
        // aMaxChars 10, a length of 20 passes and 22 fails; a negative aMaxChars sets no limit.
        if (length % 2 != 0 || (aMaxChars >= 0 && length / 2 > static_cast<quint32>(aMaxChars)))
            Fail(QStringLiteral("invalid %1 length %2").arg(QLatin1String(aWhat)).arg(length));
        if (length == 0) {
            // Steps over the length prefix, which CheckLength has only peeked at.
            FIn.skipRawData(4);
            return QStringLiteral(""); // empty, not null: a null text would bind as NULL
        }
        QString value;
        FIn >> value;
        return value;
    }

    // The checks of ReadString, without the text.
    void SkipString(const char* aWhat) {
        const quint32 length = CheckLength(aWhat);
        if (length % 2 != 0)
            Fail(QStringLiteral("invalid %1 length %2").arg(QLatin1String(aWhat)).arg(length));
        // Skips prefix and body together; a text of 3 characters has length 6 and moves the stream
        // by 10 bytes.
        FIn.skipRawData(int(length) + 4);
    }

    // One cell, checked; aKeep: its value, otherwise an invalid QVariant (texts, byte arrays and
    // dates are then checked without being built).
    template <bool aKeep>
    QVariant Cell(TFieldStorage aStorage, const QVariant& aNull, qint32 aRow, qint32 aColumn) {
        Need(1, "null flag");
        quint8 flag = 0;
        FIn >> flag;
        // A NULL has no bytes after its flag. The typed null is returned as it is, since
        // AppendRecordValues expects the field's storage type for NULL as well.
        if (flag == 0)
            return aNull;
        if (flag != 1)
            FailNullFlag(flag, aRow, aColumn);
        switch (aStorage) {
        case TFieldStorage::Int32: {
            Need(4, "value");
            qint32 v = 0;
            FIn >> v;
            return QVariant(static_cast<int>(v));
        }
        case TFieldStorage::UInt32: {
            Need(4, "value");
            quint32 v = 0;
            FIn >> v;
            return QVariant(static_cast<uint>(v));
        }
        case TFieldStorage::Int64:
        // Currency stays the scaled integer here, as AppendRecordValues expects the storage type.
        case TFieldStorage::Currency: {
            Need(8, "value");
            qint64 v = 0;
            FIn >> v;
            return QVariant(static_cast<qlonglong>(v));
        }
        case TFieldStorage::Boolean: {
            Need(1, "value");
            quint8 v = 0;
            FIn >> v;
            if (v > 1)
                Fail(QStringLiteral("invalid boolean in row %1, column %2").arg(aRow + 1).arg(aColumn + 1));
            return QVariant(v == 1);
        }
        case TFieldStorage::Double: {
            Need(8, "value");
            double v = 0;
            FIn >> v;
            return QVariant(v);
        }
        case TFieldStorage::Decimal: {
            // Built even when the value is not kept, because the decimal check needs the
            // characters.
            QString v = ReadString("decimal");
            if (!IsDecimalText(v))
                Fail(QStringLiteral("invalid decimal in row %1, column %2").arg(aRow + 1).arg(aColumn + 1));
            return QVariant(std::move(v));
        }
        case TFieldStorage::String:
            if (!aKeep) {
                SkipString("string");
                return {};
            }
            return QVariant(ReadString("string"));
        case TFieldStorage::Bytes: {
            if (!aKeep) {
                // CheckLength has confirmed that the body is present, so the skip stays inside the
                // data.
                FIn.skipRawData(int(CheckLength("byte array")) + 4);
                return {};
            }
            if (CheckLength("byte array") == 0) {
                FIn.skipRawData(4);
                return QVariant(QByteArray("", 0)); // empty, not null: a null array would bind as NULL
            }
            QByteArray v;
            FIn >> v;
            return QVariant(std::move(v));
        }
        case TFieldStorage::Date: {
            Need(8, "value");
            qint64 jd = 0;
            FIn >> jd;
            const QDate v = QDate::fromJulianDay(jd);
            // fromJulianDay yields an invalid date for a number outside QDate's range, which is
            // how an impossible day is found.
            if (!v.isValid())
                Fail(QStringLiteral("invalid date in row %1, column %2").arg(aRow + 1).arg(aColumn + 1));
            return aKeep ? QVariant(v) : QVariant();
        }
        case TFieldStorage::Time: {
            Need(8, "value");
            qint64 us = 0;
            FIn >> us;
            const TMicroTime v{us};
            if (!v.IsValid())
                Fail(QStringLiteral("invalid time in row %1, column %2").arg(aRow + 1).arg(aColumn + 1));
            return QVariant::fromValue(v);
        }
        case TFieldStorage::DateTime: {
            Need(16, "value");
            qint64 jd = 0;
            qint64 us = 0;
            FIn >> jd >> us;
            const TMicroDateTime v{QDate::fromJulianDay(jd), us};
            if (!v.IsValid())
                Fail(QStringLiteral("invalid date-time in row %1, column %2").arg(aRow + 1).arg(aColumn + 1));
            return QVariant::fromValue(v);
        }
        default:
            // ReadHead has already refused columns of such storage. As Fail does not return, this
            // branch needs no value.
            Fail(QStringLiteral("column %1 cannot be read").arg(aColumn + 1));
        }
    }

    const qint64 FSize;
    // Declared after FSize and set up from the same bytes; FSize less this device's position gives
    // what remains.
    QDataStream FIn;
    const TPacketLimits FLimits;
    std::vector<TFieldStorage> FStorages;
    // Scratch space for one row, sized to the column count by ReadHead because AppendRecordValues
    // takes exactly FieldCount values.
    std::vector<QVariant> FValues;
    // Stands in for the typed null when cells are only checked, so CheckRows needs no table.
    const QVariant FNoValue;
    qint32 FRows = 0;
    // Rows finished so far, whether stored by ReadRows or passed by CheckRows; stays between 0 and
    // FRows.
    qint32 FRead = 0;
};

// Decodes a stream's rows straight from its bytes into columns: every check of
// TStreamReader::Cell, in the same order and with the same message, without a QDataStream or a
// QVariant. Texts and byte arrays stay where they lie in the stream.
class TColumnDecoder {
public:
    TColumnDecoder(const QByteArray& aBytes, qint64 aPosition)
        : FData(aBytes.constData()), FSize(aBytes.size()), FPos(aPosition) {}

    void Decode(const std::vector<TFieldStorage>& aStorages, qint32 aRows, TPacketColumnsBuilder& aOut) {
        const qint32 columns = qint32(aStorages.size());
        // Cells are handed over in stream order, row after row, with one builder call for each;
        // the builder therefore receives the columns in turn.
        for (qint32 r = 0; r < aRows; ++r)
            for (qint32 c = 0; c < columns; ++c)
                Cell(aStorages[size_t(c)], r, c, aOut);
        // With no rows, ReadHead has already made this check.
        if (aRows > 0 && Remaining() != 0)
            Fail(QStringLiteral("%1 trailing bytes").arg(Remaining()));
    }

private:
    [[noreturn]] static void Fail(const QString& aWhat) { StreamFail(aWhat); }
    [[noreturn]] static void FailAt(const char* aWhat, qint32 aRow, qint32 aColumn) {
        Fail(QStringLiteral("invalid %1 in row %2, column %3")
                 .arg(QLatin1String(aWhat))
                 .arg(aRow + 1)
                 .arg(aColumn + 1));
    }

    qint64 Remaining() const { return FSize - FPos; }

    void Need(qint64 aBytes, const char* aWhat) const {
        if (Remaining() < aBytes)
            Fail(QStringLiteral("truncated at the %1").arg(QLatin1String(aWhat)));
    }

    // Reads at FPos without a bounds check, so Need must have covered sizeof(T) bytes beforehand.
    // Moves past the value.
    template <typename T> T Take() {
        const T v = qFromBigEndian<T>(FData + FPos);
        FPos += qint64(sizeof(T));
        return v;
    }

    // TStreamReader::CheckLength's checks; the length.
    quint32 Length(const char* aWhat) const {
        if (Remaining() < 4)
            Fail(QStringLiteral("truncated at a %1").arg(QLatin1String(aWhat)));
        const quint32 length = qFromBigEndian<quint32>(FData + FPos);
        if (length == kNullLength || static_cast<qint64>(length) > Remaining() - 4)
            Fail(QStringLiteral("invalid %1 length %2").arg(QLatin1String(aWhat)).arg(length));
        return length;
    }

    // An 8-byte value that aValid must accept.
    template <typename F> qint64 Checked(const char* aWhat, qint32 aRow, qint32 aColumn, F&& aValid) {
        Need(8, "value");
        const qint64 v = Take<qint64>();
        if (!aValid(v))
            FailAt(aWhat, aRow, aColumn);
        return v;
    }

    // A text or byte array of aLength bytes after its length, kept where it lies.
    void Span(quint32 aLength, TPacketColumnsBuilder& aOut) {
        // With FPos at 100 and a length of 6, the span recorded starts at 104 and FPos moves to
        // 110. Nothing is copied here, so a text's units remain big-endian in the stream.
        aOut.Span(FPos + 4, aLength);
        FPos += 4 + qint64(aLength);
    }

    void Cell(TFieldStorage aStorage, qint32 aRow, qint32 aColumn, TPacketColumnsBuilder& aOut) {
        Need(1, "null flag");
        const quint8 flag = quint8(FData[FPos++]);
        if (flag == 0) {
            // The builder is told of a NULL as well; leaving it out would shift the cells that
            // follow into the wrong columns.
            aOut.Null();
            return;
        }
        if (flag != 1)
            FailNullFlag(flag, aRow, aColumn);
        switch (aStorage) {
        case TFieldStorage::Int32:
            Need(4, "value");
            aOut.Int32(Take<qint32>());
            return;
        case TFieldStorage::UInt32:
            Need(4, "value");
            aOut.UInt32(Take<quint32>());
            return;
        case TFieldStorage::Int64:
        case TFieldStorage::Currency:
            Need(8, "value");
            aOut.Int64(Take<qint64>());
            return;
        case TFieldStorage::Boolean: {
            Need(1, "value");
            const quint8 v = quint8(FData[FPos++]);
            if (v > 1)
                FailAt("boolean", aRow, aColumn);
            aOut.Boolean(v == 1);
            return;
        }
        case TFieldStorage::Double:
            Need(8, "value");
            // The eight bytes are the bit pattern of the double: they are put into host order as
            // an integer and then reinterpreted, not converted as a number.
            aOut.Double(std::bit_cast<double>(Take<quint64>()));
            return;
        case TFieldStorage::Decimal: {
            const quint32 length = Length("decimal");
            if (length % 2 != 0)
                Fail(QStringLiteral("invalid decimal length %1").arg(length));
            FUnits.resize(length / 2);
            // The check needs the units in host byte order, so they are swapped into a scratch
            // buffer. The builder still gets the span in the stream.
            qFromBigEndian<quint16>(FData + FPos + 4, qsizetype(length / 2), FUnits.data());
            if (!IsDecimalText(QStringView(FUnits.data(), qsizetype(FUnits.size()))))
                FailAt("decimal", aRow, aColumn);
            Span(length, aOut);
            return;
        }
        case TFieldStorage::String: {
            const quint32 length = Length("string");
            if (length % 2 != 0)
                Fail(QStringLiteral("invalid string length %1").arg(length));
            Span(length, aOut);
            return;
        }
        case TFieldStorage::Bytes:
            Span(Length("byte array"), aOut);
            return;
        case TFieldStorage::Date:
            aOut.Int64(Checked("date", aRow, aColumn,
                               [](qint64 aJd) { return QDate::fromJulianDay(aJd).isValid(); }));
            return;
        case TFieldStorage::Time:
            aOut.Int64(Checked("time", aRow, aColumn, [](qint64 aUs) { return TMicroTime{aUs}.IsValid(); }));
            return;
        case TFieldStorage::DateTime: {
            Need(16, "value");
            const qint64 jd = Take<qint64>();
            const qint64 us = Take<qint64>();
            // Day and time are judged together after both have been taken, as in
            // TStreamReader::Cell.
            if (!TMicroDateTime{QDate::fromJulianDay(jd), us}.IsValid())
                FailAt("date-time", aRow, aColumn);
            aOut.DateTime(jd, us);
            return;
        }
        default:
            Fail(QStringLiteral("column %1 cannot be read").arg(aColumn + 1));
        }
    }

    const char* FData;
    const qint64 FSize;
    qint64 FPos;
    // Reused from one decimal to the next to avoid an allocation for each.
    std::vector<char16_t> FUnits;
};

} // namespace

// Bytes must stay declared before Reader: members are built in declaration order, and Reader is
// constructed from Bytes and not from the argument.
struct TDataSetStreamReader::TImpl {
    TImpl(const QByteArray& aBytes, const TPacketLimits& aLimits) : Bytes(aBytes), Reader(Bytes, aLimits) {}
    const QByteArray Bytes; // shares the caller's bytes, keeping them alive
    TStreamReader Reader;
};

// The table is emptied before the first byte is read, so its old content is gone even when the
// head is refused. It is kept by reference and must outlive the reader. Once this returns, the
// table is open with its columns and has no rows.
TDataSetStreamReader::TDataSetStreamReader(const QByteArray& aBytes, TMemTable& aTable,
                                           const TPacketLimits& aLimits)
    : FImpl(std::make_unique<TImpl>(aBytes, aLimits)), FTable(aTable) {
    aTable.Close();
    aTable.ClearFields();
    aTable.FieldDefs().Clear();
    Guarded([&] { FImpl->Reader.ReadHead(aTable); });
}

// Defined here because destroying the unique_ptr needs the complete TImpl.
TDataSetStreamReader::~TDataSetStreamReader() = default;

int TDataSetStreamReader::RowCount() const {
    return FImpl->Reader.RowCount();
}

int TDataSetStreamReader::RowsRead() const {
    return FImpl->Reader.RowsRead();
}

// Continues where the previous call stopped. The current record is not positioned here, since bulk
// appending does not move it.
void TDataSetStreamReader::ReadRows(int aCount) {
    Guarded([&] { FImpl->Reader.ReadRows(FTable, aCount); });
}

void TDataSetStreamReader::CheckRows() {
    Guarded([&] { FImpl->Reader.CheckRows(); });
}

// Runs a step that may throw and undoes the whole load on failure: if row 201 is bad, the 200 good
// rows before it go too. The table must be closed before its fields can be cleared. The exception
// is passed on unchanged.
void TDataSetStreamReader::Guarded(const std::function<void()>& aStep) {
    try {
        aStep();
    } catch (...) {
        FTable.Close();
        FTable.ClearFields();
        throw;
    }
}

// Validates the whole structure first and then writes in the order ReadHead and the cell decoders
// expect. Records are read by index, so the dataset's current record does not move.
QByteArray WriteDataSetStream(const TDataSet& aDataSet) {
    if (!aDataSet.Active())
        throw EDatabaseError(QStringLiteral("Cannot write a closed dataset to a binary dataset stream"));
    const int columns = aDataSet.FieldCount();
    // The column count and name length are held to the same constants as in ReadHead, so an excess
    // is reported when writing and not first when reading.
    if (columns > MaxStreamColumns)
        throw EDatabaseError(QStringLiteral("Too many fields for a binary dataset stream: %1").arg(columns));
    std::vector<TFieldStorage> storages;
    storages.reserve(static_cast<size_t>(columns));
    for (int c = 0; c < columns; ++c) {
        const TField& field = aDataSet.Fields(c);
        if (!Streamable(field.Storage()))
            throw EDatabaseError(
                QStringLiteral("Field '%1' of type %2 cannot be written to a binary dataset stream")
                    .arg(field.FieldName(), FieldTypeName(field.DataType())));
        if (field.FieldName().size() > MaxStreamNameLength)
            throw EDatabaseError(QStringLiteral("Field name too long for a binary dataset stream: '%1'")
                                     .arg(field.FieldName()));
        storages.push_back(field.Storage());
    }
    if (columns == 0)
        throw EDatabaseError(
            QStringLiteral("Cannot write a dataset without fields to a binary dataset stream"));

    const int rows = aDataSet.RecordCount();
    // The 9 is a flag byte plus an 8-byte number: 1000 rows of 10 columns reserve 90064 bytes. It
    // is a starting capacity; longer texts still make the array grow.
    QByteArray bytes;
    // A guess of 9 bytes per value saves most of the regrowth on numeric tables.
    bytes.reserve(64 + static_cast<qsizetype>(rows) * columns * 9);
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out.setVersion(kStreamVersion);
    // The casts fix the width at 4 bytes, matching what ReadHead takes.
    out << DataSetStreamMagic << static_cast<qint32>(KOLVANE_BIN_FORMAT_VERSION)
        << static_cast<qint32>(columns);
    for (int c = 0; c < columns; ++c) {
        const TField& field = aDataSet.Fields(c);
        out << field.FieldName() << static_cast<qint32>(field.DataType())
            << static_cast<qint32>(field.Size());
    }
    out << static_cast<qint32>(rows);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < columns; ++c) {
            const TFieldStorage storage = storages[static_cast<size_t>(c)];
            const QVariant& value = aDataSet.RecordValue(r, c);
            // The flag and the value must agree: after a 0 no value bytes may follow, or the
            // reader would take them for the next cell.
            if (WritesAsNull(storage, value)) {
                out << static_cast<quint8>(0);
            } else {
                out << static_cast<quint8>(1);
                WriteValue(out, storage, value);
            }
        }
    }
    // QDataStream keeps its first error, so one test after the loop covers the writes above.
    if (out.status() != QDataStream::Ok)
        throw EDatabaseError(QStringLiteral("Cannot write the binary dataset stream"));
    return bytes;
}

// A limit of 0 or less is not applied. The two are independent: with MaxCells at 1000000, 200000
// rows of 6 columns make 1200000 values and are refused even if MaxRows would allow them.
void CheckPacketLimits(qint64 aRows, qint64 aColumns, const TPacketLimits& aLimits) {
    if (aLimits.MaxRows > 0 && aRows > aLimits.MaxRows)
        throw EDatabaseError(QStringLiteral("Packet too large: %1 rows, at most %2 are accepted")
                                 .arg(aRows)
                                 .arg(aLimits.MaxRows));
    if (aLimits.MaxCells > 0 && aRows * aColumns > aLimits.MaxCells)
        throw EDatabaseError(
            QStringLiteral("Packet too large: %1 rows of %2 columns, at most %3 values are accepted")
                .arg(aRows)
                .arg(aColumns)
                .arg(aLimits.MaxCells));
}

namespace {

// Empties aTable, reads the head of the stream into it and runs aRows on the reader; after an
// error aTable is left closed and without fields.
template <typename F>
void ReadWhole(const QByteArray& aBytes, TMemTable& aTable, const TPacketLimits& aLimits, F&& aRows) {
    // Close comes first because ClearFields requires a closed dataset. Old field definitions go
    // too, so that the columns come from the stream alone.
    aTable.Close();
    aTable.ClearFields();
    aTable.FieldDefs().Clear();
    try {
        TStreamReader reader(aBytes, aLimits);
        reader.ReadHead(aTable);
        aRows(reader);
    } catch (...) {
        // Reached for a bad head as well as for a bad row, so columns added before the error do
        // not remain.
        aTable.Close();
        aTable.ClearFields();
        throw;
    }
}

} // namespace

// Leaves aTable open with the stream's columns but without records; the rows go to aColumns. The
// stream reader handles the head only, and the column decoder takes over at its position. Finish
// runs after the whole stream has been accepted.
void ReadStreamColumns(const QByteArray& aBytes, TMemTable& aTable, TPacketColumns& aColumns,
                       const TPacketLimits& aLimits) {
    ReadWhole(aBytes, aTable, aLimits, [&](TStreamReader& aReader) {
        TPacketColumnsBuilder out(aColumns, aReader.Storages(), aBytes);
        TColumnDecoder(aBytes, aReader.Position()).Decode(aReader.Storages(), aReader.RowCount(), out);
        out.Finish();
    });
}

void ReadDataSetStream(const QByteArray& aBytes, TMemTable& aTable, const TPacketLimits& aLimits) {
    ReadWhole(aBytes, aTable, aLimits, [&](TStreamReader& aReader) {
        aReader.ReadRows(aTable, aReader.RowCount());
        // Appending leaves the current record where it was, which is none in a table just opened,
        // so the table has to be placed on its first row.
        aTable.First();
    });
}

} // namespace kolvane
