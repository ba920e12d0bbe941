// Rows deleted through POST /delete on the in-process host, for every destination kind and both
// packet modes: by a one-column key and by a composite key (text and integer), keys that find
// nothing, keys with a NULL part, the reply's count, failures that roll the whole packet back, and
// the refusals the route shares with /replicate.
#include "common/dataset/dataset_stream.h"
#include "common/dataset_converter/dataset_converter.h"
#include "server/database_routes.h"
#include "server/u_DM.h"
#include "tests/server_db/server_db_support.h"

#include <QSqlError>
#include <QSqlQuery>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <tuple>

using namespace kolvane;
using namespace kolvane::server;
using namespace kolvane::server::testing;

namespace {

// Sends a packet of keys to the delete route and checks two things: the parsed reply and the rows
// the table still holds, since a right count alone does not tell which rows went. Tests name this
// route when they call SendPacket or Post; the calls of SendPacket that seed a table leave it out.
// The fixtures below differ mainly in their key: one integer, text with an integer, or a
// timestamp.
const QByteArray kDelete = "/delete";

// The descriptor {"teble_name": aTable, "pks": aPks, "fields": aFields}; with no fields, that of a
// delete packet.
std::unique_ptr<TJsonObject> DeleteDescriptor(const QString& aTable, const QStringList& aPks,
                                              const QStringList& aFields = {}) {
    // Both arrays are put even when empty, so a delete packet carries "fields": [] rather than no
    // member at all. The same builder describes seeding packets, which do name their value
    // columns. The odd spelling of the table's key is what goes over the wire and has to stay as
    // it is.
    auto headers = std::make_unique<TJsonObject>();
    headers->Put(QStringLiteral("teble_name"), aTable);
    TJsonArray pks;
    for (const QString& name : aPks)
        pks.Put(name);
    headers->Put(QStringLiteral("pks"), pks);
    TJsonArray fields;
    for (const QString& name : aFields)
        fields.Put(name);
    headers->Put(QStringLiteral("fields"), fields);
    return headers;
}

// The keys of a delete packet on the items table: one integer column, named in capitals as the
// client may report it; std::nullopt is NULL.
std::unique_ptr<TMemTable> IdKeys(const std::vector<std::optional<qint32>>& aIds) {
    auto table = std::make_unique<TMemTable>(QStringLiteral("keys"));
    table->AddField(ftInteger, QStringLiteral("ID"));
    table->CreateDataSet();
    for (const std::optional<qint32>& id : aIds) {
        // A row is appended for a missing id too, and its field is simply left unset; skipping the
        // row would test a shorter packet instead of a NULL key.
        table->Append();
        if (id)
            table->Fields(0).SetAsInteger(*id);
        table->Post();
    }
    table->First();
    return table;
}

// Keeps the order of aItems and ignores ids that are not in it. A seed in ascending id therefore
// stays ascending and can be compared with the stored rows as a whole.
std::vector<TItem> Without(const std::vector<TItem>& aItems, const std::set<qint32>& aIds) {
    std::vector<TItem> kept;
    std::copy_if(aItems.begin(), aItems.end(), std::back_inserter(kept),
                 [&](const TItem& aItem) { return !aIds.contains(aItem.Id); });
    return kept;
}

// The count is checked in the message and again as a value of its own. The comparison is with a
// filled optional, so a reply without a count fails even where 0 is expected.
void ExpectDeleted(const TDeleteResult& aResult, qint64 aCount) {
    EXPECT_TRUE(aResult.Success) << aResult.Message.toStdString();
    EXPECT_EQ(aResult.Message, QStringLiteral("%1 row(s) deleted").arg(aCount));
    EXPECT_EQ(aResult.Deleted, std::optional<qint64>(aCount));
}

// The request of a packet in aMode as the router hands it to the database routes: the "x-request"
// header (empty in JSON mode) and the body.
std::pair<QString, QByteArray> PacketRequest(TPacketMode aMode, const TJsonObject& aParams,
                                             const TJsonObject& aHeaders, TDataSet& aRows) {
    TJsonObject document;
    document.Put(QStringLiteral("params"), aParams);
    document.Put(QStringLiteral("headers"), aHeaders);
    // In binary mode the document travels in the header and the body is nothing but the row
    // stream. In JSON mode the rows join the document under "replicate" and the header text stays
    // empty, which callers use to tell whether to send the header.
    if (aMode == TPacketMode::Binary)
        return {document.Stringify(), WriteDataSetStream(aRows)};
    TJsonObject replicate;
    replicate.Put(QStringLiteral("structure"), *TConverter::New()->ForDataSet(&aRows)->FieldsToStructure());
    replicate.Put(QStringLiteral("data"), *TConverter::New()->ForDataSet(&aRows)->RecordsToArray());
    document.Put(QStringLiteral("replicate"), replicate);
    return {QString(), document.Stringify().toLatin1()};
}

// Joins kind and mode because the test framework needs a distinct name for each parameter pair;
// the kind alone would occur twice.
std::string ParamName(const ::testing::TestParamInfo<std::tuple<TDestKind, TPacketMode>>& aInfo) {
    return DestName(std::get<0>(aInfo.param)).toStdString() + ModeName(std::get<1>(aInfo.param));
}

// Five kinds times two modes give ten runs of each test in the suites that use this.
const auto kKindsAndModes = ::testing::Combine(
    ::testing::Values(TDestKind::SQLite, TDestKind::PG, TDestKind::MySQL, TDestKind::FB, TDestKind::IB),
    ::testing::Values(TPacketMode::Json, TPacketMode::Binary));

// ---- a one-column key: the items table --------------------------------------------------------

class Delete : public TItemsDestinationTest {
protected:
    // A fatal assertion in the base SetUp only returns from that function, so it has to be looked
    // for here; without the check the seeding would go on with a destination that was never set
    // up.
    void SetUp() override {
        TItemsDestinationTest::SetUp();
        if (HasFatalFailure())
            return;
        // Row 0 is what a NULL key taken for 0 would find.
        for (int id = 0; id <= 6; ++id)
            FSeed.push_back(MakeItem(id, QStringLiteral("S%1").arg(id)));
        const TResult seeded = Send(FSeed);
        ASSERT_TRUE(seeded.Success) << seeded.Message.toStdString();
    }

