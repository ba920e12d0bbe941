/*
 * Runs a five-column form where tables are taken from the source database and, for one table at a
 * time, its columns are sorted into keys and plain fields. Choices pass through two stages: saving
 * the fields puts a descriptor into FJsonImport in memory, and saving the file builds FJson from
 * the import list and those descriptors and writes json.cfg. FFieldsTable names the table whose
 * columns are on display, and FUnsavedChoices tells whether their arrangement still has to be
 * stored. Fields can be loaded only for a table in the import list, and capture can be prepared
 * only after that.
 */
#include "client/ui/u_ConfigData.h"

#include "client/engine/capture.h"
#include "client/engine/json_cfg.h"
#include "client/engine/u_DM.h"
#include "client/ui/client_dm.h"
#include "client/ui/dialogs.h"
#include "client/ui/form_style.h"
#include "common/core/Exception.h"
#include "common/database/sql_names.h"
#include "common/json/json.h"

#include <QAction>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QResizeEvent>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWidget>

namespace kolvane::client {

namespace {

// Both the opening size and the minimum size of the form.
constexpr int kClientWidth = 1010;
constexpr int kClientHeight = 631;
constexpr int kTopHeight = 57;
constexpr int kBarHeight = 30;

const QString kSelectTable = QStringLiteral("Selecione uma tabela primeiro!");
const QString kSelectItem = QStringLiteral("Selecione um item primeiro!");

// Row of the selected entry, -1 when none is selected.
int SelectedRow(const QListWidget* aList) {
    // Qt keeps the current item and the selection apart: after clearSelection an item can still be
    // current. Both are tested so that an action never works on a row that is not highlighted.
    const QListWidgetItem* item = aList->currentItem();
    return item && item->isSelected() ? aList->row(item) : -1;
}

// Makes the row current and selected together, the state SelectedRow looks for.
void SelectRow(QListWidget* aList, int aRow) {
    aList->setCurrentRow(aRow, QItemSelectionModel::ClearAndSelect);
}

// Row of the first entry equal to aName without regard to letter case, -1 when none.
int IndexOf(const QListWidget* aList, const QString& aName) {
    for (int i = 0; i < aList->count(); ++i) {
        if (aList->item(i)->text().compare(aName, Qt::CaseInsensitive) == 0)
            return i;
    }
    return -1;
}

// Top to bottom, so the order arranged with the move buttons is the order that gets stored.
QStringList Texts(const QListWidget* aList) {
    QStringList texts;
    for (int i = 0; i < aList->count(); ++i)
        texts << aList->item(i)->text();
    return texts;
}

// takeItem detaches the entry and leaves its ownership to the caller; the unique_ptr frees it
// here. Any pointer to the item is invalid afterwards, so callers copy the text first.
void DeleteRow(QListWidget* aList, int aRow) {
    std::unique_ptr<QListWidgetItem> item(aList->takeItem(aRow));
}

// TransferItem asks this before it selects a new first row in the list it took from.
bool CanFocus(const QWidget* aWidget) {
    return aWidget->isVisible() && aWidget->isEnabled() && aWidget->focusPolicy() != Qt::NoFocus;
}

// Names are kept in lower case; a name the database holds in another case, or that is no plain
// name, keeps its quotes and its case.
void CleanNames(QListWidget* aList) {
    for (int i = 0; i < aList->count(); ++i)
        aList->item(i)->setText(LoweredName(aList->item(i)->text()));
}

// The "teble_name" of a held descriptor, with its case; empty for an item that names no table.
QString DescriptorName(const TJsonValue* aItem) {
    // The type is tested before AsObject because an array read from a file may hold values that
    // are no objects.
    return aItem->ValueType() == jvObject ? DescriptorTable(*aItem->AsObject()) : QString();
}

// The texts of the array member aName of a held descriptor; none when it is missing or no array.
QStringList DescriptorTexts(const TJsonValue* aItem, const QString& aName) {
    // The client:: prefix is needed: inside this unnamed namespace the plain name would find this
    // helper first instead of the function declared in the client namespace.
    return aItem->ValueType() == jvObject ? client::DescriptorTexts(*aItem->AsObject(), aName)
                                          : QStringList();
}

// Closes the source connection when a listing ends, also by an error.
class TConnectionScope {
public:
    // If OpenConnection throws, the object was never constructed and the destructor does not run,
    // so CloseConnection follows only an open that succeeded.
    explicit TConnectionScope(TDM& aDM) : FDM(aDM) { FDM.OpenConnection(); }
    ~TConnectionScope() { FDM.CloseConnection(); }
    TConnectionScope(const TConnectionScope&) = delete;
    TConnectionScope& operator=(const TConnectionScope&) = delete;

private:
    TDM& FDM;
};

} // namespace

// The order is fixed: the columns and the top bar are built from the action pointers, so
// CreateActions has to run first. FormCreate then sets the data pointer and JSON objects that the
// handlers use.
TF_ConfigData::TF_ConfigData(QWidget* aParent) : QDialog(aParent) {
    setObjectName(QStringLiteral("F_ConfigData"));
    CreateActions();
    CreateControls();
    FormCreate();
}

TF_ConfigData::~TF_ConfigData() = default;

void TF_ConfigData::Execute(QWidget* aParent) {
    TF_ConfigData form(aParent);
    form.exec();
}

void TF_ConfigData::CreateActions() {
    // The position in this list is the picture number used in the table below: 8 is the save
    // picture, 14 the run picture. Inserting or removing an entry shifts the numbers after it.
    img_24 = ImageList({{"text-x-generic", QStyle::SP_FileIcon},
                        {"view-refresh", QStyle::SP_FileDialogContentsView},
                        {"go-previous", QStyle::SP_ArrowLeft},
                        {"edit-clear-all", QStyle::SP_DialogResetButton},
                        {"go-up", QStyle::SP_ArrowUp},
                        {"go-down", QStyle::SP_ArrowDown},
                        {"go-next", QStyle::SP_ArrowRight},
                        {"text-x-generic", QStyle::SP_FileIcon},
                        {"document-save", QStyle::SP_DialogSaveButton},
                        {"text-x-generic", QStyle::SP_FileIcon},
                        {"drive-harddisk", QStyle::SP_DriveHDIcon},
                        {"document-open", QStyle::SP_DialogOpenButton},
                        {"dialog-password", QStyle::SP_MediaSeekForward},
                        {"list-add", QStyle::SP_MediaSkipForward},
                        {"system-run", QStyle::SP_MediaPlay}});
    // Action is the address of the member to fill, so the loop can create the action and store it
    // in one pass. Picture is a position in img_24.
    struct TActionDef {
        QAction** Action;
        const char* Name;
        bool Captioned;
        int Picture;
        void (TF_ConfigData::*Handler)();
    };
    const TActionDef defs[] = {
        {&ai_LoadDatabase, "ai_LoadDatabase", true, 10, &TF_ConfigData::ai_LoadDatabaseExecute},
        {&ai_loadFile, "ai_loadFile", true, 11, &TF_ConfigData::ai_loadFileExecute},
        {&ai_SaveFile, "ai_SaveFile", true, 8, &TF_ConfigData::ai_SaveFileExecute},
        {&ai_ClearAll, "ai_ClearAll", true, 3, &TF_ConfigData::ai_ClearAllExecute},
        {&ai_AddTable, "ai_AddTable", false, 6, &TF_ConfigData::ai_AddTableExecute},
        {&ai_RemoveTable, "ai_RemoveTable", false, 2, &TF_ConfigData::ai_RemoveTableExecute},
        {&ai_LoadFields, "ai_LoadFields", false, 1, &TF_ConfigData::ai_LoadFieldsExecute},
        {&ai_SaveFields, "ai_SaveFields", false, 8, &TF_ConfigData::ai_SaveFieldsExecute},
        {&ai_TableMovUp, "ai_TableMovUp", false, 4, &TF_ConfigData::ai_TableMovUpExecute},
        {&ai_TableMovDown, "ai_TableMovDown", false, 5, &TF_ConfigData::ai_TableMovDownExecute},
        {&ai_AddFiledPk, "ai_AddFiledPk", false, 12, &TF_ConfigData::ai_AddFiledPkExecute},
        {&ai_AddField, "ai_AddField", false, 13, &TF_ConfigData::ai_AddFieldExecute},
        {&ai_FieldsMovUp, "ai_FieldsMovUp", false, 4, &TF_ConfigData::ai_FieldsMovUpExecute},
        {&ai_FieldsMovDown, "ai_FieldsMovDown", false, 5, &TF_ConfigData::ai_FieldsMovDownExecute},
        {&ai_RemoveFieldPk, "ai_RemoveFieldPk", false, 2, &TF_ConfigData::ai_RemoveFieldPkExecute},
        {&ai_FieldsPkMovUp, "ai_FieldsPkMovUp", false, 4, &TF_ConfigData::ai_FieldsPkMovUpExecute},
        {&ai_FieldsPkMovDown, "ai_FieldsPkMovDown", false, 5, &TF_ConfigData::ai_FieldsPkMovDownExecute},
        {&ai_RemoveField, "ai_RemoveField", false, 2, &TF_ConfigData::ai_RemoveFieldExecute},
        {&ai_FieldsImportMovUp, "ai_FieldsImportMovUp", false, 4,
         &TF_ConfigData::ai_FieldsImportMovUpExecute},
        {&ai_FieldsImportMovDown, "ai_FieldsImportMovDown", false, 5,
         &TF_ConfigData::ai_FieldsImportMovDownExecute},
        {&ai_PrepareCapture, "ai_PrepareCapture", true, 14, &TF_ConfigData::ai_PrepareCaptureExecute},
    };
    for (const TActionDef& def : defs) {
        // The names carry a three-letter prefix that mid(3) cuts off for display: ai_LoadFields is
        // shown as "LoadFields".
        const QString name = QString::fromLatin1(def.Name);
        // Only the top bar's actions carry captions; the others name themselves in their tool tip.
        auto* action = new QAction(img_24.value(def.Picture), def.Captioned ? name.mid(3) : QString(), this);
        action->setObjectName(name);
        action->setToolTip(name.mid(3));
        // Copied so that the lambda holds the member pointer itself. The table is a local array
        // and is gone by the time an action is triggered.
        const auto handler = def.Handler;
        connect(action, &QAction::triggered, this,
                [this, handler] { Guarded(this, [&] { (this->*handler)(); }); });
        *def.Action = action;
        ac_Base << action;
    }
    // Replaces the caption and tool tip the loop derived from the name, so it has to come after
    // the loop.
    ai_PrepareCapture->setText(QStringLiteral("Preparar captura"));
    ai_PrepareCapture->setToolTip(QStringLiteral(
        "Cria na origem os gatilhos que marcam como não enviadas as linhas alteradas da tabela "
        "carregada e registram as excluídas"));
}

// Stacks a caption, a button bar and a list, and returns the column. The list comes back through
// aList, a reference to the caller's pointer member, which is null or stale until this call has
// set it.
QWidget* TF_ConfigData::NewColumn(const QString& aName, const QString& aCaption, const QList<QAction*>& aLeft,
                                  const QList<QAction*>& aRight, QListWidget*& aList) {
    auto* column = new QWidget(this);
    column->setObjectName(aName);
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* caption = new QLabel(aCaption, column);
    caption->setObjectName(aName + QStringLiteral("_Caption"));
    caption->setAlignment(Qt::AlignCenter);
    caption->setFont(FormFont(13, true));
    caption->setFixedHeight(kBarHeight);
    // Without this flag the label would not paint the Window colour set on its palette below.
    caption->setAutoFillBackground(true);
    QPalette palette = caption->palette();
    palette.setColor(QPalette::Window, QColor(248, 248, 248));
    caption->setPalette(palette);
    layout->addWidget(caption);

    auto* bar = new QWidget(column);
    bar->setObjectName(aName + QStringLiteral("_Buttons"));
    bar->setFixedHeight(kBarHeight);
    auto* barLayout = new QHBoxLayout(bar);
    barLayout->setContentsMargins(0, 0, 0, 0);
    barLayout->setSpacing(0);
    const auto addButtons = [&](const QList<QAction*>& aActions) {
        for (QAction* action : aActions) {
            QToolButton* button = FlatButton(bar, action, Qt::ToolButtonIconOnly, QSize(24, 24));
            button->setFixedSize(kBarHeight, kBarHeight);
            barLayout->addWidget(button);
        }
    };
    addButtons(aLeft);
    // The stretch takes up the free width, which keeps the aLeft buttons at the left edge and the
    // aRight buttons at the right.
    barLayout->addStretch(1);
    addButtons(aRight);
    layout->addWidget(bar);

    aList = new QListWidget(column);
    // The list's object name follows from the panel's by swapping the four-letter prefix:
    // pnl_FieldsImport gives lb_FieldsImport.
    aList->setObjectName(aName == QStringLiteral("pnl_Tables") ? QStringLiteral("lb_Tables")
                                                               : QStringLiteral("lb_") + aName.mid(4));
    // With one selected entry at most, SelectedRow can work from the current item alone.
    aList->setSelectionMode(QAbstractItemView::SingleSelection);
    layout->addWidget(aList, 1);
    return column;
}

void TF_ConfigData::CreateControls() {
    setWindowTitle(QStringLiteral("Config Data"));
    setWindowIcon(AppIcon());
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint | Qt::WindowCloseButtonHint);
    setFont(FormFont());
    // The form keeps its designed size; it can grow (maximise) but not shrink below it.
    setMinimumSize(kClientWidth, kClientHeight);
    resize(kClientWidth, kClientHeight);

