#include "tests/client_ui/client_ui_support.h"

#include "client/ui/client_dm.h"
#include "common/json/json.h"
#include "common/u_ParamsDB/u_ParamsDB.h"
#include "server/http/http_server.h"
#include "tests/support/real_server.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QThread>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>

namespace kolvane::client::uitest {

namespace {

// The application object of the test program, on the offscreen platform, and the real server.
class TUiEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
        // The platform is chosen while the application is constructed, so the variable is set
        // before; its last argument 0 keeps a value already in the environment.
        FApp = std::make_unique<QApplication>(FArgc, FArgv);
        // Windows close in the tests without an event loop to end.
        QApplication::setQuitOnLastWindowClosed(false);
        FServer = std::make_unique<testsupport::TRealServer>();
        gServerPort = FServer->Port();
    }
    void TearDown() override {
        // The server and the client's data module go while the application object still exists.
        FServer.reset();
        FreeClientDM();
        FApp.reset();
    }
    static inline quint16 gServerPort = 0;

private:
    // QApplication keeps referring to argc and argv, so both are members declared before FApp and
    // outlive it.
    int FArgc = 1;
    char FName[16] = "test_client_ui";
    char* FArgv[2] = {FName, nullptr};
    std::unique_ptr<QApplication> FApp;
    std::unique_ptr<testsupport::TRealServer> FServer;
};

// Registered during static initialisation, before the tests run; gtest takes ownership and deletes
// it.
[[maybe_unused]] ::testing::Environment* const gEnvironment =
    ::testing::AddGlobalTestEnvironment(new TUiEnvironment);

} // namespace

// ---- TProgramFolder -------------------------------------------------------------------------

TProgramFolder::TProgramFolder() {
    FreeClientDM();
}

TProgramFolder::~TProgramFolder() {
    FreeClientDM();
}

void TProgramFolder::WriteSqliteSection(const QString& aSecao, const QString& aFile) const {
    TParamsDB::New(aSecao)->TipoSgdb(tpSQLite)->Database(aFile)->WriteIni();
}

void TProgramFolder::WriteJsonCfg(const QString& aText) const {
    QFile file(JsonCfgFile());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(aText.toUtf8());
}

QString TProgramFolder::ReadJsonCfg() const {
    QFile file(JsonCfgFile());
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("<no file>");
    return QString::fromUtf8(file.readAll());
}

// ---- TMessageRecorder -----------------------------------------------------------------------

TMessageRecorder::TMessageRecorder() {
    // The hook captures this, so the recorder must stay in place until its destructor. The action
    // gets a reference into FMessages, valid only until the next message or Clear.
    FPrevious = SetMessageBoxHook([this](TMsgKind aKind, const QString& aText, QWidget*) {
        FMessages.push_back({aKind, aText});
        if (FOnMessage)
            FOnMessage(FMessages.back());
    });
}

TMessageRecorder::~TMessageRecorder() {
    SetMessageBoxHook(std::move(FPrevious));
}

TQuestionRecorder::TQuestionRecorder(TAnswer aAnswer) : FAnswer(aAnswer) {
    FPrevious = SetQuestionHook([this](const QString& aText, QWidget*) {
        FQuestions << aText;
        return FAnswer;
    });
}

TQuestionRecorder::~TQuestionRecorder() {
    SetQuestionHook(std::move(FPrevious));
}

bool WaitUntil(const std::function<bool()>& aCondition, int aMs) {
    QDeadlineTimer deadline(aMs);
    // The condition is tested before the deadline, so one that already holds returns true even
    // with aMs 0.
    while (!aCondition()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(2); // a poll interval, not a wait for the result
    }
    return true;
}

bool TGate::Pass() {
    std::unique_lock lock(FLock);
    // Counted before waiting, so Arrived() already includes the threads being held.
    ++FArrived;
    // A test that fails before opening must not hold the server for ever.
    return FOpened.wait_for(lock, std::chrono::seconds(30), [this] { return FOpen; });
}

void TGate::Open() {
    {
        const std::lock_guard lock(FLock);
        // FOpen stays true, so a later Pass returns at once.
        FOpen = true;
    }
    FOpened.notify_all();
}

int TGate::Arrived() {
    const std::lock_guard lock(FLock);
    return FArrived;
}

QStringList TMessageRecorder::Texts() const {
    QStringList texts;
    for (const TShownMessage& message : FMessages)
        texts << message.Text;
    return texts;
}

// ---- servers --------------------------------------------------------------------------------

QString RealServerUrl() {
    return QStringLiteral("http://127.0.0.1:%1").arg(TUiEnvironment::gServerPort);
}

QString PacketTable(const server::THttpRequest& aRequest) {
    const QString header = aRequest.HeaderText("x-request");
    TJsonObject document;
    // A non-empty header wins; the body is parsed only without one.
    document.Parse(header.isEmpty() ? QString::fromLatin1(aRequest.Body) : header);
    return document.Values(QStringLiteral("headers"))
        ->AsObject()
        ->Values(QStringLiteral("teble_name"))
        ->AsString();
}

} // namespace kolvane::client::uitest
