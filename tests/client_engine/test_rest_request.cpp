/*
 * Drives the TRequest builder end to end against small HTTP servers on the loopback interface and
 * checks what crosses the wire in both directions. A typical test chains setters on a new request
 * and ends with a verb such as Get or Post. It then compares either the request the server
 * recorded or the response object handed back. SendOne covers the first kind with a fixed reply,
 * while tests about replies, time-outs, proxies or redirects run their own TTestServer. FailureOf
 * turns a raised Exception into text, so that messages can be compared like any other value. Some
 * tests need no server, because the builder's getters, its address building or its refusal of bad
 * input already show the result.
 */
#include "client/engine/rest_request.h"
#include "common/core/Exception.h"
#include "common/json/json.h"
#include "tests/client_engine/test_http_server.h"
#include "tests/support/loopback.h"

#include <QBuffer>
#include <QRegularExpression>
#include <cstdlib>
#include <gtest/gtest.h>
#include <zlib.h>

using namespace kolvane;
using namespace kolvane::client;
using kolvane::test::TConn;
using kolvane::test::THttpRequest;
using kolvane::test::TTestServer;

namespace {

// The default reply for tests that look only at the request. Its content is a valid JSON success
// message, but SendOne discards the response.
const QByteArray kOk = TTestServer::Reply(200, "OK", "{\"success\":true,\"message\":\"ok\"}",
                                          "Content-Type: application/json\r\n");

// Runs aCall against a server answering aReply and returns the one request it saw.
THttpRequest SendOne(const std::function<void(const QString& aUrl)>& aCall, const QByteArray& aReply = kOk) {
    // The server lives only as long as this call, so the address passed to aCall must not be used
    // after SendOne returns.
    TTestServer server(TTestServer::Canned(aReply));
    aCall(server.Url(QStringLiteral("/replicate")));
    const auto requests = server.Requests();
    // A non-fatal check is used because the fatal gtest macros cannot return from a function with
    // a result. If nothing arrived, value(0) yields a default-constructed request instead of
    // reading past the end, and the caller's own checks then fail normally.
    EXPECT_EQ(requests.size(), 1);
    return requests.value(0);
}

// Returns the message of the Exception raised by aCall, or the marker "<no error>" when it
// completes. Other exception types are not caught here and reach gtest as a test failure.
QString FailureOf(const std::function<void()>& aCall) {
    try {
        aCall();
    } catch (const Exception& e) {
        return e.Message();
    }
    return QStringLiteral("<no error>");
}

// Packs aData in one pass. The sign and size of aWindowBits choose the wrapper, as zlib defines
// it: -15 gives a bare deflate stream, 15 adds the zlib header and checksum, and 31 (15 + 16)
// writes a gzip stream.
QByteArray Compress(const QByteArray& aData, int aWindowBits) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, aWindowBits, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // deflateBound gives the worst-case size for these settings, so it has to be asked after
    // deflateInit2. With that much room a single deflate call with Z_FINISH can reach
    // Z_STREAM_END, and no output loop is needed.
    QByteArray out(static_cast<qsizetype>(deflateBound(&z, static_cast<uLong>(aData.size()))),
                   Qt::Uninitialized);
    // zlib declares next_in without const by default, although deflate only reads from it. The
    // cast therefore does not lead to a write into aData.
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(aData.constData()));
    z.avail_in = static_cast<uInt>(aData.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    // The buffer was sized for the worst case. Without the cut, its uninitialized tail would be
    // sent as part of the reply body.
    out.truncate(static_cast<qsizetype>(z.total_out));
    deflateEnd(&z);
    return out;
}

// Sets environment variables for the life of the object and restores them afterwards.
class TEnvGuard {
public:
    void Set(const char* aName, const char* aValue) {
        const char* old = std::getenv(aName);
        // The old value is copied before setenv runs, because the pointer from getenv may become
        // invalid once the variable changes.
        FSaved.append({aName, old ? std::optional<QByteArray>(old) : std::nullopt});
        setenv(aName, aValue, 1);
    }
    // Runs also when a fatal assertion or an exception leaves the test early, so changed variables
    // do not leak into later tests of the same process.
    ~TEnvGuard() {
        for (const auto& [name, value] : FSaved) {
            if (value)
                setenv(name.constData(), value->constData(), 1);
            else
                unsetenv(name.constData());
        }
    }

private:
    // The name and its earlier value. An empty optional means the variable did not exist and must
    // be unset again, which differs from a variable that existed with an empty value.
    QList<QPair<QByteArray, std::optional<QByteArray>>> FSaved;
};

} // namespace

// Checks the defaults twice, first through the getters and then as headers on the wire, since a
// default could be stored correctly and still not be sent.
TEST(RestRequest, NewBuilderDefaultsAndWhatGoesOnTheWire) {
    auto request = TRequest::New();
    // The comma at the end belongs to the default value and is sent as it stands, so the
    // comparison must keep it.
    EXPECT_EQ(request->Accept(), "application/json, text/plain; q=0.9, text/html;q=0.8,");
    EXPECT_EQ(request->AcceptCharset(), "utf-8, *;q=0.8");
    EXPECT_EQ(request->Timeout(), 30000);
    EXPECT_FALSE(request->RaiseExceptionOn500());
    EXPECT_EQ(request->DataSetAdapter(), nullptr);

    const THttpRequest r = SendOne([](const QString& url) { TRequest::New()->BaseURL(url)->Get(); });
    EXPECT_EQ(r.Method, "GET");
    EXPECT_EQ(r.Target, "/replicate");
    EXPECT_EQ(r.HeaderLine("Accept"), "Accept: application/json, text/plain; q=0.9, text/html;q=0.8,");
    EXPECT_EQ(r.HeaderLine("Accept-Charset"), "Accept-Charset: utf-8, *;q=0.8");
    // Compressed replies are asked for (and decoded, see below).
    EXPECT_TRUE(r.Header("Accept-Encoding").contains("deflate")) << r.Head.constData();
    EXPECT_TRUE(r.Header("Accept-Encoding").contains("gzip"));
    // Accept-Charset and Accept-Encoding are sent too, so a count of one also shows that
    // HeaderCount compares whole names and not prefixes.
    EXPECT_EQ(r.HeaderCount("Accept"), 1);
    EXPECT_EQ(r.HeaderCount("Authorization"), 0);
    EXPECT_EQ(r.HeaderCount("Content-Type"), 0);
    EXPECT_EQ(r.HeaderCount("Expect"), 0);
    EXPECT_TRUE(r.Body.isEmpty());
}

