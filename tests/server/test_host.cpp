// The host on the wire: filters, routes, limits and threads, through real HTTP on 127.0.0.1.

#include "common/core/u_Consts.h"
#include "server/Base.Router.h"
#include "server/database_routes.h"
#include "server/http/http_server.h"
#include "server/server_program.h"
#include "tests/server/probe_only_routes.h"
#include "tests/support/http_client.h"
#include "tests/support/wait.h"

#include <QDateTime>
#include <QRegularExpression>
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <zlib.h>

using namespace kolvane;
using namespace kolvane::server;
using namespace kolvane::test;
using kolvane::testsupport::Eventually;
using namespace std::chrono_literals;

namespace {

// The password holds ":" and its credential's base64 holds "+".
const std::string kUser = "alice";
// The ":" inside makes the place of the split matter: "alice:s3:cr~t>" must give the user "alice"
// and all the rest as password. The "+" comes from the three characters "cr~", which base64 writes
// as "Y3J+".
const std::string kPassword = "s3:cr~t>";
const std::string kGoodAuth = BasicCredential(kUser + ":" + kPassword);

// Stand-in for the destination session. TesteDatabase understands a few
// commands in its body: "size:N" answers a JSON text of exactly N bytes,
// "throw" raises an error, "block" waits until the test releases it.
class TTestRoutes : public TProbeOnlyRoutes {
public:
    // FLock is held only while the counters change, not while the command runs. Several requests
    // can therefore be inside at once, and FMaxActive records how many were.
    QString TesteDatabase(const QString& aJson) override {
        {
            std::lock_guard<std::mutex> g(FLock);
            ++FActive;
            FMaxActive = std::max(FMaxActive, FActive);
            ++FEntered;
        }
        // Wakes WaitEntered. Blocked requests wait on the same condition variable for another
        // condition, so notify_one could wake the wrong waiter.
        FChanged.notify_all();
        // A destructor does the counting down, so that FActive is also right when "throw" leaves
        // by an exception.
        struct TLeave {
            TTestRoutes* Self;
            ~TLeave() {
                std::lock_guard<std::mutex> g(Self->FLock);
                --Self->FActive;
            }
        } leave{this};

        // The error text holds a line break followed by what looks like a header field. If the
        // host copied it into a reply header, the client would see "X-Leak" as a header of its
        // own.
        if (aJson == QStringLiteral("throw"))
            throw std::runtime_error("secret-detail\r\nX-Leak: yes");
        // Each permit lets one request go on, and permits are counted, so a Release that comes
        // before the wait is not lost. The lock ends with this block, before TLeave takes FLock
        // again, as std::mutex cannot be locked twice by one thread.
        if (aJson == QStringLiteral("block")) {
            std::unique_lock<std::mutex> g(FLock);
            FChanged.wait(g, [&] { return FPermits > 0; });
            --FPermits;
        }
        if (aJson.startsWith(QStringLiteral("size:")))
            return SizedReply(aJson.mid(5).toInt());
        // Bodies that are no command, such as "plain", get this short success reply.
        return QStringLiteral("{\"success\":true,\"message\":\"ok\"}");
    }

    // Keeps what the host handed over, for the test to compare. The Last fields are shared with
    // Delete and hold the latest call of either, so the two call counters are needed to tell which
    // operation ran.
    TPacketReply Replicate(const TPacketRequest& aRequest) override {
        std::lock_guard<std::mutex> g(FLock);
        LastHeader = aRequest.Header;
        LastStream = aRequest.Stream;
        LastBinary = aRequest.Binary;
        ++ReplicateCalls;
        return {QStringLiteral("{\"success\":true,\"message\":\"replicated\"}"), {}};
    }

    TPacketReply Delete(const TPacketRequest& aRequest) override {
        std::lock_guard<std::mutex> g(FLock);
        LastHeader = aRequest.Header;
        LastStream = aRequest.Stream;
        LastBinary = aRequest.Binary;
        ++DeleteCalls;
        return {QStringLiteral("{\"success\":true,\"message\":\"deleted\",\"deleted\":0}"), {}};
    }

    // {"success":true,"message":"xxx..."} of exactly aSize bytes.
    static QString SizedReply(int aSize) {
        // Head and tail take 27 and 2 characters, so aSize 1025 gets 996 letters of filler. Below
        // 29 the text cannot shrink further and stays at 29. All characters are ASCII, so the
        // count of characters is also the count of bytes sent.
        const QString head = QStringLiteral("{\"success\":true,\"message\":\"");
        const QString tail = QStringLiteral("\"}");
        QString filler;
        for (int i = 0; head.size() + filler.size() + tail.size() < aSize; ++i)
            filler += QChar(u'a' + i % 26);
        return head + filler + tail;
    }

    // Waits until aCount requests have entered since the fixture was made, whether or not they
    // have left again. Gives false after 15 seconds, so a request that never arrives fails the
    // test instead of hanging it.
    bool WaitEntered(int aCount) {
        std::unique_lock<std::mutex> g(FLock);
        return FChanged.wait_for(g, 15s, [&] { return FEntered >= aCount; });
    }
    int Entered() {
        std::lock_guard<std::mutex> g(FLock);
        return FEntered;
    }
    // The highest number of requests that were inside TesteDatabase at the same moment, not the
    // number inside now.
    int MaxActive() {
        std::lock_guard<std::mutex> g(FLock);
        return FMaxActive;
    }
    // Adds permits for aCount blocked requests, present or future. notify_all is needed because
    // more than one of them may be able to go on.
    void Release(int aCount) {
        {
            std::lock_guard<std::mutex> g(FLock);
            FPermits += aCount;
        }
        FChanged.notify_all();
    }

