// Whether real clients still get their answers while a flood of new connections never sends a
// request: Kolvane_srv's filters and routes on a loopback port, plain and over TLS, with the
// program's default limits. A flooder opens N connections a second (TCP only, or TCP and then a
// TLS handshake) and leaves them idle, from the probers' own address or from another one. Meanwhile
// one prober asks for the status page and another for the authenticated /checkrequest, each on a
// new connection, one after the other. For each: the share answered within 1 s and the p50/p99
// times; beside them the same probes without a flood, measured in the same run; and the most
// connections the server held, threads and resident memory of its process (the flooder runs in a
// process of its own).
//
// Usage: bench_flood [seconds per case, default 10]. scripts/bench runs it too.
#include "server/http/http_server.h"
#include "server/server_program.h"
#include "server/server_settings.h"
#include "server/u_DM.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace kolvane;
using namespace kolvane::server;
using namespace std::chrono_literals;

namespace {

using TClock = std::chrono::steady_clock;

const char kUser[] = "bench";
const char kPassword[] = "flood-bench";
const char kProberAddress[] = "127.0.0.1";
const char kOtherAddress[] = "127.0.0.2";
constexpr auto kProbeTimeout = 10s;
constexpr auto kProbePause = 250ms;

double Milliseconds(TClock::duration aDuration) {
    return std::chrono::duration<double, std::milli>(aDuration).count();
}

// A self-signed certificate for 127.0.0.1 with an RSA key of 2048 bits, the common kind: each TLS
// handshake costs the server one signature with it.
class TCertificate {
public:
    bool Make() {
        QProcess openssl;
        openssl.setProcessChannelMode(QProcess::MergedChannels);
        openssl.start(QStringLiteral("openssl"),
                      {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost", "-addext",
                       "subjectAltName=IP:127.0.0.1", "-days", "2", "-keyout", Key(), "-out", Chain()});
        if (!openssl.waitForFinished(60000) || openssl.exitCode() != 0) {
            std::fprintf(stderr, "openssl req failed: %s\n", openssl.readAll().constData());
            return false;
        }
        return QFile::setPermissions(Key(), QFile::ReadOwner | QFile::WriteOwner);
    }
    QString Chain() const { return FDir.filePath(QStringLiteral("chain.pem")); }
    QString Key() const { return FDir.filePath(QStringLiteral("key.pem")); }

private:
    QTemporaryDir FDir;
};

// Opens aRate connections a second from aSource to 127.0.0.1:aPort and never sends a request on
// them; with aTls each first completes a TLS handshake. One thread, non-blocking sockets: a
// connection the server does not take yet never slows the ones after it. It runs in a process of
// its own (bench_flood --flood ...), so its work and memory are not the server's.
class TFlooder {
public:
    TFlooder(quint16 aPort, const char* aSource, int aRate, bool aTls)
        : FPort(aPort), FSource(aSource), FRate(aRate) {
        if (aTls) {
            FTls = SSL_CTX_new(TLS_client_method());
            SSL_CTX_set_verify(FTls, SSL_VERIFY_NONE, nullptr);
        }
        if (FRate > 0)
            FThread = std::thread([this] { Run(); });
    }
    ~TFlooder() {
        Stop();
        if (FTls)
            SSL_CTX_free(FTls);
    }
    // Closes its connections.
    void Stop() {
        FStop = true;
        if (FThread.joinable())
            FThread.join();
    }
    int Opened() const { return FOpened; }
    int MostIdle() const { return FMostIdle; } // the most connected (and handshaken) at once
    int Ended() const { return FEnded; }       // closed by the server

private:
    enum class TState { Connecting, Handshaking, Idle };
    struct TConnection {
        int Fd = -1;
        SSL* Ssl = nullptr;
        TState State = TState::Connecting;
        short Want = POLLOUT;
    };

    void Open(std::vector<TConnection>& aConnections) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        if (fd < 0)
            return;
        sockaddr_in source{};
        source.sin_family = AF_INET;
        ::inet_pton(AF_INET, FSource, &source.sin_addr);
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_port = htons(FPort);
        ::inet_pton(AF_INET, "127.0.0.1", &target.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
            (::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0 &&
             errno != EINPROGRESS)) {
            ::close(fd);
            return;
        }
        ++FOpened;
        aConnections.push_back({fd, nullptr, TState::Connecting, POLLOUT});
    }

