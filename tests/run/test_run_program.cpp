// Kolvane_run as a process, against the real server hosted in this test program: what it prints,
// what it replicates and the status it exits with.
#include "client/engine/replication_run.h"
#include "client/run/run_program.h"
#include "common/core/app_paths.h"
#include "tests/support/real_server.h"
#include "tests/support/sqlite_file.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

using namespace kolvane;
using namespace kolvane::client;

namespace {

// One server for the whole test program: the static is built on the first call, so a run that
// never asks for it starts none, and each later call returns the same object. Tests therefore
// share its port and whatever state it keeps, while their folders and databases are their own.
testsupport::TRealServer& Server() {
    static testsupport::TRealServer server;
    return server;
}

// What one finished process left behind: its status and both output streams, decoded as UTF-8.
struct TOutput {
    // Stays -1 unless the process ended normally, so a crash can't be mistaken for one of the
    // statuses the tests expect (0 to 3).
    int Exit = -1;
    QString Out;
    QString Err;
};

// A client folder with settings and json.cfg pointing at SQLite source and destination files and
// at the real server; packets of 2 rows.
class RunProgram : public ::testing::Test {
protected:
    // Gives each test the same start: alpha has three unsent rows (ctrl 0), beta one unsent row
    // and one already sent (ctrl 1). With packets of 2 rows, a full run makes 2 packets for alpha
    // (2 + 1 rows) and 1 for beta, the numbers many tests below count on.
    void SetUp() override {
        ASSERT_TRUE(FDir.isValid());
        ASSERT_TRUE(FSource.IsOpen() && FDest.IsOpen());
        FSource.Exec({QStringLiteral("CREATE TABLE alpha (id integer primary key, name text, ctrl integer)"),
                      QStringLiteral("CREATE TABLE beta (id integer primary key, name text, ctrl integer)"),
                      QStringLiteral("INSERT INTO alpha VALUES (1, 'um', 0), (2, 'dois', 0), (3, 'três', 0)"),
                      QStringLiteral("INSERT INTO beta VALUES (1, 'x', 0), (2, 'y', 1)")});
        // The destination tables have no ctrl column: the mark for sent rows is kept in the source
        // alone, and a run that tried to write it here would fail.
        FDest.Exec({QStringLiteral("CREATE TABLE alpha (id integer primary key, name text)"),
                    QStringLiteral("CREATE TABLE beta (id integer primary key, name text)")});
        // The port is known only once the server exists, so the settings are written at run time
        // and not kept as a fixed text.
        WriteSettings(QStringLiteral("http://127.0.0.1:%1").arg(Server().Port()));
        WriteFile(QStringLiteral("json.cfg"), kBoth);
    }

    // Plain values: the program, a process of its own, opens the passwords without this test's key.
    void WriteSettings(const QString& aHost, const QString& aDestino = {}) {
        // aDestino, when given, stands for the whole [Destino] section with its heading; when
        // empty, the section points at FDest. The three values go into one arg() call, which fills
        // the places in a single pass, so a "%1" inside a path or host would not be expanded
        // again. An empty aHost leaves the line "Host=", which is how the "no server" case is
        // made.
        WriteFile(QStringLiteral("Kolvane_client.ini"),
                  QStringLiteral("[srv]\nHost=%1\nUser=qorvu\nPass=qorvu\nQtdRec=2\nCtrl=ctrl\n"
                                 "[Origem]\nSgdb=5\nDatabase=%2\n%3")
                      .arg(aHost, FSource.Path(),
                           aDestino.isEmpty()
                               ? QStringLiteral("[Destino]\nSgdb=5\nDatabase=%1\n").arg(FDest.Path())
                               : aDestino));
    }
    // Replaces aFrom by aTo in the settings file.
    void EditSettings(const QString& aFrom, const QString& aTo) const {
        // Works on the file as it stands, so it has to follow WriteSettings, which would undo the
        // edit. The file is closed before WriteFile opens it again for truncation.
        QFile file(FDir.filePath(QStringLiteral("Kolvane_client.ini")));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        QString text = QString::fromUtf8(file.readAll());
        file.close();
        // Without this check a case whose aFrom had drifted from the text of WriteSettings would
        // change nothing and run with good settings, testing something else. Every occurrence is
        // replaced, so aFrom should be specific: "QtdRec=2\n" with an empty aTo removes that one
        // line.
        ASSERT_TRUE(text.contains(aFrom));
        WriteFile(QStringLiteral("Kolvane_client.ini"), text.replace(aFrom, aTo));
    }
    // The full message for a refused QtdRec, with the path of this test's own settings file.
    // aValue is the text as it was written, not a parsed number: "1e3" is quoted as "1e3", and a
    // missing key as "".
    QString PacketSizeError(const QString& aValue) const {
        return QStringLiteral(
                   "Kolvane_run: the settings file %1, section srv, key QtdRec: \"%2\" is not a number of "
                   "rows from 1 to 1000000")
            .arg(FDir.filePath(QStringLiteral("Kolvane_client.ini")), aValue);
    }
    // The counterpart of PacketSizeError for the Ctrl key. The rule it quotes admits either a
    // plain identifier or a name in double quotes, so "ctrl = 0 OR 1" fails on its spaces and
    // equals sign.
    QString ControlError(const QString& aValue) const {
        return QStringLiteral(
                   "Kolvane_run: the settings file %1, section srv, key Ctrl: \"%2\" is not a column "
                   "name (letters, digits, \"_\" and \"$\", not starting with a digit; or a name in "
                   "\"double quotes\")")
            .arg(FDir.filePath(QStringLiteral("Kolvane_client.ini")), aValue);
    }
    // Replaces the whole file, writing UTF-8. The QFile closes when the function returns, which
    // flushes the text to disk before a process started afterwards reads it.
    void WriteFile(const QString& aName, const QString& aText) const {
        QFile file(FDir.filePath(aName));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(aText.toUtf8());
    }

