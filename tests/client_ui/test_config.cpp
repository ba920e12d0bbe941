// The connection settings dialog: its controls, loading and saving the three sections, the checks
// before saving, and cancelling.
#include "client/engine/u_ParamsSrv.h"
#include "client/ui/u_Config.h"
#include "common/u_ParamsDB/u_ParamsDB.h"
#include "tests/client_ui/client_ui_support.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QTabWidget>
#include <QToolButton>
#include <QValidator>

#include <QApplication>
#include <QTest>

#include <gtest/gtest.h>

using namespace kolvane;
using namespace kolvane::client;
using namespace kolvane::client::uitest;

namespace {

// Finds the label by its buddy link, not by its text or place; nullptr when no label under the
// same parent names aControl as buddy.
QLabel* CaptionLabel(QWidget* aControl) {
    for (QLabel* label : aControl->parentWidget()->findChildren<QLabel*>()) {
        if (label->buddy() == aControl)
            return label;
    }
    return nullptr;
}

// The caption above an edit box, when it is shown whole.
QString CaptionOf(QWidget* aControl) {
    const QLabel* label = CaptionLabel(aControl);
    if (!label)
        return QStringLiteral("<no caption>");
    // A label narrower than its text would show it cut. The prefixes put the broken condition into
    // the text that EXPECT_EQ prints.
    if (label->width() < label->fontMetrics().horizontalAdvance(label->text()))
        return QStringLiteral("<cut> ") + label->text();
    // QRect::bottom() is the last row inside the label, so for an edit box at y 40 the label may
    // reach row 39 at most. Both must also start at the same x.
    if (label->geometry().bottom() >= aControl->y() || label->x() != aControl->x())
        return QStringLiteral("<not above> ") + label->text();
    return label->text();
}

// A missing file gives a fixed text instead of an error, so a comparison before and after also
// notices a file that was created in between.
QByteArray FileBytes(const QString& aPath) {
    QFile file(aPath);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<no file>");
}

// The dialog is never shown here, so captions, sizes and places must already be right once the
// constructor has returned.
TEST(ConfigDialog, ControlsHaveTheirCaptionsPlacesAndRules) {
    TProgramFolder folder;
    TF_Config form;

    EXPECT_EQ(form.windowTitle(), QStringLiteral("Config"));
    EXPECT_EQ(form.size(), QSize(439, 357));
    // Equal minimum and maximum sizes keep the user from resizing the dialog, which the fixed
    // places below depend on.
    EXPECT_EQ(form.minimumSize(), form.maximumSize());
    EXPECT_FALSE(form.windowFlags() & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint));
    ASSERT_EQ(form.pc_Base->count(), 3);
    EXPECT_EQ(form.pc_Base->tabText(0), QStringLiteral("Server"));
    EXPECT_EQ(form.pc_Base->tabText(1), QStringLiteral("DB Origem"));
    EXPECT_EQ(form.pc_Base->tabText(2), QStringLiteral("DB Destino"));
    EXPECT_EQ(form.pc_Base->currentWidget(), form.ts_Server);
    // The button panel closes the dialog at the bottom: 312 + 45 = 357, the height of the form.
    EXPECT_EQ(form.pnl_Botton->geometry(), QRect(0, 312, 439, 45));
    EXPECT_EQ(form.btn_Save->geometry(), QRect(379, 5, 35, 35));
    EXPECT_EQ(form.btn_Cancel->size(), QSize(35, 35));
    EXPECT_LT(form.btn_Cancel->x(), form.btn_Save->x());