    // Moves a connection on after an event; false when it ended.
    bool Step(TConnection& aConnection) {
        if (aConnection.State == TState::Connecting) {
            int error = 0;
            socklen_t size = sizeof error;
            if (::getsockopt(aConnection.Fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0)
                return false;
            if (!FTls) {
                aConnection.State = TState::Idle;
                aConnection.Want = POLLIN;
                return true;
            }
            aConnection.Ssl = SSL_new(FTls);
            SSL_set_fd(aConnection.Ssl, aConnection.Fd);
            SSL_set_connect_state(aConnection.Ssl);
            aConnection.State = TState::Handshaking;
        }
        if (aConnection.State == TState::Handshaking) {
            const int done = SSL_do_handshake(aConnection.Ssl);
            if (done == 1) {
                aConnection.State = TState::Idle;
                aConnection.Want = POLLIN;
                return true;
            }
            return Wants(aConnection, done);
        }
        // Idle: whatever arrives is the end (or, over TLS, the server's session tickets).
        char buffer[4096];
        if (aConnection.Ssl) {
            const int got = SSL_read(aConnection.Ssl, buffer, sizeof buffer);
            return got > 0 || Wants(aConnection, got);
        }
        const ssize_t got = ::recv(aConnection.Fd, buffer, sizeof buffer, 0);
        return got > 0 || (got < 0 && (errno == EAGAIN || errno == EINTR));
    }
    bool Wants(TConnection& aConnection, int aResult) {
        const int error = SSL_get_error(aConnection.Ssl, aResult);
        ERR_clear_error();
        if (error == SSL_ERROR_WANT_READ)
            aConnection.Want = POLLIN;
        else if (error == SSL_ERROR_WANT_WRITE)
            aConnection.Want = POLLOUT;
        else
            return false;
        return true;
    }
    static void Close(TConnection& aConnection) {
        if (aConnection.Ssl)
            SSL_free(aConnection.Ssl);
        ::close(aConnection.Fd);
    }

    void Run() {
        std::vector<TConnection> connections;
        std::vector<pollfd> polled;
        const TClock::time_point start = TClock::now();
        while (!FStop) {
            const double elapsed = std::chrono::duration<double>(TClock::now() - start).count();
            while (FOpened < int(elapsed * FRate))
                Open(connections);
            polled.clear();
            for (const TConnection& c : connections)
                polled.push_back({c.Fd, c.Want, 0});
            const double nextOpen = double(FOpened + 1) / FRate - elapsed;
            ::poll(polled.data(), polled.size(), std::clamp(int(nextOpen * 1000), 0, 10));
            std::size_t kept = 0;
            for (std::size_t i = 0; i < connections.size(); ++i) {
                const bool alive = polled[i].revents == 0 || Step(connections[i]);
                if (alive) {
                    connections[kept++] = connections[i];
                } else {
                    Close(connections[i]);
                    ++FEnded;
                }
            }
            connections.resize(kept);
            const int idle = int(std::count_if(connections.begin(), connections.end(),
                                               [](const TConnection& c) { return c.State == TState::Idle; }));
            FMostIdle = std::max(FMostIdle.load(), idle);
        }
        for (TConnection& c : connections)
            Close(c);
    }

    quint16 FPort;
    const char* FSource;
    int FRate;
    SSL_CTX* FTls = nullptr;
    std::atomic<bool> FStop{false};
    std::atomic<int> FOpened{0}, FMostIdle{0}, FEnded{0};
    std::thread FThread;
};

struct TProbes {
    std::vector<double> Milliseconds; // answered 200, in order of size
    int Sent = 0;

    int Within(double aMilliseconds) const {
        return int(std::count_if(Milliseconds.begin(), Milliseconds.end(),
                                 [&](double aTime) { return aTime <= aMilliseconds; }));
    }
    // The time under which aShare of all probes were answered; unanswered ones count as endless.
    double Percentile(double aShare) const {
        if (Sent == 0)
            return 0;
        const std::size_t rank = std::size_t(std::ceil(aShare * Sent)) - 1;
        return rank < Milliseconds.size() ? Milliseconds[rank] : INFINITY;
    }
};

// Sends one request after the other on a new connection each, with a short pause between them,
// as a client that starts anew would. A slow one sends its request aDelay after its connection is
// up (and its TLS handshake done), as over a link with that round trip; its time is counted from
// the request on.
class TProber {
public:
    enum class TKind { Status, Authenticated, SlowStatus };
    static constexpr auto kSlowDelay = 300ms;