    pnl_top = new QWidget(this);
    pnl_top->setObjectName(QStringLiteral("pnl_top"));
    // The buttons are 129 wide with gaps of 6: 16 + 129 + 6 = 151, and so on up to 421. The
    // capture button continues the row at 556. Vertically, (57 - 43) / 2 puts them 7 pixels down.
    const int lefts[] = {16, 151, 286, 421};
    QAction* const top[] = {ai_LoadDatabase, ai_loadFile, ai_SaveFile, ai_ClearAll};
    for (int i = 0; i < 4; ++i) {
        QToolButton* button = FlatButton(pnl_top, top[i], Qt::ToolButtonTextBesideIcon, QSize(24, 24));
        button->setGeometry(lefts[i], (kTopHeight - 43) / 2, 129, 43);
    }
    QToolButton* capture =
        FlatButton(pnl_top, ai_PrepareCapture, Qt::ToolButtonTextBesideIcon, QSize(24, 24));
    capture->setGeometry(556, (kTopHeight - 43) / 2, 165, 43);

    pnl_Tables =
        NewColumn(QStringLiteral("pnl_Tables"), QStringLiteral("Tables"), {ai_AddTable}, {}, lb_Tables);
    pnl_TablesImport = NewColumn(QStringLiteral("pnl_TablesImport"), QStringLiteral("Tables Import"),
                                 {ai_RemoveTable, ai_LoadFields, ai_SaveFields},
                                 {ai_TableMovUp, ai_TableMovDown}, lb_TablesImport);
    pnl_Fields = NewColumn(QStringLiteral("pnl_Fields"), QStringLiteral("List Fields "),
                           {ai_AddFiledPk, ai_AddField}, {ai_FieldsMovUp, ai_FieldsMovDown}, lb_Fields);
    pnl_FieldsPkImport =
        NewColumn(QStringLiteral("pnl_FieldsPkImport"), QStringLiteral("Fields PK"), {ai_RemoveFieldPk},
                  {ai_FieldsPkMovUp, ai_FieldsPkMovDown}, lb_FieldsPkImport);
    pnl_FieldsImport =
        NewColumn(QStringLiteral("pnl_FieldsImport"), QStringLiteral("Fields"), {ai_RemoveField},
                  {ai_FieldsImportMovUp, ai_FieldsImportMovDown}, lb_FieldsImport);