    // Written under FLock but read by the tests without it. That works because a test reads them
    // after the reply has come, when no other request is running.
    QString LastHeader;
    QByteArray LastStream;
    bool LastBinary = false;
    int ReplicateCalls = 0;
    int DeleteCalls = 0;

private:
    std::mutex FLock;
    std::condition_variable FChanged;
    // FEntered only grows, while FActive falls again as requests leave. FPermits is what Release
    // has given and blocked requests have not yet used up.
    int FActive = 0, FMaxActive = 0, FEntered = 0, FPermits = 0;
};

// Runs a real server for each test: the helpers send a request over a socket to Port, THttpServer
// hands it to App, and App calls Routes, whose counters and Last fields the test then inspects.
// GoogleTest makes a new fixture object for each test, so the counters start at zero.
class Host : public ::testing::Test {
protected:
    void SetUp() override { Start({}); }

    // The routes are installed in App before the server listens, so that no request can meet an
    // App without them.
    void Start(THttpServerOptions aOptions) {
        TServerSettings settings;
        settings.User = QString::fromStdString(kUser);
        settings.Password = QString::fromStdString(kPassword);
        InstallServer(App, settings, Routes);
        Server = std::make_unique<THttpServer>(App, aOptions);
        // Port 0 lets the system pick a free port, so tests running at the same time do not
        // collide. The real number is known only after Listen, hence the order of these two lines.
        Server->Listen(QStringLiteral("127.0.0.1"), 0);
        Port = Server->Port();
        ASSERT_NE(Port, 0);
    }

    // The permits come before Stop because the wait in TesteDatabase has no time limit. The tests
    // here hold two requests at most, so 1000 covers them amply.
    void TearDown() override {
        Routes->Release(1000); // nothing stays blocked
        Server->Stop();
    }

    THttpReply Get(const std::string& aTarget, const THeaderList& aHeaders = {}) {
        return Exchange(Port, "GET", aTarget, aHeaders);
    }
    THttpReply Post(const std::string& aTarget, const std::string& aBody, THeaderList aHeaders = {}) {
        return Exchange(Port, "POST", aTarget, aHeaders, aBody);
    }
    // The credential is added to a copy of the headers, after those of the caller. A test that
    // needs another credential must use Get or Exchange, or the request would carry two.
    THttpReply Authorized(const std::string& aMethod, const std::string& aTarget, THeaderList aHeaders = {},
                          const std::optional<std::string>& aBody = std::nullopt) {
        aHeaders.push_back({"Authorization", kGoodAuth});
        return Exchange(Port, aMethod, aTarget, aHeaders, aBody);
    }
    // The server still answers a normal request.
    void ExpectAlive() {
        const THttpReply reply = Authorized("GET", "/checkrequest", {{"x-request", "x-request"}});
        EXPECT_EQ(reply.Status, 200);
        EXPECT_NE(reply.Body.find("\"can_header\":true"), std::string::npos) << reply.Body;
    }

    // Shared with the installed routes, so a test can look at the counters while the server uses
    // the same object. Members are destroyed in reverse order: Server goes first, then App, then
    // this reference.
    std::shared_ptr<TTestRoutes> Routes = std::make_shared<TTestRoutes>();
    THttpApp App;
    std::unique_ptr<THttpServer> Server;
    unsigned short Port = 0;
};

// Unpacks aData in the format chosen by aWindowBits, as zlib defines it: negative for raw deflate,
// up to 15 for a zlib wrapper, 16 more for gzip. Returns the bytes it got even from a broken
// stream. *aComplete is true only if the stream reached its proper end with no input left over.
std::string Inflate(const std::string& aData, int aWindowBits, bool* aComplete) {
    z_stream s{};
    *aComplete = false;
    if (inflateInit2(&s, aWindowBits) != Z_OK)
        return {};
    std::string out;
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(aData.data()));
    s.avail_in = uInt(aData.size());
    int rc = Z_OK;
    char chunk[4096];
    // inflate gives Z_OK as long as it makes progress. Input that stops early ends in Z_BUF_ERROR
    // and a wrong format in Z_DATA_ERROR, so the loop ends in these cases too, with *aComplete
    // false.
    while (rc == Z_OK) {
        s.next_out = reinterpret_cast<Bytef*>(chunk);
        s.avail_out = sizeof chunk;
        rc = inflate(&s, Z_NO_FLUSH);
        // avail_out is the unused rest of the buffer, so the difference is what this round
        // produced. It is added before rc is looked at, because the last round, ending in
        // Z_STREAM_END, usually brings data too.
        out.append(chunk, sizeof chunk - s.avail_out);
    }
    *aComplete = rc == Z_STREAM_END && s.avail_in == 0;
    inflateEnd(&s);
    return out;
}

} // namespace

// ---- status page ---------------------------------------------------------

