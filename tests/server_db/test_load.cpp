// Many clients at once: every packet is applied exactly once, nobody waits for ever, and the status
// page keeps answering.
#include "tests/server_db/server_db_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

using namespace kolvane;
using namespace kolvane::server::testing;

namespace {

// 20 clients send 4 packets of 25 rows each, 2000 rows in all, while another thread keeps asking
// for the status page.
TEST(Load, TwentyClientsOnSharedAndOwnTablesApplyEveryRowOnce) {
    constexpr int kClients = 20;
    constexpr int kPackets = 4;
    constexpr int kRows = 25;
    const auto dest = TDestination::Create(TDestKind::PG);
    ASSERT_TRUE(dest);
    // Even clients share one table, odd ones have their own.
    const QString shared = dest->NewTableName(QStringLiteral("load"));
    // Every client starts on the shared table; the loop below gives the odd ones their own, which
    // leaves 10 clients on the shared one.
    std::vector<QString> tables(kClients, shared);
    QStringList create{dest->CreateItemsSql(shared)};
    for (int c = 1; c < kClients; c += 2) {
        tables[c] = dest->NewTableName(QStringLiteral("load%1").arg(c));
        create << dest->CreateItemsSql(tables[c]);
    }
    dest->Exec(create);
    const auto params = dest->Params();

    // Written by the test's thread and read by the status page's, hence atomic.
    std::atomic<bool> done{false};
    auto statusPage = std::async(std::launch::async, [&] {
        int answered = 0;
        int failed = 0;
        // The condition is tested after the request, so the page is asked for at least once
        // however fast the clients finish.
        do {
            (Get("/").Status == 200 ? answered : failed)++;
        } while (!done);
        return std::pair{answered, failed};
    });

    std::vector<std::future<QStringList>> clients;
    for (int c = 0; c < kClients; ++c)
        clients.push_back(std::async(std::launch::async, [&, c] {
            // Failures are returned as texts and checked in the test's own thread, with the client
            // and packet that met them.
            QStringList failures;
            const auto headers = ItemsDescriptor(tables[c]);
            for (int p = 0; p < kPackets; ++p) {
                std::vector<TItem> items;
                for (int r = 0; r < kRows; ++r) {
                    // Unique across all clients: r stays below 100 and p * 100 + r below 1000.
                    // Client 3, packet 2, row 7 gives 3207, so clients on the shared table never
                    // write the same id.
                    const int id = c * 1000 + p * 100 + r;
                    items.push_back(MakeItem(id, QStringLiteral("C%1").arg(id)));
                }
                const auto rows = ItemsTable(items);
                // Each client alternates modes, and odd clients start with binary, so both kinds
                // of packet reach the shared table.
                const TPacketMode mode = (c + p) % 2 ? TPacketMode::Binary : TPacketMode::Json;
                const TResult result = ParseResult(SendPacket(mode, *params, *headers, *rows));
                if (!result.Success)
                    failures << QStringLiteral("client %1 packet %2: %3").arg(c).arg(p).arg(result.Message);
            }
            return failures;
        }));
    // Far beyond what the load needs: only so a deadlock fails the test instead of hanging it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    // One deadline covers all clients together; it does not start again for each.
    for (auto& client : clients) {
        ASSERT_EQ(client.wait_until(deadline), std::future_status::ready) << "a client never got an answer";
        const QStringList failures = client.get();
        EXPECT_TRUE(failures.isEmpty()) << failures.join(QLatin1Char('\n')).toStdString();
    }
    // Must come before the get() below, which waits for a loop that ends only once this is set.
    done = true;
    const auto [answered, failed] = statusPage.get();
    EXPECT_GT(answered, 0);
    EXPECT_EQ(failed, 0);

    // Every row exactly once, with its own values.
    for (int c = 0; c < kClients; ++c) {
        // The shared table is checked once, at client 0; client 1 has its own table, so the skip
        // can start at 2.
        if (c > 1 && tables[c] == shared)
            continue;
        std::vector<TItem> expected;
        // Gathers the rows of every client that wrote to this table: 1000 for the shared one, 100
        // for an own one. Owners, packets and rows go upwards, so the ids are ascending.
        for (int owner = 0; owner < kClients; ++owner) {
            if (tables[owner] != tables[c])
                continue;
            for (int p = 0; p < kPackets; ++p)
                for (int r = 0; r < kRows; ++r) {
                    const int id = owner * 1000 + p * 100 + r;
                    expected.push_back(MakeItem(id, QStringLiteral("C%1").arg(id)));
                }
        }
        // Comparing whole vectors catches a lost row, a repeated one and a changed value alike.
        EXPECT_EQ(ReadItems(*dest, tables[c]), expected) << tables[c].toStdString();
    }
}

} // namespace
