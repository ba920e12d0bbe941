#include "tests/support/server_environment.h"

#include "tests/support/real_server.h"

#include <QThread>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <vector>

namespace kolvane::testsupport {

namespace {

// Registered only in programs that link this file, that is programs calling ServerPort().
class TServerEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        ::setenv("TZ", "America/New_York", 1);
        ::tzset();
        // Qt keeps its data for a thread it did not start until that thread ends, which the main
        // thread never does before the program exits; held here it is not reported as a leak by
        // a program whose only Qt objects ended with the test that made them.
        gMainThread = QThread::currentThread();
        server::THttpServerOptions options;
        options.OnRequest = [](const server::TAccessRecord& aRecord) {
            std::lock_guard<std::mutex> lock(gLogLock);
            gLog.push_back(aRecord);
        };
        FServer = std::make_unique<TRealServer>(options);
        gPort = FServer->Port();
    }
    void TearDown() override { FServer.reset(); }
    static inline unsigned short gPort = 0;
    static inline QThread* gMainThread = nullptr;
    static inline std::mutex gLogLock;
    static inline std::vector<server::TAccessRecord> gLog;

private:
    std::unique_ptr<TRealServer> FServer;
};

[[maybe_unused]] ::testing::Environment* const gEnvironment =
    ::testing::AddGlobalTestEnvironment(new TServerEnvironment);

} // namespace

unsigned short ServerPort() {
    return TServerEnvironment::gPort;
}

std::vector<server::TAccessRecord> ServerAccessLog() {
    std::lock_guard<std::mutex> lock(TServerEnvironment::gLogLock);
    return TServerEnvironment::gLog;
}

QString ServerUrl() {
    return QStringLiteral("http://127.0.0.1:%1").arg(ServerPort());
}

} // namespace kolvane::testsupport