    // Each rule fixes both the echo mode and the validator: Plain has normal echo and no
    // validator, Masked has password echo and no validator, Digits has normal echo and a
    // validator.
    enum TRule { Plain, Masked, Digits };
    struct TEdit {
        QLineEdit* Edit;
        const char* Name;
        const char* Caption;
        QRect Place;
        TRule Rule;
    };
    // On the two database tabs the rows share a right edge at 406: the host box ends at 20 + 331 =
    // 351, the port box runs from 357 to 357 + 49 = 406, and the database box from 20 to 20 + 386
    // = 406. The object names are compared exactly, including the capital S that
    // edt_CharSet_Destino has and edt_Charset_Origem has not.
    const TEdit edits[] = {
        {form.edt_Url_Conexao, "edt_Url_Conexao", "URL Conexão", {20, 40, 370, 21}, Plain},
        {form.edt_User_Conexao, "edt_User_Conexao", "Usuário", {20, 83, 150, 21}, Plain},
        {form.edt_Pass_Conexao, "edt_Pass_Conexao", "Senha", {240, 83, 150, 21}, Masked},
        {form.edt_QtdRecord, "edt_QtdRecord", "QTD Records", {20, 126, 65, 21}, Digits},
        {form.edt_FieldCtrl, "edt_FieldCtrl", "Field Name de controle", {190, 126, 200, 21}, Plain},
        {form.edt_Host_Origem, "edt_Host_Origem", "Host / Server", {20, 75, 331, 21}, Plain},
        {form.edt_Port_Origem, "edt_Port_Origem", "Porta", {357, 75, 49, 21}, Digits},
        {form.edt_Database_Origem, "edt_Database_Origem", "Database", {20, 118, 386, 21}, Plain},
        {form.edt_User_Origem, "edt_User_Origem", "Usuário", {20, 161, 190, 21}, Plain},
        {form.edt_Pass_Origem, "edt_Pass_Origem", "Senha", {216, 161, 190, 21}, Masked},
        {form.edt_Catalog_Origem, "edt_Catalog_Origem", "Catalog", {20, 204, 190, 21}, Plain},
        {form.edt_Charset_Origem, "edt_Charset_Origem", "CharacterSet", {216, 204, 190, 21}, Plain},
        {form.edt_Dll_Origem, "edt_Dll_Origem", "DLL", {20, 247, 386, 21}, Plain},
        {form.edt_Host_Destino, "edt_Host_Destino", "Host / Server", {20, 75, 331, 21}, Plain},
        {form.edt_Port_Destino, "edt_Port_Destino", "Porta", {357, 75, 49, 21}, Digits},
        {form.edt_Database_Destino, "edt_Database_Destino", "Database", {20, 118, 386, 21}, Plain},
        {form.edt_User_Destino, "edt_User_Destino", "Usuário", {20, 161, 190, 21}, Plain},
        {form.edt_Pass_Destino, "edt_Pass_Destino", "Senha", {216, 161, 190, 21}, Masked},
        {form.edt_Catalog_Destino, "edt_Catalog_Destino", "Catalog", {20, 204, 190, 21}, Plain},
        {form.edt_CharSet_Destino, "edt_CharSet_Destino", "CharacterSet", {216, 204, 190, 21}, Plain},
        {form.edt_Dll_Destino, "edt_Dll_Destino", "DLL", {20, 247, 386, 21}, Plain},
    };
    for (const TEdit& e : edits) {
        ASSERT_NE(e.Edit, nullptr) << e.Name;
        EXPECT_EQ(e.Edit->objectName(), QString::fromLatin1(e.Name));
        EXPECT_EQ(CaptionOf(e.Edit), QString::fromUtf8(e.Caption)) << e.Name;
        EXPECT_EQ(e.Edit->geometry(), e.Place) << e.Name;
        EXPECT_EQ(e.Edit->echoMode(), e.Rule == Masked ? QLineEdit::Password : QLineEdit::Normal) << e.Name;
        const QValidator* validator = e.Edit->validator();
        if (e.Rule == Digits) {
            ASSERT_NE(validator, nullptr) << e.Name;
            // Leading zeros are accepted by the validator; the save test below relies on the same
            // when it expects "00010" to be stored as 10.
            QString text = QStringLiteral("0123");
            int pos = 0;
            EXPECT_EQ(validator->validate(text, pos), QValidator::Acceptable) << e.Name;
            // The loop copies each text because validate() takes a QString it may change. Invalid
            // is required, not Intermediate: a line edit refuses invalid typing at once but would
            // let an intermediate text stand.
            for (QString bad :
                 {QStringLiteral("12a"), QStringLiteral("-1"), QStringLiteral("1.5"), QStringLiteral(" 1")})
                EXPECT_EQ(validator->validate(bad, pos), QValidator::Invalid)
                    << e.Name << " " << bad.toStdString();
        } else {
            EXPECT_EQ(validator, nullptr) << e.Name;
        }
    }
    // The Origem and Destino boxes have the same places, so geometry alone would not notice a box
    // put on the wrong tab; the parents tell them apart.
    EXPECT_TRUE(form.edt_Host_Origem->parentWidget() == form.ts_Origem);
    EXPECT_TRUE(form.edt_Host_Destino->parentWidget() == form.ts_Destino);

