/*
 * Builds filters for a chain of request handlers, as closures that get the request, the reply and
 * a continuation. Calling the continuation runs the rest of the chain; returning without it leaves
 * the reply as the filter set it. Authentication and raw-body capture look at the request before
 * they continue, while compression continues first and then rewrites the body that the later
 * handlers left.
 */
#include "server/http/middlewares.h"

#include "common/core/Exception.h"

#include <algorithm>
#include <climits>
#include <zlib.h>

namespace kolvane::server {

namespace {
// Lower case, because the credential is lowered before it is compared with this.
constexpr char kBasicPrefix[] = "basic ";

// Splits a decoded basic credential into user name and password at the first ":"
// (the user name cannot hold one, the password can).
std::pair<QString, QString> SplitCredential(const QByteArray& aDecoded) {
    // "a:b:c" has its first colon at 1, which gives user "a" and password "b:c".
    const qsizetype colon = aDecoded.indexOf(':');
    if (colon < 0)
        throw Exception(
            QStringLiteral("Invalid credentials: expected user name and password separated by \":\""));
    return {QString::fromUtf8(aDecoded.left(colon)), QString::fromUtf8(aDecoded.mid(colon + 1))};
}

QByteArray Compress(const QByteArray& aData, int aWindowBits) {
    z_stream s{};
    if (deflateInit2(&s, Z_BEST_COMPRESSION, Z_DEFLATED, aWindowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw Exception(QStringLiteral("Compression could not start"));
    QByteArray out;
    // deflateBound gives the worst-case size, so the buffer is allocated once and cut to the real
    // length at the end.
    out.resize(qsizetype(deflateBound(&s, uLong(aData.size()))));
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(aData.constData()));
    s.next_out = reinterpret_cast<Bytef*>(out.data());
    qsizetype inLeft = aData.size();
    qsizetype outLeft = out.size();
    int rc = Z_OK;
    // zlib counts in 32-bit units: feed larger buffers in pieces.
    while (rc == Z_OK) {
        const uInt inStep = uInt(std::min<qsizetype>(inLeft, UINT_MAX));
        const uInt outStep = uInt(std::min<qsizetype>(outLeft, UINT_MAX));
        s.avail_in = inStep;
        s.avail_out = outStep;
        // Z_FINISH goes only with a piece that holds all the remaining input, since it ends the
        // stream. With UINT_MAX + 10 bytes the first piece goes with Z_NO_FLUSH and, once it is
        // consumed, the last 10 bytes go with Z_FINISH.
        rc = deflate(&s, inLeft == qsizetype(inStep) ? Z_FINISH : Z_NO_FLUSH);
        inLeft -= qsizetype(inStep - s.avail_in);
        outLeft -= qsizetype(outStep - s.avail_out);
        if (rc == Z_BUF_ERROR && outLeft > 0)
            rc = Z_OK;
    }
    // Released before the result is tested, so the throw below does not leak zlib's state.
    deflateEnd(&s);
    if (rc != Z_STREAM_END)
        throw Exception(QStringLiteral("Compression failed"));
    out.resize(out.size() - outLeft);
    return out;
}
} // namespace

bool ConstantTimeEquals(const QString& a, const QString& b) {
    const QByteArray x = a.toUtf8();
    const QByteArray y = b.toUtf8();
    const qsizetype n = std::max(x.size(), y.size());
    // A length difference must count by itself: the shorter text is padded with zeros below, so
    // "a" would otherwise equal "a" followed by a NUL.
    unsigned diff = x.size() == y.size() ? 0u : 1u;
    for (qsizetype i = 0; i < n; ++i) {
        const unsigned char cx = i < x.size() ? uchar(x[i]) : 0;
        const unsigned char cy = i < y.size() ? uchar(y[i]) : 0;
        // Differences pile up with no early exit: 'a' against 'b' gives 0x61 ^ 0x62 = 3, and later
        // equal bytes cannot clear it.
        diff |= unsigned(cx ^ cy);
    }
    return diff == 0;
}

TMiddleware BasicAuthentication(TCredentialCheck aCheck, QByteArray aExemptPath, QByteArray aRealm) {
    return [check = std::move(aCheck), exempt = std::move(aExemptPath),
            realm = std::move(aRealm)](THttpRequest& aRequest, THttpResponse& aResponse, const TNext& aNext) {
        const QByteArray path = aRequest.Path.isEmpty() ? QByteArray("/") : aRequest.Path;
        // The whole path is compared, so an exemption for "/" does not cover "/x".
        if (path.compare(exempt, Qt::CaseInsensitive) == 0) {
            aNext();
            return;
        }

        QByteArray credential = aRequest.Header("Authorization");
        if (credential.isEmpty()) {
            const std::optional<QByteArray> fromQuery = aRequest.QueryParam("Authorization");
            if (!fromQuery) {
                aResponse.Send(401, "Authorization not found");
                aResponse.Note.Failure = QStringLiteral("login refused: no credentials");
                aResponse.SetHeader("WWW-Authenticate", "Basic realm=\"" + realm + "\"");
                return;
            }
            credential = fromQuery->trimmed();
        }

        if (!credential.toLower().startsWith(kBasicPrefix)) {
            aResponse.Send(401, "Invalid authorization type");
            aResponse.Note.Failure = QStringLiteral("login refused: not basic credentials");
            return;
        }
        // sizeof counts the closing NUL, so 6 characters are skipped: "Basic dXNlcjpwYXNz" decodes
        // to "user:pass".
        const QByteArray decoded = QByteArray::fromBase64(credential.mid(qsizetype(sizeof kBasicPrefix - 1)));

        bool accepted = false;
        // aNext stays outside this try, so an exception from a later handler is not answered as a
        // login error.
        try {
            const auto [user, password] = SplitCredential(decoded);
            // Noted before the check, so a refused login still carries the name that was tried.
            aResponse.Note.User = user;
            accepted = check(user, password);
        } catch (const std::exception& e) {
            aResponse.Send(500, ErrorMessage(e).toUtf8());
            return;
        }
        if (!accepted) {
            aResponse.Send(401, "Unauthorized");
            aResponse.Note.Failure = QStringLiteral("login refused");
            return;
        }
        aNext();
    };
}

TMiddleware ResponseCompression(qsizetype aThreshold) {
    return [aThreshold](THttpRequest& aRequest, THttpResponse& aResponse, const TNext& aNext) {
        aNext();
        if (aResponse.Body.trimmed().isEmpty())
            return;
        const QByteArray accepted = aRequest.Header("Accept-Encoding").toLower();
        if (accepted.isEmpty())
            return;
        int windowBits = 0;
        QByteArray encoding;
        if (accepted.contains("deflate")) {
            windowBits = -MAX_WBITS; // raw deflate: no zlib header or trailer
            encoding = "deflate";
        } else if (accepted.contains("gzip")) {
            windowBits = MAX_WBITS + 16; // gzip member
            encoding = "gzip";
        } else {
            return;
        }
        // The limit itself stays uncompressed: with 1024, a body of 1025 bytes is the first to be
        // compressed.
        if (aResponse.Body.size() <= aThreshold)
            return;
        // The header follows the new body: if Compress throws, the reply keeps its plain body and
        // gains no encoding header.
        aResponse.Body = Compress(aResponse.Body, windowBits);
        aResponse.SetHeader("Content-Encoding", encoding);
    };
}

TMiddleware RawBodyCapture() {
    return [](THttpRequest& aRequest, THttpResponse&, const TNext& aNext) {
        const QByteArray& m = aRequest.Method;
        if (m == "PUT" || m == "POST" || m == "PATCH") {
            QByteArray mediaType = aRequest.Header("Content-Type");
            // Parameters are cut off before the comparison: "application/octet-stream; x=1" still
            // matches.
            if (const qsizetype semicolon = mediaType.indexOf(';'); semicolon >= 0)
                mediaType.truncate(semicolon);
            if (mediaType.trimmed().compare("application/octet-stream", Qt::CaseInsensitive) == 0)
                aRequest.RawBody = aRequest.Body;
        }
        aNext();
    };
}

} // namespace kolvane::server
