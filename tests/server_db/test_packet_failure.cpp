// A packet that fails after many good rows, through POST /replicate, on every destination kind and
// in both modes: the server reads and applies a packet a slice at a time, yet the destination must
// end untouched and the reply must carry the same message as reading the whole packet first gives.
#include "common/dataset/dataset_stream.h"
#include "common/dataset_converter/dataset_converter.h"
#include "tests/server_db/server_db_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <tuple>

using namespace kolvane;
using namespace kolvane::server::testing;

namespace {

constexpr int kRows = 2000; // several slices of the reader and chunks of the apply

class PacketFailure : public TItemsDestinationTest {
protected:
    void SetUp() override {
        TItemsDestinationTest::SetUp();
        if (HasFatalFailure())
            return;
        // One existing row, which the failing packets update before they fail.
        FOriginal = MakeItem(1, QStringLiteral("C1"));
        const TResult seeded = Send({FOriginal});
        ASSERT_TRUE(seeded.Success) << seeded.Message.toStdString();
    }
    // The request's params with a wrong password, and the items descriptor.
    std::unique_ptr<TJsonObject> BadLogin() const {
        auto params = std::make_unique<TJsonObject>();
        FDest->PutParams(*params, QStringLiteral("not the password"));
        auto document = std::make_unique<TJsonObject>();
        document->Put(QStringLiteral("params"), *params);
        document->Put(QStringLiteral("headers"), *ItemsDescriptor(FTable));
        return document;
    }
    // Row 1 changes the existing row; the others are new.
    std::vector<TItem> GoodItems() const {
        std::vector<TItem> items;
        TItem changed = FOriginal;
        changed.Name = QStringLiteral("changed");
        items.push_back(changed);
        for (int id = 2; id <= kRows; ++id)
            items.push_back(MakeItem(id, QStringLiteral("C%1").arg(id)));
        return items;
    }

