// Bounded cost per request: packets beyond the server's row and value limits are refused while
// they are read, and a parse error quotes only the start of the failing text.
#include "tests/server_db/server_db_support.h"

#include <gtest/gtest.h>

using namespace kolvane;
using namespace kolvane::server::testing;

namespace {

// Empty fixture: it only carries the packet mode, so each limit is tried on both the JSON and the
// binary reader.
class PacketLimits : public ::testing::TestWithParam<TPacketMode> {};

INSTANTIATE_TEST_SUITE_P(Modes, PacketLimits, ::testing::Values(TPacketMode::Json, TPacketMode::Binary),
                         [](const auto& aInfo) { return std::string(ModeName(aInfo.param)); });

TEST_P(PacketLimits, PacketBeyondTheLimitsIsRefusedAndNothingApplied) {
    const auto dest = TDestination::Create(TDestKind::SQLite);
    ASSERT_TRUE(dest);
    const QString table = dest->NewTableName(QStringLiteral("limits"));
    dest->Exec({dest->CreateItemsSql(table)});
    const auto params = dest->Params();
    const auto headers = ItemsDescriptor(table);
    // Ids run from 1 to aCount in order, so the same vector serves as the packet and as the
    // expected table contents.
    const auto items = [](int aCount) {
        std::vector<TItem> result;
        for (int i = 1; i <= aCount; ++i)
            result.push_back(MakeItem(i, QStringLiteral("P%1").arg(i)));
        return result;
    };
    // The test table has 9 columns.
    struct TCase {
        // Each limit is tried at its edge and one row past it. For MaxCells, 3 rows of 9 columns
        // make exactly 27 values and pass, while 4 rows make 36 and are refused. With both limits
        // at 0, 40 rows (360 values) must still be applied.
        QByteArray Ini;
        int Rows;
        const char* Error; // empty: applied
    } cases[] = {
        {"[srv]\nMaxRows=3\n", 3, ""},
        {"[srv]\nMaxRows=3\n", 4, "Packet too large: 4 rows, at most 3 are accepted"},
        {"[srv]\nMaxCells=27\n", 3, ""},
        {"[srv]\nMaxCells=27\n", 4, "Packet too large: 4 rows of 9 columns, at most 27 values are accepted"},
        {"[srv]\nMaxRows=0\nMaxCells=0\n", 40, ""},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Ini.toStdString() + std::to_string(c.Rows));
        // The cases share one table. Rows left by an applied case would break the emptiness check
        // of the refused case after it.
        dest->Exec({QStringLiteral("DELETE FROM %1").arg(table)});
        // Held in a named variable so that it lives until the end of the iteration, past the
        // sending of the packet.
        const TServerIni ini(c.Ini);
        const auto expected = items(c.Rows);
        const TResult result = ParseResult(SendPacket(GetParam(), *params, *headers, *ItemsTable(expected)));
        if (*c.Error) {
            EXPECT_FALSE(result.Success);
            EXPECT_EQ(result.Message, QString::fromUtf8(c.Error));
            // The rows within the limit must not be stored either: a refused packet of 4 leaves
            // none of its first 3.
            EXPECT_TRUE(ReadItems(*dest, table).empty());
        } else {
            EXPECT_TRUE(result.Success) << result.Message.toStdString();
            EXPECT_EQ(ReadItems(*dest, table), expected);
        }
    }
}

TEST(ParseErrorReply, QuotesOnlyTheStartOfTheFailingText) {
    // A JSON-mode packet that looks like an object but is not one.
    const QByteArray body = "{" + QByteArray(200000, 'x') + "}";
    const TResult result = ParseResult(Post("/replicate", body));
    EXPECT_FALSE(result.Success);
    EXPECT_TRUE(result.Message.contains(QStringLiteral("parse error: xxx")))
        << result.Message.left(200).toStdString();
    // The failing text is over 200000 characters long, so a reply that quoted it whole could not
    // pass.
    EXPECT_LT(result.Message.size(), 500);
}

} // namespace