    // Needs all five columns and the top bar, so it comes last. Qt holds back the resize event of
    // a window that is not shown yet, so the first layout is asked for here.
    FormResize();
    CenterOnScreen(this);
}

// FDM points to an object obtained by reference from ClientDM and is not owned by the form; the
// two JSON objects are.
void TF_ConfigData::FormCreate() {
    FDM = &ClientDM();
    FJson = std::make_unique<TJsonCfg>();
    FJsonImport = std::make_unique<TJsonArray>();
}

void TF_ConfigData::FormClose() {
    FJson->Parse(QString());
    FJsonImport->Clear();
}

// Closing by Esc or by the title bar also ends up here, through reject. The question comes before
// FormClose, as after Cancel the form stays open and still needs its JSON contents.
void TF_ConfigData::done(int aResult) {
    if (!ConfirmUnsavedChoices())
        return;
    FormClose();
    QDialog::done(aResult);
}

// True means the caller may go on and replace the field columns or close. Yes stores the choices
// among the held descriptors in memory; json.cfg itself is written by WriteConfigFile.
bool TF_ConfigData::ConfirmUnsavedChoices() {
    if (!FUnsavedChoices || FFieldsTable.isEmpty())
        return true;
    switch (AskYesNoCancel(QStringLiteral("As chaves e campos escolhidos para a tabela %1 não foram salvos. "
                                          "Salvar as escolhas?")
                               .arg(FFieldsTable),
                           this)) {
    case TAnswer::Yes:
        // Stored under FFieldsTable and not under the selected row, because the selection may have
        // moved to another table since the fields were loaded.
        StoreDescriptor(FFieldsTable, lb_FieldsPkImport, lb_FieldsImport);
        break;
    case TAnswer::No:
        break;
    case TAnswer::Cancel:
        return false;
    }
    // Reached after Yes and after No, so the same choices are not asked about twice. Cancel leaves
    // the flag set.
    FUnsavedChoices = false;
    return true;
}

