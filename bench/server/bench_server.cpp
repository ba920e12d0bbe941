// Rows per second that Kolvane_srv applies from 10,000-row packets (JSON and
// binary mode, fresh inserts and full updates) through HTTP on loopback, beside
// a plain loop that does the same per-row key lookup and insert/update with
// prepared statements straight on the same database. Prints the ratio at the end.
// Also: twenty clients sending at once (clients20/...).
//
// PostgreSQL is measured when the test servers' variables are set
// (". /tmp/kolvane-shared-db/env" or the env file of scripts/testdb).
#include "bench/support/http_request.h"
#include "bench/support/rate_reporter.h"
#include "bench/support/test_servers.h"
#include "common/database/db_connection.h"
#include "common/dataset/dataset.h"
#include "common/dataset/dataset_stream.h"
#include "common/dataset_converter/dataset_converter.h"
#include "common/json/json.h"
#include "common/u_ParamsDB/u_ParamsDB.h"
#include "server/apply/packet_sql.h"
#include "server/http/http_server.h"
#include "server/server_program.h"
#include "server/server_settings.h"
#include "server/u_DM.h"

#include <QLocale>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <sqlite3.h>

#include <atomic>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <poll.h>
#include <thread>
#include <unistd.h>

using namespace kolvane;
using namespace kolvane::server;

namespace {

// Also the row count that turns iterations into rows per second, so each timed pass must handle
// exactly this many rows.
constexpr int kRows = 10000;

enum class TDb { SQLite, PG };
enum class TMode { Json, Binary };
enum class TOp { Insert, Update };

const char* DbName(TDb aDb) {
    return aDb == TDb::SQLite ? "SQLite" : "PostgreSQL";
}

using bench::Env;

// ---- the server under measurement and the destinations ----------------------------------------

class TBenchWorld {
public:
    // One server, one SQLite file and one set of rows serve all the benchmarks. They are built on
    // the first call, so the set-up cost falls outside the timed loops, each of which starts after
    // its function has called Get().
    static TBenchWorld& Get() {
        static TBenchWorld world;
        return world;
    }

    unsigned short Port() const { return FServer->Port(); }
    bool HasPG() const { return bench::HasTestPg(); }

    // The same parameters go into the packets and into the direct loop's own connection, so both
    // write to the same database.
    std::shared_ptr<iParamsDB> Params(TDb aDb) const {
        if (aDb == TDb::PG)
            return bench::TestPgParams(QStringLiteral("bench"));
        return TParamsDB::New(QStringLiteral("bench"))->TipoSgdb(tpSQLite)->Database(FSqliteFile);
    }

    // The table of aDb, emptied (and created on first use).
    QString FreshTable(TDb aDb) {
        TDbConnection connection;
        connection.Open(Params(aDb));
        QSqlQuery query(connection.Database());
        const QString table = QStringLiteral("sd_bench");
        // operator[] adds a false entry for a database not seen yet, so the table is dropped and
        // created once per process and only emptied afterwards. The DROP removes a table left
        // behind by an earlier run.
        if (!FCreated[aDb]) {
            Run(query, QStringLiteral("DROP TABLE IF EXISTS %1").arg(table));
            const bool pg = aDb == TDb::PG;
            Run(query, QStringLiteral("CREATE TABLE %1 (id INTEGER NOT NULL PRIMARY KEY, name VARCHAR(60), "
                                      "amount NUMERIC(15,2), qty INTEGER, ratio %2, d DATE, ts TIMESTAMP, "
                                      "code VARCHAR(20), note VARCHAR(100), flag BOOLEAN)")
                           .arg(table, pg ? QStringLiteral("DOUBLE PRECISION") : QStringLiteral("DOUBLE")));
            // Set only after the CREATE has succeeded; if it throws, the next call tries again
            // from the DROP.
            FCreated[aDb] = true;
        }
        Run(query, QStringLiteral("DELETE FROM %1").arg(table));
        // Statistics of an empty table: the case where a reused lookup plan goes wrong.
        Run(query, QStringLiteral("ANALYZE %1").arg(table));
        return table;
    }

    // Runs one statement and throws with its text on failure. finish() releases the statement so
    // that the same query object can take the next one.
    static void Run(QSqlQuery& aQuery, const QString& aSql) {
        if (!aQuery.exec(aSql))
            throw Exception(aSql + QStringLiteral(": ") + aQuery.lastError().text());
        aQuery.finish();
    }

    const QString& SqliteFile() const { return FSqliteFile; }

    // The packet rows: 10 columns, non-ASCII text, about 10% NULLs.
    const TMemTable& Rows() const { return *FRows; }
    TMemTable& Rows() { return *FRows; }

private:
    // Prepares the SQLite file, then starts the server, then fills the rows. After that the
    // benchmarks only read the rows.
    TBenchWorld() {
        ClearClientCredentialEnvironment();
        FSqliteFile = FDir.filePath(QStringLiteral("bench.sqlite"));
        {
            // The inner block destroys this handle before removeDatabase() runs; Qt complains
            // about a connection still in use when a handle to it is alive.
            QSqlDatabase db =
                QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("bench_create"));
            db.setDatabaseName(FSqliteFile);
            db.open();
            db.close();
        }
        QSqlDatabase::removeDatabase(QStringLiteral("bench_create"));

        InstallServer(FApp, TServerSettings{}, std::make_shared<TDatabaseRoutes>());
        FServer = std::make_unique<THttpServer>(FApp);
        // Port 0 lets the system choose a free port, which Port() then hands to the clients.
        FServer->Listen(QStringLiteral("127.0.0.1"), 0);

