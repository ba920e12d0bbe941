#pragma once

#include <QByteArray>
#include <utility>
#include <vector>

namespace kolvane::server::testing {

struct THttpReply {
    int Status = 0;
    std::vector<std::pair<QByteArray, QByteArray>> Headers;
    QByteArray Body;
    QByteArray Header(const QByteArray& aName) const;
};

// A blocking HTTP/1.1 client for the tests: one connection per request to
// 127.0.0.1:aPort. Raises std::exception on a transport failure.
THttpReply HttpRequest(unsigned short aPort, const QByteArray& aMethod, const QByteArray& aTarget,
                       const std::vector<std::pair<QByteArray, QByteArray>>& aHeaders = {},
                       const QByteArray& aBody = {});

// "Basic <base64(user:password)>"
QByteArray BasicAuth(const QByteArray& aUser, const QByteArray& aPassword);

} // namespace kolvane::server::testing
