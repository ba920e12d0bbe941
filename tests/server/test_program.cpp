// The real Kolvane_srv program, copied into a temporary folder with its own settings file.

#include "common/core/u_Consts.h"
#include "common/database/db_connection.h"
#include "common/dataset/dataset.h"
#include "common/dataset/dataset_stream.h"
#include "common/json/json.h"
#include "common/u_ParamsDB/u_ParamsDB.h"
#include "server/server_program.h"
#include "tests/support/http_client.h"
#include "tests/support/https_client.h"
#include "tests/support/loopback.h"
#include "tests/support/testdb.h"
#include "tests/support/tls_certificates.h"
#include "tests/support/wait.h"

#include <QFile>
#include <QSqlQuery>
#include <QStringList>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

using namespace kolvane;
using namespace kolvane::test;
using namespace std::chrono_literals;

namespace {

constexpr unsigned short kPort = 9095;

// What the program's standard input is.
enum class TInput {
    Pipe,     // written by the test, no terminal
    Closed,   // a pipe closed at once
    Terminal, // a pseudo-terminal written by the test, as an operator's console
};

// A started program with a pipe on its standard output (standard error joins it) and aInput on
// its standard input. Ended by its PID when the test is over.
class TChild {
public:
    TChild(const std::string& aProgram, bool aCloseInput)
        : TChild(aProgram, aCloseInput ? TInput::Closed : TInput::Pipe) {}
    TChild(const std::string& aProgram, TInput aInput, const std::vector<std::string>& aArgs = {}) {
        int in[2], out[2];
        if (pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        if (aInput == TInput::Terminal) {
            const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
            if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
                throw std::runtime_error("no pseudo-terminal");
            const int slave = ::open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
            if (slave < 0)
                throw std::runtime_error("cannot open the pseudo-terminal");
            in[0] = slave;
            in[1] = master;
        } else if (pipe2(in, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe failed");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, out[1], 2);
        std::vector<char*> argv{const_cast<char*>(aProgram.c_str())};
        for (const std::string& arg : aArgs)
            argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        const int rc = posix_spawn(&FPid, aProgram.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        FOut = out[0];
        FIn = in[1];
        if (rc != 0) {
            FPid = -1;
            throw std::runtime_error("cannot start " + aProgram);
        }
        if (aInput == TInput::Closed)
            CloseInput();
    }

    ~TChild() {
        if (FPid > 0 && !FExited) {
            ::kill(FPid, SIGKILL);
            ::waitpid(FPid, nullptr, 0);
        }
        if (FIn >= 0)
            ::close(FIn);
        ::close(FOut);
    }

    void CloseInput() {
        ::close(FIn);
        FIn = -1;
    }

    void WriteInput(const std::string& aText) {
        ASSERT_EQ(::write(FIn, aText.data(), aText.size()), ssize_t(aText.size()));
    }

    // The next line of standard output, without its line end; nullopt on end or time-out.
    std::optional<std::string> ReadLine(std::chrono::milliseconds aTimeout) {
        const auto deadline = std::chrono::steady_clock::now() + aTimeout;
        for (;;) {
            if (const std::size_t nl = FBuffer.find('\n'); nl != std::string::npos) {
                std::string line = FBuffer.substr(0, nl);
                FBuffer.erase(0, nl + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left <= 0ms)
                return std::nullopt;
            pollfd p{FOut, POLLIN, 0};
            if (::poll(&p, 1, int(left.count())) <= 0)
                continue;
            char chunk[1024];
            const ssize_t n = ::read(FOut, chunk, sizeof chunk);
            if (n <= 0)
                return std::nullopt;
            FBuffer.append(chunk, std::size_t(n));
        }
    }

    // Exit code once the program ended by itself; nullopt while it still runs at the time-out.
    std::optional<int> WaitExit(std::chrono::milliseconds aTimeout) {
        const auto deadline = std::chrono::steady_clock::now() + aTimeout;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            const pid_t r = ::waitpid(FPid, &status, WNOHANG);
            if (r == FPid) {
                FExited = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(20ms);
        }
        return std::nullopt;
    }

    bool Running() {
        int status = 0;
        const pid_t r = ::waitpid(FPid, &status, WNOHANG);
        if (r == FPid)
            FExited = true;
        return r == 0;
    }

    pid_t Pid() const { return FPid; }

    // True once the program sits in a read of its standard input, as it does while it waits for
    // Enter; false when it ended or was still elsewhere once aTimeout passed.
    bool WaitReadingInput(std::chrono::milliseconds aTimeout) {
        const std::string path = "/proc/" + std::to_string(FPid) + "/syscall";
        bool ended = false;
        const bool reading = testsupport::Eventually(
            [&] {
                ended = !Running();
                // "<number> <first argument> ..." while blocked in a system call, "running" otherwise.
                std::ifstream file(path);
                long number = -1;
                std::string fd;
                return ended || ((file >> number >> fd) && number == SYS_read && fd == "0x0");
            },
            aTimeout);
        return reading && !ended;
    }

    void Terminate() {
        ::kill(FPid, SIGTERM);
        WaitExit(30s);
    }

private:
    pid_t FPid = -1;
    int FIn = -1;
    int FOut = -1;
    bool FExited = false;
    std::string FBuffer;
};

// The program copied (not linked: it finds its settings beside its own file) into a fresh folder.
std::string InstallProgram(const QTemporaryDir& aDir, const std::optional<QByteArray>& aIni) {
    const QString program = aDir.filePath(QStringLiteral("Kolvane_srv"));
    if (!QFile::copy(QStringLiteral(KOLVANE_SRV_PATH), program))
        throw std::runtime_error("cannot copy the program");
    QFile::setPermissions(program, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    if (aIni) {
        QFile ini(aDir.filePath(QStringLiteral("Kolvane_srv.ini")));
        if (!ini.open(QIODevice::WriteOnly) || ini.write(*aIni) != aIni->size())
            throw std::runtime_error("cannot write the settings file");
    }
    return program.toStdString();
}

// Holds 0.0.0.0:9095 so that the program cannot bind it.
class TPortBlocker {
public:
    TPortBlocker() {
        FSocket = ::socket(AF_INET, SOCK_STREAM, 0);
        // Connections the server closed itself (e.g. after a 401) leave the port in TIME_WAIT for a
        // while; that is no listener, and the program's own bind allows it too.
        const int on = 1;
        ::setsockopt(FSocket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(kPort);
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        Bound = ::bind(FSocket, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(FSocket, 1) == 0;
        Error = Bound ? 0 : errno;
    }
    ~TPortBlocker() { ::close(FSocket); }
    // The port is busy while this lives: held here, or already listened on by another program.
    bool Busy() const { return Bound || Error == EADDRINUSE; }
    bool Bound = false;
    int Error = 0;

private:
    int FSocket = -1;
};

// The program can only listen on its fixed port; another program there (scripts/demo's server, a
// second test run) would answer in its place, so the test stops at once and names the port.
::testing::AssertionResult ProgramPortFree() {
    const TPortBlocker probe;
    if (probe.Bound)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "port " << kPort << " is in use by another program (errno " << probe.Error
           << "); Kolvane_srv listens there. Stop that program (scripts/demo's server?) and run again";
}

const std::string kListeningLine = "Servidor ativo 0.0.0.0:9095 - " + BuildDescription().toStdString();

// The program's lines up to and including the first that contains aText, each waited for with its
// own deadline; the lines read when none did, and "<none>" where the output ended.
std::vector<std::string> LinesUntil(TChild& aChild, const std::string& aText) {
    std::vector<std::string> lines;
    while (lines.empty() || lines.back().find(aText) == std::string::npos) {
        lines.push_back(aChild.ReadLine(30s).value_or("<none>"));
        if (lines.back() == "<none>")
            break;
    }
    return lines;
}

} // namespace

TEST(Program, ListensOnItsPortWithTheCredentialsOfItsSettingsFile) {
    struct TCase {
        const char* Name;
        std::optional<QByteArray> Ini;
        std::string Accepted, Refused;
    } cases[] = {
        {"settings file beside the program", "[srv]\nUser=operator\nPass=op:pw\n", "operator:op:pw",
         "qorvu:qorvu"},
        {"no settings file", std::nullopt, "qorvu:qorvu", "operator:op:pw"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_TRUE(ProgramPortFree());
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        TChild child(InstallProgram(dir, c.Ini), false);
        ASSERT_EQ(child.ReadLine(60s).value_or("<no console line>"), kListeningLine);

        const THttpReply probe =
            Exchange(kPort, "GET", "/checkrequest",
                     {{"Authorization", BasicCredential(c.Accepted)}, {"x-request", "x"}});
        EXPECT_EQ(probe.Status, 200);
        EXPECT_EQ(probe.Header("Content-Type"), "application/json");
        EXPECT_EQ(probe.Body,
                  "{\"can_header\":true,\"ide\":\"" + IdeName().toStdString() + "\",\"can_delete\":true}");

        const THttpReply refused =
            Exchange(kPort, "GET", "/checkrequest", {{"Authorization", BasicCredential(c.Refused)}});
        EXPECT_EQ(refused.Status, 401);
        EXPECT_EQ(refused.Body, "Unauthorized");

        // A database route answers a result reply, never an HTTP error.
        const THttpReply test = Exchange(kPort, "POST", "/testedb",
                                         {{"Authorization", BasicCredential(c.Accepted)}}, std::string());
        EXPECT_EQ(test.Status, 200);
        EXPECT_EQ(test.Body.rfind("{\"success\":false,\"message\":\"", 0), 0u) << test.Body;

        const THttpReply page = Exchange(kPort, "GET", "/");
        EXPECT_EQ(page.Status, 200);
        EXPECT_EQ(page.Body.rfind("<h2>Servidor Kolvane Ativo! - ", 0), 0u) << page.Body;

        EXPECT_TRUE(child.Running());
        child.Terminate();
    }
}

// A line is one line whatever the request carried: a user name or a database message cannot start a
// forged line of its own, and a long message is cut.
TEST(AccessLog, OutsideTextStaysOnItsLine) {
    kolvane::server::TAccessRecord record;
    record.Peer = QStringLiteral("10.0.0.9");
    record.Method = "POST";
    record.Path = "/replicate";
    record.Status = 200;
    record.Milliseconds = 12;
    record.BytesIn = 345;
    record.BytesOut = 48;
    record.Note.User = QStringLiteral("op\n2026-12-15T00:00:00.000Z 1.2.3.4 admin GET / status=200");
    record.Note.Table = QStringLiteral("notas");
    record.Note.Rows = 500;
    record.Note.Failure = QStringLiteral("duplicate key\r\n") + QString(2000, u'x');
    const QDateTime time(QDate(2026, 12, 15), QTime(2, 3, 4, 5), Qt::UTC);
    const std::string plain = kolvane::server::AccessLine(record, time, false);
    EXPECT_EQ(plain.find('\n'), std::string::npos);
    EXPECT_EQ(plain.find('\r'), std::string::npos);
    EXPECT_EQ(plain.rfind("2026-12-15T02:03:04.005Z 10.0.0.9 op?2026-12-15T00:00:00.000Z", 0), 0u) << plain;
    EXPECT_NE(plain.find(" status=200 ms=12 in=345 out=48 table=notas rows=500 failed: duplicate key??xxx"),
              std::string::npos)
        << plain;
    EXPECT_LT(plain.size(), 800u);

    const std::string json = kolvane::server::AccessLine(record, time, true);
    EXPECT_EQ(json.find('\n'), std::string::npos);
    TJsonObject parsed;
    parsed.Parse(QString::fromStdString(json));
    EXPECT_EQ(parsed.Member(QStringLiteral("table"))->AsString(), QStringLiteral("notas"));
    EXPECT_EQ(parsed.Member(QStringLiteral("rows"))->AsInteger(), 500);
    EXPECT_EQ(parsed.Member(QStringLiteral("status"))->AsInteger(), 200);
    EXPECT_EQ(parsed.Member(QStringLiteral("time"))->AsString(), QStringLiteral("2026-12-15T02:03:04.005Z"));
    EXPECT_EQ(parsed.Member(QStringLiteral("waited")), nullptr) << "a packet that did not reach its turn";
}

// How long a packet waited for its turn at its destination follows its rows, in both forms.
TEST(AccessLog, APacketsWaitForItsTurnIsWritten) {
    kolvane::server::TAccessRecord record;
    record.Peer = QStringLiteral("10.0.0.9");
    record.Method = "POST";
    record.Path = "/replicate";
    record.Status = 200;
    record.Note.User = QStringLiteral("op");
    record.Note.Table = QStringLiteral("notas");
    record.Note.Rows = 500;
    record.Note.WaitedMs = 1234;
    const QDateTime time(QDate(2026, 12, 15), QTime(2, 3, 4, 5), Qt::UTC);
    EXPECT_EQ(kolvane::server::AccessLine(record, time, false),
              "2026-12-15T02:03:04.005Z 10.0.0.9 op POST /replicate status=200 ms=0 in=0 out=0 table=notas "
              "rows=500 "
              "waited=1234");
    TJsonObject parsed;
    parsed.Parse(QString::fromStdString(kolvane::server::AccessLine(record, time, true)));
    EXPECT_EQ(parsed.Member(QStringLiteral("waited"))->AsInteger(), 1234);
}

// Every request gets one line: who, what, how it ended and why not; a refused login and a packet that
// failed say so. No line holds the password, a destination's credentials or a row's value.
TEST(Program, EveryRequestWritesOneLineWithoutSecrets) {
    for (const char* format : {"plain", "json"}) {
        SCOPED_TRACE(format);
        ASSERT_TRUE(ProgramPortFree());
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        const QByteArray ini = "[srv]\nUser=operator\nPass=s3cr3t-pw\nLogFormat=" + QByteArray(format) + "\n";
        TChild child(InstallProgram(dir, ini), false);
        ASSERT_EQ(child.ReadLine(60s).value_or("<none>"), kListeningLine);
        const std::vector<std::string> start = LinesUntil(child, "settings=");
        EXPECT_EQ(start.back().rfind("settings=" + dir.filePath("Kolvane_srv.ini").toStdString() +
                                         " http allowlist=off ",
                                     0),
                  0u)
            << start.back();

        EXPECT_EQ(Exchange(kPort, "GET", "/").Status, 200);
        EXPECT_EQ(
            Exchange(kPort, "GET", "/checkrequest", {{"Authorization", BasicCredential("operator:wrong-pw")}})
                .Status,
            401);
        // A packet whose destination and row values must not reach the log.
        const std::string packet =
            R"({"params":{"Sgdb":5,"Database":"/nonexistent/db-pw.sqlite","Password":"dest-secret-pw"},)"
            R"("headers":{"teble_name":"notas","pks":["id"],"fields":["v"]},)"
            R"("structure":[{"name":"id","type":3},{"name":"v","type":1,"size":20}],)"
            R"("data":[{"id":1,"v":"row-secret-value"}]})";
        const THttpReply failed = Exchange(kPort, "POST", "/replicate",
                                           {{"Authorization", BasicCredential("operator:s3cr3t-pw")},
                                            {"Content-Type", "application/octet-stream"}},
                                           packet);
        EXPECT_EQ(failed.Status, 200);
        EXPECT_EQ(failed.Body.rfind("{\"success\":false", 0), 0u) << failed.Body;

        // Each request came on its own connection, whose line may overtake another's: the three lines
        // are told apart by what they hold (the JSON form writes "/" as "\/").
        std::vector<std::string> lines;
        for (int i = 0; i < 3; ++i)
            lines.push_back(child.ReadLine(30s).value_or("<none>"));
        const auto lineWith = [&](const std::string& aText) {
            const auto found = std::find_if(lines.begin(), lines.end(), [&](const std::string& aLine) {
                return aLine.find(aText) != std::string::npos;
            });
            return std::vector<std::string>{found == lines.end() ? "<none>" : *found};
        };
        const std::vector<std::string> refused = lineWith("checkrequest");
        const std::vector<std::string> replicate = lineWith("replicate");
        const std::vector<std::string> page =
            lineWith(format == std::string("json") ? "\"path\":\"\\/\"" : "GET / ");
        const std::string json = format == std::string("json") ? "\"" : "";
        const auto has = [](const std::string& aLine, const std::string& aText) {
            return aLine.find(aText) != std::string::npos;
        };
        if (json.empty()) {
            EXPECT_TRUE(has(page.back(), " 127.0.0.1 - GET / status=200 ")) << page.back();
            EXPECT_TRUE(has(refused.back(), " 127.0.0.1 operator GET /checkrequest status=401 "))
                << refused.back();
            EXPECT_TRUE(has(refused.back(), " failed: login refused")) << refused.back();
            EXPECT_TRUE(has(replicate.back(), " operator POST /replicate status=200 ")) << replicate.back();
            EXPECT_TRUE(has(replicate.back(), " failed: ")) << replicate.back();
        } else {
            EXPECT_TRUE(has(page.back(), R"("peer":"127.0.0.1")")) << page.back();
            EXPECT_TRUE(has(refused.back(), R"("user":"operator")")) << refused.back();
            EXPECT_TRUE(has(refused.back(), R"("status":401)")) << refused.back();
            EXPECT_TRUE(has(refused.back(), R"("failure":"login refused")")) << refused.back();
            TJsonObject line;
            line.Parse(QString::fromStdString(replicate.back()));
            EXPECT_EQ(line.Member(QStringLiteral("path"))->AsString(), QStringLiteral("/replicate"));
            EXPECT_TRUE(has(replicate.back(), R"("failure":)")) << replicate.back();
        }
        child.Terminate();
        std::vector<std::string> all = start;
        all.insert(all.end(), lines.begin(), lines.end());
        for (const std::string& line : all)
            for (const char* secret : {"s3cr3t-pw", "wrong-pw", "dest-secret-pw", "row-secret-value"})
                EXPECT_FALSE(has(line, secret)) << line;
    }
}

TEST(Program, StopSignalEndsTheProgramAfterAFirebirdConnection) {
    // The Firebird client library installs signal handlers of its own on first use.
    const auto db = testsupport::TestDb(testsupport::TTestServer::FB);
    ASSERT_TRUE(db);
    ASSERT_TRUE(ProgramPortFree());
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    TChild child(InstallProgram(dir, std::nullopt), false);
    ASSERT_EQ(child.ReadLine(60s).value_or("<none>"), kListeningLine);
    EXPECT_EQ(child.ReadLine(30s).value_or("<none>"),
              "settings=none (built-in login) http allowlist=off MaxRows=200000 MaxCells=2000000 "
              "MaxConnections=256 MaxUnauthenticated=64 HeaderTimeout=15s BodyTimeout=900s StopTimeout=10s "
              "log=plain ConnectionsPerDestination=4");

    const std::string params = testsupport::TestParams(*db)->toJson()->Stringify().toStdString();
    const THttpReply test =
        Exchange(kPort, "POST", "/testedb", {{"Authorization", BasicCredential("qorvu:qorvu")}}, params);
    EXPECT_EQ(test.Body, "{\"success\":true,\"message\":\"Teste de conex\\u00e3o ok!\"}");

    for (int signal : {SIGTERM, SIGINT}) {
        if (!child.Running())
            break;
        ::kill(child.Pid(), signal);
        EXPECT_EQ(LinesUntil(child, "Servidor parado").back(),
                  "Servidor parado (sinal " + std::to_string(signal) + ")");
        EXPECT_EQ(child.WaitExit(30s), std::optional<int>(0)) << "signal " << signal;
    }
}

// A stop signal lets a request already begun be answered (within StopTimeout), closes connections
// between requests at once and takes no new ones; what outlives the stop time is cut and said so.
// The stop line is the last line and never shares a line with a request's.
TEST(Program, StopSignalAnswersRequestsBegunAndSaysWhatItCut) {
    const auto db = testsupport::TestDb(testsupport::TTestServer::PG);
    ASSERT_TRUE(db);
    const std::string params = testsupport::TestParams(*db)->toJson()->Stringify().toStdString();
    const std::string credential = BasicCredential("operator:s3cr3t-pw");
    // The header asks to continue: the interim answer shows the request begun before its body is sent.
    const std::string request =
        BuildRequest("POST", "/testedb", {{"Authorization", credential}, {"Expect", "100-continue"}}, params);
    const std::string head = request.substr(0, request.find("\r\n\r\n") + 4);
    const std::string body = request.substr(head.size());

    for (const bool completed : {true, false}) {
        SCOPED_TRACE(completed ? "completed within the stop time" : "cut at the stop time");
        ASSERT_TRUE(ProgramPortFree());
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        TChild child(InstallProgram(dir, "[srv]\nUser=operator\nPass=s3cr3t-pw\nStopTimeout=" +
                                             QByteArray(completed ? "30" : "1") + "\n"),
                     false);
        ASSERT_EQ(child.ReadLine(60s).value_or("<none>"), kListeningLine);
        LinesUntil(child, "settings=");

        THttpConnection idle(kPort);
        ASSERT_TRUE(idle.Send(BuildRequest("GET", "/")));
        ASSERT_TRUE(idle.Read().has_value());
        THttpConnection busy(kPort, 30s);
        ASSERT_TRUE(busy.Send(head));
        const std::optional<THttpReply> proceed = busy.Read(true);
        ASSERT_TRUE(proceed.has_value());
        ASSERT_EQ(proceed->Status, 100);

        ::kill(child.Pid(), SIGTERM);
        EXPECT_TRUE(idle.WaitClosed());
        // Once nothing is accepted any more the stop is under way.
        const auto refused = [] {
            try {
                return Exchange(kPort, "GET", "/").Status == 0;
            } catch (const std::exception&) {
                return true; // the connection itself was refused
            }
        };
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (!refused() && std::chrono::steady_clock::now() < until) {
        }
        ASSERT_TRUE(refused());

        std::vector<std::string> last;
        if (completed) {
            ASSERT_TRUE(busy.Send(body));
            const std::optional<THttpReply> reply = busy.Read();
            ASSERT_TRUE(reply.has_value());
            EXPECT_EQ(reply->Body, "{\"success\":true,\"message\":\"Teste de conex\\u00e3o ok!\"}");
            EXPECT_EQ(reply->Header("Connection"), "close");
            last = LinesUntil(child, "Servidor parado");
            ASSERT_GE(last.size(), 2u);
            EXPECT_NE(last[last.size() - 2].find(" operator POST /testedb status=200 "), std::string::npos)
                << last[last.size() - 2];
        } else {
            last = LinesUntil(child, "Servidor parado");
            ASSERT_GE(last.size(), 2u);
            EXPECT_EQ(last[last.size() - 2],
                      "Parada: 1 pedido(s) sem resposta após 1 s; seus pacotes são desfeitos");
            EXPECT_TRUE(busy.WaitClosed());
        }
        EXPECT_EQ(last.back(), "Servidor parado (sinal 15)");
        EXPECT_EQ(child.WaitExit(30s), std::optional<int>(0));
        EXPECT_FALSE(child.ReadLine(1s).has_value());
    }
}

// A start failure exits 1 at once for a service manager or a script; an operator at a console
// reads the line first and ends it with Enter.
TEST(Program, PortInUseWritesTheErrorAndExitsWithOneWaitingForEnterOnlyAtAConsole) {
    TPortBlocker blocker;
    ASSERT_TRUE(blocker.Busy()) << "cannot make port " << kPort << " busy: errno " << blocker.Error;
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string program = InstallProgram(dir, std::nullopt);

    for (const auto& [input, name] : {std::pair{TInput::Closed, "standard input closed"},
                                      std::pair{TInput::Pipe, "standard input a pipe, nothing written"}}) {
        SCOPED_TRACE(name);
        TChild child(program, input);
        EXPECT_EQ(child.ReadLine(60s).value_or("<none>"), "EBindError: Address already in use");
        EXPECT_EQ(child.WaitExit(60s), std::optional<int>(1));
    }
    {
        SCOPED_TRACE("operator at a console presses Enter");
        TChild child(program, TInput::Terminal);
        EXPECT_EQ(child.ReadLine(60s).value_or("<none>"), "EBindError: Address already in use");
        EXPECT_TRUE(child.WaitReadingInput(60s)) << "did not wait for Enter";
        child.WriteInput("\n");
        EXPECT_EQ(child.WaitExit(60s), std::optional<int>(1));
    }
}

// --help and --version answer and exit without starting; any other argument is refused.
TEST(Program, HelpAndVersionAnswerAndOtherArgumentsAreRefused) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string program = InstallProgram(dir, std::nullopt);
    const struct {
        std::vector<std::string> Args;
        std::string FirstLine;
        int Exit;
    } cases[] = {
        {{"--help"}, "Usage: Kolvane_srv [--help | --version]", 0},
        {{"-h"}, "Usage: Kolvane_srv [--help | --version]", 0},
        {{"--version"}, "Kolvane_srv " + BuildDescription().toStdString(), 0},
        {{"--port=1"}, "Kolvane_srv: unknown argument '--port=1' (see --help)", 2},
        {{"--help", "extra"}, "Kolvane_srv: unknown argument '--help' (see --help)", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Args.front());
        TChild child(program, TInput::Closed, c.Args);
        EXPECT_EQ(child.ReadLine(60s).value_or("<none>"), c.FirstLine);
        EXPECT_EQ(child.WaitExit(60s), std::optional<int>(c.Exit));
    }
}

TEST(Program, StartClearsTheDatabaseClientCredentialVariablesFirst) {
    TPortBlocker blocker; // the start then fails and returns instead of serving
    ASSERT_TRUE(blocker.Busy()) << "cannot make port " << kPort << " busy: errno " << blocker.Error;
    const QStringList names = ClientCredentialVariables();
    for (const char* name : {"PGPASSWORD", "PGPASSFILE", "ISC_USER", "ISC_PASSWORD", "MYSQL_PWD"})
        EXPECT_TRUE(names.contains(QString::fromLatin1(name))) << name;
    for (const QString& name : names)
        setenv(name.toLatin1().constData(), "leak", 1);
    setenv("KOLVANE_UNRELATED", "stays", 1);

    std::istringstream input; // end of input counts as Enter
    std::ostringstream output;
    EXPECT_EQ(server::RunServerProgram(input, output, true), 1);
    EXPECT_EQ(output.str(), "EBindError: Address already in use\n");
    for (const QString& name : names)
        EXPECT_EQ(getenv(name.toLatin1().constData()), nullptr) << name.toStdString();
    EXPECT_STREQ(getenv("KOLVANE_UNRELATED"), "stays");
    unsetenv("KOLVANE_UNRELATED");
}

TEST(Program, CertificateSettingsServeHttpsAndSayFromWhichCertificate) {
    ASSERT_TRUE(ProgramPortFree());
    testsupport::TTestCertificates certs;
    ASSERT_TRUE(certs.Valid());
    const QByteArray ini =
        "[srv]\nCertFile=" + certs.ChainFile().toUtf8() + "\nKeyFile=" + certs.KeyFile().toUtf8() + "\n";
    {
        SCOPED_TRACE("key only its owner can read");
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        TChild child(InstallProgram(dir, ini), false);
        EXPECT_EQ(child.ReadLine(60s).value_or("<none>"), kListeningLine);
        EXPECT_EQ(child.ReadLine(60s).value_or("<none>"),
                  "HTTPS ativo com o certificado " + certs.ChainFile().toStdString());
        const TCurlReply reply = CurlGet("https://127.0.0.1:" + std::to_string(kPort) + "/", certs.CaFile());
        EXPECT_EQ(reply.Body.rfind("<h2>Servidor Kolvane Ativo! - ", 0), 0u) << reply.Error << reply.Body;
        child.Terminate();
    }
    {
        SCOPED_TRACE("key others can read");
        ASSERT_TRUE(
            QFile::setPermissions(certs.KeyFile(), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther));
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        TChild child(InstallProgram(dir, ini), true);
        EXPECT_EQ(
            child.ReadLine(60s).value_or("<none>"),
            "ETlsError: The private key file " + certs.KeyFile().toStdString() +
                " can be read by others than its owner (mode 0604): allow only its owner, e.g. chmod 600");
        EXPECT_EQ(child.WaitExit(60s), std::optional<int>(1));
    }
}

// Settings it cannot use stop the start with one line and status 1, before anything listens: a
// damaged file never passes for one that sets nothing (the built-in login, no allowlist).
TEST(Program, SettingsThatCannotBeUsedStopTheStartNamingTheCause) {
    QByteArray utf16;
    for (char c : QByteArray("[srv]\nUser=op\nPass=pw\n"))
        utf16 += QByteArray(1, c) + '\0';
    struct TCase {
        QByteArray Ini;
        std::string Line; // its start, after the settings file's path where one is named
    } cases[] = {
        {"[allow]\nHosts=10.0.0.5:5432, db:port\n",
         "Exception: Settings section \"allow\", key \"Hosts\": cannot use \"db:port\": the port must be a "
         "number from 1 to 65535"},
        {"\xFF\xFE" + utf16, "\": it holds a NUL byte at offset 3 (saved as UTF-16? it must be UTF-8 text)"},
        {"[srv\nUser=op\nPass=pw\n",
         "\": line 1 (\"[srv\") is neither a [section], a key=value nor a comment"},
        {"[srv]\nUser=op\nPass=pw\nHeaderTimeout=abc\n",
         "Exception: Invalid HeaderTimeout \"abc\" in section [srv]: a whole number from 1 to 3600 is "
         "expected"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Ini.toStdString());
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        TChild child(InstallProgram(dir, c.Ini), true);
        const std::string line = child.ReadLine(60s).value_or("<none>");
        if (c.Line.starts_with("Exception"))
            EXPECT_EQ(line, c.Line);
        else
            EXPECT_EQ(line, "Exception: Cannot read settings file \"" +
                                dir.filePath(QStringLiteral("Kolvane_srv.ini")).toStdString() + c.Line);
        EXPECT_EQ(child.WaitExit(60s), std::optional<int>(1));
    }
}

// Two servers in front of one PostgreSQL database, as behind a load balancer, keep one table's
// packets apart: while the first server's packet is inside its transaction, the second server's
// packet for the same table waits in the database and writes nothing.
TEST(Program, TwoServersOnOnePostgreSQLDatabaseKeepATablesPacketsApart) {
    const auto db = testsupport::TestDb(testsupport::TTestServer::PG);
    ASSERT_TRUE(db);
    testsupport::TTestConnection setup(*db);
    const QString table = QStringLiteral("two_servers_%1").arg(::getpid());
    setup.Exec({"DROP TABLE IF EXISTS " + table,
                "CREATE TABLE " + table + " (id INTEGER PRIMARY KEY, name VARCHAR(20))",
                "INSERT INTO " + table + " VALUES (1, 'seed')"});
    struct TDrop {
        testsupport::TTestConnection& Setup;
        QString Table;
        ~TDrop() { Setup.Exec({"DROP TABLE IF EXISTS " + Table}); }
    } drop{setup, table};

    const auto start = [](const QTemporaryDir& aDir, int aPort) {
        return std::make_unique<TChild>(InstallProgram(aDir, QByteArray("[srv]\nAddress=127.0.0.1\nPort=") +
                                                                 QByteArray::number(aPort) + "\n"),
                                        false);
    };
    QTemporaryDir dirA, dirB;
    ASSERT_TRUE(dirA.isValid() && dirB.isValid());
    const int portA = testsupport::ClosedPort(), portB = testsupport::ClosedPort();
    ASSERT_TRUE(portA > 0 && portB > 0 && portA != portB);
    const auto a = start(dirA, portA);
    const auto b = start(dirB, portB);
    for (const auto& [child, port] : {std::pair{a.get(), portA}, std::pair{b.get(), portB}})
        ASSERT_EQ(child->ReadLine(60s).value_or("<none>"),
                  "Servidor ativo 127.0.0.1:" + std::to_string(port) + " - " +
                      BuildDescription().toStdString());

    // A binary packet of rows (id, name) for the table.
    const std::string header =
        QStringLiteral(
            "{\"params\":%1,\"headers\":{\"teble_name\":\"%2\",\"pks\":[\"id\"],\"fields\":[\"name\"]}}")
            .arg(testsupport::TestParams(*db)->toJson()->Stringify(), table)
            .toStdString();
    const auto packet = [&](int aPort, const std::vector<std::pair<int, QString>>& aRows) {
        TMemTable rows;
        rows.AddField(ftInteger, QStringLiteral("ID"));
        rows.AddField(ftWideString, QStringLiteral("NAME"), 20);
        rows.Open();
        for (const auto& [id, name] : aRows) {
            std::vector<QVariant> values{id, name};
            rows.AppendRecordValues(values);
        }
        const QByteArray body = WriteDataSetStream(rows);
        return std::async(std::launch::async, [aPort, header, body] {
            return Exchange(aPort, "POST", "/replicate",
                            {{"Authorization", BasicCredential("qorvu:qorvu")},
                             {"Content-Type", "application/octet-stream"},
                             {"x-request", header}},
                            body.toStdString());
        });
    };
    const auto count = [&](const QString& aSql) { return setup.Scalar(aSql).toLongLong(); };

    // The test's own transaction holds row 1, which the first packet rewrites: that packet stops
    // inside its transaction, after its server took the table's lock.
    testsupport::TTestConnection blocker(*db);
    QSqlDatabase hold = blocker.Database();
    ASSERT_TRUE(hold.transaction());
    {
        QSqlQuery lock(hold);
        ASSERT_TRUE(lock.exec("SELECT id FROM " + table + " WHERE id = 1 FOR UPDATE"));
    }
    auto first = packet(portA, {{1, "a"}, {2, "a"}});
    ASSERT_TRUE(testsupport::Eventually(
        [&] {
            return count("SELECT COUNT(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND query "
                         "LIKE '%" +
                         table + "%'") == 1;
        },
        60s))
        << "the first packet does not wait for row 1";

    auto second = packet(portB, {{3, "b"}});
    const QString waitsForTheTable = "SELECT COUNT(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT "
                                     "granted AND objid = to_regclass('" +
                                     table + "')::oid";
    EXPECT_TRUE(testsupport::Eventually([&] { return count(waitsForTheTable) == 1; }, 60s))
        << "the second server's packet does not wait for the table";
    EXPECT_EQ(count("SELECT COUNT(*) FROM " + table + " WHERE id = 3"), 0)
        << "written while the first was open";

    hold.rollback();
    for (auto* reply : {&first, &second}) {
        ASSERT_EQ(reply->wait_for(60s), std::future_status::ready);
        const THttpReply r = reply->get();
        EXPECT_EQ(r.Status, 200);
        EXPECT_EQ(r.Body, "{\"success\":true,\"message\":\"Dados Importado com sucesso!\"}");
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM " + table + " WHERE (id, name) IN ((1, 'a'), (2, 'a'), (3, 'b'))"),
              3);
    EXPECT_EQ(count(waitsForTheTable), 0);
}