        FRows = std::make_unique<TMemTable>(QStringLiteral("rows"));
        // The field order is the column order of FreshTable(). The loops further down address the
        // columns by index, so a change here has to be made there too.
        FRows->AddField(ftInteger, QStringLiteral("id"));
        FRows->AddField(ftWideString, QStringLiteral("name"), 60);
        FRows->AddField(ftFMTBcd, QStringLiteral("amount"), 2);
        FRows->AddField(ftInteger, QStringLiteral("qty"));
        FRows->AddField(ftFloat, QStringLiteral("ratio"));
        FRows->AddField(ftDate, QStringLiteral("d"));
        FRows->AddField(ftDateTime, QStringLiteral("ts"));
        FRows->AddField(ftWideString, QStringLiteral("code"), 20);
        FRows->AddField(ftWideString, QStringLiteral("note"), 100);
        FRows->AddField(ftBoolean, QStringLiteral("flag"));
        FRows->CreateDataSet();
        FRows->ReserveRecords(kRows);
        for (int i = 1; i <= kRows; ++i) {
            FRows->Append();
            FRows->Fields(0).SetAsInteger(i);
            FRows->Fields(1).SetAsString(QStringLiteral("Cliente nº %1 — São Paulo").arg(i));
            // Seven times the row number, then two padded decimals: row 250 gives "1750.50" and
            // row 7 gives "49.07".
            FRows->Fields(2).SetAsString(
                QStringLiteral("%1.%2").arg(i * 7).arg(i % 100, 2, 10, QLatin1Char('0')));
            FRows->Fields(3).SetAsInteger(i % 1000);
            FRows->Fields(4).SetAsFloat(i / 7.0);
            FRows->Fields(5).SetAsDate(QDate(2020, 1, 1).addDays(i % 1500));
            FRows->Fields(6).SetAsDateTime(
                QDateTime(QDate(2024, 1, 1), QTime(0, 0), Qt::UTC).addSecs(i * 37));
            FRows->Fields(7).SetAsString(QStringLiteral("C-%1").arg(i));
            // note is the one column that is ever left unset, in 1,000 of the 10,000 rows.
            if (i % 10 != 0)
                FRows->Fields(8).SetAsString(QStringLiteral("observação %1").arg(i));
            FRows->Fields(9).SetAsBoolean(i % 3 == 0);
            FRows->Post();
        }
        FRows->First();
    }

    // Members are destroyed in reverse order, so the directory with the SQLite file outlives the
    // server that writes to it.
    QTemporaryDir FDir;
    QString FSqliteFile;
    // Must stay above FServer, which is built on it and has to be destroyed first.
    THttpApp FApp;
    std::unique_ptr<THttpServer> FServer;
    std::unique_ptr<TMemTable> FRows;
    std::map<TDb, bool> FCreated;
};

// The key goes into pks and the other nine columns into fields, in table order. "teble_name" is
// the spelling used in all the packets these benchmarks build, so it must not be changed here
// alone.
std::unique_ptr<TJsonObject> Descriptor(const QString& aTable) {
    auto headers = std::make_unique<TJsonObject>();
    headers->Parse(
        QStringLiteral(R"({"teble_name":"%1","pks":["id"],)"
                       R"("fields":["name","amount","qty","ratio","d","ts","code","note","flag"]})")
            .arg(aTable));
    return headers;
}

// The request as the client sends it: body and x-request header.
struct TRequest {
    QByteArray Body;
    QByteArray Header;
};

// Binary mode puts the rows in the body and the JSON document in the header. JSON mode puts the
// rows inside the document under "replicate", sends that as the body and leaves the header empty.
TRequest BuildRequest(TDb aDb, TMode aMode, const QString& aTable) {
    TBenchWorld& world = TBenchWorld::Get();
    TJsonObject document;
    document.Put(QStringLiteral("params"), *world.Params(aDb)->toJson());
    document.Put(QStringLiteral("headers"), *Descriptor(aTable));
    if (aMode == TMode::Binary)
        return {WriteDataSetStream(world.Rows()), document.Stringify().toLatin1()};
    TJsonObject replicate;
    replicate.Put(QStringLiteral("structure"),
                  *TConverter::New()->ForDataSet(&world.Rows())->FieldsToStructure());
    replicate.Put(QStringLiteral("data"), *TConverter::New()->ForDataSet(&world.Rows())->RecordsToArray());
    document.Put(QStringLiteral("replicate"), replicate);
    return {document.Stringify().toLatin1(), QByteArray()};
}

// Sends one packet and waits for its reply. Both the status and the success text are checked, so a
// refusal is reported as an error and does not pass for a fast run.
void Send(const TRequest& aRequest, benchmark::State& aState) {
    std::vector<std::pair<QByteArray, QByteArray>> headers = {
        {"Authorization", bench::BasicAuth(kDefaultServerUser, kDefaultServerPassword)},
        {"Content-Type", "application/octet-stream"}};
    // An empty header marks a JSON request, which carries everything in its body.
    if (!aRequest.Header.isEmpty())
        headers.emplace_back("x-request", aRequest.Header);
    const bench::THttpReply reply =
        bench::HttpRequest(TBenchWorld::Get().Port(), "POST", "/replicate", headers, aRequest.Body);
    if (reply.Status != 200 || !reply.Body.contains("\"success\":true"))
        aState.SkipWithError(("packet refused: " + reply.Body.left(300)).constData());
}

void BM_Server(benchmark::State& aState, TDb aDb, TMode aMode, TOp aOp) {
    TBenchWorld& world = TBenchWorld::Get();
    if (aDb == TDb::PG && !world.HasPG()) {
        aState.SkipWithError("PostgreSQL variables not set");
        return;
    }
    const QString table = world.FreshTable(aDb);
    // Built once before the timed loop, so the cost of encoding the packet on the client is not
    // measured.
    const TRequest request = BuildRequest(aDb, aMode, table);
    // This untimed send inserts the rows, so that every timed one finds all 10,000 keys and
    // updates them.
    if (aOp == TOp::Update)
        Send(request, aState);
    for (auto _ : aState) {
        // Without emptying the table before each pass, the second pass would meet the first one's
        // keys and measure updates. The timer stands still meanwhile.
        if (aOp == TOp::Insert) {
            aState.PauseTiming();
            world.FreshTable(aDb);
            aState.ResumeTiming();
        }
        Send(request, aState);
    }
    // Gives the library the row count from which it derives rows per second: 5 iterations in 2
    // seconds are 50,000 rows, or 25,000 per second.
    aState.SetItemsProcessed(aState.iterations() * kRows);
}

