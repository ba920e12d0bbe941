// The main window: its controls and texts, the connection tests, and replication runs against a
// scripted server (the run against the real server is in test_run.cpp).
#include "client/engine/u_DM.h"
#include "client/ui/client_dm.h"
#include "client/ui/u_Principal.h"
#include "common/core/u_Consts.h"
#include "common/json/json.h"
#include "common/u_ParamsDB/u_ParamsDB.h"
#include "tests/client_ui/client_ui_support.h"

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QEvent>
#include <QFile>
#include <QFontInfo>
#include <QLabel>
#include <QMetaObject>
#include <QStatusBar>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <atomic>

#include <gtest/gtest.h>

using namespace kolvane;
using namespace kolvane::client;
using namespace kolvane::client::uitest;

namespace {

// Ends in two dots and writes "pacote(s)" in lower case. The text of a fresh window has
// "Pacote(s)", and a count above zero ends in three dots, so the exact comparisons tell the three
// states apart.
const QString kZero = QStringLiteral("Processado 0 pacote(s) com 0 registro(s)..");
// The start of the final message. When tables were replicated, a blank line and one line per table
// follow, so tests either append those lines or use startsWith; an empty table list gives this
// text alone.
const QString kDone = QStringLiteral("Replicação concluida com sucesso.");
// A prefix for errors that end a replication run. The connection test of the source must show its
// error without it.
const QString kRunError = QStringLiteral("Ocorreu o seguinte error: ");

// Leaves out ai_Replicate on purpose: during a run it stays enabled as the stop button while these
// five are disabled, so tests check it apart.
QList<QAction*> FiveActions(const TF_Principal& aForm) {
    return {aForm.ai_ConfigDB, aForm.ai_TesteDBOrigem, aForm.ai_TesteDBDestino, aForm.ai_ConfigData,
            aForm.ai_Clear};
}

// Uses EXPECT rather than ASSERT, so one wrong action does not hide the others; the object name in
// the output tells which one failed.
void ExpectFiveEnabled(const TF_Principal& aForm, bool aEnabled) {
    for (QAction* action : FiveActions(aForm))
        EXPECT_EQ(action->isEnabled(), aEnabled) << action->objectName().toStdString();
}

TEST(MainWindow, FreshWindowShowsItsDesign) {
    // Declared before the window, so it is destroyed after it.
    TProgramFolder folder;
    TF_Principal form;

    EXPECT_EQ(form.windowTitle(), QStringLiteral("Kolvane - ") + BuildDescription());
    EXPECT_EQ(form.lbl_Status->text(), QStringLiteral("Import Table"));
    // The design text differs from kZero in its capital P. A window that had already run
    // DoProgress or Clear would fail here.
    EXPECT_EQ(form.lbl_StatusPage->text(), QStringLiteral("Processado 0 Pacote(s) com 0 registro(s).."));
    EXPECT_EQ(form.size(), QSize(682, 157));
    // Equal minimum and maximum sizes are what fix the window at 682 by 157; the flags below only
    // concern the title bar buttons.
    EXPECT_EQ(form.minimumSize(), form.maximumSize()) << "the window is not resizable";
    EXPECT_FALSE(form.windowFlags() & Qt::WindowMaximizeButtonHint);
    EXPECT_TRUE(form.windowFlags() & Qt::WindowMinimizeButtonHint);

    for (QLabel* label : {form.lbl_Status, form.lbl_StatusPage}) {
        EXPECT_EQ(label->alignment(), Qt::AlignCenter);
        EXPECT_EQ(label->font().family(), QStringLiteral("DejaVu Sans Mono"));
        // label->font() gives the font that was asked for, QFontInfo the one Qt really found. With
        // the font missing from the machine, the family check above still passes and the one below
        // fails.
        const QFontInfo font(label->font());
        EXPECT_EQ(font.family(), QStringLiteral("DejaVu Sans Mono")) << "fonts-dejavu-core must be installed";
        EXPECT_TRUE(font.bold());
        EXPECT_EQ(font.pixelSize(), 15);
    }
    EXPECT_EQ(form.lbl_Status->geometry(), QRect(0, 0, 682, 30));
    EXPECT_EQ(form.lbl_StatusPage->geometry(), QRect(0, 30, 682, 30));
    EXPECT_EQ(form.font().family(), QStringLiteral("DejaVu Sans"));
    EXPECT_EQ(QFontInfo(form.font()).family(), QStringLiteral("DejaVu Sans"))
        << "fonts-dejavu-core must be installed";
    EXPECT_EQ(form.sb_Base->height(), 19);
    EXPECT_FALSE(form.sb_Base->isSizeGripEnabled());

    struct TButton {
        const char* Action;
        const char* Caption;
        int Left;
        int Top;
    };
    // Listed in the order of act_Base. The buttons are 106 wide and start 112 apart (7, 119, 231
    // and so on), which leaves a gap of 6; the last one ends at 567 + 106 = 673, inside the width
    // of 682. The last two sit one pixel higher than the others.
    const TButton buttons[] = {{"ai_ConfigDB", "ConfigDB", 7, 14},
                               {"ai_TesteDBOrigem", "Teste DB Origem", 119, 14},
                               {"ai_TesteDBDestino", "Teste DB Destino", 231, 14},
                               {"ai_ConfigData", "Config Data", 343, 14},
                               {"ai_Clear", "Clear", 455, 13},
                               {"ai_Replicate", "Replicar", 567, 13}};
    // ASSERT, because the loop below reads act_Base[0] to act_Base[5] and would run past the end
    // of a shorter list.
    ASSERT_EQ(form.act_Base.size(), 6);
    for (int i = 0; i < 6; ++i) {
        const TButton& expected = buttons[i];
        QAction* action = form.act_Base[i];
        EXPECT_EQ(action->objectName(), QString::fromLatin1(expected.Action));
        // The action's text has no ampersand. The mnemonics are set on the buttons' own texts,
        // which KeyboardReachesEveryButton checks.
        EXPECT_EQ(action->text(), QString::fromUtf8(expected.Caption));
        EXPECT_FALSE(action->icon().isNull()) << expected.Action;
        // The button is found through its default action, not its name, so this also proves that
        // the button is tied to that action. A button without the link leaves the pointer null and
        // stops the test before it is used.
        QToolButton* button = nullptr;
        for (QToolButton* candidate : form.pnl_Main->findChildren<QToolButton*>()) {
            if (candidate->defaultAction() == action)
                button = candidate;
        }
        ASSERT_NE(button, nullptr) << expected.Action;
        EXPECT_EQ(button->geometry(), QRect(expected.Left, expected.Top, 106, 59)) << expected.Action;
        EXPECT_TRUE(button->autoRaise());
        EXPECT_EQ(button->toolButtonStyle(), Qt::ToolButtonTextUnderIcon);
    }
    ExpectFiveEnabled(form, true);
    EXPECT_TRUE(form.ai_Replicate->isEnabled());
}

TEST(MainWindow, ProgressAndClearTexts) {
    TProgramFolder folder;
    TF_Principal form;
    struct TCase {
        int Pacote;
        int Qtd;
        QString Expected;
    };
    // The row count alone decides which text appears: 4 packets with 0 rows, or 2 packets with -5
    // rows, give the zero text and drop the packet count. From 1 row up, both numbers are shown as
    // they are, without digit grouping, as 100000 shows.
    const TCase cases[] = {
        {3, 500, QStringLiteral("Processado 3 pacote(s) com 500 registro(s)...")},
        {1, 1, QStringLiteral("Processado 1 pacote(s) com 1 registro(s)...")},
        {12, 100000, QStringLiteral("Processado 12 pacote(s) com 100000 registro(s)...")},
        {0, 0, kZero},
        {4, 0, kZero},
        {2, -5, kZero},
    };
    for (const TCase& c : cases) {
        form.DoProgress(c.Pacote, c.Qtd);
        EXPECT_EQ(form.lbl_StatusPage->text(), c.Expected) << c.Pacote << "/" << c.Qtd;
    }

    // Puts both labels in a state that Clear could change. Clear must reset the packet line and
    // leave the table name in lbl_Status as it was.
    form.DoProgress(3, 500);
    form.lbl_Status->setText(QStringLiteral("Replicando Tabela => x"));
    form.ai_Clear->trigger();
    EXPECT_EQ(form.lbl_StatusPage->text(), kZero);
    EXPECT_EQ(form.lbl_Status->text(), QStringLiteral("Replicando Tabela => x"));
}

// Replicar has to stay usable when the other actions are switched off for a run, because the same
// action then stops it. A connection test expects Replicar disabled too, which this call alone
// does not do.
TEST(MainWindow, EnableActionsLeavesReplicarAlone) {
    TProgramFolder folder;
    TF_Principal form;
    form.EnableActions(false);
    ExpectFiveEnabled(form, false);
    EXPECT_TRUE(form.ai_Replicate->isEnabled());
    form.EnableActions(true);
    ExpectFiveEnabled(form, true);
}

TEST(MainWindow, DataModuleIsCreatedOnceAndCarriesTheHandlers) {
    TProgramFolder folder;
    TF_Principal form;
    ASSERT_TRUE(HasClientDM());
    TDM* first = &ClientDM();
    // The second window finds the module that the first one made. From here on the progress must
    // reach this window, which the last check of the test reads from its label.
    TF_Principal second;
    EXPECT_EQ(&ClientDM(), first);

    // The status handler of the module shows its text in a message box.
    TMessageRecorder messages;
    TFakeServer server;
    server.SetReply("/replicate", 200, kSuccessReply);
    // The second argument is the number of rows per packet. With 10, the single row of the source
    // fits in one packet, hence "1 pacote(s) com 1 registro(s)" at the end.
    folder.WriteSrv(server.Url(), 10);
    TSqliteFile source;
    // ctrl is 0 for a row still to be sent and becomes 1 once the server has accepted it.
    source.Exec({QStringLiteral("CREATE TABLE t (id integer primary key, ctrl integer)"),
                 QStringLiteral("INSERT INTO t VALUES (1, 0)")});
    folder.WriteSqliteSection(QStringLiteral("Origem"), source.Path());
    TJsonObject descriptor;
    // The table is given under the key teble_name, spelled this way in all the descriptors here.
    // An empty fields list is accepted, as the true result below shows.
    descriptor.Parse(QStringLiteral(R"({"teble_name":"t","pks":["id"],"fields":[]})"));
    // Calls the module directly, without the window's Replicar action. The label can then change
    // only through the progress handler that a window installed in the module.
    ASSERT_TRUE(ClientDM().ReplicateTable(&descriptor));
    EXPECT_EQ(second.lbl_StatusPage->text(), QStringLiteral("Processado 1 pacote(s) com 1 registro(s)..."));
}

// The six buttons take the focus with Tab, left to right, and the main actions have mnemonic keys.
TEST(MainWindow, KeyboardReachesEveryButton) {
    TProgramFolder folder;
    TF_Principal form;
    form.show();
    QApplication::setActiveWindow(&form);
    // QApplication::focusWidget() is null while no window of the program is active, so the window
    // must be shown and active before the focus can be followed.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
    const QStringList order = {QStringLiteral("btn_ConfigDB"),       QStringLiteral("btn_TesteDBOrigem"),
                               QStringLiteral("btn_TesteDBDestino"), QStringLiteral("btn_ConfigData"),
                               QStringLiteral("btn_Clear"),          QStringLiteral("btn_Replicate")};
    auto* first = form.findChild<QToolButton*>(order.first());
    ASSERT_NE(first, nullptr);
    // The walk needs a known starting point, so the first button gets the focus by hand; the Tab
    // presses below do the rest.
    first->setFocus(Qt::TabFocusReason);
    QStringList reached;
    for (int i = 0; i < order.size(); ++i) {
        ASSERT_NE(QApplication::focusWidget(), nullptr) << i;
        // The name is noted before Tab is pressed. Six passes thus record six buttons, and the
        // sixth Tab moves from the last button on to whatever follows, which must be the first
        // again.
        reached << QApplication::focusWidget()->objectName();
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    }
    EXPECT_EQ(reached, order);
    EXPECT_EQ(QApplication::focusWidget()->objectName(), order.first()) << "Tab comes round again";

    // Gives the label a text other than kZero, so that its return to kZero can only come from the
    // Clear action.
    form.DoProgress(3, 500);
    // The key is sent to the native window instead of a widget, so it goes the way of a real key
    // press and does not depend on which button has the focus.
    QTest::keyClick(form.windowHandle(), Qt::Key_L, Qt::AltModifier);
    // A mnemonic clicks its button with a short animation.
    EXPECT_TRUE(WaitUntil([&] { return form.lbl_StatusPage->text() == kZero; })) << "Alt+L is Clear";
    QStringList mnemonics;
    for (QToolButton* button : form.pnl_Main->findChildren<QToolButton*>())
        mnemonics << button->text();
    // The letters C, O, D, A, L and R are all different. Qt treats a mnemonic shared by two
    // buttons as ambiguous and does not click either, so a new button or caption needs a letter of
    // its own. Since ConfigDB has the C, Config Data uses a and Clear uses l.
    EXPECT_EQ(mnemonics, (QStringList{QStringLiteral("&ConfigDB"), QStringLiteral("Teste DB &Origem"),
                                      QStringLiteral("Teste DB &Destino"), QStringLiteral("Config D&ata"),
                                      QStringLiteral("C&lear"), QStringLiteral("&Replicar")}));
}

// The buttons show pictures of the icon theme, greyed out when disabled, and the window has the
// programs' icon.
TEST(MainWindow, PicturesComeFromTheIconThemeAndShowTheDisabledState) {
    TProgramFolder folder;
    TF_Principal form;
    EXPECT_FALSE(form.windowIcon().isNull());
    // ASSERT, because fromTheme() gives a null icon when the theme lacks the name, and the image
    // comparison below would then say nothing about the window.
    ASSERT_TRUE(QIcon::hasThemeIcon(QStringLiteral("network-server"))) << "the icon theme must be installed";
    // QIcon has no comparison of its own, so both icons are drawn at the same size and their
    // pixels compared.
    EXPECT_EQ(form.windowIcon().pixmap(32, 32).toImage(),
              QIcon::fromTheme(QStringLiteral("network-server")).pixmap(32, 32).toImage());
    for (QAction* action : form.act_Base) {
        const QImage enabled = action->icon().pixmap(24, 24, QIcon::Normal).toImage();
        const QImage disabled = action->icon().pixmap(24, 24, QIcon::Disabled).toImage();
        EXPECT_FALSE(enabled.isNull()) << action->objectName().toStdString();
        // Qt derives the disabled picture from the normal one when an icon has none of its own.
        // The two must differ, or a user could not see that an action is switched off.
        EXPECT_NE(enabled, disabled) << action->objectName().toStdString() << ": the states look alike";
    }
    // No two actions share a picture.
    for (int i = 0; i < form.act_Base.size(); ++i)
        for (int j = i + 1; j < form.act_Base.size(); ++j)
            EXPECT_NE(form.act_Base[i]->icon().pixmap(24, 24).toImage(),
                      form.act_Base[j]->icon().pixmap(24, 24).toImage())
                << form.act_Base[i]->objectName().toStdString() << " "
                << form.act_Base[j]->objectName().toStdString();
}

// ---- connection tests ---------------------------------------------------------------------------

TEST(MainWindow, TesteDBOrigemShowsOkOrTheBareError) {
    TProgramFolder folder;
    TF_Principal form;
    TMessageRecorder messages;
    TSqliteFile source;
    folder.WriteSqliteSection(QStringLiteral("Origem"), source.Path());

    // trigger() comes back after the connection test has ended and its message was shown, so the
    // result can be read on the next line.
    form.ai_TesteDBOrigem->trigger();
    EXPECT_EQ(messages.Texts(), QStringList{QStringLiteral("Database Origem OK!")});
    // A connection left open would carry over into the next test or run, which might by then be
    // set up for another database.
    EXPECT_FALSE(ClientDM().Connected()) << "the test closes the connection again";

    struct TCase {
        const char* Name;
        std::function<void()> Setup;
        // A part of the expected text. The checks pin this part and leave the rest of the wording
        // open.
        QString Fragment;
    };
    const TCase cases[] = {
        {"missing SQLite file",
         [&] {
             // Nothing creates this file. SQLite makes a missing file by default when it opens
             // one, and the test would then wrongly report OK; the message has to name the file
             // instead.
             folder.WriteSqliteSection(QStringLiteral("Origem"), folder.FilePath(QStringLiteral("none.db")));
         },
         QStringLiteral("none.db")},
        {"SQL Server source",
         [&] { TParamsDB::New(QStringLiteral("Origem"))->TipoSgdb(tpMSSQL)->WriteIni(); },
         QStringLiteral("not available")},
    };
    for (const TCase& c : cases) {
        messages.Clear();
        c.Setup();
        form.ai_TesteDBOrigem->trigger();
        // Exactly one message is required, and ASSERT guards the first() and front() calls below,
        // which are not allowed on an empty list.
        ASSERT_EQ(messages.Messages().size(), 1u) << c.Name;
        const QString text = messages.Texts().first();
        EXPECT_TRUE(text.contains(c.Fragment)) << c.Name << ": " << text.toStdString();
        EXPECT_FALSE(text.startsWith(kRunError)) << c.Name;
        EXPECT_NE(text, QStringLiteral("Database Origem OK!")) << c.Name;
        EXPECT_EQ(messages.Messages().front().Kind, TMsgKind::Error) << c.Name;
    }
}

TEST(MainWindow, TesteDBDestinoShowsOkOnlyWhenTheServerConnected) {
    struct TCase {
        const char* Name;
        int Status;
        QByteArray Body;
        QString Expected;
        TMsgKind Kind;
    };
    // %1 takes the reason, made of the HTTP status with its phrase and, for a 200 without a body,
    // the words "with an empty reply".
    const QString noConnection = QStringLiteral("Database Destino: o servidor não confirmou a conexão (%1).");
    // Status 200 is not enough for OK: the body has to confirm success. A refusal with its own
    // message, or a 401, is shown as an error; an answer that neither confirms nor refuses, such
    // as a 404 or an empty body, gives a warning.
    const TCase cases[] = {
        {"connected", 200, kSuccessReply, QStringLiteral("Database Destino OK!"), TMsgKind::Message},
        {"refused", 200, R"({"success":false,"message":"Banco fora do ar"})",
         QStringLiteral("Banco fora do ar"), TMsgKind::Error},
        {"not found", 404, "", noConnection.arg(QStringLiteral("HTTP 404 Not Found")), TMsgKind::Warning},
        {"empty reply", 200, "", noConnection.arg(QStringLiteral("HTTP 200 OK with an empty reply")),
         TMsgKind::Warning},
        {"unauthorised", 401, "", QStringLiteral("Não autorizado!"), TMsgKind::Error},
    };
    for (const TCase& c : cases) {
        TProgramFolder folder;
        TF_Principal form;
        TMessageRecorder messages;
        TFakeServer server;
        server.SetReply("/testedb", c.Status, c.Body);
        folder.WriteSrv(server.Url(), 10);
        form.ai_TesteDBDestino->trigger();
        EXPECT_EQ(messages.Texts(), QStringList{c.Expected}) << c.Name;
        // EXPECT lets the case go on after a failure, so the list may be empty here, and front()
        // on an empty vector is undefined.
        if (!messages.Messages().empty()) {
            EXPECT_EQ(messages.Messages().front().Kind, c.Kind) << c.Name;
        }
        // One click makes one request; a failed test is not repeated by itself.
        EXPECT_EQ(server.Requests("/testedb").size(), 1u) << c.Name;
    }
}

// While the server holds the destination test, the window answers under a busy cursor with its
// actions disabled; afterwards the cursor and the actions are back.
TEST(MainWindow, ConnectionTestWorksOffTheWindowThreadUnderABusyCursor) {
    TProgramFolder folder;
    TF_Principal form;
    TMessageRecorder messages;
    TFakeServer server;
    TGate gate;
    // Atomic, because the server's handler sets it on another thread while the window's thread
    // reads it.
    std::atomic<bool> answered{false};
    // Pass() holds the server's thread until the gate is opened, which keeps the request pending
    // for as long as the checks below need.
    server.SetHandler("/testedb", [&](const server::THttpRequest&) {
        gate.Pass();
        answered = true;
        return TFakeServer::TReply{200, kSuccessReply};
    });
    folder.WriteSrv(server.Url(), 10);
    form.show();
    bool checked = false;
    // Queued before trigger(), because trigger() does not return until the connection test is
    // over. The function runs from the event loop that turns inside that call, and so in the
    // middle of the test.
    QTimer::singleShot(0, &form, [&] {
        // A failed ASSERT leaves only this function, not the whole test. The flag checked then
        // stays false, and the check after trigger() reports it.
        ASSERT_TRUE(WaitUntil([&] { return gate.Arrived() == 1; }));
        ASSERT_NE(QApplication::overrideCursor(), nullptr);
        EXPECT_EQ(QApplication::overrideCursor()->shape(), Qt::BusyCursor);
        ExpectFiveEnabled(form, false);
        EXPECT_FALSE(form.ai_Replicate->isEnabled());
        bool fired = false;
        // A second timer can fire only if the event loop really turns, so it proves that the
        // window is not blocked while it waits for the server.
        QTimer::singleShot(0, &form, [&] { fired = true; });
        EXPECT_TRUE(WaitUntil([&] { return fired; })) << "the window handles its events";
        // Has to be read before the gate opens. It shows that the checks above took place while
        // the request was still held.
        EXPECT_FALSE(answered);
        checked = true;
        gate.Open();
    });

    form.ai_TesteDBDestino->trigger();

    // Opens the gate once more in case the function above left early and did not reach its own
    // Open(), so that no handler stays behind waiting.
    gate.Open();
    EXPECT_TRUE(checked);
    // Override cursors form a stack in Qt. A null result means that the busy cursor was taken off
    // as often as it was put on.
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    ExpectFiveEnabled(form, true);
    EXPECT_TRUE(form.ai_Replicate->isEnabled());
    EXPECT_EQ(messages.Texts(), QStringList{QStringLiteral("Database Destino OK!")});
}

// ---- runs against a scripted server --------------------------------------------------------------

// A program folder with a SQLite source holding the tables items and other (three unsent rows
// each) and a scripted server that accepts every packet.
class RunFixture : public ::testing::Test {
protected:
    void SetUp() override {
        FSource.Exec({QStringLiteral("CREATE TABLE items (id integer primary key, name text, ctrl integer)"),
                      QStringLiteral("CREATE TABLE other (id integer primary key, name text, ctrl integer)"),
                      QStringLiteral("INSERT INTO items VALUES (1, 'a', 0), (2, 'b', 0), (3, 'c', 0)"),
                      QStringLiteral("INSERT INTO other VALUES (1, 'x', 0), (2, 'y', 0), (3, 'z', 0)")});
        FFolder.WriteSqliteSection(QStringLiteral("Origem"), FSource.Path());
        // 100 rows per packet: the three rows of a table go out in a single packet. Tests that
        // need several packets write the setting again with 1.
        FFolder.WriteSrv(FServer.Url(), 100);
        FServer.SetReply("/replicate", 200, kSuccessReply);
        // A table with nothing to send has the destination tested instead.
        FServer.SetReply("/testedb", 200, kSuccessReply);
        // Made last, when the settings files and the server's replies are in place.
        FForm = std::make_unique<TF_Principal>();
    }