// The getter and setter share a name: with an argument the call stores the value and returns the
// request for chaining, without one it reads the value back.
TEST(RestRequest, AcceptSettersFallBackToDefaultsWhenBlank) {
    auto request = TRequest::New();
    EXPECT_EQ(request->Accept(QStringLiteral("text/csv"))->Accept(), "text/csv");
    // A value made only of spaces counts as blank here, and it replaces the "text/csv" set just
    // before with the default instead of leaving it in place.
    EXPECT_EQ(request->Accept(QStringLiteral("   "))->Accept(),
              "application/json, text/plain; q=0.9, text/html;q=0.8,");
    EXPECT_EQ(request->AcceptCharset(QStringLiteral("latin1"))->AcceptCharset(), "latin1");
    EXPECT_EQ(request->AcceptCharset(QString())->AcceptCharset(), "utf-8, *;q=0.8");
    // AcceptEncoding differs from the two setters above: it has no fallback, and a blank is kept
    // exactly as given.
    EXPECT_EQ(request->AcceptEncoding(QStringLiteral(" "))->AcceptEncoding(), " ");

    const THttpRequest r = SendOne([](const QString& url) {
        TRequest::New()
            ->BaseURL(url)
            ->Accept(QStringLiteral("text/csv"))
            ->AcceptEncoding(QStringLiteral("gzip"))
            ->Get();
    });
    EXPECT_EQ(r.HeaderLine("Accept"), "Accept: text/csv");
    EXPECT_EQ(r.HeaderLine("Accept-Encoding"), "Accept-Encoding: gzip");
}

TEST(RestRequest, HeaderValuesAreSentByteForByte) {
    // The JSON around the filler takes 14 characters, 12 before it and 2 after, so 16381 letters
    // bring the value to 16395. The assertion below guards that sum if the text is edited.
    const QString longValue =
        QStringLiteral("{\"headers\":\"") + QString(16395 - 14, QLatin1Char('x')) + QStringLiteral("\"}");
    ASSERT_EQ(longValue.size(), 16395);
    // Covers text that a careless encoder or decoder would alter: inner and trailing spaces,
    // percent signs with and without valid hex digits, plus signs, and characters outside ASCII,
    // which must go out as UTF-8.
    const QList<QPair<QString, QString>> cases = {
        {QStringLiteral("x-spaces"), QStringLiteral("a b  c ")},
        {QStringLiteral("x-percent"), QStringLiteral("100% %20 %zz")},
        {QStringLiteral("x-plus"), QStringLiteral("a+b==")},
        {QStringLiteral("x-utf8"), QStringLiteral("ação ü 日本")},
        {QStringLiteral("x-request"), longValue},
    };
    // The lambda captures by reference, which is fine because SendOne runs it before returning.
    const THttpRequest r = SendOne([&](const QString& url) {
        auto request = TRequest::New()->BaseURL(url);
        for (const auto& [name, value] : cases)
            request->AddHeader(name, value, {poDoNotEncode});
        request->Get();
    });
    for (const auto& [name, value] : cases)
        EXPECT_EQ(r.HeaderLine(name.toUtf8()), name.toUtf8() + ": " + value.toUtf8()) << name.toStdString();
    // The custom headers follow the accept pair, in the order they were added.
    EXPECT_LT(r.Head.indexOf("Accept-Charset:"), r.Head.indexOf("x-spaces:"));
    // The loop above has already shown that both headers are present, so neither index can be -1
    // and the comparison really tests their order.
    EXPECT_LT(r.Head.indexOf("x-spaces:"), r.Head.indexOf("x-request:"));
}

// Without poDoNotEncode a header value is percent-encoded from its UTF-8 bytes: in "a b/ç" the
// space becomes %20, the slash %2F and the ç the two bytes %C3%A7. A header whose name or value is
// blank is dropped without an error.
TEST(RestRequest, BlankHeadersAreSkippedAndUnmarkedValuesAreUrlEncoded) {
    const THttpRequest r = SendOne([](const QString& url) {
        TRequest::New()
            ->BaseURL(url)
            ->AddHeader(QStringLiteral("x-empty"), QString(), {poDoNotEncode})
            ->AddHeader(QStringLiteral("x-blank"), QStringLiteral("  \t "), {poDoNotEncode})
            ->AddHeader(QStringLiteral("  "), QStringLiteral("value"), {poDoNotEncode})
            ->Authorization(QStringLiteral(" "))
            ->AddHeader(QStringLiteral("x-encoded"), QStringLiteral("a b/ç"))
            ->Get();
    });
    EXPECT_EQ(r.HeaderCount("x-empty"), 0);
    EXPECT_EQ(r.HeaderCount("x-blank"), 0);
    EXPECT_EQ(r.HeaderCount("Authorization"), 0);
    // The header with the blank name cannot be looked up by name, so its value is searched for in
    // the whole request head. For this to work, no other header in this test may contain the word
    // "value".
    EXPECT_FALSE(r.Head.contains("value"));
    EXPECT_EQ(r.HeaderLine("x-encoded"), "x-encoded: a%20b%2F%C3%A7");
}

