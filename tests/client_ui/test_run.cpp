// Replicar and Teste DB Destino against the real replication server hosted in the test program:
// the rows reach the destination database and the window shows each step.
#include "client/engine/u_DM.h"
#include "client/ui/client_dm.h"
#include "client/ui/u_Principal.h"
#include "common/u_ParamsDB/u_ParamsDB.h"
#include "tests/client_ui/client_ui_support.h"
#include "tests/support/testdb.h"

#include <QAction>
#include <QLabel>
#include <QSqlQuery>

#include <gtest/gtest.h>

#include <optional>

using namespace kolvane;
using namespace kolvane::client;
using namespace kolvane::client::uitest;

namespace {

// Opening text of the final message box. The tests append a blank line and one count line per
// table, and compare the whole text, accents included.
const QString kDone = QStringLiteral("Replicação concluida com sucesso.");

// Five source rows, one of them already sent and one with a NULL control value (never sent).
const QStringList kSourceRows = {
    QStringLiteral("INSERT INTO items VALUES (1, 'Ana', 10.5, 0)"),
    QStringLiteral("INSERT INTO items VALUES (2, 'Bráulio', 20.25, 0)"),
    QStringLiteral("INSERT INTO items VALUES (3, 'Cecília', 30, 1)"),
    QStringLiteral("INSERT INTO items VALUES (4, 'Davi', 40.75, 0)"),
    QStringLiteral("INSERT INTO items VALUES (5, 'Elza', 50, NULL)"),
    QStringLiteral("INSERT INTO items VALUES (6, 'Fábio', 60, 0)"),
    QStringLiteral("INSERT INTO items VALUES (7, 'Gil', 70, 0)"),
};
// The rows expected at the destination as id|name|amount, in id order. Ids 3 and 5 are absent
// because their ctrl is 1 and NULL, and only rows with 0 are sent. Whole amounts print without
// decimals, so 60 stays "60".
const QStringList kExpectedRows = {QStringLiteral("1|Ana|10.5"), QStringLiteral("2|Bráulio|20.25"),
                                   QStringLiteral("4|Davi|40.75"), QStringLiteral("6|Fábio|60"),
                                   QStringLiteral("7|Gil|70")};

// Gives each test a settings folder, a source database and a window wired to the hosted server. A
// test calls Prepare, writes the Destino section, triggers an action and then compares what was
// recorded.
class RealServerRun : public ::testing::Test {
protected:
    void SetUp() override {
        FFolder.WriteSqliteSection(QStringLiteral("Origem"), FSource.Path());
        // The 2 is the packet size: the five rows to send (1, 2, 4, 6, 7) leave as packets of 2, 2
        // and 1.
        FFolder.WriteSrv(RealServerUrl(), 2);
        FForm = std::make_unique<TF_Principal>();
        // Records what the window shows at each report, then lets the window handle it.
        ClientDM().Progress([this](int aPacote, int aQtd) {
            // The window must handle the report first. Reading the labels before this call would
            // record the texts of the previous packet.
            FForm->DoProgress(aPacote, aQtd);
            FProgress << FForm->lbl_StatusPage->text();
            FStatus << FForm->lbl_Status->text();
        });
    }

    // The source table aTable with its rows, chosen in json.cfg as aEntry.
    void Prepare(const QString& aEntry, const QString& aTable) {
        // The entry is the name the window shows, while the table is the one in the database. They
        // may differ, so both are kept for ExpectReplicated.
        FEntry = aEntry;
        // The table is created as items whatever aTable says, because the inserts in kSourceRows
        // name it so. The rename comes only after the rows are in.
        FSource.Exec({QStringLiteral("CREATE TABLE items (id integer primary key, name varchar(40), "
                                     "amount double precision, ctrl integer)")});
        FSource.Exec(kSourceRows);
        if (aTable != QStringLiteral("items"))
            FSource.Exec({QStringLiteral("ALTER TABLE items RENAME TO %1").arg(aTable)});
        FTable = aTable;
        // The ctrl column is not listed among the fields, and the destination tables have no such
        // column. The two-argument arg() fills both places in one pass, so a percent sign in a
        // name is not replaced again.
        FFolder.WriteJsonCfg(
            QStringLiteral(R"({"list_table":["%1"],"import":[{"teble_name":"%2","pks":["id"],)"
                           R"("fields":["name","amount"]}]})")
                .arg(aEntry, aTable));
    }

    // Checks one complete first run. It needs Prepare beforehand and empty recorders, since it
    // compares whole lists. The caller reads the destination rows itself because each database is
    // opened differently.
    void ExpectReplicated(const QStringList& aDestinationRows) {
        const QString status = QStringLiteral("Replicando Tabela => ") + FEntry;
        EXPECT_EQ(FMessages.Texts(),
                  QStringList{kDone + QStringLiteral("\n\n%1: 5 registro(s) enviado(s)").arg(FEntry)});
        EXPECT_EQ(FProgress, (QStringList{QStringLiteral("Processado 1 pacote(s) com 2 registro(s)..."),
                                          QStringLiteral("Processado 2 pacote(s) com 2 registro(s)..."),
                                          QStringLiteral("Processado 3 pacote(s) com 1 registro(s)...")}));
        // One entry per packet: the table label stays the same through all three reports.
        EXPECT_EQ(FStatus, QStringList(3, status));
        EXPECT_EQ(FForm->lbl_Status->text(), status);
        EXPECT_EQ(FForm->lbl_StatusPage->text(),
                  QStringLiteral("Processado 3 pacote(s) com 1 registro(s)..."));
        EXPECT_EQ(aDestinationRows, kExpectedRows);
        // Rows 1, 2, 4, 6 and 7 went from 0 to 1 and row 3 already had 1. Row 5 keeps its NULL,
        // which reads as empty text after the bar.
        EXPECT_EQ(FSource.Rows(QStringLiteral("SELECT id, ctrl FROM %1 ORDER BY id").arg(FTable)),
                  (QStringList{QStringLiteral("1|1"), QStringLiteral("2|1"), QStringLiteral("3|1"),
                               QStringLiteral("4|1"), QStringLiteral("5|"), QStringLiteral("6|1"),
                               QStringLiteral("7|1")}));
        // Both actions must be usable again once the run is over.
        EXPECT_TRUE(FForm->ai_Replicate->isEnabled());
        EXPECT_TRUE(FForm->ai_ConfigDB->isEnabled());
    }

