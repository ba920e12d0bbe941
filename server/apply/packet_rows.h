#pragma once

#include "common/dataset/dataset.h"
#include "common/dataset/dataset_stream.h"
#include "common/dataset/packet_columns.h"

#include <QByteArray>

#include <algorithm>

namespace kolvane::server {

// The rows of a packet as its reader hands them out: the columns first, then the rows a few at a
// time, so that a large packet need not be held whole while it is applied.
class IPacketRows {
public:
    virtual ~IPacketRows() = default;
    // The packet's columns, holding the rows read so far that the apply has not yet dropped.
    virtual TMemTable& Rows() = 0;
    virtual int RowCount() const = 0;
    // Appends the packet's next rows, at most aCount, to Rows().
    virtual void ReadRows(int aCount) = 0;
    // True when Rows() holds the whole packet from the start and must be left as it is.
    virtual bool Whole() const { return false; }
    // The packet decoded whole, for the paths that bind from it; nullptr when the rows come only as
    // a table.
    virtual const TPacketColumns* Columns() const { return nullptr; }
    // Makes ReadRows go on from row aRow (0-based) when the rows can be read from any place; false
    // when they can only be read in order.
    virtual bool Seek(int) { return false; }
};

// The rows of a packet held in one table from the start.
class TWholeRows : public IPacketRows {
public:
    explicit TWholeRows(TMemTable& aRows) : FRows(aRows) {}
    TMemTable& Rows() override { return FRows; }
    int RowCount() const override { return FRows.RecordCount(); }
    void ReadRows(int) override {}
    bool Whole() const override { return true; }

private:
    TMemTable& FRows;
};

// A packet decoded whole into columns (checked entirely before anything uses it); its rows are
// built as a table only for the paths that ask for them, a few at a time.
class TColumnRows : public IPacketRows {
public:
    TMemTable& Rows() override { return FRows; }
    int RowCount() const override { return FColumns.RowCount(); }
    void ReadRows(int aCount) override {
        FColumns.AppendRows(FRows, FNext, aCount);
        FNext = std::min(FNext + std::max(aCount, 0), FColumns.RowCount());
    }
    const TPacketColumns* Columns() const override { return &FColumns; }
    bool Seek(int aRow) override {
        FNext = aRow;
        return true;
    }

protected:
    TMemTable FRows;
    TPacketColumns FColumns;
    int FNext = 0;
};

// A packet's rows from its binary stream, decoded once (ReadStreamColumns: its checks and errors).
class TStreamRows : public TColumnRows {
public:
    explicit TStreamRows(const QByteArray& aStream, const TPacketLimits& aLimits = {}) {
        ReadStreamColumns(aStream, FRows, FColumns, aLimits);
    }
};

} // namespace kolvane::server