    // Waits up to two minutes for the end and only then reads both streams. Output that the caller
    // has already read from the process is not in the result, which matters for the test of
    // --wait.
    static TOutput Finish(QProcess& aProcess) {
        TOutput output;
        EXPECT_TRUE(aProcess.waitForFinished(120000)) << "Kolvane_run did not end";
        output.Exit = aProcess.exitStatus() == QProcess::NormalExit ? aProcess.exitCode() : -1;
        output.Out = QString::fromUtf8(aProcess.readAllStandardOutput());
        output.Err = QString::fromUtf8(aProcess.readAllStandardError());
        return output;
    }
    // Adds the fixture's folder as the last argument, so tests name options only: {"--check"}
    // becomes "--check <folder>". A list ending in "--help" is passed as it is. aArgs is a copy,
    // so the caller's list keeps its content.
    void Start(QProcess& aProcess, QStringList aArgs) const {
        // The test for an empty list comes first because last() may not be called on one.
        if (aArgs.isEmpty() || aArgs.last() != QStringLiteral("--help"))
            aArgs << FDir.path();
        // KOLVANE_RUN_PROGRAM has to be a string literal defined by the build, since
        // QStringLiteral takes its text at compile time.
        aProcess.start(QStringLiteral(KOLVANE_RUN_PROGRAM), aArgs);
        ASSERT_TRUE(aProcess.waitForStarted(30000));
    }
    // The usual path: Start and then Finish on a process that lives only for this call. A test
    // that must act while the program is still running uses the two steps itself.
    TOutput Run(const QStringList& aArgs = {}) const {
        QProcess process;
        Start(process, aArgs);
        return Finish(process);
    }
    // The summary line of aTable: packets, rows, seconds, rows/s, result.
    static QRegularExpressionMatch SummaryLine(const QString& aOut, const QString& aTable) {
        // The Deletes column is matched but not captured, so group 3 is the seconds. For "clientes
        // 2 300 12 1.50 200 replicated" the groups are 2, 300, 1.50, 200 and "replicated", and the
        // 12 is passed over. The last group is optional because the Total line has no result. The
        // multiline option lets ^ and $ match at each line; with no match, captured() gives a null
        // string, so a comparison with an expected text fails.
        return QRegularExpression(
                   QStringLiteral(R"(^%1 +(\d+) +(\d+) +\d+ +(\d+\.\d\d) +(\d+)(?: +(.*))?$)").arg(aTable),
                   QRegularExpression::MultilineOption)
            .match(aOut);
    }

