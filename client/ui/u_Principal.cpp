#include "client/ui/u_Principal.h"

#include "client/engine/u_DM.h"
#include "client/engine/u_Run.h"
#include "client/ui/u_ClientDM.h"
#include "client/ui/u_Config.h"
#include "client/ui/u_ConfigData.h"
#include "client/ui/u_Dialogs.h"
#include "client/ui/u_FormStyle.h"
#include "common/core/Exception.h"
#include "common/core/u_Consts.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QLabel>
#include <QStatusBar>
#include <QToolButton>
#include <QWidget>
#include <functional>

namespace kolvane::client {

namespace {

constexpr int kClientWidth = 682;
constexpr int kClientHeight = 157;
constexpr int kLabelHeight = 30;
constexpr int kStatusBarHeight = 19;

QLabel* StatusLabel(QWidget* aParent, const QString& aName, const QString& aText, int aTop) {
    auto* label = new QLabel(aText, aParent);
    label->setObjectName(aName);
    label->setAlignment(Qt::AlignCenter);
    label->setFont(MonoFont(15, true));
    label->setGeometry(0, aTop, kClientWidth, kLabelHeight);
    return label;
}

// Shows the run on the window's labels: the table being replicated and a table the server did not
// accept; events are processed at each table, so a close can stop the run there.
class TWindowRun : public IRunObserver {
public:
    TWindowRun(QLabel* aStatus, std::function<void()> aProcessEvents)
        : FStatus(aStatus), FProcessEvents(std::move(aProcessEvents)) {}
    void TableStarted(const QString& aTable, int, int) override {
        FStatus->setText(QStringLiteral("Replicando Tabela => %1").arg(aTable));
        FProcessEvents();
    }
    void TableFinished(const TTableResult& aResult) override {
        if (aResult.Outcome == TTableOutcome::toNotAccepted)
            FStatus->setText(QStringLiteral("Error na Replicação da Tabela => %1").arg(aResult.Table));
    }

private:
    QLabel* FStatus;
    std::function<void()> FProcessEvents;
};

} // namespace

TF_Principal::TF_Principal(QWidget* aParent) : QMainWindow(aParent) {
    setObjectName(QStringLiteral("F_Principal"));
    CreateControls();
    FormCreate();
}

TF_Principal::~TF_Principal() = default;

void TF_Principal::CreateControls() {
    setWindowTitle(QStringLiteral("Kolvane"));
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    setFont(FormFont());
    setFixedSize(kClientWidth, kClientHeight);

    img_Button =
        ImageList({QStyle::SP_FileDialogDetailedView, QStyle::SP_DriveHDIcon, QStyle::SP_FileDialogListView,
                   QStyle::SP_DialogResetButton, QStyle::SP_MediaPlay});
    ai_ConfigDB = NewAction(QStringLiteral("ai_ConfigDB"), QStringLiteral("ConfigDB"), 0,
                            &TF_Principal::ai_ConfigDBExecute);
    ai_TesteDBOrigem = NewAction(QStringLiteral("ai_TesteDBOrigem"), QStringLiteral("Teste DB Origem"), 1,
                                 &TF_Principal::ai_TesteDBOrigemExecute);
    ai_TesteDBDestino = NewAction(QStringLiteral("ai_TesteDBDestino"), QStringLiteral("Teste DB Destino"), 1,
                                  &TF_Principal::ai_TesteDBDestinoExecute);
    ai_ConfigData = NewAction(QStringLiteral("ai_ConfigData"), QStringLiteral("Config Data"), 2,
                              &TF_Principal::ai_ConfigDataExecute);
    ai_Clear =
        NewAction(QStringLiteral("ai_Clear"), QStringLiteral("Clear"), 3, &TF_Principal::ai_ClearExecute);
    ai_Replicate = NewAction(QStringLiteral("ai_Replicate"), QStringLiteral("Replicar"), 4,
                             &TF_Principal::ai_ReplicateExecute);

    auto* client = new QWidget(this);
    client->setObjectName(QStringLiteral("pnl_Client"));
    setCentralWidget(client);
    lbl_Status = StatusLabel(client, QStringLiteral("lbl_Status"), QStringLiteral("Import Table"), 0);
    lbl_StatusPage = StatusLabel(client, QStringLiteral("lbl_StatusPage"),
                                 QString::fromUtf16(kDesignProgressText), kLabelHeight);

    pnl_Main = new QWidget(client);
    pnl_Main->setObjectName(QStringLiteral("pnl_Main"));
    pnl_Main->setGeometry(0, 2 * kLabelHeight, kClientWidth,
                          kClientHeight - 2 * kLabelHeight - kStatusBarHeight);
    const int lefts[] = {7, 119, 231, 343, 455, 567};
    const int tops[] = {14, 14, 14, 14, 13, 13};
    for (int i = 0; i < act_Base.size(); ++i) {
        QToolButton* button = FlatButton(pnl_Main, act_Base[i], Qt::ToolButtonTextUnderIcon, QSize(24, 24));
        button->setGeometry(lefts[i], tops[i], 106, 59);
    }

    sb_Base = new QStatusBar(this);
    sb_Base->setObjectName(QStringLiteral("sb_Base"));
    sb_Base->setSizeGripEnabled(false);
    sb_Base->setFixedHeight(kStatusBarHeight);
    auto* info = new QLabel(QStringLiteral("Kolvane - replicação de tabelas por HTTP"), sb_Base);
    info->setObjectName(QStringLiteral("lbl_Info"));
    sb_Base->addWidget(info, 1);
    setStatusBar(sb_Base);

    CenterOnScreen(this);
}

QAction* TF_Principal::NewAction(const QString& aName, const QString& aCaption, int aImageIndex,
                                 void (TF_Principal::*aHandler)()) {
    auto* action = new QAction(img_Button.value(aImageIndex), aCaption, this);
    action->setObjectName(aName);
    connect(action, &QAction::triggered, this,
            [this, aHandler] { Guarded(this, [&] { (this->*aHandler)(); }); });
    act_Base << action;
    return action;
}

void TF_Principal::FormCreate() {
    FDM = &ClientDM();
    FDM->Progress([this](int aPacote, int aQtd) { DoProgress(aPacote, aQtd); })
        .Status([this](const QString& Value) { DoStatus(Value); });
    setWindowTitle(QStringLiteral("%1 - %2").arg(windowTitle(), BuildDescription()));
}

TDM& TF_Principal::DM() {
    return *FDM;
}

void TF_Principal::EnableActions(bool Value) {
    ai_ConfigDB->setEnabled(Value);
    ai_TesteDBOrigem->setEnabled(Value);
    ai_TesteDBDestino->setEnabled(Value);
    ai_ConfigData->setEnabled(Value);
    ai_Clear->setEnabled(Value);
}

void TF_Principal::ProcessEvents() {
    QApplication::processEvents();
}

void TF_Principal::DoProgress(int aPacote, int aQtd) {
    QString text = QString::fromUtf16(kZeroProgressText);
    if (aQtd > 0)
        text = QStringLiteral("Processado %1 pacote(s) com %2 registro(s)...").arg(aPacote).arg(aQtd);
    lbl_StatusPage->setText(text);
    // A close asked for meanwhile stops the run before this packet goes out: its rows stay unsent,
    // none is lost.
    ProcessEvents();
}

void TF_Principal::DoStatus(const QString& Value) {
    ShowMessage(Value, this);
}

void TF_Principal::ai_ReplicateExecute() {
    if (FRunning)
        return;
    FRunning = true;
    ai_Replicate->setEnabled(false);
    EnableActions(false);
    TReplicationRun run(DM());
    FRun = &run;
    TWindowRun view(lbl_Status, [this] { ProcessEvents(); });
    const TRunResult result = run.Execute(&view);
    FRun = nullptr;
    // A run stopped by closing the window ends quietly.
    if (!FCloseRequested && !result.Stopped) {
        if (result.Failed)
            ShowMessage(QStringLiteral("Ocorreu o seguinte error: ") + result.Message, this);
        else if (result.Runnable)
            DoStatus(QStringLiteral("Replicação concluida com sucesso."));
    }
    EnableActions(true);
    ai_Replicate->setEnabled(true);
    FRunning = false;
    if (FCloseRequested)
        close();
}

void TF_Principal::ai_TesteDBOrigemExecute() {
    try {
        DM().CloseConnection();
        DM().OpenConnection();
        DM().CloseConnection();
        ShowMessage(QStringLiteral("Database Origem OK!"), this);
    } catch (const std::exception& e) {
        ShowMessage(ErrorMessage(e), this);
    }
}

void TF_Principal::ai_TesteDBDestinoExecute() {
    try {
        if (DM().TesteDatabaseDestino())
            ShowMessage(QStringLiteral("Database Destino OK!"), this);
    } catch (const std::exception& e) {
        ShowMessage(ErrorMessage(e), this);
    }
}

void TF_Principal::ai_ConfigDBExecute() {
    TF_Config::Execute(this);
}

void TF_Principal::ai_ConfigDataExecute() {
    TF_ConfigData::Execute(this);
}

void TF_Principal::ai_ClearExecute() {
    lbl_StatusPage->setText(QString::fromUtf16(kZeroProgressText));
}

void TF_Principal::closeEvent(QCloseEvent* aEvent) {
    if (FRunning) {
        // The run sees the request at its next packet or table and closes the window when it ends.
        FCloseRequested = true;
        if (FRun)
            FRun->Stop();
        aEvent->ignore();
        return;
    }
    QMainWindow::closeEvent(aEvent);
}

} // namespace kolvane::client
