#pragma once

#include "server/http/http_app.h"

#include <QString>
#include <functional>

namespace kolvane::server {

// (user name, password) -> accepted.
using TCredentialCheck = std::function<bool(const QString& aUser, const QString& aPassword)>;

inline constexpr char kAuthExemptPath[] = "/";
inline constexpr char kAuthRealm[] = "Enter credentials";
inline constexpr qsizetype kCompressionThreshold = 1024;

// Basic authentication on every path but aExemptPath (an empty path counts as "/").
// The credential comes from the "Authorization" header or, when that is missing,
// from the query parameter of the same name.
TMiddleware BasicAuthentication(TCredentialCheck aCheck, QByteArray aExemptPath = kAuthExemptPath,
                                QByteArray aRealm = kAuthRealm);

// Compresses a finished reply longer than aThreshold bytes as raw deflate or gzip
// (level 9), as the request's "Accept-Encoding" allows; deflate wins when both are named.
TMiddleware ResponseCompression(qsizetype aThreshold = kCompressionThreshold);

// Attaches the body of a PUT, POST or PATCH request sent as "application/octet-stream"
// as the request's raw body; any other request gets none.
TMiddleware RawBodyCapture();

// Compares two texts in time that depends only on their lengths, so a wrong
// password cannot be found out character by character from answer times.
bool ConstantTimeEquals(const QString& a, const QString& b);

} // namespace kolvane::server
