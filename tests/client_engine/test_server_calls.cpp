// The client data module's server calls against a stand-in server, for the replies and request
// details the real server cannot show: other statuses, blank or unreadable bodies, and what
// exactly goes on the wire.
#include "client/engine/u_DM.h"
#include "common/core/u_Consts.h"
#include "common/dataset/dataset.h"
#include "common/dataset/dataset_stream.h"
#include "common/json/json.h"
#include "tests/support/client_data.h"
#include "tests/support/client_folder.h"
#include "tests/support/stand_in_server.h"

#include <gtest/gtest.h>

using namespace kolvane;
using namespace kolvane::client;
using namespace kolvane::testsupport;

namespace {

// The reply that makes the client mark a packet as sent. Tests that expect no request at all
// answer with it too, so a packet sent by mistake would go through and be noticed.
const QByteArray kAccepted = R"({"success":true,"message":"Dados Importado com sucesso!"})";

// A reply of the stand-in server and what the call makes of it.
struct TReplyCase {
    // Also the GoogleTest name of the case, through CaseName: letters, digits and underscores, and
    // unique within one instantiation.
    const char* Name;
    int Status;
    QByteArray Body;
    bool Result;              // the call's result (probe: binary mode chosen) when it raises nothing
    QString Error;            // the message it raises; empty for none
    TSide Side = TSide::None; // the side that error names
};

// The message and side of the server call error aAction raises (of that type exactly); an empty
// message and no side when it raises none.
template <typename F> std::pair<QString, TSide> CallErrorOf(F&& aAction) {
    TSide side = TSide::None;
    const QString message = ErrorOf<EServerCallError>([&] {
        try {
            aAction();
        } catch (const EServerCallError& e) {
            // The side is saved on the way out and the same exception goes on with its type
            // intact, since ErrorOf hands back just the message.
            side = e.Side();
            throw;
        }
    });
    return {message, side};
}

// GoogleTest finds this by argument-dependent lookup and prints the case name in failures; without
// it the struct would be shown as raw bytes.
void PrintTo(const TReplyCase& aCase, std::ostream* aOut) {
    *aOut << aCase.Name;
}

std::string CaseName(const ::testing::TestParamInfo<TReplyCase>& aInfo) {
    return aInfo.param.Name;
}

// aIde is put in as it is, without JSON escaping, so it must hold no quote or backslash. One arg()
// call fills both places, which keeps a percent sign inside aIde from being taken for a
// placeholder.
QByteArray ProbeReply(bool aCanHeader, const QString& aIde) {
    return QStringLiteral("{\"can_header\":%1,\"ide\":\"%2\"}")
        .arg(aCanHeader ? QStringLiteral("true") : QStringLiteral("false"), aIde)
        .toUtf8();
}

// ---- checkRequest ---------------------------------------------------------------------------------

class ProbeReplies : public ::testing::TestWithParam<TReplyCase> {
protected:
    TClientFolder FFolder;
};

TEST_P(ProbeReplies, ChoosesThePacketMode) {
    const TReplyCase& c = GetParam();
    // A module left in the binary mode by an earlier probe: every probe starts from the JSON mode.
    TFakeServer earlier(TFakeServer::Reply(200, ProbeReply(true, IdeName())));
    FFolder.WriteSrv(earlier.Url(), 100);
    TDM dm;
    dm.checkRequest();
    // Without this precondition a false after the second probe would prove nothing.
    ASSERT_TRUE(dm.BinaryRequest());

    TFakeServer server(TFakeServer::Reply(c.Status, c.Body));
    // The settings are rewritten while dm exists, so checkRequest has to pick up the new host on
    // this call. The extra path shows how the address is built: the host with "/base" plus
    // "/checkrequest".
    FFolder.WriteSrv(server.Url() + QStringLiteral("/base"), 100);
    const auto [error, side] = CallErrorOf([&] { dm.checkRequest(); });
    EXPECT_EQ(error, c.Error);
    EXPECT_EQ(side, c.Side);
    // Checked after an error as well: the two 401 rows expect the earlier binary mode to be gone.
    EXPECT_EQ(dm.BinaryRequest(), c.Result);

    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Method, "GET");
    EXPECT_EQ(requests[0].Target, "/base/checkrequest") << "the route follows the host as stored";
    EXPECT_EQ(requests[0].Header("x-request"), "x-request");
    EXPECT_EQ(requests[0].Header("Content-Type"), "application/json");
    EXPECT_EQ(requests[0].Header("Authorization"), "Basic " + QByteArray("qorvu:qorvu").toBase64());
}

