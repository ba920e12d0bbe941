// Packets and bodies the server must refuse with its own answer, never a crash:
// each case is followed by a request that must still be served.
#include "common/dataset/dataset_stream.h"
#include "common/dataset_converter/dataset_converter.h"
#include "tests/server_db/server_db_support.h"

#include <gtest/gtest.h>

#include <random>

using namespace kolvane;
using namespace kolvane::server::testing;

namespace {

// Sends malformed or empty packets to the server's replicate route over HTTP and compares the
// refusal, in most cases with an exact message. One SQLite destination and one table serve the
// whole suite, while the tests build fresh documents and spoil one part of them. Document and Rows
// supply the two valid halves of a packet, and Json and Binary post them in the two modes. After
// each test TearDown probes the server and counts the rows in the shared table, so a test that
// gets a packet accepted has to delete its rows before it ends.
class PacketValidation : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The suite takes over ownership from the smart pointer here and holds it until
        // TearDownTestSuite deletes it. The table must exist before the first test, since TearDown
        // counts its rows.
        gDest = TDestination::Create(TDestKind::SQLite).release();
        ASSERT_TRUE(gDest);
        gTable = gDest->NewTableName(QStringLiteral("val"));
        gDest->Exec({gDest->CreateItemsSql(gTable)});
    }
    static void TearDownTestSuite() {
        delete gDest;
        gDest = nullptr;
    }
    void TearDown() override {
        // Whatever came before, the server still answers and wrote nothing.
        const THttpReply probe = Get("/checkrequest");
        EXPECT_EQ(probe.Status, 200);
        // The pointer is null when SetUpTestSuite stopped at its assertion, and then there is no
        // table to count.
        if (gDest) {
            // The table is shared, so a row left behind would fail this check for later tests too,
            // not just for the one that wrote it.
            EXPECT_EQ(gDest->Scalar(QStringLiteral("SELECT COUNT(*) FROM %1").arg(gTable)).toInt(), 0);
        }
    }

    // The document of a valid packet for the test table, without rows.
    static std::unique_ptr<TJsonObject> Document() {
        // Has "params" and "headers" but no "replicate" part. That is complete for binary mode,
        // where the rows travel in the body; in JSON mode it passes the name checks and ends with
        // "The JSON is Empty."
        auto document = std::make_unique<TJsonObject>();
        document->Put(QStringLiteral("params"), *gDest->Params());
        document->Put(QStringLiteral("headers"), *ItemsDescriptor(gTable));
        return document;
    }
    // One well-formed row, so that a refusal in binary mode can be put down to the header under
    // test.
    static QByteArray Rows() { return WriteDataSetStream(*ItemsTable({MakeItem(1, "V1")})); }

    static TResult Json(const QByteArray& aBody) { return ParseResult(Post("/replicate", aBody)); }
    // The x-request header carries the document and selects binary mode, which leaves the body
    // free for the row stream. Json sends no such header and puts the document in the body.
    static TResult Binary(const QByteArray& aHeader, const QByteArray& aBody) {
        return ParseResult(Post("/replicate", aBody, {{"x-request", aHeader}}));
    }

    static inline TDestination* gDest = nullptr;
    static inline QString gTable;
};

// The whole message must match, since several checks refuse a packet and only the text tells which
// one did. The case label is printed on failure because the callers loop over tables of inputs.
void ExpectRefused(const TResult& aResult, const QString& aMessage, const std::string& aCase) {
    EXPECT_FALSE(aResult.Success) << aCase;
    EXPECT_EQ(aResult.Message, aMessage) << aCase;
}

// Where two things are wrong at once, the message shows which check ran first: "{" with an empty
// body yields the header's error, not "Data not found!".
TEST_F(PacketValidation, ModeChecksComeFirst) {
    const QByteArray header = Document()->Stringify().toLatin1();
    ExpectRefused(Binary("[1,2]", Rows()), "Conteúdo invalid!", "header is an array");
    ExpectRefused(Binary("abc", Rows()), "Conteúdo invalid!", "header is not JSON");
    ExpectRefused(Binary("{", QByteArray()), "Conteúdo invalid!", "header checked before the body");
    ExpectRefused(Binary(header, QByteArray()), "Data not found!", "binary without body");
    ExpectRefused(Json(QByteArray()), "Dados invalid!", "JSON without body");
    ExpectRefused(Json("[{\"params\":{}}]"), "Conteúdo invalid!", "body is an array");
    ExpectRefused(Json("   {   "), "Conteúdo invalid!", "one brace");
    ExpectRefused(Json("garbage"), "Conteúdo invalid!", "body is not JSON");
    // A blank x-request means JSON mode.
    ExpectRefused(ParseResult(Post("/replicate", QByteArray(), {{"x-request", "   "}})), "Dados invalid!",
                  "blank x-request");
    // Not sent as octet-stream: the server sees no body.
    ExpectRefused(ParseResult(Post("/replicate", Document()->Stringify().toLatin1(), {}, "application/json")),
                  "Dados invalid!", "sent as application/json");
}

