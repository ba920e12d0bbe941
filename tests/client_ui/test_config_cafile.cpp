// The settings dialog's field for a private certificate authority (https:// addresses).
#include "client/engine/u_ParamsSrv.h"
#include "client/ui/u_Config.h"
#include "tests/client_ui/client_ui_support.h"

#include <QLabel>
#include <QLineEdit>
#include <QTabBar>
#include <QTabWidget>
#include <QToolButton>

#include <gtest/gtest.h>

using namespace kolvane;
using namespace kolvane::client;
using namespace kolvane::client::uitest;

// Checks the private CA field of the settings dialog in two ways: where it sits among the controls
// of the server tab, and how its text travels to and from the srv setting. The second test writes
// a setting first and then opens a new dialog for each edit, so that what one dialog saved is what
// the next one loads. Results are read back through a newly created TParamsSrv, not from the
// widget.
TEST(ConfigDialogCaFile, IsALabelledFieldOfTheServerTabBelowTheOthers) {
    TProgramFolder folder;
    TF_Config form;
    ASSERT_NE(form.edt_CaFile, nullptr);
    EXPECT_EQ(form.edt_CaFile->objectName(), QStringLiteral("edt_CaFile"));
    EXPECT_EQ(form.edt_CaFile->parentWidget(), form.ts_Server);
    const QLabel* caption = nullptr;
    for (QLabel* label : form.ts_Server->findChildren<QLabel*>()) {
        if (label->buddy() == form.edt_CaFile)
            caption = label;
    }
    ASSERT_NE(caption, nullptr);
    EXPECT_EQ(caption->text(), QStringLiteral("Arquivo da CA privada (HTTPS, opcional)"));
    // Nothing the other controls had moves; the field and its caption overlap none of them.
    EXPECT_EQ(form.edt_FieldCtrl->geometry(), QRect(190, 126, 200, 21));
    // Widgets nested deeper than the tab page are skipped: geometry() is relative to the direct
    // parent, so their rectangles could not be compared with the field's.
    for (QWidget* other : form.ts_Server->findChildren<QWidget*>()) {
        if (other == form.edt_CaFile || other == caption || other->parentWidget() != form.ts_Server)
            continue;
        EXPECT_FALSE(other->geometry().intersects(form.edt_CaFile->geometry()))
            << other->objectName().toStdString();
        EXPECT_FALSE(other->geometry().intersects(caption->geometry())) << other->objectName().toStdString();
    }
    EXPECT_LE(form.edt_CaFile->geometry().bottom(),
              form.pc_Base->height() - form.pc_Base->tabBar()->height());
}

TEST(ConfigDialogCaFile, LoadsAndSavesTheSrvSetting) {
    TProgramFolder folder;
    TMessageRecorder messages;
    TParamsSrv::New(QStringLiteral("srv"))
        ->Host(QStringLiteral("https://srv.example:9095"))
        ->QtdRecord(10)
        ->FieldCtrl(QStringLiteral("ctrl"))
        ->CaFile(QStringLiteral("/etc/kolvane/ca.pem"))
        ->WriteIni();
    {
        TF_Config form;
        EXPECT_EQ(form.edt_CaFile->text(), QStringLiteral("/etc/kolvane/ca.pem"));
        // The blanks around the path are deliberate: the value read back below has none, so saving
        // has to trim the text.
        form.edt_CaFile->setText(QStringLiteral(" /srv/outra-ca.pem "));
        form.btn_Save->click();
        EXPECT_EQ(messages.Texts(), QStringList{QStringLiteral("Salvo com sucesso!")});
    }
    EXPECT_EQ(TParamsSrv::New(QStringLiteral("srv"))->ReadIni()->CaFile(),
              QStringLiteral("/srv/outra-ca.pem"));
    {
        TF_Config form;
        // This dialog starts from the path just saved, so the empty result proves that clearing
        // overwrites the old value and is not skipped as "nothing entered".
        form.edt_CaFile->clear();
        form.btn_Save->click();
    }
    EXPECT_EQ(TParamsSrv::New(QStringLiteral("srv"))->ReadIni()->CaFile(), QString());
}