    QStringList kinds;
    // The section name does not matter here, as only the list of kinds is used.
    TParamsDB::New(QStringLiteral("x"))->listTipoSgdb(kinds);
    ASSERT_EQ(kinds.size(), 6);
    for (QComboBox* combo : {form.cb_Sgdb_Origem, form.cb_Sgdb_Destino}) {
        QStringList entries;
        for (int i = 0; i < combo->count(); ++i)
            entries << combo->itemText(i);
        // The order counts as well as the texts, because the other tests take the index of an
        // entry as the TTipoSgdb value, as in int(tpMySQL).
        EXPECT_EQ(entries, kinds);
        EXPECT_FALSE(combo->isEditable());
        EXPECT_EQ(combo->geometry(), QRect(20, 32, 145, 21));
    }
    EXPECT_EQ(CaptionOf(form.cb_Sgdb_Origem), QStringLiteral("SGDB"));
    EXPECT_EQ(form.Label1->text(), QStringLiteral("SGDB"));
    EXPECT_EQ(form.Label1->geometry().topLeft(), QPoint(20, 17));
    // Label2 stands at x 21 while both combo boxes start at 20, a difference that the equal-x
    // condition of CaptionOf would not accept.
    EXPECT_EQ(form.Label2->geometry().topLeft(), QPoint(21, 17));
}

TEST(ConfigDialog, LoadsTheThreeSections) {
    TProgramFolder folder;
    // All three sections are written before the form is constructed, because the dialog loads them
    // in its constructor. Nearly every field gets a value of its own, so a value loaded into the
    // wrong box shows up.
    TParamsSrv::New(QStringLiteral("srv"))
        ->Host(QStringLiteral("http://10.0.0.5:9095"))
        ->User(QStringLiteral("ana"))
        ->Password(QStringLiteral("s3nh@"))
        ->QtdRecord(250)
        ->FieldCtrl(QStringLiteral("replicado"))
        ->WriteIni();
    TParamsDB::New(QStringLiteral("Origem"))
        ->TipoSgdb(tpMySQL)
        ->Host(QStringLiteral("db-origem"))
        ->Port(3307)
        ->Database(QStringLiteral("vendas"))
        ->User(QStringLiteral("leitor"))
        ->Password(QStringLiteral("pw-origem"))
        ->Catalog(QStringLiteral("cat"))
        ->CharacterSet(QStringLiteral("UTF8"))
        ->LibPath(QStringLiteral("/opt/lib/libmysqlclient.so"))
        ->WriteIni();
    TParamsDB::New(QStringLiteral("Destino"))
        ->TipoSgdb(static_cast<TTipoSgdb>(9))
        ->Host(QStringLiteral("h2"))
        ->WriteIni();

    TF_Config form;

    EXPECT_EQ(form.edt_Url_Conexao->text(), QStringLiteral("http://10.0.0.5:9095"));
    EXPECT_EQ(form.edt_User_Conexao->text(), QStringLiteral("ana"));
    EXPECT_EQ(form.edt_Pass_Conexao->text(), QStringLiteral("s3nh@"));
    EXPECT_EQ(form.edt_QtdRecord->text(), QStringLiteral("250"));
    EXPECT_EQ(form.edt_FieldCtrl->text(), QStringLiteral("replicado"));
    EXPECT_EQ(form.cb_Sgdb_Origem->currentIndex(), int(tpMySQL));
    EXPECT_EQ(form.edt_Host_Origem->text(), QStringLiteral("db-origem"));
    EXPECT_EQ(form.edt_Port_Origem->text(), QStringLiteral("3307"));
    EXPECT_EQ(form.edt_Database_Origem->text(), QStringLiteral("vendas"));
    EXPECT_EQ(form.edt_User_Origem->text(), QStringLiteral("leitor"));
    EXPECT_EQ(form.edt_Pass_Origem->text(), QStringLiteral("pw-origem"));
    EXPECT_EQ(form.edt_Catalog_Origem->text(), QStringLiteral("cat"));
    EXPECT_EQ(form.edt_Charset_Origem->text(), QStringLiteral("UTF8"));
    EXPECT_EQ(form.edt_Dll_Origem->text(), QStringLiteral("/opt/lib/libmysqlclient.so"));
    EXPECT_EQ(form.cb_Sgdb_Destino->currentIndex(), -1) << "a kind outside the list selects nothing";
    EXPECT_EQ(form.edt_Host_Destino->text(), QStringLiteral("h2"));
    // No port was written for this section; a missing port is shown as 0, not as an empty box.
    EXPECT_EQ(form.edt_Port_Destino->text(), QStringLiteral("0"));
}