TEST_F(PacketValidation, DocumentChecksRunInOrder) {
    struct TCase {
        const char* Body;
        const char* Message;
    };
    // Each document gets one step further than the one before: once "teble_name" is given the
    // complaint moves to the primary key, and once "pks" is given it moves to the fields. Moving a
    // check in the server changes these messages.
    const TCase cases[] = {
        {R"({})", "Params not found!"},
        {R"({"headers":{}})", "Params not found!"},
        {R"({"params":{}})", "Headers not found!"},
        {R"({"params":{},"headers":{}})", "Tablename not found!"},
        {R"({"params":{},"headers":{"teble_name":"t"}})", "Primary key not found!"},
        {R"({"params":{},"headers":{"teble_name":"t","pks":["id"]}})", "Fields not found!"},
        // validation runs before the rows are read: the "replicate" part is never reached
        {R"({"params":{},"headers":{"teble_name":"t;","pks":["id"],"fields":["v"]},"replicate":7})",
         "Tablename not found!"},
    };
    for (const TCase& c : cases) {
        ExpectRefused(Json(c.Body), QString::fromUtf8(c.Message), c.Body);
        // Valid rows go along, so the same message in both modes shows that the document is judged
        // alike wherever it travels.
        ExpectRefused(Binary(c.Body, Rows()), QString::fromUtf8(c.Message), std::string("binary ") + c.Body);
    }
}

TEST_F(PacketValidation, UnsafeNamesAreRefused) {
    struct TCase {
        const char* Member;
        // Raw JSON text rather than a string, so a case can also supply a number, null, an array
        // or an object.
        const char* Json; // the member's value
        const char* Message;
    };
    // A dot is refused in key and field names, and in a table name when it leads, trails, is
    // doubled or separates four parts. The case containing )" needs the x delimiter, because that
    // pair of characters would end a plain raw string.
    const TCase cases[] = {
        {"teble_name", R"("")", "Tablename not found!"},
        {"teble_name", R"("a b")", "Tablename not found!"},
        {"teble_name", R"("a'b")", "Tablename not found!"},
        {"teble_name", R"("a\"b")", "Tablename not found!"},
        {"teble_name", R"("t;drop table t")", "Tablename not found!"},
        {"teble_name", R"(".t")", "Tablename not found!"},
        {"teble_name", R"("t.")", "Tablename not found!"},
        {"teble_name", R"("s..t")", "Tablename not found!"},
        {"teble_name", R"("a.b.c.d")", "Tablename not found!"},
        {"teble_name", R"("$1")", "Tablename not found!"},
        {"teble_name", R"("t\u00e9")", "Tablename not found!"},
        {"teble_name", R"(5)", "Tablename not found!"},
        {"teble_name", R"(null)", "Tablename not found!"},
        {"pks", R"("id")", "Primary key not found!"},
        {"pks", R"(["s.id"])", "Primary key not found!"},
        {"pks", R"(["id", "x y"])", "Primary key not found!"},
        {"pks", R"([""])", "Primary key not found!"},
        {"pks", R"(["1id"])", "Primary key not found!"},
        {"pks", R"(["$2"])", "Primary key not found!"},
        {"pks", R"([1])", "Primary key not found!"},
        {"pks", R"([["id"]])", "Primary key not found!"},
        {"fields", R"(["name", "d.x"])", "Fields not found!"},
        {"fields", R"(["name;"])", "Fields not found!"},
        {"fields", R"x(["name)"])x", "Fields not found!"},
        {"fields", R"({"a":1})", "Fields not found!"},
    };
    for (const TCase& c : cases) {
        // Rebuilt for each case, so one bad member is the sole difference from a valid packet and
        // the message can be traced to it.
        auto document = Document();
        TJsonObject* headers = document->Values(QStringLiteral("headers"))->AsObject();
        headers->Delete(QString::fromLatin1(c.Member));
        headers->Put(QString::fromLatin1(c.Member), QString()); // placeholder, replaced below
        // Parsing into the placeholder gives the member the JSON type of the text: 5 becomes a
        // number and ["s.id"] an array, where a plain Put of the text would make both strings.
        headers->Values(QString::fromLatin1(c.Member))->Parse(QString::fromUtf8(c.Json));
        const std::string name = std::string(c.Member) + " = " + c.Json;
        const TResult json = Json(document->Stringify().toLatin1());
        ExpectRefused(json, QString::fromUtf8(c.Message), name);
        ExpectRefused(Binary(document->Stringify().toLatin1(), Rows()), QString::fromUtf8(c.Message),
                      "binary " + name);
    }
}