// Binary mode needs status 200, "can_header" true and a matching "ide", compared without regard to
// case. A 404, a 500 or a blank body is no error and means JSON mode. A 401 raises even when its
// body would otherwise qualify, so the status outweighs the content.
INSTANTIATE_TEST_SUITE_P(
    Replies, ProbeReplies,
    ::testing::Values(
        TReplyCase{"SameToolchain", 200, ProbeReply(true, IdeName()), true, {}},
        TReplyCase{"ToolchainInOtherCase", 200, ProbeReply(true, IdeName().toLower()), true, {}},
        TReplyCase{"HeaderStripped", 200, ProbeReply(false, IdeName()), false, {}},
        TReplyCase{"CanHeaderMissing", 200, R"({"ide":"x"})" + QByteArray(), false, {}},
        TReplyCase{"OtherToolchain", 200, ProbeReply(true, QStringLiteral("Other 1.0")), false, {}},
        // A build of the same toolchain with the previous stream layout: JSON mode both ways.
        TReplyCase{
            "PreviousStreamLayout",
            200,
            ProbeReply(true, IdeName().replace(QStringLiteral(" bin%1").arg(KOLVANE_BIN_FORMAT_VERSION),
                                               QStringLiteral(" bin%1").arg(KOLVANE_BIN_FORMAT_VERSION - 1))),
            false,
            {}},
        TReplyCase{"NotFound", 404, "Not Found", false, {}},
        TReplyCase{"ServerError", 500, "Internal Application Error", false, {}},
        TReplyCase{"BlankBody", 200, " \r\n ", false, {}},
        TReplyCase{"Unauthorized", 401, "Unauthorized", false, QStringLiteral("Não autorizado!"),
                   TSide::Server},
        TReplyCase{"UnauthorizedEvenWithJson", 401, ProbeReply(true, IdeName()), false,
                   QStringLiteral("Não autorizado!"), TSide::Server}),
    CaseName);

TEST(ProbeReply, UnreadableReplyRaisesAndKeepsTheJsonMode) {
    TClientFolder folder;
    TFakeServer server(TFakeServer::Reply(200, "<html>proxy error</html>", "text/html"));
    folder.WriteSrv(server.Url(), 100);
    TDM dm;
    // ErrorOf is used without a type here, so the test asks for some error and leaves its class
    // open.
    EXPECT_FALSE(ErrorOf([&] { dm.checkRequest(); }).isEmpty());
    EXPECT_FALSE(dm.BinaryRequest());
}

TEST(ProbeReply, NoServerRaisesTheTransportError) {
    TClientFolder folder;
    QString url;
    {
        // The server lives just long enough to supply a port. It is gone when the block ends, so
        // the later call finds nobody listening at that address.
        TFakeServer gone(TFakeServer::Reply(200, {}));
        url = gone.Url();
    }
    folder.WriteSrv(url, 100);
    TDM dm;
    const auto [error, side] = CallErrorOf([&] { dm.checkRequest(); });
    EXPECT_TRUE(error.startsWith(QStringLiteral("REST request failed: "))) << error.toStdString();
    // A request that got no answer is blamed on the server side, like a 401.
    EXPECT_EQ(side, TSide::Server);
    EXPECT_FALSE(dm.BinaryRequest());
}

// ---- TesteDatabaseDestino -----------------------------------------------------------------------

class TestDbReplies : public ::testing::TestWithParam<TReplyCase> {
protected:
    TClientFolder FFolder;
};

