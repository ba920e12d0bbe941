// The main window: its controls and texts, the connection tests, and replication runs against a
// scripted server (the run against the real server is in test_run.cpp).
#include "client/engine/u_DM.h"
#include "client/ui/u_ClientDM.h"
#include "client/ui/u_Principal.h"
#include "common/core/u_Consts.h"
#include "common/json/json.h"
#include "common/u_ParamsDB/u_ParamsDB.h"
#include "tests/client_ui/client_ui_support.h"

#include <QAction>
#include <QFile>
#include <QFontInfo>
#include <QLabel>
#include <QMetaObject>
#include <QStatusBar>
#include <QToolButton>

#include <gtest/gtest.h>

using namespace kolvane;
using namespace kolvane::client;
using namespace kolvane::client::uitest;

namespace {

const QString kZero = QStringLiteral("Processado 0 pacote(s) com 0 registro(s)..");
const QString kDone = QStringLiteral("Replicação concluida com sucesso.");
const QString kRunError = QStringLiteral("Ocorreu o seguinte error: ");

QList<QAction*> FiveActions(const TF_Principal& aForm) {
    return {aForm.ai_ConfigDB, aForm.ai_TesteDBOrigem, aForm.ai_TesteDBDestino, aForm.ai_ConfigData,
            aForm.ai_Clear};
}

void ExpectFiveEnabled(const TF_Principal& aForm, bool aEnabled) {
    for (QAction* action : FiveActions(aForm))
        EXPECT_EQ(action->isEnabled(), aEnabled) << action->objectName().toStdString();
}

TEST(MainWindow, FreshWindowShowsItsDesign) {
    TProgramFolder folder;
    TF_Principal form;

    EXPECT_EQ(form.windowTitle(), QStringLiteral("Kolvane - ") + BuildDescription());
    EXPECT_EQ(form.lbl_Status->text(), QStringLiteral("Import Table"));
    EXPECT_EQ(form.lbl_StatusPage->text(), QStringLiteral("Processado 0 Pacote(s) com 0 registro(s).."));
    EXPECT_EQ(form.size(), QSize(682, 157));
    EXPECT_EQ(form.minimumSize(), form.maximumSize()) << "the window is not resizable";
    EXPECT_FALSE(form.windowFlags() & Qt::WindowMaximizeButtonHint);
    EXPECT_TRUE(form.windowFlags() & Qt::WindowMinimizeButtonHint);

    for (QLabel* label : {form.lbl_Status, form.lbl_StatusPage}) {
        EXPECT_EQ(label->alignment(), Qt::AlignCenter);
        EXPECT_EQ(label->font().family(), QStringLiteral("DejaVu Sans Mono"));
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
    const TButton buttons[] = {{"ai_ConfigDB", "ConfigDB", 7, 14},
                               {"ai_TesteDBOrigem", "Teste DB Origem", 119, 14},
                               {"ai_TesteDBDestino", "Teste DB Destino", 231, 14},
                               {"ai_ConfigData", "Config Data", 343, 14},
                               {"ai_Clear", "Clear", 455, 13},
                               {"ai_Replicate", "Replicar", 567, 13}};
    ASSERT_EQ(form.act_Base.size(), 6);
    for (int i = 0; i < 6; ++i) {
        const TButton& expected = buttons[i];
        QAction* action = form.act_Base[i];
        EXPECT_EQ(action->objectName(), QString::fromLatin1(expected.Action));
        EXPECT_EQ(action->text(), QString::fromUtf8(expected.Caption));
        EXPECT_FALSE(action->icon().isNull()) << expected.Action;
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

    form.DoProgress(3, 500);
    form.lbl_Status->setText(QStringLiteral("Replicando Tabela => x"));
    form.ai_Clear->trigger();
    EXPECT_EQ(form.lbl_StatusPage->text(), kZero);
    EXPECT_EQ(form.lbl_Status->text(), QStringLiteral("Replicando Tabela => x"));
}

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
    TF_Principal second;
    EXPECT_EQ(&ClientDM(), first);

    // The status handler of the module shows its text in a message box.
    TMessageRecorder messages;
    TScriptedServer server;
    server.SetReply("/replicate", 200, kSuccessReply);
    folder.WriteSrv(server.Url(), 10);
    TSqliteFile source;
    source.Exec({QStringLiteral("CREATE TABLE t (id integer primary key, ctrl integer)"),
                 QStringLiteral("INSERT INTO t VALUES (1, 0)")});
    folder.WriteSqliteSection(QStringLiteral("Origem"), source.Path());
    TJsonObject descriptor;
    descriptor.Parse(QStringLiteral(R"({"teble_name":"t","pks":["id"],"fields":[]})"));
    ASSERT_TRUE(ClientDM().ReplicateTable(&descriptor));
    EXPECT_EQ(second.lbl_StatusPage->text(), QStringLiteral("Processado 1 pacote(s) com 1 registro(s)..."));
}

// ---- connection tests ---------------------------------------------------------------------------

TEST(MainWindow, TesteDBOrigemShowsOkOrTheBareError) {
    TProgramFolder folder;
    TF_Principal form;
    TMessageRecorder messages;
    TSqliteFile source;
    folder.WriteSqliteSection(QStringLiteral("Origem"), source.Path());

    form.ai_TesteDBOrigem->trigger();
    EXPECT_EQ(messages.Texts(), QStringList{QStringLiteral("Database Origem OK!")});
    EXPECT_FALSE(ClientDM().Connected()) << "the test closes the connection again";

    struct TCase {
        const char* Name;
        std::function<void()> Setup;
        QString Fragment;
    };
    const TCase cases[] = {
        {"missing SQLite file",
         [&] {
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
        ASSERT_EQ(messages.Messages().size(), 1u) << c.Name;
        const QString text = messages.Texts().first();
        EXPECT_TRUE(text.contains(c.Fragment)) << c.Name << ": " << text.toStdString();
        EXPECT_FALSE(text.startsWith(kRunError)) << c.Name;
        EXPECT_NE(text, QStringLiteral("Database Origem OK!")) << c.Name;
    }
}

TEST(MainWindow, TesteDBDestinoShowsOkOnlyWhenTheServerConnected) {
    struct TCase {
        const char* Name;
        int Status;
        QByteArray Body;
        QStringList Expected;
    };
    const TCase cases[] = {
        {"connected", 200, kSuccessReply, {QStringLiteral("Database Destino OK!")}},
        {"refused",
         200,
         R"({"success":false,"message":"Banco fora do ar"})",
         {QStringLiteral("Banco fora do ar")}},
        {"not found", 404, "", {}},
        {"empty reply", 200, "", {}},
        {"unauthorised", 401, "", {QStringLiteral("Não autorizado!")}},
    };
    for (const TCase& c : cases) {
        TProgramFolder folder;
        TF_Principal form;
        TMessageRecorder messages;
        TScriptedServer server;
        server.SetReply("/testedb", c.Status, c.Body);
        folder.WriteSrv(server.Url(), 10);
        form.ai_TesteDBDestino->trigger();
        EXPECT_EQ(messages.Texts(), c.Expected) << c.Name;
        EXPECT_EQ(server.Requests("/testedb").size(), 1u) << c.Name;
    }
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
        FFolder.WriteSrv(FServer.Url(), 100);
        FServer.SetReply("/replicate", 200, kSuccessReply);
        FForm = std::make_unique<TF_Principal>();
    }

    // Tables of the packets the server received, in order.
    QStringList PacketTables() {
        QStringList tables;
        for (const auto& request : FServer.Requests("/replicate"))
            tables << PacketTable(request);
        return tables;
    }
    int Sent(const QString& aTable) {
        return FSource.Scalar(QStringLiteral("SELECT count(*) FROM %1 WHERE ctrl = 1").arg(aTable)).toInt();
    }
    // Runs aAction at each progress report of the run, before the window's own handler.
    void OnProgress(std::function<void(int aPacote, int aQtd)> aAction) {
        ClientDM().Progress([this, aAction](int aPacote, int aQtd) {
            aAction(aPacote, aQtd);
            FForm->DoProgress(aPacote, aQtd);
        });
    }

    TProgramFolder FFolder;
    TSqliteFile FSource;
    TScriptedServer FServer;
    TMessageRecorder FMessages;
    std::unique_ptr<TF_Principal> FForm;
};

const QString kItems = QStringLiteral(R"({"teble_name":"items","pks":["id"],"fields":["name"]})");
const QString kOther = QStringLiteral(R"({"teble_name":"other","pks":["id"],"fields":["name"]})");

TEST_F(RunFixture, FilesWithoutTablesToRunEndSilently) {
    struct TCase {
        QString Text;
        QStringList Expected;
    };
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

TEST_F(RunFixture, RunsChosenTablesInListOrderMatchingNamesWithoutCase) {
    FFolder.WriteJsonCfg(
        QStringLiteral(R"({"LIST_TABLE":["Other","missing","ITEMS"],"Import":[%1,%2]})").arg(kItems, kOther));
    QStringList statusAtPacket;
    OnProgress([&](int, int) { statusAtPacket << FForm->lbl_Status->text(); });

    FForm->ai_Replicate->trigger();

    EXPECT_EQ(PacketTables(), (QStringList{QStringLiteral("other"), QStringLiteral("items")}));
    EXPECT_EQ(statusAtPacket, (QStringList{QStringLiteral("Replicando Tabela => Other"),
                                           QStringLiteral("Replicando Tabela => ITEMS")}));
    EXPECT_EQ(FForm->lbl_Status->text(), QStringLiteral("Replicando Tabela => ITEMS"));
    EXPECT_EQ(FForm->lbl_StatusPage->text(), QStringLiteral("Processado 1 pacote(s) com 3 registro(s)..."));
    EXPECT_EQ(FMessages.Texts(), QStringList{kDone});
    EXPECT_EQ(Sent(QStringLiteral("items")), 3);
    EXPECT_EQ(Sent(QStringLiteral("other")), 3);
    ExpectFiveEnabled(*FForm, true);
    EXPECT_TRUE(FForm->ai_Replicate->isEnabled());
}

TEST_F(RunFixture, EveryItemOfATableIsReplicatedInArrayOrder) {
    // The second item for items names a column the table lacks: its error shows it ran after the
    // first item, whose packet went out.
    const QString broken = QStringLiteral(R"({"teble_name":"Items","pks":["id"],"fields":["nosuchcolumn"]})");
    FFolder.WriteJsonCfg(
        QStringLiteral(R"({"list_table":["items"],"import":[%1,%2,%3]})").arg(kItems, kOther, broken));

    FForm->ai_Replicate->trigger();

    EXPECT_EQ(PacketTables(), QStringList{QStringLiteral("items")});
    ASSERT_EQ(FMessages.Texts().size(), 1);
    EXPECT_TRUE(FMessages.Texts().first().startsWith(kRunError)) << FMessages.Texts().first().toStdString();
    EXPECT_TRUE(FMessages.Texts().first().contains(QStringLiteral("nosuchcolumn")));
    EXPECT_EQ(Sent(QStringLiteral("items")), 3);
    ExpectFiveEnabled(*FForm, true);
}

TEST_F(RunFixture, TableNotAcceptedIsReportedAndTheRunGoesOn) {
    FServer.SetReply("/replicate", 500, "boom");
    FFolder.WriteJsonCfg(
        QStringLiteral(R"({"list_table":["items","other"],"import":[%1,%2]})").arg(kItems, kOther));
    QStringList statusAtPacket;
    OnProgress([&](int, int) { statusAtPacket << FForm->lbl_Status->text(); });

    FForm->ai_Replicate->trigger();

    EXPECT_EQ(PacketTables(), (QStringList{QStringLiteral("items"), QStringLiteral("other")}));
    EXPECT_EQ(statusAtPacket, (QStringList{QStringLiteral("Replicando Tabela => items"),
                                           QStringLiteral("Replicando Tabela => other")}));
    EXPECT_EQ(FForm->lbl_Status->text(), QStringLiteral("Error na Replicação da Tabela => other"));
    EXPECT_EQ(FMessages.Texts(), QStringList{kDone});
    EXPECT_EQ(Sent(QStringLiteral("items")), 0);
    EXPECT_EQ(Sent(QStringLiteral("other")), 0);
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
             FFolder.WriteSrv(QStringLiteral("http://127.0.0.1:1"), 100);
         },
         QString(), false, 0},
    };
    for (const TCase& c : cases) {
        FFolder.WriteSrv(FServer.Url(), 100);
        FServer.SetReply("/checkrequest", 404);
        FServer.SetReply("/replicate", 200, kSuccessReply);
        FMessages.Clear();
        const size_t before = FServer.Requests("/replicate").size();
        c.Setup();
        FForm->ai_Replicate->trigger();
        ASSERT_EQ(FMessages.Texts().size(), 1) << c.Name;
        const QString text = FMessages.Texts().first();
        EXPECT_TRUE(text.startsWith(kRunError)) << c.Name << ": " << text.toStdString();
        EXPECT_GT(text.size(), kRunError.size()) << c.Name << ": the error's message follows";
        if (c.Exact)
            EXPECT_EQ(text, kRunError + c.Expected) << c.Name;
        else
            EXPECT_TRUE(text.contains(c.Expected)) << c.Name << ": " << text.toStdString();
        EXPECT_EQ(FServer.Requests("/replicate").size() - before, size_t(c.Packets)) << c.Name;
        ExpectFiveEnabled(*FForm, true);
        EXPECT_TRUE(FForm->ai_Replicate->isEnabled()) << c.Name;
        EXPECT_FALSE(FForm->Running()) << c.Name;
    }
    EXPECT_EQ(Sent(QStringLiteral("items")), 0);
}

// ---- re-entry -------------------------------------------------------------------------------------

TEST_F(RunFixture, NoSecondRunStartsWhileOneIsUnderWay) {
    FFolder.WriteJsonCfg(
        QStringLiteral(R"({"list_table":["items","other"],"import":[%1,%2]})").arg(kItems, kOther));
    int reports = 0;
    OnProgress([&](int, int) {
        ++reports;
        EXPECT_TRUE(FForm->Running());
        EXPECT_FALSE(FForm->ai_Replicate->isEnabled());
        ExpectFiveEnabled(*FForm, false);
        // Neither the action nor a direct call starts a nested run.
        FForm->ai_Replicate->trigger();
        FForm->ai_ReplicateExecute();
    });

    FForm->ai_Replicate->trigger();

    EXPECT_EQ(reports, 2);
    EXPECT_EQ(FServer.Requests("/checkrequest").size(), 1u);
    EXPECT_EQ(PacketTables(), (QStringList{QStringLiteral("items"), QStringLiteral("other")}));
    EXPECT_EQ(FMessages.Texts(), QStringList{kDone});
    EXPECT_TRUE(FForm->ai_Replicate->isEnabled());
    ExpectFiveEnabled(*FForm, true);
}

TEST_F(RunFixture, ClosingDuringARunStopsBeforeTheNextPacketAndThenCloses) {
    FFolder.WriteSrv(FServer.Url(), 1); // one row per packet
    FFolder.WriteJsonCfg(
        QStringLiteral(R"({"list_table":["items","other"],"import":[%1,%2]})").arg(kItems, kOther));
    FForm->show();
    OnProgress([&](int aPacote, int) {
        if (aPacote == 2) {
            // The close arrives among the events the run processes at this report.
            QMetaObject::invokeMethod(
                FForm.get(),
                [&] {
                    FForm->close();
                    EXPECT_TRUE(FForm->isVisible()) << "the close waits for the run";
                },
                Qt::QueuedConnection);
        }
    });

    FForm->ai_Replicate->trigger();

    EXPECT_FALSE(FForm->isVisible());
    EXPECT_FALSE(FForm->Running());
    EXPECT_EQ(PacketTables(), QStringList{QStringLiteral("items")}) << "packet 2 never went out";
    EXPECT_EQ(Sent(QStringLiteral("items")), 1) << "the accepted packet stays marked";
    EXPECT_EQ(Sent(QStringLiteral("other")), 0);
    EXPECT_TRUE(FMessages.Texts().isEmpty()) << FMessages.Texts().join(u'|').toStdString();

    // Nothing is left half-done: a later run sends the rest.
    TF_Principal again;
    FMessages.Clear();
    again.ai_Replicate->trigger();
    EXPECT_EQ(FMessages.Texts(), QStringList{kDone});
    EXPECT_EQ(Sent(QStringLiteral("items")), 3);
    EXPECT_EQ(Sent(QStringLiteral("other")), 3);
}

TEST_F(RunFixture, ClosingWhileIdleClosesAtOnce) {
    FForm->show();
    EXPECT_TRUE(FForm->close());
    EXPECT_FALSE(FForm->isVisible());
}

} // namespace