// Moves the columns of the primary key from lb_Fields to the key list, in the order PrimaryKey
// reports them. lb_Fields must already hold the columns of the same table.
void TF_ConfigData::PreselectPrimaryKey(const QString& aTable) {
    QStringList key;
    {
        // The inner block closes the connection before the lists are changed.
        TConnectionScope connection(*FDM);
        key = FDM->PrimaryKey(aTable);
    }
    for (const QString& column : key) {
        // The key column goes through the same LoweredName as the entries of lb_Fields, so that
        // both sides of the comparison are written alike. A column not found there is skipped.
        const int row = IndexOf(lb_Fields, LoweredName(column));
        if (row < 0)
            continue;
        // The text is copied before DeleteRow frees the item it comes from.
        lb_FieldsPkImport->addItem(lb_Fields->item(row)->text());
        DeleteRow(lb_Fields, row);
    }
}

void TF_ConfigData::resizeEvent(QResizeEvent* aEvent) {
    QDialog::resizeEvent(aEvent);
    FormResize();
}

// Gives each outer column a rounded fifth and the middle one the rest, so the five always fill the
// width exactly. At 1010 all are 202 wide; at 1013 the outer ones get 203 and the middle one 1013
// - 812 = 201.
void TF_ConfigData::FormResize() {
    const int width = this->width();
    const int height = this->height();
    const int outer = qRound(width / 5.0);
    const int middle = width - 4 * outer;
    pnl_top->setGeometry(0, 0, width, kTopHeight);
    int left = 0;
    for (QWidget* column : {pnl_Tables, pnl_TablesImport, pnl_Fields, pnl_FieldsPkImport, pnl_FieldsImport}) {
        const int columnWidth = column == pnl_Fields ? middle : outer;
        column->setGeometry(left, kTopHeight, columnWidth, height - kTopHeight);
        left += columnWidth;
    }
}