// The same work without HTTP, JSON or the session: one transaction, the
// prepared key lookup, then the prepared insert or update, per row.
void BM_Direct(benchmark::State& aState, TDb aDb, TOp aOp) {
    TBenchWorld& world = TBenchWorld::Get();
    if (aDb == TDb::PG && !world.HasPG()) {
        aState.SkipWithError("PostgreSQL variables not set");
        return;
    }
    const QString table = world.FreshTable(aDb);
    // Names the same key and fields as Descriptor(), in the same order, since the positional binds
    // below depend on it.
    const TTableDescriptor descriptor{
        table, {QStringLiteral("id")}, {"name", "amount", "qty", "ratio", "d", "ts", "code", "note", "flag"}};
    const TMemTable& rows = world.Rows();
    // Values as the session binds them (date-times as clock-time text on these two kinds).
    std::vector<std::vector<QVariant>> values(kRows);
    // The values are fetched and converted once, before timing, so the loop measures database work
    // and not the reading of the memory table.
    for (int r = 0; r < kRows; ++r) {
        for (int f = 0; f < rows.FieldCount(); ++f) {
            QVariant v = rows.RecordValue(r, f);
            if (v.metaType() == QMetaType::fromType<TMicroDateTime>() && !v.isNull())
                v = FormatDateTimeDigits(v.value<TMicroDateTime>(), 3);
            values[static_cast<size_t>(r)].push_back(v);
        }
    }
    // Opens its own connection and prepares its statements each time, so both costs are part of
    // every timed pass.
    auto apply = [&] {
        TDbConnection connection;
        connection.Open(world.Params(aDb));
        QSqlDatabase db = connection.Database();
        db.transaction();
        {
            // The queries live in an inner block so that they are destroyed before the commit and
            // before the connection closes.
            QSqlQuery lookup(db), insert(db), update(db);
            const TTipoSgdb kind = aDb == TDb::PG ? tpPG : tpSQLite;
            // The statement texts come from the server's own SQL builders, which keeps the
            // comparison to the cost around them.
            lookup.prepare(getLookupSQL(kind, descriptor).Positional);
            insert.prepare(getInsertSQL(kind, descriptor).Positional);
            update.prepare(getUpdateSQL(kind, descriptor).Positional);
            for (const std::vector<QVariant>& row : values) {
                lookup.bindValue(0, row[0]);
                if (!lookup.exec())
                    throw Exception(lookup.lastError().text());
                const bool found = lookup.next();
                // Ends the read before the write starts and frees the lookup for the next row.
                lookup.finish();
                if (found) {
                    // The update takes the nine fields first and the key last, for its WHERE.
                    // Column 3, qty, therefore goes to position 2, and column 0, id, to position
                    // 9.
                    for (int f = 1; f < 10; ++f)
                        update.bindValue(f - 1, row[static_cast<size_t>(f)]);
                    update.bindValue(9, row[0]);
                    if (!update.exec())
                        throw Exception(update.lastError().text());
                } else {
                    // The insert takes the key first, so here position and column number are
                    // equal.
                    for (int f = 0; f < 10; ++f)
                        insert.bindValue(f, row[static_cast<size_t>(f)]);
                    if (!insert.exec())
                        throw Exception(insert.lastError().text());
                }
            }
        }
        // The commit belongs to the timed work: a pass counts only once its rows are stored.
        if (!db.commit())
            throw Exception(db.lastError().text());
    };
    // Fills the table untimed, so the timed passes take the update branch for every row.
    if (aOp == TOp::Update)
        apply();
    for (auto _ : aState) {
        if (aOp == TOp::Insert) {
            aState.PauseTiming();
            world.FreshTable(aDb);
            aState.ResumeTiming();
        }
        apply();
    }
    aState.SetItemsProcessed(aState.iterations() * kRows);
}

// ---- references: the client libraries' own loops -------------------------------------------------

// Each row's values as text in the databases' input syntax (NULL: no value), columns in table order.
std::vector<std::vector<std::optional<QByteArray>>> TextRows() {
    const TMemTable& rows = TBenchWorld::Get().Rows();
    std::vector<std::vector<std::optional<QByteArray>>> result(kRows);
    for (int r = 0; r < kRows; ++r) {
        for (int f = 0; f < rows.FieldCount(); ++f) {
            const QVariant v = rows.RecordValue(r, f);
            std::optional<QByteArray> text;
            // The date-time type is not one of Qt's built-in ids, so it is tested before the
            // switch, which would otherwise send it to the default branch.
            if (!v.isNull() && v.metaType() == QMetaType::fromType<TMicroDateTime>()) {
                text = FormatDateTimeDigits(v.value<TMicroDateTime>(), 3).toUtf8();
            } else if (!v.isNull()) {
                switch (v.typeId()) {
                case QMetaType::QDate:
                    text = v.toDate().toString(Qt::ISODate).toUtf8();
                    break;
                case QMetaType::Bool:
                    // PostgreSQL reads 1 and 0 as booleans, and SQLite turns them into numbers in
                    // a BOOLEAN column, so one text serves both.
                    text = QByteArray(v.toBool() ? "1" : "0");
                    break;
                case QMetaType::Double:
                    // The shortest text that reads back as the same double: 1/7 becomes
                    // 0.14285714285714285. A fixed, smaller number of digits would change the
                    // stored values.
                    text = QString::number(v.toDouble(), 'g', QLocale::FloatingPointShortest).toUtf8();
                    break;
                default:
                    text = v.toString().toUtf8();
                    break;
                }
            }
            // A NULL cell is pushed as an empty optional, so each row always has one entry per
            // column.
            result[size_t(r)].push_back(std::move(text));
        }
    }
    return result;
}