    TProber(const std::string& aBase, const QString& aCaFile, TKind aKind)
        : FBase(aBase), FCaFile(QFile::encodeName(aCaFile).toStdString()), FKind(aKind) {
        FThread = std::thread([this] { Run(); });
    }
    TProbes Stop() {
        FStop = true;
        FThread.join();
        std::sort(FProbes.Milliseconds.begin(), FProbes.Milliseconds.end());
        return FProbes;
    }

private:
    static size_t Discard(char*, size_t aSize, size_t aCount, void*) { return aSize * aCount; }

    CURL* Handle(const std::string& aPath) const {
        CURL* curl = curl_easy_init();
        const std::string url = FBase + aPath;
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_PROXY, "");
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, long(std::chrono::milliseconds(kProbeTimeout).count()));
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Discard);
        if (!FCaFile.empty())
            curl_easy_setopt(curl, CURLOPT_CAINFO, FCaFile.c_str());
        return curl;
    }

    // One request through libcurl; its time when answered 200.
    std::optional<double> Exchange() const {
        const std::string auth =
            "Authorization: Basic " +
            QByteArray(QByteArray(kUser) + ':' + QByteArray(kPassword)).toBase64().toStdString();
        const bool authenticated = FKind == TKind::Authenticated;
        CURL* curl = Handle(authenticated ? "/checkrequest" : "/");
        curl_slist* headers = nullptr;
        if (authenticated) {
            headers = curl_slist_append(headers, auth.c_str());
            headers = curl_slist_append(headers, "x-request: x-request");
        }
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        const TClock::time_point start = TClock::now();
        const CURLcode rc = curl_easy_perform(curl);
        const TClock::time_point end = TClock::now();
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        curl_slist_free_all(headers);
        curl_easy_cleanup(curl);
        if (rc != CURLE_OK || status != 200)
            return std::nullopt;
        return Milliseconds(end - start);
    }

    // The status page, its request written by hand kSlowDelay after the connection is up.
    std::optional<double> SlowExchange() const {
        CURL* curl = Handle("/");
        curl_easy_setopt(curl, CURLOPT_CONNECT_ONLY, 1L);
        std::optional<double> result;
        const TClock::time_point deadline = TClock::now() + kProbeTimeout;
        curl_socket_t socket = CURL_SOCKET_BAD;
        if (curl_easy_perform(curl) == CURLE_OK &&
            curl_easy_getinfo(curl, CURLINFO_ACTIVESOCKET, &socket) == CURLE_OK) {
            std::this_thread::sleep_for(kSlowDelay);
            const TClock::time_point start = TClock::now();
            static const char kRequest[] = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
            std::size_t sent = 0;
            std::string reply;
            bool ended = false;
            while (!ended && TClock::now() < deadline) {
                std::size_t n = 0;
                CURLcode rc = CURLE_OK;
                if (sent < sizeof kRequest - 1) {
                    rc = curl_easy_send(curl, kRequest + sent, sizeof kRequest - 1 - sent, &n);
                    sent += n;
                } else {
                    char buffer[4096];
                    rc = curl_easy_recv(curl, buffer, sizeof buffer, &n);
                    reply.append(buffer, n);
                    ended = rc == CURLE_OK && n == 0;
                }
                if (rc == CURLE_AGAIN) {
                    pollfd entry{socket, short(sent < sizeof kRequest - 1 ? POLLOUT : POLLIN), 0};
                    ::poll(&entry, 1, 1);
                } else if (rc != CURLE_OK) {
                    break;
                }
            }
            if (ended && reply.rfind("HTTP/1.1 200 ", 0) == 0)
                result = Milliseconds(TClock::now() - start);
        }
        curl_easy_cleanup(curl);
        return result;
    }

    void Run() {
        while (!FStop) {
            const std::optional<double> time = FKind == TKind::SlowStatus ? SlowExchange() : Exchange();
            ++FProbes.Sent;
            if (time)
                FProbes.Milliseconds.push_back(*time);
            for (const TClock::time_point next = TClock::now() + kProbePause; !FStop && TClock::now() < next;)
                std::this_thread::sleep_for(10ms);
        }
    }

    std::string FBase;
    std::string FCaFile;
    TKind FKind;
    std::atomic<bool> FStop{false};
    TProbes FProbes;
    std::thread FThread;
};