    // Both tables in the order they are to run, alpha first: the "[1/2]" in the expected output
    // depends on it. Keys and fields are separate lists, and the control column is in neither. The
    // spelling "teble_name" is also what --add-table writes, so it has to stay as it is.
    const QString kBoth = QStringLiteral(R"({"list_table":["alpha","beta"],"import":[)"
                                         R"({"teble_name":"alpha","pks":["id"],"fields":["name"]},)"
                                         R"({"teble_name":"beta","pks":["id"],"fields":["name"]}]})");
    // googletest builds a new fixture for each test, so each has its own folder, and with it its
    // own settings, json.cfg and lock file. Qt removes the folder with the fixture.
    QTemporaryDir FDir;
    testsupport::TSqliteFile FSource;
    testsupport::TSqliteFile FDest;
};

// The plain good run, checked from three sides: the text printed, the rows that arrived and the
// marks left in the source.
TEST_F(RunProgram, ReplicatesEveryTableAndEndsWithItsSummary) {
    const TOutput out = Run();

    EXPECT_EQ(out.Exit, 0) << out.Out.toStdString() << out.Err.toStdString();
    EXPECT_TRUE(out.Err.isEmpty()) << out.Err.toStdString();
    // Not a terminal: plain lines for a log.
    EXPECT_TRUE(out.Out.contains(QStringLiteral("[1/2] alpha: 2 packet(s), 3 row(s) sent\n")))
        << out.Out.toStdString();
    // A carriage return is how the bar of a terminal is redrawn; in a log it would garble the
    // lines.
    EXPECT_FALSE(out.Out.contains(u'\r'));
    EXPECT_TRUE(out.Out.contains(
        QRegularExpression(QStringLiteral(R"(^Table +Packets +Rows +Deletes +Seconds +Rows/s +Result$)"),
                           QRegularExpression::MultilineOption)));
    const auto alpha = SummaryLine(out.Out, QStringLiteral("alpha"));
    // An ASSERT, since the captures below mean nothing when the line was not found.
    ASSERT_TRUE(alpha.hasMatch()) << out.Out.toStdString();
    EXPECT_EQ(alpha.captured(1), QStringLiteral("2"));
    EXPECT_EQ(alpha.captured(2), QStringLiteral("3"));
    EXPECT_EQ(alpha.captured(5), QStringLiteral("replicated"));
    const auto beta = SummaryLine(out.Out, QStringLiteral("beta"));
    ASSERT_TRUE(beta.hasMatch());
    // One row in one packet: beta's second row had ctrl 1 from the start and is not sent again.
    EXPECT_EQ(beta.captured(1), QStringLiteral("1"));
    EXPECT_EQ(beta.captured(2), QStringLiteral("1"));
    const auto total = SummaryLine(out.Out, QStringLiteral("Total"));
    ASSERT_TRUE(total.hasMatch());
    // 3 rows of alpha and 1 of beta.
    EXPECT_EQ(total.captured(2), QStringLiteral("4"));
    EXPECT_TRUE(out.Out.endsWith(QStringLiteral("All 2 table(s) replicated.\n")));

    EXPECT_EQ(FDest.Scalar(QStringLiteral("SELECT count(*) FROM alpha")).toInt(), 3);
    EXPECT_EQ(FDest.Scalar(QStringLiteral("SELECT count(*) FROM beta")).toInt(), 1);
    // Arrival alone isn't enough: a row left at ctrl 0 would be sent again by the next run.
    EXPECT_EQ(FSource.Scalar(QStringLiteral("SELECT count(*) FROM alpha WHERE ctrl = 1")).toInt(), 3);
}

// alpha, the first in the list, is made to fail so that beta's success shows the run went on after
// the failure.
TEST_F(RunProgram, AFailingTableIsReportedWithItsMessageAndTheOthersStillRun) {
    // The destination lacks the first table: the server refuses its packet.
    FDest.Exec({QStringLiteral("DROP TABLE alpha")});

    const TOutput out = Run();

    // One failed table is enough for status 1, even though the other was replicated.
    EXPECT_EQ(out.Exit, 1) << out.Out.toStdString();
    const auto alpha = SummaryLine(out.Out, QStringLiteral("alpha"));
    ASSERT_TRUE(alpha.hasMatch()) << out.Out.toStdString();
    EXPECT_EQ(alpha.captured(2), QStringLiteral("0")) << "a refused packet counts no row";
    // The destination's own words, said to be the destination's, also on standard error.
    EXPECT_TRUE(alpha.captured(5).startsWith(QStringLiteral("failed: destination: ")))
        << alpha.captured(5).toStdString();
    EXPECT_TRUE(alpha.captured(5).contains(QStringLiteral("alpha"))) << alpha.captured(5).toStdString();
    EXPECT_TRUE(out.Err.startsWith(QStringLiteral("Kolvane_run: table alpha failed: destination: ")))
        << out.Err.toStdString();
    const auto beta = SummaryLine(out.Out, QStringLiteral("beta"));
    ASSERT_TRUE(beta.hasMatch());
    EXPECT_EQ(beta.captured(5), QStringLiteral("replicated"));
    EXPECT_TRUE(out.Out.endsWith(QStringLiteral("1 of 2 table(s) replicated.\n")));
    // The marks stay at 0 because the server accepted nothing, so these rows are still there for a
    // later run to send.
    EXPECT_EQ(FSource.Scalar(QStringLiteral("SELECT count(*) FROM alpha WHERE ctrl = 1")).toInt(), 0);
    EXPECT_EQ(FDest.Scalar(QStringLiteral("SELECT count(*) FROM beta")).toInt(), 1);
}

// A row is marked as sent by its key columns, so keys shared by several rows can't tell a sent row
// from an unsent one. The table has to be refused before its first packet, and the next table has
// to run all the same.
TEST_F(RunProgram, KeysSharedByRowsRefuseTheTableAndSendNothingOfIt) {
    // Three unsent rows with key 1 and packets of two: marking by that key would mark all three.
    FSource.Exec({QStringLiteral("CREATE TABLE gamma (k integer, name text, ctrl integer)"),
                  QStringLiteral("INSERT INTO gamma VALUES (1, 'a', 0), (1, 'b', 0), (1, 'c', 0)")});
    // The destination has the table too, so its absence can't be the reason for the refusal.
    FDest.Exec({QStringLiteral("CREATE TABLE gamma (k integer, name text)")});
    WriteFile(QStringLiteral("json.cfg"),
              QStringLiteral(R"({"list_table":["gamma","alpha"],"import":[)"
                             R"({"teble_name":"gamma","pks":["k"],"fields":["name"]},)"
                             R"({"teble_name":"alpha","pks":["id"],"fields":["name"]}]})"));

    const TOutput out = Run();

    EXPECT_EQ(out.Exit, 1) << out.Out.toStdString();
    const auto gamma = SummaryLine(out.Out, QStringLiteral("gamma"));
    ASSERT_TRUE(gamma.hasMatch()) << out.Out.toStdString();
    // Zero packets, and not merely zero rows, shows that the check came before any sending.
    EXPECT_EQ(gamma.captured(1), QStringLiteral("0"));
    EXPECT_TRUE(gamma.captured(5).startsWith(
        QStringLiteral("refused: source: The keys (k) of table gamma do not identify its rows")))
        << gamma.captured(5).toStdString();
    EXPECT_EQ(SummaryLine(out.Out, QStringLiteral("alpha")).captured(5), QStringLiteral("replicated"));
    // Neither side has changed: no row of the source is marked and none has arrived.
    EXPECT_EQ(FSource.Scalar(QStringLiteral("SELECT count(*) FROM gamma WHERE ctrl = 1")).toInt(), 0);
    EXPECT_EQ(FDest.Scalar(QStringLiteral("SELECT count(*) FROM gamma")).toInt(), 0);
}

// A failure of the server belongs to the run and not to one table, so the message says "run
// failed" and the tables are listed as "not run" instead of "failed".
TEST_F(RunProgram, AnUnreachableServerFailsTheRunAndCountsTheTablesItLeft) {
    // Nothing is expected to listen on port 1 of this machine, so the connection is refused at
    // once, with no time-out to wait for. The settings themselves are well formed, which is why
    // the status is 1 and not 2.
    WriteSettings(QStringLiteral("http://127.0.0.1:1"));
    const TOutput out = Run();
    EXPECT_EQ(out.Exit, 1);
    EXPECT_TRUE(out.Err.startsWith(QStringLiteral("Kolvane_run: run failed: server: ")))
        << out.Err.toStdString();
    EXPECT_EQ(SummaryLine(out.Out, QStringLiteral("alpha")).captured(5), QStringLiteral("not run"));
    EXPECT_TRUE(out.Out.endsWith(QStringLiteral("0 of 2 table(s) replicated.\n"))) << out.Out.toStdString();
    EXPECT_EQ(FSource.Scalar(QStringLiteral("SELECT count(*) FROM alpha WHERE ctrl = 1")).toInt(), 0);
}

// A table with nothing to send never meets the destination: it is replicated only when the
// destination can be reached.
TEST_F(RunProgram, ATableWithNothingToSendIsNotReplicatedWhenTheDestinationCannotBeReached) {
    // Every row is marked as sent, so neither table makes a packet that could bring out a fault of
    // the destination.
    FSource.Exec({QStringLiteral("UPDATE alpha SET ctrl = 1"), QStringLiteral("UPDATE beta SET ctrl = 1")});
    // The file missing.db is never created in the folder, so the destination can't be opened. Its
    // name has to show up in each table's result below.
    WriteSettings(
        QStringLiteral("http://127.0.0.1:%1").arg(Server().Port()),
        QStringLiteral("[Destino]\nSgdb=5\nDatabase=%1\n").arg(FDir.filePath(QStringLiteral("missing.db"))));
    TOutput out = Run();
    EXPECT_EQ(out.Exit, 1) << out.Out.toStdString();
    for (const QString& table : {QStringLiteral("alpha"), QStringLiteral("beta")}) {
        const QString result = SummaryLine(out.Out, table).captured(5);
        EXPECT_TRUE(result.startsWith(QStringLiteral("failed: destination: "))) << result.toStdString();
        EXPECT_TRUE(result.contains(QStringLiteral("missing.db"))) << result.toStdString();
    }
    EXPECT_TRUE(out.Out.endsWith(QStringLiteral("0 of 2 table(s) replicated.\n"))) << out.Out.toStdString();

    // The control half: the same source, still with nothing to send, and a destination that opens.
    // Now both tables count as replicated, so the failures above came from the destination and not
    // from the lack of rows.
    WriteSettings(QStringLiteral("http://127.0.0.1:%1").arg(Server().Port()));
    out = Run();
    EXPECT_EQ(out.Exit, 0) << out.Out.toStdString() << out.Err.toStdString();
    EXPECT_TRUE(out.Out.endsWith(QStringLiteral("All 2 table(s) replicated.\n"))) << out.Out.toStdString();
}

// Status 2 stands for input the program can't use, found before any replication. The cases share
// one loop, which restores good files before each, so their order doesn't matter and a new one
// needs only its own damage.
TEST_F(RunProgram, UnusableSettingsOrTablesExitWithTwo) {
    struct TCase {
        const char* Name;
        // Run after the good settings and json.cfg are written; it spoils one thing, or nothing
        // when the arguments are what is wrong.
        std::function<void()> Setup;
        // Passed through Start, which appends the fixture's folder: "/tmp" here thus gives the
        // program two folders.
        QStringList Args;
        // A part of standard error that names the cause, so a case can't pass by failing for
        // another reason.
        QString Fragment;
    };
    // The packet sizes probe both the range and the form. 1000001 is one over the limit, and
    // 0x100000 is 1048576, also over it. 1e3 would be 1000, well within the range, so it is
    // refused for the way it is written. A missing key is reported as the value "" and is not
    // replaced by a default.
    const TCase cases[] = {
        {"no settings file",
         [&] { QFile::remove(FDir.filePath(QStringLiteral("Kolvane_client.ini"))); },
         {},
         QStringLiteral("no settings file")},
        {"no server", [&] { WriteSettings(QString()); }, {}, QStringLiteral("names no server")},
        {"no json.cfg",
         [&] { QFile::remove(FDir.filePath(QStringLiteral("json.cfg"))); },
         {},
         QStringLiteral("json.cfg cannot be used")},
        {"json.cfg not JSON",
         [&] { WriteFile(QStringLiteral("json.cfg"), QStringLiteral("{\"list")); },
         {},
         QStringLiteral("json.cfg cannot be used")},
        {"json.cfg without tables",
         [&] { WriteFile(QStringLiteral("json.cfg"), QStringLiteral("{}")); },
         {},
         QStringLiteral("holds no \"list_table\" and \"import\"")},
        {"unknown option", [] {}, {QStringLiteral("--fast")}, QStringLiteral("unknown option --fast")},
        // A packet size that reads as 0 would send nothing and report every table replicated; a
        // control column that is no name would break every statement.
        {"packet size 0", [&] { EditSettings("QtdRec=2", "QtdRec=0"); }, {}, PacketSizeError("0")},
        {"packet size not a number",
         [&] { EditSettings("QtdRec=2", "QtdRec=abc"); },
         {},
         PacketSizeError("abc")},
        {"packet size with an exponent",
         [&] { EditSettings("QtdRec=2", "QtdRec=1e3"); },
         {},
         PacketSizeError("1e3")},
        {"packet size negative", [&] { EditSettings("QtdRec=2", "QtdRec=-5"); }, {}, PacketSizeError("-5")},
        {"packet size too large",
         [&] { EditSettings("QtdRec=2", "QtdRec=1000001"); },
         {},
         PacketSizeError("1000001")},
        {"packet size missing", [&] { EditSettings("QtdRec=2\n", ""); }, {}, PacketSizeError("")},
        {"packet size too large in hexadecimal",
         [&] { EditSettings("QtdRec=2", "QtdRec=0x100000"); },
         {},
         PacketSizeError("0x100000")},
        {"control column empty", [&] { EditSettings("Ctrl=ctrl", "Ctrl="); }, {}, ControlError("")},
        {"control column not a name",
         [&] { EditSettings("Ctrl=ctrl", "Ctrl=ctrl = 0 OR 1"); },
         {},
         ControlError("ctrl = 0 OR 1")},
        {"two folders", [] {}, {QStringLiteral("/tmp")}, QStringLiteral("one folder only")},
        // A settings file read only in part would lose the settings after the damage.
        {"settings file with a broken section",
         [&] { EditSettings("[srv]", "[srv"); },
         {},
         QStringLiteral("is neither a [section], a key=value nor a comment")},
        {"settings file with a NUL byte",
         [&] { EditSettings("[srv]", QStringLiteral("[srv]") + QChar(0)); },
         {},
         QStringLiteral("holds a NUL byte")},
        // The parser's complaint about a damaged json.cfg is quoted, not the file.
        {"json.cfg of binary junk",
         [&] {
             // A JSON string that never ends, filled with 200000 control characters. An error that
             // quoted the file would be far longer than the limit checked below and would carry
             // those characters to the terminal.
             WriteFile(QStringLiteral("json.cfg"),
                       QStringLiteral("{\"list_table\":[\"") + QString(200000, QChar(7)));
         },
         {},
         QStringLiteral("json.cfg cannot be used")},
    };
    // Both files are rewritten before Setup, because an earlier case may have removed or damaged
    // either one.
    for (const TCase& c : cases) {
        WriteSettings(QStringLiteral("http://127.0.0.1:%1").arg(Server().Port()));
        WriteFile(QStringLiteral("json.cfg"), kBoth);
        c.Setup();
        const TOutput out = Run(c.Args);
        EXPECT_EQ(out.Exit, 2) << c.Name << ": " << out.Out.toStdString() << out.Err.toStdString();
        EXPECT_TRUE(out.Err.contains(c.Fragment)) << c.Name << ": " << out.Err.toStdString();
        // Absent from standard output when the program stops before it replicates; together with
        // status 2 this separates a refusal up front from a run that began and failed.
        EXPECT_FALSE(out.Out.contains(QStringLiteral("Packet mode"))) << c.Name << ": nothing ran";
        EXPECT_LT(out.Err.size(), 600) << c.Name << ": one line, not the file";
        EXPECT_FALSE(out.Err.contains(QChar(7))) << c.Name;
    }
    // Checked once after the loop: had a case sent alpha, its marks would still be there, since
    // the loop never resets the database.
    EXPECT_EQ(FSource.Scalar(QStringLiteral("SELECT count(*) FROM alpha WHERE ctrl = 1")).toInt(), 0);
}

// Reading settings from a folder without any must leave it so: a file created with defaults would
// hide the mistake of naming the wrong folder from the next run.
TEST_F(RunProgram, MissingSettingsAreNotCreated) {
    QFile::remove(FDir.filePath(QStringLiteral("Kolvane_client.ini")));
    EXPECT_EQ(Run().Exit, 2);
    EXPECT_FALSE(QFile::exists(FDir.filePath(QStringLiteral("Kolvane_client.ini"))));
}

// --check tries the source first and the destination second, and reports each by its section name.
// A good result goes to standard output and a failure to standard error.
TEST_F(RunProgram, CheckTestsBothConnectionsAndReplicatesNothing) {
    TOutput out = Run({QStringLiteral("--check")});
    EXPECT_EQ(out.Exit, 0) << out.Out.toStdString() << out.Err.toStdString();
    // Compared as a whole, so an extra line, such as a summary, would fail the test.
    EXPECT_EQ(out.Out, QStringLiteral("Origem: OK\nDestino: OK\n"));
    EXPECT_EQ(FSource.Scalar(QStringLiteral("SELECT count(*) FROM alpha WHERE ctrl = 1")).toInt(), 0);

    WriteSettings(
        QStringLiteral("http://127.0.0.1:%1").arg(Server().Port()),
        QStringLiteral("[Destino]\nSgdb=5\nDatabase=%1\n").arg(FDir.filePath(QStringLiteral("missing.db"))));
    out = Run({QStringLiteral("--check")});
    // A connection that can't be made gives status 1; 2 is kept for settings that can't be read as
    // valid. The source's OK is still printed, as it was tested before the destination failed.
    EXPECT_EQ(out.Exit, 1);
    EXPECT_EQ(out.Out, QStringLiteral("Origem: OK\n"));
    EXPECT_TRUE(out.Err.startsWith(QStringLiteral("Destino: "))) << out.Err.toStdString();
    EXPECT_TRUE(out.Err.contains(QStringLiteral("missing.db"))) << out.Err.toStdString();

    // The server's login is the server's, not the destination's.
    WriteSettings(QStringLiteral("http://127.0.0.1:%1").arg(Server().Port()));
    // Only the server's login is spoiled. WriteSettings has just restored the destination, so that
    // can't be what fails.
    EditSettings(QStringLiteral("Pass=qorvu"), QStringLiteral("Pass=wrong"));
    out = Run({QStringLiteral("--check")});
    EXPECT_EQ(out.Exit, 1);
    // The whole of standard error is compared: the refused login gives one line, headed "Server:",
    // and none headed "Destino:".
    EXPECT_EQ(
        out.Err,
        QStringLiteral("Server: Não autorizado! (the server refused the User and Pass of section srv)\n"));
}

// --add-table writes a table's descriptor without a display: the source's primary key and its other
// columns (not the control column) by default, or the columns given; json.cfg keeps everything else.
TEST_F(RunProgram, AddTableWritesTheDescriptorFromTheSourceAndRefusesWhatTheSourceLacks) {
    // Two tables for the special cases: nokey has no primary key from which a default could be
    // taken, and "Mixed" can be told from a lower-case name only when it is quoted.
    FSource.Exec(
        {QStringLiteral("CREATE TABLE nokey (a integer, b text, ctrl integer)"),
         QStringLiteral("CREATE TABLE \"Mixed\" (\"Id\" integer primary key, v text, ctrl integer)")});
    // The json.cfg each case starts from. "old" has a descriptor but isn't in list_table; it has
    // to survive every case, which shows that entries not concerned are kept.
    const QString only = QStringLiteral(R"({"list_table":["beta"],"import":[)"
                                        R"({"teble_name":"beta","pks":["id"],"fields":["name"]},)"
                                        R"({"teble_name":"old","pks":["k"],"fields":["v"]}]})");
    // Exit and Err tell the two kinds of failure apart: 1 when the source has no such table, 2
    // when the columns or options given can't be used.
    struct TCase {
        const char* Name;
        QStringList Args;
        int Exit;
        QString Json; // json.cfg afterwards
        QString Err;  // a fragment of standard error; empty: none written
    };
    // The two descriptors of the starting file without the brackets around them, to be placed
    // through %1 in front of a newly added one.
    const QString kept = QStringLiteral(R"({"teble_name":"beta","pks":["id"],"fields":["name"]},)"
                                        R"({"teble_name":"old","pks":["k"],"fields":["v"]})");
    // ALPHA without quotes ends up as alpha, while a quoted name is stored with its quotes.
    // Replacing beta keeps its place in list_table but moves its descriptor to the end, after
    // "old". The control column is left out of the defaults, yet is accepted when --fields names
    // it.
    const TCase cases[] = {
        {"the source's key and columns",
         {QStringLiteral("--add-table"), QStringLiteral("ALPHA")},
         0,
         QStringLiteral(R"({"list_table":["beta","alpha"],"import":[%1,)"
                        R"({"teble_name":"alpha","pks":["id"],"fields":["name"]}]})")
             .arg(kept),
         {}},
        {"a quoted name keeps its case",
         {QStringLiteral("--add-table"), QStringLiteral("\"Mixed\"")},
         0,
         QStringLiteral(R"({"list_table":["beta","\"Mixed\""],"import":[%1,)"
                        R"({"teble_name":"\"Mixed\"","pks":["id"],"fields":["v"]}]})")
             .arg(kept),
         {}},
        {"columns given replace the listed table's descriptor",
         {QStringLiteral("--add-table"), QStringLiteral("beta"), QStringLiteral("--keys"),
          QStringLiteral("id,name"), QStringLiteral("--fields"), QStringLiteral("ctrl")},
         0,
         QStringLiteral(R"({"list_table":["beta"],"import":[{"teble_name":"old","pks":["k"],"fields":["v"]},)"
                        R"({"teble_name":"beta","pks":["id","name"],"fields":["ctrl"]}]})"),
         {}},
        {"a table the source lacks",
         {QStringLiteral("--add-table"), QStringLiteral("gamma")},
         1,
         only,
         QStringLiteral("the source (section Origem) has no table gamma")},
        {"a column the table lacks",
         {QStringLiteral("--add-table"), QStringLiteral("alpha"), QStringLiteral("--fields"),
          QStringLiteral("nosuch")},
         2,
         only,
         QStringLiteral("table alpha has no column nosuch")},
        {"no primary key and none given",
         {QStringLiteral("--add-table"), QStringLiteral("nokey")},
         2,
         only,
         QStringLiteral("name its key columns with --keys")},
        {"keys without a table",
         {QStringLiteral("--keys"), QStringLiteral("id")},
         2,
         only,
         QStringLiteral("--keys and --fields go with --add-table")},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // Each case starts from the same content, so no case sees a table added by the one before.
        WriteFile(QStringLiteral("json.cfg"), only);
        const TOutput out = Run(c.Args);
        EXPECT_EQ(out.Exit, c.Exit) << out.Out.toStdString() << out.Err.toStdString();
        QFile json(FDir.filePath(QStringLiteral("json.cfg")));
        ASSERT_TRUE(json.open(QIODevice::ReadOnly));
        // An exact comparison of the text, so the order of the keys and the compact form count
        // too. For the failing cases the expected text is the starting one: a refused command must
        // leave the file untouched.
        EXPECT_EQ(QString::fromUtf8(json.readAll()), c.Json);
        if (c.Err.isEmpty())
            EXPECT_TRUE(out.Err.isEmpty()) << out.Err.toStdString();
        else
            EXPECT_TRUE(out.Err.contains(c.Err)) << out.Err.toStdString();
    }

    // What it wrote is what a run takes.
    QFile::remove(FDir.filePath(QStringLiteral("json.cfg")));
    // With json.cfg gone, the first call has to create it and the second to add to it. The
    // descriptors come from the source's defaults, key id and field name for both tables, which
    // are the same as in kBoth.
    for (const QString& table : {QStringLiteral("alpha"), QStringLiteral("beta")})
        ASSERT_EQ(Run({QStringLiteral("--add-table"), table}).Exit, 0);
    const TOutput out = Run();
    EXPECT_EQ(out.Exit, 0) << out.Out.toStdString() << out.Err.toStdString();
    EXPECT_TRUE(out.Out.endsWith(QStringLiteral("All 2 table(s) replicated.\n"))) << out.Out.toStdString();
    // The file was not only accepted: the three rows of alpha went through the descriptor that
    // --add-table wrote.
    EXPECT_EQ(FDest.Scalar(QStringLiteral("SELECT count(*) FROM alpha")).toInt(), 3);
}

