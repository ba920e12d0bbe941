#pragma once

// The table selection editor (Config Data): which tables, keys and columns json.cfg names.

#include <QDialog>
#include <QList>
#include <QString>
#include <memory>

class QAction;
class QIcon;
class QLabel;
class QListWidget;
class QResizeEvent;
class QWidget;

namespace kolvane {
class TJsonArray;
class TJsonObject;
} // namespace kolvane

namespace kolvane::client {

class TDM;
class TJsonCfg;

// The editor of the table selection file json.cfg: lists the source database's tables, lets the
// user choose the tables to replicate and their order, and for each chosen table its key fields
// and the fields to copy; writes the result to json.cfg.
//
// Every look-up of a name in a list ignores letter case. Table and field names come from the
// program's data module, through its source connection, which the editor opens and closes.
class TF_ConfigData : public QDialog {
public:
    explicit TF_ConfigData(QWidget* aParent = nullptr);
    ~TF_ConfigData() override;

    // Creates the editor, shows it modally and destroys it when it closes.
    static void Execute(QWidget* aParent = nullptr);

    void FormCreate();
    void FormClose();
    // The four outer columns take a fifth of the client width each, the middle one the rest.
    void FormResize();

    void ai_LoadDatabaseExecute();
    void ai_loadFileExecute();
    void ai_SaveFileExecute();
    void ai_ClearAllExecute();
    void ai_AddTableExecute();
    void ai_RemoveTableExecute();
    void ai_LoadFieldsExecute();
    void ai_SaveFieldsExecute();
    void ai_TableMovUpExecute();
    void ai_TableMovDownExecute();
    void ai_AddFiledPkExecute();
    void ai_AddFieldExecute();
    void ai_FieldsMovUpExecute();
    void ai_FieldsMovDownExecute();
    void ai_RemoveFieldPkExecute();
    void ai_FieldsPkMovUpExecute();
    void ai_FieldsPkMovDownExecute();
    void ai_RemoveFieldExecute();
    void ai_FieldsImportMovUpExecute();
    void ai_FieldsImportMovDownExecute();
    // Prepares capture at the source (client/engine/capture.h) for the table whose fields are
    // loaded, with the keys and fields chosen now (saved or not), and says how it went.
    void ai_PrepareCaptureExecute();

    // json.cfg in the program's folder.
    static QString ConfigFilePath();
    // The source database's tables not yet chosen into lb_Tables; an error is shown.
    void LoadTableNames();
    // Drops every name holding "$" from lb_Tables and lower-cases the rest.
    void FilterTableNames();
    // The field names of aTable, without double quotes and in lower case; raises on failure.
    void LoadFieldNames(const QString& aTable, QListWidget* aList);
    // The key and copied fields of the held descriptors of aTable.
    void FillChosenFields(const QString& aTable, QListWidget* aKeys, QListWidget* aFields);
    // Moves the selected entry of aFrom, in lower case, to the end of aTo.
    void TransferItem(QListWidget* aFrom, QListWidget* aTo);
    void MoveItemUp(QListWidget* aList);
    void MoveItemDown(QListWidget* aList);
    // For each entry of aNames, the first equal entry of aList is deleted.
    void RemoveListed(QListWidget* aList, QListWidget* aNames);
    // Replaces the held descriptor of aTable by one made of the two lists.
    void StoreDescriptor(const QString& aTable, QListWidget* aKeys, QListWidget* aFields);
    // Each returns false on any error, without a message (the actions say so).
    bool ReadConfigFile();
    bool WriteConfigFile();
    // Moves the columns of aTable's primary key from lb_Fields to lb_FieldsPkImport, in key order.
    void PreselectPrimaryKey(const QString& aTable);
    // Key and field choices made since the fields of a table were loaded and not stored with
    // SaveFields: asks whether to store them. False when the user cancels.
    bool ConfirmUnsavedChoices();
    // Whether key and field choices wait for SaveFields.
    bool UnsavedChoices() const { return FUnsavedChoices; }

    // The held table descriptors: the "import" array under edit.
    const TJsonArray& Descriptors() const { return *FJsonImport; }

    QWidget* pnl_top = nullptr;
    QWidget* pnl_Tables = nullptr;
    QWidget* pnl_TablesImport = nullptr;
    QWidget* pnl_Fields = nullptr;
    QWidget* pnl_FieldsPkImport = nullptr;
    QWidget* pnl_FieldsImport = nullptr;
    QListWidget* lb_Tables = nullptr;
    QListWidget* lb_TablesImport = nullptr;
    QListWidget* lb_Fields = nullptr;
    QListWidget* lb_FieldsPkImport = nullptr;
    QListWidget* lb_FieldsImport = nullptr;

    QList<QAction*> ac_Base;
    QAction* ai_LoadDatabase = nullptr;
    QAction* ai_loadFile = nullptr;
    QAction* ai_SaveFile = nullptr;
    QAction* ai_ClearAll = nullptr;
    QAction* ai_AddTable = nullptr;
    QAction* ai_RemoveTable = nullptr;
    QAction* ai_LoadFields = nullptr;
    QAction* ai_SaveFields = nullptr;
    QAction* ai_TableMovUp = nullptr;
    QAction* ai_TableMovDown = nullptr;
    QAction* ai_AddFiledPk = nullptr;
    QAction* ai_AddField = nullptr;
    QAction* ai_FieldsMovUp = nullptr;
    QAction* ai_FieldsMovDown = nullptr;
    QAction* ai_RemoveFieldPk = nullptr;
    QAction* ai_FieldsPkMovUp = nullptr;
    QAction* ai_FieldsPkMovDown = nullptr;
    QAction* ai_RemoveField = nullptr;
    QAction* ai_FieldsImportMovUp = nullptr;
    QAction* ai_FieldsImportMovDown = nullptr;
    QAction* ai_PrepareCapture = nullptr;
    QList<QIcon> img_24;

    void done(int aResult) override;

protected:
    void resizeEvent(QResizeEvent* aEvent) override;

private:
    void CreateActions();
    void CreateControls();
    QWidget* NewColumn(const QString& aName, const QString& aCaption, const QList<QAction*>& aLeft,
                       const QList<QAction*>& aRight, QListWidget*& aList);

    // The table whose fields are shown, and whether its choices changed since.
    QString FFieldsTable;
    bool FUnsavedChoices = false;

    TDM* FDM = nullptr;
    std::unique_ptr<TJsonCfg> FJson;
    std::unique_ptr<TJsonArray> FJsonImport;
};

} // namespace kolvane::client
