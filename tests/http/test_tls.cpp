// The host over HTTPS: its certificate files, and what a TLS client gets from it.

#include "server/http/http_server.h"
#include "tests/support/http_client.h"
#include "tests/support/https_client.h"
#include "tests/support/tls_certificates.h"
#include "tests/support/wait.h"

#include <QFile>
#include <QTemporaryDir>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace kolvane;
using namespace kolvane::server;
using kolvane::test::CurlGet;
using kolvane::test::TCurlReply;
using kolvane::test::THttpConnection;
using kolvane::testsupport::Eventually;
using kolvane::testsupport::TTestCertificates;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

namespace {

// A one-page application for the HTTPS tests. Each test declares it before its server, so it is
// destroyed after the server that was given a reference to its routes.
class TStatusApp {
public:
    TStatusApp() {
        // Registered with Get, not GetLight, so answering it takes a worker slot. The handshake
        // test relies on that when it allows only one.
        FApp.Get(QByteArray("/"), [](THttpRequest&, THttpResponse& aResponse) {
            aResponse.ContentType = "text/html";
            aResponse.Send(200, "<h2>ok</h2>");
        });
    }
    const THttpApp& App() const { return FApp; }

private:
    THttpApp FApp;
};

// The host's options for HTTPS with the chain and key of aCerts.
THttpServerOptions TlsOptions(const TTestCertificates& aCerts) {
    THttpServerOptions options;
    options.CertificateChainFile = aCerts.ChainFile();
    options.PrivateKeyFile = aCerts.KeyFile();
    return options;
}

// Tries to listen on a free port and turns a refusal of the TLS files into its message. An empty
// result means the server is now listening and the caller has to stop it. Exceptions other than
// ETlsError pass through and fail the test.
QString ListenError(THttpServer& aServer) {
    try {
        aServer.Listen(QStringLiteral("127.0.0.1"), 0);
    } catch (const ETlsError& e) {
        return e.Message();
    }
    return {};
}

} // namespace

TEST(Tls, ServesHttpsWithItsChainAndNothingInClear) {
    TTestCertificates certs;
    ASSERT_TRUE(certs.Valid());
    TStatusApp app;
    THttpServer server(app.App(), TlsOptions(certs));
    server.Listen(QStringLiteral("127.0.0.1"), 0);
    const std::string port = std::to_string(server.Port());

    // The chain carries the authority, but only a client trusting that authority gets through.
    for (const char* host : {"127.0.0.1", "localhost"}) {
        // A certificate is matched against the host in the URL, so it has to cover the address as
        // well as the name.
        SCOPED_TRACE(host);
        const TCurlReply reply = CurlGet(std::string("https://") + host + ":" + port + "/", certs.CaFile());
        EXPECT_EQ(reply.Error, "");
        EXPECT_EQ(reply.Status, 200);
        EXPECT_EQ(reply.Body, "<h2>ok</h2>");
    }
    // The path given here is not the authority's file, so the client has nothing to verify the
    // chain with and must report an error.
    const TCurlReply untrusted = CurlGet("https://127.0.0.1:" + port + "/", certs.ChainFile() + "-none");
    EXPECT_FALSE(untrusted.Error.empty());

    // A plain HTTP request is not answered in clear.
    const TCurlReply plain = CurlGet("http://127.0.0.1:" + port + "/", certs.CaFile());
    // Either a failed transfer or an error status is acceptable here; only the page itself must
    // not come back.
    EXPECT_NE(plain.Status, 200);
    EXPECT_THAT(plain.Body, ::testing::Not(HasSubstr("ok")));
    server.Stop();
}

TEST(Tls, KeyFileReadableByOthersIsRefused) {
    TTestCertificates certs;
    ASSERT_TRUE(certs.Valid());
    TStatusApp app;
    struct TCase {
        mode_t Mode;
        const char* Expected; // nullptr: accepted
    };
    const TCase cases[] = {
        {0600, nullptr},       {0400, nullptr},       {0640, "(mode 0640)"},
        {0604, "(mode 0604)"}, {0644, "(mode 0644)"}, {0620, "(mode 0620)"},
    };
    for (const TCase& c : cases) {
        // The trace prints the mode in decimal: a failure for 0640 shows up as 416.
        SCOPED_TRACE(c.Mode);
        // The mode is set before the server is built and replaces that of the previous case, so
        // one key file serves all cases. In 0620 the group may only write, and that is refused as
        // well.
        ASSERT_EQ(::chmod(QFile::encodeName(certs.KeyFile()).constData(), c.Mode), 0);
        THttpServer server(app.App(), TlsOptions(certs));
        const QString error = ListenError(server);
        if (c.Expected) {
            EXPECT_EQ(error.toStdString(), "The private key file " + certs.KeyFile().toStdString() +
                                               " can be read by others than its owner " + c.Expected +
                                               ": allow only its owner, e.g. chmod 600");
            EXPECT_EQ(server.Port(), 0) << "nothing listens";
        } else {
            EXPECT_EQ(error, QString());
            // Only an accepted key leaves a listener running.
            server.Stop();
        }
    }
}