// Start adds no folder after --help, so this also shows that help needs neither settings nor
// tables.
TEST_F(RunProgram, HelpSaysWhatTheProgramDoes) {
    const TOutput out = Run({QStringLiteral("--help")});
    EXPECT_EQ(out.Exit, 0);
    for (const QString& text :
         {QStringLiteral("--check"), QStringLiteral("--wait"), QStringLiteral("Exit status"),
          QStringLiteral("json.cfg"), QStringLiteral("Kolvane_client.ini")})
        EXPECT_TRUE(out.Out.contains(text)) << text.toStdString();
}

// ---- capture set-up: --prepare, --unprepare, --dry-run -----------------------------------------

// The schema of the source: every object's type, name and SQL.
QStringList Schema(const testsupport::TSqliteFile& aFile) {
    // The fixed order makes two snapshots comparable as lists. They cover tables, triggers and
    // columns, through the SQL text, but not the rows; a test that cares about data has to query
    // it as well.
    return aFile.Rows(QStringLiteral("SELECT type, name, sql FROM sqlite_master ORDER BY type, name"));
}

// Checks the printed statements first and then the triggers at work, since a trigger can be
// created without error and still do the wrong thing.
TEST_F(RunProgram, PrepareInstallsCaptureOnEveryTableAndPrintsEachStatement) {
    // beta lacks the control column: it is added, its rows unsent.
    FSource.Exec({QStringLiteral("CREATE TABLE gamma (id integer primary key, name text)"),
                  QStringLiteral("INSERT INTO gamma VALUES (1, 'g')")});
    // alpha already has ctrl and gamma lacks it, so one run covers a table that needs ALTER TABLE
    // and one that doesn't. beta is not listed and stays out of the count.
    WriteFile(QStringLiteral("json.cfg"),
              QStringLiteral(R"({"list_table":["alpha","gamma"],"import":[)"
                             R"({"teble_name":"alpha","pks":["id"],"fields":["name"]},)"
                             R"({"teble_name":"gamma","pks":["id"],"fields":["name"]}]})"));

    const TOutput out = Run({QStringLiteral("--prepare")});

    EXPECT_EQ(out.Exit, 0) << out.Out.toStdString() << out.Err.toStdString();
    EXPECT_TRUE(out.Err.isEmpty()) << out.Err.toStdString();
    // The headings and the closing count are written as SQL comments, so the output as a whole
    // reads as a script.
    for (const QString& text :
         {QStringLiteral("-- alpha: prepare\n"), QStringLiteral("-- gamma: prepare\n"),
          QStringLiteral("ALTER TABLE `gamma` ADD COLUMN `ctrl` INTEGER NOT NULL DEFAULT 0;\n"),
          QStringLiteral("CREATE TABLE IF NOT EXISTS kolvane_deleted (seq INTEGER PRIMARY KEY AUTOINCREMENT"),
          QStringLiteral("CREATE TRIGGER `kolvane_ai_alpha` AFTER INSERT ON `alpha`"),
          QStringLiteral("CREATE TRIGGER `kolvane_ad_gamma` AFTER DELETE ON `gamma`"),
          QStringLiteral("-- 2 of 2 table(s) prepared.\n")})
        EXPECT_TRUE(out.Out.contains(text)) << text.toStdString() << "\n" << out.Out.toStdString();
    // The log table is made once, before the first triggers that use it.
    EXPECT_EQ(out.Out.count(QStringLiteral("CREATE TABLE IF NOT EXISTS kolvane_deleted")), 1);

    // The row that was there before the column existed gets the default 0 and so counts as unsent.
    EXPECT_EQ(FSource.Scalar(QStringLiteral("SELECT ctrl FROM gamma")).toInt(), 0);
    // Setting ctrl itself must leave it at 1, or marking rows as sent would undo itself. Changing
    // the name of row 2 resets it to 0, and row 4 is inserted with 1 but becomes 0. Rows 1 and 3
    // keep their 1, which gives the list expected below.
    FSource.Exec({QStringLiteral("UPDATE alpha SET ctrl = 1"),
                  QStringLiteral("UPDATE alpha SET name = 'x' WHERE id = 2"),
                  QStringLiteral("INSERT INTO alpha VALUES (4, 'quatro', 1)"),
                  QStringLiteral("DELETE FROM gamma")});
    EXPECT_EQ(FSource.Rows(QStringLiteral("SELECT id, ctrl FROM alpha ORDER BY id")),
              (QStringList{QStringLiteral("1|1"), QStringLiteral("2|0"), QStringLiteral("3|1"),
                           QStringLiteral("4|0")}));
    // The deleted row is gone, so its key has to be in the log: the values are kept as a JSON
    // array of strings, here ["1"] for the integer id 1.
    EXPECT_EQ(FSource.Rows(QStringLiteral("SELECT table_name, key_values FROM kolvane_deleted")),
              (QStringList{QStringLiteral("gamma|[\"1\"]")}));

    // Again: the triggers are made anew, nothing else.
    const TOutput again = Run({QStringLiteral("--prepare")});
    EXPECT_EQ(again.Exit, 0) << again.Err.toStdString();
    // The column and the log table exist by now. Adding the column a second time would be an error
    // in SQLite, so a repeated --prepare has to look before it alters.
    EXPECT_FALSE(again.Out.contains(QStringLiteral("ALTER TABLE"))) << again.Out.toStdString();
    EXPECT_FALSE(again.Out.contains(QStringLiteral("CREATE TABLE"))) << again.Out.toStdString();
}

