// Replication through the real server over HTTPS, as over HTTP: the probe picks the same packet
// mode, every row arrives and is marked; and a certificate the client cannot verify stops the run
// with the transport's message before any row is sent.
#include "client/engine/u_DM.h"
#include "client/engine/u_ParamsSrv.h"
#include "common/json/json.h"
#include "tests/support/client_data.h"
#include "tests/support/client_folder.h"
#include "tests/support/real_server.h"
#include "tests/support/server_environment.h"
#include "tests/support/tls_certificates.h"

#include <gtest/gtest.h>

using namespace kolvane;
using namespace kolvane::client;
using namespace kolvane::testsupport;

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

// An items table in a source and a destination of the given kinds, both written as the client's
// sections, aRows unsent rows in the source, and section "srv" for the HTTPS server on aPort.
struct TTlsRun {
    TTlsRun(TKind aDestKind, unsigned short aPort, const QString& aCaFile, int aRows)
        : Source(TTestDatabase::Create(TKind::SQLite)), Dest(TTestDatabase::Create(aDestKind)),
          Table(testsupport::UniqueName(QStringLiteral("tls_items"))), Items(MakeItems(aRows)) {
        if (!Source || !Dest)
            return;
        Source->CreateTable(Table, Source->ItemsDdl(Table, true));
        Dest->CreateTable(Table, Dest->ItemsDdl(Table, false));
        Source->WriteSection(QStringLiteral("Origem"));
        Dest->WriteSection(QStringLiteral("Destino"));
        WriteSrv(Folder, QStringLiteral("https://localhost:%1").arg(aPort), aCaFile);
        InsertItems(*Source, Table, Items);
        Descriptor.Parse(ItemsDescriptorText(Table));
    }
    bool Ready() const { return Source && Dest; }

    TClientFolder Folder;
    std::unique_ptr<TTestDatabase> Source, Dest;
    QString Table;
    std::vector<TItem> Items;
    TJsonObject Descriptor;
};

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
        TTlsRun run(TKind::PG, tls.Port(), certs.CaFile(), 97);
        ASSERT_TRUE(run.Ready());
        TDM dm;
        if (binary)
            dm.checkRequest();
        ASSERT_EQ(dm.BinaryRequest(), binary);
        std::vector<int> packets;
        dm.Progress([&](int, int aQtd) { packets.push_back(aQtd); });
        EXPECT_TRUE(dm.ReplicateTable(&run.Descriptor));
        dm.CloseConnection();
        EXPECT_EQ(packets, (std::vector<int>{40, 40, 17}));
        EXPECT_EQ(ReadItems(*run.Dest, run.Table).size(), run.Items.size());
        if (binary) // the binary stream keeps every value, so the rows compare exactly
            ExpectSameRows(ReadItems(*run.Dest, run.Table), CanonicalRows(run.Items));
        for (const auto& [id, ctrl] : ReadCtrl(*run.Source, run.Table))
            EXPECT_EQ(ctrl, QStringLiteral("1")) << "row " << id;
    }
}

TEST(TlsE2E, UnverifiableCertificateStopsTheRunWithTheTransportsMessage) {
    testsupport::TTestCertificates certs;
    ASSERT_TRUE(certs.Valid());
    testsupport::TRealServer expired(Https(certs, certs.ExpiredChainFile()));
    TTlsRun run(TKind::SQLite, expired.Port(), certs.CaFile(), 3);
    ASSERT_TRUE(run.Ready());
    TDM dm;
    EXPECT_EQ(ErrorOf<EServerCallError>([&] { dm.checkRequest(); }),
              QStringLiteral("REST request failed: SSL certificate problem: certificate has expired"));
    EXPECT_FALSE(dm.BinaryRequest());
    EXPECT_EQ(ErrorOf<EServerCallError>([&] { dm.ReplicateTable(&run.Descriptor); }),
              QStringLiteral("REST request failed: SSL certificate problem: certificate has expired"));
    dm.CloseConnection();
    EXPECT_TRUE(ReadItems(*run.Dest, run.Table).empty());
    for (const auto& [id, ctrl] : ReadCtrl(*run.Source, run.Table))
        EXPECT_EQ(ctrl, QStringLiteral("0")) << "row " << id;
}
