/*
 * Performs one blocking HTTP exchange over a fresh loopback connection and copies the answer from
 * Beast's types into Qt byte arrays. The request is assembled completely before it is written,
 * then the reply is parsed whole and the socket shut down.
 */
#include "tests/server_db/http_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace kolvane::server::testing {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = boost::asio::ip::tcp;

// Returns the first match, ignoring case. A missing header and one with an empty value both give
// an empty array.
QByteArray THttpReply::Header(const QByteArray& aName) const {
    for (const auto& [name, value] : Headers) {
        if (name.compare(aName, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

THttpReply HttpRequest(unsigned short aPort, const QByteArray& aMethod, const QByteArray& aTarget,
                       const std::vector<std::pair<QByteArray, QByteArray>>& aHeaders,
                       const QByteArray& aBody) {
    boost::asio::io_context io;
    beast::tcp_stream stream(io);
    stream.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), aPort));
    stream.expires_after(std::chrono::minutes(5));

    http::request<http::string_body> req;
    req.method_string(beast::string_view(aMethod.constData(), static_cast<std::size_t>(aMethod.size())));
    req.target(beast::string_view(aTarget.constData(), static_cast<std::size_t>(aTarget.size())));
    req.version(11);
    req.set(http::field::host, "127.0.0.1");
    req.set(http::field::connection, "close");
    // set replaces an earlier field of the same name, so a caller can override the host and
    // connection values above, and of repeated names the last one wins.
    for (const auto& [name, value] : aHeaders)
        req.set(beast::string_view(name.constData(), static_cast<std::size_t>(name.size())),
                beast::string_view(value.constData(), static_cast<std::size_t>(value.size())));
    req.body().assign(aBody.constData(), static_cast<std::size_t>(aBody.size()));
    // Derives Content-Length from the body, so it must come after the body is assigned.
    req.prepare_payload();
    http::write(stream, req);

    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // Raises Beast's default body limit to 1 GiB, since larger replies than that default would
    // otherwise end in an error.
    parser.body_limit(1024u * 1024u * 1024u);
    http::read(stream, buffer, parser);
    const auto& res = parser.get();

    THttpReply reply;
    reply.Status = static_cast<int>(res.result_int());
    for (const auto& field : res)
        reply.Headers.emplace_back(
            QByteArray(field.name_string().data(), static_cast<qsizetype>(field.name_string().size())),
            QByteArray(field.value().data(), static_cast<qsizetype>(field.value().size())));
    reply.Body = QByteArray(res.body().data(), static_cast<qsizetype>(res.body().size()));
    beast::error_code ec;
    // The error code is ignored: the peer may have closed already, and the reply is complete by
    // now.
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    return reply;
}

// User "a" with password "b" gives "a:b" and so "Basic YTpi".
QByteArray BasicAuth(const QByteArray& aUser, const QByteArray& aPassword) {
    return "Basic " + (aUser + ':' + aPassword).toBase64();
}

} // namespace kolvane::server::testing