    // Tables of the packets the server received, in order.
    QStringList PacketTables() {
        QStringList tables;
        for (const auto& request : FServer.Requests("/replicate"))
            tables << PacketTable(request);
        return tables;
    }
    // Counts the rows marked in the source, not those in the packets. The difference matters for a
    // packet that reached the server but was not accepted: it appears in PacketTables() and leaves
    // this count unchanged.
    int Sent(const QString& aTable) {
        return FSource.Scalar(QStringLiteral("SELECT count(*) FROM %1 WHERE ctrl = 1").arg(aTable)).toInt();
    }
    // Runs aAction at each progress report of the run, before the window's own handler.
    void OnProgress(std::function<void(int aPacote, int aQtd)> aAction) {
        // This replaces the window's handler in the module, so DoProgress has to be called by hand
        // or the packet line would stop changing. The action runs first and therefore still sees
        // the line of the previous report.
        ClientDM().Progress([this, aAction](int aPacote, int aQtd) {
            aAction(aPacote, aQtd);
            FForm->DoProgress(aPacote, aQtd);
        });
    }

    TProgramFolder FFolder;
    TSqliteFile FSource;
    TFakeServer FServer;
    TMessageRecorder FMessages;
    // Declared last, so it is destroyed first, while the folder, the source, the server and the
    // message recorder still exist.
    std::unique_ptr<TF_Principal> FForm;
};

const QString kItems = QStringLiteral(R"({"teble_name":"items","pks":["id"],"fields":["name"]})");
const QString kOther = QStringLiteral(R"({"teble_name":"other","pks":["id"],"fields":["name"]})");

TEST_F(RunFixture, FilesWithoutTablesToRunEndSilently) {
    struct TCase {
        QString Text;
        QStringList Expected;
    };
    // A run needs both list_table and import. With either one missing it ends without a message;
    // with both present and no table listed it ends with kDone and no table lines.
    const TCase cases[] = {
        {QString(), {}},
        {QStringLiteral("{}"), {}},
        {QStringLiteral(R"({"list_table":["items"]})"), {}},
        {QStringLiteral(R"({"import":[%1]})").arg(kItems), {}},
        // Both members present: the walk over an empty list ends with the final message.
        {QStringLiteral(R"({"list_table":[],"import":[%1]})").arg(kItems), {kDone}},
    };
    for (const TCase& c : cases) {
        FMessages.Clear();
        FFolder.WriteJsonCfg(c.Text);
        FForm->ai_Replicate->trigger();
        EXPECT_EQ(FMessages.Texts(), c.Expected) << c.Text.toStdString();
        ExpectFiveEnabled(*FForm, true);
    }
    EXPECT_TRUE(PacketTables().isEmpty());
    EXPECT_EQ(Sent(QStringLiteral("items")), 0);
    EXPECT_EQ(FServer.Requests("/checkrequest").size(), std::size(cases)) << "every run probes the server";
}

// Member names and table names are both matched without case. The labels and the final message use
// the spelling of list_table ("ITEMS"), the packets that of the descriptor ("items").
TEST_F(RunFixture, RunsChosenTablesInListOrderMatchingNamesWithoutCase) {
    FFolder.WriteJsonCfg(
        QStringLiteral(R"({"LIST_TABLE":["Other","ITEMS"],"Import":[%1,%2]})").arg(kItems, kOther));
    QStringList statusAtPacket;
    OnProgress([&](int, int) { statusAtPacket << FForm->lbl_Status->text(); });

    FForm->ai_Replicate->trigger();

    // The order comes from list_table: other goes first although import names items first.
    EXPECT_EQ(PacketTables(), (QStringList{QStringLiteral("other"), QStringLiteral("items")}));
    EXPECT_EQ(statusAtPacket, (QStringList{QStringLiteral("Replicando Tabela => Other"),
                                           QStringLiteral("Replicando Tabela => ITEMS")}));
    EXPECT_EQ(FForm->lbl_Status->text(), QStringLiteral("Replicando Tabela => ITEMS"));
    // The count starts again for each table. Two packets went out in this run, yet the line shows
    // 1 packet with 3 rows, those of the last table.
    EXPECT_EQ(FForm->lbl_StatusPage->text(), QStringLiteral("Processado 1 pacote(s) com 3 registro(s)..."));
    EXPECT_EQ(FMessages.Texts(), QStringList{kDone + QStringLiteral("\n\nOther: 3 registro(s) enviado(s)\n"
                                                                    "ITEMS: 3 registro(s) enviado(s)")});
    EXPECT_EQ(FMessages.Messages().front().Kind, TMsgKind::Message);
    EXPECT_EQ(Sent(QStringLiteral("items")), 3);
    EXPECT_EQ(Sent(QStringLiteral("other")), 3);
    ExpectFiveEnabled(*FForm, true);
    EXPECT_TRUE(FForm->ai_Replicate->isEnabled());
}

// Success is claimed only when every table was replicated; otherwise each table that was not is
// named with its reason, and every table with its rows sent.
TEST_F(RunFixture, FinalMessageNamesEachTableThatWasNotReplicatedAndWhy) {
    // Two rows share the id 1, so the key id cannot tell them apart. In the second case below this
    // does not matter, because the run ends before it reaches dup.
    FSource.Exec({QStringLiteral("CREATE TABLE dup (id integer, name text, ctrl integer)"),
                  QStringLiteral("INSERT INTO dup VALUES (1, 'a', 0), (1, 'b', 0)")});
    const QString dup = QStringLiteral(R"({"teble_name":"dup","pks":["id"],"fields":["name"]})");
    struct TCase {
        const char* Name;
        QString ListTable;
        QByteArray ItemsReply; // the server's answer to the packets of items
        int ItemsStatus;
        TMsgKind Kind;
        QString Expected;
    };
    // The kind of failure decides how the run goes on. A 500, or a table without a descriptor,
    // costs just that table, and the run ends in a warning. A reply with success false ends the
    // run as an error, and a table still waiting is listed as "não iniciada".
    const TCase cases[] = {
        {"not accepted and skipped: the run goes on", QStringLiteral(R"(["items","missing","other"])"),
         "boom", 500, TMsgKind::Warning,
         QStringLiteral("A replicação terminou com falhas.\n\n"
                        "items: 0 registro(s) enviado(s) - não aceita pelo servidor: "
                        "HTTP 500 Internal Server Error: boom\n"
                        "missing: 0 registro(s) enviado(s) - ignorada: no descriptor in json.cfg\n"
                        "other: 3 registro(s) enviado(s)")},
        {"refused by the server: the run ends", QStringLiteral(R"(["other","items","dup"])"),
         R"({"success":false,"message":"Tabela items bloqueada"})", 200, TMsgKind::Error,
         QStringLiteral("Ocorreu o seguinte error: Tabela items bloqueada\n\n"
                        "other: 3 registro(s) enviado(s)\n"
                        "items: 0 registro(s) enviado(s) - falhou no destino: Tabela items bloqueada\n"
                        "dup: 0 registro(s) enviado(s) - não iniciada")},
    };
    for (const TCase& c : cases) {
        // Clears the marks of the previous case. The first case marks the three rows of other;
        // without the reset the second case would find nothing to send there and could not report
        // 3 rows.
        FSource.Exec(
            {QStringLiteral("UPDATE items SET ctrl = 0"), QStringLiteral("UPDATE other SET ctrl = 0")});
        FMessages.Clear();
        // c refers to an element of cases, which lives until the end of the test and so through
        // the runs that use this handler.
        FServer.SetHandler("/replicate", [&c](const server::THttpRequest& aRequest) {
            if (PacketTable(aRequest) == QStringLiteral("items"))
                return TFakeServer::TReply{c.ItemsStatus, c.ItemsReply};
            return TFakeServer::TReply{200, kSuccessReply};
        });
        FFolder.WriteJsonCfg(
            QStringLiteral(R"({"list_table":%1,"import":[%2,%3,%4]})").arg(c.ListTable, kItems, kOther, dup));
        FForm->ai_Replicate->trigger();
        EXPECT_EQ(FMessages.Texts(), QStringList{c.Expected}) << c.Name;
        if (!FMessages.Messages().empty()) {
            EXPECT_EQ(FMessages.Messages().front().Kind, c.Kind) << c.Name;
        }
    }

    // A table whose keys do not identify its rows is refused before anything is sent.
    FMessages.Clear();
    FFolder.WriteJsonCfg(QStringLiteral(R"({"list_table":["dup"],"import":[%1]})").arg(dup));
    FForm->ai_Replicate->trigger();
    ASSERT_EQ(FMessages.Texts().size(), 1);
    EXPECT_EQ(FMessages.Messages().front().Kind, TMsgKind::Error);
    // The leading line break makes sure that the table's own line is matched and not the error
    // text above it. The reason after the colon is left open.
    EXPECT_TRUE(FMessages.Texts().first().contains(
        QStringLiteral("\ndup: 0 registro(s) enviado(s) - recusada na origem: ")))
        << FMessages.Texts().first().toStdString();
    EXPECT_EQ(Sent(QStringLiteral("dup")), 0);
}

TEST_F(RunFixture, EveryItemOfATableIsReplicatedInArrayOrder) {
    // The second item for items names a column the table lacks: its error shows it ran after the
    // first item, whose packet went out.
    const QString broken = QStringLiteral(R"({"teble_name":"Items","pks":["id"],"fields":["nosuchcolumn"]})");
    // import holds items, other and the broken entry, but list_table names just items. The entry
    // for other in between is passed over and must not end the search for further entries.
    FFolder.WriteJsonCfg(
        QStringLiteral(R"({"list_table":["items"],"import":[%1,%2,%3]})").arg(kItems, kOther, broken));

    FForm->ai_Replicate->trigger();

    // The broken entry sends no packet. By then the three rows are already marked as sent, yet the
    // unknown column is still reported as an error.
    EXPECT_EQ(PacketTables(), QStringList{QStringLiteral("items")});
    ASSERT_EQ(FMessages.Texts().size(), 1);
    EXPECT_TRUE(FMessages.Texts().first().startsWith(kRunError)) << FMessages.Texts().first().toStdString();
    EXPECT_TRUE(FMessages.Texts().first().contains(QStringLiteral("nosuchcolumn")));
    // The rows accepted through the first entry stay marked although the run ends in an error, so
    // a later run does not send them again.
    EXPECT_EQ(Sent(QStringLiteral("items")), 3);
    ExpectFiveEnabled(*FForm, true);
}

TEST_F(RunFixture, ATableNotAcceptedStaysInTheStatusBarWhileTheRunGoesOn) {
    FServer.SetHandler("/replicate", [](const server::THttpRequest& aRequest) {
        if (PacketTable(aRequest) == QStringLiteral("items"))
            return TFakeServer::TReply{500, "boom"};
        return TFakeServer::TReply{200, kSuccessReply};
    });
    FFolder.WriteJsonCfg(
        QStringLiteral(R"({"list_table":["items","other"],"import":[%1,%2]})").arg(kItems, kOther));
    QStringList statusAtPacket;
    QStringList barAtPacket;
    // A packet is reported before the server has answered it. At the packet of items the bar is
    // therefore still empty, and the failure first shows at the packet of other.
    OnProgress([&](int, int) {
        statusAtPacket << FForm->lbl_Status->text();
        barAtPacket << FForm->sb_Base->currentMessage();
    });

    FForm->ai_Replicate->trigger();

    // The same reason also appears in the table's line of the final message; here it follows the
    // status bar's own prefix.
    const QString failure =
        QStringLiteral("Error na Replicação da Tabela => items - não aceita pelo servidor: HTTP 500 "
                       "Internal Server Error: boom");
    EXPECT_EQ(PacketTables(), (QStringList{QStringLiteral("items"), QStringLiteral("other")}));
    EXPECT_EQ(statusAtPacket, (QStringList{QStringLiteral("Replicando Tabela => items"),
                                           QStringLiteral("Replicando Tabela => other")}));
    EXPECT_EQ(barAtPacket, (QStringList{QString(), failure}));
    EXPECT_EQ(FForm->sb_Base->currentMessage(), failure) << "the failure stays until the end of the run";
    ASSERT_EQ(FMessages.Texts().size(), 1);
    EXPECT_TRUE(FMessages.Texts().first().startsWith(QStringLiteral("A replicação terminou com falhas.")));
    EXPECT_EQ(Sent(QStringLiteral("items")), 0);
    EXPECT_EQ(Sent(QStringLiteral("other")), 3);

    // The next run starts with a clean status bar.
    FServer.SetReply("/replicate", 200, kSuccessReply);
    // The three rows of items were not marked and are sent now. Those of other are already marked,
    // so for that table the destination is tested instead.
    FForm->ai_Replicate->trigger();
    EXPECT_TRUE(FForm->sb_Base->currentMessage().isEmpty());
}

TEST_F(RunFixture, ErrorsEndTheRunWithTheirMessage) {
    struct TCase {
        const char* Name;
        std::function<void()> Setup;
        QString Expected; // the message after the run-error prefix; a fragment when Exact is false
        bool Exact;
        int Packets;
    };
    const QString both =
        QStringLiteral(R"({"list_table":["items","other"],"import":[%1,%2]})").arg(kItems, kOther);
    // Packets counts the requests that reached the scripted server. A refused packet ends the run,
    // so "packet refused" gives 1 and not 2 for its two tables; the other cases fail before a
    // packet arrives there. An empty Expected matches any text, and the length check below then
    // makes sure that some message follows the prefix.
    const TCase cases[] = {
        {"no json.cfg", [&] { QFile::remove(FFolder.JsonCfgFile()); }, QStringLiteral("json.cfg"), false, 0},
        {"json.cfg not JSON", [&] { FFolder.WriteJsonCfg(QStringLiteral("{\"list_table\":")); }, QString(),
         false, 0},
        {"probe unauthorised",
         [&] {
             FFolder.WriteJsonCfg(both);
             FServer.SetReply("/checkrequest", 401);
         },
         QStringLiteral("Não autorizado!"), true, 0},
        {"packet refused",
         [&] {
             FFolder.WriteJsonCfg(both);
             FServer.SetReply("/replicate", 200, R"({"success":false,"message":"Primary key not found!"})");
         },
         QStringLiteral("Primary key not found!"), true, 1},
        {"server unreachable",
         [&] {
             FFolder.WriteJsonCfg(both);
             // A port on this machine where no server is expected to listen, so that the
             // connection itself fails.
             FFolder.WriteSrv(QStringLiteral("http://127.0.0.1:1"), 100);
         },
         QString(), false, 0},
    };
    for (const TCase& c : cases) {
        FFolder.WriteSrv(FServer.Url(), 100);
        // A 404 from the probe does not stop a run: "packet refused" keeps this reply and still
        // gets as far as sending its packet. A 401 does stop it.
        FServer.SetReply("/checkrequest", 404);
        FServer.SetReply("/replicate", 200, kSuccessReply);
        FMessages.Clear();
        // The server keeps its requests from case to case, so the number for one case is a
        // difference.
        const size_t before = FServer.Requests("/replicate").size();
        c.Setup();
        FForm->ai_Replicate->trigger();
        ASSERT_EQ(FMessages.Texts().size(), 1) << c.Name;
        EXPECT_EQ(FMessages.Messages().front().Kind, TMsgKind::Error) << c.Name;
        // The error's message, then the tables' lines.
        const QString text = FMessages.Texts().first().section(u'\n', 0, 0);
        EXPECT_TRUE(text.startsWith(kRunError)) << c.Name << ": " << text.toStdString();
        EXPECT_GT(text.size(), kRunError.size()) << c.Name << ": the error's message follows";
        if (c.Exact)
            EXPECT_EQ(text, kRunError + c.Expected) << c.Name;
        else
            EXPECT_TRUE(text.contains(c.Expected)) << c.Name << ": " << text.toStdString();
        EXPECT_EQ(FServer.Requests("/replicate").size() - before, size_t(c.Packets)) << c.Name;
        // Whatever ends the run, the window has to return to its idle state, or the user could not
        // start another run.
        ExpectFiveEnabled(*FForm, true);
        EXPECT_TRUE(FForm->ai_Replicate->isEnabled()) << c.Name;
        EXPECT_FALSE(FForm->Running()) << c.Name;
    }
    EXPECT_EQ(Sent(QStringLiteral("items")), 0);
}

// ---- a run off the window thread ------------------------------------------------------------------

TEST_F(RunFixture, DuringARunReplicarReadsPararAndTheOtherActionsAreDisabled) {
    FFolder.WriteJsonCfg(
        QStringLiteral(R"({"list_table":["items","other"],"import":[%1,%2]})").arg(kItems, kOther));
    // The checks sit inside the handler and would pass unseen if it were not called. The count
    // proves that they ran: two tables with one packet each give 2.
    int reports = 0;
    OnProgress([&](int, int) {
        ++reports;
        EXPECT_TRUE(FForm->Running());
        EXPECT_TRUE(FForm->ai_Replicate->isEnabled());
        EXPECT_EQ(FForm->ai_Replicate->text(), QStringLiteral("Parar"));
        ExpectFiveEnabled(*FForm, false);
    });

    FForm->ai_Replicate->trigger();

    EXPECT_EQ(reports, 2);
    EXPECT_EQ(FServer.Requests("/checkrequest").size(), 1u);
    EXPECT_EQ(PacketTables(), (QStringList{QStringLiteral("items"), QStringLiteral("other")}));
    ASSERT_EQ(FMessages.Texts().size(), 1);
    EXPECT_TRUE(FMessages.Texts().first().startsWith(kDone));
    EXPECT_EQ(FForm->ai_Replicate->text(), QStringLiteral("Replicar"));
    EXPECT_FALSE(FForm->Running());
    ExpectFiveEnabled(*FForm, true);
}

// Counts the paint events a widget receives.
class TPaintCounter : public QObject {
public:
    // Qt removes an event filter by itself when the filter object is destroyed, so the counter may
    // go before the widget it watches.
    explicit TPaintCounter(QWidget* aWidget) { aWidget->installEventFilter(this); }
    int Count() const { return FCount; }

protected:
    bool eventFilter(QObject*, QEvent* aEvent) override {
        // The comparison adds 1 for a paint event and 0 for another one. Returning false passes
        // the event on; true would swallow it, and the widget would not be drawn.
        FCount += aEvent->type() == QEvent::Paint;
        return false;
    }

private:
    int FCount = 0;
};

// The server holds the first packet: meanwhile the window handles events, repaints and shows the
// run's progress.
TEST_F(RunFixture, TheWindowAnswersWhileTheServerHoldsAPacket) {
    FFolder.WriteJsonCfg(QStringLiteral(R"({"list_table":["items"],"import":[%1]})").arg(kItems));
    TGate gate;
    std::atomic<bool> answered{false};
    std::atomic<bool> opened{false};
    FServer.SetHandler("/replicate", [&](const server::THttpRequest&) {
        // Keeps the result of Pass(), which has to be true when the test itself released the
        // packet, as the check after the run requires.
        opened = gate.Pass();
        answered = true;
        return TFakeServer::TReply{200, kSuccessReply};
    });
    // A hidden widget gets no paint events, so the window must be visible for the counter to see
    // something.
    FForm->show();
    TPaintCounter paints(FForm->lbl_StatusPage);
    bool checked = false;
    QTimer::singleShot(0, FForm.get(), [&] {
        ASSERT_TRUE(WaitUntil([&] { return gate.Arrived() == 1; })) << "the packet reached the server";
        // The packet appears in the progress line while its answer is still outstanding, so the
        // line counts packets handed over and not packets accepted.
        EXPECT_TRUE(WaitUntil([&] {
            return FForm->lbl_StatusPage->text() ==
                   QStringLiteral("Processado 1 pacote(s) com 3 registro(s)...");
        })) << FForm->lbl_StatusPage->text().toStdString();
        EXPECT_EQ(FForm->lbl_Status->text(), QStringLiteral("Replicando Tabela => items"));
        // Showing the window and changing the label have already caused paints, so the current
        // count is the base. update() merely asks for a repaint, which arrives later through the
        // event loop.
        const int before = paints.Count();
        FForm->lbl_StatusPage->update();
        EXPECT_TRUE(WaitUntil([&] { return paints.Count() > before; })) << "the window repaints";
        EXPECT_TRUE(FForm->Running());
        EXPECT_FALSE(answered) << "all this happened while the packet was held";
        // Rows are marked after the server has accepted their packet. Marking them earlier would
        // lose them if the answer were a failure.
        EXPECT_EQ(Sent(QStringLiteral("items")), 0);
        checked = true;
        gate.Open();
    });

    FForm->ai_Replicate->trigger();

    gate.Open();
    EXPECT_TRUE(checked);
    EXPECT_TRUE(opened) << "the test released the packet";
    EXPECT_EQ(Sent(QStringLiteral("items")), 3);
    EXPECT_EQ(FMessages.Texts().size(), 1);
}

// Parar while the server holds packet 2 (of one row each): that packet is finished and marked when
// accepted, left unmarked when refused, and no later packet goes out.
TEST_F(RunFixture, PararStopsAtThePacketBoundary) {
    struct TCase {
        const char* Name;
        int HeldStatus; // the answer to the held packet
        int Marked;     // rows of items marked afterwards
        QString Expected;
    };
    // With one row per packet, packet 1 is accepted and marked in both cases. The held packet 2
    // adds a second row when it is accepted (2 marked) and none when it is refused (1 marked). The
    // final message is the same otherwise: a stop takes precedence over the failure of the held
    // packet.
    const TCase cases[] = {
        {"held packet accepted", 200, 2,
         QStringLiteral("Replicação interrompida.\n\nitems: 2 registro(s) enviado(s) - interrompida\n"
                        "other: 0 registro(s) enviado(s) - não iniciada")},
        {"held packet refused", 500, 1,
         QStringLiteral("Replicação interrompida.\n\nitems: 1 registro(s) enviado(s) - interrompida\n"
                        "other: 0 registro(s) enviado(s) - não iniciada")},
    };
    // One row per packet splits items into three packets, which leaves one after the held packet
    // that must not go out.
    FFolder.WriteSrv(FServer.Url(), 1);
    FFolder.WriteJsonCfg(
        QStringLiteral(R"({"list_table":["items","other"],"import":[%1,%2]})").arg(kItems, kOther));
    for (const TCase& c : cases) {
        // Only items needs a reset, since the run is stopped before other is started.
        FSource.Exec({QStringLiteral("UPDATE items SET ctrl = 0")});
        FMessages.Clear();
        const size_t before = FServer.Requests("/replicate").size();
        TGate gate;
        std::atomic<int> packets{0};
        FServer.SetHandler("/replicate", [&](const server::THttpRequest&) {
            if (++packets == 2) {
                gate.Pass();
                return TFakeServer::TReply{c.HeldStatus, c.HeldStatus == 200 ? kSuccessReply : "no"};
            }
            return TFakeServer::TReply{200, kSuccessReply};
        });
        QTimer::singleShot(0, FForm.get(), [&] {
            EXPECT_TRUE(WaitUntil([&] { return gate.Arrived() == 1; })) << c.Name;
            // A second trigger during a run asks it to stop. It has to come before the gate opens;
            // in the other order packet 3 could leave before the stop was seen.
            FForm->ai_Replicate->trigger(); // Parar
            gate.Open();
        });

        FForm->ai_Replicate->trigger();

        gate.Open();
        // Packet 1 and the held packet 2 make the two requests. A third one would mean that the
        // stop was noticed too late.
        EXPECT_EQ(FServer.Requests("/replicate").size() - before, 2u)
            << c.Name << ": no packet after the stop";
        EXPECT_EQ(Sent(QStringLiteral("items")), c.Marked) << c.Name;
        EXPECT_EQ(Sent(QStringLiteral("other")), 0) << c.Name;
        EXPECT_EQ(FMessages.Texts(), QStringList{c.Expected}) << c.Name;
        EXPECT_FALSE(FForm->Running()) << c.Name;
        EXPECT_EQ(FForm->ai_Replicate->text(), QStringLiteral("Replicar")) << c.Name;
    }
}

// Closing during a run asks first: Yes stops the run at the packet boundary and then closes
// quietly, No lets the run go on.
TEST_F(RunFixture, ClosingDuringARunAsksWhetherToStop) {
    struct TCase {
        TAnswer Answer;
        bool Visible;
        int Marked;
        QStringList Messages;
    };
    // Yes: packets 1 and 2 are finished, the window closes and no final message appears. No: all
    // three rows go out, the window stays open and the run ends with its usual message.
    const TCase cases[] = {
        {TAnswer::Yes, false, 2, {}},
        {TAnswer::No, true, 3, {kDone + QStringLiteral("\n\nitems: 3 registro(s) enviado(s)")}},
    };
    FFolder.WriteSrv(FServer.Url(), 1);
    FFolder.WriteJsonCfg(QStringLiteral(R"({"list_table":["items"],"import":[%1]})").arg(kItems));
    for (const TCase& c : cases) {
        FSource.Exec({QStringLiteral("UPDATE items SET ctrl = 0")});
        FMessages.Clear();
        // Needed in each round, because the Yes case leaves the window hidden and the No case
        // starts from a visible one.
        FForm->show();
        TQuestionRecorder questions(c.Answer);
        TGate gate;
        std::atomic<int> packets{0};
        FServer.SetHandler("/replicate", [&](const server::THttpRequest&) {
            if (++packets == 2)
                gate.Pass();
            return TFakeServer::TReply{200, kSuccessReply};
        });
        QTimer::singleShot(0, FForm.get(), [&] {
            EXPECT_TRUE(WaitUntil([&] { return gate.Arrived() == 1; }));
            // close() returns false for both answers. After Yes the window still has to wait for
            // the held packet, and it closes later, before the outer trigger() returns.
            EXPECT_FALSE(FForm->close());
            EXPECT_TRUE(FForm->isVisible()) << "the close waits for the run";
            gate.Open();
        });

        FForm->ai_Replicate->trigger();

        gate.Open();
        // One question in total: the close that follows the stopped run must not ask a second
        // time.
        EXPECT_EQ(questions.Questions().size(), 1u);
        EXPECT_EQ(FForm->isVisible(), c.Visible);
        EXPECT_FALSE(FForm->Running());
        EXPECT_EQ(Sent(QStringLiteral("items")), c.Marked);
        EXPECT_EQ(FMessages.Texts(), c.Messages);
    }
}

TEST_F(RunFixture, ClosingWhileIdleClosesAtOnce) {
    FForm->show();
    // close() returns true when the window accepts the close event, unlike during a run, where the
    // same call returns false and the window stays visible for the time being.
    EXPECT_TRUE(FForm->close());
    EXPECT_FALSE(FForm->isVisible());
}

} // namespace