// The checks run in a fixed order, URL, then quantity, then control field, and the first that
// fails gives the only message. With all three empty, for example, just the URL message may
// appear.
TEST(ConfigDialog, ChecksStopAtTheFirstFailureAndSaveNothing) {
    struct TCase {
        QString Url;
        QString Qtd;
        QString Ctrl;
        QString Message; // empty: the save succeeds
    };
    const QString url = QStringLiteral("URL de conexão não informado!");
    const QString qtd = QStringLiteral("Quantidade de registro para replicação por pacote não informado!");
    const QString ctrl = QStringLiteral("Field de controle não informado!");
    // A URL or control field of blanks counts as empty. The quantity must be a number above zero:
    // "0" and "abc" are refused like an empty box, and so is "99999999999", which exceeds the
    // 32-bit maximum of 2147483647. "00010" passes and is read back as 10.
    const TCase cases[] = {
        {QStringLiteral("   "), QStringLiteral("10"), QStringLiteral("c"), url},
        {QString(), QStringLiteral("10"), QString(), url},
        {QString(), QString(), QString(), url},
        {QStringLiteral("http://h"), QString(), QStringLiteral("c"), qtd},
        {QStringLiteral("http://h"), QStringLiteral("0"), QStringLiteral("c"), qtd},
        {QStringLiteral("http://h"), QStringLiteral("abc"), QStringLiteral("c"), qtd},
        {QStringLiteral("http://h"), QStringLiteral("99999999999"), QStringLiteral("c"), qtd},
        {QStringLiteral("http://h"), QStringLiteral("5"), QStringLiteral("  "), ctrl},
        {QStringLiteral("http://h"), QStringLiteral("00010"), QStringLiteral("ctrl"), QString()},
    };
    for (const TCase& c : cases) {
        // A new folder for each case, so a file saved by one case cannot be loaded or compared by
        // the next.
        TProgramFolder folder;
        TMessageRecorder messages;
        TF_Config form;
        // Taken after the constructor, so the comparison covers only what the click on Save does.
        const QByteArray before = FileBytes(folder.IniFile());
        form.edt_Url_Conexao->setText(c.Url);
        // setText does not go through the refusal that typed keys meet, so "abc" gets into the box
        // despite its validator and reaches the check made on saving.
        form.edt_QtdRecord->setText(c.Qtd);
        form.edt_FieldCtrl->setText(c.Ctrl);
        // click() runs the whole save before it returns, and the recorder takes the place of the
        // modal message box, so the outcome can be checked on the next lines.
        form.btn_Save->click();
        const std::string name = (c.Url + u'/' + c.Qtd + u'/' + c.Ctrl).toStdString();
        if (c.Message.isEmpty()) {
            EXPECT_EQ(messages.Texts(), QStringList{QStringLiteral("Salvo com sucesso!")}) << name;
            EXPECT_EQ(form.result(), QDialog::Accepted) << name;
            // Read back from the file, not from the dialog, so this proves the number was stored.
            EXPECT_EQ(TParamsSrv::New(QStringLiteral("srv"))->ReadIni()->QtdRecord(), 10) << name;
        } else {
            EXPECT_EQ(messages.Texts(), QStringList{c.Message}) << name;
            EXPECT_NE(form.result(), QDialog::Accepted) << name;
            EXPECT_EQ(FileBytes(folder.IniFile()), before) << name << ": nothing saved";
        }
    }
}

