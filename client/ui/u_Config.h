#pragma once

// The connection settings dialog (ConfigDB): the server, the source and the destination.

#include <QDialog>
#include <QString>

class QComboBox;
class QLabel;
class QLineEdit;
class QTabWidget;
class QToolButton;
class QWidget;

namespace kolvane {
class iParamsDB;
}

namespace kolvane::client {

// The connection settings dialog: server address, credentials, packet size, control field and
// the optional private CA file for https:// addresses (section "srv") and the source and destination
// databases (sections "Origem" and "Destino"). It reads the three sections when it is created and writes all
// three on Save.
class TF_Config : public QDialog {
public:
    explicit TF_Config(QWidget* aParent = nullptr);
    ~TF_Config() override;

    // Creates the dialog, shows it modally and destroys it when it closes.
    static void Execute(QWidget* aParent = nullptr);

    // LoadConfig (an error is shown, the controls keep what was filled), then the "Server" tab.
    void FormCreate();
    // Checks the address, packet size and control field, then saves and closes.
    void btn_SaveClick();
    // Closes without saving.
    void btn_CancelClick();

    // Fills the controls from the three sections; raises on failure.
    void LoadConfig();
    // Writes the three sections from the controls; false when any step failed.
    bool SaveConfig();

    QTabWidget* pc_Base = nullptr;
    QWidget* ts_Server = nullptr;
    QWidget* ts_Origem = nullptr;
    QWidget* ts_Destino = nullptr;
    QWidget* pnl_Botton = nullptr;
    QToolButton* btn_Save = nullptr;
    QToolButton* btn_Cancel = nullptr;

    QLineEdit* edt_Url_Conexao = nullptr;
    QLineEdit* edt_User_Conexao = nullptr;
    QLineEdit* edt_Pass_Conexao = nullptr;
    QLineEdit* edt_QtdRecord = nullptr;
    QLineEdit* edt_FieldCtrl = nullptr;
    QLineEdit* edt_CaFile = nullptr;

    QLabel* Label1 = nullptr;
    QComboBox* cb_Sgdb_Origem = nullptr;
    QLineEdit* edt_Host_Origem = nullptr;
    QLineEdit* edt_Port_Origem = nullptr;
    QLineEdit* edt_Database_Origem = nullptr;
    QLineEdit* edt_User_Origem = nullptr;
    QLineEdit* edt_Pass_Origem = nullptr;
    QLineEdit* edt_Catalog_Origem = nullptr;
    QLineEdit* edt_Charset_Origem = nullptr;
    QLineEdit* edt_Dll_Origem = nullptr;

    QLabel* Label2 = nullptr;
    QComboBox* cb_Sgdb_Destino = nullptr;
    QLineEdit* edt_Host_Destino = nullptr;
    QLineEdit* edt_Port_Destino = nullptr;
    QLineEdit* edt_Database_Destino = nullptr;
    QLineEdit* edt_User_Destino = nullptr;
    QLineEdit* edt_Pass_Destino = nullptr;
    QLineEdit* edt_Catalog_Destino = nullptr;
    QLineEdit* edt_CharSet_Destino = nullptr;
    QLineEdit* edt_Dll_Destino = nullptr;

private:
    // The controls of one database tab, in the order of the settings they edit.
    struct TDatabaseTab {
        QLabel* Label = nullptr;
        QComboBox* Sgdb = nullptr;
        QLineEdit* Host = nullptr;
        QLineEdit* Port = nullptr;
        QLineEdit* Database = nullptr;
        QLineEdit* User = nullptr;
        QLineEdit* Pass = nullptr;
        QLineEdit* Catalog = nullptr;
        QLineEdit* Charset = nullptr;
        QLineEdit* Dll = nullptr;
    };

    void CreateControls();
    TDatabaseTab CreateDatabaseTab(QWidget* aPage, const QString& aSuffix, const QString& aCharsetName,
                                   int aLabelLeft);
    void LoadDatabase(const TDatabaseTab& aTab, const iParamsDB& aParams);
    void SaveDatabase(const TDatabaseTab& aTab, const QString& aSecao);
    // A failed check: focus on the field when it can take it, then the message.
    void CheckFailed(QLineEdit* aEdit, const QString& aMessage);

    TDatabaseTab FOrigem;
    TDatabaseTab FDestino;
};

} // namespace kolvane::client
