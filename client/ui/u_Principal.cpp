/*
 * Runs the main window, from which the user opens the two editors, tests both databases and starts
 * or stops a replication. Replications and connection tests go through RunOffThread, which works
 * on a second thread while a nested event loop keeps the window alive. The worker posts its
 * progress to the window's thread instead of touching widgets itself. FRunning, FBusy and
 * FCloseRequested tell the window's handlers what a click or a close may do meanwhile, while FRun
 * and FStopAsked carry a stop request to the worker under FRunLock.
 */
#include "client/ui/u_Principal.h"

#include "client/engine/replication_run.h"
#include "client/engine/u_DM.h"
#include "client/ui/client_dm.h"
#include "client/ui/dialogs.h"
#include "client/ui/form_style.h"
#include "client/ui/u_Config.h"
#include "client/ui/u_ConfigData.h"
#include "common/core/Exception.h"
#include "common/core/u_Consts.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QEventLoop>
#include <QLabel>
#include <QMetaObject>
#include <QStatusBar>
#include <QThread>
#include <QToolButton>
#include <QWidget>
#include <exception>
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

// How a table ended when not replicated, in the window's words: the outcome, the side the cause
// arose on and the cause's own message (" - falhou na origem: no such table: items").
QString OutcomeCause(const TTableResult& aTable) {
    // A replicated table yields an empty text, so callers can append the result without testing
    // the outcome first.
    QString text;
    switch (aTable.Outcome) {
    case TTableOutcome::toReplicated:
        return {};
    case TTableOutcome::toNotAccepted:
        text = QStringLiteral(" - não aceita");
        break;
    case TTableOutcome::toRefused:
        text = QStringLiteral(" - recusada");
        break;
    case TTableOutcome::toFailed:
        text = QStringLiteral(" - falhou");
        break;
    case TTableOutcome::toNoDescriptor:
        text = QStringLiteral(" - ignorada");
        break;
    case TTableOutcome::toStopped:
        text = QStringLiteral(" - interrompida");
        break;
    case TTableOutcome::toNotRun:
        text = QStringLiteral(" - não iniciada");
        break;
    }
    if (aTable.Message.isEmpty())
        return text;
    // Chooses the Portuguese preposition: a table not accepted reads "pelo servidor" or "pelo
    // destino", other outcomes "no servidor" or "no destino". The source has one wording for both.
    // Without a message the side is left out too, and the text ends at the outcome.
    const bool by = aTable.Outcome == TTableOutcome::toNotAccepted;
    switch (aTable.Side) {
    case TSide::Source:
        text += QStringLiteral(" na origem");
        break;
    case TSide::Server:
        text += by ? QStringLiteral(" pelo servidor") : QStringLiteral(" no servidor");
        break;
    case TSide::Destination:
        text += by ? QStringLiteral(" pelo destino") : QStringLiteral(" no destino");
        break;
    case TSide::None:
        break;
    }
    return text + QStringLiteral(": ") + aTable.Message;
}

// Shows the run on the window: each call comes from the run's thread and is queued to the window's.
// A table that did not end replicated leaves its line in the status bar until the next run.
class TWindowRun : public IRunObserver {
public:
    TWindowRun(QObject* aWindow, QLabel* aStatus, QStatusBar* aBar)
        : FWindow(aWindow), FStatus(aStatus), FBar(aBar) {}
    void TableStarted(const QString& aTable, int, int) override {
        // Captures the label pointer and a copy of the name, not the observer: the observer is a
        // local of the run's work and may be gone when the queued call is executed.
        Post([status = FStatus, aTable] {
            status->setText(QStringLiteral("Replicando Tabela => %1").arg(aTable));
        });
    }
    void TableFinished(const TTableResult& aResult) override {
        // A stopped table is not announced as an error here; its wording is left to the message
        // shown at the end of the run.
        if (aResult.Outcome == TTableOutcome::toReplicated || aResult.Outcome == TTableOutcome::toStopped)
            return;
        // Both texts are built now and captured by value, because aResult is only a reference and
        // the posted call runs later on the window's thread.
        const QString line = QStringLiteral("Error na Replicação da Tabela => %1").arg(aResult.Table);
        const QString cause = OutcomeCause(aResult);
        Post([status = FStatus, bar = FBar, line, cause] {
            status->setText(line);
            bar->showMessage(line + cause);
        });
    }

private:
    // With FWindow as the receiver, queued calls run on its thread in the order they were posted,
    // and Qt discards those still waiting if the window is destroyed.
    template <typename F> void Post(F&& aCall) {
        QMetaObject::invokeMethod(FWindow, std::forward<F>(aCall), Qt::QueuedConnection);
    }
    QObject* FWindow;
    QLabel* FStatus;
    QStatusBar* FBar;
};