TEST(ConfigDialog, FailedCheckFocusesItsFieldOnlyOnTheServerTab) {
    TProgramFolder folder;
    TMessageRecorder messages;
    TF_Config form;
    form.show();
    // focusWidget() reports a widget only while its window is the active one, so the form is shown
    // and activated before any focus is set.
    QApplication::setActiveWindow(&form);
    form.edt_Url_Conexao->setText(QStringLiteral("http://h"));
    form.edt_QtdRecord->setText(QString());
    // The focus starts in a different box from the one expected later, so the check cannot pass
    // without a move.
    form.edt_User_Conexao->setFocus();

    // The focus has moved by the time the message shows.
    QWidget* focusAtMessage = nullptr;
    // The action runs inside the hook, while the save is still under way, and so catches the focus
    // at the moment the user would see the message. Reading it after click() would not show which
    // came first.
    messages.OnMessage([&](const TShownMessage&) { focusAtMessage = QApplication::focusWidget(); });
    form.btn_Save->click();
    EXPECT_EQ(focusAtMessage, form.edt_QtdRecord);
    EXPECT_EQ(form.pc_Base->currentWidget(), form.ts_Server);

    // Second half: the quantity is still empty, so the same check fails, but now its box lies on a
    // tab that is not showing. The message must still come, while the tab and the focus stay where
    // the user was working.
    form.pc_Base->setCurrentWidget(form.ts_Origem);
    form.edt_Host_Origem->setFocus();
    messages.Clear();
    form.btn_Save->click();
    EXPECT_EQ(messages.Texts(), QStringList{QStringLiteral(
                                    "Quantidade de registro para replicação por pacote não informado!")});
    EXPECT_EQ(form.pc_Base->currentWidget(), form.ts_Origem) << "the tab is not switched";
    EXPECT_EQ(QApplication::focusWidget(), form.edt_Host_Origem);
    EXPECT_TRUE(form.isVisible());
}

