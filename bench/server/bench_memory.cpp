// Peak extra heap of Kolvane_srv while it receives and applies one 10,000-row packet, as a ratio
// to the packet's size (body plus x-request header), in JSON and binary mode, for a typical
// 10-column table and for a table whose cells are all NULL.
//
// What is counted: every byte the process holds from malloc and its kin (usable size, all
// threads), at its highest during the request, less what it held just before. The server runs
// in this process; the client side sends the packet from a buffer built beforehand and reads the
// reply into a fixed buffer, so it adds nothing. The destination is PostgreSQL, whose memory is
// its own process's; each case runs once untimed first so that drivers and caches are loaded.
//
// Needs the test servers' variables (". $D/env" of scripts/testdb). Not for sanitizer builds,
// which bring their own allocator.
#include "bench/support/http_request.h"
#include "common/core/Exception.h"
#include "common/database/db_connection.h"
#include "common/dataset/dataset.h"
#include "common/dataset/dataset_stream.h"
#include "common/dataset_converter/dataset_converter.h"
#include "common/json/json.h"
#include "common/u_ParamsDB/u_ParamsDB.h"
#include "server/http/http_server.h"
#include "server/server_program.h"
#include "server/server_settings.h"
#include "server/u_DM.h"

#include <QSqlError>
#include <QSqlQuery>

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

// ---- counting allocator --------------------------------------------------------------------------

extern "C" {
// These glibc entry points are the real allocator. The replacements below forward to them, because
// calling malloc from inside malloc would recurse without end.
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);
void* __libc_memalign(size_t, size_t);
}

namespace {

// Both counters are initialized at compile time, so allocations made before main() already find
// them ready.
std::atomic<long long> gLive{0};
std::atomic<long long> gPeak{0};

// Adds aDelta to the live total and raises the peak if the new total is higher. A failed exchange
// reloads peak, so the loop ends once another thread has stored a larger value: with live 120 and
// peak 100, a rival store of 130 stops it.
void Count(long long aDelta) {
    // fetch_add returns the value before the addition, hence the second + aDelta.
    const long long live = gLive.fetch_add(aDelta, std::memory_order_relaxed) + aDelta;
    long long peak = gPeak.load(std::memory_order_relaxed);
    while (live > peak && !gPeak.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
    }
}

// Counts the usable size, not the requested one, because free() gets only the pointer and must
// subtract exactly what was added here. A null block adds nothing.
void* Counted(void* aBlock) {
    if (aBlock)
        Count(static_cast<long long>(malloc_usable_size(aBlock)));
    return aBlock;
}

} // namespace

extern "C" {
// A malloc defined in the executable takes the place of the C library's for the shared libraries
// too, so what Qt and the database drivers allocate is counted as well.
void* malloc(size_t aSize) {
    return Counted(__libc_malloc(aSize));
}
void* calloc(size_t aCount, size_t aSize) {
    return Counted(__libc_calloc(aCount, aSize));
}
void* realloc(void* aBlock, size_t aSize) {
    // The old size has to be read first: after the call the old block may no longer exist.
    const long long before = aBlock ? static_cast<long long>(malloc_usable_size(aBlock)) : 0;
    void* block = __libc_realloc(aBlock, aSize);
    // Counts the difference only, so a block growing from 24 to 40 usable bytes adds 16. Null for
    // a nonzero size means failure with the old block still held, so nothing changes; null for
    // size 0 means the block was freed, and its whole size is subtracted.
    if (block || aSize == 0)
        Count((block ? static_cast<long long>(malloc_usable_size(block)) : 0) - before);
    return block;
}
// The size is taken before the release, while the block can still be asked for it.
void free(void* aBlock) {
    if (aBlock)
        Count(-static_cast<long long>(malloc_usable_size(aBlock)));
    __libc_free(aBlock);
}
void* memalign(size_t aAlignment, size_t aSize) {
    return Counted(__libc_memalign(aAlignment, aSize));
}
void* aligned_alloc(size_t aAlignment, size_t aSize) {
    return Counted(__libc_memalign(aAlignment, aSize));
}
// Reports failure through the return value and leaves *aBlock untouched then.
int posix_memalign(void** aBlock, size_t aAlignment, size_t aSize) {
    void* block = __libc_memalign(aAlignment, aSize);
    if (!block)
        return ENOMEM;
    *aBlock = Counted(block);
    return 0;
}
}