TEST(StatusPage, WritesBuildDescriptionAndZeroPaddedLocalTime) {
    // Day, month, minute and second have one digit each, so a missing zero shows. Day 7 and month
    // 3 differ, so a swapped order shows as well.
    const QDateTime when(QDate(2022, 3, 7), QTime(14, 5, 9));
    EXPECT_EQ(StatusPageText(when),
              QStringLiteral("<h2>Servidor Kolvane Ativo! - %1 - 07-03-2022 14:05:09</h2>")
                  .arg(BuildDescription()));
    EXPECT_TRUE(StatusPageText(QDateTime(QDate(2023, 12, 31), QTime(23, 59, 58)))
                    .endsWith(u"31-12-2023 23:59:58</h2>"));
}

TEST_F(Host, StatusPageNeedsNoCredentialAlsoForEmptyPathAndWithQuery) {
    // The build description is escaped because characters such as "." or "+" in it would otherwise
    // act as pattern. The group captures the time for the comparison below.
    const QRegularExpression page(
        QStringLiteral(
            "^<h2>Servidor Kolvane Ativo! - %1 - (\\d\\d-\\d\\d-\\d{4} \\d\\d:\\d\\d:\\d\\d)</h2>$")
            .arg(QRegularExpression::escape(BuildDescription())));
    // An absolute target with nothing after the port has an empty path, which must be treated as
    // "/".
    const std::string absoluteEmptyPath = "http://127.0.0.1:" + std::to_string(Port);
    for (const std::string& target : {std::string("/"), std::string("/?a=1"), absoluteEmptyPath}) {
        SCOPED_TRACE(target);
        const THttpReply reply = Get(target);
        ASSERT_EQ(reply.Status, 200) << reply.Body;
        EXPECT_EQ(reply.Header("Content-Type"), "text/html");
        const auto match = page.match(QString::fromStdString(reply.Body));
        ASSERT_TRUE(match.hasMatch()) << reply.Body;
        const QDateTime shown =
            QDateTime::fromString(match.captured(1), QStringLiteral("dd-MM-yyyy hh:mm:ss"));
        // Five minutes leave room for a slow run, yet a time in UTC is noticed wherever the local
        // zone is not UTC, since zone offsets are larger than that.
        EXPECT_LT(std::abs(shown.secsTo(QDateTime::currentDateTime())), 300) << "not the local time";
    }
}

// ---- authentication ------------------------------------------------------