// The first dialog lives in its own block and is gone before the second is built, so whatever the
// second one shows has been through the file.
TEST(ConfigDialog, SavedValuesComeBackAndPasswordsStayHidden) {
    TProgramFolder folder;
    TMessageRecorder messages;
    {
        TF_Config form;
        // The outer blanks are there on purpose: the empty check ignores blanks, but the stored
        // text must keep them.
        form.edt_Url_Conexao->setText(QStringLiteral(" http://127.0.0.1:9095 "));
        form.edt_User_Conexao->setText(QStringLiteral("qorvu"));
        form.edt_Pass_Conexao->setText(QStringLiteral("segredo-srv"));
        form.edt_QtdRecord->setText(QStringLiteral("500"));
        form.edt_FieldCtrl->setText(QStringLiteral("enviado"));
        form.cb_Sgdb_Origem->setCurrentIndex(int(tpPG));
        form.edt_Host_Origem->setText(QStringLiteral("localhost"));
        form.edt_Port_Origem->setText(QStringLiteral("5432"));
        form.edt_Database_Origem->setText(QStringLiteral("erp"));
        form.edt_User_Origem->setText(QStringLiteral("leitor"));
        form.edt_Pass_Origem->setText(QStringLiteral("segredo-origem"));
        form.edt_Catalog_Origem->setText(QStringLiteral("public"));
        form.edt_Charset_Origem->setText(QStringLiteral("WIN1252"));
        form.edt_Dll_Origem->setText(QStringLiteral("/usr/lib/libpq.so.5"));
        // Saving without a selected kind must be possible and must load again as no selection, not
        // as the first entry of the list.
        form.cb_Sgdb_Destino->setCurrentIndex(-1);
        form.edt_Host_Destino->setText(QStringLiteral("remoto"));
        form.edt_Pass_Destino->setText(QStringLiteral("segredo-destino"));
        form.btn_Save->click();
        EXPECT_EQ(messages.Texts(), QStringList{QStringLiteral("Salvo com sucesso!")});
    }
    // The raw bytes are searched for the three passwords as typed. Since the second dialog must
    // show the same passwords again, they have to be stored in a form that can be turned back into
    // the text; a one-way hash would break the load.
    const QByteArray file = FileBytes(folder.IniFile());
    for (const char* secret : {"segredo-srv", "segredo-origem", "segredo-destino"})
        EXPECT_FALSE(file.contains(secret)) << secret << " stored in the clear";

    TF_Config form;
    EXPECT_EQ(form.edt_Url_Conexao->text(), QStringLiteral(" http://127.0.0.1:9095 ")) << "saved as typed";
    EXPECT_EQ(form.edt_Pass_Conexao->text(), QStringLiteral("segredo-srv"));
    EXPECT_EQ(form.edt_QtdRecord->text(), QStringLiteral("500"));
    EXPECT_EQ(form.edt_FieldCtrl->text(), QStringLiteral("enviado"));
    EXPECT_EQ(form.cb_Sgdb_Origem->currentIndex(), int(tpPG));
    EXPECT_EQ(form.edt_Host_Origem->text(), QStringLiteral("localhost"));
    EXPECT_EQ(form.edt_Port_Origem->text(), QStringLiteral("5432"));
    EXPECT_EQ(form.edt_Database_Origem->text(), QStringLiteral("erp"));
    EXPECT_EQ(form.edt_User_Origem->text(), QStringLiteral("leitor"));
    EXPECT_EQ(form.edt_Pass_Origem->text(), QStringLiteral("segredo-origem"));
    EXPECT_EQ(form.edt_Catalog_Origem->text(), QStringLiteral("public"));
    EXPECT_EQ(form.edt_Charset_Origem->text(), QStringLiteral("WIN1252"));
    EXPECT_EQ(form.edt_Dll_Origem->text(), QStringLiteral("/usr/lib/libpq.so.5"));
    EXPECT_EQ(form.cb_Sgdb_Destino->currentIndex(), -1) << "no kind selected stays so";
    EXPECT_EQ(form.edt_Host_Destino->text(), QStringLiteral("remoto"));
    EXPECT_EQ(form.edt_Pass_Destino->text(), QStringLiteral("segredo-destino"));
    // Filling the boxes from the file must not switch off the masking.
    for (QLineEdit* pass : {form.edt_Pass_Conexao, form.edt_Pass_Origem, form.edt_Pass_Destino})
        EXPECT_EQ(pass->echoMode(), QLineEdit::Password);
}

TEST(ConfigDialog, CancelLeavesTheFileAsItWas) {
    TProgramFolder folder;
    TMessageRecorder messages;
    folder.WriteSrv(QStringLiteral("http://antes"), 7);
    const QByteArray before = FileBytes(folder.IniFile());
    TF_Config form;
    // Shown first, because Rejected is also the result of a dialog nobody has closed yet; going
    // from visible to hidden is what proves that Cancel closed it.
    form.show();
    form.edt_Url_Conexao->setText(QStringLiteral("http://depois"));
    form.edt_QtdRecord->setText(QStringLiteral("99"));
    form.btn_Cancel->click();
    EXPECT_EQ(form.result(), QDialog::Rejected);
    EXPECT_FALSE(form.isVisible());
    EXPECT_TRUE(messages.Texts().isEmpty());
    EXPECT_EQ(FileBytes(folder.IniFile()), before);
}

