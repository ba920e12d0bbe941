// End-to-end replication throughput: a SQLite source table of 100,000 rows (10 columns plus the
// control column) replicated by the client data module through the server (the real host, filters,
// routes and destination session, in this process on a loopback port) into a SQLite or PostgreSQL
// destination table, in packets of 1,000 and 10,000 rows, in the JSON and the binary packet mode.
// One iteration is one whole table: read, send, apply and mark every packet.
//
// The source marks each packet's rows in one transaction; "disk/..." keeps the SQLite files on
// disk, "shm/..." on tmpfs (/dev/shm). "marking" measures the marking alone over the whole table,
// set-based against the same marking with one statement per row, of packets holding the key only
// and of packets holding whole rows (read again and compared column by column);
// "marking-autocommit" is one self-committing UPDATE per row (one disk wait each), on fewer rows.
// The client reads and encodes the next packet while one is in flight: the end-to-end figures
// count the whole table, reading, sending, applying and marking overlapped as a run does them.
// "marking/whole-rows/stored" marks packets read as a run reads a SQLite source (through the
// library, their rows kept as stored); "client/..." times the client's own steps alone: reading
// the table (through the Qt driver, the reference, and through the library) and encoding it.
//
// PostgreSQL runs need the test servers' variables (". /tmp/kolvane-shared-db/env").
#include "bench/support/rate_reporter.h"
#include "bench/support/test_servers.h"
#include "client/engine/packet_mark.h"
#include "client/engine/u_DM.h"
#include "client/engine/u_ParamsSrv.h"
#include "common/core/Exception.h"
#include "common/core/app_paths.h"
#include "common/dataset/dataset.h"
#include "common/dataset/dataset_stream.h"
#include "common/dataset/query_loader.h"
#include "common/json/json.h"
#include "common/u_ParamsDB/u_ParamsDB.h"
#include "server/http/http_server.h"
#include "server/server_program.h"
#include "server/server_settings.h"
#include "server/u_DM.h"

#include <QDate>
#include <QDateTime>
#include <QDir>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QVariant>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <unistd.h>

using namespace kolvane;

namespace {

// Each benchmark works on TWorld, a single static object that starts the server, creates the
// SQLite files and, when a server is configured, opens PostgreSQL. BM_Replicate writes the
// client's settings, resets both tables, runs a new client data module and counts the rows at both
// ends before accepting the result. The two marking benchmarks leave the server aside and update
// the source's control column directly. Register names every combination, and after the run
// TFigureReporter looks up medians by those names, so the two must change together.
constexpr int kRows = 100000;
constexpr int kDiskRows = 100000;
// The rate is computed from this count, so it stays comparable in rows per second with the runs
// over the whole table.
constexpr int kAutocommitRows = 2000;
// The same name on both sides, unique to this run: other programs may share the PostgreSQL server.
QString Table() {
    // Both sides' CREATE, the resets, the counts and the descriptor take the name from here;
    // process 4711 would use "bench_items_4711".
    static const QString name = QStringLiteral("bench_items_%1").arg(::getpid());
    return name;
}

enum class TDest { SQLite, PG };

// A failure becomes an exception, which the benchmark bodies catch and report as a skipped run.
// The setup and reset code can therefore go on without testing results.
void Check(bool aOk, const QSqlError& aError, const QString& aWhat) {
    if (!aOk)
        throw Exception(aWhat + QStringLiteral(": ") + aError.text());
}

void Exec(const QSqlDatabase& aDb, const QString& aSql) {
    QSqlQuery query(aDb);
    Check(query.exec(aSql), query.lastError(), aSql);
}

// A statement that runs but returns no row also counts as a failure, because value(0) may be read
// only after next() succeeds.
qint64 Count(const QSqlDatabase& aDb, const QString& aSql) {
    QSqlQuery query(aDb);
    Check(query.exec(aSql) && query.next(), query.lastError(), aSql);
    return query.value(0).toLongLong();
}

// A SQLite file with its own connection for setting up and checking.
class TSqliteFile {
public:
    TSqliteFile(const QString& aPath, const QString& aName) : FPath(aPath), FName(aName) {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), FName);
        db.setDatabaseName(FPath);
        Check(db.open(), db.lastError(), FPath);
    }
    ~TSqliteFile() {
        QSqlDatabase::database(FName, false).close();
        QSqlDatabase::removeDatabase(FName);
    }
    // Only the connection's name is stored, and the handle is looked up on each call. A
    // QSqlDatabase kept as a member would still be alive when the destructor calls removeDatabase.
    // The false argument stops the lookup from opening a closed connection.
    QSqlDatabase Db() const { return QSqlDatabase::database(FName, false); }
    const QString& Path() const { return FPath; }