// Owns one libpq connection from construction to destruction and turns libpq's error states into
// exceptions, which the benchmark functions catch.
class TPgConn {
public:
    TPgConn() {
        // arg() with five values fills the places in one pass, so a percent sign followed by a
        // digit in the password is not taken for a place. The values are not quoted and must
        // therefore contain no spaces.
        const QByteArray info =
            QStringLiteral("host=%1 port=%2 dbname=%3 user=%4 password=%5")
                .arg(Env("KOLVANE_PG_HOST"), Env("KOLVANE_PG_PORT"), Env("KOLVANE_DB_NAME"),
                     Env("KOLVANE_DB_USER"), Env("KOLVANE_DB_PASSWORD"))
                .toUtf8();
        FConn = PQconnectdb(info.constData());
        if (PQstatus(FConn) != CONNECTION_OK)
            throw Exception(QString::fromUtf8(PQerrorMessage(FConn)));
        // Makes the server plan each execution for its actual key. FreshTable() analyzes the table
        // while it is empty, and a generic plan kept from that moment could scan the whole table
        // for every lookup once it has filled up.
        Exec("SET plan_cache_mode = force_custom_plan");
    }
    ~TPgConn() { PQfinish(FConn); }
    void Exec(const char* aSql) {
        PGresult* r = PQexec(FConn, aSql);
        // Commands without rows and queries with rows both count as success. The status is read
        // before PQclear frees the result, and the error text belongs to the connection, so it can
        // still be read afterwards.
        const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
        PQclear(r);
        if (!ok)
            throw Exception(QString::fromUtf8(PQerrorMessage(FConn)));
    }
    void Prepare(const char* aName, const QString& aSql) {
        // With no parameter types given, the server infers them from the columns, which is why the
        // values can all be sent as text.
        PGresult* r = PQprepare(FConn, aName, aSql.toUtf8().constData(), 0, nullptr);
        const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
        PQclear(r);
        if (!ok)
            throw Exception(QString::fromUtf8(PQerrorMessage(FConn)));
    }
    PGconn* Get() const { return FConn; }

private:
    PGconn* FConn;
};

struct TPgStatements {
    QString Lookup, Insert, Update;
};

// $1 is the id in all three statements, and $2 to $10 follow the table's columns. One array of ten
// values thus serves them all: the lookup passes only its first entry, the insert and the update
// all ten.
TPgStatements PgStatements(const QString& aTable) {
    return {QStringLiteral("SELECT * FROM %1 WHERE id = $1").arg(aTable),
            QStringLiteral("INSERT INTO %1 (id, name, amount, qty, ratio, d, ts, code, note, flag) VALUES "
                           "($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)")
                .arg(aTable),
            QStringLiteral("UPDATE %1 SET name = $2, amount = $3, qty = $4, ratio = $5, d = $6, ts = $7, "
                           "code = $8, note = $9, flag = $10 WHERE id = $1")
                .arg(aTable)};
}

// Skips a benchmark of PostgreSQL when the test servers' variables are not set.
bool PgMissing(benchmark::State& aState) {
    if (TBenchWorld::Get().HasPG())
        return false;
    aState.SkipWithError("PostgreSQL variables not set");
    return true;
}

// Waits until aConn's socket can be read (and written, when libpq still has output to flush), then
// reads what arrived: the wait of a nonblocking client.
void PgWait(PGconn* aConn) {
    // PQflush returns 1 while output is still queued; only then is writability worth waiting for,
    // since a socket that can be written would otherwise wake the poll at once. The -1 means no
    // time limit.
    pollfd fd{PQsocket(aConn), short(POLLIN | (PQflush(aConn) == 1 ? POLLOUT : 0)), 0};
    ::poll(&fd, 1, -1);
    // Input is read even when the caller is waiting to write. If both sides waited to send with
    // full buffers, neither would move on.
    if (PQconsumeInput(aConn) != 1)
        throw Exception(QString::fromUtf8(PQerrorMessage(aConn)));
}

// The next result, never blocking on a full socket in either direction.
PGresult* PgNextResult(PGconn* aConn) {
    // PQgetResult blocks while a result is incomplete, so it is called only when PQisBusy says it
    // will not. A null return is passed on as the end of a statement's results.
    while (PQisBusy(aConn))
        PgWait(aConn);
    return PQgetResult(aConn);
}

