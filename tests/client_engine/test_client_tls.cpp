// The client's requests to an https:// server: the certificate and the host name are always
// verified, against the system's authorities plus an optional private one ("CaFile").
#include "client/engine/rest_request.h"
#include "client/engine/u_ParamsSrv.h"
#include "common/core/Exception.h"
#include "common/core/app_paths.h"
#include "common/core/ini_file.h"
#include "tests/support/real_server.h"
#include "tests/support/tls_certificates.h"

#include <QFile>
#include <QTemporaryDir>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace kolvane;
using namespace kolvane::client;
using kolvane::testsupport::TRealServer;
using kolvane::testsupport::TTestCertificates;
using ::testing::StartsWith;

namespace {

// The status page through the client's request object: its body, or the error raised.
QString StatusPage(const QString& aUrl, const QString& aCaFile) {
    // A refused certificate raises while the request runs, so its message becomes the result and
    // one returned string serves success and failure alike.
    try {
        const IResponsePtr response = TRequest::New()->BaseURL(aUrl)->CaFile(aCaFile)->Get();
        // left(30) keeps "<h2>Servidor Kolvane Ativo! - ", which is exactly 30 characters. A good
        // answer therefore reads "200 <h2>Servidor Kolvane Ativo! - ", and the rest of the page
        // does not matter.
        return QStringLiteral("%1 %2").arg(response->StatusCode()).arg(response->Content().left(30));
    } catch (const Exception& e) {
        return e.Message();
    }
}

// The three servers below share one key file and differ in the chain alone, so the server
// certificate in each chain has to belong to that key.
server::THttpServerOptions Https(const QString& aChain, const QString& aKey) {
    server::THttpServerOptions options;
    options.CertificateChainFile = aChain;
    options.PrivateKeyFile = aKey;
    return options;
}

} // namespace

TEST(ClientTls, OnlyAVerifiedCertificateForTheHostNameIsAccepted) {
    TTestCertificates certs;
    ASSERT_TRUE(certs.Valid());
    TRealServer good(Https(certs.ChainFile(), certs.KeyFile()));
    TRealServer expired(Https(certs.ExpiredChainFile(), certs.KeyFile()));
    TRealServer otherName(Https(certs.OtherNameChainFile(), certs.KeyFile()));
    const auto url = [](const TRealServer& aServer, const char* aHost) {
        return QStringLiteral("https://%1:%2/").arg(QLatin1String(aHost)).arg(aServer.Port());
    };
    const QString ok = QStringLiteral("200 <h2>Servidor Kolvane Ativo! - ");
    const QString failed = QStringLiteral("REST request failed: ");
    struct TCase {
        const char* Name;
        QString Url;
        QString CaFile;
        QString Expected; // start of the result
    };
    // The refused HTTPS rows change one thing against an accepted row: the third drops the CA
    // file, the fourth and fifth swap the chain. The last row asks for the bare prefix, since its
    // failure is not about a certificate.
    const TCase cases[] = {
        {"private authority, address in the certificate", url(good, "127.0.0.1"), certs.CaFile(), ok},
        {"private authority, name in the certificate", url(good, "localhost"), certs.CaFile(), ok},
        {"authority unknown to the system", url(good, "127.0.0.1"), QString(),
         failed + QStringLiteral("SSL certificate problem: self-signed certificate in certificate chain")},
        {"certificate for another name", url(otherName, "127.0.0.1"), certs.CaFile(),
         failed + QStringLiteral(
                      "SSL: no alternative certificate subject name matches target host name '127.0.0.1'")},
        {"expired certificate", url(expired, "localhost"), certs.CaFile(),
         failed + QStringLiteral("SSL certificate problem: certificate has expired")},
        {"plain HTTP to the HTTPS port", QStringLiteral("http://127.0.0.1:%1/").arg(good.Port()),
         certs.CaFile(), failed},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_THAT(StatusPage(c.Url, c.CaFile).toStdString(), StartsWith(c.Expected.toStdString()));
    }
}

TEST(ClientTls, CaFileIsReadFromTheSrvSectionAndWrittenOnlyWhenUsed) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    TAppPaths::SetProgramFile(dir.filePath(QStringLiteral("Kolvane_client")));
    TAppPaths::SetKeyDir(dir.filePath(QStringLiteral("keys")));
    const QString ini = dir.filePath(QStringLiteral("Kolvane_client.ini"));

    auto params = TParamsSrv::New(QStringLiteral("srv"));
    // CaFile has not been set on this object yet, so WriteIni must leave the key out instead of
    // writing a blank one.
    params->Host(QStringLiteral("https://srv.example:9095"))->WriteIni();
    EXPECT_FALSE(TIniFile(ini).ValueExists(QStringLiteral("srv"), QStringLiteral("CaFile")))
        << "a file without the setting keeps its keys";

    params->CaFile(QStringLiteral("/etc/kolvane/ca.pem"))->WriteIni();
    EXPECT_EQ(TParamsSrv::New(QStringLiteral("srv"))->ReadIni()->CaFile(),
              QStringLiteral("/etc/kolvane/ca.pem"));

    // The path written above is still in the file at this point. An empty CaFile has to end its
    // effect, or the old authority would stay in use.
    params->CaFile(QString())->WriteIni(); // cleared in the dialog
    EXPECT_EQ(TParamsSrv::New(QStringLiteral("srv"))->ReadIni()->CaFile(), QString());
    // These paths are static state shared by the whole test program, so they are reset before dir
    // is deleted at the end of the scope.
    TAppPaths::SetProgramFile(QString());
    TAppPaths::SetKeyDir(QString());
}