private:
    QString FPath;
    QString FName;
};

// The server, the client's settings folder, the source and the destinations, made once.
class TWorld {
public:
    // The world is built at the first call, which each benchmark makes before its timed loop. If
    // the constructor throws, the static stays uninitialised and the next call tries again.
    static TWorld& Get() {
        static TWorld world;
        return world;
    }

    // A source of aRows rows and a SQLite destination in aFolder.
    struct TFiles {
        std::unique_ptr<TSqliteFile> Source;
        std::unique_ptr<TSqliteFile> Dest;
    };
    TFiles& Files(bool aOnDisk) { return aOnDisk ? FDisk : FShm; }

    // When this is false, PgError holds the reason, which BM_Replicate shows as the skip message.
    // The SQLite runs do not depend on it.
    bool HasPG() const { return FHasPG; }
    const QString& PgError() const { return FPgError; }
    QSqlDatabase PG() const { return QSqlDatabase::database(QStringLiteral("bench_pg"), false); }

    // Points the client's settings at this run: packet size, source, destination.
    void Configure(int aPacket, bool aOnDisk, TDest aDest) {
        // The port comes from the running server, since the system picked it at Listen.
        // BM_Replicate calls this before it constructs any data module, and each call replaces the
        // packet size and the destination left by the previous benchmark.
        client::TParamsSrv::New(QStringLiteral("srv"))
            ->Host(QStringLiteral("http://127.0.0.1:%1").arg(FServer->Port()))
            ->User(QString::fromLatin1(server::kDefaultServerUser))
            ->Password(QString::fromLatin1(server::kDefaultServerPassword))
            ->QtdRecord(aPacket)
            ->FieldCtrl(QStringLiteral("ctrl"))
            ->WriteIni();
        // The source is a SQLite file in every run; aOnDisk picks which one, and only the
        // destination can be PostgreSQL.
        TParamsDB::New(QStringLiteral("Origem"))
            ->TipoSgdb(tpSQLite)
            ->Database(Files(aOnDisk).Source->Path())
            ->WriteIni();
        if (aDest == TDest::SQLite)
            TParamsDB::New(QStringLiteral("Destino"))
                ->TipoSgdb(tpSQLite)
                ->Database(Files(aOnDisk).Dest->Path())
                ->WriteIni();
        else
            bench::TestPgParams(QStringLiteral("Destino"))->WriteIni();
    }

    // Every source row back to "not sent", the destination table empty.
    void Reset(bool aOnDisk, TDest aDest) {
        // Without this reset, the row counts left by an earlier run would satisfy the check at the
        // end of BM_Replicate even if nothing had been sent.
        Exec(Files(aOnDisk).Source->Db(), QStringLiteral("UPDATE %1 SET ctrl = 0").arg(Table()));
        Exec(aDest == TDest::SQLite ? Files(aOnDisk).Dest->Db() : PG(),
             QStringLiteral("DELETE FROM %1").arg(Table()));
    }

    // The result refers to a member that is parsed again on every call, so a reference from an
    // earlier call sees the new content. The misspelt key "teble_name" is the one the descriptors
    // in this program carry; keep it as it stands.
    const TJsonObject& Descriptor() {
        FDescriptor.Parse(
            QStringLiteral("{\"teble_name\":\"%1\",\"pks\":[\"id\"],\"fields\":[\"name\",\"city\",\"amount\","
                           "\"qty\",\"ratio\",\"d\",\"ts\",\"flag\",\"note\"]}")
                .arg(Table()));
        return FDescriptor;
    }

