/*
 * Builds a fixed-size modal form with one server tab and two database tabs, fills it from three
 * stored sections and writes them back on request. The controls have to exist before loading,
 * because loading writes straight into the widgets. Both database tabs come from one builder and
 * are kept as bundles of pointers, so a single load routine and a single save routine serve source
 * and destination alike. Saving first runs three checks on the server tab, then writes server,
 * source and destination in that order, and closes the form when no exception came up.
 */
#include "client/ui/u_Config.h"

#include "client/engine/u_ParamsSrv.h"
#include "client/ui/dialogs.h"
#include "client/ui/form_style.h"
#include "common/core/Exception.h"
#include "common/u_ParamsDB/u_ParamsDB.h"

#include <QAction>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpression>
#include <QRegularExpressionValidator>
#include <QShortcut>
#include <QTabWidget>
#include <QToolButton>
#include <QWidget>
#include <cstdint>

namespace kolvane::client {

namespace {

// Section names shared by LoadConfig and SaveConfig; using the same constants on both sides makes
// a save land where the next load reads.
const QString kSrv = QStringLiteral("srv");
const QString kOrigem = QStringLiteral("Origem");
const QString kDestino = QStringLiteral("Destino");

// The tabs get the height left above the bottom panel: 357 - 45 = 312 pixels.
constexpr int kClientWidth = 439;
constexpr int kClientHeight = 357;
constexpr int kBottomHeight = 45;
constexpr int kEditHeight = 21;
// A caption stands 3 pixels above its edit box and is 13 pixels high.
constexpr int kCaptionOffset = 16;

// Password hides what is typed; Digits limits typing to 0-9 but still lets the field be emptied.
enum class TEditKind { Text, Password, Digits };

// A labelled edit box: the caption above it, bound to it as its buddy.
QLineEdit* LabeledEdit(QWidget* aParent, const QString& aName, const QString& aCaption, int aLeft, int aTop,
                       int aWidth, TEditKind aKind = TEditKind::Text) {
    // The page owns both the edit box and its label through Qt's parent link, so the returned
    // pointer must not be deleted by the caller.
    auto* edit = new QLineEdit(aParent);
    edit->setObjectName(aName);
    edit->setGeometry(aLeft, aTop, aWidth, kEditHeight);
    if (aKind == TEditKind::Password)
        edit->setEchoMode(QLineEdit::Password);
    // The validator is a child of the edit box and is destroyed with it.
    if (aKind == TEditKind::Digits)
        edit->setValidator(
            new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), edit));
    // For an edit box at top 40 the caption is placed at 40 - 16 = 24.
    auto* label = new QLabel(aCaption, aParent);
    label->setObjectName(aName + QStringLiteral("_Label"));
    // Sized to its text, as a caption may be wider than its edit box.
    label->move(aLeft, aTop - kCaptionOffset);
    label->adjustSize();
    label->setBuddy(edit);
    return edit;
}

// "QTD Records" as a whole number; 0 for an empty text or one that is not a whole number.
int PacketSize(const QString& aText) {
    // A number beyond the int range also fails the conversion: "3000000000" gives 0, which
    // btn_SaveClick then refuses like an empty field.
    bool ok = false;
    const int value = aText.toInt(&ok, 10);
    return ok ? value : 0;
}

} // namespace

// FormCreate must come second, as the control pointers are null until CreateControls has run.
TF_Config::TF_Config(QWidget* aParent) : QDialog(aParent) {
    setObjectName(QStringLiteral("F_Config"));
    CreateControls();
    FormCreate();
}

TF_Config::~TF_Config() = default;

// The form lives on the stack and exec blocks until it closes, so its controls are gone when this
// returns.
void TF_Config::Execute(QWidget* aParent) {
    TF_Config form(aParent);
    form.exec();
}