QString TF_ConfigData::ConfigFilePath() {
    return JsonCfgPath();
}

// ---- lists ------------------------------------------------------------------------------------

void TF_ConfigData::LoadTableNames() {
    // The import list is not cleared, as it holds the user's choices; its names are taken out of
    // the fresh table list at the end.
    lb_Tables->clear();
    lb_Fields->clear();
    lb_FieldsPkImport->clear();
    lb_FieldsImport->clear();
    try {
        QStringList names;
        {
            // The connection is closed at the end of this block, before the lists are filled and
            // also when TableNames throws, so it is not held open behind the message box.
            TConnectionScope connection(*FDM);
            names = FDM->TableNames();
        }
        lb_Tables->addItems(names);
        FilterTableNames();
        CleanNames(lb_Tables);
        // Keeps a table from standing in both lists; TransferItem refuses a name the target
        // already has.
        RemoveListed(lb_Tables, lb_TablesImport);
    } catch (const std::exception& e) {
        ShowMessage(ErrorMessage(e), this);
    }
}

void TF_ConfigData::FilterTableNames() {
    // Drops names that contain a dollar sign. The loop runs backwards because a deletion moves
    // later rows up: going forwards, deleting row 3 would bring row 4 to 3 and the loop would step
    // over it.
    for (int i = lb_Tables->count() - 1; i >= 0; --i) {
        if (lb_Tables->item(i)->text().contains(u'$'))
            DeleteRow(lb_Tables, i);
    }
    for (int i = 0; i < lb_Tables->count(); ++i)
        lb_Tables->item(i)->setText(LoweredName(lb_Tables->item(i)->text()));
}

// The list is emptied before the query, so after an error it is empty instead of showing the
// columns of another table. The exception goes on to the caller once the connection is closed.
void TF_ConfigData::LoadFieldNames(const QString& aTable, QListWidget* aList) {
    aList->clear();
    QStringList names;
    {
        TConnectionScope connection(*FDM);
        names = FDM->FieldNames(aTable);
    }
    aList->addItems(names);
    CleanNames(aList);
}