    ~TWorld() {
        if (FHasPG) {
            // An exception leaving a destructor ends the program, so a failed DROP is swallowed
            // here and the cleanup below still runs.
            try {
                Exec(PG(), QStringLiteral("DROP TABLE %1").arg(Table()));
            } catch (const std::exception&) {
            }
        }
        // The table is dropped first, while the connection is still open. The temporary handle is
        // gone at the end of this statement, so the next one can remove the connection.
        QSqlDatabase::database(QStringLiteral("bench_pg"), false).close();
        QSqlDatabase::removeDatabase(QStringLiteral("bench_pg"));
        if (FServer)
            FServer->Stop();
        TAppPaths::SetProgramFile(QString());
        TAppPaths::SetKeyDir(QString());
    }

private:
    TWorld() : FShmDir(QStringLiteral("/dev/shm/kolvane-bench-XXXXXX")), FDiskDir() {
        // The order matters: the application gets its server parts, then the HTTP server is built
        // over it, and only then does it listen.
        server::InstallServer(FApp, server::TServerSettings{}, std::make_shared<server::TDatabaseRoutes>());
        FServer = std::make_unique<server::THttpServer>(FApp);
        // Port 0 lets the system pick a free port, so two runs on one machine do not collide.
        // Configure reads the chosen port back.
        FServer->Listen(QStringLiteral("127.0.0.1"), 0);

        // The program and key paths point into the temporary folder before Configure writes any
        // settings. The destructor puts both back to empty strings.
        TAppPaths::SetProgramFile(QDir(FShmDir.path()).filePath(QStringLiteral("Kolvane_client")));
        TAppPaths::SetKeyDir(QDir(FShmDir.path()).filePath(QStringLiteral("keys")));

        MakeFiles(FShm, FShmDir.path(), QStringLiteral("shm"), kRows);
        MakeFiles(FDisk, FDiskDir.path(), QStringLiteral("disk"), kDiskRows);

        // PostgreSQL is set up last, so leaving the constructor early here or on a failed open
        // still yields a world that can serve every SQLite run.
        if (!bench::HasTestPg()) {
            FPgError = QStringLiteral("PostgreSQL test server variables not set");
            return;
        }
        const auto pg = bench::TestPgParams(QStringLiteral("bench_pg"));
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), QStringLiteral("bench_pg"));
            db.setHostName(pg->Host());
            db.setPort(pg->Port());
            db.setDatabaseName(pg->Database());
            db.setUserName(pg->User());
            db.setPassword(pg->Password());
            if (!db.open()) {
                FPgError = QStringLiteral("PostgreSQL test server: ") + db.lastError().text();
                return;
            }
        }
        // Set only once the connection is open; the PostgreSQL runs and the DROP in the destructor
        // both depend on it.
        FHasPG = true;
        Exec(PG(),
             QStringLiteral("CREATE TABLE %1 (id bigint PRIMARY KEY, name varchar(60), city varchar(40), "
                            "amount numeric(12,2), qty integer, ratio double precision, d date, "
                            "ts timestamp(3), flag boolean, note varchar(100))")
                 .arg(Table()));
    }

    static void MakeFiles(TFiles& aFiles, const QString& aDir, const QString& aName, int aRows) {
        // Source and destination share this column list, and the source adds ctrl at the end. The
        // INSERT below therefore has ten placeholders and a final literal 0, and a new column
        // needs another placeholder and bind.
        const QString columns =
            QStringLiteral("id INTEGER NOT NULL PRIMARY KEY, name VARCHAR(60), city VARCHAR(40), "
                           "amount NUMERIC(12,2), qty INTEGER, ratio DOUBLE, d DATE, ts TIMESTAMP, "
                           "flag BOOLEAN, note VARCHAR(100)");
        aFiles.Source = std::make_unique<TSqliteFile>(QDir(aDir).filePath(QStringLiteral("source.db")),
                                                      QStringLiteral("bench_source_") + aName);
        aFiles.Dest = std::make_unique<TSqliteFile>(QDir(aDir).filePath(QStringLiteral("dest.db")),
                                                    QStringLiteral("bench_dest_") + aName);
        Exec(aFiles.Dest->Db(), QStringLiteral("CREATE TABLE %1 (%2)").arg(Table(), columns));
        QSqlDatabase db = aFiles.Source->Db();
        Exec(db, QStringLiteral("CREATE TABLE %1 (%2, ctrl INTEGER)").arg(Table(), columns));
        // All the rows go in under one transaction, which saves a commit, and on disk a wait, for
        // each row.
        Check(db.transaction(), db.lastError(), QStringLiteral("begin"));
        QSqlQuery insert(db);
        Check(insert.prepare(
                  QStringLiteral("INSERT INTO %1 VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0)").arg(Table())),
              insert.lastError(), QStringLiteral("prepare"));
        const QStringList cities = {QStringLiteral("São Paulo"), QStringLiteral("Florianópolis"),
                                    QStringLiteral("Belém"), QStringLiteral("Zürich")};
        for (int i = 1; i <= aRows; ++i) {
            insert.bindValue(0, qint64(i));
            insert.bindValue(1, QStringLiteral("Cliente nº %1 – João Conceição").arg(i));
            insert.bindValue(2, cities[i % cities.size()]);
            // Row 105 gives "735.05", the fraction padded to two digits. The largest value,
            // 700000.00 at row 100,000, fits NUMERIC(12,2).
            insert.bindValue(3, QStringLiteral("%1.%2").arg(i * 7).arg(i % 100, 2, 10, QChar(u'0')));
            insert.bindValue(4, i % 1000);
            insert.bindValue(5, i / 7.0);
            insert.bindValue(6, QDate(2020, 1, 1).addDays(i % 2000));
            // Row 100 adds 3,700 seconds to 08:00 and gives 09:01:40. The last row adds 3,700,000
            // seconds, a little under 43 days.
            insert.bindValue(7, QDateTime(QDate(2024, 1, 1), QTime(8, 0), Qt::UTC).addSecs(i * 37));
            insert.bindValue(8, i % 2 == 0);
            // About one value in ten is NULL.
            insert.bindValue(9, i % 10 == 0 ? QVariant(QMetaType::fromType<QString>())
                                            : QVariant(QStringLiteral("observação %1").arg(i)));
            Check(insert.exec(), insert.lastError(), QStringLiteral("insert"));
        }
        Check(db.commit(), db.lastError(), QStringLiteral("commit"));
    }

    // Members are destroyed in reverse order, and this order relies on it. The server goes before
    // the application it refers to, and the SQLite connections in FShm and FDisk close before the
    // temporary folders holding their files are deleted.
    server::THttpApp FApp;
    std::unique_ptr<server::THttpServer> FServer;
    QTemporaryDir FShmDir;
    QTemporaryDir FDiskDir;
    TFiles FShm;
    TFiles FDisk;
    bool FHasPG = false;
    QString FPgError;
    TJsonObject FDescriptor;
};

