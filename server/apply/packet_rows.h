#pragma once

#include "common/dataset/dataset.h"
#include "common/dataset/dataset_stream.h"

#include <QByteArray>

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

// A packet's rows read from its binary stream as the apply asks for them.
class TStreamRows : public IPacketRows {
public:
    explicit TStreamRows(const QByteArray& aStream, const TPacketLimits& aLimits = {})
        : FReader(aStream, FRows, aLimits) {}
    TMemTable& Rows() override { return FRows; }
    int RowCount() const override { return FReader.RowCount(); }
    void ReadRows(int aCount) override { FReader.ReadRows(aCount); }

private:
    TMemTable FRows;
    TDataSetStreamReader FReader;
};

} // namespace kolvane::server