// How one table ended, for the final message: its rows sent and, when it did not end replicated,
// why.
QString TableLine(const TTableResult& aTable) {
    // A replicated table "items" with Rows 120, Deletes 3 and Left 0 gives "items: 120 registro(s)
    // enviado(s), 3 exclusão(ões) enviada(s)". Zero deletes or rows left over add nothing.
    QString line = QStringLiteral("%1: %2 registro(s) enviado(s)").arg(aTable.Table).arg(aTable.Rows);
    if (aTable.Deletes > 0)
        line += QStringLiteral(", %1 exclusão(ões) enviada(s)").arg(aTable.Deletes);
    if (aTable.Left > 0)
        line +=
            QStringLiteral(", %1 alterado(s) durante a replicação fica(m) para a próxima").arg(aTable.Left);
    return line + OutcomeCause(aTable);
}

// Starts with a blank line so that it can follow a heading directly; with no tables it is empty
// and the heading stands alone.
QString TableLines(const TRunResult& aResult) {
    QStringList lines;
    for (const TTableResult& table : aResult.Tables)
        lines << TableLine(table);
    return lines.isEmpty() ? QString() : QStringLiteral("\n\n") + lines.join(u'\n');
}

} // namespace

TF_Principal::TF_Principal(QWidget* aParent) : QMainWindow(aParent) {
    setObjectName(QStringLiteral("F_Principal"));
    // Must come before FormCreate, which extends the window title set here and installs handlers
    // that write to lbl_StatusPage.
    CreateControls();
    FormCreate();
}

TF_Principal::~TF_Principal() = default;

