// A writer inserts, updates and deletes rows of two tables at the source while Kolvane_run runs
// again and again through Kolvane_srv, and both programs are killed with SIGKILL at random
// moments. Once the writer stops, one last run must leave the destination equal to the source,
// row for row and column for column.
#include "common/json/json.h"
#include "tests/support/client_data.h"
#include "tests/support/client_folder.h"
#include "tests/support/forwarding_server.h"
#include "tests/support/wait.h"

#include <QFile>
#include <QProcess>
#include <QSqlError>
#include <QSqlQuery>
#include <QUuid>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <iostream>
#include <random>
#include <set>
#include <thread>
#include <tuple>

using namespace kolvane;
using namespace kolvane::testsupport;

namespace {

// The server is started without arguments, so this must be the port it listens on by itself. The
// readiness check and the forwarding proxy both use it.
constexpr quint16 kServerPort = 9095;

// ---- the programs -----------------------------------------------------------------------------

bool Listening() {
    // Opens a connection and drops it at once, sending nothing. SOCK_CLOEXEC keeps the descriptor
    // out of the programs this test starts. If no socket can be made, connect fails on the bad
    // descriptor and the answer is false.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kServerPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

// Kolvane_srv as a process of its own, on its port, with its built-in login.
class TServerProcess {
public:
    // Ends the server even when a failed assertion leaves the test early, so the port is free for
    // the next case.
    ~TServerProcess() { Kill(); }
    // Makes a new QProcess each time, so a server that was running must have gone through Kill
    // first. Standard output is discarded, while errors go to the test's own error stream.
    void Start() {
        FProcess = std::make_unique<QProcess>();
        FProcess->setStandardInputFile(QProcess::nullDevice());
        FProcess->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        FProcess->setStandardOutputFile(QProcess::nullDevice());
        FProcess->start(QStringLiteral(KOLVANE_SRV_PATH), {});
        ASSERT_TRUE(FProcess->waitForStarted(30000));
        // A started process may not accept connections yet, and a run begun too early would fail
        // for that reason alone, so this waits for the port itself.
        ASSERT_TRUE(Eventually([] { return Listening(); }, std::chrono::seconds(30)))
            << "Kolvane_srv did not listen on its port";
    }
    // SIGKILL gives the server no chance to finish or clean up, which is the point of the test.
    // Waiting afterwards makes sure the process is gone before Start needs its port again. Calling
    // this with no server running does nothing harmful.
    void Kill() {
        if (FProcess && FProcess->state() != QProcess::NotRunning) {
            ::kill(static_cast<pid_t>(FProcess->processId()), SIGKILL);
            FProcess->waitForFinished(30000);
        }
        FProcess.reset();
    }
    bool Running() const { return FProcess && FProcess->state() == QProcess::Running; }

private:
    std::unique_ptr<QProcess> FProcess;
};

struct TRunOutput {
    // Stays -1 when the program did not exit by itself, so a killed run cannot be taken for a
    // success.
    int Exit = -1;
    QString Out;
};

// Starts the program and returns without waiting for its end, which lets the test kill it midway;
// FinishRun must follow. Both output channels are merged, so TRunOutput::Out carries error text
// too.
void StartRun(QProcess& aProcess, const QStringList& aArgs) {
    aProcess.setStandardInputFile(QProcess::nullDevice());
    aProcess.setProcessChannelMode(QProcess::MergedChannels);
    aProcess.start(QStringLiteral(KOLVANE_RUN_PROGRAM), aArgs);
    ASSERT_TRUE(aProcess.waitForStarted(30000));
}

TRunOutput FinishRun(QProcess& aProcess) {
    TRunOutput output;
    // Five minutes is the limit. Also needed after a kill, since it collects the ended process
    // before its QProcess is destroyed.
    EXPECT_TRUE(aProcess.waitForFinished(300000)) << "Kolvane_run did not end";
    output.Exit = aProcess.exitStatus() == QProcess::NormalExit ? aProcess.exitCode() : -1;
    output.Out = QString::fromUtf8(aProcess.readAll());
    return output;
}

TRunOutput RunToEnd(const QStringList& aArgs) {
    QProcess process;
    StartRun(process, aArgs);
    return FinishRun(process);
}

// ---- the writer -------------------------------------------------------------------------------

// A connection of the writer's own thread to the source.
class TWriterConnection {
public:
    // Must be constructed on the thread that will use it, as Qt ties a database connection to the
    // thread that created it. A server database gets a TTestConnection, and SQLite gets a named
    // connection of its own.
    explicit TWriterConnection(const TTestDatabase& aDb) {
        if (aDb.Server()) {
            FServer = std::make_unique<TTestConnection>(*aDb.Server());
            return;
        }
        FName = QUuid::createUuid().toString();
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), FName);
        db.setDatabaseName(aDb.SqliteFile());
        // Has to be set before open. The writer then waits up to 20 seconds for a lock held by a
        // run instead of failing at once.
        db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=20000"));
        db.open();
    }
    ~TWriterConnection() {
        // FName is filled only for SQLite; a TTestConnection is released by its own pointer.
        // Handles obtained from Database must be gone by now, because Qt complains when a
        // connection in use is removed.
        if (!FName.isEmpty()) {
            QSqlDatabase::database(FName, false).close();
            QSqlDatabase::removeDatabase(FName);
        }
    }
    QSqlDatabase Database() const {
        return FServer ? FServer->Database() : QSqlDatabase::database(FName, false);
    }

private:
    std::unique_ptr<TTestConnection> FServer;
    QString FName;
};

