#pragma once

#include "common/dataset/dataset_stream.h"
#include "server/apply/packet_rows.h"
#include "server/apply/packet_sql.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>

namespace kolvane {
class TJsonObject;
} // namespace kolvane

namespace kolvane::server {

// One packet as it was read: its table descriptor and its rows, which stay readable while the
// object lives (it keeps the document and the body they come from).
class TPacket {
public:
    virtual ~TPacket() = default;
    const TTableDescriptor& Table() const { return FTable; }
    virtual IPacketRows& Rows() = 0;

protected:
    TTableDescriptor FTable;
};

// Reads the packet of a /replicate or /delete request with every check and error of the reading,
// in their order: binary mode, aJsonHeader the document without rows and aStream the rows as a
// binary dataset stream; JSON mode, aStream the whole document. aParams gets the document's
// "params" object (nullptr when it is not an object) as soon as the descriptor has passed its
// checks and before any row is read, so its errors come before those of the rows. The rows are
// checked whole (aLimits included) before the packet is handed back, so a faulty packet is refused
// before the destination is touched; they are then read again as the apply asks for them.
std::unique_ptr<TPacket> ReadPacket(const QString& aJsonHeader, const QByteArray& aStream,
                                    bool aBinaryRequest, const TPacketLimits& aLimits,
                                    const std::function<void(const TJsonObject*)>& aParams);

} // namespace kolvane::server