    TItem FOriginal;
};

TEST_P(PacketFailure, DatabaseErrorNearTheEndRollsBackEveryRow) {
    std::vector<TItem> items = GoodItems();
    items[kRows - 10].Code = items[5].Code; // a unique code repeated far from its first use
    const TResult result = Send(items);
    EXPECT_FALSE(result.Success);
    EXPECT_TRUE(result.Message.contains(FDest->DuplicateKeyText(), Qt::CaseInsensitive))
        << result.Message.toStdString();
    EXPECT_EQ(Stored(), std::vector<TItem>{FOriginal});

    // The same rows without the fault apply: nothing of the failed packet was left behind.
    items[kRows - 10].Code = QStringLiteral("C%1").arg(kRows - 9);
    const TResult next = Send(items);
    EXPECT_TRUE(next.Success) << next.Message.toStdString();
    EXPECT_EQ(Stored(), items);
}

// Binary mode: a stream whose fault lies behind its good rows. The reply carries the reader's
// message, exactly as reading the whole stream gives it, and no row reaches the destination.
class StreamFault : public PacketFailure {};

TEST_P(StreamFault, AfterGoodRowsAnswersTheReadersMessage) {
    const auto rows = ItemsTable(GoodItems());
    const QByteArray good = WriteDataSetStream(*rows);
    const std::vector<std::pair<const char*, std::function<QByteArray()>>> faults = {
        {"last value cut short", [&] { return good.left(good.size() - 3); }},
        {"a byte after the last row", [&] { return good + QByteArray(1, '\0'); }},
        // The last row's BLOB length, one byte past what remains.
        {"last length too large", [&] {
             QByteArray bytes = good;
             const QByteArray data = FOriginal.Data.left(4) + QByteArray::number(kRows);
             const qsizetype at = bytes.size() - data.size() - 4;
             bytes[at + 3] = char(bytes[at + 3] + 1);
             return bytes;
         }}};
    TJsonObject document;
    document.Put(QStringLiteral("params"), *FParams);
    document.Put(QStringLiteral("headers"), *ItemsDescriptor(FTable));
    const QByteArray header = document.Stringify().toLatin1();
    for (const auto& [name, make] : faults) {
        SCOPED_TRACE(name);
        const QByteArray bytes = make();
        const QString expected = StreamReadError(bytes);
        ASSERT_FALSE(expected.isEmpty()) << "the stream was not broken";
        const TResult result = ParseResult(Post("/replicate", bytes, {{"x-request", header}}));
        EXPECT_FALSE(result.Success);
        EXPECT_EQ(result.Message, expected);
        EXPECT_EQ(Stored(), std::vector<TItem>{FOriginal});
    }

    // The stream's fault is answered before the destination is opened, as when it was read whole:
    // a wrong password is not what the reply tells.
    if (Kind() != TDestKind::SQLite) {
        const std::unique_ptr<TJsonObject> badLogin = BadLogin();
        const QByteArray bytes = good.left(good.size() - 3);
        const TResult result =
            ParseResult(Post("/replicate", bytes, {{"x-request", badLogin->Stringify().toLatin1()}}));
        EXPECT_FALSE(result.Success);
        EXPECT_TRUE(result.Message.startsWith(QStringLiteral("Invalid binary dataset stream: ")))
            << result.Message.toStdString();
    }
}

// JSON mode: a value the converter refuses in the packet's last row.
class JsonFault : public PacketFailure {};

TEST_P(JsonFault, BadValueInTheLastRowAnswersTheConvertersMessage) {
    auto rows = ItemsTable(GoodItems());
    TJsonObject document;
    document.Put(QStringLiteral("params"), *FParams);
    document.Put(QStringLiteral("headers"), *ItemsDescriptor(FTable));
    TJsonObject replicate;
    replicate.Put(QStringLiteral("structure"),
                  *TConverter::New()->ForDataSet(rows.get())->FieldsToStructure());
    TJsonArray* data =
        replicate.Put(QStringLiteral("data"), *TConverter::New()->ForDataSet(rows.get())->RecordsToArray())
            ->AsArray();
    data->Items(kRows - 1)->AsObject()->Values(QStringLiteral("d"))->AsString(QStringLiteral("not a date"));

    const QString expected = ConversionError(replicate.Values(QStringLiteral("structure"))->AsArray(), data);
    ASSERT_FALSE(expected.isEmpty()) << "the value was taken";

    document.Put(QStringLiteral("replicate"), replicate);
    const TResult result = ParseResult(Post("/replicate", document.Stringify().toLatin1()));
    EXPECT_FALSE(result.Success);
    EXPECT_EQ(result.Message, expected);
    EXPECT_EQ(Stored(), std::vector<TItem>{FOriginal});

    // The value is refused before the destination is opened, as when all rows were converted
    // first: a wrong password is not what the reply tells.
    if (Kind() != TDestKind::SQLite) {
        const std::unique_ptr<TJsonObject> badLogin = BadLogin();
        badLogin->Put(QStringLiteral("replicate"), replicate);
        EXPECT_EQ(ParseResult(Post("/replicate", badLogin->Stringify().toLatin1())).Message, expected);
    }
}

// JSON mode: "data" arrays the converter refuses somewhere past their first rows (items that are
// not rows, arrays of rows it reads in turn). The reply is the message of converting the whole
// array at once.
TEST_P(JsonFault, OddItemsAnswerAsConvertingThemAllAtOnce) {
    auto rows = ItemsTable(GoodItems());
    const std::unique_ptr<TJsonArray> structure(new TJsonArray());
    structure->Assign(TConverter::New()->ForDataSet(rows.get())->FieldsToStructure());
    TJsonArray all;
    all.Assign(TConverter::New()->ForDataSet(rows.get())->RecordsToArray());
    // Item texts: r<n> is row n (0-based) of the good packet.
    const auto row = [&](int aIndex) { return all.Items(aIndex)->Stringify(); };
    QString many;
    for (int i = 2; i < 600; ++i)
        many += row(i) + u',';
    const std::vector<std::pair<const char*, QString>> cases = {
        // After two records the converter moves to each item's place; the empty arrays push the
        // place past the last record.
        {"empty arrays between rows", u'[' + many + QStringLiteral("[],[],[],[],") + row(0) + u',' +
                                          QStringLiteral("[],").repeated(700) + row(1) + u']'},
        {"a number after many rows", u'[' + many + QStringLiteral("5]")},
        {"a text inside an array of rows", u'[' + many + u'[' + row(0) + QStringLiteral(",\"x\"]]")},
    };
    for (const auto& [name, dataText] : cases) {
        SCOPED_TRACE(name);
        TJsonArray items;
        items.Parse(dataText);
        TJsonObject replicate;
        replicate.Put(QStringLiteral("structure"), *structure);
        // Converted inside its pair, as the server converts it: errors name the pair.
        TJsonArray* data = replicate.Put(QStringLiteral("data"), items)->AsArray();
        const QString expected = ConversionError(structure.get(), data);
        ASSERT_FALSE(expected.isEmpty()) << "the items were taken";

        TJsonObject document;
        document.Put(QStringLiteral("params"), *FParams);
        document.Put(QStringLiteral("headers"), *ItemsDescriptor(FTable));
        document.Put(QStringLiteral("replicate"), replicate);
        const TResult result = ParseResult(Post("/replicate", document.Stringify().toLatin1()));
        EXPECT_FALSE(result.Success);
        EXPECT_EQ(result.Message, expected);
        EXPECT_EQ(Stored(), std::vector<TItem>{FOriginal});
    }
}

std::string ParamName(const ::testing::TestParamInfo<PacketFailure::ParamType>& aInfo) {
    return DestName(std::get<0>(aInfo.param)).toStdString() + ModeName(std::get<1>(aInfo.param));
}

const auto kKinds = ::testing::Values(TDestKind::SQLite, TDestKind::PG, TDestKind::MySQL, TDestKind::FB);

INSTANTIATE_TEST_SUITE_P(Kinds, PacketFailure,
                         ::testing::Combine(kKinds,
                                            ::testing::Values(TPacketMode::Json, TPacketMode::Binary)),
                         ParamName);
INSTANTIATE_TEST_SUITE_P(Kinds, StreamFault,
                         ::testing::Combine(kKinds, ::testing::Values(TPacketMode::Binary)), ParamName);
INSTANTIATE_TEST_SUITE_P(Kinds, JsonFault, ::testing::Combine(kKinds, ::testing::Values(TPacketMode::Json)),
                         ParamName);

} // namespace