    // aIds sent to POST /delete for aTable (the fresh table when empty), key "id".
    TDeleteResult DeleteIds(const std::vector<std::optional<qint32>>& aIds, const QString& aTable = {}) {
        return ParseDeleteResult(SendPacket(Mode(), *FParams,
                                            *DeleteDescriptor(aTable.isEmpty() ? FTable : aTable, {"id"}),
                                            *IdKeys(aIds), kDelete));
    }

    // The stored rows at the start of each test, ids 0 to 6 in ascending order. Tests state what
    // they expect as this list without the deleted ids.
    std::vector<TItem> FSeed;
};

// The count is of rows removed, not of keys sent: the four keys 2, 99, 4, 2 give 2. The second
// packet works on what the first one committed, so its 0 also shows that the deletion lasted.
TEST_P(Delete, OneColumnKeyDeletesItsRowsAndCountsThem) {
    // A key twice and a key that finds nothing: each row found is deleted and counted once.
    ExpectDeleted(DeleteIds({2, 99, 4, 2}), 2);
    EXPECT_EQ(Stored(), Without(FSeed, {2, 4}));

    // The same keys again find nothing, which is no error.
    ExpectDeleted(DeleteIds({2, 4, 99}), 0);
    EXPECT_EQ(Stored(), Without(FSeed, {2, 4}));
}

// In SQL a comparison with NULL is never true, so such a key matches no row. The second packet
// puts NULL on both sides of 3 to show that it neither stops the keys after it nor adds to the
// count.
TEST_P(Delete, KeyWithANullPartDeletesNothing) {
    ExpectDeleted(DeleteIds({std::nullopt}), 0);
    EXPECT_EQ(Stored(), FSeed);
    ExpectDeleted(DeleteIds({std::nullopt, 3, std::nullopt}), 1);
    EXPECT_EQ(Stored(), Without(FSeed, {3}));
}

// The packet still describes its column, only without rows. The reply has to carry a count of 0,
// not leave it out.
TEST_P(Delete, PacketWithoutRowsSucceedsWithNothingDeleted) {
    ExpectDeleted(DeleteIds({}), 0);
    EXPECT_EQ(Stored(), FSeed);
}

TEST_P(Delete, LargePacketDeletesInSeveralStatementsAndCountsEveryRow) {
    // More rows than one statement of any kind takes; keys found, repeated and absent interleaved.
    constexpr int kRows = 1300;
    // Ids 0 to 1300 make 1301 rows. The first seven are already stored by SetUp, so this packet
    // also sends rows whose key exists.
    std::vector<TItem> items = FSeed;
    for (int id = 7; id <= kRows; ++id)
        items.push_back(MakeItem(id, QStringLiteral("S%1").arg(id)));
    const TResult seeded = Send(items);
    ASSERT_TRUE(seeded.Success) << seeded.Message.toStdString();

    std::vector<std::optional<qint32>> keys;
    std::set<qint32> gone;
    // Multiples of 3 are left out and must survive. Id 77, for example, adds 77, 100077, 77 and
    // NULL. In all 1937 keys are sent: 867 that are found, 867 absent, 124 repeated and 79 NULL.
    for (int id = 1; id <= kRows; ++id) {
        if (id % 3 == 0)
            continue;
        keys.push_back(id);
        // A set, so a repeated key is expected to count once; its size ends at 867, and 434 rows
        // remain, row 0 among them.
        gone.insert(id);
        keys.push_back(100000 + id); // absent
        if (id % 7 == 0)
            keys.push_back(id); // again
        if (id % 11 == 0)
            keys.push_back(std::nullopt);
    }
    ExpectDeleted(DeleteIds(keys), qint64(gone.size()));
    EXPECT_EQ(Stored(), Without(items, gone));
}

// Statements on the destination that make deleting row aId fail with aMessage, and those that undo
// what the table's drop does not.
struct TRowGuard {
    // Run in list order: where a trigger refers to a function or an exception, that object has to
    // be created first.
    QStringList Create;
    QStringList Drop;
};

// The message is pasted into a quoted SQL literal, so it must not hold a single quote. The trigger
// and any helper object share one name derived from the table, which keeps guards of different
// tables apart.
TRowGuard RowGuard(TDestKind aKind, const QString& aTable, int aId, const QString& aMessage) {
    const QString name = aTable + QStringLiteral("_keep");
    switch (aKind) {
    case TDestKind::SQLite:
        // RAISE(ABORT) undoes only the statement that fired it and leaves the transaction open.
        // Rows deleted by earlier statements of the packet come back only if the packet itself is
        // rolled back, which is what the test is after.
        return {{QStringLiteral("CREATE TRIGGER %1 BEFORE DELETE ON %2 WHEN OLD.id = %3 BEGIN "
                                "SELECT RAISE(ABORT, '%4'); END")
                     .arg(name, aTable)
                     .arg(aId)
                     .arg(aMessage)},
                {QStringLiteral("DROP TRIGGER %1").arg(name)}};
    case TDestKind::PG:
        // The function has to return OLD for the other rows: a BEFORE trigger that returns NULL
        // makes PostgreSQL skip the row without an error. Dropping the function with CASCADE takes
        // the trigger along, so one statement is enough.
        return {{QStringLiteral("CREATE FUNCTION %1() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
                                "IF OLD.id = %2 THEN RAISE EXCEPTION '%3'; END IF; RETURN OLD; END $$")
                     .arg(name)
                     .arg(aId)
                     .arg(aMessage),
                 QStringLiteral("CREATE TRIGGER %1 BEFORE DELETE ON %2 FOR EACH ROW EXECUTE FUNCTION %1()")
                     .arg(name, aTable)},
                {QStringLiteral("DROP FUNCTION %1() CASCADE").arg(name)}};
    case TDestKind::MySQL:
        // SQLSTATE 45000 is the general state for errors raised by a user, and MESSAGE_TEXT is
        // what reaches the client as the error's text.
        return {
            {QStringLiteral("CREATE TRIGGER %1 BEFORE DELETE ON %2 FOR EACH ROW BEGIN IF OLD.id = %3 THEN "
                            "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = '%4'; END IF; END")
                 .arg(name, aTable)
                 .arg(aId)
                 .arg(aMessage)},
            {QStringLiteral("DROP TRIGGER %1").arg(name)}};
    case TDestKind::FB:
    case TDestKind::IB:
        // The trigger depends on the exception, which fixes both orders: the exception is created
        // first and dropped last.
        return {{QStringLiteral("CREATE EXCEPTION %1 '%2'").arg(name, aMessage),
                 QStringLiteral("CREATE TRIGGER %1 FOR %2 BEFORE DELETE AS BEGIN IF (OLD.id = %3) THEN "
                                "EXCEPTION %1; END")
                     .arg(name, aTable)
                     .arg(aId)},
                {QStringLiteral("DROP TRIGGER %1").arg(name), QStringLiteral("DROP EXCEPTION %1").arg(name)}};
    }
    // Reached only by a kind without a case above; such a kind gets no guard at all.
    return {};
}

// The guard lets the first keys be deleted and fails a later one, so there is something to roll
// back. A packet that failed at its first statement would leave the table whole even without a
// rollback.
TEST_P(Delete, FailureAfterRowsWereDeletedRollsTheWholePacketBack) {
    const QString message = QStringLiteral("row 5 is kept");
    const TRowGuard guard = RowGuard(Kind(), FTable, 5, message);
    FDest->Exec(guard.Create);
    // Rows 1 to 4 go in the first statement; row 5 comes after more keys than one statement takes.
    std::vector<std::optional<qint32>> keys = {1, 2, 3, 4};
    // These 700 keys match nothing and only take up room: they push row 5 to place 705 of 706.
    for (int id = 1000; id < 1700; ++id)
        keys.push_back(id);
    keys.push_back(5);
    keys.push_back(6);
    const TDeleteResult result = DeleteIds(keys);
    EXPECT_FALSE(result.Success);
    EXPECT_TRUE(result.Message.contains(message)) << result.Message.toStdString();
    // A failed packet gives no count, not even of the rows that were deleted before the error.
    EXPECT_FALSE(result.Deleted);
    EXPECT_EQ(Stored(), FSeed);
    // The guard has to go before the packet is sent again, or row 5 would make it fail once more.
    FDest->Exec(guard.Drop);

    // Nothing of the failed packet was left pending: the same packet now deletes.
    ExpectDeleted(DeleteIds(keys), 6);
    EXPECT_EQ(Stored(), Without(FSeed, {1, 2, 3, 4, 5, 6}));
}

TEST_P(Delete, MissingTableAnswersTheDatabasesMessage) {
    const QString missing = testsupport::UniqueName(QStringLiteral("sd_missing"));
    const TDeleteResult result = DeleteIds({1, 2}, missing);
    EXPECT_FALSE(result.Success);
    // Compared without regard to case because a database may fold an unquoted name, as Firebird
    // does to capitals, before it puts it in its message.
    EXPECT_TRUE(result.Message.contains(missing, Qt::CaseInsensitive)) << result.Message.toStdString();
    EXPECT_FALSE(result.Deleted);
    EXPECT_EQ(Stored(), FSeed);
}

// The expected text comes from running the reader or converter directly on the same broken input.
// The test so holds the route to passing that message on unchanged, without spelling it out here.
TEST_P(Delete, BrokenPacketAnswersTheReadersMessageAndDeletesNothing) {
    const auto keys = IdKeys({1, 2, 3});
    TJsonObject document;
    document.Put(QStringLiteral("params"), *FParams);
    document.Put(QStringLiteral("headers"), *DeleteDescriptor(FTable, {"id"}));
    QString expected;
    THttpReply reply;
    if (Mode() == TPacketMode::Binary) {
        // A forged stream: its last value cut short.
        const QByteArray good = WriteDataSetStream(*keys);
        const QByteArray forged = good.left(good.size() - 3);
        expected = StreamReadError(forged);
        reply = Post(kDelete, forged, {{"x-request", document.Stringify().toLatin1()}});
    } else {
        // Rows the converter refuses after good ones.
        TJsonObject replicate;
        replicate.Put(QStringLiteral("structure"),
                      *TConverter::New()->ForDataSet(keys.get())->FieldsToStructure());
        // The bad element is added through the pointer that Put returns, and before replicate goes
        // into the document, so that the packet sent contains it. It is a bare number where a row
        // belongs, after three good rows.
        TJsonArray* data =
            replicate
                .Put(QStringLiteral("data"), *TConverter::New()->ForDataSet(keys.get())->RecordsToArray())
                ->AsArray();
        data->Put(qint64(5));
        expected = ConversionError(replicate.Values(QStringLiteral("structure"))->AsArray(), data);
        document.Put(QStringLiteral("replicate"), replicate);
        reply = Post(kDelete, document.Stringify().toLatin1());
    }
    // Guards the test against itself: if the input were accepted after all, there would be no
    // message to compare with.
    ASSERT_FALSE(expected.isEmpty()) << "the packet was not broken";
    const TDeleteResult result = ParseDeleteResult(reply);
    EXPECT_FALSE(result.Success);
    EXPECT_EQ(result.Message, expected);
    // Keys 1 to 3 were readable and name stored rows, yet none may go: a packet that breaks part
    // way deletes nothing.
    EXPECT_EQ(Stored(), FSeed);
}

TEST_P(Delete, WrongLoginIsRefused) {
    // The server's own credentials: 401, as on every route.
    const auto keys = IdKeys({1});
    const auto [header, body] = PacketRequest(Mode(), *FParams, *DeleteDescriptor(FTable, {"id"}), *keys);
    // The request is put together by hand so that its Authorization header can carry a wrong
    // password. The rest of the packet is good, which leaves the login as the reason for the 401.
    kolvane::test::TByteHeaderList headers = {{"Authorization", BasicAuth("qorvu", "not the password")},
                                              {"Content-Type", "application/octet-stream"}};
    if (!header.isEmpty())
        headers.emplace_back("x-request", header.toLatin1());
    const THttpReply refused = HttpRequest(ServerPort(), "POST", kDelete, headers, body);
    EXPECT_EQ(refused.Status, 401);
    EXPECT_EQ(Stored(), FSeed);

    // The destination's login: the database's refusal is the reply.
    if (Kind() == TDestKind::SQLite)
        return; // SQLite has no login
    // Here the server's login is in order and only the password inside the packet's parameters is
    // wrong. The refusal comes back as an ordinary failed result.
    TJsonObject badParams;
    FDest->PutParams(badParams, QStringLiteral("not the password"));
    const TDeleteResult result =
        ParseDeleteResult(SendPacket(Mode(), badParams, *DeleteDescriptor(FTable, {"id"}), *keys, kDelete));
    EXPECT_FALSE(result.Success);
    // The wording differs from database to database, so the test asks only that there is some
    // text.
    EXPECT_FALSE(result.Message.trimmed().isEmpty());
    EXPECT_EQ(Stored(), FSeed);
}

TEST_P(Delete, ClientGoneBeforeTheCommitRollsBack) {
    const auto keys = IdKeys({1, 2});
    const auto [header, body] = PacketRequest(Mode(), *FParams, *DeleteDescriptor(FTable, {"id"}), *keys);
    // The order matters. The first round must leave rows 1 and 2 in place, since the second sends
    // the same keys and expects to delete both; the other way round, the last check would find
    // them gone.
    for (const bool connected : {false, true}) {
        // The route object is called directly, without HTTP, so that the test can supply the
        // function that tells whether the client is still connected.
        const QString reply =
            TDatabaseRoutes()
                .Delete({header, body, Mode() == TPacketMode::Binary, [connected] { return connected; }})
                .Json;
        if (connected) {
            EXPECT_EQ(reply, DeleteReply(2));
            EXPECT_EQ(Stored(), Without(FSeed, {1, 2}));
        } else {
            EXPECT_EQ(
                reply,
                ResultReply(false,
                            QStringLiteral("The client closed the connection; the packet was rolled back")));
            EXPECT_EQ(Stored(), FSeed);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, Delete, kKindsAndModes, ParamName);

// ---- a composite key: text and integer ----------------------------------------------------------

struct TCodeRow {
    // An empty optional stands for NULL and differs from an empty text or 0. The sorting below
    // puts it before any value.
    std::optional<QString> Code;
    std::optional<qint32> N;
    QString V;
    bool operator==(const TCodeRow&) const = default;
    bool operator<(const TCodeRow& aOther) const {
        return std::tie(Code, N, V) < std::tie(aOther.Code, aOther.N, aOther.V);
    }
};

// Lets the test framework print rows readably when a comparison fails, with NULL told apart from
// an empty text.
std::ostream& operator<<(std::ostream& aOut, const TCodeRow& aRow) {
    return aOut << "{" << (aRow.Code ? aRow.Code->toStdString() : std::string("NULL")) << ", "
                << (aRow.N ? std::to_string(*aRow.N) : std::string("NULL")) << ", " << aRow.V.toStdString()
                << "}";
}

class DeleteComposite : public ::testing::TestWithParam<std::tuple<TDestKind, TPacketMode>> {
protected:
    void SetUp() override {
        FDest = TDestination::Create(Kind());
        ASSERT_TRUE(FDest) << "destination " << DestName(Kind()).toStdString() << " not available";
        FTable = FDest->NewTableName(QStringLiteral("codes"));
        FDest->Exec({QStringLiteral("CREATE TABLE %1 (code VARCHAR(40) NOT NULL, n INTEGER NOT NULL, "
                                    "v VARCHAR(20), PRIMARY KEY (code, n))")
                         .arg(FTable)});
        FParams = FDest->Params();
    }
    TDestKind Kind() const { return std::get<0>(GetParam()); }
    TPacketMode Mode() const { return std::get<1>(GetParam()); }

    // The V column is part of the table even when the rows serve as delete keys. The descriptor
    // then names only code and n, so the route has to pick the key columns by name and leave the
    // third alone.
    static std::unique_ptr<TMemTable> Rows(const std::vector<TCodeRow>& aRows) {
        auto table = std::make_unique<TMemTable>(QStringLiteral("codes"));
        table->AddField(ftWideString, QStringLiteral("CODE"), 40);
        table->AddField(ftInteger, QStringLiteral("N"));
        table->AddField(ftWideString, QStringLiteral("V"), 20);
        table->CreateDataSet();
        for (const TCodeRow& row : aRows) {
            table->Append();
            // Left unset, the field is NULL; an empty string is set like any other text and
            // remains a value.
            if (row.Code)
                table->Fields(0).SetAsString(*row.Code);
            if (row.N)
                table->Fields(1).SetAsInteger(*row.N);
            table->Fields(2).SetAsString(row.V);
            table->Post();
        }
        table->First();
        return table;
    }
    TResult Seed(const std::vector<TCodeRow>& aRows) {
        return ParseResult(
            SendPacket(Mode(), *FParams, *DeleteDescriptor(FTable, {"code", "n"}, {"v"}), *Rows(aRows)));
    }
    TDeleteResult Delete(const std::vector<TCodeRow>& aKeys) {
        return ParseDeleteResult(
            SendPacket(Mode(), *FParams, *DeleteDescriptor(FTable, {"code", "n"}), *Rows(aKeys), kDelete));
    }
    // The query has no ORDER BY, and collations differ between databases, so rows are sorted here
    // by TCodeRow's own order. Expected lists have to be sorted the same way before they are
    // compared.
    std::vector<TCodeRow> Stored() {
        QSqlQuery query(FDest->Database());
        EXPECT_TRUE(query.exec(QStringLiteral("SELECT code, n, v FROM %1").arg(FTable)))
            << query.lastError().text().toStdString();
        std::vector<TCodeRow> rows;
        while (query.next())
            rows.push_back({query.value(0).toString(), query.value(1).toInt(), query.value(2).toString()});
        std::sort(rows.begin(), rows.end());
        return rows;
    }

    std::unique_ptr<TDestination> FDest;
    QString FTable;
    std::unique_ptr<TJsonObject> FParams;
};

TEST_P(DeleteComposite, RowIsDeletedOnlyWhenBothKeyPartsMatch) {
    // Quotes of both kinds and a backslash are the characters that would break, or change the
    // meaning of, a key pasted into SQL text without proper escaping.
    const QString quoted = QStringLiteral("Ação 'x' \"y\" \\ ü");
    const QString brien = QStringLiteral("O'Brien");
    const QString japanese = QStringLiteral("日本語 ✓ €");
    // The last two are what NULL key parts taken for an empty text or 0 would find.
    std::vector<TCodeRow> seed = {{quoted, 1, "a"},   {quoted, 2, "b"},   {brien, 3, "c"}, {"plain", 1, "d"},
                                  {japanese, 7, "e"}, {japanese, 8, "f"}, {"", 1, "g"},    {quoted, 0, "h"}};
    const TResult seeded = Seed(seed);
    ASSERT_TRUE(seeded.Success) << seeded.Message.toStdString();
    std::sort(seed.begin(), seed.end());
    // Checks the seed before anything is deleted, so that text damaged on its way in is not
    // mistaken for a fault of the delete.
    ASSERT_EQ(Stored(), seed);

    // Only the second, third and fourth kinds of row named here exist as pairs: three keys match.
    // Testing each column on its own would delete too much: the quoted code and the number 1 both
    // occur among the keys, but in different ones, so the stored pair of the two must stay.
    const TDeleteResult result = Delete({
        {quoted, 2, ""},           // the second row of the quoted code only
        {brien, 3, ""},            // a quote inside the key
        {japanese, 8, ""},         // non-ASCII
        {"plain", 2, ""},          // the text matches, the number does not
        {"plainer", 1, ""},        // the number matches, the text does not
        {"nope", 1, ""},           // absent
        {std::nullopt, 1, ""},     // NULL text part
        {quoted, std::nullopt, ""} // NULL integer part
    });
    ExpectDeleted(result, 3);
    std::vector<TCodeRow> kept = {
        {quoted, 1, "a"}, {"plain", 1, "d"}, {japanese, 7, "e"}, {"", 1, "g"}, {quoted, 0, "h"}};
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(Stored(), kept);
}

INSTANTIATE_TEST_SUITE_P(Kinds, DeleteComposite, kKindsAndModes, ParamName);

// Long text keys, many to a statement: a statement of the most rows the kind takes at once still
// fits the kind's limits on statement and parameter size.
TEST_P(DeleteComposite, LongTextKeysFillWholeStatements) {
    const QString table = FDest->NewTableName(QStringLiteral("long"));
    FDest->Exec({QStringLiteral("CREATE TABLE %1 (code VARCHAR(250) NOT NULL PRIMARY KEY, v VARCHAR(20))")
                     .arg(table)});
    constexpr int kRows = 450;
    const auto keys = [](int aFirst, int aCount) {
        auto rows = std::make_unique<TMemTable>(QStringLiteral("long"));
        rows->AddField(ftWideString, QStringLiteral("CODE"), 250);
        rows->AddField(ftWideString, QStringLiteral("V"), 20);
        rows->CreateDataSet();
        for (int i = aFirst; i < aFirst + aCount; ++i) {
            rows->Append();
            // The padded number in front makes each key unique. A key has 6 + 200 + 3 = 209
            // characters, within the column's 250, but takes 369 bytes in UTF-8, so limits counted
            // in bytes are reached much sooner.
            rows->Fields(0).SetAsString(QStringLiteral("%1").arg(i, 6, 10, QLatin1Char('0')) +
                                        QStringLiteral("ção ✓").repeated(40) + QStringLiteral("'\"x"));
            rows->Fields(1).SetAsString(QStringLiteral("v"));
            rows->Post();
        }
        rows->First();
        return rows;
    };
    const TResult seeded =
        ParseResult(SendPacket(Mode(), *FParams, *DeleteDescriptor(table, {"code"}, {"v"}), *keys(0, kRows)));
    ASSERT_TRUE(seeded.Success) << seeded.Message.toStdString();
    // Half the keys are not there.
    ExpectDeleted(ParseDeleteResult(SendPacket(Mode(), *FParams, *DeleteDescriptor(table, {"code"}),
                                               *keys(kRows / 2, kRows), kDelete)),
                  kRows / 2);
    // The seed holds numbers 0 to 449 and the delete sends 225 to 674. The overlap, 225 to 449,
    // goes, and 0 to 224 stay: 225 rows each.
    EXPECT_EQ(FDest->Scalar(QStringLiteral("SELECT COUNT(*) FROM %1").arg(table)).toLongLong(), kRows / 2);
}

// A date-time key: the delete binds and compares it as /replicate's key lookup does (Firebird: cast
// from text to TIMESTAMP; microseconds where the packet mode carries them), so the keys of the
// rows /replicate wrote find them again.
class DeleteTimestampKey : public DeleteComposite {};

TEST_P(DeleteTimestampKey, KeysOfTheRowsReplicateWroteFindThem) {
    const QString table = FDest->NewTableName(QStringLiteral("stamps"));
    FDest->Exec({QStringLiteral("CREATE TABLE %1 (ts %2 NOT NULL PRIMARY KEY, v VARCHAR(20))")
                     .arg(table, ColumnTypes(Kind(), 6).Timestamp)});
    TMemTable rows;
    rows.AddField(ftDateTime, QStringLiteral("TS"));
    rows.AddField(ftWideString, QStringLiteral("V"), 20);
    rows.Open();
    // The time 13:05:07 in microseconds, 47107 seconds times a million. The seconds are widened to
    // 64 bits before the multiplication, as the product does not fit in 32.
    const qint64 clock = qint64(13 * 3600 + 5 * 60 + 7) * 1000000;
    // The first two keys share date and second and differ only in the fraction, so losing it would
    // make them collide. The third lies before 1970, and its 999900 microseconds would run into
    // the next second if rounded to milliseconds. The last is midnight exactly.
    for (const TMicroDateTime& ts :
         {TMicroDateTime{QDate(2024, 2, 29), clock + 123456},
          TMicroDateTime{QDate(2024, 2, 29), clock + 250000},
          TMicroDateTime{QDate(1960, 12, 31), clock + 999900}, TMicroDateTime{QDate(2000, 1, 1), 0}}) {
        std::vector<QVariant> values = {QVariant::fromValue(ts), QVariant(QStringLiteral("x"))};
        rows.AppendRecordValues(values);
    }
    rows.First();
    const TResult seeded =
        ParseResult(SendPacket(Mode(), *FParams, *DeleteDescriptor(table, {"ts"}, {"v"}), rows));
    ASSERT_TRUE(seeded.Success) << seeded.Message.toStdString();
    const auto count = [&] {
        return FDest->Scalar(QStringLiteral("SELECT COUNT(*) FROM %1").arg(table)).toLongLong();
    };
    // Four distinct rows have to be stored first; otherwise the count of the delete would prove
    // nothing.
    ASSERT_EQ(count(), 4);

    ExpectDeleted(
        ParseDeleteResult(SendPacket(Mode(), *FParams, *DeleteDescriptor(table, {"ts"}), rows, kDelete)), 4);
    EXPECT_EQ(count(), 0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, DeleteTimestampKey, kKindsAndModes, ParamName);

// ---- what /delete shares with /replicate ---------------------------------------------------------

class DeleteLikeReplicate : public ::testing::Test {
protected:
    void SetUp() override {
        FDest = TDestination::Create(TDestKind::SQLite);
        ASSERT_TRUE(FDest);
        FTable = FDest->NewTableName(QStringLiteral("like"));
        FDest->Exec({FDest->CreateItemsSql(FTable)});
    }
    // Complete as the header of a binary packet, but without "replicate" and so without rows when
    // sent as a JSON body. One of the cases below relies on exactly that.
    std::unique_ptr<TJsonObject> Document() const {
        auto document = std::make_unique<TJsonObject>();
        document->Put(QStringLiteral("params"), *FDest->Params());
        document->Put(QStringLiteral("headers"), *DeleteDescriptor(FTable, {"id"}));
        return document;
    }
    // The same request to both routes: the same refusal, byte for byte.
    void ExpectSameRefusal(const QByteArray& aBody,
                           const std::vector<std::pair<QByteArray, QByteArray>>& aHeaders,
                           const std::string& aCase,
                           const QByteArray& aContentType = "application/octet-stream") {
        SCOPED_TRACE(aCase);
        const THttpReply replicate = Post("/replicate", aBody, aHeaders, aContentType);
        const THttpReply deleted = Post(kDelete, aBody, aHeaders, aContentType);
        EXPECT_EQ(deleted.Status, replicate.Status);
        EXPECT_EQ(deleted.Body.toStdString(), replicate.Body.toStdString());
        EXPECT_EQ(deleted.Header("Content-Type"), "application/json");
        // Equal replies alone would also pass if both routes accepted the request, so the refusal
        // itself is checked as well.
        EXPECT_FALSE(ParseDeleteResult(deleted).Success);
    }

    std::unique_ptr<TDestination> FDest;
    QString FTable;
};

TEST_F(DeleteLikeReplicate, RefusesWhatReplicateRefusesWithTheSameMessage) {
    const QByteArray header = Document()->Stringify().toLatin1();
    const QByteArray stream = WriteDataSetStream(*IdKeys({1, 2}));
    ExpectSameRefusal(stream, {{"x-request", "[1,2]"}}, "header is an array");
    ExpectSameRefusal(QByteArray(), {{"x-request", header}}, "binary without body");
    ExpectSameRefusal(QByteArray(), {}, "JSON without body");
    ExpectSameRefusal("garbage", {}, "body is not JSON");
    ExpectSameRefusal(header, {}, "sent as application/json", "application/json");
    ExpectSameRefusal(stream.left(stream.size() - 2), {{"x-request", header}}, "cut stream");
    ExpectSameRefusal(header, {}, "JSON without replicate");
    // The documents get further one step at a time: no params, no headers, no table name, a bad
    // table name, a bad key name, no fields, a bad field name. Each goes out once as a JSON body
    // and once as the header of a sound stream.
    for (const char* body : {R"({})", R"({"params":{}})", R"({"params":{},"headers":{}})",
                             R"({"params":{},"headers":{"teble_name":"t;"}})",
                             R"({"params":{},"headers":{"teble_name":"t","pks":["a b"]}})",
                             R"({"params":{},"headers":{"teble_name":"t","pks":["id"]}})",
                             R"({"params":{},"headers":{"teble_name":"t","pks":["id"],"fields":["x;"]}})"}) {
        ExpectSameRefusal(body, {}, body);
        ExpectSameRefusal(stream, {{"x-request", body}}, std::string("binary ") + body);
    }
    {
        // Packet limits, in both modes.
        const TServerIni ini("[srv]\nMaxRows=2\n");
        // Three keys against a limit of two, the smallest packet that is over it.
        auto keys = IdKeys({1, 2, 3});
        const auto [jsonHeader, jsonBody] =
            PacketRequest(TPacketMode::Json, *FDest->Params(), *DeleteDescriptor(FTable, {"id"}), *keys);
        ExpectSameRefusal(jsonBody, {}, "JSON packet too large");
        ExpectSameRefusal(WriteDataSetStream(*keys), {{"x-request", header}}, "binary packet too large");
    }
    {
        // The destination policy.
        const TServerIni ini("[allow]\nKinds=PG\n");
        ExpectSameRefusal(stream, {{"x-request", header}}, "destination not allowed");
        // The comparison of the two routes would accept any error they share; the exact text shows
        // that it was the policy that refused.
        EXPECT_EQ(ParseDeleteResult(Post(kDelete, stream, {{"x-request", header}})).Message,
                  "Destination not allowed by the server's settings");
    }
}

// An empty key list passes the descriptor's checks, as for /replicate, but never becomes a delete
// without a condition.
TEST_F(DeleteLikeReplicate, EmptyKeyListDeletesNothing) {
    const TResult seeded = ParseResult(SendPacket(
        TPacketMode::Binary, *FDest->Params(), *ItemsDescriptor(FTable), *ItemsTable({MakeItem(1, "E1")})));
    ASSERT_TRUE(seeded.Success) << seeded.Message.toStdString();
    for (const TPacketMode mode : {TPacketMode::Json, TPacketMode::Binary}) {
        const TDeleteResult result = ParseDeleteResult(
            SendPacket(mode, *FDest->Params(), *DeleteDescriptor(FTable, {}), *IdKeys({1}), kDelete));
        EXPECT_FALSE(result.Success);
        EXPECT_EQ(result.Message, "A delete needs the key columns (\"pks\")");
    }
    // The one stored row is also the one whose id was sent, so it would be gone if either mode had
    // deleted by that id or without a condition.
    EXPECT_EQ(FDest->Scalar(QStringLiteral("SELECT COUNT(*) FROM %1").arg(FTable)).toInt(), 1);
}

TEST_F(DeleteLikeReplicate, ProbeTellsThatTheServerDeletes) {
    const THttpReply reply = Get("/checkrequest", {{"x-request", "x"}});
    ASSERT_EQ(reply.Status, 200);
    TJsonObject probe;
    probe.Parse(QString::fromUtf8(reply.Body));
    // The member may be absent, so the pointer is checked before it is used. The type is checked
    // too: a text "true" or a number 1 would not do.
    const TJsonValue* canDelete = probe.Member(QStringLiteral("can_delete"));
    ASSERT_TRUE(canDelete) << reply.Body.toStdString();
    EXPECT_EQ(canDelete->ValueType(), jvBoolean);
    EXPECT_TRUE(canDelete->AsBoolean());
}

} // namespace