void BM_Replicate(benchmark::State& aState, TDest aDest, int aPacket, bool aBinary, bool aOnDisk) {
    try {
        TWorld& world = TWorld::Get();
        if (aDest == TDest::PG && !world.HasPG()) {
            aState.SkipWithError(world.PgError().toStdString().c_str());
            return;
        }
        const int rows = aOnDisk ? kDiskRows : kRows;
        // Settings are written once per benchmark, ahead of the loop, because they stay the same
        // through its iterations.
        world.Configure(aPacket, aOnDisk, aDest);
        const TJsonObject& descriptor = world.Descriptor();
        for (auto _ : aState) {
            // The reset and the construction of the data module stay outside the measured time;
            // the mode probe and the replication are inside it.
            aState.PauseTiming();
            world.Reset(aOnDisk, aDest);
            // A new module on each pass starts from the JSON mode again, so a binary run has to
            // probe every time and a JSON run cannot inherit the binary mode.
            client::TDM dm;
            aState.ResumeTiming();
            // A whole run of one table. A data module starts in the JSON mode; the probe chooses the
            // binary mode, both ends being the same build.
            if (aBinary)
                dm.checkRequest();
            const bool done = dm.ReplicateTable(&descriptor);
            aState.PauseTiming();
            const QSqlDatabase dest = aDest == TDest::SQLite ? world.Files(aOnDisk).Dest->Db() : world.PG();
            // A run counts only if the call succeeded, the packets used the mode in the
            // benchmark's name, and both the destination rows and the marked source rows equal the
            // expected number. The mode test keeps a binary run that ended up in JSON from being
            // reported under the wrong name.
            if (!done || dm.BinaryRequest() != aBinary ||
                Count(dest, QStringLiteral("SELECT count(*) FROM %1").arg(Table())) != rows ||
                Count(world.Files(aOnDisk).Source->Db(),
                      QStringLiteral("SELECT count(*) FROM %1 WHERE ctrl = 1").arg(Table())) != rows) {
                aState.SkipWithError("the table did not arrive whole");
                return;
            }
            aState.ResumeTiming();
        }
        aState.SetItemsProcessed(aState.iterations() * rows);
    } catch (const std::exception& e) {
        // Turning the exception into a skip keeps one failing benchmark from ending the whole
        // program.
        aState.SkipWithError(e.what());
    }
}