void TF_Principal::CreateControls() {
    setWindowTitle(QStringLiteral("Kolvane"));
    setWindowIcon(AppIcon());
    // CustomizeWindowHint switches off the default title bar buttons, so just those named here
    // remain. There is no maximise button, in keeping with the fixed size.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    setFont(FormFont());
    setFixedSize(kClientWidth, kClientHeight);

    // The position in this list is the image index used elsewhere: 0 to 5 go to the actions in
    // order of creation, and SetReplicateCaption switches between 5 (start) and 6 (stop).
    // Inserting a picture shifts those numbers.
    img_Button = ImageList({{"preferences-system", QStyle::SP_FileDialogDetailedView},
                            {"drive-harddisk", QStyle::SP_DriveHDIcon},
                            {"network-transmit-receive", QStyle::SP_DriveNetIcon},
                            {"x-office-spreadsheet", QStyle::SP_FileDialogListView},
                            {"edit-clear-all", QStyle::SP_DialogResetButton},
                            {"media-playback-start", QStyle::SP_MediaPlay},
                            {"process-stop", QStyle::SP_MediaStop}});
    // NewAction also appends to act_Base, so the order of these calls is the order of the buttons
    // from left to right.
    ai_ConfigDB = NewAction(QStringLiteral("ai_ConfigDB"), QStringLiteral("ConfigDB"), 0,
                            &TF_Principal::ai_ConfigDBExecute);
    ai_TesteDBOrigem = NewAction(QStringLiteral("ai_TesteDBOrigem"), QStringLiteral("Teste DB Origem"), 1,
                                 &TF_Principal::ai_TesteDBOrigemExecute);
    ai_TesteDBDestino = NewAction(QStringLiteral("ai_TesteDBDestino"), QStringLiteral("Teste DB Destino"), 2,
                                  &TF_Principal::ai_TesteDBDestinoExecute);
    ai_ConfigData = NewAction(QStringLiteral("ai_ConfigData"), QStringLiteral("Config Data"), 3,
                              &TF_Principal::ai_ConfigDataExecute);
    ai_Clear =
        NewAction(QStringLiteral("ai_Clear"), QStringLiteral("Clear"), 4, &TF_Principal::ai_ClearExecute);
    ai_Replicate = NewAction(QStringLiteral("ai_Replicate"), QStringLiteral("Replicar"), 5,
                             &TF_Principal::ai_ReplicateExecute);

    // Mnemonic keys (Alt+letter) on the buttons; the actions keep their plain captions.
    const std::pair<QAction*, const char*> mnemonics[] = {{ai_ConfigDB, "&ConfigDB"},
                                                          {ai_TesteDBOrigem, "Teste DB &Origem"},
                                                          {ai_TesteDBDestino, "Teste DB &Destino"},
                                                          {ai_ConfigData, "Config D&ata"},
                                                          {ai_Clear, "C&lear"},
                                                          {ai_Replicate, "&Replicar"}};
    for (const auto& [action, text] : mnemonics)
        action->setIconText(QString::fromUtf8(text));

    auto* client = new QWidget(this);
    client->setObjectName(QStringLiteral("pnl_Client"));
    setCentralWidget(client);
    lbl_Status = StatusLabel(client, QStringLiteral("lbl_Status"), QStringLiteral("Import Table"), 0);
    lbl_StatusPage = StatusLabel(client, QStringLiteral("lbl_StatusPage"),
                                 QString::fromUtf16(kDesignProgressText), kLabelHeight);

    pnl_Main = new QWidget(client);
    pnl_Main->setObjectName(QStringLiteral("pnl_Main"));
    // The panel takes the height left between the labels and the status bar: 157 - 2 * 30 - 19 =
    // 78.
    pnl_Main->setGeometry(0, 2 * kLabelHeight, kClientWidth,
                          kClientHeight - 2 * kLabelHeight - kStatusBarHeight);
    // One position per action in act_Base; another action needs another entry in both arrays.
    // Buttons are 106 wide and start 112 apart, leaving gaps of 6, and the last one ends at 567 +
    // 106 = 673 of 682.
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
    // A widget added with addWidget is hidden while a temporary message stands, so a table's error
    // line covers this text until the next run calls clearMessage.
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
    // Handlers may throw: Guarded turns what escapes them into an error box, since no exception
    // may leave a Qt slot.
    connect(action, &QAction::triggered, this,
            [this, aHandler] { Guarded(this, [&] { (this->*aHandler)(); }); });
    act_Base << action;
    return action;
}

void TF_Principal::FormCreate() {
    FDM = &ClientDM();
    // These handlers belong to the window's data module, which FDM points to without owning it. A
    // replication uses a module of its own, whose progress reaches this handler through
    // RunProgress.
    FDM->Progress([this](int aPacote, int aQtd) { DoProgress(aPacote, aQtd); })
        .Status([this](const QString& Value) { DoStatus(Value); });
    setWindowTitle(QStringLiteral("%1 - %2").arg(windowTitle(), BuildDescription()));
}

TDM& TF_Principal::DM() {
    return *FDM;
}

// Leaves out ai_Replicate, which RunOffThread handles apart because it doubles as the stop button
// during a replication.
void TF_Principal::EnableActions(bool Value) {
    ai_ConfigDB->setEnabled(Value);
    ai_TesteDBOrigem->setEnabled(Value);
    ai_TesteDBDestino->setEnabled(Value);
    ai_ConfigData->setEnabled(Value);
    ai_Clear->setEnabled(Value);
}