// The most threads and resident memory of this process, and the most connections the server
// held, sampled while a case runs.
class TSampler {
public:
    explicit TSampler(const THttpServer& aServer) {
        FThread = std::thread([this, &aServer] {
            while (!FStop) {
                FConnections = std::max(FConnections.load(), aServer.Counts().Connections);
                std::ifstream status("/proc/self/status");
                for (std::string line; std::getline(status, line);) {
                    const auto value = [&line] { return std::atol(line.c_str() + line.find(':') + 1); };
                    if (line.rfind("Threads:", 0) == 0)
                        FThreads = std::max(FThreads.load(), value());
                    else if (line.rfind("VmRSS:", 0) == 0)
                        FRssKiB = std::max(FRssKiB.load(), value());
                }
                std::this_thread::sleep_for(50ms);
            }
        });
    }
    ~TSampler() {
        FStop = true;
        FThread.join();
    }
    int Connections() const { return FConnections; }
    long Threads() const { return FThreads; }
    double RssMiB() const { return double(FRssKiB) / 1024; }

private:
    std::atomic<bool> FStop{false};
    std::atomic<int> FConnections{0};
    std::atomic<long> FThreads{0}, FRssKiB{0};
    std::thread FThread;
};

struct TCase {
    const char* Name;
    int Rate;
    const char* Source;
};

struct TOutcome {
    TProbes Status, Auth, Slow;
    int Opened = 0, MostIdle = 0, Ended = 0; // the flooder's connections
    int Connections = 0;                     // the most the server held at once
    long Threads = 0;
    double RssMiB = 0;
};