using namespace kolvane;
using namespace kolvane::server;

namespace {

constexpr int kRows = 10000;
// With kRows this makes 1,000,000 NULL cells in one packet.
constexpr int kNullColumns = 100;

// An unset variable gives an empty string, which main() uses to detect that there is no database
// to measure.
QString Env(const char* aName) {
    const char* value = std::getenv(aName);
    return value ? QString::fromLocal8Bit(value) : QString();
}

// Serves both Sql() and the packet's "params", so the server writes into the very database where
// the table was created.
std::shared_ptr<iParamsDB> Params() {
    auto params = TParamsDB::New(QStringLiteral("bench"));
    params->TipoSgdb(tpPG)
        ->Host(Env("KOLVANE_PG_HOST"))
        ->Port(Env("KOLVANE_PG_PORT"))
        ->Database(Env("KOLVANE_DB_NAME"))
        ->User(Env("KOLVANE_DB_USER"))
        ->Password(Env("KOLVANE_DB_PASSWORD"));
    return params;
}

// Opens a connection of its own for each statement. main() calls it before taking the starting
// heap figure, so its allocations stay out of the result.
void Sql(const QString& aSql) {
    TDbConnection connection;
    connection.Open(Params());
    QSqlQuery query(connection.Database());
    if (!query.exec(aSql))
        throw Exception(aSql + QStringLiteral(": ") + query.lastError().text());
}

// A table of the packet's shape and its rows.
struct TCase {
    const char* Name;
    QString Table;
    QString Create;
    QString Pks;    // JSON array text
    QString Fields; // JSON array text
    std::unique_ptr<TMemTable> Rows;
};

// The order of the fields here, the columns in the CREATE TABLE text and the indexes used in the
// loop must stay the same.
TCase Typical() {
    TCase c{"typical 10 columns",
            QStringLiteral("sd_mem_typical"),
            QStringLiteral("CREATE TABLE sd_mem_typical (id INTEGER NOT NULL PRIMARY KEY, name VARCHAR(60), "
                           "amount NUMERIC(15,2), qty INTEGER, ratio DOUBLE PRECISION, d DATE, ts TIMESTAMP, "
                           "code VARCHAR(20), note VARCHAR(100), flag BOOLEAN)"),
            QStringLiteral(R"(["id"])"),
            QStringLiteral(R"(["name","amount","qty","ratio","d","ts","code","note","flag"])"),
            std::make_unique<TMemTable>(QStringLiteral("rows"))};
    TMemTable& rows = *c.Rows;
    rows.AddField(ftInteger, QStringLiteral("id"));
    rows.AddField(ftWideString, QStringLiteral("name"), 60);
    rows.AddField(ftFMTBcd, QStringLiteral("amount"), 2);
    rows.AddField(ftInteger, QStringLiteral("qty"));
    rows.AddField(ftFloat, QStringLiteral("ratio"));
    rows.AddField(ftDate, QStringLiteral("d"));
    rows.AddField(ftDateTime, QStringLiteral("ts"));
    rows.AddField(ftWideString, QStringLiteral("code"), 20);
    rows.AddField(ftWideString, QStringLiteral("note"), 100);
    rows.AddField(ftBoolean, QStringLiteral("flag"));
    rows.CreateDataSet();
    // Keys run from 1 to 10,000 without repeats, as the primary key demands.
    for (int i = 1; i <= kRows; ++i) {
        rows.Append();
        rows.Fields(0).SetAsInteger(i);
        rows.Fields(1).SetAsString(QStringLiteral("Cliente nº %1 — São Paulo").arg(i));
        // Builds a decimal with exactly two places: i = 123 gives "861.23", and i = 5 gives
        // "35.05" thanks to the zero padding.
        rows.Fields(2).SetAsString(QStringLiteral("%1.%2").arg(i * 7).arg(i % 100, 2, 10, QLatin1Char('0')));
        rows.Fields(3).SetAsInteger(i % 1000);
        rows.Fields(4).SetAsFloat(i / 7.0);
        rows.Fields(5).SetAsDate(QDate(2020, 1, 1).addDays(i % 1500));
        rows.Fields(6).SetAsDateTime(QDateTime(QDate(2024, 1, 1), QTime(0, 0), Qt::UTC).addSecs(i * 37));
        rows.Fields(7).SetAsString(QStringLiteral("C-%1").arg(i));
        // Every tenth row leaves note unset, 1,000 rows in all, so the table has some NULLs.
        if (i % 10 != 0)
            rows.Fields(8).SetAsString(QStringLiteral("observação %1").arg(i));
        rows.Fields(9).SetAsBoolean(i % 3 == 0);
        rows.Post();
    }
    return c;
}

// Every cell NULL, the key too (so every row is inserted): the smallest cells the stream carries.
TCase AllNull() {
    QString create = QStringLiteral("CREATE TABLE sd_mem_null (");
    QString fields = QStringLiteral("[");
    // Builds both lists in one pass. c1 is the key and is left out of fields, so the comma there
    // starts one column later: three columns would give "c1 INTEGER, c2 INTEGER, c3 INTEGER" and
    // ["c2","c3".
    for (int c = 1; c <= kNullColumns; ++c) {
        create += QStringLiteral("%1c%2 INTEGER").arg(c > 1 ? QStringLiteral(", ") : QString()).arg(c);
        if (c > 1)
            fields += QStringLiteral("%1\"c%2\"").arg(c > 2 ? QStringLiteral(",") : QString()).arg(c);
    }
    TCase c{"all NULL, 100 columns", QStringLiteral("sd_mem_null"),
            create + u')',           QStringLiteral(R"(["c1"])"),
            fields + u']',           std::make_unique<TMemTable>(QStringLiteral("rows"))};
    for (int col = 1; col <= kNullColumns; ++col)
        c.Rows->AddField(ftInteger, QStringLiteral("c%1").arg(col));
    c.Rows->CreateDataSet();
    // Posting a row without setting a field leaves its cells NULL. The table accepts that because
    // c1 is declared without NOT NULL or PRIMARY KEY.
    for (int i = 0; i < kRows; ++i) {
        c.Rows->Append();
        c.Rows->Post();
    }
    return c;
}

// In binary mode Body is the row stream and Header the JSON document; in JSON mode the document,
// rows included, is the Body and Header stays empty.
struct TRequest {
    QByteArray Body;
    QByteArray Header;
};

// Builds the complete packet before measuring, so its memory is part of the starting figure and
// not of the extra.
TRequest BuildRequest(TCase& aCase, bool aBinary) {
    TJsonObject document;
    document.Put(QStringLiteral("params"), *Params()->toJson());
    TJsonObject headers;
    // Pks and Fields are already JSON arrays and go in without quotes, unlike the table name.
    headers.Parse(QStringLiteral(R"({"teble_name":"%1","pks":%2,"fields":%3})")
                      .arg(aCase.Table, aCase.Pks, aCase.Fields));
    document.Put(QStringLiteral("headers"), headers);
    if (aBinary)
        return {WriteDataSetStream(*aCase.Rows), document.Stringify().toLatin1()};
    TJsonObject replicate;
    replicate.Put(QStringLiteral("structure"),
                  *TConverter::New()->ForDataSet(aCase.Rows.get())->FieldsToStructure());
    replicate.Put(QStringLiteral("data"), *TConverter::New()->ForDataSet(aCase.Rows.get())->RecordsToArray());
    document.Put(QStringLiteral("replicate"), replicate);
    return {document.Stringify().toLatin1(), QByteArray()};
}

// send() may take only part of the data, so the loop moves on by what was accepted. MSG_NOSIGNAL
// turns a closed connection into an error return instead of a signal that would end the process.
void SendAll(int aSocket, const char* aData, size_t aSize) {
    while (aSize > 0) {
        const ssize_t sent = ::send(aSocket, aData, aSize, MSG_NOSIGNAL);
        if (sent <= 0)
            throw std::runtime_error("send failed");
        aData += sent;
        aSize -= static_cast<size_t>(sent);
    }
}

// Sends the request straight from its buffers and returns the start of the reply (fixed buffer,
// no allocation on this side while the server works).
std::string Post(unsigned short aPort, const TRequest& aRequest) {
    // The request line and headers, x-request included, must fit in this buffer: snprintf returns
    // the length it needed, and that value serves as the next offset and as the size to send.
    char head[70000];
    const QByteArray auth = bench::BasicAuth(kDefaultServerUser, kDefaultServerPassword);
    int length = std::snprintf(head, sizeof head,
                               "POST /replicate HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: %s\r\n"
                               "Content-Type: application/octet-stream\r\nContent-Length: %lld\r\n"
                               "Connection: close\r\n",
                               auth.constData(), static_cast<long long>(aRequest.Body.size()));
    if (!aRequest.Header.isEmpty())
        length += std::snprintf(head + length, sizeof head - size_t(length), "x-request: %s\r\n",
                                aRequest.Header.constData());
    // The empty line ends the headers; the body follows directly.
    length += std::snprintf(head + length, sizeof head - size_t(length), "\r\n");

    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(aPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(s);
        throw std::runtime_error("connect failed");
    }
    SendAll(s, head, size_t(length));
    SendAll(s, aRequest.Body.constData(), size_t(aRequest.Body.size()));
    static char reply[4096];
    size_t got = 0;
    // "Connection: close" makes the server end the connection after its reply, and recv() then
    // returns 0. At most 4,095 bytes are kept, enough for the success check in main().
    for (ssize_t n; got < sizeof reply - 1 && (n = ::recv(s, reply + got, sizeof reply - 1 - got, 0)) > 0;)
        got += size_t(n);
    ::close(s);
    return std::string(reply, got);
}

} // namespace