// Returns only when aWork has ended, so callers may let the work capture their locals by
// reference. The nested loop goes on delivering clicks, close requests and queued progress, so
// other handlers of the window can run before this call returns; FBusy and the disabled actions
// hold them back.
void TF_Principal::RunOffThread(const std::function<void()>& aWork) {
    std::exception_ptr error;
    QThread* thread = QThread::create([&aWork, &error] {
        try {
            aWork();
        } catch (...) {
            error = std::current_exception();
        }
    });
    // The loop lives on this thread and finished is emitted on the other, so quit arrives as a
    // queued call. It is not lost even when the work ends before exec starts.
    QEventLoop loop;
    connect(thread, &QThread::finished, &loop, &QEventLoop::quit);
    FBusy = true;
    EnableActions(false);
    // A replication sets FRunning before coming here and keeps its button enabled as "Parar";
    // during a connection test the button is locked as well.
    if (!FRunning)
        ai_Replicate->setEnabled(false);
    thread->start();
    loop.exec();
    if (!thread->isFinished()) {
        // The application is quitting: the work ends at its next boundary.
        StopRun();
        // The work still refers to aWork, error and the caller's locals, so this function must not
        // return before the thread has ended.
        thread->wait();
    }
    delete thread;
    // Calls the work queued before it ended are shown before its result.
    QCoreApplication::sendPostedEvents(this);
    EnableActions(true);
    ai_Replicate->setEnabled(true);
    FBusy = false;
    // Rethrown last, on the caller's thread, after the actions and FBusy are restored, so failed
    // work does not leave the window locked.
    if (error)
        std::rethrow_exception(error);
}

void TF_Principal::RunProgress(int aPacote, int aQtd) {
    if (const TEvProgress& handler = DM().ProgressHandler())
        handler(aPacote, aQtd);
    else
        DoProgress(aPacote, aQtd);
}

void TF_Principal::SetReplicateCaption(bool aRunning) {
    // Both texts have to change: the button shows the icon text with its mnemonic, and once an
    // icon text is set it no longer follows the plain caption.
    ai_Replicate->setText(aRunning ? QStringLiteral("Parar") : QStringLiteral("Replicar"));
    ai_Replicate->setIconText(aRunning ? QStringLiteral("&Parar") : QStringLiteral("&Replicar"));
    ai_Replicate->setIcon(img_Button.value(aRunning ? 6 : 5));
}

void TF_Principal::StopRun() {
    const std::lock_guard lock(FRunLock);
    // Set even when FRun is null: a click can come after the thread was started but before the run
    // is registered. The worker tests the flag under the same lock when it registers and then
    // stops the run at once.
    FStopAsked = true;
    if (FRun)
        FRun->Stop();
}

void TF_Principal::DoProgress(int aPacote, int aQtd) {
    // The zero text stays whenever no records are counted, whatever the packet number. With
    // aPacote 3 and aQtd 250 the label reads "Processado 3 pacote(s) com 250 registro(s)...".
    QString text = QString::fromUtf16(kZeroProgressText);
    if (aQtd > 0)
        text = QStringLiteral("Processado %1 pacote(s) com %2 registro(s)...").arg(aPacote).arg(aQtd);
    lbl_StatusPage->setText(text);
}

void TF_Principal::DoStatus(const QString& Value) {
    ShowMessage(Value, this);
}

void TF_Principal::ai_ReplicateExecute() {
    // While a replication runs, the first call is still waiting inside RunOffThread, so a second
    // click only asks for the stop and returns. FBusy without FRunning means a connection test is
    // under way, and no replication may start.
    if (FRunning) {
        StopRun();
        return;
    }
    if (FBusy)
        return;
    FRunning = true;
    {
        const std::lock_guard lock(FRunLock);
        // Cleared before the thread starts, so a stop request left from earlier does not end the
        // new run, while one made from now on is kept.
        FStopAsked = false;
    }
    SetReplicateCaption(true);
    sb_Base->clearMessage();
    TRunResult result;
    try {
        RunOffThread([this, &result] {
            // The run works on its own data module, built and closed on this thread, and leaves
            // the window's FDM alone.
            TDM dm;
            dm.Progress([this](int aPacote, int aQtd) {
                QMetaObject::invokeMethod(
                    this, [this, aPacote, aQtd] { RunProgress(aPacote, aQtd); }, Qt::QueuedConnection);
            });
            TReplicationRun run(dm);
            {
                const std::lock_guard lock(FRunLock);
                FRun = &run;
                if (FStopAsked)
                    run.Stop();
            }
            TWindowRun view(this, lbl_Status, sb_Base);
            result = run.Execute(&view);
            {
                const std::lock_guard lock(FRunLock);
                FRun = nullptr;
            }
            dm.CloseConnection();
        });
    } catch (...) {
        // Brings the button back to "Replicar" before the error goes on to Guarded, which displays
        // it.
        SetReplicateCaption(false);
        FRunning = false;
        throw;
    }
    SetReplicateCaption(false);
    FRunning = false;
    // A run stopped by closing the window ends quietly.
    if (FCloseRequested) {
        // FRunning and FBusy are false by now, so this close passes the tests in closeEvent. The
        // result of the run is not shown.
        FCloseRequested = false;
        close();
        return;
    }
    // The order ranks the outcomes: a failure of the run hides a stop, and a stop hides the
    // per-table verdict. A result with none of the three flags ends without a message.
    if (result.Failed) {
        ShowError(QStringLiteral("Ocorreu o seguinte error: ") + result.Message + TableLines(result), this);
    } else if (result.Stopped) {
        ShowWarning(QStringLiteral("Replicação interrompida.") + TableLines(result), this);
    } else if (result.Runnable) {
        if (result.AllReplicated())
            DoStatus(QStringLiteral("Replicação concluida com sucesso.") + TableLines(result));
        else
            ShowWarning(QStringLiteral("A replicação terminou com falhas.") + TableLines(result), this);
    }
}