TEST_F(Host, AuthenticationAnswersEveryCaseOfTheTable) {
    struct TCase {
        const char* Name;
        THeaderList Headers;
        std::string Target;
        int Status;
        std::string Body; // empty: not checked here
    };
    // Encoded here without BasicCredential because the rows below put their own scheme, blanks or
    // query name in front.
    const std::string b64 = QByteArray::fromStdString(kUser + ":" + kPassword).toBase64().toStdString();
    // Form decoding turns "+" into a blank. The query row proves that "+" survives only if the
    // credential really contains one.
    ASSERT_NE(b64.find('+'), std::string::npos) << "fixture must exercise '+' in a query credential";
    // A blank header counts as absent and lets the query be used, but a header with another scheme
    // is final even if the query holds a good credential. A wrong user and a wrong password get
    // the same text. The rows with ":s3" and ":x" show that everything after the first ":" is
    // compared as the password, neither cut at the next ":" nor matched by its beginning.
    const TCase cases[] = {
        {"no credential", {}, "/checkrequest", 401, "Authorization not found"},
        {"blank header, no query",
         {{"Authorization", "   "}},
         "/checkrequest",
         401,
         "Authorization not found"},
        {"bearer scheme",
         {{"Authorization", "Bearer abc.def"}},
         "/checkrequest",
         401,
         "Invalid authorization type"},
        {"scheme word only",
         {{"Authorization", "Basic"}},
         "/checkrequest",
         401,
         "Invalid authorization type"},
        {"wrong password",
         {{"Authorization", BasicCredential(kUser + ":wrong")}},
         "/checkrequest",
         401,
         "Unauthorized"},
        {"user differs in case",
         {{"Authorization", BasicCredential("Alice:" + kPassword)}},
         "/checkrequest",
         401,
         "Unauthorized"},
        {"only the part before the password's ':'",
         {{"Authorization", BasicCredential(kUser + ":s3")}},
         "/checkrequest",
         401,
         "Unauthorized"},
        {"password with text after it",
         {{"Authorization", BasicCredential(kUser + ":" + kPassword + ":x")}},
         "/checkrequest",
         401,
         "Unauthorized"},
        {"good credential", {{"Authorization", kGoodAuth}}, "/checkrequest", 200, ""},
        {"scheme in capitals, padded value",
         {{"authorization", "  BASIC " + b64 + "  "}},
         "/checkrequest",
         200,
         ""},
        {"query fallback keeps '+'", {}, "/checkrequest?x=1&Authorization=Basic%20" + b64, 200, ""},
        {"query used when header blank",
         {{"Authorization", " "}},
         "/checkrequest?Authorization=Basic%20" + b64,
         200,
         ""},
        {"header wins over query",
         {{"Authorization", "Bearer t"}},
         "/checkrequest?Authorization=Basic%20" + b64,
         401,
         "Invalid authorization type"},
        {"query name is exact",
         {},
         "/checkrequest?authorization=Basic%20" + b64,
         401,
         "Authorization not found"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const THttpReply reply = Get(c.Target, c.Headers);
        EXPECT_EQ(reply.Status, c.Status) << reply.Body;
        if (!c.Body.empty()) {
            EXPECT_EQ(reply.Body, c.Body);
        }
        // Only a request that brought no credential is asked for one. A wrong credential or scheme
        // gets 401 without the challenge header.
        if (c.Body == "Authorization not found") {
            EXPECT_EQ(reply.Header("WWW-Authenticate"), "Basic realm=\"Enter credentials\"");
        } else {
            EXPECT_FALSE(reply.Has("WWW-Authenticate"));
        }
        // The "ide" field comes from the probe's own answer, so it shows that the request got past
        // authentication to the route.
        if (c.Status == 200) {
            EXPECT_NE(reply.Body.find("\"ide\""), std::string::npos) << reply.Body;
        }
    }
}

TEST_F(Host, CredentialWithoutSeparatorOrEmptyAnswers500WithTheErrorText) {
    // The first decodes to a text without ":", so there is no user and password to separate. The
    // other two contain no base64 digits at all. These are answered as errors with 500, unlike a
    // well-formed but wrong credential, which gets 401.
    for (const std::string& credential :
         {BasicCredential("alicepassword"), std::string("Basic ="), std::string("Basic !!!")}) {
        SCOPED_TRACE(credential);
        const THttpReply reply = Get("/checkrequest", {{"Authorization", credential}});
        EXPECT_EQ(reply.Status, 500);
        // Looks just for a JSON name with a text value, so the wording of the error can change
        // without breaking the test.
        EXPECT_NE(reply.Body.find("\":\""), std::string::npos) << reply.Body;
    }
}

TEST_F(Host, UnknownPathAndWrongMethodNeedCredentialsFirst) {
    // Credentials are checked before path and method. Without them "/nothing" and "/replicate"
    // both answer 401, so the reply does not tell which paths exist; with them the answers are 404
    // and 405.
    struct TCase {
        std::string Method, Target;
        bool WithCredential;
        int Status;
        std::string Body;
    } cases[] = {
        {"GET", "/nothing", true, 404, "Not Found"},
        {"GET", "/nothing", false, 401, "Authorization not found"},
        {"GET", "/replicate", true, 405, "Method Not Allowed"},
        {"GET", "/replicate", false, 401, "Authorization not found"},
        {"GET", "/delete", true, 405, "Method Not Allowed"},
        {"GET", "/delete", false, 401, "Authorization not found"},
        {"POST", "/delete", false, 401, "Authorization not found"},
        {"POST", "/checkrequest", true, 405, "Method Not Allowed"},
        {"GET", "/CheckRequest", true, 404, "Not Found"}, // paths are exact
        {"GET", "/checkrequest/", true, 404, "Not Found"},
        {"POST", "/", false, 405, "Method Not Allowed"}, // "/" is exempt from authentication
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Method + " " + c.Target);
        THeaderList headers;
        if (c.WithCredential)
            headers.push_back({"Authorization", kGoodAuth});
        const THttpReply reply =
            Exchange(Port, c.Method, c.Target, headers,
                     c.Method == "POST" ? std::optional<std::string>("x") : std::nullopt);
        EXPECT_EQ(reply.Status, c.Status);
        EXPECT_EQ(reply.Body, c.Body);
    }
}

// ---- database routes -----------------------------------------------------

TEST_F(Host, ProbeReportsWhetherTheHeaderArrived) {
    const std::string ide = IdeName().toStdString();
    // A header of blanks counts as not arrived, while other content counts as arrived, whether or
    // not it is the probe's usual "x-request".
    struct TCase {
        std::optional<std::string> XRequest;
        bool CanHeader;
    } cases[] = {{"x-request", true}, {std::nullopt, false}, {"   ", false}, {"{\"a\":1}", true}};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.XRequest.value_or("<absent>"));
        THeaderList headers;
        if (c.XRequest)
            headers.push_back({"x-request", *c.XRequest});
        const THttpReply reply = Authorized("GET", "/checkrequest", headers);
        EXPECT_EQ(reply.Status, 200);
        EXPECT_EQ(reply.Header("Content-Type"), "application/json");
        // The whole body is compared, so the order of the fields and the absence of blanks between
        // them are fixed too.
        EXPECT_EQ(reply.Body, std::string("{\"can_header\":") + (c.CanHeader ? "true" : "false") +
                                  ",\"ide\":\"" + ide + "\",\"can_delete\":true}");
    }
}