// --prepare has to come first, because only its triggers record deletes. The run after it brings
// the destination level with the source, so the deletes below concern rows that did arrive there.
TEST_F(RunProgram, DeletesAreSentFirstAndCountedBesideTheRows) {
    ASSERT_EQ(Run({QStringLiteral("--prepare")}).Exit, 0);
    ASSERT_EQ(Run().Exit, 0);
    FSource.Exec({QStringLiteral("DELETE FROM alpha WHERE id IN (1, 3)"),
                  QStringLiteral("UPDATE alpha SET name = 'dois!' WHERE id = 2")});

    const TOutput out = Run();

    EXPECT_EQ(out.Exit, 0) << out.Out.toStdString() << out.Err.toStdString();
    // indexOf gives -1 for a missing text, so the check below asks for a position of at least 0
    // and then for the rows' line to come later.
    const qsizetype deletes = out.Out.indexOf(QStringLiteral("[1/2] alpha: 2 delete(s) sent\n"));
    const qsizetype rows = out.Out.indexOf(QStringLiteral("[1/2] alpha: 1 packet(s), 1 row(s) sent\n"));
    EXPECT_TRUE(deletes >= 0 && rows > deletes) << out.Out.toStdString();
    // SummaryLine doesn't capture the Deletes column, so the line is matched here in full: 1
    // packet, 1 row and 2 deletes.
    EXPECT_TRUE(
        out.Out.contains(QRegularExpression(QStringLiteral(R"(^alpha +1 +1 +2 +\d+\.\d\d +\d+ +replicated$)"),
                                            QRegularExpression::MultilineOption)))
        << out.Out.toStdString();
    // Row 2 alone is left, with its new name: both deletes and the update reached the destination.
    EXPECT_EQ(FDest.Rows(QStringLiteral("SELECT id, name FROM alpha ORDER BY id")),
              QStringList{QStringLiteral("2|dois!")});
}