void TF_ConfigData::FillChosenFields(const QString& aTable, QListWidget* aKeys, QListWidget* aFields) {
    // Emptied also when no descriptor is held: choices made for another table must not pass for
    // this one's.
    aKeys->clear();
    aFields->clear();
    // Both names are lowered before comparing, since a descriptor keeps the case it was stored
    // with. The loop does not stop at the first match: several descriptors for one table would all
    // add their names.
    const QString table = aTable.toLower();
    for (int i = 0; i < FJsonImport->Count(); ++i) {
        const TJsonValue* item = FJsonImport->Items(i);
        if (DescriptorName(item).toLower() != table)
            continue;
        aKeys->addItems(DescriptorTexts(item, QStringLiteral("pks")));
        aFields->addItems(DescriptorTexts(item, QStringLiteral("fields")));
    }
}

// Moves the selected entry to the end of the other list. With no selection, or with a name the
// target already has, it shows a message and changes neither list.
void TF_ConfigData::TransferItem(QListWidget* aFrom, QListWidget* aTo) {
    const int row = SelectedRow(aFrom);
    if (row < 0) {
        ShowMessage(kSelectItem, this);
        return;
    }
    const QString name = LoweredName(aFrom->item(row)->text());
    if (IndexOf(aTo, name) >= 0) {
        ShowMessage(kSelectItem, this);
        return;
    }
    aTo->addItem(name);
    DeleteRow(aFrom, row);
    // Deleting a row can make Qt pick a neighbour as current, so both selection and current item
    // are reset. The first row is then selected if the list can take the focus; otherwise the next
    // transfer asks for an item.
    aFrom->clearSelection();
    aFrom->setCurrentItem(nullptr);
    if (CanFocus(aFrom) && aFrom->count() > 0)
        SelectRow(aFrom, 0);
}

void TF_ConfigData::MoveItemUp(QListWidget* aList) {
    const int row = SelectedRow(aList);
    if (row <= 0)
        return;
    // The item is taken out before insertItem runs, as it is an argument of that call. The same
    // item goes back in, so nothing is freed or copied.
    aList->insertItem(row - 1, aList->takeItem(row));
    SelectRow(aList, row - 1);
}

void TF_ConfigData::MoveItemDown(QListWidget* aList) {
    const int row = SelectedRow(aList);
    if (row < 0 || row >= aList->count() - 1)
        return;
    // The target row counts after the removal: in A, B, C with row 0 selected, taking A leaves B,
    // C, and inserting at 1 gives B, A, C.
    aList->insertItem(row + 1, aList->takeItem(row));
    SelectRow(aList, row + 1);
}

// Removes one entry from aList for each name in aNames, without regard to letter case; names not
// found are passed over and aNames stays as it is.
void TF_ConfigData::RemoveListed(QListWidget* aList, QListWidget* aNames) {
    if (aList->count() == 0 || aNames->count() == 0)
        return;
    for (const QString& name : Texts(aNames)) {
        const int i = IndexOf(aList, name);
        if (i >= 0)
            DeleteRow(aList, i);
    }
}

// Changes just the held array. The names go in as the lists show them, so both the split into keys
// and fields and their order are kept.
void TF_ConfigData::StoreDescriptor(const QString& aTable, QListWidget* aKeys, QListWidget* aFields) {
    PutDescriptor(*FJsonImport, aTable, Texts(aKeys), Texts(aFields));
}

// ---- json.cfg ---------------------------------------------------------------------------------