TOutcome RunCase(const TCase& aCase, const TCertificate* aTls, std::chrono::seconds aLength) {
    TServerSettings settings;
    settings.User = QString::fromLatin1(kUser);
    settings.Password = QString::fromLatin1(kPassword);
    if (aTls) {
        settings.CertFile = aTls->Chain();
        settings.KeyFile = aTls->Key();
    }
    THttpApp app;
    InstallServer(app, settings, std::make_shared<TDatabaseRoutes>());
    THttpServerOptions options;
    settings.ApplyTo(options);
    THttpServer server(app, options);
    server.Listen(QStringLiteral("127.0.0.1"), 0);
    const std::string base =
        std::string(aTls ? "https" : "http") + "://127.0.0.1:" + std::to_string(server.Port());
    const QString ca = aTls ? aTls->Chain() : QString();

    TOutcome outcome;
    {
        TSampler sampler(server);
        QProcess flooder;
        if (aCase.Rate > 0) {
            flooder.start(QStringLiteral("/proc/self/exe"),
                          {QStringLiteral("--flood"), QString::number(server.Port()),
                           QString::fromLatin1(aCase.Source), QString::number(aCase.Rate),
                           aTls ? QStringLiteral("tls") : QStringLiteral("plain")});
            if (!flooder.waitForStarted())
                std::fprintf(stderr, "the flooder did not start\n");
            // The flood first fills what it can, then the probes begin.
            std::this_thread::sleep_for(2s);
        }
        TProber status(base, ca, TProber::TKind::Status);
        TProber auth(base, ca, TProber::TKind::Authenticated);
        TProber slow(base, ca, TProber::TKind::SlowStatus);
        std::this_thread::sleep_for(aLength);
        outcome.Status = status.Stop();
        outcome.Auth = auth.Stop();
        outcome.Slow = slow.Stop();
        if (aCase.Rate > 0) {
            flooder.closeWriteChannel(); // ends the flood
            flooder.waitForFinished(60000);
            std::sscanf(flooder.readAllStandardOutput().constData(), "%d %d %d", &outcome.Opened,
                        &outcome.MostIdle, &outcome.Ended);
        }
        outcome.Connections = sampler.Connections();
        outcome.Threads = sampler.Threads();
        outcome.RssMiB = sampler.RssMiB();
    }
    // The flood's connections are closed: the server ends their threads before the next case.
    const TClock::time_point deadline = TClock::now() + 30s;
    while (server.Counts().Connections > 0 && TClock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    server.Stop();
    return outcome;
}

std::string Time(double aMilliseconds) {
    if (std::isinf(aMilliseconds))
        return "none";
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", aMilliseconds);
    return text;
}

// The flooder's process: floods until its input ends, then writes what it did.
int Flood(quint16 aPort, const char* aSource, int aRate, bool aTls) {
    // Its handshakes write on sockets the server may have closed already.
    std::signal(SIGPIPE, SIG_IGN);
    TFlooder flooder(aPort, aSource, aRate, aTls);
    char byte = 0;
    while (::read(0, &byte, 1) > 0) {
    }
    flooder.Stop();
    std::printf("%d %d %d\n", flooder.Opened(), flooder.MostIdle(), flooder.Ended());
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 6 && std::string(argv[1]) == "--flood")
        return Flood(quint16(std::atoi(argv[2])), argv[3], std::atoi(argv[4]), std::string(argv[5]) == "tls");
    const std::chrono::seconds length(argc > 1 ? std::max(1, std::atoi(argv[1])) : 10);
    curl_global_init(CURL_GLOBAL_DEFAULT);
    TCertificate certificate;
    if (!certificate.Make())
        return 1;

    const TCase cases[] = {
        {"no flood", 0, kProberAddress},
        {"100/s, probers' address", 100, kProberAddress},
        {"300/s, probers' address", 300, kProberAddress},
        {"300/s, other address", 300, kOtherAddress},
    };
    std::printf("Probes on new connections for %lld s per case, one after the other (%lld ms apart), time "
                "out %lld s; the slow one sends its request %lld ms after its connection is up.\n",
                static_cast<long long>(length.count()), static_cast<long long>(kProbePause.count()),
                static_cast<long long>(kProbeTimeout.count()),
                static_cast<long long>(std::chrono::milliseconds(TProber::kSlowDelay).count()));
    std::printf("%-5s %-24s %12s %7s %7s %12s %7s %7s %12s %7s %7s %7s %7s %7s %7s %7s\n", "", "flood",
                "status<=1s", "p50 ms", "p99 ms", "checkreq", "p50 ms", "p99 ms", "slow", "p50 ms", "p99 ms",
                "opened", "ended", "conns", "threads", "RSS MiB");
    std::vector<std::string> figures;
    for (const bool tls : {false, true}) {
        const char* transport = tls ? "TLS" : "plain";
        TOutcome reference;
        for (const TCase& c : cases) {
            const TOutcome o = RunCase(c, tls ? &certificate : nullptr, length);
            std::printf("%-5s %-24s", transport, c.Name);
            for (const TProbes* probes : {&o.Status, &o.Auth, &o.Slow})
                std::printf(
                    " %12s %7s %7s",
                    (std::to_string(probes->Within(1000)) + "/" + std::to_string(probes->Sent)).c_str(),
                    Time(probes->Percentile(0.5)).c_str(), Time(probes->Percentile(0.99)).c_str());
            std::printf(" %7d %7d %7d %7ld %7.1f\n", o.Opened, o.Ended, o.Connections, o.Threads, o.RssMiB);
            std::fflush(stdout);
            if (c.Rate == 0) {
                reference = o;
                continue;
            }
            // One line per figure for scripts/bench: FIGURE, name, value, reference, reference value, goal.
            const auto figure = [&](const char* aWhat, const TProbes& aProbes, const TProbes& aReference,
                                    const char* aGoal) {
                const auto share = [](const TProbes& aOf) {
                    return aOf.Sent ? 100.0 * aOf.Within(1000) / aOf.Sent : 0.0;
                };
                char line[256];
                std::snprintf(line, sizeof line,
                              "FIGURE\tflood %s %s: %s within 1 s (%%)\t%.0f\tno flood\t%.0f\t%s\n",
                              transport, c.Name, aWhat, share(aProbes), share(aReference), aGoal);
                figures.push_back(line);
            };
            figure("status page", o.Status, reference.Status, "100");
            figure("/checkrequest", o.Auth, reference.Auth, "100");
            // A slow client shares its address with a flood at its own risk.
            figure("slow client's status page", o.Slow, reference.Slow,
                   c.Source == kOtherAddress ? "100" : "-");
        }
    }
    for (const std::string& line : figures)
        std::fputs(line.c_str(), stdout);
    curl_global_cleanup();
    return 0;
}
