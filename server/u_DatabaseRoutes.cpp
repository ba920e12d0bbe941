/*
 * Builds the JSON replies of the database routes as text and supplies the routes of a server
 * without database support. Those answer the capability probe normally and every other operation
 * with a failed result, so a client gets a well-formed reply either way.
 */
#include "server/u_DatabaseRoutes.h"

#include "common/core/u_Consts.h"

namespace kolvane::server {

namespace {
// 7-bit JSON string literal; only used until the replies are written with the JSON model.
QString JsonString(const QString& aText) {
    QString out = QStringLiteral("\"");
    for (const QChar c : aText) {
        if (c == QLatin1Char('"') || c == QLatin1Char('\\'))
            out += QLatin1Char('\\') + c;
        else if (c.unicode() < 0x20 || c.unicode() > 0x7e)
            out += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
        else
            out += c;
    }
    return out + QLatin1Char('"');
}

QString ResultReply(bool aSuccess, const QString& aMessage) {
    // Both values go in with one arg call, so a "%1" inside the message stays as text.
    return QStringLiteral("{\"success\":%1,\"message\":%2}")
        .arg(aSuccess ? QStringLiteral("true") : QStringLiteral("false"), JsonString(aMessage));
}

const QString kNoSession = QStringLiteral("This server was built without database support");
} // namespace

std::mutex& SessionLock() {
    static std::mutex lock;
    return lock;
}

QString CheckRequestReply(const QString& aXRequest) {
    return QStringLiteral("{\"can_header\":%1,\"ide\":%2}")
        .arg(aXRequest.trimmed().isEmpty() ? QStringLiteral("false") : QStringLiteral("true"),
             JsonString(IdeName()));
}

QString TProbeOnlyRoutes::checkRequest(const QString& aXRequest) {
    return CheckRequestReply(aXRequest);
}

QString TProbeOnlyRoutes::TesteDatabase(const QString&) {
    return ResultReply(false, kNoSession);
}

QString TProbeOnlyRoutes::Replicate(const QString&, const QByteArray&, bool) {
    return ResultReply(false, kNoSession);
}

} // namespace kolvane::server