// One self-committing UPDATE per row, as the source was once marked: one disk wait per row.
void BM_MarkingAutocommit(benchmark::State& aState, bool aOnDisk) {
    try {
        TWorld& world = TWorld::Get();
        const QSqlDatabase db = world.Files(aOnDisk).Source->Db();
        for (auto _ : aState) {
            aState.PauseTiming();
            Exec(db, QStringLiteral("UPDATE %1 SET ctrl = 0").arg(Table()));
            aState.ResumeTiming();
            // No transaction is opened, so SQLite commits at each exec. The statement is prepared
            // once, so its parsing is not paid for per row.
            QSqlQuery update(db);
            Check(update.prepare(QStringLiteral("UPDATE %1 SET ctrl = 1 WHERE  id = ?").arg(Table())),
                  update.lastError(), QStringLiteral("prepare"));
            for (int id = 1; id <= kAutocommitRows; ++id) {
                update.bindValue(0, qint64(id));
                Check(update.exec(), update.lastError(), QStringLiteral("mark"));
            }
        }
        aState.SetItemsProcessed(aState.iterations() * kAutocommitRows);
    } catch (const std::exception& e) {
        aState.SkipWithError(e.what());
    }
}

// Each iteration marks aPackets, which hold every row of the source, after putting every row back
// to unsent.
void MarkEveryPacket(benchmark::State& aState, const QSqlDatabase& aDb, const client::TPacketRead& aRead,
                     const TJsonObject& aDescriptor, std::vector<std::unique_ptr<TMemTable>>& aPackets,
                     client::TMarkMode aMode, int aRows, const std::vector<TStoredRows>* aStored = nullptr) {
    for (auto _ : aState) {
        aState.PauseTiming();
        Exec(aDb, QStringLiteral("UPDATE %1 SET ctrl = 0").arg(Table()));
        aState.ResumeTiming();
        for (size_t p = 0; p < aPackets.size(); ++p)
            client::MarkPacketRows(aDb, aRead, aDescriptor, QStringLiteral("ctrl"), *aPackets[p], aMode,
                                   aStored ? &(*aStored)[p] : nullptr);
    }
    if (Count(aDb, QStringLiteral("SELECT count(*) FROM %1 WHERE ctrl = 1").arg(Table())) != aRows)
        aState.SkipWithError("not every row was marked");
    aState.SetItemsProcessed(aState.iterations() * aRows);
}

// The client's marking of the whole table in packets of 10,000 rows (one transaction each).
void BM_Marking(benchmark::State& aState, bool aOnDisk, client::TMarkMode aMode) {
    try {
        TWorld& world = TWorld::Get();
        const int rows = aOnDisk ? kDiskRows : kRows;
        const QSqlDatabase db = world.Files(aOnDisk).Source->Db();
        std::vector<std::unique_ptr<TMemTable>> packets;
        for (int first = 1; first <= rows; first += 10000) {
            auto packet = std::make_unique<TMemTable>(QStringLiteral("packet"));
            packet->AddField(ftLargeint, QStringLiteral("id"));
            packet->Open();
            for (int id = first; id < first + 10000 && id <= rows; ++id) {
                std::vector<QVariant> values = {QVariant(qlonglong(id))};
                packet->AppendRecordValues(values);
            }
            packets.push_back(std::move(packet));
        }
        TJsonObject descriptor;
        descriptor.Parse(QStringLiteral("{\"teble_name\":\"%1\",\"pks\":[\"id\"]}").arg(Table()));
        // The packets carry the key only: the mark reads it again and compares it, as it does
        // every column of a real packet.
        client::TPacketRead read;
        read.Table = Table();
        read.SelectList = QStringLiteral("id");
        read.Kind = tpSQLite;
        MarkEveryPacket(aState, db, read, descriptor, packets, aMode, rows);
    } catch (const std::exception& e) {
        aState.SkipWithError(e.what());
    }
}