TEST_F(Host, RawBodyReachesReplicateAndDeleteOnlyForOctetStream) {
    // The length is given because the text contains a zero byte, at which a plain C string would
    // end after "ab". Zero, line break and 0xff are the bytes that handling as text would damage.
    const std::string binary("ab\0cd\r\n\xff", 8);
    // Two separate rules: the body is passed on only for octet-stream, and Binary depends only on
    // x-request being non-blank. The last row shows them apart, with Binary true and no body.
    // Blanks around the x-request value are removed.
    struct TCase {
        const char* Name;
        std::optional<std::string> ContentType;
        std::optional<std::string> XRequest;
        QByteArray Stream;
        QString Header;
        bool Binary;
    } cases[] = {
        {"octet-stream, JSON mode", "application/octet-stream", std::nullopt,
         QByteArray::fromStdString(binary), "", false},
        {"media type compared without case and parameters", "Application/Octet-Stream; x=1", "  {\"h\":1}  ",
         QByteArray::fromStdString(binary), "{\"h\":1}", true},
        {"blank x-request is JSON mode", "application/octet-stream", "   ", QByteArray::fromStdString(binary),
         "", false},
        {"json content type gets no raw body", "application/json", std::nullopt, QByteArray(), "", false},
        {"no content type gets no raw body", std::nullopt, "{}", QByteArray(), "{}", true},
    };
    for (const bool remove : {false, true}) {
        const std::string path = remove ? "/delete" : "/replicate";
        for (const TCase& c : cases) {
            SCOPED_TRACE(path + " " + c.Name);
            THeaderList headers;
            if (c.ContentType)
                headers.push_back({"Content-Type", *c.ContentType});
            if (c.XRequest)
                headers.push_back({"x-request", *c.XRequest});
            // The counters run on through all ten requests, so each is compared with its value
            // before. That also shows that the other operation was not called.
            const int replicateBefore = Routes->ReplicateCalls;
            const int deleteBefore = Routes->DeleteCalls;
            const THttpReply reply = Authorized("POST", path, headers, binary);
            EXPECT_EQ(reply.Status, 200);
            EXPECT_EQ(reply.Header("Content-Type"), "application/json");
            EXPECT_EQ(reply.Body, remove ? "{\"success\":true,\"message\":\"deleted\",\"deleted\":0}"
                                         : "{\"success\":true,\"message\":\"replicated\"}");
            EXPECT_EQ(Routes->ReplicateCalls, replicateBefore + (remove ? 0 : 1));
            EXPECT_EQ(Routes->DeleteCalls, deleteBefore + (remove ? 1 : 0));
            EXPECT_EQ(Routes->LastStream, c.Stream);
            EXPECT_EQ(Routes->LastHeader, c.Header);
            EXPECT_EQ(Routes->LastBinary, c.Binary);
        }
    }
}

TEST_F(Host, LargeAndChunkedPacketsArriveWhole) {
    std::string big(32u << 20, '\0');
    // Varied bytes, because in a body of zeros a piece put in the wrong place would go unnoticed.
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = char((i * 2654435761u) >> 13);
    const THttpReply reply =
        Authorized("POST", "/replicate", {{"Content-Type", "application/octet-stream"}}, big);
    EXPECT_EQ(reply.Status, 200);
    // Compared inside EXPECT_TRUE, since EXPECT_EQ would print both 32 MiB arrays on failure.
    EXPECT_TRUE(Routes->LastStream == QByteArray::fromStdString(big)) << "size " << Routes->LastStream.size();

    // Two chunks of 5 and 3 bytes that must arrive joined as 8. The second holds a zero byte and a
    // line break as data, so the reader has to go by the chunk size and not look for the line end.
    // sizeof less 1 keeps the zero byte, where strlen would stop.
    static const char kChunks[] = "5\r\nhello\r\n3\r\n\0\r\n\r\n0\r\n\r\n";
    const std::string chunked =
        "POST /replicate HTTP/1.1\r\nHost: x\r\nAuthorization: " + kGoodAuth +
        "\r\nContent-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\n\r\n" +
        std::string(kChunks, sizeof kChunks - 1);
    EXPECT_EQ(Exchange(Port, chunked).Status, 200);
    EXPECT_EQ(Routes->LastStream, QByteArray("hello\0\r\n", 8));
}

TEST_F(Host, ErrorInAHandlerAnswers500WithoutItsText) {
    THttpConnection connection(Port);
    ASSERT_TRUE(connection.Send(BuildRequest("POST", "/testedb", {{"Authorization", kGoodAuth}}, "throw")));
    const auto reply = connection.Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->Status, 500);
    EXPECT_EQ(reply->Body, "Internal Application Error");
    EXPECT_FALSE(reply->Has("X-Leak"));
    // Header values are searched as well as the body, since the error text could also leave the
    // server as a reason or diagnostic field.
    for (const auto& [name, value] : reply->Headers)
        EXPECT_EQ(value.find("secret"), std::string::npos) << name;
    // The connection and the server go on.
    ASSERT_TRUE(connection.Send(BuildRequest("POST", "/testedb", {{"Authorization", kGoodAuth}}, "plain")));
    const auto next = connection.Read();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->Status, 200);
}

// ---- compression ---------------------------------------------------------