// Changes the source's two tables at random until told to stop: inserts, updates of every
// replicated column, deletes, a key deleted and inserted again, and keys changed in place. Each
// change is its own transaction; a change the database refuses (a lock conflict with a run) is
// rolled back and the writer goes on.
class TWriter {
public:
    // Only a reference to the source is kept, so that database must outlive the writer.
    TWriter(const TTestDatabase& aSource, QString aItems, QString aNotes, bool aShortRatios, unsigned aSeed)
        : FSource(aSource), FItems(std::move(aItems)), FNotes(std::move(aNotes)), FShortRatios(aShortRatios),
          FRandom(aSeed) {}
    ~TWriter() { Stop(); }

    // The id sets are filled before the thread exists and belong to it from then on, which is why
    // they need no lock. The two atomics are what both threads share while it runs.
    void Start(const std::set<int>& aItemIds, const std::set<int>& aNoteIds) {
        FItemIds = FNextItemIds = aItemIds;
        FNoteIds = FNextNoteIds = aNoteIds;
        FThread = std::thread([this] { Loop(); });
    }
    // May be called twice, as the test and then the destructor do: the second call finds nothing
    // to join. After it returns, the source changes no more.
    void Stop() {
        FStop = true;
        if (FThread.joinable())
            FThread.join();
    }
    int Changes() const { return FChanges; }

private:
    void Loop() {
        // Created here and not in the constructor so that the connection belongs to the writer's
        // thread. The handles below are declared later and therefore go first.
        TWriterConnection connection(FSource);
        QSqlDatabase db = connection.Database();
        while (!FStop) {
            // Out of 100, 0 to 59 goes to items: 15 inserts, 25 updates, 10 deletes, 5
            // reinsertions and 5 key changes. 60 to 99 goes to notes: 15 inserts, 17 updates and 8
            // deletes. The limits inside ChangeItem and ChangeNote are on this same scale.
            const int choice = int(FRandom() % 100);
            // A second handle to the same connection, so the transaction covers the statements run
            // through db.
            QSqlDatabase tx = db;
            tx.transaction();
            bool ok = true;
            try {
                if (choice < 60)
                    ok = ChangeItem(db, choice);
                else
                    ok = ChangeNote(db, choice);
            } catch (const std::exception&) {
                // An exception from a change counts as a refusal, so it leads to the rollback and
                // does not end the thread.
                ok = false;
            }
            if (ok && tx.commit()) {
                ++FChanges;
                // The pending ids become the real ones only after the commit succeeds.
                FItemIds = FNextItemIds;
                FNoteIds = FNextNoteIds;
            } else {
                tx.rollback();
            }
            // Discards pending ids after a refusal. If deleting id 7 fails at commit, 7 is missing
            // from FNextItemIds although the row is still there; this copy brings it back. After a
            // commit both sets are already equal.
            FNextItemIds = FItemIds;
            FNextNoteIds = FNoteIds;
            std::this_thread::sleep_for(std::chrono::milliseconds(2 + FRandom() % 4));
        }
    }