// Per row with libpq: prepared lookup, then prepared insert or update, one transaction.
// aPipelined: the strongest form of the same work, a nonblocking client with one pipeline for the
// whole transaction: per 1,000-row chunk the lookups are sent and synced, their answers read, and
// the writes sent behind them without waiting, so the next chunk's lookups follow at once.
void BM_Libpq(benchmark::State& aState, TOp aOp, bool aPipelined) {
    TBenchWorld& world = TBenchWorld::Get();
    if (PgMissing(aState))
        return;
    try {
        const QString table = world.FreshTable(TDb::PG);
        // Must outlive every apply() call, because the bound values are pointers into these byte
        // arrays.
        const auto rows = TextRows();
        const TPgStatements sql = PgStatements(table);
        TPgConn conn;
        // Prepared once per connection and before timing. The table is emptied between passes and
        // not dropped, so the statements stay usable.
        conn.Prepare("l", sql.Lookup);
        conn.Prepare("i", sql.Insert);
        conn.Prepare("u", sql.Update);
        PGconn* pg = conn.Get();
        std::vector<const char*> values(10);
        // Points the ten values at the row's text without copying it; a null pointer is how libpq
        // is told NULL. The array can be refilled after each send, because libpq has by then
        // copied the values into its own output buffer.
        const auto bind = [&](int aRow) {
            for (size_t c = 0; c < 10; ++c) {
                const auto& v = rows[size_t(aRow)][c];
                values[c] = v ? v->constData() : nullptr;
            }
        };
        // Takes ownership of the result and frees it in every case. A statement skipped because an
        // earlier one in the pipeline failed has none of these three statuses, so it throws too.
        const auto check = [&](PGresult* aResult) {
            const ExecStatusType st = PQresultStatus(aResult);
            PQclear(aResult);
            if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK && st != PGRES_PIPELINE_SYNC)
                throw Exception(QString::fromUtf8(PQerrorMessage(pg)));
        };
        // Sent a few statements at a time, so the server starts on them while the rest are queued,
        // without a system call per statement.
        int queued = 0;
        // Queues one prepared statement in libpq's buffer. The counter runs on across chunks, so a
        // flush comes at statements 32, 64, 96 and so on; what lies after the last of these goes
        // out with the next sync.
        const auto send = [&](const char* aName, int aParams) {
            if (PQsendQueryPrepared(pg, aName, aParams, values.data(), nullptr, nullptr, 0) != 1)
                throw Exception(QString::fromUtf8(PQerrorMessage(pg)));
            if (++queued % 32 == 0)
                while (PQflush(pg) == 1)
                    PgWait(pg);
        };
        // One statement's result and the null that ends it.
        const auto result = [&] {
            PGresult* r = PgNextResult(pg);
            PGresult* end = PgNextResult(pg);
            if (end)
                PQclear(end);
            return r;
        };
        const auto apply = [&] {
            if (!aPipelined) {
                conn.Exec("BEGIN");
                for (int r = 0; r < kRows; ++r) {
                    bind(r);
                    PGresult* found = PQexecPrepared(pg, "l", 1, values.data(), nullptr, nullptr, 0);
                    // The row count must be taken before check() frees the result.
                    const bool exists = PQntuples(found) > 0;
                    check(found);
                    check(PQexecPrepared(pg, exists ? "u" : "i", 10, values.data(), nullptr, nullptr, 0));
                }
                conn.Exec("COMMIT");
                return;
            }
            // In nonblocking mode a full socket makes PQflush return 1 instead of stopping the
            // program, so that PgWait can also read meanwhile.
            PQsetnonblocking(pg, 1);
            PQenterPipelineMode(pg);
            // PQexec is refused in pipeline mode, so BEGIN is sent like any other statement. The
            // explicit transaction is also what keeps the syncs below from committing each chunk
            // separately.
            if (PQsendQueryParams(pg, "BEGIN", 0, nullptr, nullptr, nullptr, nullptr, 0) != 1)
                throw Exception(QString::fromUtf8(PQerrorMessage(pg)));
            // Counts the statements sent whose results have not been read yet and which come
            // before the next lookups.
            int pendingWrites = 1; // the BEGIN's
            std::vector<char> exists(1000);
            for (int first = 0; first < kRows; first += 1000) {
                // With 10,000 rows this gives ten full chunks; the minimum covers a row count that
                // is not a multiple of 1,000.
                const int n = std::min(1000, kRows - first);
                for (int r = first; r < first + n; ++r) {
                    bind(r);
                    send("l", 1);
                }
                // Makes the server deliver the answers up to this point; without it they could
                // stay in its buffer while this side waits for them.
                PQpipelineSync(pg);
                // Results arrive in the order of sending, so what was left over is read before the
                // lookups: the BEGIN's result in the first chunk, the 1,000 writes of the chunk
                // before in the others.
                for (; pendingWrites > 0; --pendingWrites)
                    check(result());
                for (int i = 0; i < n; ++i) {
                    PGresult* found = result();
                    exists[size_t(i)] = PQntuples(found) > 0;
                    check(found);
                }
                // A sync yields a single result with no null behind it, so it is read directly and
                // not through result().
                check(PgNextResult(pg)); // the sync
                // All the lookups of a chunk are answered before any of its writes is sent. That
                // is right only because no key occurs twice in a chunk; a repeated new key would
                // be taken for an insert both times.
                for (int r = first; r < first + n; ++r) {
                    bind(r);
                    send(exists[size_t(r - first)] ? "u" : "i", 10);
                }
                // These results stay unread on purpose: the next chunk, or the end of the
                // transaction, collects them, which saves one round trip per chunk.
                pendingWrites = n;
            }
            if (PQsendQueryParams(pg, "COMMIT", 0, nullptr, nullptr, nullptr, nullptr, 0) != 1)
                throw Exception(QString::fromUtf8(PQerrorMessage(pg)));
            PQpipelineSync(pg);
            // The increment adds the COMMIT, so after a full last chunk 1,001 results are read
            // here.
            for (++pendingWrites; pendingWrites > 0; --pendingWrites)
                check(result());
            check(PgNextResult(pg)); // the sync
            // Allowed only when every result, the sync's included, has been read. Both modes are
            // set back so that the next call starts from the same state.
            PQexitPipelineMode(pg);
            PQsetnonblocking(pg, 0);
        };
        if (aOp == TOp::Update)
            apply();
        for (auto _ : aState) {
            if (aOp == TOp::Insert) {
                aState.PauseTiming();
                world.FreshTable(TDb::PG);
                aState.ResumeTiming();
            }
            apply();
        }
        aState.SetItemsProcessed(aState.iterations() * kRows);
    } catch (const std::exception& e) {
        // Any exception ends up as an error of this benchmark alone, and the remaining ones still
        // run.
        aState.SkipWithError(e.what());
    }
}

