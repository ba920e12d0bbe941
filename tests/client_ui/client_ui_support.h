#pragma once

// Pieces shared by the window tests: the Qt application on the offscreen platform, a program
// folder of their own, recorded message boxes, a scripted stand-in for the server, the real server
// hosted in the test program, and SQLite files.

#include "client/ui/dialogs.h"
#include "server/http/http_app.h"
#include "tests/support/client_folder.h"
#include "tests/support/qt_print.h"
#include "tests/support/sqlite_file.h"
#include "tests/support/stand_in_server.h"

#include <QString>
#include <QStringList>
#include <condition_variable>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace kolvane::server {
class THttpServer;
}

namespace kolvane::client::uitest {

// ---- the program folder ---------------------------------------------------------------------

// The client's program folder redirected to a fresh temporary folder, with a fresh data module
// for the test; both are undone at the end.
class TProgramFolder : public testsupport::TClientFolder {
public:
    TProgramFolder();
    ~TProgramFolder();

    QString IniFile() const { return FilePath(QStringLiteral("Kolvane_client.ini")); }
    QString JsonCfgFile() const { return FilePath(QStringLiteral("json.cfg")); }

    // Section aSecao naming the SQLite file aFile.
    void WriteSqliteSection(const QString& aSecao, const QString& aFile) const;
    void WriteJsonCfg(const QString& aText) const;
    QString ReadJsonCfg() const;
};

// ---- message boxes --------------------------------------------------------------------------

struct TShownMessage {
    TMsgKind Kind;
    QString Text;
};

// Records every message box shown while it lives, instead of showing it.
class TMessageRecorder {
public:
    TMessageRecorder();
    ~TMessageRecorder();
    TMessageRecorder(const TMessageRecorder&) = delete;
    TMessageRecorder& operator=(const TMessageRecorder&) = delete;

    const std::vector<TShownMessage>& Messages() const { return FMessages; }
    QStringList Texts() const;
    void Clear() { FMessages.clear(); }
    // Runs on every message box, after it was recorded.
    void OnMessage(std::function<void(const TShownMessage&)> aAction) { FOnMessage = std::move(aAction); }

private:
    std::vector<TShownMessage> FMessages;
    std::function<void(const TShownMessage&)> FOnMessage;
    TMessageBoxHook FPrevious;
};

// Answers every question (AskYesNo, AskYesNoCancel) with the answer set, and records the questions.
class TQuestionRecorder {
public:
    explicit TQuestionRecorder(TAnswer aAnswer);
    ~TQuestionRecorder();
    TQuestionRecorder(const TQuestionRecorder&) = delete;
    TQuestionRecorder& operator=(const TQuestionRecorder&) = delete;

    void Answer(TAnswer aAnswer) { FAnswer = aAnswer; }
    const QStringList& Questions() const { return FQuestions; }
    void Clear() { FQuestions.clear(); }

private:
    TAnswer FAnswer;
    QStringList FQuestions;
    TQuestionHook FPrevious;
};

// ---- waiting --------------------------------------------------------------------------------

// Processes events until aCondition holds or aMs milliseconds passed; returns aCondition().
bool WaitUntil(const std::function<bool()>& aCondition, int aMs = 20000);

// Holds the server's threads that arrive at it until it is opened (or a deadline passed), and
// counts them, so a test can act while a request is in flight.
class TGate {
public:
    // Called on the server's thread: counts the arrival and waits for Open; false when the deadline
    // passed first.
    bool Pass();
    void Open();
    int Arrived();

private:
    std::mutex FLock;
    std::condition_variable FOpened;
    bool FOpen = false;
    int FArrived = 0;
};

// ---- servers --------------------------------------------------------------------------------

// A stand-in for the server: replies set per path ("/checkrequest", "/testedb", "/replicate").
using testsupport::TFakeServer;

// The accepting reply of a packet or a destination test.
inline const QByteArray kSuccessReply = R"({"success":true,"message":""})";

// The real replication server (filters, routes, destination session), started once for the test
// program on 127.0.0.1 with its built-in credentials.
QString RealServerUrl();

// The "teble_name" of the descriptor a packet carries ("headers" of the document, which travels
// in the "x-request" header or in the body).
QString PacketTable(const server::THttpRequest& aRequest);

// ---- SQLite files ---------------------------------------------------------------------------

using testsupport::TSqliteFile;

} // namespace kolvane::client::uitest