TEST_F(Host, RepliesAboveTheThresholdAreCompressedAsAsked) {
    // 1024 bytes are still sent as they are, 1025 are compressed. Deflate wins whenever it is
    // offered, whatever the order. The row of 300000 bytes makes Inflate go through its 4096-byte
    // buffer many times.
    struct TCase {
        std::optional<std::string> AcceptEncoding;
        int Size;
        std::string Encoding; // empty: sent as is
    } cases[] = {
        {"gzip", 1024, ""},
        {"gzip", 1025, "gzip"},
        {"deflate", 1024, ""},
        {"deflate", 1025, "deflate"},
        {"gzip, deflate", 1025, "deflate"},
        {"gzip;q=1.0, deflate;q=0.1", 1025, "deflate"}, // quality values are not looked at
        {"  GZIP  ", 1025, "gzip"},
        {"br", 5000, ""},
        {std::nullopt, 5000, ""},
        {"deflate", 300000, "deflate"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.AcceptEncoding.value_or("<none>") + " " + std::to_string(c.Size));
        THeaderList headers;
        if (c.AcceptEncoding)
            headers.push_back({"Accept-Encoding", *c.AcceptEncoding});
        const THttpReply reply = Authorized("POST", "/testedb", headers, "size:" + std::to_string(c.Size));
        ASSERT_EQ(reply.Status, 200);
        EXPECT_EQ(reply.Header("Content-Type"), "application/json");
        const std::string expected = TTestRoutes::SizedReply(c.Size).toStdString();
        // Checks the helper itself: the rows at 1024 and 1025 mean nothing if the reply is a byte
        // off.
        ASSERT_EQ(expected.size(), std::size_t(c.Size));
        EXPECT_EQ(reply.Header("Content-Encoding"), c.Encoding);
        if (c.Encoding.empty()) {
            EXPECT_EQ(reply.Body, expected);
            continue;
        }
        EXPECT_LT(reply.Body.size(), expected.size());
        bool complete = false;
        // deflate must be raw (no zlib header), gzip a gzip member.
        const std::string plain =
            Inflate(reply.Body, c.Encoding == "deflate" ? -MAX_WBITS : MAX_WBITS + 16, &complete);
        EXPECT_TRUE(complete);
        EXPECT_EQ(plain, expected);
        if (c.Encoding == "deflate") {
            // The same bytes read as zlib format must fail, as raw deflate has neither its header
            // nor its checksum. Inflate sets complete to false at its start, so the true from the
            // first call does not carry over.
            Inflate(reply.Body, MAX_WBITS, &complete);
            EXPECT_FALSE(complete) << "deflate reply carries a zlib wrapper";
        }
    }
}

// ---- limits and bad input ------------------------------------------------

TEST_F(Host, HeaderLinesUpTo16384CharactersAreReadLongerOnesRefused) {
    const std::string name = "x-request";
    // The limit covers the whole line without its line break: 9 characters of name, 2 for ": " and
    // 16373 of value make 16384.
    const std::string fits(16384 - name.size() - 2, 'v');
    const THttpReply ok = Authorized("GET", "/checkrequest", {{name, fits}});
    EXPECT_EQ(ok.Status, 200);
    EXPECT_NE(ok.Body.find("\"can_header\":true"), std::string::npos);

    // One character over the limit, then lengths far beyond it, which are likely to reach the
    // server in several reads.
    for (std::size_t length : {std::size_t(16385), std::size_t(40000), std::size_t(200000)}) {
        SCOPED_TRACE(length);
        THttpConnection connection(Port);
        // The result of Send is not checked, because the server may refuse and close while the
        // long line is still being sent.
        connection.Send(
            BuildRequest("GET", "/checkrequest",
                         {{"Authorization", kGoodAuth}, {name, std::string(length - name.size() - 2, 'v')}}));
        const auto reply = connection.Read();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->Status, 431);
        EXPECT_EQ(reply->Header("Connection"), "close");
        connection.ShutdownWrite();
        EXPECT_TRUE(connection.WaitClosed());
    }
    ExpectAlive();
}

TEST_F(Host, OversizedBodyIsRefusedFromItsContentLengthUnread) {
    THttpConnection connection(Port);
    // Announces 314572800 bytes but sends only a few, so the 413 can come only from the
    // Content-Length. A server that waited for the body would leave Read without a reply.
    const std::string head =
        "POST /replicate HTTP/1.1\r\nHost: x\r\nAuthorization: " + kGoodAuth +
        "\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(300ull << 20) +
        "\r\n\r\n";
    ASSERT_TRUE(connection.Send(head + "only the first bytes"));
    const auto reply = connection.Read();
    ASSERT_TRUE(reply) << "no answer before the body was sent";
    EXPECT_EQ(reply->Status, 413);
    connection.ShutdownWrite();
    EXPECT_TRUE(connection.WaitClosed());
    EXPECT_EQ(Routes->ReplicateCalls, 0);
    ExpectAlive();
}

TEST_F(Host, GarbageAndTruncatedRequestsLeaveTheServerServing) {
    {
        THttpConnection connection(Port);
        // The length is passed because the first byte is zero and a C string would be empty.
        connection.Send(std::string("\x00\x01\x02 garbage \xff\r\n\r\n", 18));
        const auto reply = connection.Read();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->Status, 400);
        connection.ShutdownWrite();
        EXPECT_TRUE(connection.WaitClosed());
    }
    // In turn: a header cut off inside a field name, 4 body bytes where 100 are announced, a chunk
    // size that is not hexadecimal, and a negative length.
    const std::string truncated[] = {
        "GET /checkrequest HTTP/1.1\r\nHost: x\r\nAuthoriz",
        "POST /testedb HTTP/1.1\r\nHost: x\r\nAuthorization: " + kGoodAuth +
            "\r\nContent-Length: 100\r\n\r\n{\"a\"",
        "POST /testedb HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nZZ\r\n",
        "GET / HTTP/1.1\r\nContent-Length: -5\r\n\r\n",
    };
    for (const std::string& bytes : truncated) {
        SCOPED_TRACE(bytes);
        THttpConnection connection(Port);
        connection.Send(bytes);
        // Ends the sending side, so the server learns that no more will come and need not wait for
        // the rest.
        connection.ShutdownWrite();
        // Whatever is answered, the connection ends and nothing reaches a route.
        while (connection.Read()) {
        }
        EXPECT_TRUE(connection.WaitClosed());
    }
    // TesteDatabase is the route that the two POST requests above name, so this shows that neither
    // incomplete body was handed on.
    EXPECT_EQ(Routes->Entered(), 0);
    ExpectAlive();
}