void TF_Principal::ai_TesteDBOrigemExecute() {
    QApplication::setOverrideCursor(Qt::BusyCursor);
    try {
        // A connection of its own, opened and closed on the work's thread.
        RunOffThread([] {
            TDM dm;
            dm.OpenConnection();
            dm.CloseConnection();
        });
        // Restored before the box opens, so the user does not answer it under the busy cursor.
        QApplication::restoreOverrideCursor();
        ShowMessage(QStringLiteral("Database Origem OK!"), this);
    } catch (const std::exception& e) {
        QApplication::restoreOverrideCursor();
        ShowError(ErrorMessage(e), this);
    }
}

void TF_Principal::ai_TesteDBDestinoExecute() {
    QApplication::setOverrideCursor(Qt::BusyCursor);
    try {
        // The answer is copied into these locals because the data module ends with the work. An
        // unconfirmed connection is not an exception: it comes back as false with the reason, and
        // an empty reason is shown as "sem resposta".
        bool connected = false;
        QString rejection;
        RunOffThread([&] {
            TDM dm;
            connected = dm.TesteDatabaseDestino();
            rejection = dm.Rejection();
        });
        QApplication::restoreOverrideCursor();
        if (connected)
            ShowMessage(QStringLiteral("Database Destino OK!"), this);
        else
            ShowWarning(QStringLiteral("Database Destino: o servidor não confirmou a conexão (%1).")
                            .arg(rejection.isEmpty() ? QStringLiteral("sem resposta") : rejection),
                        this);
    } catch (const std::exception& e) {
        QApplication::restoreOverrideCursor();
        ShowError(ErrorMessage(e), this);
    }
}

void TF_Principal::ai_ConfigDBExecute() {
    TF_Config::Execute(this);
}

void TF_Principal::ai_ConfigDataExecute() {
    TF_ConfigData::Execute(this);
}

void TF_Principal::ai_ClearExecute() {
    // Resets the progress line only, to the text DoProgress shows for zero records; the table
    // label and the status bar keep theirs.
    lbl_StatusPage->setText(QString::fromUtf16(kZeroProgressText));
}

void TF_Principal::closeEvent(QCloseEvent* aEvent) {
    if (FRunning) {
        // The run sees the request at its next packet boundary; the window closes when it ends.
        if (!FCloseRequested &&
            AskYesNo(QStringLiteral("Uma replicação está em andamento. Parar a replicação e fechar?"),
                     this)) {
            // Once this is set, further attempts to close are ignored without asking again.
            // Answering no leaves it false, and the next attempt asks anew.
            FCloseRequested = true;
            StopRun();
        }
        aEvent->ignore();
        return;
    }
    if (FBusy) {
        // A connection test ends by itself (its time-outs bound it).
        aEvent->ignore();
        return;
    }
    QMainWindow::closeEvent(aEvent);
}

} // namespace kolvane::client