// A line break inside a header would end it and start another one. The check happens when the text
// is added and not when the request is sent, so no server is needed here.
TEST(RestRequest, HeaderTextThatWouldBreakTheRequestIsRefused) {
    auto request = TRequest::New();
    for (const QString& value :
         {QStringLiteral("a\r\nx-injected: 1"), QStringLiteral("a\nb"), QStringLiteral("a\rb")})
        EXPECT_THROW(request->AddHeader(QStringLiteral("x-request"), value, {poDoNotEncode}), Exception);
    // Names are checked as well: a colon inside the name would move the point where the receiver
    // splits name from value.
    EXPECT_THROW(request->AddHeader(QStringLiteral("x-a: b"), QStringLiteral("c"), {poDoNotEncode}),
                 Exception);
    // The user agent and cookies have setters of their own but end up in the request head too, so
    // the same rule must hold for them.
    EXPECT_THROW(request->UserAgent(QStringLiteral("agent\r\nx-injected: 1")), Exception);
    EXPECT_THROW(request->AddCookies({QStringLiteral("sid=1\r\nx-injected: 1")}), Exception);
}

// ContentType replaces an earlier value rather than appending a second header, so the last call
// before sending wins.
TEST(RestRequest, ContentTypeTwiceSendsOneHeaderWithTheSecondValue) {
    const THttpRequest r = SendOne([](const QString& url) {
        TRequest::New()
            ->BaseURL(url)
            ->ContentType(QStringLiteral("text/plain"))
            ->ContentType(QStringLiteral("application/json"))
            ->Get();
    });
    EXPECT_EQ(r.HeaderCount("Content-Type"), 1);
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
}

// The content type and authorization count as added headers and are removed along with the custom
// ones, while the accept defaults survive. Clearing affects only what came before it, so x-after,
// added later in the chain, is still sent.
TEST(RestRequest, ClearHeadersRemovesAddedHeadersOnly) {
    const THttpRequest r = SendOne([](const QString& url) {
        TRequest::New()
            ->BaseURL(url)
            ->ContentType(QStringLiteral("application/json"))
            ->AddHeader(QStringLiteral("x-request"), QStringLiteral("x-request"), {poDoNotEncode})
            ->Authorization(QStringLiteral("Bearer abc"))
            ->ClearHeaders()
            ->AddHeader(QStringLiteral("x-after"), QStringLiteral("1"), {poDoNotEncode})
            ->Get();
    });
    EXPECT_EQ(r.HeaderCount("Content-Type"), 0);
    EXPECT_EQ(r.HeaderCount("x-request"), 0);
    EXPECT_EQ(r.HeaderCount("Authorization"), 0);
    EXPECT_EQ(r.Header("x-after"), "1");
    EXPECT_EQ(r.HeaderLine("Accept-Charset"), "Accept-Charset: utf-8, *;q=0.8");
}

TEST(RestRequest, AuthorizationHeaderCarriesBasicCredentials) {
    struct TCase {
        QString User, Password;
        QByteArray Expected;
    };
    // The expected value is the Base64 form of user, colon and password. The colon is present even
    // when a part is empty: "admin" without a password encodes "admin:" to YWRtaW46, and two empty
    // parts encode ":" alone to Og==.
    const QList<TCase> cases = {
        {QStringLiteral("admin"), QStringLiteral("secret"), "Basic YWRtaW46c2VjcmV0"},
        // UTF-8 bytes; a ":" or "%" in the password stays part of the password.
        {QStringLiteral("usuário"), QStringLiteral("p:a ss%"),
         "Basic " + QByteArray("usuário:p:a ss%").toBase64()},
        {QStringLiteral("admin"), QString(), "Basic YWRtaW46"},
        // Settings read from a fresh file give empty credentials; they are still sent.
        {QString(), QString(), "Basic Og=="},
    };
    for (const TCase& c : cases) {
        const THttpRequest r = SendOne([&](const QString& url) {
            // The first pair of credentials is there to be overwritten, which shows that a
            // repeated call replaces the Authorization header and does not add another.
            TRequest::New()
                ->BaseURL(url)
                ->BasicAuthentication(QStringLiteral("first"), QStringLiteral("call"))
                ->BasicAuthentication(c.User, c.Password)
                ->Get();
        });
        EXPECT_EQ(r.HeaderCount("Authorization"), 1);
        EXPECT_EQ(r.Header("Authorization"), c.Expected) << c.User.toStdString();
    }

    const THttpRequest r = SendOne([](const QString& url) {
        TRequest::New()->BaseURL(url)->Authorization(QStringLiteral("Bearer a%20b"))->Get();
    });
    // A value given directly to Authorization is not encoded again; otherwise the %20 would arrive
    // as %2520.
    EXPECT_EQ(r.HeaderLine("Authorization"), "Authorization: Bearer a%20b");
}