int main() {
    // Without a database the program ends with 0, so a run on a machine that lacks one does not
    // count as a failure.
    if (Env("KOLVANE_PG_PORT").isEmpty()) {
        std::fprintf(stderr, "PostgreSQL variables not set: no memory figures\n");
        return 0;
    }
    ClearClientCredentialEnvironment();
    THttpApp app;
    InstallServer(app, TServerSettings{}, std::make_shared<TDatabaseRoutes>());
    THttpServer server(app);
    // Port 0 lets the system pick a free port, which server.Port() reports later.
    server.Listen(QStringLiteral("127.0.0.1"), 0);

    int failures = 0;
    // The cases are passed as functions so that each table's rows are built at their turn and
    // released before the next case starts.
    for (const std::function<TCase()>& make :
         {std::function<TCase()>(Typical), std::function<TCase()>(AllNull)}) {
        TCase c = make();
        Sql(QStringLiteral("DROP TABLE IF EXISTS %1").arg(c.Table));
        Sql(c.Create);
        for (const bool binary : {true, false}) {
            const TRequest request = BuildRequest(c, binary);
            const double size = double(request.Body.size() + request.Header.size());
            long long extra = 0;
            for (int pass = 0; pass < 2; ++pass) { // the first loads what stays loaded
                // Emptying the table makes both passes do the same inserts; the figure of the
                // second pass overwrites the first.
                Sql(QStringLiteral("DELETE FROM %1").arg(c.Table));
                // Taken after the DELETE and with the request already built. Setting the peak back
                // to the current level makes the later difference cover this request only: a start
                // of 50 MB and a peak of 80 MB give 30 MB extra, or 3.00 x for a 10 MB packet.
                const long long before = gLive.load();
                gPeak.store(before);
                const std::string reply = Post(server.Port(), request);
                extra = gPeak.load() - before;
                // A refused packet ends the passes of this mode and makes the program return 1,
                // though the lines below are still printed.
                if (reply.find("\"success\":true") == std::string::npos) {
                    std::fprintf(stderr, "packet refused: %s\n", reply.c_str());
                    ++failures;
                    break;
                }
            }
            const char* mode = binary ? "binary" : "json";
            std::printf("%-8s %-24s packet %10.0f bytes  peak extra heap %11lld bytes  %6.2f x\n", mode,
                        c.Name, size, extra, double(extra) / size);
            // One line per figure for scripts/bench: FIGURE, name, value, reference, reference value, goal.
            std::printf("FIGURE\tserver peak heap %s, %s (bytes)\t%lld\tpacket bytes\t%.0f\t<= 4 x\n", mode,
                        c.Name, extra, size);
        }
        Sql(QStringLiteral("DROP TABLE IF EXISTS %1").arg(c.Table));
    }
    return failures == 0 ? 0 : 1;
}