// COPY of the same rows, text format, into the same table with its key, one transaction: the
// ceiling of getting rows into PostgreSQL.
void BM_PgCopy(benchmark::State& aState) {
    TBenchWorld& world = TBenchWorld::Get();
    if (PgMissing(aState))
        return;
    try {
        const QString table = world.FreshTable(TDb::PG);
        QByteArray text;
        // Builds the whole COPY input before timing: tabs between the columns, a newline after
        // each row. Nothing is escaped, which holds because the generated values contain no tab,
        // newline or backslash.
        for (const auto& row : TextRows()) {
            for (size_t c = 0; c < row.size(); ++c) {
                if (c > 0)
                    text += '\t';
                // Unquoted \N is how COPY's text format writes NULL; an empty text would be an
                // empty string instead.
                text += row[c] ? *row[c] : QByteArray("\\N");
            }
            text += '\n';
        }
        TPgConn conn;
        const QByteArray copy = QStringLiteral("COPY %1 FROM STDIN").arg(table).toUtf8();
        // COPY can only add rows, so the table has to be empty before each pass or the keys would
        // collide.
        for (auto _ : aState) {
            aState.PauseTiming();
            world.FreshTable(TDb::PG);
            aState.ResumeTiming();
            conn.Exec("BEGIN");
            // Puts the connection into the state that accepts the data. Its result is not looked
            // at, because PQputCopyData reports an error when no COPY is in progress.
            PGresult* r = PQexec(conn.Get(), copy.constData());
            PQclear(r);
            if (PQputCopyData(conn.Get(), text.constData(), int(text.size())) != 1 ||
                PQputCopyEnd(conn.Get(), nullptr) != 1)
                throw Exception(QString::fromUtf8(PQerrorMessage(conn.Get())));
            // The outcome of the COPY itself, such as a duplicate key, shows up only here. Reading
            // on to the null is also required before the connection takes the COMMIT.
            while (PGresult* done = PQgetResult(conn.Get())) {
                const bool ok = PQresultStatus(done) == PGRES_COMMAND_OK;
                PQclear(done);
                if (!ok)
                    throw Exception(QString::fromUtf8(PQerrorMessage(conn.Get())));
            }
            conn.Exec("COMMIT");
        }
        aState.SetItemsProcessed(aState.iterations() * kRows);
    } catch (const std::exception& e) {
        aState.SkipWithError(e.what());
    }
}

// Per row with SQLite's C API: prepared lookup, then prepared insert or update, one transaction.
void BM_SqliteC(benchmark::State& aState, TOp aOp) {
    TBenchWorld& world = TBenchWorld::Get();
    try {
        const QString table = world.FreshTable(TDb::SQLite);
        const auto rows = TextRows();
        sqlite3* db = nullptr;
        if (sqlite3_open(world.SqliteFile().toUtf8().constData(), &db) != SQLITE_OK)
            throw Exception(QStringLiteral("sqlite3_open failed"));
        // Declared before the statements so that it is destroyed after them: sqlite3_close refuses
        // to close a connection that still has unfinalized statements.
        std::unique_ptr<sqlite3, decltype(&sqlite3_close)> owner(db, &sqlite3_close);
        // Returns the statement in a holder that finalizes it, so an exception anywhere later
        // releases it as well.
        const auto prepare = [&](const QString& aSql) {
            sqlite3_stmt* st = nullptr;
            if (sqlite3_prepare_v2(db, aSql.toUtf8().constData(), -1, &st, nullptr) != SQLITE_OK)
                throw Exception(QString::fromUtf8(sqlite3_errmsg(db)));
            return std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)>(st, &sqlite3_finalize);
        };
        // Copies are needed because replace() changes the string in place. Turning $1 into ?1
        // makes the number the bind index, so the id remains parameter 1 in the update although it
        // stands last in the text.
        QString insertSql = PgStatements(table).Insert, updateSql = PgStatements(table).Update;
        auto lookup = prepare(QStringLiteral("SELECT * FROM %1 WHERE id = ?1").arg(table));
        auto insert = prepare(insertSql.replace(u'$', u'?'));
        auto update = prepare(updateSql.replace(u'$', u'?'));
        // Binds the first aCount columns, one for a lookup and ten for a write; SQLite counts
        // parameters from 1, hence c + 1. id and qty go in as integers, ratio as a double, and the
        // rest as text that SQLite converts according to the column's type. SQLITE_STATIC means
        // SQLite does not copy the text, so rows must stay unchanged while it is bound.
        const auto bind = [&](sqlite3_stmt* aStatement, int aRow, int aCount) {
            for (int c = 0; c < aCount; ++c) {
                const auto& v = rows[size_t(aRow)][size_t(c)];
                if (!v)
                    sqlite3_bind_null(aStatement, c + 1);
                else if (c == 0 || c == 3)
                    sqlite3_bind_int64(aStatement, c + 1, v->toLongLong());
                else if (c == 4)
                    sqlite3_bind_double(aStatement, c + 1, v->toDouble());
                else
                    sqlite3_bind_text(aStatement, c + 1, v->constData(), int(v->size()), SQLITE_STATIC);
            }
        };
        // Resets the statement before looking at the outcome, so that it is ready for the next
        // row's values; the reset does not clear a failed step's error message.
        const auto run = [&](sqlite3_stmt* aStatement) {
            const int rc = sqlite3_step(aStatement);
            sqlite3_reset(aStatement);
            if (rc != SQLITE_DONE && rc != SQLITE_ROW)
                throw Exception(QString::fromUtf8(sqlite3_errmsg(db)));
        };
        const auto apply = [&] {
            sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
            for (int r = 0; r < kRows; ++r) {
                bind(lookup.get(), r, 1);
                const bool exists = sqlite3_step(lookup.get()) == SQLITE_ROW;
                // Ends the read before the write, and is required in any case, as SQLite refuses
                // new bindings on a statement that has not been reset.
                sqlite3_reset(lookup.get());
                sqlite3_stmt* write = exists ? update.get() : insert.get();
                bind(write, r, 10);
                run(write);
            }
            if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
                throw Exception(QString::fromUtf8(sqlite3_errmsg(db)));
        };
        if (aOp == TOp::Update)
            apply();
        for (auto _ : aState) {
            if (aOp == TOp::Insert) {
                aState.PauseTiming();
                // Works on a second connection to the same file, which is possible here because
                // apply() has committed and holds no lock any more.
                world.FreshTable(TDb::SQLite);
                aState.ResumeTiming();
            }
            apply();
        }
        aState.SetItemsProcessed(aState.iterations() * kRows);
    } catch (const std::exception& e) {
        aState.SkipWithError(e.what());
    }
}