    TProgramFolder FFolder;
    TSqliteFile FSource;
    TMessageRecorder FMessages;
    // Declared after the folder, the source file and the recorder, so the window is destroyed
    // before them.
    std::unique_ptr<TF_Principal> FForm;
    QString FEntry;
    QString FTable;
    QStringList FProgress;
    QStringList FStatus;
};

TEST_F(RealServerRun, ReplicatesIntoSQLite) {
    // Entry and table differ in letter case here, which shows that the messages use the entry's
    // spelling.
    Prepare(QStringLiteral("Items"), QStringLiteral("items"));
    TSqliteFile destination;
    destination.Exec(
        {QStringLiteral(
             "CREATE TABLE items (id integer primary key, name varchar(40), amount double precision)"),
         // An earlier copy of row 2 is brought up to date, not duplicated.
         QStringLiteral("INSERT INTO items VALUES (2, 'old', 0)")});
    FFolder.WriteSqliteSection(QStringLiteral("Destino"), destination.Path());

    // The result is read on the next line, so trigger() has to return only when the work is done.
    FForm->ai_TesteDBDestino->trigger();
    EXPECT_EQ(FMessages.Texts(), QStringList{QStringLiteral("Database Destino OK!")});
    FMessages.Clear();

    FForm->ai_Replicate->trigger();
    ExpectReplicated(destination.Rows(QStringLiteral("SELECT id, name, amount FROM items ORDER BY id")));

    // A second run finds nothing left to send.
    FMessages.Clear();
    // FStatus is left as it is because nothing below reads it. With no row left at ctrl 0 there is
    // no packet, hence no progress report.
    FProgress.clear();
    FForm->ai_Replicate->trigger();
    EXPECT_EQ(FMessages.Texts(), QStringList{kDone + QStringLiteral("\n\nItems: 0 registro(s) enviado(s)")});
    EXPECT_TRUE(FProgress.isEmpty());
}

TEST_F(RealServerRun, ReplicatesIntoPostgreSQL) {
    // An empty result ends the test at the assertion, before db is dereferenced.
    const auto db = testsupport::TestDb(testsupport::TTestServer::PG);
    ASSERT_TRUE(db);
    testsupport::TScratchTable table(
        *db, QStringLiteral("ui_run"),
        QStringLiteral(
            "CREATE TABLE %1 (id integer primary key, name varchar(40), amount double precision)"));
    // The scratch table's name serves as entry and table, so Prepare renames the source table to
    // match the destination.
    Prepare(table.Name(), table.Name());
    testsupport::TestParams(*db, QStringLiteral("Destino"))->WriteIni();

    FForm->ai_Replicate->trigger();

    QStringList rows;
    {
        // The inner block closes the query and then the connection before the checks run.
        testsupport::TTestConnection check(*db);
        QSqlQuery query(check.Database());
        ASSERT_TRUE(
            query.exec(QStringLiteral("SELECT id, name, amount FROM %1 ORDER BY id").arg(table.Name())));
        // Same layout as kExpectedRows, so the lists compare directly.
        while (query.next())
            rows << QStringLiteral("%1|%2|%3")
                        .arg(query.value(0).toString(), query.value(1).toString(), query.value(2).toString());
    }
    ExpectReplicated(rows);
}

TEST_F(RealServerRun, DestinationTestShowsTheServersMessage) {
    Prepare(QStringLiteral("items"), QStringLiteral("items"));
    // Nothing creates missing.db, so the test must fail and name that file.
    FFolder.WriteSqliteSection(QStringLiteral("Destino"), FFolder.FilePath(QStringLiteral("missing.db")));
    FForm->ai_TesteDBDestino->trigger();
    // Fatal on purpose: first() below needs a non-empty list.
    ASSERT_EQ(FMessages.Texts().size(), 1);
    EXPECT_NE(FMessages.Texts().first(), QStringLiteral("Database Destino OK!"));
    EXPECT_TRUE(FMessages.Texts().first().contains(QStringLiteral("missing.db")))
        << FMessages.Texts().first().toStdString();

    // Wrong credentials are refused by the server's filter.
    FMessages.Clear();
    FFolder.WriteSrv(RealServerUrl(), 2, QStringLiteral("ctrl"), QStringLiteral("qorvu"),
                     QStringLiteral("wrong"));
    // The window is not rebuilt, so the run has to pick up the settings just written.
    FForm->ai_Replicate->trigger();
    EXPECT_EQ(FMessages.Texts(),
              QStringList{QStringLiteral("Ocorreu o seguinte error: Não autorizado!\n\n"
                                         "items: 0 registro(s) enviado(s) - não iniciada")});
    // The one marked row is row 3, inserted that way. A refused run marks nothing.
    EXPECT_EQ(FSource.Scalar(QStringLiteral("SELECT count(*) FROM items WHERE ctrl = 1")).toInt(), 1);
}

} // namespace