    // Binds values by position, in the order of the question marks. Returns false on failure
    // without throwing, leaving the rollback to Loop.
    bool Exec(const QSqlDatabase& aDb, const QString& aSql, const QVariantList& aValues = {}) {
        QSqlQuery query(aDb);
        if (!query.prepare(aSql))
            return false;
        for (int i = 0; i < aValues.size(); ++i)
            query.bindValue(i, aValues[i]);
        return query.exec() && !query.lastError().isValid();
    }

    // The set must not be empty, or the modulo would divide by zero. Callers ensure this by
    // inserting instead when fewer than 5 items or 3 notes remain.
    int Pick(const std::set<int>& aIds) {
        auto it = aIds.begin();
        std::advance(it, FRandom() % aIds.size());
        return *it;
    }

    TItem RandomItem(int aId) {
        TItem item = MakeItem(aId, 0);
        const int salt = int(FRandom() % 100000);
        item.Name = QStringLiteral("mudou %1 ção 日本").arg(salt);
        // Widened to 64 bits before the sign is applied, so values reach about 4.29 billion either
        // way, beyond a 32-bit column. An even salt gives a negative number.
        item.Big = qint64(FRandom()) * (salt % 2 ? 1 : -1);
        // Ranges from -1000000000 to about -386433243. Dividing by 7 gives most values a long
        // fraction, which tests the full precision of the column.
        double ratio = double(FRandom()) / 7.0 - 1e9;
        // The value is shortened at the source, before it is stored, so the final comparison can
        // still demand exact equality.
        if (FShortRatios) // the JSON packet carries 15 significant digits
            ratio = QString::number(ratio, 'g', 15).toDouble();
        item.Ratio = ratio;
        // Two decimals built as text: a salt of 12345 gives "123.45".
        item.Amount = QString::number(salt / 100.0, 'f', 2);
        // One salt in five makes the memo NULL, so updates also switch rows between a value and
        // NULL.
        if (salt % 5 == 0)
            item.Memo.reset();
        item.Data = QUuid::createUuid().toRfc4122();
        item.Flag = salt % 3 == 0;
        return item;
    }

    bool ChangeItem(const QSqlDatabase& aDb, int aChoice) {
        // Also taken for any other choice when fewer than 5 rows remain, which keeps Pick valid
        // and the table from running empty.
        if (aChoice < 15 || FNextItemIds.size() < 5) { // a new row
            const int id = FNextId++;
            InsertItems(aDb, FItems, {RandomItem(id)});
            FNextItemIds.insert(id);
            return true;
        }
        const int id = Pick(FNextItemIds);
        // RandomItem sets every optional value used below except the memo, which alone may be
        // empty. That is why the others are dereferenced without a test and the memo is bound as a
        // typed NULL when absent.
        const TItem item = RandomItem(id);
        if (aChoice < 40) // every replicated column but the key
            return Exec(
                aDb,
                QStringLiteral("UPDATE %1 SET big = ?, name = ?, amount = ?, ratio = ?, memo = ?, data = ?, "
                               "flag = ? WHERE id = ?")
                    .arg(FItems),
                {QVariant::fromValue(*item.Big), *item.Name, *item.Amount, *item.Ratio,
                 item.Memo ? QVariant(*item.Memo) : QVariant(QMetaType::fromType<QString>()), *item.Data,
                 *item.Flag, id});
        if (aChoice < 50) { // deleted
            // Removing the id before the statement succeeds is harmless, because Loop restores the
            // set if the change is refused.
            FNextItemIds.erase(id);
            return Exec(aDb, QStringLiteral("DELETE FROM %1 WHERE id = ?").arg(FItems), {id});
        }
        // Both statements share one transaction and the id set stays as it was. The destination
        // must end with the new values, not with the row missing because of the delete.
        if (aChoice < 55) { // deleted and inserted again with other values
            if (!Exec(aDb, QStringLiteral("DELETE FROM %1 WHERE id = ?").arg(FItems), {id}))
                return false;
            InsertItems(aDb, FItems, {item});
            return true;
        }
        // the key changed in place
        const int newId = FNextId++;
        // The destination has to lose the row under the old key and gain it under the new one,
        // though the source saw a single UPDATE.
        FNextItemIds.erase(id);
        FNextItemIds.insert(newId);
        return Exec(aDb, QStringLiteral("UPDATE %1 SET id = ? WHERE id = ?").arg(FItems), {newId, id});
    }