// Twenty clients at once, each sending 500-row binary packets of its own keys to one table shared
// by all of them (inserts on the first round, updates after): rows per second through the session
// lock, which lets the requests in one at a time in arrival order.
void BM_Concurrent(benchmark::State& aState, TDb aDb) {
    constexpr int kClients = 20;
    constexpr int kPacketRows = 500;
    TBenchWorld& world = TBenchWorld::Get();
    if (aDb == TDb::PG && !world.HasPG()) {
        aState.SkipWithError("PostgreSQL variables not set");
        return;
    }
    // A table of its own with two columns, recreated on every call of this function, so the other
    // benchmarks' rows are not touched.
    const QString table = QStringLiteral("sd_bench_clients");
    {
        TDbConnection connection;
        connection.Open(world.Params(aDb));
        QSqlQuery query(connection.Database());
        TBenchWorld::Run(query, QStringLiteral("DROP TABLE IF EXISTS %1").arg(table));
        TBenchWorld::Run(
            query,
            QStringLiteral("CREATE TABLE %1 (id INTEGER NOT NULL PRIMARY KEY, name VARCHAR(60))").arg(table));
    }
    TJsonObject document;
    document.Put(QStringLiteral("params"), *world.Params(aDb)->toJson());
    TJsonObject headers;
    headers.Parse(QStringLiteral(R"({"teble_name":"%1","pks":["id"],"fields":["name"]})").arg(table));
    document.Put(QStringLiteral("headers"), headers);
    // The header names only the database, the table and the fields, so all the clients share it
    // and just the bodies differ.
    const QByteArray header = document.Stringify().toLatin1();
    std::vector<QByteArray> packets;
    for (int c = 0; c < kClients; ++c) {
        TMemTable rows;
        rows.AddField(ftInteger, QStringLiteral("id"));
        rows.AddField(ftWideString, QStringLiteral("name"), 60);
        rows.CreateDataSet();
        for (int r = 0; r < kPacketRows; ++r) {
            rows.Append();
            // Gives each client its own block of 500 keys: client 0 has 0 to 499, and row 7 of
            // client 3 gets 1507. No two clients write the same row.
            rows.Fields(0).SetAsInteger(c * kPacketRows + r);
            rows.Fields(1).SetAsString(QStringLiteral("cliente %1 linha %2").arg(c).arg(r));
            rows.Post();
        }
        packets.push_back(WriteDataSetStream(rows));
    }
    const std::vector<std::pair<QByteArray, QByteArray>> httpHeaders = {
        {"Authorization", bench::BasicAuth(kDefaultServerUser, kDefaultServerPassword)},
        {"Content-Type", "application/octet-stream"},
        {"x-request", header}};
    // Atomic because the client threads raise it at the same time.
    std::atomic<int> failures{0};
    for (auto _ : aState) {
        std::vector<std::thread> clients;
        // The thread takes its number c by value, since the loop changes it; the rest is taken by
        // reference and outlives the threads, which are joined within the same iteration.
        for (int c = 0; c < kClients; ++c)
            clients.emplace_back([&, c] {
                const bench::THttpReply reply = bench::HttpRequest(
                    world.Port(), "POST", "/replicate", httpHeaders, packets[static_cast<size_t>(c)]);
                if (reply.Status != 200 || !reply.Body.contains("\"success\":true"))
                    ++failures;
            });
        // The joins are part of the timed work, so a round lasts until its slowest client has its
        // answer.
        for (std::thread& client : clients)
            client.join();
    }
    // The error is raised here, on the benchmark's own thread, and not from within the clients.
    if (failures > 0)
        aState.SkipWithError("a packet was refused");
    // Each round handles 20 times 500, or 10,000 rows.
    aState.SetItemsProcessed(aState.iterations() * kClients * kPacketRows);
}

// Part of the benchmark names, like DbName(), and the reporter takes those names apart again, so a
// changed text would break its lookups.
const char* OpName(TOp aOp) {
    return aOp == TOp::Insert ? "insert" : "update";
}

// The names given here are keys: PrintRatios() and PrintFigures() build the same texts to pair a
// server figure with its reference. Real time is used throughout because most of the work runs in
// server threads or in the PostgreSQL process, which the benchmark thread's CPU time would miss.
void Register() {
    for (TOp op : {TOp::Insert, TOp::Update}) {
        for (const bool pipelined : {false, true})
            benchmark::RegisterBenchmark((std::string("ref/PostgreSQL/") + OpName(op) +
                                          (pipelined ? "/libpq-pipeline" : "/libpq-per-row"))
                                             .c_str(),
                                         [op, pipelined](benchmark::State& s) { BM_Libpq(s, op, pipelined); })
                ->Unit(benchmark::kMillisecond)
                ->MinTime(3)
                ->UseRealTime();
        // There is no COPY counterpart for updates, so this one is registered on the insert round
        // only.
        if (op == TOp::Insert)
            benchmark::RegisterBenchmark("ref/PostgreSQL/insert/copy",
                                         [](benchmark::State& s) { BM_PgCopy(s); })
                ->Unit(benchmark::kMillisecond)
                ->MinTime(3)
                ->UseRealTime();
        benchmark::RegisterBenchmark((std::string("ref/SQLite/") + OpName(op) + "/capi-per-row").c_str(),
                                     [op](benchmark::State& s) { BM_SqliteC(s, op); })
            ->Unit(benchmark::kMillisecond)
            ->MinTime(3)
            ->UseRealTime();
    }
    for (TDb db : {TDb::SQLite, TDb::PG})
        benchmark::RegisterBenchmark((std::string("clients20/") + DbName(db)).c_str(),
                                     [db](benchmark::State& s) { BM_Concurrent(s, db); })
            ->Unit(benchmark::kMillisecond)
            ->MinTime(3)
            ->UseRealTime();
    // The server names are the direct name's database and operation with the mode added, so one
    // direct result is the reference for both json and binary.
    for (TDb db : {TDb::SQLite, TDb::PG}) {
        for (TOp op : {TOp::Insert, TOp::Update}) {
            benchmark::RegisterBenchmark((std::string("direct/") + DbName(db) + "/" + OpName(op)).c_str(),
                                         [db, op](benchmark::State& s) { BM_Direct(s, db, op); })
                ->Unit(benchmark::kMillisecond)
                ->MinTime(3)
                ->UseRealTime();
            for (TMode mode : {TMode::Json, TMode::Binary}) {
                benchmark::RegisterBenchmark(
                    (std::string("server/") + DbName(db) + "/" + OpName(op) + "/" +
                     (mode == TMode::Json ? "json" : "binary"))
                        .c_str(),
                    [db, mode, op](benchmark::State& s) { BM_Server(s, db, mode, op); })
                    ->Unit(benchmark::kMillisecond)
                    ->MinTime(3)
                    ->UseRealTime();
            }
        }
    }
}