TEST(Tls, FilesThatCannotServeAreRefusedBeforeListening) {
    TTestCertificates certs;
    ASSERT_TRUE(certs.Valid());
    TStatusApp app;
    QTemporaryDir dir;
    const QString otherKey = dir.filePath(QStringLiteral("other.key"));
    {
        // A key of a certificate other than the one configured.
        QFile key(otherKey);
        ASSERT_TRUE(key.open(QIODevice::WriteOnly));
        QFile ca(certs.Folder() + QStringLiteral("/ca.key"));
        ASSERT_TRUE(ca.open(QIODevice::ReadOnly));
        key.write(ca.readAll());
    }
    // Without this the file could be refused for its mode, as in the test above, and the mismatch
    // with the certificate would never be reached.
    ASSERT_TRUE(QFile::setPermissions(otherKey, QFile::ReadOwner | QFile::WriteOwner));
    struct TCase {
        const char* Name;
        QString Chain, Key;
        std::string Expected;
    };
    const TCase cases[] = {
        {"key only", QString(), certs.KeyFile(),
         "HTTPS needs both a certificate chain file and a private key file"},
        {"chain only", certs.ChainFile(), QString(),
         "HTTPS needs both a certificate chain file and a private key file"},
        {"missing key", certs.ChainFile(), dir.filePath(QStringLiteral("none.key")),
         "Cannot read the private key file"},
        {"missing chain", dir.filePath(QStringLiteral("none.pem")), certs.KeyFile(),
         "Cannot use the certificate chain file"},
        {"key of another certificate", certs.ChainFile(), otherKey, "key values mismatch"},
        {"a folder as key", certs.ChainFile(), dir.path(), "is not a file"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        THttpServerOptions options;
        options.CertificateChainFile = c.Chain;
        options.PrivateKeyFile = c.Key;
        THttpServer server(app.App(), options);
        // Were a configuration accepted, ListenError would return an empty text, which contains
        // none of the expected parts, so that fails too.
        EXPECT_THAT(ListenError(server).toStdString(), HasSubstr(c.Expected));
    }
}

TEST(Tls, AHandshakeHoldsNoWorkerSlotAndOneNotDoneInItsTimeIsCut) {
    TTestCertificates certs;
    ASSERT_TRUE(certs.Valid());
    TStatusApp app;
    THttpServerOptions options = TlsOptions(certs);
    // With a single slot, a handshake that occupied it would keep the curl request below waiting.
    options.MaxConnections = 1;
    options.HandshakeTimeout = 2s; // the header's time stays at its 15 s
    THttpServer server(app.App(), options);
    server.Listen(QStringLiteral("127.0.0.1"), 0);

    // Peers that never begin the handshake, or stop inside its first record.
    THttpConnection silent(server.Port(), 10s);
    THttpConnection partial(server.Port(), 10s);
    // The length is given because the bytes include a zero: without it the string would end after
    // four of the six.
    ASSERT_TRUE(partial.Send(std::string("\x16\x03\x01\x02\x00\x01", 6)));
    // The server takes connections in on its own time. Waiting until both are counted keeps the
    // check of the worker count from passing merely because they had not arrived yet.
    ASSERT_TRUE(Eventually([&] { return server.Counts().Pending == 2; }));
    EXPECT_EQ(server.Counts().Workers, 0);
    // Meanwhile a client that completes its handshake gets the one worker slot.
    const TCurlReply reply =
        CurlGet("https://127.0.0.1:" + std::to_string(server.Port()) + "/", certs.CaFile());
    EXPECT_EQ(reply.Error, "");
    EXPECT_EQ(reply.Status, 200);
    // Both are cut once the handshake's time is up, well before the header's.
    EXPECT_TRUE(silent.WaitClosed());
    EXPECT_TRUE(partial.WaitClosed());
    server.Stop();
}