// Both directions are tried, each against a schema in which the real command would have something
// to change; otherwise an unchanged schema would prove nothing.
TEST_F(RunProgram, DryRunPrintsTheStatementsAndChangesNothing) {
    FSource.Exec({QStringLiteral("CREATE TABLE gamma (id integer primary key, name text)")});
    WriteFile(QStringLiteral("json.cfg"),
              QStringLiteral(R"({"list_table":["alpha","gamma"],"import":[)"
                             R"({"teble_name":"alpha","pks":["id"],"fields":["name"]},)"
                             R"({"teble_name":"gamma","pks":["id"],"fields":["name"]}]})"));
    // Taken after gamma is created, so the comparison below sees only what the program itself
    // does.
    const QStringList before = Schema(FSource);

    TOutput out = Run({QStringLiteral("--prepare"), QStringLiteral("--dry-run")});
    EXPECT_EQ(out.Exit, 0) << out.Out.toStdString() << out.Err.toStdString();
    EXPECT_TRUE(out.Out.contains(QStringLiteral("ALTER TABLE `gamma` ADD COLUMN"))) << out.Out.toStdString();
    EXPECT_TRUE(out.Out.contains(QStringLiteral("CREATE TRIGGER `kolvane_au_alpha`")))
        << out.Out.toStdString();
    EXPECT_TRUE(out.Out.contains(QStringLiteral("-- Dry run: nothing was changed (2 of 2 table(s) shown).")));
    EXPECT_EQ(Schema(FSource), before);

    // A real --prepare, so that the dry --unprepare has triggers and a log table to show.
    ASSERT_EQ(Run({QStringLiteral("--prepare")}).Exit, 0);
    const QStringList prepared = Schema(FSource);
    // The options come in the other order this time: --dry-run works before or after the command
    // it applies to.
    out = Run({QStringLiteral("--dry-run"), QStringLiteral("--unprepare")});
    EXPECT_EQ(out.Exit, 0) << out.Out.toStdString() << out.Err.toStdString();
    EXPECT_TRUE(out.Out.contains(QStringLiteral("DROP TRIGGER IF EXISTS `kolvane_ai_alpha`;")));
    // Shown for the whole list, the log table goes once, with the last table.
    EXPECT_EQ(out.Out.count(QStringLiteral("DROP TABLE kolvane_deleted;")), 1) << out.Out.toStdString();
    // The log table serves all tables, so its removal may be shown only after the heading of
    // gamma, the last in the list.
    EXPECT_GT(out.Out.indexOf(QStringLiteral("DROP TABLE kolvane_deleted;")),
              out.Out.indexOf(QStringLiteral("-- gamma: unprepare")));
    EXPECT_EQ(Schema(FSource), prepared);
}