TEST(ConfigDialog, FailuresToLoadOrSaveTheFile) {
    TProgramFolder folder;
    TMessageRecorder messages;
    // A folder where the settings file should be: it can be neither read nor written.
    ASSERT_TRUE(QDir(folder.Path()).mkdir(QStringLiteral("Kolvane_client.ini")));

    // The failed load is reported from inside the constructor, so the recorder has to exist before
    // the form. The form must still come up usable, on its first tab.
    TF_Config form;
    ASSERT_EQ(messages.Messages().size(), 1u);
    EXPECT_EQ(messages.Messages()[0].Kind, TMsgKind::Error);
    EXPECT_TRUE(messages.Texts().first().contains(QStringLiteral("Kolvane_client.ini")))
        << messages.Texts().first().toStdString();
    EXPECT_EQ(form.pc_Base->currentWidget(), form.ts_Server);

    // Drops the load error, so that the count below covers the saves alone.
    messages.Clear();
    form.show();
    // The three checked fields get valid values, so the save passes its checks and fails only when
    // it writes the file.
    form.edt_Url_Conexao->setText(QStringLiteral("http://h"));
    form.edt_QtdRecord->setText(QStringLiteral("1"));
    form.edt_FieldCtrl->setText(QStringLiteral("c"));
    // Two attempts, one by direct call and one through the button, must give one message each. The
    // direct call also shows that SaveConfig returns false instead of letting the error out.
    EXPECT_FALSE(form.SaveConfig());
    form.btn_Save->click();
    ASSERT_EQ(messages.Messages().size(), 2u) << "each failed save is reported";
    // Each text joins a fixed beginning with the reason, and the reason must name the file so the
    // user can tell what could not be written.
    for (const TShownMessage& message : messages.Messages()) {
        EXPECT_EQ(message.Kind, TMsgKind::Error);
        EXPECT_TRUE(message.Text.startsWith(QStringLiteral("As configurações não foram salvas: ")));
        EXPECT_TRUE(message.Text.contains(QStringLiteral("Kolvane_client.ini")))
            << message.Text.toStdString();
    }
    EXPECT_TRUE(form.isVisible()) << "and the dialog stays open";
}

// Enter saves from a field, Esc cancels; Tab reaches the buttons.
TEST(ConfigDialog, EnterSavesAndEscCancels) {
    // Both keys run through the same steps, so only the key can explain the difference between
    // saved and discarded.
    for (const bool enter : {true, false}) {
        TProgramFolder folder;
        TMessageRecorder messages;
        TF_Config form;
        form.show();
        QApplication::setActiveWindow(&form);
        // Activation arrives as an event, so the test waits for it; keys sent to the window go to
        // its focus widget, here the URL box.
        ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
        form.edt_Url_Conexao->setFocus();
        form.edt_QtdRecord->setText(QStringLiteral("10"));
        form.edt_FieldCtrl->setText(QStringLiteral("ctrl"));
        // All three checked fields are valid, so Enter cannot be stopped by a check and Esc has
        // changes to discard.
        form.edt_Url_Conexao->setText(QStringLiteral("http://typed"));
        // Through the window, as the platform delivers keys, so shortcuts take part.
        QTest::keyClick(form.windowHandle(), enter ? Qt::Key_Return : Qt::Key_Escape);
        EXPECT_EQ(form.result(), enter ? QDialog::Accepted : QDialog::Rejected) << enter;
        EXPECT_FALSE(form.isVisible()) << enter;
        // Looks in the stored section, in a folder made new for this round: the typed address may
        // be there after Enter and must not be there after Esc.
        EXPECT_EQ(TParamsSrv::New(QStringLiteral("srv"))->ReadIni()->Host() == QStringLiteral("http://typed"),
                  enter);
        EXPECT_EQ(messages.Texts(), enter ? QStringList{QStringLiteral("Salvo com sucesso!")} : QStringList())
            << enter;
    }

    TProgramFolder folder;
    TF_Config form;
    form.show();
    QApplication::setActiveWindow(&form);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
    QList<QWidget*> reached;
    form.edt_FieldCtrl->setFocus();
    // Follows the Tab order from the control field until a widget comes round again, or after
    // eight entries. The starting box is the first entry, so both buttons must be reached within
    // seven presses of Tab. The key goes to whichever widget has the focus at that step, so each
    // press carries on from the last.
    for (int i = 0; i < 8 && !reached.contains(QApplication::focusWidget()); ++i) {
        reached << QApplication::focusWidget();
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    }
    EXPECT_TRUE(reached.contains(form.btn_Save));
    EXPECT_TRUE(reached.contains(form.btn_Cancel));
}

} // namespace
