#pragma once

#include "common/dataset/dataset.h"

#include <QByteArray>

#include <functional>
#include <memory>

namespace kolvane {

class TPacketColumns;

// Binary dataset stream: the columns and rows of a dataset, as the body of a
// binary-mode packet. Written with QDataStream, version Qt_6_4, big-endian:
//
//   quint32  magic 0x4B564453 ("KVDS")
//   qint32   format version, KOLVANE_BIN_FORMAT_VERSION
//   qint32   column count C, 1..MaxStreamColumns
//   C times: QString name (at most MaxStreamNameLength characters),
//            qint32 TFieldType ordinal, qint32 size (>= 0)
//   qint32   row count R, 0..MaxStreamRows
//   R times, C times: quint8 null flag (0 NULL, 1 value), then for a value:
//     Int32 types qint32 | ftLongWord quint32 | ftLargeint, ftAutoInc qint64
//     ftBoolean quint8 0/1 | ftFloat, ftSingle, ftExtended double
//     ftBCD, ftFMTBcd QString exact decimal text | ftCurrency qint64 (amount * 10000)
//     ftDate qint64 Julian day | ftTime qint64 microseconds since midnight
//     ftDateTime, ftTimeStamp, ftOraTimeStamp qint64 Julian day + qint64 microseconds
//       since midnight (clock time, no time zone)
//     text types QString | blob types QByteArray
//   nothing after the last row.
//
// QString and QByteArray are QDataStream's (quint32 byte length, then the
// UTF-16BE units or the bytes). Columns of type ftDataSet or ftVariant cannot
// be carried. The reader takes the bytes as hostile: every tag, count, length
// and value is checked against the limits and against what remains, nothing is
// allocated from a count before its bytes are there, and trailing bytes are refused.

inline constexpr quint32 DataSetStreamMagic = 0x4B564453;
inline constexpr int MaxStreamColumns = 4096;
inline constexpr int MaxStreamNameLength = 1024;
inline constexpr int MaxStreamRows = 0x7FFFFFFF;

// Serialises the fields and all records of aDataSet (which must be open).
// Raises EDatabaseError for a field type the stream cannot carry.
QByteArray WriteDataSetStream(const TDataSet& aDataSet);

// Most rows and cells (rows × columns) a reader accepts; 0: no limit.
struct TPacketLimits {
    qint64 MaxRows = 0;
    qint64 MaxCells = 0;
};

// Raises EDatabaseError naming the limit when aRows rows of aColumns columns exceed aLimits.
void CheckPacketLimits(qint64 aRows, qint64 aColumns, const TPacketLimits& aLimits);

// Replaces the fields and records of aTable by those of the stream and leaves it
// open on its first record. Raises EDatabaseError "Invalid binary dataset stream: ..."
// when the bytes are not a complete, valid stream, and CheckPacketLimits' error when
// its row count goes beyond aLimits (before any row is read); aTable is then left
// closed and without fields.
void ReadDataSetStream(const QByteArray& aBytes, TMemTable& aTable, const TPacketLimits& aLimits = {});

// Reads the stream whole into aColumns, decoding it once with every check and error of
// ReadDataSetStream in their order; aTable gets the stream's fields and is left open without
// records. The texts and byte arrays of aColumns stay in aBytes (which aColumns keeps). After an
// error aTable is left closed and without fields.
void ReadStreamColumns(const QByteArray& aBytes, TMemTable& aTable, TPacketColumns& aColumns,
                       const TPacketLimits& aLimits = {});

// Reads a stream a few rows at a time, for a reader that need not hold all its rows at once.
// Same checks and errors as ReadDataSetStream, each raised when the reading reaches it; after an
// error the table is left closed and without fields.
class TDataSetStreamReader {
public:
    // Reads the columns and the row count into aTable's fields (raising CheckPacketLimits' error
    // beyond aLimits) and leaves aTable open without records. aTable must outlive the reader.
    TDataSetStreamReader(const QByteArray& aBytes, TMemTable& aTable, const TPacketLimits& aLimits = {});
    ~TDataSetStreamReader();
    TDataSetStreamReader(const TDataSetStreamReader&) = delete;
    TDataSetStreamReader& operator=(const TDataSetStreamReader&) = delete;

    int RowCount() const;
    int RowsRead() const;
    bool AtEnd() const { return RowsRead() == RowCount(); }
    // Appends the next rows of the stream, at most aCount, to the table; reading the last one also
    // checks that nothing follows it.
    void ReadRows(int aCount);
    // Goes through the remaining rows with every check of ReadRows, raising the same error at the
    // same place, but keeps none of them (texts and byte arrays are not even built); the reader is
    // then at its end.
    void CheckRows();

private:
    void Guarded(const std::function<void()>& aStep);

    struct TImpl;
    std::unique_ptr<TImpl> FImpl;
    TMemTable& FTable;
};

} // namespace kolvane
