// Replication through the real server over HTTPS, as over HTTP: the probe picks the same packet
// mode, every row arrives and is marked; and a certificate the client cannot verify stops the run
// with the transport's message before any row is sent.
#include "client/engine/u_DM.h"
#include "client/engine/u_ParamsSrv.h"
#include "common/json/json.h"
#include "tests/client_e2e/client_e2e_support.h"
#include "tests/support/real_server.h"
#include "tests/support/tls_certificates.h"

#include <gtest/gtest.h>

using namespace kolvane;
using namespace kolvane::client;
using namespace kolvane::client::e2e;

namespace {

server::THttpServerOptions Https(const testsupport::TTestCertificates& aCerts, const QString& aChain) {
    server::THttpServerOptions options;
    options.CertificateChainFile = aChain;
    options.PrivateKeyFile = aCerts.KeyFile();
    return options;
}

// Section "srv" for aUrl, packets of 40 rows, trusting aCaFile.
void WriteSrv(const TClientFolder& aFolder, const QString& aUrl, const QString& aCaFile) {
    aFolder.WriteSrv(aUrl, 40);
    TParamsSrv::New(QStringLiteral("srv"))->ReadIni()->CaFile(aCaFile)->WriteIni();
}

} // namespace

TEST(TlsE2E, ProbeChoosesTheBinaryModeOverHttpsAsOverHttp) {
    testsupport::TTestCertificates certs;
    ASSERT_TRUE(certs.Valid());
    testsupport::TRealServer tls(Https(certs, certs.ChainFile()));
    TClientFolder folder;
    for (const QString& url : {ServerUrl(), QStringLiteral("https://localhost:%1").arg(tls.Port()),
                               QStringLiteral("https://127.0.0.1:%1").arg(tls.Port())}) {
        SCOPED_TRACE(url.toStdString());
        WriteSrv(folder, url, certs.CaFile());
        TDM dm;
        EXPECT_EQ(ErrorOf([&] { dm.checkRequest(); }), QString());
        EXPECT_TRUE(dm.BinaryRequest());
    }
}

TEST(TlsE2E, TableIsReplicatedOverHttpsInBothModes) {
    testsupport::TTestCertificates certs;
    ASSERT_TRUE(certs.Valid());
    testsupport::TRealServer tls(Https(certs, certs.ChainFile()));
    for (const bool binary : {true, false}) {
        SCOPED_TRACE(binary ? "binary" : "JSON");
        TClientFolder folder;
        const auto source = TTestDatabase::Create(TKind::SQLite);
        const auto dest = TTestDatabase::Create(TKind::PG);
        ASSERT_TRUE(source && dest);
        const QString table = testsupport::UniqueName(QStringLiteral("tls_items"));
        source->CreateTable(table, source->ItemsDdl(table, true));
        dest->CreateTable(table, dest->ItemsDdl(table, false));
        source->WriteSection(QStringLiteral("Origem"));
        dest->WriteSection(QStringLiteral("Destino"));
        WriteSrv(folder, QStringLiteral("https://localhost:%1").arg(tls.Port()), certs.CaFile());
        const std::vector<TItem> items = MakeItems(97);
        InsertItems(*source, table, items);
        TJsonObject descriptor;
        descriptor.Parse(ItemsDescriptorText(table));

        TDM dm;
        if (binary)
            dm.checkRequest();
        ASSERT_EQ(dm.BinaryRequest(), binary);
        std::vector<int> packets;
        dm.Progress([&](int, int aQtd) { packets.push_back(aQtd); });
        EXPECT_TRUE(dm.ReplicateTable(&descriptor));
        dm.CloseConnection();
        EXPECT_EQ(packets, (std::vector<int>{40, 40, 17}));
        EXPECT_EQ(ReadItems(*dest, table).size(), items.size());
        if (binary) // the binary stream keeps every value, so the rows compare exactly
            ExpectSameRows(ReadItems(*dest, table), CanonicalRows(items));
        for (const auto& [id, ctrl] : ReadCtrl(*source, table))
            EXPECT_EQ(ctrl, QStringLiteral("1")) << "row " << id;
    }
}

TEST(TlsE2E, UnverifiableCertificateStopsTheRunWithTheTransportsMessage) {
    testsupport::TTestCertificates certs;
    ASSERT_TRUE(certs.Valid());
    testsupport::TRealServer expired(Https(certs, certs.ExpiredChainFile()));
    TClientFolder folder;
    const auto source = TTestDatabase::Create(TKind::SQLite);
    const auto dest = TTestDatabase::Create(TKind::SQLite);
    ASSERT_TRUE(source && dest);
    const QString table = testsupport::UniqueName(QStringLiteral("tls_items"));
    source->CreateTable(table, source->ItemsDdl(table, true));
    dest->CreateTable(table, dest->ItemsDdl(table, false));
    source->WriteSection(QStringLiteral("Origem"));
    dest->WriteSection(QStringLiteral("Destino"));
    WriteSrv(folder, QStringLiteral("https://localhost:%1").arg(expired.Port()), certs.CaFile());
    InsertItems(*source, table, MakeItems(3));
    TJsonObject descriptor;
    descriptor.Parse(ItemsDescriptorText(table));

    TDM dm;
    EXPECT_EQ(ErrorOf([&] { dm.checkRequest(); }),
              QStringLiteral("REST request failed: SSL certificate problem: certificate has expired"));
    EXPECT_FALSE(dm.BinaryRequest());
    EXPECT_EQ(ErrorOf([&] { dm.ReplicateTable(&descriptor); }),
              QStringLiteral("REST request failed: SSL certificate problem: certificate has expired"));
    dm.CloseConnection();
    EXPECT_TRUE(ReadItems(*dest, table).empty());
    for (const auto& [id, ctrl] : ReadCtrl(*source, table))
        EXPECT_EQ(ctrl, QStringLiteral("0")) << "row " << id;
}