TEST_P(TestDbReplies, JudgesTheReply) {
    const TReplyCase& c = GetParam();
    TFakeServer server(TFakeServer::Reply(c.Status, c.Body));
    FFolder.WriteSrv(server.Url(), 100);
    auto destino = TParamsDB::New(QStringLiteral("Destino"));
    destino->TipoSgdb(tpPG)
        ->Host(QStringLiteral("db.example"))
        ->Port(5432)
        ->Database(QStringLiteral("vendas"));
    // The section must be in the file before the call below, because the client takes the
    // destination from there; the test hands dm no parameters.
    destino->User(QStringLiteral("ana"))->Password(QStringLiteral("sénha"))->WriteIni();
    // Taken from the same object that wrote the section, so the body must equal what toJson()
    // gives for these values, accented password included.
    const QString expectedBody = destino->toJson()->Stringify();

    TDM dm;
    // Starts as the opposite of the expected value, so the comparison below cannot pass on the
    // initial value.
    bool result = !c.Result;
    const auto [error, side] = CallErrorOf([&] { result = dm.TesteDatabaseDestino(); });
    EXPECT_EQ(error, c.Error);
    EXPECT_EQ(side, c.Side);
    // When the call raises, result keeps its starting value and says nothing.
    if (c.Error.isEmpty()) {
        EXPECT_EQ(result, c.Result);
    }

    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Method, "POST");
    EXPECT_EQ(requests[0].Path, "/testedb");
    EXPECT_EQ(requests[0].Header("Content-Type"), "application/json");
    EXPECT_EQ(QString::fromUtf8(requests[0].Body), expectedBody);
}

// Two kinds of error are kept apart: "success" false raises the server's message and names the
// destination, a 401 raises and names the server. A 404, a 500 or an empty body raises nothing and
// returns false.
INSTANTIATE_TEST_SUITE_P(
    Replies, TestDbReplies,
    ::testing::Values(
        TReplyCase{"Passed", 200, R"({"success":true,"message":"Teste de conexão ok!"})", true, {}},
        TReplyCase{"Refused", 200, R"({"success":false,"message":"Params not found!"})", false,
                   QStringLiteral("Params not found!"), TSide::Destination},
        TReplyCase{"NotFound", 404, "Not Found", false, {}},
        TReplyCase{"ServerError", 500, "Internal Application Error", false, {}},
        TReplyCase{"EmptyBody", 200, "", false, {}},
        TReplyCase{"Unauthorized", 401, "Unauthorized", false, QStringLiteral("Não autorizado!"),
                   TSide::Server}),
    CaseName);