TEST_F(Host, KeptAliveConnectionServesRequestsInTurnAndPipelined) {
    THttpConnection connection(Port);
    const std::string probe = BuildRequest("GET", "/checkrequest", {{"Authorization", kGoodAuth}});
    const std::string page = BuildRequest("GET", "/");
    ASSERT_TRUE(connection.Send(probe));
    auto first = connection.Read();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->Status, 200);
    // Three requests in one Send: the server must keep what it read beyond the first request and
    // answer each in turn.
    ASSERT_TRUE(connection.Send(page + probe + page));
    for (int expected : {200, 200, 200}) {
        const auto reply = connection.Read();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->Status, expected);
    }
    // HEAD gets the headers only, so the next reply on the connection is read right.
    ASSERT_TRUE(connection.Send(BuildRequest("HEAD", "/") + page));
    // Read is told not to expect a body: a reply to HEAD may announce a Content-Length without
    // sending one, and waiting for it would swallow the next reply.
    const auto headReply = connection.Read(false, true);
    ASSERT_TRUE(headReply);
    EXPECT_EQ(headReply->Status, 405);
    const auto afterHead = connection.Read();
    ASSERT_TRUE(afterHead);
    EXPECT_EQ(afterHead->Status, 200);
    // A position of 0 means that the body starts with the page's tag, so nothing left from the
    // HEAD reply got in front of it.
    EXPECT_EQ(afterHead->Body.rfind("<h2>", 0), 0u) << afterHead->Body;
    // HTTP/1.0 without keep-alive: answered, then closed.
    ASSERT_TRUE(connection.Send("GET / HTTP/1.0\r\n\r\n"));
    const auto last = connection.Read();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->Status, 200);
    EXPECT_TRUE(connection.WaitClosed());
}

TEST_F(Host, ExpectContinueIsHonoured) {
    THttpConnection connection(Port);
    ASSERT_TRUE(connection.Send("POST /testedb HTTP/1.1\r\nHost: x\r\nAuthorization: " + kGoodAuth +
                                "\r\nExpect: 100-continue\r\nContent-Length: 8\r\n\r\n"));
    // The interim answer comes before the body is sent.
    const auto interim = connection.Read(true);
    ASSERT_TRUE(interim);
    EXPECT_EQ(interim->Status, 100);
    // These are the 8 bytes announced above. The reply of 100 bytes is below the compression
    // threshold, so its size can be compared directly.
    ASSERT_TRUE(connection.Send("size:100"));
    const auto reply = connection.Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->Status, 200);
    EXPECT_EQ(reply->Body.size(), 100u);
}

// ---- concurrency ---------------------------------------------------------

TEST_F(Host, StatusPageIsAnsweredWhileADatabaseRouteRuns) {
    // Sent from another thread, because Authorized returns only when the reply is there and this
    // one is held back.
    auto blocked =
        std::async(std::launch::async, [&] { return Authorized("POST", "/testedb", {}, "block"); });
    // Without this wait the page might be answered before the database request had begun, and the
    // test would prove nothing.
    ASSERT_TRUE(Routes->WaitEntered(1));

    const THttpReply page = Get("/");
    EXPECT_EQ(page.Status, 200);
    // A wait of zero only asks for the state: the first request is still held, so the page was
    // answered during it and not after it.
    EXPECT_EQ(blocked.wait_for(0s), std::future_status::timeout);

    // Must come before get, which would otherwise wait for a reply that is never released.
    Routes->Release(1);
    EXPECT_EQ(blocked.get().Status, 200);
}

// The host runs database requests side by side: which of them must wait for which is the
// destination session's to decide (per destination and table), not the host's.
TEST_F(Host, DatabaseRequestsRunSideBySide) {
    auto first = std::async(std::launch::async, [&] { return Authorized("POST", "/testedb", {}, "block"); });
    ASSERT_TRUE(Routes->WaitEntered(1));
    auto second = std::async(std::launch::async, [&] { return Authorized("POST", "/testedb", {}, "block"); });
    // FEntered reaches 2 while the first request still has no permit, so both are inside together.
    // If requests ran one at a time, this would fail after 15 seconds.
    ASSERT_TRUE(Routes->WaitEntered(2)) << "the second request waited for the first";
    // The probe is answered while both are held.
    EXPECT_EQ(Authorized("GET", "/checkrequest").Status, 200);
    EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);

    Routes->Release(2);
    EXPECT_EQ(first.get().Status, 200);
    EXPECT_EQ(second.get().Status, 200);
    // Both held requests were counted at once. The probe between them does not pass through
    // TesteDatabase and adds nothing.
    EXPECT_EQ(Routes->MaxActive(), 2);
}

// ---- authentication before the body, and bounded time --------------------