    bool ChangeNote(const QSqlDatabase& aDb, int aChoice) {
        const QString title = QStringLiteral("nota %1").arg(FRandom() % 100000);
        // Receives choices from 60 up, so below 75 means an insert, 75 to 91 an update and 92 to
        // 99 a delete. Under 3 rows it inserts whatever the choice.
        if (aChoice < 75 || FNextNoteIds.size() < 3) {
            const int id = FNextId++;
            FNextNoteIds.insert(id);
            return Exec(aDb, QStringLiteral("INSERT INTO %1 (id, title, qty) VALUES (?, ?, ?)").arg(FNotes),
                        {id, title, int(FRandom() % 1000)});
        }
        const int id = Pick(FNextNoteIds);
        if (aChoice < 92)
            return Exec(aDb,
                        QStringLiteral("UPDATE %1 SET title = ?, qty = qty + 1 WHERE id = ?").arg(FNotes),
                        {title, id});
        FNextNoteIds.erase(id);
        return Exec(aDb, QStringLiteral("DELETE FROM %1 WHERE id = ?").arg(FNotes), {id});
    }

    const TTestDatabase& FSource;
    QString FItems;
    QString FNotes;
    bool FShortRatios;
    std::mt19937 FRandom;
    std::atomic<bool> FStop{false};
    std::atomic<int> FChanges{0};
    std::thread FThread;
    // The plain sets hold the committed ids, and the FNext ones hold the ids as they would be if
    // the current transaction commits.
    std::set<int> FItemIds, FNextItemIds, FNoteIds, FNextNoteIds;
    // Shared by both tables and not wound back after a rollback, so a key handed out once is not
    // handed out again. It starts far above the notes seeded as 1 to 40.
    int FNextId = 100000;
};

// ---- the test ---------------------------------------------------------------------------------

QString NotesDdl(const QString& aName) {
    return QStringLiteral("CREATE TABLE %1 (id INTEGER NOT NULL PRIMARY KEY, title VARCHAR(40), qty INTEGER)")
        .arg(aName);
}

// Ordering by id makes two results comparable position by position, whatever order each database
// stores its rows in.
std::vector<QStringList> ReadNotes(const TTestDatabase& aDb, const QString& aTable) {
    QSqlQuery query(aDb.Database());
    query.setForwardOnly(true);
    EXPECT_TRUE(query.exec(QStringLiteral("SELECT id, title, qty FROM %1 ORDER BY id").arg(aTable)))
        << query.lastError().text().toStdString();
    std::vector<QStringList> rows;
    while (query.next())
        rows.push_back({query.value(0).toString(), query.value(1).toString(), query.value(2).toString()});
    return rows;
}

// The client's settings with the passwords in plain text: the runner is another process, which
// does not hold this test's key.
QString Section(const TTestDatabase& aDb, const QString& aName) {
    if (!aDb.Server())
        return QStringLiteral("[%1]\nSgdb=5\nDatabase=%2\n").arg(aName, aDb.SqliteFile());
    const TTestDb& server = *aDb.Server();
    // The last three values are filled in by a single arg call, so a percent sign and digit inside
    // one of them is not mistaken for a placeholder.
    return QStringLiteral("[%1]\nSgdb=%2\nHost=%3\nPort=%4\nDatabase=%5\nUser=%6\nPassword=%7\n")
        .arg(aName)
        .arg(int(KindTipo(aDb.Kind())))
        .arg(server.Host)
        .arg(server.Port)
        .arg(server.Database, server.User, server.Password);
}

struct TPair {
    TKind Source;
    TKind Dest;
};

// The bool selects the packet form: true leaves the server's probe answer alone for binary
// packets, false has it altered so that the client uses JSON.
class Convergence : public ::testing::TestWithParam<std::tuple<TPair, bool>> {};