// A refusal that is no result reply still carries the server's own reason: the message of a JSON
// body or its text, on one line and cut short.
TEST(Rejection, CarriesTheServersOwnReason) {
    // 400 characters on the first line against an expected 300 plus "...": the row covers the cut,
    // and the second line must not show up.
    const QByteArray longText = QByteArray(400, 'x') + "\nsecond line";
    const struct {
        const char* Name;
        int Status;
        QByteArray Body;
        QString Rejection;
    } cases[] = {
        {"JSON message", 500, R"({"success":false,"message":"disk full"})", QStringLiteral(": disk full")},
        {"plain text", 413, "Packet larger than MaxRows", QStringLiteral(": Packet larger than MaxRows")},
        {"no body", 502, "", QString()},
        {"long text", 503, longText, QStringLiteral(": ") + QString(300, u'x') + QStringLiteral("...")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TClientFolder folder;
        TFakeServer server(TFakeServer::Reply(c.Status, c.Body));
        folder.WriteSrv(server.Url(), 100);
        TDM dm;
        // These replies make the call return false without raising; the reason is then read from
        // Rejection().
        EXPECT_FALSE(dm.TesteDatabaseDestino());
        // The text begins with the status, as in "HTTP 500 ", and ends with a colon and the
        // reason. An empty body leaves the colon out, which the branch below checks.
        EXPECT_TRUE(dm.Rejection().startsWith(QStringLiteral("HTTP %1 ").arg(c.Status)))
            << dm.Rejection().toStdString();
        if (c.Rejection.isEmpty())
            EXPECT_FALSE(dm.Rejection().contains(u':')) << dm.Rejection().toStdString();
        else
            EXPECT_TRUE(dm.Rejection().endsWith(c.Rejection)) << dm.Rejection().toStdString();
    }
}

// "success" false without "message" is still an error, with an empty text.
TEST(TestDbReply, RefusalWithoutMessageRaises) {
    TClientFolder folder;
    TFakeServer server(TFakeServer::Reply(200, R"({"success":false})"));
    folder.WriteSrv(server.Url(), 100);
    TDM dm;
    // A flag is needed because the expected message is empty, and ErrorOf would return the same
    // empty text when nothing is raised.
    bool raised = false;
    try {
        dm.TesteDatabaseDestino();
    } catch (const Exception& e) {
        raised = true;
        EXPECT_EQ(e.Message(), QString());
    }
    EXPECT_TRUE(raised);
}

// ---- packets on the wire ------------------------------------------------------------------------

class PacketOnTheWire : public ::testing::Test {
protected:
    void SetUp() override {
        FSource = TTestDatabase::Create(TKind::SQLite);
        ASSERT_TRUE(FSource);
        FTable = testsupport::UniqueName(QStringLiteral("ce_wire"));
        FSource->CreateTable(FTable, FSource->ItemsDdl(FTable, true));
        FSource->WriteSection(QStringLiteral("Origem"));
        auto destino = TParamsDB::New(QStringLiteral("Destino"));
        // This destination need not exist: the test server answers in its place, and the client
        // just passes the parameters on.
        destino->TipoSgdb(tpMySQL)
            ->Host(QStringLiteral("10.0.0.9"))
            ->Database(QStringLiteral("loja"))
            ->WriteIni();
        FDestinoJson = destino->toJson()->Stringify();
        FDescriptor.Parse(ItemsDescriptorText(FTable));
        // Records packet number and row count per call, so {1, 3} means a first packet of three
        // rows.
        FDM.Progress([this](int aPacote, int aQtd) { FProgress.emplace_back(aPacote, aQtd); });
    }
    std::map<int, QString> Ctrl() { return ReadCtrl(*FSource, FTable); }

    // Members are destroyed in reverse order: FDM goes first, while the folder, the source
    // database and the FProgress its callback writes to still exist.
    TClientFolder FFolder;
    std::unique_ptr<TTestDatabase> FSource;
    QString FTable;
    QString FDestinoJson;
    TJsonObject FDescriptor;
    std::vector<std::pair<int, int>> FProgress;
    TDM FDM;
};

TEST_F(PacketOnTheWire, JsonModeSendsTheWholeDocumentAsSevenBitBodyWithoutXRequest) {
    const std::vector<TItem> items = {MakeItem(1, 0), MakeItem(2, 0), MakeItem(3, 0)};
    InsertItems(*FSource, FTable, items);
    TFakeServer server(TFakeServer::Reply(200, kAccepted));
    // Packets hold up to 100 rows, so the three rows travel in one request. No probe has run on
    // FDM, which leaves it in JSON mode.
    FFolder.WriteSrv(server.Url(), 100);

    EXPECT_TRUE(FDM.ReplicateTable(&FDescriptor));

    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    EXPECT_EQ(r.Method, "POST");
    EXPECT_EQ(r.Path, "/replicate");
    EXPECT_EQ(r.Header("Content-Type"), "application/octet-stream");
    EXPECT_TRUE(r.Header("x-request").isEmpty());
    for (char ch : r.Body)
        ASSERT_TRUE(static_cast<unsigned char>(ch) < 128) << "body is 7-bit text";

    TJsonObject document;
    // Latin-1 decoding is enough, as the loop above has shown the body to be plain ASCII.
    document.Parse(QString::fromLatin1(r.Body));
    ASSERT_EQ(document.Count(), 3);
    // Read by position, so the order of the members is part of the check.
    EXPECT_EQ(document.Items(0)->Name(), QStringLiteral("params"));
    EXPECT_EQ(document.Items(1)->Name(), QStringLiteral("headers"));
    EXPECT_EQ(document.Items(2)->Name(), QStringLiteral("replicate"));
    EXPECT_EQ(document.Items(0)->Value()->Stringify(), FDestinoJson);
    EXPECT_EQ(document.Items(1)->Value()->Stringify(), FDescriptor.Stringify());
    TJsonObject* replicate = document.Items(2)->Value()->AsObject();
    ASSERT_EQ(replicate->Count(), 2);
    EXPECT_EQ(replicate->Items(0)->Name(), QStringLiteral("structure"));
    EXPECT_EQ(replicate->Items(1)->Name(), QStringLiteral("data"));
    TJsonArray* structure = replicate->Items(0)->Value()->AsArray();
    ASSERT_EQ(structure->Count(), 11) << "the descriptor's keys and fields, nothing else";
    EXPECT_EQ(structure->Items(0)->AsObject()->Values(QStringLiteral("fieldName"))->AsString().toLower(),
              "id");
    EXPECT_EQ(structure->Items(1)->AsObject()->Values(QStringLiteral("fieldName"))->AsString().toLower(),
              "code");
    TJsonArray* data = replicate->Items(1)->Value()->AsArray();
    ASSERT_EQ(data->Count(), 3);
    EXPECT_EQ(data->Items(0)->AsObject()->Values(QStringLiteral("name"))->AsString(), *items[0].Name)
        << "non-ASCII text travels escaped and reads back the same";

    EXPECT_EQ(FProgress, (std::vector<std::pair<int, int>>{{1, 3}}));
    // The accepted reply must have set the control value of the sent rows to 1; a refused packet
    // leaves it at 0, as PacketNotAccepted shows.
    for (const auto& [id, ctrl] : Ctrl())
        EXPECT_EQ(ctrl, QStringLiteral("1")) << "row " << id;
}

TEST_F(PacketOnTheWire, BinaryModeSendsParamsAndHeadersInXRequestAndTheRowsAsStream) {
    const std::vector<TItem> items = {MakeItem(1, 0), MakeItem(2, 0), MakeItem(3, 0)};
    InsertItems(*FSource, FTable, items);
    // One handler serves both calls of this test: the probe gets a reply that allows binary mode,
    // other paths get the success reply.
    TFakeServer server([](server::THttpRequest& aRequest, server::THttpResponse& aResponse) {
        aResponse.ContentType = "application/json";
        aResponse.Body = aRequest.Path == "/checkrequest" ? ProbeReply(true, IdeName()) : kAccepted;
    });
    FFolder.WriteSrv(server.Url(), 100);
    // The probe has to come before ReplicateTable, which sends in the mode found by it.
    FDM.checkRequest();
    ASSERT_TRUE(FDM.BinaryRequest());

    EXPECT_TRUE(FDM.ReplicateTable(&FDescriptor));

    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    const auto& r = requests[1];
    EXPECT_EQ(r.Path, "/replicate");
    EXPECT_EQ(r.Header("Content-Type"), "application/octet-stream");
    TJsonObject header;
    // The two JSON members that come first in the body in JSON mode travel in this header instead,
    // and the rows take the whole body.
    header.Parse(QString::fromUtf8(r.Header("x-request")));
    ASSERT_EQ(header.Count(), 2) << "no \"replicate\" in the header document";
    EXPECT_EQ(header.Items(0)->Name(), QStringLiteral("params"));
    EXPECT_EQ(header.Items(1)->Name(), QStringLiteral("headers"));
    EXPECT_EQ(header.Items(0)->Value()->Stringify(), FDestinoJson);
    EXPECT_EQ(header.Items(1)->Value()->Stringify(), FDescriptor.Stringify());

    TMemTable rows;
    // The body is read back through the dataset stream reader into an empty table, so matching
    // values show that the columns, accented text and the binary "data" survived the trip.
    ReadDataSetStream(r.Body, rows);
    ASSERT_EQ(rows.FieldCount(), 11);
    EXPECT_EQ(rows.Fields(0).FieldName().toLower(), QStringLiteral("id"));
    EXPECT_EQ(rows.Fields(10).FieldName().toLower(), QStringLiteral("data"));
    ASSERT_EQ(rows.RecordCount(), 3);
    rows.First();
    EXPECT_EQ(rows.FieldByName(QStringLiteral("name")).AsString(), *items[0].Name);
    EXPECT_EQ(rows.FieldByName(QStringLiteral("data")).AsBytes(), *items[0].Data);

    for (const auto& [id, ctrl] : Ctrl())
        EXPECT_EQ(ctrl, QStringLiteral("1")) << "row " << id;
}

// A packet reply other than 200 with a body: the table ends with false after one send of the
// first packet, and nothing is marked.
class PacketNotAccepted : public PacketOnTheWire, public ::testing::WithParamInterface<TReplyCase> {};

TEST_P(PacketNotAccepted, EndsTheTableAndLeavesThePacketUnmarked) {
    const TReplyCase& c = GetParam();
    // 237 rows make packets of 100, 100 and 37, so a client that went on or tried again would show
    // more than one request.
    InsertItems(*FSource, FTable, MakeItems(237));
    TFakeServer server(TFakeServer::Reply(c.Status, c.Body));
    FFolder.WriteSrv(server.Url(), 100);

    // Every row of this suite expects false or an error, so the start value is true.
    bool result = true;
    const auto [error, side] = CallErrorOf([&] { result = FDM.ReplicateTable(&FDescriptor); });
    EXPECT_EQ(error, c.Error);
    EXPECT_EQ(side, c.Side);
    if (c.Error.isEmpty()) {
        EXPECT_EQ(result, c.Result);
    }

    EXPECT_EQ(server.Requests().size(), 1u);
    // Progress for the packet is reported even though the server refused it, so a report does not
    // mean that the rows were accepted.
    EXPECT_EQ(FProgress, (std::vector<std::pair<int, int>>{{1, 100}}));
    for (const auto& [id, ctrl] : Ctrl())
        EXPECT_EQ(ctrl, QStringLiteral("0")) << "row " << id;
}

// A refusal with a message raises on the destination side and a 401 on the server side; the other
// three replies end the table with a plain false.
INSTANTIATE_TEST_SUITE_P(
    Replies, PacketNotAccepted,
    ::testing::Values(TReplyCase{"ServerError", 500, "Internal Application Error", false, {}},
                      TReplyCase{"NotFound", 404, "Not Found", false, {}},
                      TReplyCase{"EmptyBody", 200, "", false, {}},
                      TReplyCase{"Refused", 200, R"({"success":false,"message":"Primary key not found!"})",
                                 false, QStringLiteral("Primary key not found!"), TSide::Destination},
                      TReplyCase{"Unauthorized", 401, "Unauthorized", false,
                                 QStringLiteral("Não autorizado!"), TSide::Server}),
    CaseName);

TEST_F(PacketOnTheWire, UnreadableReplyRaisesAndLeavesThePacketUnmarked) {
    InsertItems(*FSource, FTable, MakeItems(3));
    // The JSON breaks off inside "true". Such a reply does not confirm the packet despite its
    // status 200, so the rows must keep their 0.
    TFakeServer server(TFakeServer::Reply(200, "{\"success\":tru", "text/plain"));
    FFolder.WriteSrv(server.Url(), 100);
    EXPECT_FALSE(ErrorOf([&] { FDM.ReplicateTable(&FDescriptor); }).isEmpty());
    for (const auto& [id, ctrl] : Ctrl())
        EXPECT_EQ(ctrl, QStringLiteral("0")) << "row " << id;
}

TEST_F(PacketOnTheWire, PacketSizeZeroSendsNothing) {
    InsertItems(*FSource, FTable, MakeItems(3));
    TFakeServer server(TFakeServer::Reply(200, kAccepted));
    FFolder.WriteSrv(server.Url(), 0);
    // A packet size of 0 counts as a table done: the result is true although three rows are
    // waiting.
    EXPECT_TRUE(FDM.ReplicateTable(&FDescriptor));
    EXPECT_TRUE(server.Requests().empty());
    EXPECT_TRUE(FProgress.empty());
}

TEST_F(PacketOnTheWire, KeyColumnMissingFromThePacketFailsBeforeMarking) {
    InsertItems(*FSource, FTable, MakeItems(3));
    TFakeServer server(TFakeServer::Reply(200, kAccepted));
    FFolder.WriteSrv(server.Url(), 100);
    // "pks" names a column the packet does not carry under that name.
    TJsonObject descriptor;
    // The alias is valid in a SELECT, but the column comes back as "ident", so looking it up as
    // "id AS ident" fails.
    descriptor.Parse(QStringLiteral("{\"teble_name\":\"%1\",\"pks\":[\"id AS ident\"],\"fields\":[\"name\"]}")
                         .arg(FTable));
    const QString message = ErrorOf([&] { FDM.ReplicateTable(&descriptor); });
    EXPECT_TRUE(message.contains(QStringLiteral("id AS ident"))) << message.toStdString();
    // The lookup error must come before the first row is updated, or part of the packet would be
    // marked.
    for (const auto& [id, ctrl] : Ctrl())
        EXPECT_EQ(ctrl, QStringLiteral("0")) << "row " << id;
}

// Date-time keys stored as text in another form than the driver binds: the marking UPDATE finds
// none of the rows, so the next read would return the same packet again. With more rows than a
// packet, the packet read while the first was in flight is dropped: the read after the mark meets
// the first packet's rows again and stops the table before anything else goes.
class UnmarkableRows : public PacketOnTheWire, public ::testing::WithParamInterface<int> {};

TEST_P(UnmarkableRows, StopTheTableInsteadOfRepeating) {
    const QString table = testsupport::UniqueName(QStringLiteral("ce_tskey"));
    FSource->CreateTable(table, QStringLiteral("CREATE TABLE %1 (ts TIMESTAMP PRIMARY KEY, txt VARCHAR(10), "
                                               "ctrl INTEGER)")
                                    .arg(table));
    // Counts i from 1 up to the parameter and adds that many days, so the first key is the text
    // '2024-01-02 10:00:00'. The last column, ctrl, starts at 0, the value of a row not yet
    // marked.
    FSource->Exec(
        {QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < %2) "
                        "INSERT INTO %1 SELECT datetime('2024-01-01 10:00:00', '+' || i || ' days'), "
                        "'r' || i, 0 FROM n")
             .arg(table)
             .arg(GetParam())});
    TFakeServer server(TFakeServer::Reply(200, kAccepted));
    FFolder.WriteSrv(server.Url(), 100);
    TJsonObject descriptor;
    descriptor.Parse(QStringLiteral(R"({"teble_name":"%1","pks":["ts"],"fields":["txt"]})").arg(table));
    // Stops a run that would otherwise never end.
    FDM.Progress([](int aPacote, int) {
        // Packets 1 to 3 pass and number 4 throws; its message lacks the start expected below, so
        // the test fails.
        if (aPacote > 3)
            throw Exception(QStringLiteral("the same packet is sent again and again"));
    });

    const QString message = ErrorOf([&] { FDM.ReplicateTable(&descriptor); });
    EXPECT_TRUE(message.startsWith(QStringLiteral("No row of the packet could be marked as sent")))
        << message.toStdString();
    // Holds for both sizes: 2 rows fit in one packet, while 150 make packets of 100 and 50, and
    // the second must not be sent.
    EXPECT_EQ(server.Requests().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Rows, UnmarkableRows, ::testing::Values(2, 150),
                         [](const auto& aInfo) { return std::to_string(aInfo.param) + "_rows"; });

