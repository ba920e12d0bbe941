#pragma once

#include <QByteArray>

#include <utility>
#include <vector>

namespace kolvane::bench {

struct THttpReply {
    int Status = 0;
    QByteArray Body;
};

using THttpHeaders = std::vector<std::pair<QByteArray, QByteArray>>;

// One blocking HTTP/1.1 request to 127.0.0.1:aPort on a connection of its own, as a client sends a
// packet. Raises kolvane::Exception when the exchange fails. Safe to call from several threads.
THttpReply HttpRequest(unsigned short aPort, const QByteArray& aMethod, const QByteArray& aTarget,
                       const THttpHeaders& aHeaders = {}, const QByteArray& aBody = {});

// "Basic <base64(user:password)>"
QByteArray BasicAuth(const QByteArray& aUser, const QByteArray& aPassword);

} // namespace kolvane::bench