// Creates the widgets and fills both tab bundles, but sets no stored values; that is left to
// LoadConfig.
void TF_Config::CreateControls() {
    setWindowTitle(QStringLiteral("Config"));
    setWindowIcon(AppIcon());
    // CustomizeWindowHint drops the default decorations, so just the listed ones are requested:
    // title, system menu and close button.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint);
    setFont(FormFont());
    setFixedSize(kClientWidth, kClientHeight);

    pc_Base = new QTabWidget(this);
    pc_Base->setObjectName(QStringLiteral("pc_Base"));
    pc_Base->setGeometry(0, 0, kClientWidth, kClientHeight - kBottomHeight);

    // Created without a parent because addTab hands the page over to the tab widget, which then
    // owns it.
    ts_Server = new QWidget;
    ts_Server->setObjectName(QStringLiteral("ts_Server"));
    pc_Base->addTab(ts_Server, QStringLiteral("Server"));
    edt_Url_Conexao =
        LabeledEdit(ts_Server, QStringLiteral("edt_Url_Conexao"), QStringLiteral("URL Conexão"), 20, 40, 370);
    edt_User_Conexao =
        LabeledEdit(ts_Server, QStringLiteral("edt_User_Conexao"), QStringLiteral("Usuário"), 20, 83, 150);
    edt_Pass_Conexao = LabeledEdit(ts_Server, QStringLiteral("edt_Pass_Conexao"), QStringLiteral("Senha"),
                                   240, 83, 150, TEditKind::Password);
    edt_QtdRecord = LabeledEdit(ts_Server, QStringLiteral("edt_QtdRecord"), QStringLiteral("QTD Records"), 20,
                                126, 65, TEditKind::Digits);
    edt_FieldCtrl = LabeledEdit(ts_Server, QStringLiteral("edt_FieldCtrl"),
                                QStringLiteral("Field Name de controle"), 190, 126, 200);
    // Below the others: a private certificate authority trusted for an https:// address.
    edt_CaFile = LabeledEdit(ts_Server, QStringLiteral("edt_CaFile"),
                             QStringLiteral("Arquivo da CA privada (HTTPS, opcional)"), 20, 169, 370);

    ts_Origem = new QWidget;
    ts_Origem->setObjectName(QStringLiteral("ts_Origem"));
    pc_Base->addTab(ts_Origem, QStringLiteral("DB Origem"));
    // The named members below are second pointers to the same widgets as the bundle; LoadDatabase
    // and SaveDatabase use the bundle. A control that is replaced later must be replaced in both
    // places.
    FOrigem =
        CreateDatabaseTab(ts_Origem, QStringLiteral("_Origem"), QStringLiteral("edt_Charset_Origem"), 20);
    Label1 = FOrigem.Label;
    Label1->setObjectName(QStringLiteral("Label1"));
    cb_Sgdb_Origem = FOrigem.Sgdb;
    edt_Host_Origem = FOrigem.Host;
    edt_Port_Origem = FOrigem.Port;
    edt_Database_Origem = FOrigem.Database;
    edt_User_Origem = FOrigem.User;
    edt_Pass_Origem = FOrigem.Pass;
    edt_Catalog_Origem = FOrigem.Catalog;
    edt_Charset_Origem = FOrigem.Charset;
    edt_Dll_Origem = FOrigem.Dll;

    ts_Destino = new QWidget;
    ts_Destino->setObjectName(QStringLiteral("ts_Destino"));
    pc_Base->addTab(ts_Destino, QStringLiteral("DB Destino"));
    // The charset box gets its full object name since the two tabs spell it differently
    // (edt_Charset_Origem, edt_CharSet_Destino), so a suffix alone would not do.
    FDestino =
        CreateDatabaseTab(ts_Destino, QStringLiteral("_Destino"), QStringLiteral("edt_CharSet_Destino"), 21);
    Label2 = FDestino.Label;
    Label2->setObjectName(QStringLiteral("Label2"));
    cb_Sgdb_Destino = FDestino.Sgdb;
    edt_Host_Destino = FDestino.Host;
    edt_Port_Destino = FDestino.Port;
    edt_Database_Destino = FDestino.Database;
    edt_User_Destino = FDestino.User;
    edt_Pass_Destino = FDestino.Pass;
    edt_Catalog_Destino = FDestino.Catalog;
    edt_CharSet_Destino = FDestino.Charset;
    edt_Dll_Destino = FDestino.Dll;

    pnl_Botton = new QWidget(this);
    pnl_Botton->setObjectName(QStringLiteral("pnl_Botton"));
    pnl_Botton->setGeometry(0, kClientHeight - kBottomHeight, kClientWidth, kBottomHeight);
    // The order counts: pictures[0] goes to the save action and pictures[1] to the cancel action.
    const QList<QIcon> pictures = ImageList(
        {{"document-save", QStyle::SP_DialogSaveButton}, {"process-stop", QStyle::SP_DialogCancelButton}});
    auto* save = new QAction(pictures[0], QString(), this);
    save->setObjectName(QStringLiteral("ai_Save"));
    save->setToolTip(QStringLiteral("Salvar"));
    connect(save, &QAction::triggered, this, [this] { Guarded(this, [&] { btn_SaveClick(); }); });
    auto* cancel = new QAction(pictures[1], QString(), this);
    cancel->setObjectName(QStringLiteral("ai_Cancel"));
    cancel->setToolTip(QStringLiteral("Cancelar"));
    connect(cancel, &QAction::triggered, this, [this] { Guarded(this, [&] { btn_CancelClick(); }); });
    btn_Save = FlatButton(pnl_Botton, save, Qt::ToolButtonIconOnly, QSize(24, 24));
    // Laid out from the right edge: save starts at 439 - 25 - 35 = 379 and cancel at 338, which
    // leaves 6 pixels between them and 25 to the right.
    btn_Save->setGeometry(kClientWidth - 25 - 35, 5, 35, 35);
    btn_Cancel = FlatButton(pnl_Botton, cancel, Qt::ToolButtonIconOnly, QSize(24, 24));
    btn_Cancel->setGeometry(kClientWidth - 25 - 35 - 6 - 35, 5, 35, 35);
    // Enter saves from any field (Esc cancels, as in every dialog).
    for (const int key : {Qt::Key_Return, Qt::Key_Enter}) {
        // Key_Return is the main key and Key_Enter the one on the keypad, so both need a shortcut.
        // They trigger the save action itself and therefore pass the same checks as the button.
        auto* enter = new QShortcut(QKeySequence(key), this);
        connect(enter, &QShortcut::activated, save, &QAction::trigger);
    }

    CenterOnScreen(this);
}

