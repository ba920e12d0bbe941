#include "server/database_routes.h"

#include "common/core/u_Consts.h"
#include "common/json/json.h"

namespace kolvane::server {

QString CheckRequestReply(const QString& aXRequest) {
    TJsonObject reply;
    reply.Put(QStringLiteral("can_header"), !aXRequest.trimmed().isEmpty());
    reply.Put(QStringLiteral("ide"), IdeName());
    reply.Put(QStringLiteral("can_delete"), true);
    return reply.Stringify();
}

QString ResultReply(bool aSuccess, const QString& aMessage) {
    TJsonObject reply;
    reply.Put(QStringLiteral("success"), aSuccess);
    reply.Put(QStringLiteral("message"), aMessage);
    return reply.Stringify();
}

QString DeleteReply(qint64 aDeleted) {
    TJsonObject reply;
    reply.Put(QStringLiteral("success"), true);
    reply.Put(QStringLiteral("message"), QStringLiteral("%1 row(s) deleted").arg(aDeleted));
    reply.Put(QStringLiteral("deleted"), aDeleted);
    return reply.Stringify();
}

} // namespace kolvane::server