// ---- sources the client has no driver for --------------------------------------------------------

class SourceWithoutDriver : public ::testing::TestWithParam<TTipoSgdb> {};

TEST_P(SourceWithoutDriver, FailsWhenTheConnectionOpensWithoutCallingTheServer) {
    TClientFolder folder;
    TFakeServer server(TFakeServer::Reply(200, kAccepted));
    folder.WriteSrv(server.Url(), 100);
    TParamsDB::New(QStringLiteral("Origem"))
        ->TipoSgdb(GetParam())
        ->Host(QStringLiteral("127.0.0.1"))
        ->Database(QStringLiteral("vendas"))
        ->WriteIni();
    // Creating the module must succeed with such a source; the error belongs to the call that
    // opens the connection.
    TDM dm;
    TJsonObject descriptor;
    descriptor.Parse(ItemsDescriptorText(QStringLiteral("ce_clientes")));
    // Kinds other than tpIB fall to the second name, so a kind added to the instantiation needs
    // its own branch here and in the name generator.
    const QString driver = GetParam() == tpIB ? QStringLiteral("IB") : QStringLiteral("MSSQL");

    const QString message = ErrorOf([&] { dm.ReplicateTable(&descriptor); });
    EXPECT_TRUE(message.contains(QStringLiteral("not available"))) << message.toStdString();
    EXPECT_TRUE(message.contains(driver)) << message.toStdString();
    // Opening directly gives the identical text, which shows that ReplicateTable passes the
    // connection error on unchanged.
    EXPECT_EQ(ErrorOf([&] { dm.OpenConnection(); }), message);
    EXPECT_FALSE(dm.Connected());
    EXPECT_TRUE(server.Requests().empty());
}

INSTANTIATE_TEST_SUITE_P(Kinds, SourceWithoutDriver, ::testing::Values(tpIB, tpMSSQL),
                         [](const auto& aInfo) { return aInfo.param == tpIB ? "InterBase" : "SqlServer"; });

} // namespace