// The client's marking of the whole table as a run marks it: packets of 10,000 rows read with every
// column as the run reads them, so the mark reads each row again and compares every column (by the
// values' bytes in chunks; one row per statement, by their text, is the reference).
void BM_MarkingRows(benchmark::State& aState, bool aOnDisk, client::TMarkMode aMode, bool aStored = false) {
    try {
        TWorld& world = TWorld::Get();
        const int rows = aOnDisk ? kDiskRows : kRows;
        const QSqlDatabase db = world.Files(aOnDisk).Source->Db();
        const QString columns = QStringLiteral("id, name, city, amount, qty, ratio, d, ts, flag, note");
        TQueryLoadOptions options;
        options.SourceTable = Table();
        std::vector<std::unique_ptr<TMemTable>> packets;
        std::vector<TStoredRows> stored;
        for (int first = 0; first < rows; first += 10000) {
            const QString sql = QStringLiteral("SELECT %1 FROM %2 ORDER BY id LIMIT 10000 OFFSET %3")
                                    .arg(columns, Table())
                                    .arg(first);
            packets.push_back(std::make_unique<TMemTable>());
            if (aStored) {
                // As the run reads a SQLite source: through the library, keeping the rows as stored.
                stored.emplace_back();
                if (!LoadFromSqlite(db, sql, {}, *packets.back(), options, 10000, &stored.back()))
                    throw Exception(QStringLiteral("the packet could not be read through the library"));
                continue;
            }
            QSqlQuery query(db);
            query.setForwardOnly(true);
            query.setNumericalPrecisionPolicy(QSql::HighPrecision);
            Check(query.exec(sql), query.lastError(), QStringLiteral("read"));
            LoadFromQuery(query, *packets.back(), options);
        }
        const TJsonObject& descriptor = world.Descriptor();
        client::TPacketRead read;
        read.Table = Table();
        read.SelectList = columns;
        read.Options = &options;
        read.Kind = tpSQLite;
        MarkEveryPacket(aState, db, read, descriptor, packets, aMode, rows, aStored ? &stored : nullptr);
    } catch (const std::exception& e) {
        aState.SkipWithError(e.what());
    }
}

// The client's own steps over the whole disk table in packets of 10,000 rows, each alone: reading a
// packet from the source (through the Qt driver, the reference, or through the library as a run
// reads SQLite) and encoding it (the binary stream, the JSON document's text).
void BM_ClientRead(benchmark::State& aState, bool aNative) {
    try {
        TWorld& world = TWorld::Get();
        const QSqlDatabase db = world.Files(true).Source->Db();
        const QString columns = QStringLiteral("id, name, city, amount, qty, ratio, d, ts, flag, note, ctrl");
        TQueryLoadOptions options;
        options.SourceTable = Table();
        qint64 read = 0;
        for (auto _ : aState) {
            for (int first = 0; first < kDiskRows; first += 10000) {
                const QString sql = QStringLiteral("SELECT %1 FROM %2 WHERE id > %3 AND id <= %4")
                                        .arg(columns, Table())
                                        .arg(first)
                                        .arg(first + 10000);
                TMemTable packet;
                if (aNative) {
                    TStoredRows stored;
                    if (!LoadFromSqlite(db, sql, {}, packet, options, 10000, &stored))
                        throw Exception(QStringLiteral("the packet could not be read through the library"));
                } else {
                    QSqlQuery query(db);
                    query.setForwardOnly(true);
                    query.setNumericalPrecisionPolicy(QSql::HighPrecision);
                    Check(query.exec(sql), query.lastError(), QStringLiteral("read"));
                    LoadFromQuery(query, packet, options);
                }
                read += packet.RecordCount();
            }
        }
        if (read != aState.iterations() * kDiskRows)
            aState.SkipWithError("not every row was read");
        aState.SetItemsProcessed(aState.iterations() * kDiskRows);
    } catch (const std::exception& e) {
        aState.SkipWithError(e.what());
    }
}