bool TF_ConfigData::ReadConfigFile() {
    // Takes over only the parts the file contains: a file without a table list leaves the import
    // list on screen untouched, and the same goes for the descriptors.
    const auto apply = [this] {
        if (FJson->HasListTable()) {
            lb_TablesImport->clear();
            lb_TablesImport->addItems(FJson->ListTable());
        }
        if (FJson->HasImport())
            FJsonImport->Assign(&FJson->Import());
    };
    try {
        const QString text = ReadTextFile(ConfigFilePath());
        // An empty text counts as success and changes nothing on the form.
        if (text.isEmpty())
            return true;
        try {
            // The inner try separates a parse error from a read error. After a parse error the
            // part already read is shown, yet false is returned so that the user learns of it;
            // after a read error nothing is applied.
            FJson->Parse(text);
        } catch (const std::exception&) {
            // What was read before the error stays.
            apply();
            return false;
        }
        if (FJson->HasListTable() || FJson->HasImport()) {
            apply();
            // The file may have brought in tables that the source list still shows, so they are
            // taken out there.
            RemoveListed(lb_Tables, lb_TablesImport);
        }
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool TF_ConfigData::WriteConfigFile() {
    try {
        // Starts from an emptied document, so that a table list set by an earlier load or save
        // does not carry over when the import list is now empty.
        FJson->Parse(QString());
        if (lb_TablesImport->count() > 0)
            FJson->SetListTable(Texts(lb_TablesImport));
        FJson->Import().Assign(FJsonImport.get());
        // Descriptors of tables no longer chosen stay while the source still has the table; with
        // the source not listed, the user says whether they go.
        QStringList keep = Texts(lb_Tables);
        // Collects the descriptors whose table is in neither list, each name once. With a chosen,
        // b listed from the source and descriptors for a, b and c, only c ends up here.
        QStringList unchosen;
        for (int i = 0; i < FJsonImport->Count(); ++i) {
            const QString name = DescriptorName(FJsonImport->Items(i)).toLower();
            if (IndexOf(lb_TablesImport, name) < 0 && IndexOf(lb_Tables, name) < 0 &&
                !unchosen.contains(name))
                unchosen << name;
        }
        // An empty lb_Tables usually means the source was not listed, so absence from it proves
        // nothing and the user is asked. On No the names join keep and their descriptors stay.
        // With a filled list there is no question.
        if (!unchosen.isEmpty() && lb_Tables->count() == 0 &&
            !AskYesNo(
                QStringLiteral("Remover de json.cfg as chaves e campos das tabelas não escolhidas (%1)?")
                    .arg(unchosen.join(QStringLiteral(", "))),
                this))
            keep += unchosen;
        const QString text = FJson->Stringify(keep);
        // The held descriptors are pruned like the file's.
        FJsonImport->Assign(&FJson->Import());
        // Written last, when the text is complete; an exception in any earlier step leaves the
        // file untouched.
        WriteTextFile(ConfigFilePath(), text);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// ---- actions ----------------------------------------------------------------------------------

void TF_ConfigData::ai_LoadDatabaseExecute() {
    LoadTableNames();
}

void TF_ConfigData::ai_loadFileExecute() {
    if (!ReadConfigFile())
        ShowError(QStringLiteral("json.cfg não pôde ser lido: %1").arg(ConfigFilePath()), this);
}

void TF_ConfigData::ai_SaveFileExecute() {
    if (WriteConfigFile())
        ShowMessage(QStringLiteral("Salvo com sucesso."), this);
    else
        ShowError(QStringLiteral("json.cfg não pôde ser gravado: %1").arg(ConfigFilePath()), this);
}

void TF_ConfigData::ai_ClearAllExecute() {
    // Clears the form and the memory, not json.cfg, which changes only when the file is saved.
    for (QListWidget* list : {lb_Tables, lb_TablesImport, lb_Fields, lb_FieldsPkImport, lb_FieldsImport})
        list->clear();
    FJsonImport->Clear();
    FJson->Parse(QString());
    // With no table name and no flag, ConfirmUnsavedChoices has nothing to ask and preparing a
    // capture requires the fields to be loaded again.
    FFieldsTable.clear();
    FUnsavedChoices = false;
}

void TF_ConfigData::ai_AddTableExecute() {
    TransferItem(lb_Tables, lb_TablesImport);
}

void TF_ConfigData::ai_RemoveTableExecute() {
    TransferItem(lb_TablesImport, lb_Tables);
}

// Shows the columns of the selected import table, split into free columns, keys and fields. The
// steps build on each other: list all columns, fill in the stored choices, then take the chosen
// ones out of the free list.
void TF_ConfigData::ai_LoadFieldsExecute() {
    const int row = SelectedRow(lb_TablesImport);
    if (lb_TablesImport->count() == 0 || row < 0) {
        ShowMessage(kSelectTable, this);
        return;
    }
    const QString table = lb_TablesImport->item(row)->text();
    // Asked before any list changes, because the answer Yes stores what the key and field lists
    // still hold for the previous table.
    if (!ConfirmUnsavedChoices())
        return;
    // An error while listing is not handled here: it reaches the error display.
    LoadFieldNames(table, lb_Fields);
    FillChosenFields(table, lb_FieldsPkImport, lb_FieldsImport);
    // Leaves each column in one list only, so it cannot be chosen a second time.
    RemoveListed(lb_Fields, lb_FieldsPkImport);
    RemoveListed(lb_Fields, lb_FieldsImport);
    // Set only after the listing has succeeded. If LoadFieldNames throws, the key and field lists
    // still belong to the previous table, and so does this name.
    FFieldsTable = table;
    // A table without stored choices starts from its primary key, a choice still to be saved.
    FUnsavedChoices = lb_FieldsPkImport->count() == 0 && lb_FieldsImport->count() == 0;
    // A stored descriptor with no keys and no fields is treated like a table without a descriptor.
    if (FUnsavedChoices)
        PreselectPrimaryKey(table);
}

// Puts the choices into the held descriptors; they reach json.cfg when the file is saved.
void TF_ConfigData::ai_SaveFieldsExecute() {
    const int row = SelectedRow(lb_TablesImport);
    if (lb_TablesImport->count() == 0 || row < 0) {
        ShowMessage(kSelectTable, this);
        return;
    }
    StoreDescriptor(lb_TablesImport->item(row)->text(), lb_FieldsPkImport, lb_FieldsImport);
    FUnsavedChoices = false;
    ShowMessage(QStringLiteral("Adiconado Pk e Fields."), this);
}

void TF_ConfigData::ai_TableMovUpExecute() {
    MoveItemUp(lb_TablesImport);
}

void TF_ConfigData::ai_TableMovDownExecute() {
    MoveItemDown(lb_TablesImport);
}

void TF_ConfigData::ai_AddFiledPkExecute() {
    // Makes ConfirmUnsavedChoices ask before other fields are loaded or the form closes. The
    // handlers that alter the key or field list set it as well.
    FUnsavedChoices = true;
    TransferItem(lb_Fields, lb_FieldsPkImport);
}

void TF_ConfigData::ai_AddFieldExecute() {
    FUnsavedChoices = true;
    TransferItem(lb_Fields, lb_FieldsImport);
}

// No flag here or in the next handler: the order of the free columns is not stored, unlike that of
// keys and fields.
void TF_ConfigData::ai_FieldsMovUpExecute() {
    MoveItemUp(lb_Fields);
}

void TF_ConfigData::ai_FieldsMovDownExecute() {
    MoveItemDown(lb_Fields);
}

void TF_ConfigData::ai_RemoveFieldPkExecute() {
    FUnsavedChoices = true;
    TransferItem(lb_FieldsPkImport, lb_Fields);
}

void TF_ConfigData::ai_FieldsPkMovUpExecute() {
    // The order of the keys is part of the descriptor, so moving one counts as a change.
    FUnsavedChoices = true;
    MoveItemUp(lb_FieldsPkImport);
}

void TF_ConfigData::ai_FieldsPkMovDownExecute() {
    FUnsavedChoices = true;
    MoveItemDown(lb_FieldsPkImport);
}

void TF_ConfigData::ai_RemoveFieldExecute() {
    FUnsavedChoices = true;
    TransferItem(lb_FieldsImport, lb_Fields);
}

void TF_ConfigData::ai_FieldsImportMovUpExecute() {
    FUnsavedChoices = true;
    MoveItemUp(lb_FieldsImport);
}

void TF_ConfigData::ai_FieldsImportMovDownExecute() {
    FUnsavedChoices = true;
    MoveItemDown(lb_FieldsImport);
}

// Works on the table whose fields are loaded, whatever row is selected now, and needs at least one
// key; plain fields may be empty.
void TF_ConfigData::ai_PrepareCaptureExecute() {
    if (FFieldsTable.isEmpty()) {
        ShowMessage(QStringLiteral("Carregue os campos de uma tabela (LoadFields) primeiro!"), this);
        return;
    }
    if (lb_FieldsPkImport->count() == 0) {
        ShowMessage(QStringLiteral("Escolha as chaves (Fields PK) da tabela %1 primeiro!").arg(FFieldsTable),
                    this);
        return;
    }
    // A temporary array, so the capture uses the lists as they stand, saved or not, without
    // changing FJsonImport. It must outlive descriptor, which is used until the statements are
    // built.
    TJsonArray held;
    const TJsonObject& descriptor =
        PutDescriptor(held, FFieldsTable, Texts(lb_FieldsPkImport), Texts(lb_FieldsImport));
    const QString table = DescriptorTable(descriptor);
    try {
        const TCaptureSource source;
        // Statements is evaluated before Run is entered, so if building them fails, none is run.
        source.Run(table, source.Statements(descriptor, TCaptureAction::Prepare));
    } catch (const std::exception& e) {
        // Handled here so that the message can name the table; the return keeps the success
        // message from following it.
        ShowError(
            QStringLiteral("A captura não pôde ser preparada na tabela %1: %2").arg(table, ErrorMessage(e)),
            this);
        return;
    }
    ShowMessage(QStringLiteral("Captura preparada na tabela %1.").arg(table), this);
}

} // namespace kolvane::client
