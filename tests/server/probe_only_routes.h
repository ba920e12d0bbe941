#pragma once

#include "server/database_routes.h"

namespace kolvane::server {

// Database routes without a destination session, for tests of the host: the capability probe
// answers as the server does, the database operations refuse with a result reply ("success"
// false). Tests override the operations they watch.
class TProbeOnlyRoutes : public IDatabaseRoutes {
public:
    QString checkRequest(const QString& aXRequest) override;
    QString TesteDatabase(const QString& aJson) override;
    TPacketReply Replicate(const TPacketRequest& aRequest) override;
    TPacketReply Delete(const TPacketRequest& aRequest) override;
};

} // namespace kolvane::server