// Lays out one database page and returns pointers to its controls. The suffix keeps object names
// apart between the two pages, for example edt_Host_Origem and edt_Host_Destino.
TF_Config::TDatabaseTab TF_Config::CreateDatabaseTab(QWidget* aPage, const QString& aSuffix,
                                                     const QString& aCharsetName, int aLabelLeft) {
    TDatabaseTab tab;
    tab.Label = new QLabel(QStringLiteral("SGDB"), aPage);
    tab.Label->move(aLabelLeft, 17);
    tab.Label->adjustSize();
    tab.Sgdb = new QComboBox(aPage);
    tab.Sgdb->setObjectName(QStringLiteral("cb_Sgdb") + aSuffix);
    tab.Sgdb->setGeometry(20, 32, 145, kEditHeight);
    tab.Label->setBuddy(tab.Sgdb);
    // Host ends at 20 + 331 = 351 and the port starts 6 pixels on at 357, ending at 406. The rows
    // below end at 406 as well, so a changed width has to be balanced within its row.
    tab.Host = LabeledEdit(aPage, QStringLiteral("edt_Host") + aSuffix, QStringLiteral("Host / Server"), 20,
                           75, 331);
    tab.Port = LabeledEdit(aPage, QStringLiteral("edt_Port") + aSuffix, QStringLiteral("Porta"), 357, 75, 49,
                           TEditKind::Digits);
    tab.Database = LabeledEdit(aPage, QStringLiteral("edt_Database") + aSuffix, QStringLiteral("Database"),
                               20, 118, 386);
    tab.User =
        LabeledEdit(aPage, QStringLiteral("edt_User") + aSuffix, QStringLiteral("Usuário"), 20, 161, 190);
    tab.Pass = LabeledEdit(aPage, QStringLiteral("edt_Pass") + aSuffix, QStringLiteral("Senha"), 216, 161,
                           190, TEditKind::Password);
    tab.Catalog =
        LabeledEdit(aPage, QStringLiteral("edt_Catalog") + aSuffix, QStringLiteral("Catalog"), 20, 204, 190);
    tab.Charset = LabeledEdit(aPage, aCharsetName, QStringLiteral("CharacterSet"), 216, 204, 190);
    tab.Dll = LabeledEdit(aPage, QStringLiteral("edt_Dll") + aSuffix, QStringLiteral("DLL"), 20, 247, 386);
    return tab;
}

void TF_Config::FormCreate() {
    Guarded(this, [&] { LoadConfig(); });
    pc_Base->setCurrentWidget(ts_Server);
}

// All three sections are read before the first control is touched, so a read that raises leaves
// the controls as they were.
void TF_Config::LoadConfig() {
    const iParamsSrvPtr srv = TParamsSrv::New(kSrv)->ReadIni();
    const std::shared_ptr<iParamsDB> origem = TParamsDB::New(kOrigem)->ReadIni();
    const std::shared_ptr<iParamsDB> destino = TParamsDB::New(kDestino)->ReadIni();

    edt_Url_Conexao->setText(srv->Host());
    edt_User_Conexao->setText(srv->User());
    edt_Pass_Conexao->setText(srv->Password());
    edt_QtdRecord->setText(QString::number(srv->QtdRecord()));
    edt_FieldCtrl->setText(srv->FieldCtrl());
    edt_CaFile->setText(srv->CaFile());

    QStringList kinds;
    // One list, taken from the source settings, fills both combo boxes. This has to precede
    // LoadDatabase, which can select an entry only once the entries exist.
    origem->listTipoSgdb(kinds);
    for (QComboBox* combo : {cb_Sgdb_Origem, cb_Sgdb_Destino}) {
        combo->clear();
        combo->addItems(kinds);
    }
    LoadDatabase(FOrigem, *origem);
    LoadDatabase(FDestino, *destino);
}