// Console output plus a table of server rows/s against the direct loop's.
class TRatioReporter : public bench::TRateReporter {
public:
    // Colours are used only when the output goes to a terminal; in a file or pipe the colour codes
    // would get between the figures.
    TRatioReporter() : TRateReporter(::isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}
    void PrintRatios() const {
        const std::map<std::string, double> rates = Medians();
        std::cout << "\nrows/s through the server vs. the direct loop on the same database\n";
        for (const auto& [name, rate] : rates) {
            // rfind with position 0 looks at the start of the name only, so this is a prefix test.
            if (name.rfind("server/", 0) != 0)
                continue;
            // server/<db>/<op>/<mode> -> direct/<db>/<op>
            const std::string rest = name.substr(7);
            // Cuts off the mode: "server/SQLite/insert/json" gives the rest "SQLite/insert/json"
            // and the key "direct/SQLite/insert".
            const std::string key = "direct/" + rest.substr(0, rest.rfind('/'));
            const auto direct = rates.find(key);
            // The direct loop may be absent, for instance when a filter chose only some
            // benchmarks; the line is then left out.
            if (direct == rates.end())
                continue;
            std::printf("  %-32s %10.0f rows/s   direct %10.0f rows/s   ratio %.2f\n", name.c_str(), rate,
                        direct->second, rate / direct->second);
        }
    }

    // One line per figure for scripts/bench: FIGURE, name, rows/s, reference, reference rows/s, goal.
    // Each figure stands beside the strongest reference of the same run: COPY for inserts into
    // PostgreSQL, the nonblocking pipelined libpq loop for its updates, SQLite's C API loop.
    void PrintFigures() const {
        const std::map<std::string, double> rates = Medians();
        // A missing reference counts as 0, so its figure line still appears, with 0 in the
        // reference column.
        const auto rate = [&](const std::string& aName) {
            const auto found = rates.find(aName);
            return found == rates.end() ? 0.0 : found->second;
        };
        for (const auto& [name, value] : rates) {
            if (name.rfind("server/", 0) != 0)
                continue;
            const std::string rest = name.substr(7); // <db>/<op>/<mode>
            const std::string db = rest.substr(0, rest.find('/'));
            // For "SQLite/insert/json" db has 6 characters and the last slash is at 13, so 13 - 6
            // - 1 = 6 characters are taken from position 7: "insert".
            const std::string op = rest.substr(db.size() + 1, rest.rfind('/') - db.size() - 1);
            std::string ref;
            const char* goal = "";
            // The goal is only printed. Nothing here compares it with the measured rate.
            if (db == "SQLite") {
                ref = "ref/SQLite/" + op + "/capi-per-row";
                goal = rest.find("/json") != std::string::npos ? ">= 0.6 x binary" : ">= 300000, >= 0.5 x";
            } else if (op == "insert") {
                ref = "ref/PostgreSQL/insert/copy";
                goal = ">= 175000, >= 0.5 x";
            } else {
                ref = "ref/PostgreSQL/update/libpq-pipeline";
                goal = ">= 90000";
            }
            std::printf("FIGURE\tserver apply %s\t%.0f\t%s\t%.0f\t%s\n", rest.c_str(), value, ref.c_str(),
                        rate(ref), goal);
            // JSON on SQLite gets a second line, set against the binary run of the same operation:
            // "server/SQLite/update/json" is paired with "server/SQLite/update/binary".
            if (db == "SQLite" && rest.find("/json") != std::string::npos) {
                const std::string binary = "server/" + rest.substr(0, rest.rfind('/')) + "/binary";
                std::printf("FIGURE\tserver apply %s against binary\t%.0f\t%s\t%.0f\t%s\n", rest.c_str(),
                            value, binary.c_str(), rate(binary), ">= 0.6");
            }
        }
        // These references are listed as figures of their own, without a partner. The dash and the
        // zero keep the number of columns the same, and a reference that did not run has rate 0
        // and is skipped.
        for (const char* reference :
             {"ref/PostgreSQL/insert/libpq-pipeline", "ref/PostgreSQL/insert/libpq-per-row",
              "ref/PostgreSQL/update/libpq-per-row", "ref/PostgreSQL/insert/copy"})
            if (rate(reference) > 0)
                std::printf("FIGURE\treference %s\t%.0f\t-\t0\t-\n", reference, rate(reference));
    }
};

} // namespace

int main(int argc, char** argv) {
    // Reads the library's own options from the command line and removes them, which must happen
    // before the benchmarks are run.
    benchmark::Initialize(&argc, argv);
    Register();
    TRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Both summaries read the medians gathered by the reporter, so they can come only after the
    // run.
    reporter.PrintRatios();
    reporter.PrintFigures();
    benchmark::Shutdown();
    return 0;
}