void BM_ClientEncode(benchmark::State& aState, bool aBinary) {
    try {
        TWorld& world = TWorld::Get();
        const QSqlDatabase db = world.Files(true).Source->Db();
        TQueryLoadOptions options;
        options.SourceTable = Table();
        std::vector<std::unique_ptr<TMemTable>> packets;
        for (int first = 0; first < kDiskRows; first += 10000) {
            packets.push_back(std::make_unique<TMemTable>());
            if (!LoadFromSqlite(
                    db,
                    QStringLiteral("SELECT id, name, city, amount, qty, ratio, d, ts, flag, note FROM %1 "
                                   "WHERE id > %2 AND id <= %3")
                        .arg(Table())
                        .arg(first)
                        .arg(first + 10000),
                    {}, *packets.back(), options))
                throw Exception(QStringLiteral("the packet could not be read through the library"));
        }
        TJsonObject params;
        params.Put(QStringLiteral("tipo"), QStringLiteral("sqlite"));
        qint64 bytes = 0;
        for (auto _ : aState) {
            for (auto& packet : packets) {
                if (aBinary) {
                    bytes += WriteDataSetStream(*packet).size();
                } else {
                    TJsonObject document;
                    document.Put(QStringLiteral("params"), params);
                    document.Put(QStringLiteral("headers"), world.Descriptor());
                    bytes += client::JsonPacketBody(document, *packet).size();
                }
            }
        }
        aState.counters["bytes/row"] = double(bytes) / double(aState.iterations() * kDiskRows);
        aState.SetItemsProcessed(aState.iterations() * kDiskRows);
    } catch (const std::exception& e) {
        aState.SkipWithError(e.what());
    }
}

void Register() {
    for (bool native : {false, true})
        benchmark::RegisterBenchmark(native ? "disk/client/read/library" : "disk/client/read/driver",
                                     [native](benchmark::State& s) { BM_ClientRead(s, native); })
            ->Unit(benchmark::kMillisecond)
            ->Iterations(1)
            ->Repetitions(3)
            ->UseRealTime();
    for (bool binary : {true, false})
        benchmark::RegisterBenchmark(binary ? "disk/client/encode/binary" : "disk/client/encode/json",
                                     [binary](benchmark::State& s) { BM_ClientEncode(s, binary); })
            ->Unit(benchmark::kMillisecond)
            ->Iterations(1)
            ->Repetitions(3)
            ->UseRealTime();
    for (bool onDisk : {false, true}) {
        const std::string where = onDisk ? "disk/" : "shm/";
        benchmark::RegisterBenchmark((where + "marking-autocommit").c_str(),
                                     [onDisk](benchmark::State& s) { BM_MarkingAutocommit(s, onDisk); })
            ->Unit(benchmark::kMillisecond)
            ->Iterations(1)
            ->Repetitions(3)
            ->UseRealTime();
        for (const client::TMarkMode mode : {client::TMarkMode::PerRow, client::TMarkMode::SetBased})
            benchmark::RegisterBenchmark(
                (where + "marking/" + (mode == client::TMarkMode::PerRow ? "per-row" : "set-based")).c_str(),
                [onDisk, mode](benchmark::State& s) { BM_Marking(s, onDisk, mode); })
                ->Unit(benchmark::kMillisecond)
                ->Iterations(1)
                ->Repetitions(3)
                ->UseRealTime();
        for (const client::TMarkMode mode : {client::TMarkMode::PerRow, client::TMarkMode::SetBased})
            benchmark::RegisterBenchmark(
                (where + "marking/whole-rows/" +
                 (mode == client::TMarkMode::PerRow ? "per-row" : "set-based"))
                    .c_str(),
                [onDisk, mode](benchmark::State& s) { BM_MarkingRows(s, onDisk, mode); })
                ->Unit(benchmark::kMillisecond)
                ->Iterations(1)
                ->Repetitions(3)
                ->UseRealTime();
        benchmark::RegisterBenchmark(
            (where + "marking/whole-rows/stored").c_str(),
            [onDisk](benchmark::State& s) { BM_MarkingRows(s, onDisk, client::TMarkMode::SetBased, true); })
            ->Unit(benchmark::kMillisecond)
            ->Iterations(1)
            ->Repetitions(3)
            ->UseRealTime();
    }
    struct TRun {
        bool OnDisk;
        TDest Dest;
        int Packet;
    };
    const TRun runs[] = {
        {true, TDest::SQLite, 10000}, {true, TDest::PG, 10000},    {false, TDest::SQLite, 10000},
        {false, TDest::PG, 10000},    {true, TDest::SQLite, 1000},
    };
    for (const TRun& run : runs) {
        for (bool binary : {false, true}) {
            const std::string name = std::string(run.OnDisk ? "disk/" : "shm/") +
                                     (run.Dest == TDest::SQLite ? "SQLite" : "PostgreSQL") + "/packet" +
                                     std::to_string(run.Packet) + (binary ? "/binary" : "/json");
            benchmark::RegisterBenchmark(name.c_str(),
                                         [run, binary](benchmark::State& s) {
                                             BM_Replicate(s, run.Dest, run.Packet, binary, run.OnDisk);
                                         })
                ->Unit(benchmark::kMillisecond)
                ->Iterations(1)
                ->Repetitions(3)
                ->UseRealTime();
        }
    }
}