TEST_P(Convergence, TheDestinationEqualsTheSourceAfterChangesKillsAndOneLastRun) {
    const auto [pair, binary] = GetParam();
    // A new seed per case, shown with any failure. It repeats the random choices but not the
    // timing between the processes, so the same seed need not give the same interleaving.
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE(QStringLiteral("seed %1").arg(seed).toStdString());
    // The kill schedule has its own generator because the writer draws from another one on its own
    // thread; a shared one would be a data race.
    std::mt19937 random(seed);

    TClientFolder folder;
    auto source = TTestDatabase::Create(pair.Source);
    auto dest = TTestDatabase::Create(pair.Dest);
    ASSERT_TRUE(source && dest);
    const QString items = UniqueName(QStringLiteral("cv_items"));
    const QString notes = UniqueName(QStringLiteral("cv_notes"));
    source->CreateTable(items, source->ItemsDdl(items, true));
    source->CreateTable(notes, NotesDdl(notes)); // capture set-up adds its control column
    dest->CreateTable(items, dest->ItemsDdl(items, false));
    dest->CreateTable(notes, NotesDdl(notes));
    std::vector<TItem> first = MakeItems(60);
    // The seeded rows need the same shortening as the writer's: 1/3 is stored as
    // 0.333333333333333, which survives the trip through JSON unchanged.
    if (!binary)
        for (TItem& item : first)
            if (item.Ratio)
                item.Ratio = QString::number(*item.Ratio, 'g', 15).toDouble();
    // These rows exist before the capture set-up runs, so the final comparison also covers rows
    // that no capture saw being inserted.
    InsertItems(*source, items, first);
    std::set<int> itemIds, noteIds;
    for (const TItem& item : first)
        itemIds.insert(item.Id);
    for (int id = 1; id <= 40; ++id) {
        // The id fills every %2, so 3 gives the values 3, 'nota 3' and 3.
        source->Exec({QStringLiteral("INSERT INTO %1 (id, title, qty) VALUES (%2, 'nota %2', %2)")
                          .arg(notes)
                          .arg(id)});
        noteIds.insert(id);
    }

    // The runner talks to the server through a stand-in that, for JSON mode, makes the probe
    // name another build.
    TForwardingServer proxy(kServerPort,
                            [binary](const server::THttpRequest& aRequest, test::TByteReply& aReply) {
                                // Only a successful probe answer in JSON mode is changed; the rest
                                // passes through as the server sent it.
                                if (!binary && aRequest.Path == "/checkrequest" && aReply.Status == 200) {
                                    TJsonObject probe;
                                    probe.Parse(QString::fromUtf8(aReply.Body));
                                    probe.Put(QStringLiteral("ide"), QStringLiteral("another build"));
                                    aReply.Body = probe.Stringify().toUtf8();
                                }
                            });
    {
        // The enclosing block closes both files, which writes their buffered content to disk
        // before the runner, another process, reads them.
        QFile ini(folder.FilePath(QStringLiteral("Kolvane_client.ini")));
        ASSERT_TRUE(ini.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ini.write(QStringLiteral("[srv]\nHost=%1\nUser=qorvu\nPass=qorvu\nQtdRec=7\nCtrl=ctrl\n")
                      .arg(proxy.Url())
                      .toUtf8());
        ini.write((Section(*source, QStringLiteral("Origem")) + Section(*dest, QStringLiteral("Destino")))
                      .toUtf8());
        QFile cfg(folder.FilePath(QStringLiteral("json.cfg")));
        ASSERT_TRUE(cfg.open(QIODevice::WriteOnly | QIODevice::Truncate));
        cfg.write(QStringLiteral(R"({"list_table":["%1","%2"],"import":[%3,)"
                                 R"({"teble_name":"%2","pks":["id"],"fields":["title","qty"]}]})")
                      .arg(items, notes, ItemsDescriptorText(items))
                      .toUtf8());
    }
    // Firebird ends dropping the previous case's delete log only after every attachment that
    // used it has gone (a killed server's included); until then creating it again meets "update
    // conflicts with concurrent update". The set-up is tried again until a deadline.
    TRunOutput prepared = RunToEnd({QStringLiteral("--prepare"), folder.Path()});
    // Tries again only while the output names the delete log; any other failure goes straight to
    // the assertion with its text.
    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         prepared.Exit != 0 && prepared.Out.contains(QStringLiteral("KOLVANE_DELETED")) &&
         std::chrono::steady_clock::now() < deadline;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        prepared = RunToEnd({QStringLiteral("--prepare"), folder.Path()});
    }
    ASSERT_EQ(prepared.Exit, 0) << prepared.Out.toStdString();

    // The set-up above has to work with no server running. Declared before the writer, so on
    // leaving the test the writer stops first, then the server is killed, and the databases go
    // last.
    TServerProcess server;
    server.Start();
    TWriter writer(*source, items, notes, !binary, seed);
    writer.Start(itemIds, noteIds);

    // Runs while the writer writes: some end on their own, some lose the runner or the server
    // to SIGKILL at a random moment.
    // KOLVANE_CONVERGE_ROUNDS makes the longer form (scripts/converge).
    const int rounds = qEnvironmentVariableIsSet("KOLVANE_CONVERGE_ROUNDS")
                           ? qEnvironmentVariableIntValue("KOLVANE_CONVERGE_ROUNDS")
                           : 6;
    int killedRuns = 0, killedServers = 0;
    // A value that is not a number reads as 0, which skips this loop and leaves just the last run.
    for (int round = 0; round < rounds; ++round) {
        QProcess run;
        StartRun(run, {folder.Path()});
        // 0 lets the run end by itself, 1 kills the runner and 2 kills the server under it.
        const int what = int(random() % 3);
        if (what == 0) {
            FinishRun(run);
        } else {
            // Between 20 and 619 milliseconds, so the kill can fall in different stages of a run.
            std::this_thread::sleep_for(std::chrono::milliseconds(20 + random() % 600));
            if (what == 1) {
                ::kill(static_cast<pid_t>(run.processId()), SIGKILL);
                ++killedRuns;
            } else {
                server.Kill();
                ++killedServers;
            }
            // The result is ignored because an interrupted run may well fail. A runner that lost
            // its server must still end on its own within FinishRun's limit.
            FinishRun(run);
            if (!server.Running())
                server.Start();
        }
    }
    // Must come before the last run: a change made after that run had read its rows would make the
    // tables differ without any error in the replication.
    writer.Stop();
    if (!server.Running())
        server.Start();

    const TRunOutput last = RunToEnd({folder.Path()});
    EXPECT_EQ(last.Exit, 0) << last.Out.toStdString();
    std::cout << "writer changes: " << writer.Changes() << ", runs killed: " << killedRuns
              << ", servers killed: " << killedServers << "\n";
    // Without a single committed change the comparison below would prove little.
    EXPECT_GT(writer.Changes(), 0);

    const std::vector<QStringList> sourceItems = ReadItems(*source, items);
    ExpectSameRows(ReadItems(*dest, items), sourceItems);
    EXPECT_EQ(ReadNotes(*dest, notes), ReadNotes(*source, notes));
    // The log is filtered by this case's two tables, whose unique names keep entries of other
    // tables out of the count.
    EXPECT_EQ(
        source
            ->Scalar(QStringLiteral("SELECT COUNT(*) FROM kolvane_deleted WHERE table_name IN ('%1', '%2')")
                         .arg(items, notes))
            .toInt(),
        0)
        << "every delete was sent";
    TRunOutput unprepared = RunToEnd({QStringLiteral("--unprepare"), folder.Path()});
    EXPECT_EQ(unprepared.Exit, 0) << unprepared.Out.toStdString();
}

// Four pairs in two packet forms make eight cases. Each database kind is the source of one pair
// and the destination of another.
INSTANTIATE_TEST_SUITE_P(
    Pairs, Convergence,
    ::testing::Combine(::testing::Values(TPair{TKind::SQLite, TKind::PG}, TPair{TKind::PG, TKind::MySQL},
                                         TPair{TKind::MySQL, TKind::FB}, TPair{TKind::FB, TKind::SQLite}),
                       ::testing::Bool()),
    [](const auto& aInfo) {
        // The suffix keeps the two cases of a pair apart, as GoogleTest requires unique names,
        // made here of the kind names and underscores.
        const TPair pair = std::get<0>(aInfo.param);
        return (KindName(pair.Source) + u'_' + KindName(pair.Dest)).toStdString() +
               (std::get<1>(aInfo.param) ? "_binary" : "_json");
    });

} // namespace
