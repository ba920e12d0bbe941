#pragma once

#include <QList>
#include <QMainWindow>
#include <QString>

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
// A run processes pending window events at each table and each packet. While it runs, Replicar is
// disabled along with the other five actions and a second activation is ignored, so no nested run
// starts on the data module. Closing the window during a run is deferred: the run stops before the
// next packet goes out (the rows of every packet the server accepted are marked, the others stay
// unsent) and the window then closes.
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
    // Lets the window repaint and react while a run works; a close asked for meanwhile ends the run.
    void ProcessEvents();

    TDM* FDM = nullptr;
    TReplicationRun* FRun = nullptr;
    bool FRunning = false;
    bool FCloseRequested = false;
};

} // namespace kolvane::client