// Console output, then one line per figure for scripts/bench (median of the repetitions):
// FIGURE, name, rows/s, reference, reference rows/s, goal.
class TFigureReporter : public bench::TRateReporter {
public:
    void PrintFigures() const {
        std::printf(
            "FIGURE\tmarking, disk SQLite, 10,000-row packets\t%.0f\tsame rows, one UPDATE per row, one "
            "transaction\t%.0f\t>= 100000\n",
            Median("disk/marking/set-based"), Median("disk/marking/per-row"));
        std::printf(
            "FIGURE\tmarking, disk SQLite, one self-committing UPDATE per row (before)\t%.0f\t-\t0\t-\n",
            Median("disk/marking-autocommit"));
        std::printf(
            "FIGURE\tmarking whole rows read again, disk SQLite, 10,000-row packets\t%.0f\tone row per "
            "statement, compared by text\t%.0f\t-\n",
            Median("disk/marking/whole-rows/set-based"), Median("disk/marking/whole-rows/per-row"));
        std::printf(
            "FIGURE\tmarking whole rows read as a run reads them, disk SQLite, 10,000-row packets\t%.0f\t"
            "one row per statement, compared by text\t%.0f\t-\n",
            Median("disk/marking/whole-rows/stored"), Median("disk/marking/whole-rows/per-row"));
        std::printf("FIGURE\tclient read 100k rows, disk SQLite, through the library\t%.0f\tthrough the Qt "
                    "driver\t%.0f\t-\n",
                    Median("disk/client/read/library"), Median("disk/client/read/driver"));
        std::printf("FIGURE\tclient encoding 100k rows, binary\t%.0f\t-\t0\t-\n",
                    Median("disk/client/encode/binary"));
        std::printf("FIGURE\tclient encoding 100k rows, JSON\t%.0f\t-\t0\t-\n",
                    Median("disk/client/encode/json"));
        for (const char* mode : {"binary", "json"}) {
            std::printf(
                "FIGURE\tend to end 100k rows, SQLite (disk) -> PostgreSQL, %s\t%.0f\tpgloader\tPGLOADER\t>= "
                "1 x pgloader\n",
                mode, Median(std::string("disk/PostgreSQL/packet10000/") + mode));
            std::printf("FIGURE\tend to end 100k rows, SQLite (disk) -> SQLite, %s\t%.0f\t-\t0\t>= 200000\n",
                        mode, Median(std::string("disk/SQLite/packet10000/") + mode));
        }
    }
};

} // namespace

int main(int argc, char** argv) {
    // Registration has to come before the run, and the figures after it, since the medians come
    // from the results the reporter has collected.
    Register();
    benchmark::Initialize(&argc, argv);
    TFigureReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintFigures();
    benchmark::Shutdown();
    return 0;
}