void TF_Config::LoadDatabase(const TDatabaseTab& aTab, const iParamsDB& aParams) {
    // The numeric value of the kind is used as the row in the combo box, so the order given by
    // listTipoSgdb must follow the order of the enum values.
    const int kind = static_cast<int>(aParams.TipoSgdb());
    // A kind outside the list leaves no entry selected.
    aTab.Sgdb->setCurrentIndex(kind < aTab.Sgdb->count() ? kind : -1);
    aTab.Catalog->setText(aParams.Catalog());
    aTab.Charset->setText(aParams.CharacterSet());
    aTab.Host->setText(aParams.Host());
    aTab.Port->setText(aParams.PortString());
    aTab.Database->setText(aParams.Database());
    aTab.User->setText(aParams.User());
    aTab.Pass->setText(aParams.Password());
    aTab.Dll->setText(aParams.LibPath());
}

void TF_Config::CheckFailed(QLineEdit* aEdit, const QString& aMessage) {
    // Only a field on the tab being shown can take the focus; the tab is not switched.
    if (aEdit->isVisible() && aEdit->isEnabled())
        aEdit->setFocus(Qt::OtherFocusReason);
    ShowWarning(aMessage, this);
}

// Stops at the first failed check, so one message appears per attempt. The database tabs are not
// checked and may be saved with empty fields.
void TF_Config::btn_SaveClick() {
    if (edt_Url_Conexao->text().trimmed().isEmpty()) {
        CheckFailed(edt_Url_Conexao, QStringLiteral("URL de conexão não informado!"));
        return;
    }
    // Refuses an empty field, a zero and a number too large for int with the same message.
    if (PacketSize(edt_QtdRecord->text()) <= 0) {
        CheckFailed(edt_QtdRecord,
                    QStringLiteral("Quantidade de registro para replicação por pacote não informado!"));
        return;
    }
    if (edt_FieldCtrl->text().trimmed().isEmpty()) {
        CheckFailed(edt_FieldCtrl, QStringLiteral("Field de controle não informado!"));
        return;
    }
    // On false SaveConfig has already shown the error; the dialog stays open with the entries
    // intact for another try.
    if (SaveConfig()) {
        ShowMessage(QStringLiteral("Salvo com sucesso!"), this);
        accept();
    }
}

void TF_Config::btn_CancelClick() {
    reject();
}

// Turns any standard exception from the three writes into a message and false. An exception also
// skips the steps after it, so the order of the writes matters.
bool TF_Config::SaveConfig() {
    try {
        // WriteIni has to end the chain, after the setters have supplied their values. The CA path
        // is trimmed, so a field holding just blanks is stored as empty, meaning no file.
        TParamsSrv::New(kSrv)
            ->Host(edt_Url_Conexao->text())
            ->User(edt_User_Conexao->text())
            ->Password(edt_Pass_Conexao->text())
            ->QtdRecord(PacketSize(edt_QtdRecord->text()))
            ->FieldCtrl(edt_FieldCtrl->text())
            ->CaFile(edt_CaFile->text().trimmed())
            ->WriteIni();
        SaveDatabase(FOrigem, kOrigem);
        SaveDatabase(FDestino, kDestino);
        return true;
    } catch (const std::exception& e) {
        ShowError(QStringLiteral("As configurações não foram salvas: %1").arg(ErrorMessage(e)), this);
        return false;
    }
}

// Counterpart of LoadDatabase: a setting added to one must be added to the other. The cast to
// uint8_t turns index -1 into 255, which LoadDatabase maps back to -1 as long as the list has no
// more than 255 entries.
void TF_Config::SaveDatabase(const TDatabaseTab& aTab, const QString& aSecao) {
    // No entry selected gives the index -1, a kind outside the table, which reads back as no entry.
    TParamsDB::New(aSecao)
        ->TipoSgdb(static_cast<TTipoSgdb>(static_cast<std::uint8_t>(aTab.Sgdb->currentIndex())))
        ->Catalog(aTab.Catalog->text())
        ->CharacterSet(aTab.Charset->text())
        ->Host(aTab.Host->text())
        ->Port(aTab.Port->text())
        ->Database(aTab.Database->text())
        ->User(aTab.User->text())
        ->Password(aTab.Pass->text())
        ->LibPath(aTab.Dll->text())
        ->WriteIni();
}

} // namespace kolvane::client