TEST_F(Host, RequestWithoutValidCredentialsIsAnswered401BeforeItsBodyIsSent) {
    struct TCase {
        const char* Name;
        THeaderList Headers;
        std::string Body;
        bool Realm;
    } cases[] = {
        {"no credential", {}, "Authorization not found", true},
        {"wrong password", {{"Authorization", BasicCredential(kUser + ":wrong")}}, "Unauthorized", false},
        {"other scheme", {{"Authorization", "Bearer x"}}, "Invalid authorization type", false},
    };
    const std::size_t announced = 200u << 20; // under the body limit: only credentials can refuse it
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        THttpConnection connection(Port);
        std::string head =
            "POST /replicate HTTP/1.1\r\nHost: x\r\nContent-Type: application/octet-stream\r\n";
        for (const auto& [name, value] : c.Headers)
            head += name + ": " + value + "\r\n";
        // 209715200 bytes are announced and 65536 follow. A server that collected the body before
        // looking at the credentials would still be waiting for the rest when Read gives up.
        head += "Content-Length: " + std::to_string(announced) + "\r\n\r\n";
        // The first 64 KiB of the body only: the answer must come while the rest is unsent.
        ASSERT_TRUE(connection.Send(head + std::string(64u << 10, 'b')));
        const auto reply = connection.Read();
        ASSERT_TRUE(reply) << "no answer while the body was still unsent";
        EXPECT_EQ(reply->Status, 401);
        EXPECT_EQ(reply->Body, c.Body);
        EXPECT_EQ(reply->Header("Connection"), "close");
        EXPECT_EQ(reply->Has("WWW-Authenticate"), c.Realm);
        // The connection ends although the peer never sent the rest.
        EXPECT_TRUE(connection.WaitClosed());
    }
    EXPECT_EQ(Routes->ReplicateCalls, 0);
    ExpectAlive();
}

TEST_F(Host, TrailerFieldsNeitherAuthenticateNorReachTheRoute) {
    // Builds a chunked request with the body "hello" and trailer fields after the last chunk. Both
    // arguments must be empty or end with a line break, since the text after them starts a new
    // line at once.
    auto chunked = [](const std::string& aHeaderFields, const std::string& aTrailer) {
        return "POST /replicate HTTP/1.1\r\nHost: x\r\nContent-Type: application/octet-stream\r\n" +
               aHeaderFields + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n" + aTrailer + "\r\n";
    };
    // The only credential stands in the trailer, so the request must be treated as having none.
    const THttpReply refused = Exchange(Port, chunked("", "Authorization: " + kGoodAuth + "\r\n"));
    EXPECT_EQ(refused.Status, 401);
    EXPECT_EQ(refused.Body, "Authorization not found");
    EXPECT_EQ(Routes->ReplicateCalls, 0);

    // With credentials in the header, a trailer cannot add a header the route reads.
    const THttpReply accepted =
        Exchange(Port, chunked("Authorization: " + kGoodAuth + "\r\n", "x-request: {\"h\":1}\r\n"));
    EXPECT_EQ(accepted.Status, 200);
    EXPECT_EQ(Routes->ReplicateCalls, 1);
    EXPECT_EQ(Routes->LastStream, QByteArray("hello"));
    // An empty header and Binary false: the x-request of the trailer has not switched the request
    // to the other mode.
    EXPECT_EQ(Routes->LastHeader, QString());
    EXPECT_FALSE(Routes->LastBinary);
}

TEST_F(Host, TransferEncodingOtherThanALoneChunkedIsRefused) {
    // The value is read as a list, without regard to case and skipping empty elements: " chunked ,
    // " is a lone chunked, while "," alone names nothing and is refused. Two header lines form one
    // list, so chunked followed by gzip is refused like "chunked, gzip".
    struct TCase {
        std::string Fields;
        int Status;
    } cases[] = {
        {"Transfer-Encoding: chunked, gzip\r\n", 400},
        {"Transfer-Encoding: gzip, chunked\r\n", 400},
        {"Transfer-Encoding: gzip\r\n", 400},
        {"Transfer-Encoding: chunked, chunked\r\n", 400},
        {"Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n", 400},
        {"Transfer-Encoding: identity\r\n", 400},
        {"Transfer-Encoding: ,\r\n", 400},
        {"Transfer-Encoding: Chunked\r\n", 200},
        {"Transfer-Encoding:  chunked , \r\n", 200},
    };
    // Entered counts over the whole test, so the expected number grows with each accepted row. A
    // refused row must leave it as it was, which shows that its body reached no handler.
    int served = 0;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Fields);
        // Each row needs its own connection, because a refusal closes the one it came on.
        THttpConnection connection(Port);
        ASSERT_TRUE(connection.Send("POST /testedb HTTP/1.1\r\nHost: x\r\nAuthorization: " + kGoodAuth +
                                    "\r\n" + c.Fields + "\r\n5\r\nplain\r\n0\r\n\r\n"));
        const auto reply = connection.Read();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->Status, c.Status);
        if (c.Status == 400) {
            EXPECT_EQ(reply->Body, "Bad Request");
            EXPECT_EQ(reply->Header("Connection"), "close");
        } else {
            ++served;
        }
        EXPECT_EQ(Routes->Entered(), served);
    }
}
