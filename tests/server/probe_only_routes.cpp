/*
 * Passes the request check on to CheckRequestReply, while the database test and both packet
 * operations ignore their input and report failure with one fixed message.
 */
#include "tests/server/probe_only_routes.h"

namespace kolvane::server {

namespace {
const QString kNoSession = QStringLiteral("This server was built without database support");
} // namespace

QString TProbeOnlyRoutes::checkRequest(const QString& aXRequest) {
    return CheckRequestReply(aXRequest);
}

QString TProbeOnlyRoutes::TesteDatabase(const QString&) {
    return ResultReply(false, kNoSession);
}

TPacketReply TProbeOnlyRoutes::Replicate(const TPacketRequest&) {
    // The refusal travels in the result text; the second member is just value-initialised.
    return {ResultReply(false, kNoSession), {}};
}

TPacketReply TProbeOnlyRoutes::Delete(const TPacketRequest&) {
    return {ResultReply(false, kNoSession), {}};
}

} // namespace kolvane::server