// The log is given an entry first, so the test also shows that a log with content is removed.
TEST_F(RunProgram, UnprepareRemovesTheTriggersAndTheLogAndKeepsTheColumn) {
    ASSERT_EQ(Run({QStringLiteral("--prepare")}).Exit, 0);
    FSource.Exec({QStringLiteral("DELETE FROM beta WHERE id = 2")});
    // Row 2 of beta was marked as sent before capture existed; its delete is logged all the same.
    ASSERT_EQ(FSource.Scalar(QStringLiteral("SELECT count(*) FROM kolvane_deleted")).toInt(), 1);

    const TOutput out = Run({QStringLiteral("--unprepare")});
    EXPECT_EQ(out.Exit, 0) << out.Out.toStdString() << out.Err.toStdString();
    EXPECT_TRUE(out.Out.contains(QStringLiteral("-- 2 of 2 table(s) unprepared.")));
    EXPECT_EQ(FSource
                  .Scalar(QStringLiteral("SELECT count(*) FROM sqlite_master WHERE type = 'trigger' OR "
                                         "name = 'kolvane_deleted'"))
                  .toInt(),
              0);
    // With the insert trigger in place this row would have been reset to 0, as row 4 is in the
    // test of --prepare. Keeping its 1 shows that the trigger is gone, and that the statement
    // works at all shows that the column is still there.
    FSource.Exec({QStringLiteral("INSERT INTO alpha VALUES (9, 'nove', 1)")});
    EXPECT_EQ(FSource.Scalar(QStringLiteral("SELECT ctrl FROM alpha WHERE id = 9")).toInt(), 1);
    // Again: nothing left to do, no error.
    const TOutput again = Run({QStringLiteral("--unprepare")});
    EXPECT_EQ(again.Exit, 0) << again.Err.toStdString();
}

// The missing table comes first in the list, so alpha's triggers can exist only if the program
// went on after the failure.
TEST_F(RunProgram, PrepareOfATableTheSourceLacksFailsNamingItAndTheOthersGoOn) {
    WriteFile(QStringLiteral("json.cfg"),
              QStringLiteral(R"({"list_table":["missing_one","alpha"],"import":[)"
                             R"({"teble_name":"missing_one","pks":["id"],"fields":[]},)"
                             R"({"teble_name":"alpha","pks":["id"],"fields":["name"]}]})"));
    const TOutput out = Run({QStringLiteral("--prepare")});
    EXPECT_EQ(out.Exit, 1) << out.Out.toStdString();
    EXPECT_TRUE(out.Err.contains(QStringLiteral("Kolvane_run: Table missing_one does not exist in the source "
                                                "database")))
        << out.Err.toStdString();
    EXPECT_TRUE(out.Out.contains(QStringLiteral("-- 1 of 2 table(s) prepared."))) << out.Out.toStdString();
    // Three triggers, all for alpha: one each for insert, update and delete. The missing table
    // leaves none behind.
    EXPECT_EQ(
        FSource.Scalar(QStringLiteral("SELECT count(*) FROM sqlite_master WHERE type = 'trigger'")).toInt(),
        3);
}

// Bad combinations have to be refused before the source is touched, which the schema taken at the
// start and compared at the end shows for all the cases together.
TEST_F(RunProgram, CaptureOptionsThatDoNotGoTogetherExitWithTwo) {
    // Two commands that contradict each other, --dry-run with no command to show, and a command
    // beside --check.
    const QList<QStringList> cases = {
        {QStringLiteral("--prepare"), QStringLiteral("--unprepare")},
        {QStringLiteral("--dry-run")},
        {QStringLiteral("--prepare"), QStringLiteral("--check")},
    };
    const QStringList before = Schema(FSource);
    for (const QStringList& args : cases) {
        const TOutput out = Run(args);
        EXPECT_EQ(out.Exit, 2) << args.join(u' ').toStdString() << ": " << out.Err.toStdString();
        EXPECT_TRUE(out.Err.contains(QStringLiteral("see Kolvane_run --help"))) << out.Err.toStdString();
    }
    // A json.cfg listing a table without descriptor.
    WriteFile(QStringLiteral("json.cfg"), QStringLiteral(R"({"list_table":["alpha"],"import":[]})"));
    // Unlike a table the source lacks, which gives 1, a listed table without a descriptor is a
    // fault of json.cfg itself and gives 2.
    const TOutput out = Run({QStringLiteral("--prepare")});
    EXPECT_EQ(out.Exit, 2) << out.Err.toStdString();
    EXPECT_TRUE(out.Err.contains(QStringLiteral("table alpha of \"list_table\" has no descriptor")))
        << out.Err.toStdString();
    EXPECT_EQ(Schema(FSource), before);
}