TEST_F(PacketValidation, KeysAreFoundWhateverTheirCase) {
    // The two-argument form of arg fills both places in one pass, so a percent sign followed by a
    // digit inside the params text is not taken for a place marker.
    const QByteArray body =
        QStringLiteral(R"({"PARAMS":%1,"Headers":{"TEBLE_NAME":"%2","Pks":["ID"],"FIELDS":["name"]},)"
                       R"("Replicate":{"Structure":[],"DATA":[]}})")
            .arg(gDest->Params()->Stringify(), gTable)
            .toLatin1();
    // The document is read through to the rows: the empty structure is the converter's answer.
    ExpectRefused(Json(body), "The JSON is Empty.", "upper-case keys");
}

TEST_F(PacketValidation, PacketsWithoutRows) {
    auto document = Document();
    ExpectRefused(Json(document->Stringify().toLatin1()), "The JSON is Empty.", "no replicate");

    TJsonObject replicate;
    // Kept in a variable because the converter is handed a bare pointer to it, and the binary case
    // below writes the same empty table as a stream.
    auto empty = ItemsTable({});
    replicate.Put(QStringLiteral("structure"),
                  *TConverter::New()->ForDataSet(empty.get())->FieldsToStructure());
    replicate.Put(QStringLiteral("data"), TJsonArray());
    // With a structure present but no data the answer changes from "The JSON is Empty." to "No
    // records to replicate!", so the two kinds of emptiness stay distinguishable.
    document->Put(QStringLiteral("replicate"), replicate);
    ExpectRefused(Json(document->Stringify().toLatin1()), "No records to replicate!", "empty data");

    // Takes a new document, as the one above now contains a "replicate" part.
    ExpectRefused(Binary(Document()->Stringify().toLatin1(), WriteDataSetStream(*empty)),
                  "No records to replicate!", "binary stream without rows");
}

TEST_F(PacketValidation, HostileBodiesGetAnAnswer) {
    const QByteArray header = Document()->Stringify().toLatin1();
    const QByteArray stream = Rows();

    // Not a stream, a cut stream, and a stream with flipped bytes: the stream's own error.
    std::mt19937 random(20240229);
    // The generator has a fixed seed, so a failing body comes back the same on the next run.
    QByteArray garbage(4096, '\0');
    for (char& c : garbage)
        c = static_cast<char>(random());
    std::vector<QByteArray> broken = {garbage, stream.left(stream.size() / 2), stream.left(7), stream + "x"};
    // Each variant overwrites one byte at a random position. The new value may equal the old one,
    // which leaves the stream intact and lets it be applied.
    for (int i = 0; i < 40; ++i) {
        QByteArray flipped = stream;
        flipped[static_cast<int>(random() % static_cast<unsigned>(flipped.size()))] =
            static_cast<char>(random());
        broken.push_back(flipped);
    }
    for (const QByteArray& body : broken) {
        const TResult result = Binary(header, body);
        // Both outcomes are accepted here; what fails the test is a refusal with a blank message.
        // Deleting the row also keeps the count in TearDown at zero.
        if (result.Success) {
            // A flip inside a value can still be a valid stream: it was applied, so undo it.
            gDest->Exec({QStringLiteral("DELETE FROM %1").arg(gTable)});
            continue;
        }
        EXPECT_FALSE(result.Message.trimmed().isEmpty());
    }
    // These two bodies are held to a stricter rule than the loop above: the message must begin
    // with the stream reader's own text.
    for (const QByteArray& body : {garbage, stream.left(stream.size() / 2)}) {
        const QString message = Binary(header, body).Message;
        EXPECT_TRUE(message.startsWith("Invalid binary dataset stream")) << message.toStdString();
    }

    // JSON that is cut, nested far too deep, or merely huge.
    QByteArray full = Document()->Stringify().toLatin1();
    // The 100000 opening brackets are all closed, so the text is well-formed and its depth alone
    // is on trial. The cut document in the loop below still begins and ends with a brace although
    // its tail is lost.
    const QByteArray deep = "{\"params\":" + QByteArray(100000, '[') + QByteArray(100000, ']') + "}";
    for (const QByteArray& body : {full.left(full.size() - 5) + "}", deep}) {
        const TResult result = Json(body);
        EXPECT_FALSE(result.Success);
        EXPECT_FALSE(result.Message.trimmed().isEmpty());
    }
    // 40 << 20 is 41943040 bytes of host name. "headers" comes after it, so the complaint about
    // the table name shows that the document was read past the long value to its end.
    const QByteArray huge = R"({"params":{"host":")" + QByteArray(40 << 20, 'x') + R"("},"headers":{}})";
    ExpectRefused(Json(huge), "Tablename not found!", "40 MiB document");
}

} // namespace
