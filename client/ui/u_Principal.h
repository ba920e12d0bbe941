#pragma once

// The client's main window and its replication run.

#include <QList>
#include <QMainWindow>
#include <QString>
#include <functional>
#include <mutex>

class QAction;
class QCloseEvent;
class QIcon;
class QLabel;
class QStatusBar;
class QWidget;

namespace kolvane::client {

class TDM;
class TReplicationRun;

// Texts of the progress line.
inline constexpr char16_t kDesignProgressText[] = u"Processado 0 Pacote(s) com 0 registro(s)..";
inline constexpr char16_t kZeroProgressText[] = u"Processado 0 pacote(s) com 0 registro(s)..";

// The client's main window: shows the table being replicated and the packets sent, opens the two
// editors, tests both connections and runs a replication over the tables of json.cfg.
//
// A run works on a thread of its own with a data module of its own (a source connection belongs to
// the thread that opened it); the window waits for it in a local event loop, so it repaints and
// answers meanwhile, and Replicar returns once the run has ended. Progress comes back as queued
// calls, handed to the window's data module's progress handler (DoProgress). While a run works the
// other five actions are disabled and Replicar reads "Parar": it asks the run to stop at the next
// packet boundary (the packet in flight is finished and marked, or left unmarked if refused).
// Closing the window during a run asks whether to stop it; the window closes when the run ended.
// The connection tests work off the window thread as well, under a busy cursor.
class TF_Principal : public QMainWindow {
public:
    explicit TF_Principal(QWidget* aParent = nullptr);
    ~TF_Principal() override;

    // Creates the program's data module and registers the handlers; extends the caption.
    void FormCreate();
    void ai_ConfigDBExecute();
    void ai_TesteDBOrigemExecute();
    void ai_TesteDBDestinoExecute();
    void ai_ConfigDataExecute();
    void ai_ClearExecute();
    void ai_ReplicateExecute();

    // Enables or disables ConfigDB, both tests, Config Data and Clear, in this order.
    void EnableActions(bool Value);
    // Progress handler of the data module: the packet number within the table and its rows.
    void DoProgress(int aPacote, int aQtd);
    // Status handler of the data module: the text in a message box.
    void DoStatus(const QString& Value);
    // Asks a run under way to stop at its next packet boundary.
    void StopRun();

    // True while a replication run is under way.
    bool Running() const { return FRunning; }

    QLabel* lbl_Status = nullptr;
    QLabel* lbl_StatusPage = nullptr;
    QWidget* pnl_Main = nullptr;
    QStatusBar* sb_Base = nullptr;

    QList<QAction*> act_Base;
    QAction* ai_ConfigDB = nullptr;
    QAction* ai_TesteDBOrigem = nullptr;
    QAction* ai_TesteDBDestino = nullptr;
    QAction* ai_ConfigData = nullptr;
    QAction* ai_Clear = nullptr;
    QAction* ai_Replicate = nullptr;
    QList<QIcon> img_Button;

protected:
    void closeEvent(QCloseEvent* aEvent) override;

private:
    void CreateControls();
    QAction* NewAction(const QString& aName, const QString& aCaption, int aImageIndex,
                       void (TF_Principal::*aHandler)());
    TDM& DM();
    // Runs aWork on a thread of its own and waits for it in a local event loop, the actions
    // disabled; an error of aWork is raised here.
    void RunOffThread(const std::function<void()>& aWork);
    // A packet report of the run, on the window's thread.
    void RunProgress(int aPacote, int aQtd);
    void SetReplicateCaption(bool aRunning);

    TDM* FDM = nullptr;
    std::mutex FRunLock; // guards FRun and FStopAsked, shared with the run's thread
    TReplicationRun* FRun = nullptr;
    bool FStopAsked = false;
    bool FRunning = false;
    bool FBusy = false;
    bool FCloseRequested = false;
};

} // namespace kolvane::client