// The leading spaces and the final line feed must survive, so the body is neither trimmed nor
// reformatted, even though it is declared as JSON.
TEST(RestRequest, PostTextBodyIsSentAsGiven) {
    const QString body = QStringLiteral("  {\"params\":{\"host\":\"h\"},\"x\":\"ação\"}\n");
    const THttpRequest r = SendOne([&](const QString& url) {
        TRequest::New()
            ->BaseURL(url)
            ->ContentType(QStringLiteral("application/json"))
            ->AddBody(body, QStringLiteral("application/json"))
            ->Post();
    });
    EXPECT_EQ(r.Method, "POST");
    EXPECT_EQ(r.Body, body.toUtf8());
    // The length counts UTF-8 bytes and not characters: "ação" has 4 characters but takes 6 bytes.
    EXPECT_EQ(r.Header("Content-Length"), QByteArray::number(body.toUtf8().size()));
    // The type is given both as a header and with the body, yet it must appear only once on the
    // wire.
    EXPECT_EQ(r.HeaderCount("Content-Type"), 1);
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_EQ(r.HeaderCount("Expect"), 0);
}

TEST(RestRequest, PostBinaryStreamBodyIsExactAndNeedsNoContinue) {
    // Large enough that an HTTP client would normally ask for "100 Continue" first.
    QByteArray bytes(3 * 1024 * 1024 + 7, Qt::Uninitialized);
    // Since 131 is odd, the pattern runs through all 256 byte values before it repeats: 0, 131, 6
    // (262 - 256), 137 and so on. A shifted, lost or translated byte therefore shows up in the
    // comparison.
    for (qsizetype i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>((i * 131) % 256);
    // Puts NUL bytes and line breaks at the very start, where text handling would cut or alter the
    // body. The explicit length of 9 is needed because the literal contains NULs, and replacing 9
    // bytes with 9 keeps the total size.
    bytes.replace(0, 9, QByteArray("a\0b\r\n\0\0c\n", 9));

    const THttpRequest r = SendOne([&](const QString& url) {
        auto request =
            TRequest::New()
                ->BaseURL(url)
                ->ContentType(QStringLiteral("application/octet-stream"))
                ->AddHeader(QStringLiteral("x-request"), QStringLiteral("{\"a\":1}"), {poDoNotEncode});
        {
            // The caller's stream may go right after AddBody: the request keeps its own copy.
            QBuffer stream(&bytes);
            stream.open(QIODevice::ReadOnly);
            // The position is moved on purpose. The server must still receive the body from byte
            // 0, so AddBody has to take the whole stream and not only what lies after the current
            // position.
            stream.seek(100);
            request->AddBody(&stream, false);
        }
        request->Post();
    });
    EXPECT_EQ(r.Body.size(), bytes.size());
    // Comparing inside EXPECT_TRUE keeps a failure from printing two bodies of 3 MiB each, which
    // EXPECT_EQ would do.
    EXPECT_TRUE(r.Body == bytes);
    EXPECT_EQ(r.Header("Content-Length"), QByteArray::number(bytes.size()));
    EXPECT_EQ(r.HeaderCount("Content-Type"), 1);
    EXPECT_EQ(r.Header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(r.Header("x-request"), "{\"a\":1}");
    EXPECT_EQ(r.HeaderCount("Expect"), 0);
}

TEST(RestRequest, BodyVariants) {
    // A small body with NULs from an owned stream (freed by the request), no content-type header set.
    const QByteArray small("\0\x01\xff\0", 4);
    THttpRequest r = SendOne([&](const QString& url) {
        auto* stream = new QBuffer();
        stream->setData(small);
        // Passing true hands the stream over to the request, so the test must not delete it. With
        // false, as in the test above, it stays with the caller.
        TRequest::New()->BaseURL(url)->AddBody(stream, true)->Post();
    });
    EXPECT_TRUE(r.Body == small);
    // A stream added without any type is labelled as plain binary data.
    EXPECT_EQ(r.Header("Content-Type"), "application/octet-stream");

    // A blank text adds no body; no form content type sneaks in.
    r = SendOne([](const QString& url) {
        TRequest::New()
            ->BaseURL(url)
            ->AddBody(QStringLiteral("  "), QStringLiteral("application/json"))
            ->Post();
    });
    EXPECT_EQ(r.Header("Content-Length"), "0");
    EXPECT_EQ(r.HeaderCount("Content-Type"), 0);

    // A JSON document goes as application/json, a JSON object without a type of its own.
    r = SendOne([](const QString& url) {
        auto doc = std::make_unique<TJson>();
        doc->Parse(QStringLiteral("{\"a\": [1, \"b\"]}"));
        // The unique_ptr keeps ownership of the document, hence the false. It stays alive until
        // Post has returned.
        TRequest::New()->BaseURL(url)->AddBody(doc.get(), false)->Post();
    });
    // The spaces of the parsed text are gone, because the body is written anew from the document
    // and not copied from its source.
    EXPECT_EQ(r.Body, "{\"a\":[1,\"b\"]}");
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    r = SendOne([](const QString& url) {
        auto* object = new TJsonObject();
        object->Put(QStringLiteral("n"), 1);
        TRequest::New()->BaseURL(url)->AddBody(object, true)->Put();
    });
    EXPECT_EQ(r.Method, "PUT");
    EXPECT_EQ(r.Body, "{\"n\":1}");
    EXPECT_EQ(r.HeaderCount("Content-Type"), 0);

    // ClearBody leaves an empty POST.
    r = SendOne([](const QString& url) {
        // ClearBody comes after AddBody in the chain, so the text "x" must not reach the server.
        TRequest::New()->BaseURL(url)->AddBody(QStringLiteral("x"), QString())->ClearBody()->Post();
    });
    EXPECT_TRUE(r.Body.isEmpty());
    EXPECT_EQ(r.Header("Content-Length"), "0");
}

// RaiseExceptionOn500 is off by default, so even 500 and 503 come back as a response with status,
// reason and text. Callers have to look at StatusCode themselves.
TEST(RestRequest, EveryHttpStatusIsAnOrdinaryResult) {
    struct TCase {
        int Status;
        QByteArray Reason, Body;
    };
    for (const TCase& c : QList<TCase>{{401, "Unauthorized", "Não autorizado!"},
                                       {404, "Not Found", "Not Found"},
                                       {500, "Internal Server Error", "{\"success\":false}"},
                                       {503, "Service Unavailable", ""}}) {
        TTestServer server(TTestServer::Canned(
            TTestServer::Reply(c.Status, c.Reason, c.Body, "Content-Type: text/plain; charset=utf-8\r\n")));
        auto request = TRequest::New()->BaseURL(server.Url(QStringLiteral("/replicate")));
        IResponsePtr response;
        // The fatal form ends the test if the call throws, since response would otherwise be used
        // below without having been assigned.
        ASSERT_NO_THROW(
            response = request->AddBody(QStringLiteral("{}"), QStringLiteral("application/json"))->Post());
        EXPECT_EQ(response->StatusCode(), c.Status);
        EXPECT_EQ(response->StatusText(), QString::fromLatin1(c.Reason));
        EXPECT_EQ(response->Content(), QString::fromUtf8(c.Body));
    }
}

TEST(RestRequest, RaiseExceptionOn500) {
    struct TCase {
        int Status;
        bool Raise;
        bool Throws;
    };
    // The cases surround the limit: with the option on, 500 and 503 raise but 499 does not, and
    // with it off, 500 is an ordinary result again.
    for (const TCase& c :
         QList<TCase>{{500, true, true}, {503, true, true}, {499, true, false}, {500, false, false}}) {
        TTestServer server(TTestServer::Canned(TTestServer::Reply(c.Status, "X", "body")));
        auto request = TRequest::New()->BaseURL(server.Url())->RaiseExceptionOn500(c.Raise);
        EXPECT_EQ(request->RaiseExceptionOn500(), c.Raise);
        // The exception comes from the verb call and not from the setter. For status 503 its text
        // is "The requested URL returned error: 503".
        const QString error = FailureOf([&] { request->Get(); });
        if (c.Throws)
            EXPECT_EQ(error, QStringLiteral("The requested URL returned error: %1").arg(c.Status));
        else
            EXPECT_EQ(error, "<no error>");
    }
}

TEST(RestRequest, ConnectionRefusedRaisesTheTransportText) {
    const int port = kolvane::testsupport::ClosedPort();
    const QString error = FailureOf([&] {
        TRequest::New()->BaseURL(QStringLiteral("http://127.0.0.1:%1/checkrequest").arg(port))->Get();
    });
    // The elapsed milliseconds differ from run to run, so only that number is left open. The
    // anchors and escaped dots hold the rest of the message to its exact wording.
    const QRegularExpression expected(
        QStringLiteral("^REST request failed: Failed to connect to 127\\.0\\.0\\.1 port %1 after \\d+ ms: "
                       "Couldn't connect to server$")
            .arg(port));
    EXPECT_TRUE(expected.match(error).hasMatch()) << error.toStdString();
}

TEST(RestRequest, OtherTransportFailuresRaise) {
    // A server that accepts and then never answers: the read time-out ends the wait.
    {
        // The handler reads the request and then waits for the client to close, so the client
        // meets silence and not a closed connection, which would be a different failure.
        TTestServer server([](TConn& c) {
            THttpRequest r;
            c.ReadRequest(r);
            c.WaitClosed();
        });
        // Time-outs are given in milliseconds. One second replaces the default of 30000, so the
        // test does not wait half a minute.
        const QString error =
            FailureOf([&] { TRequest::New()->BaseURL(server.Url())->Timeout(1000)->Get(); });
        EXPECT_TRUE(error.startsWith(QStringLiteral("REST request failed: Operation too slow.")))
            << error.toStdString();
    }
    // A reply that is not HTTP, and one cut short.
    for (const QByteArray& reply :
         {QByteArray("garbage\r\n\r\n"), QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort")}) {
        // The first reply has no HTTP status line. The second announces 100 bytes but delivers the
        // 5 of "short", and such a partial body must raise instead of being returned as content.
        TTestServer server(TTestServer::Canned(reply));
        const QString error = FailureOf([&] { TRequest::New()->BaseURL(server.Url())->Get(); });
        EXPECT_TRUE(error.startsWith(QStringLiteral("REST request failed: "))) << error.toStdString();
        // The prefix alone is not enough: some description of the failure has to follow it.
        EXPECT_GT(error.size(), QStringLiteral("REST request failed: ").size());
    }
    // Only HTTP and HTTPS addresses are fetched.
    EXPECT_TRUE(FailureOf([] {
                    TRequest::New()->BaseURL(QStringLiteral("file:///etc/hostname"))->Get();
                }).startsWith(QStringLiteral("REST request failed: ")));
}

TEST(RestRequest, SlowButSteadyUploadIsNotCut) {
    // The server reads at most 4 KiB per 10 ms slot through a small receive window, so a 1 MiB
    // body takes at least 256 slots (2.5 s), well past the one-second read time-out, while data
    // keeps moving.
    QByteArray bytes(1024 * 1024, 'k');
    TTestServer server(
        [&](TConn& c) {
            THttpRequest r;
            // An aborted upload leaves the handler without a record or a reply, so the client call
            // and the request count below would both report it.
            if (!c.ReadHead(r) || !c.ReadBody(r, 4096, std::chrono::milliseconds(10)))
                return;
            // ReadHead and ReadBody are called separately here to slow down the body, so the
            // handler records the request itself. The handler of the redirect test relies on
            // ReadRequest and needs no such call.
            c.Record(r);
            c.Send(TTestServer::Reply(200, "OK", "done"));
        },
        4096);
    IResponsePtr response;
    ASSERT_NO_THROW(response = TRequest::New()
                                   ->BaseURL(server.Url())
                                   ->Timeout(1000)
                                   ->AddBody(QString::fromLatin1(bytes), QStringLiteral("text/plain"))
                                   ->Post());
    EXPECT_EQ(response->Content(), "done");
    ASSERT_EQ(server.Requests().size(), 1);
    EXPECT_EQ(server.Requests()[0].Body.size(), bytes.size());
}

TEST(RestRequest, ProxyVariablesOfTheEnvironmentAreIgnored) {
    // The two servers differ only in their reply text, which lets the content tell which of them
    // answered.
    TTestServer proxy(TTestServer::Canned(TTestServer::Reply(200, "OK", "from proxy")));
    TTestServer target(TTestServer::Canned(TTestServer::Reply(200, "OK", "from target")));
    const QByteArray proxyUrl = proxy.Url().toUtf8();
    TEnvGuard env;
    for (const char* name :
         {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
        env.Set(name, proxyUrl.constData());
    env.Set("no_proxy", "");
    env.Set("NO_PROXY", "");

    EXPECT_EQ(TRequest::New()->BaseURL(target.Url())->Get()->Content(), "from target");
    EXPECT_EQ(proxy.Connections(), 0);

    // A proxy set through the builder is used.
    auto response = TRequest::New()
                        ->BaseURL(QStringLiteral("http://replica.invalid:9095/checkrequest"))
                        ->Proxy(QStringLiteral("127.0.0.1"), QString(), QString(), proxy.Port())
                        ->Get();
    // Names under .invalid are reserved and never resolve, so this answer can only have come
    // through the proxy.
    EXPECT_EQ(response->Content(), "from proxy");
    ASSERT_EQ(proxy.Requests().size(), 1);
    // A proxy receives the full address in the request line, not just the path, because it has to
    // know which host to contact.
    EXPECT_EQ(proxy.Requests()[0].Target, "http://replica.invalid:9095/checkrequest");

    // ClearProxy goes back to direct connections.
    EXPECT_EQ(TRequest::New()
                  ->BaseURL(target.Url())
                  ->Proxy(QStringLiteral("127.0.0.1"), QString(), QString(), proxy.Port())
                  ->ClearProxy()
                  ->Get()
                  ->Content(),
              "from target");
    // Still the single connection from the previous request: the one sent after ClearProxy did not
    // touch the proxy.
    EXPECT_EQ(proxy.Connections(), 1);
}

TEST(RestRequest, RedirectsAreFollowed) {
    // The handler answers by path, "/old" with a redirect and other targets with the final page.
    // The Location value has no host, so the client must resolve it against the address it has
    // just used.
    TTestServer server([](TConn& c) {
        THttpRequest r;
        if (!c.ReadRequest(r))
            return;
        if (r.Target == "/old")
            c.Send(TTestServer::Reply(302, "Found", "moved", "Location: /new\r\nX-Step: first\r\n"));
        else
            c.Send(TTestServer::Reply(200, "OK", "arrived", "X-Step: last\r\n"));
    });
    auto response = TRequest::New()->BaseURL(server.Url(QStringLiteral("/old")))->Get();
    EXPECT_EQ(response->StatusCode(), 200);
    EXPECT_EQ(response->Content(), "arrived");
    // Headers and text belong to the final reply only.
    EXPECT_TRUE(response->Headers().contains(QStringLiteral("X-Step=last")));
    EXPECT_FALSE(response->Headers().contains(QStringLiteral("X-Step=first")));
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2);
    EXPECT_EQ(requests[1].Target, "/new");
}

TEST(RestRequest, CompressedRepliesAreDecoded) {
    QByteArray text;
    // Repetitive text makes sure that packing really shrinks it, and the "ação" in each record
    // checks that UTF-8 is decoded after unpacking and not before.
    for (int i = 0; i < 400; ++i)
        text += "{\"success\":true,\"message\":\"linha " + QByteArray::number(i) + " ação\"}";
    struct TCase {
        const char* Encoding;
        int WindowBits;
    };
    // "deflate" appears twice because servers use that name both for a bare stream (-15) and for
    // one with a zlib wrapper (15). The client has to cope with either under the same header.
    for (const TCase& c : {TCase{"deflate", -15}, TCase{"gzip", 31}, TCase{"deflate", 15}}) {
        const QByteArray packed = Compress(text, c.WindowBits);
        // The sizes must differ, or the ContentLength check below could not tell the packed length
        // from the unpacked one.
        ASSERT_LT(packed.size(), text.size());
        TTestServer server(TTestServer::Canned(TTestServer::Reply(
            200, "OK", packed,
            "Content-Type: application/json\r\nContent-Encoding: " + QByteArray(c.Encoding) + "\r\n")));
        auto response = TRequest::New()->BaseURL(server.Url())->Get();
        EXPECT_EQ(response->Content(), QString::fromUtf8(text)) << c.Encoding << c.WindowBits;
        EXPECT_EQ(response->RawBytes(), text);
        EXPECT_EQ(response->ContentEncoding(), c.Encoding);
        // ContentLength reports the size after decoding, not the smaller number of bytes that
        // travelled in the reply.
        EXPECT_EQ(response->ContentLength(), text.size());
    }
}

TEST(RestRequest, PlaceholderConversion) {
    struct TCase {
        QString In, Out;
    };
    // A ":name" part becomes "{name}" in the path as well as in the query, and a doubled colon
    // collapses into one placeholder. The port stays as it is: ":9095" does not turn into
    // "{9095}".
    const QList<TCase> cases = {
        {QStringLiteral("http://127.0.0.1:9095"), QStringLiteral("http://127.0.0.1:9095")},
        {QStringLiteral("http://127.0.0.1:9095/replicate"),
         QStringLiteral("http://127.0.0.1:9095/replicate")},
        {QStringLiteral("http://host:9095//checkrequest"), QStringLiteral("http://host:9095//checkrequest")},
        {QStringLiteral("http://host/api/:id"), QStringLiteral("http://host/api/{id}")},
        {QStringLiteral("http://host/:a/x/:b?q=:c&r=1"), QStringLiteral("http://host/{a}/x/{b}?q={c}&r=1")},
        {QStringLiteral("http://host/::id/"), QStringLiteral("http://host/{id}/")},
        // Only the first occurrence of a part is replaced, also inside an earlier part.
        {QStringLiteral("http://host/x:id/:id"), QStringLiteral("http://host/x{id}/:id")},
        {QStringLiteral(""), QStringLiteral("")},
    };
    // The base address, resource and suffix setters share the conversion, so each case goes
    // through all three and is read back from the matching getter.
    for (const TCase& c : cases) {
        auto request = TRequest::New();
        EXPECT_EQ(request->BaseURL(c.In)->BaseURL(), c.Out) << c.In.toStdString();
        EXPECT_EQ(request->Resource(c.In)->Resource(), c.Out);
        EXPECT_EQ(request->ResourceSuffix(c.In)->ResourceSuffix(), c.Out);
    }
}

TEST(RestRequest, AddressIsBuiltFromBaseResourceSegmentsAndQuery) {
    // The base ends with a slash and the resource begins with one, yet the joined address has a
    // single slash between them. Segment values are encoded, so the slash in "a b/c" becomes %2F
    // and cannot open a further path level.
    auto request = TRequest::New()
                       ->BaseURL(QStringLiteral("http://127.0.0.1:9095/api/"))
                       ->Resource(QStringLiteral("/tables/:table"))
                       ->ResourceSuffix(QStringLiteral(":row"))
                       ->AddUrlSegment(QStringLiteral("table"), QStringLiteral("a b/c"))
                       ->AddUrlSegment(QStringLiteral("row"), QStringLiteral(" "))
                       ->AddParam(QStringLiteral("q"), QStringLiteral("x&y=ç"), pkQUERY)
                       ->AddParam(QStringLiteral("n"), QStringLiteral("1"), pkGETorPOST);
    // A blank segment value is ignored, so its placeholder stays visible (encoded).
    EXPECT_EQ(request->FullRequestURL(false), "http://127.0.0.1:9095/api/tables/a%20b%2Fc/%7Brow%7D");
    // The flag decides whether the query is appended. Parameters keep the order in which they were
    // added, and a pkGETorPOST one joins the query here.
    EXPECT_EQ(request->FullRequestURL(true),
              "http://127.0.0.1:9095/api/tables/a%20b%2Fc/%7Brow%7D?q=x%26y%3D%C3%A7&n=1");
    // ClearParams drops the query parameters but not the URL segments, so the table value is still
    // filled in.
    request->ClearParams();
    EXPECT_EQ(request->FullRequestURL(true), "http://127.0.0.1:9095/api/tables/a%20b%2Fc/%7Brow%7D");

    const THttpRequest r = SendOne([](const QString& url) {
        TRequest::New()
            ->BaseURL(url + QStringLiteral("/:id"))
            ->AddUrlSegment(QStringLiteral("id"), QStringLiteral("7"))
            ->AddParam(QStringLiteral("q"), QStringLiteral("a b"), pkQUERY)
            ->Get();
    });
    EXPECT_EQ(r.Target, "/replicate/7?q=a%20b");
}

TEST(RestRequest, FormCookieAndFileParameters) {
    // With POST, the pkGETorPOST parameters travel in the body as form data instead of the
    // address. A space is written as %20 and not as a plus sign.
    THttpRequest r = SendOne([](const QString& url) {
        TRequest::New()
            ->BaseURL(url)
            ->AddParam(QStringLiteral("a"), QStringLiteral("1 2"), pkGETorPOST)
            ->AddParam(QStringLiteral("b"), QStringLiteral("&"), pkGETorPOST)
            ->AddCookies({QStringLiteral("sid=abc"), QStringLiteral("lang=pt")})
            ->Post();
    });
    EXPECT_EQ(r.Body, "a=1%202&b=%26");
    EXPECT_EQ(r.Header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(r.Header("Cookie"), "sid=abc; lang=pt");

    // The length of 10 counts the NUL in the middle; without it the content would stop after
    // "file".
    QByteArray content("file\0bytes", 10);
    r = SendOne([&](const QString& url) {
        // The buffer is passed without being opened by the test, and it lives until Post has
        // returned.
        QBuffer file(&content);
        TRequest::New()->BaseURL(url)->AddFile(QStringLiteral("packet"), &file)->Post();
    });
    // The boundary text is not fixed, so only the start of the header and the contents of the part
    // are compared.
    EXPECT_TRUE(r.Header("Content-Type").startsWith("multipart/form-data; boundary="));
    EXPECT_TRUE(r.Body.contains("name=\"packet\""));
    EXPECT_TRUE(r.Body.contains("Content-Type: application/octet-stream\r\n\r\n" + content + "\r\n"));
}

TEST(RestRequest, ResponseReaders) {
    const QByteArray body = "{\"success\":false,\"message\":\"Tabela n\\u00e3o encontrada\"}";
    TTestServer server(TTestServer::Canned(TTestServer::Reply(
        200, "OK", body, "Content-Type: application/json; charset=utf-8\r\nX-Extra: a=b\r\n")));
    IResponsePtr response;
    {
        // The inner block destroys the request before the response is read, which is why response
        // is declared outside it.
        auto request = TRequest::New()->BaseURL(server.Url());
        response = request->Get();
    }
    // The response stays readable after its request is gone.
    EXPECT_EQ(response->StatusCode(), 200);
    EXPECT_EQ(response->StatusText(), "OK");
    // The charset parameter is left out: ContentType returns only the media type.
    EXPECT_EQ(response->ContentType(), "application/json");
    EXPECT_EQ(response->ContentLength(), body.size());
    // The header value itself contains an equals sign, so code that splits these strings has to
    // stop at the first one.
    EXPECT_TRUE(response->Headers().contains(QStringLiteral("X-Extra=a=b")));
    EXPECT_TRUE(response->Headers().contains(QStringLiteral("Content-Length=%1").arg(body.size())));

    TJsonValue* json = response->JSONValue();
    ASSERT_NE(json, nullptr);
    ASSERT_EQ(json->ValueType(), jvObject);
    EXPECT_FALSE(json->AsObject()->Values(QStringLiteral("success"))->AsBoolean());
    EXPECT_EQ(json->AsObject()->Values(QStringLiteral("message"))->AsString(), "Tabela não encontrada");
    // A second call returns the same pointer, so the parsed tree is kept by the response and
    // callers must not delete it.
    EXPECT_EQ(response->JSONValue(), json);

    // Each call gives a separate stream placed at the start. Reading the first to its end
    // therefore leaves the second at position 0 with the full body.
    QIODevice* first = response->ContentStream();
    const QByteArray firstBytes = first->readAll();
    QIODevice* second = response->ContentStream();
    EXPECT_NE(first, second);
    EXPECT_EQ(second->pos(), 0);
    EXPECT_EQ(second->readAll(), body);
    EXPECT_EQ(firstBytes, body);
}

// Get does not look at whether the body is JSON, and the text stays readable. The error appears
// only when JSONValue is called.
TEST(RestRequest, ReplyThatIsNotJsonFailsOnlyWhenParsed) {
    TTestServer server(TTestServer::Canned(TTestServer::Reply(200, "OK", "<html>oops</html>")));
    auto response = TRequest::New()->BaseURL(server.Url())->Get();
    EXPECT_EQ(response->Content(), "<html>oops</html>");
    EXPECT_THROW(response->JSONValue(), Exception);
}

TEST(RestRequest, ReplyTextIsDecodedWithItsCharset) {
    struct TCase {
        QByteArray ContentType;
        QString Fallback;
        QByteArray Body;
        QString Expected;
    };
    // The bytes E7 and E3 are ç and ã in Latin-1 but do not form valid UTF-8 here, so a wrong
    // choice of charset changes the result. With neither a charset nor a fallback, the text is
    // read as UTF-8.
    const QList<TCase> cases = {
        {"text/plain; charset=ISO-8859-1", {}, "a\xe7\xe3o", QStringLiteral("ação")},
        {"text/plain; charset=\"utf-8\"", {}, "ação", QStringLiteral("ação")},
        {"text/plain", {}, "ação", QStringLiteral("ação")},
        {"text/plain", QStringLiteral("latin1"), "a\xe7\xe3o", QStringLiteral("ação")},
        // A charset named by the reply wins over the fallback.
        {"text/plain; charset=utf-8", QStringLiteral("latin1"), "ação", QStringLiteral("ação")},
    };
    for (const TCase& c : cases) {
        TTestServer server(TTestServer::Canned(
            TTestServer::Reply(200, "OK", c.Body, "Content-Type: " + c.ContentType + "\r\n")));
        auto request = TRequest::New()->BaseURL(server.Url());
        // The setter is skipped for cases without a fallback, so that they test the request's own
        // default.
        if (!c.Fallback.isEmpty())
            request->FallbackCharsetEncoding(c.Fallback);
        EXPECT_EQ(request->Get()->Content(), c.Expected) << c.ContentType.constData();
    }
}

TEST(RestRequest, VerbsUseTheirMethod) {
    for (const auto& [verb, call] : QList<QPair<QByteArray, std::function<void(IRequestPtr)>>>{
             {"GET", [](IRequestPtr r) { r->Get(); }},
             {"POST", [](IRequestPtr r) { r->Post(); }},
             {"PUT", [](IRequestPtr r) { r->Put(); }},
             {"DELETE", [](IRequestPtr r) { r->Delete(); }},
             {"PATCH", [](IRequestPtr r) { r->Patch(); }}}) {
        // The blank second UserAgent call is ignored and the first value stays, unlike Accept,
        // where a blank brings back the default.
        const THttpRequest r = SendOne([&](const QString& url) {
            call(TRequest::New()
                     ->BaseURL(url)
                     ->UserAgent(QStringLiteral("tester/2"))
                     ->UserAgent(QStringLiteral(" ")));
        });
        EXPECT_EQ(r.Method, verb);
        EXPECT_EQ(r.Header("User-Agent"), "tester/2");
    }
}