// Apart from the options, the help has to say what --prepare adds to the source and what
// --unprepare leaves there, since both change a database the user owns.
TEST_F(RunProgram, HelpDescribesCaptureSetUp) {
    const TOutput out = Run({QStringLiteral("--help")});
    EXPECT_EQ(out.Exit, 0);
    for (const QString& text :
         {QStringLiteral("--prepare"), QStringLiteral("--unprepare"), QStringLiteral("--dry-run"),
          QStringLiteral("kolvane_deleted"), QStringLiteral("control column is kept")})
        EXPECT_TRUE(out.Out.contains(text)) << text.toStdString();
}

// Holds the folder's run lock as another run would.
class THeldLock {
public:
    // LOCK_NB makes a lock already held fail the check at once instead of blocking the test.
    explicit THeldLock(const QString& aFile) {
        // O_CLOEXEC matters here: an flock belongs to the open file and is shared by inherited
        // descriptors. If the program started by the test got a copy of this one, the lock would
        // outlive Release until that copy was closed too.
        FFd = ::open(QFile::encodeName(aFile).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        EXPECT_GE(FFd, 0);
        EXPECT_EQ(::flock(FFd, LOCK_EX | LOCK_NB), 0);
    }
    // Frees the lock even when an ASSERT ends the test early.
    ~THeldLock() { Release(); }
    // Closing the descriptor drops the lock; the file itself stays. Setting FFd to -1 makes a
    // second call harmless, as when the destructor follows an explicit Release, and keeps it from
    // closing a number since given to another file.
    void Release() {
        if (FFd >= 0)
            ::close(FFd);
        FFd = -1;
    }

private:
    // -1 while nothing is open.
    int FFd = -1;
};

// The same held lock is met twice: without --wait the program gives up with a status of its own,
// 3, and with --wait it stays until the lock is free.
TEST_F(RunProgram, ASecondRunOnTheSameFolderRefusesOrWaits) {
    // The name has to be that of the lock file the program uses in its folder; with another one
    // the two would never meet.
    THeldLock held(FDir.filePath(QStringLiteral("Kolvane_run.lock")));

    const TOutput refused = Run();
    EXPECT_EQ(refused.Exit, 3);
    EXPECT_TRUE(refused.Err.contains(QStringLiteral("another Kolvane_run is replicating from")))
        << refused.Err.toStdString();
    EXPECT_EQ(FSource.Scalar(QStringLiteral("SELECT count(*) FROM alpha WHERE ctrl = 1")).toInt(), 0)
        << "nothing sent";
    EXPECT_EQ(FDest.Scalar(QStringLiteral("SELECT count(*) FROM alpha")).toInt(), 0);

    // --wait: the run says it waits, and replicates once the first one ends.
    QProcess waiting;
    // Start instead of Run, since Run would block until the program ends, and it can't end while
    // this test holds the lock.
    Start(waiting, {QStringLiteral("--wait")});
    // Collected over several reads, because the message may arrive in pieces. The loop ends with
    // the text, at the deadline or when a wait brings no output, and the ASSERT after it decides.
    QByteArray seen;
    const QDeadlineTimer deadline(60000);
    while (!seen.contains("waiting for it to end") && !deadline.hasExpired() &&
           waiting.waitForReadyRead(1000))
        seen += waiting.readAllStandardOutput();
    ASSERT_TRUE(seen.contains("waiting for it to end")) << seen.toStdString();
    // Read while the lock is still held; after Release the program may send at any moment.
    EXPECT_EQ(FSource.Scalar(QStringLiteral("SELECT count(*) FROM alpha WHERE ctrl = 1")).toInt(), 0)
        << "it waits";
    held.Release();
    // Holds only the output that came after the reads above.
    const TOutput done = Finish(waiting);
    EXPECT_EQ(done.Exit, 0) << done.Out.toStdString() << done.Err.toStdString();
    EXPECT_EQ(FSource.Scalar(QStringLiteral("SELECT count(*) FROM alpha WHERE ctrl = 1")).toInt(), 3);
}

TEST_F(RunProgram, OnATerminalEachTableShowsABarRedrawnInPlace) {
    // In this process, as a terminal would get it.
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    ASSERT_TRUE(out && err);
    // The prefix is needed: inside this test the bare name RunProgram means the fixture class. The
    // last argument says that the output is a terminal, which a temporary file would not be taken
    // for by itself.
    const int status = client::RunProgram({FDir.path()}, out, err, true);
    TAppPaths::SetProgramFile(QString());
    QFile text;
    ASSERT_TRUE(text.open(out, QIODevice::ReadOnly));
    // The stream is still positioned where the program stopped writing, so reading has to start
    // over from the beginning.
    text.seek(0);
    const QString shown = QString::fromUtf8(text.readAll());
    // QFile doesn't own a FILE* it was opened on, so both streams are closed here, after the text
    // has been read.
    std::fclose(out);
    std::fclose(err);

    EXPECT_EQ(status, 0) << shown.toStdString();
    // The bar fills as packets are accepted, against the rows unsent when the table began.
    EXPECT_TRUE(
        shown.contains(QStringLiteral("\r\033[K[1/2] alpha [#############       ] 2/3 rows, 1 packets")))
        << shown.toStdString();
    // The bar has 20 cells. With 2 of 3 rows it fills 2 * 20 / 3 = 13 of them, as expected above,
    // and with 3 of 3 all 20.
    EXPECT_TRUE(
        shown.contains(QStringLiteral("\r\033[K[1/2] alpha [####################] 3/3 rows, 2 packets")));
    // Then the line is cleared and the table's result written for good.
    EXPECT_TRUE(shown.contains(QStringLiteral("\r\033[K[1/2] alpha: replicated, 3 row(s) in 2 packet(s), ")));
    EXPECT_FALSE(shown.contains(QStringLiteral("packet(s) sent"))) << "no log lines on a terminal";
}

// Feeds made-up results to RunSummary, so the layout and the arithmetic are checked exactly,
// without the timing of a real run.
TEST(RunSummary, LinesLineUpUnderTheHeading) {
    std::vector<TTableResult> tables(2);
    tables[0].Table = QStringLiteral("clientes");
    tables[0].Packets = 2;
    tables[0].Rows = 300;
    tables[0].Deletes = 12;
    tables[0].Seconds = 1.5;
    tables[0].Outcome = TTableOutcome::toReplicated;
    // The counts and the time are left at their defaults, which the expected line shows as zeros.
    tables[1].Table = QStringLiteral("t");
    tables[1].Outcome = TTableOutcome::toRefused;
    tables[1].Message = QStringLiteral("keys do not identify rows");
    // 300 rows in 1.50 seconds give 200 rows/s. The refused table took 0.00 seconds and shows 0,
    // so the rate must not come from a division by zero. Its message follows the outcome after a
    // colon, and the Total line adds up the columns and has no result.
    EXPECT_EQ(RunSummary(tables),
              QStringLiteral("Table     Packets        Rows  Deletes   Seconds    Rows/s  Result\n"
                             "clientes        2         300       12      1.50       200  replicated\n"
                             "t               0           0        0      0.00         0  refused: keys do "
                             "not identify rows\n"
                             "Total           2         300       12      1.50       200\n"));
}

} // namespace
