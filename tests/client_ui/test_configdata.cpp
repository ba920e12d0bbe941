// The table selection editor: listing tables and fields of the source, choosing and ordering them,
// the held descriptors, and reading and writing json.cfg.
#include "client/engine/u_DM.h"
#include "client/ui/client_dm.h"
#include "client/ui/u_ConfigData.h"
#include "common/json/json.h"
#include "common/u_ParamsDB/u_ParamsDB.h"
#include "tests/client_ui/client_ui_support.h"
#include "tests/support/testdb.h"

#include <QAction>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QListWidget>
#include <QToolButton>

#include <gtest/gtest.h>

#include <algorithm>

using namespace kolvane;
using namespace kolvane::client;
using namespace kolvane::client::uitest;

namespace {

// The prompts are compared word for word with the recorded messages. Moving an entry between lists
// without a usable selection gives this one; LoadFields and SaveFields without a selected table
// give the one below.
const QString kSelectItem = QStringLiteral("Selecione um item primeiro!");
const QString kSelectTable = QStringLiteral("Selecione uma tabela primeiro!");

// Returns the texts in row order, so a comparison with an expected list checks the order as well
// as the content.
QStringList Items(const QListWidget* aList) {
    QStringList items;
    for (int i = 0; i < aList->count(); ++i)
        items << aList->item(i)->text();
    return items;
}

// Puts a list in a given state directly, without going through the editor's actions. It selects
// nothing itself, so callers follow it with Select or clearSelection where the selection matters.
void Fill(QListWidget* aList, const QStringList& aItems) {
    aList->clear();
    aList->addItems(aItems);
}

// Row of the selected entry, -1 when none.
int Selected(const QListWidget* aList) {
    // Reads the selection, not the current row: Qt keeps the two apart, and after clearSelection()
    // a row can still be current although nothing is selected.
    const QList<QListWidgetItem*> selected = aList->selectedItems();
    return selected.isEmpty() ? -1 : aList->row(selected.first());
}

// Makes the named entry both current and the only selected one, as a click would. A missing name
// fails the test at the ASSERT, which returns from this helper only, so the caller runs on with
// the former selection.
void Select(QListWidget* aList, const QString& aName) {
    // MatchFixedString ignores letter case unless told otherwise, so the first entry that matches
    // in any case is taken. Tests that hold two spellings of one name in a list have to allow for
    // this.
    const QList<QListWidgetItem*> found = aList->findItems(aName, Qt::MatchFixedString);
    ASSERT_FALSE(found.isEmpty()) << aName.toStdString();
    aList->setCurrentItem(found.first(), QItemSelectionModel::ClearAndSelect);
}

// A shown editor over a SQLite source with these tables:
//   items (id, code, name, price, ctrl), "Clientes Novos" (a name the database must quote),
//   MixedCase (id, "Nome Completo"), log$audit (never listed), and the view v_items.
class EditorFixture : public ::testing::Test {
protected:
    // Creates the source tables and the settings section before the form. The form reads the
    // settings when an action runs: tests that rewrite the section after this point see the new
    // path used.
    void SetUp() override {
        // The composite key (id, code) of items matters to the later tests: its columns are
        // expected as suggested keys in that order, and the remaining columns as the field list.
        FSource.Exec(
            {QStringLiteral("CREATE TABLE items (id integer, code text, name text, price real, ctrl integer, "
                            "PRIMARY KEY (id, code))"),
             QStringLiteral("CREATE TABLE \"Clientes Novos\" (id integer primary key, ctrl integer)"),
             QStringLiteral("CREATE TABLE MixedCase (ID integer primary key, \"Nome Completo\" text)"),
             QStringLiteral("CREATE TABLE \"log$audit\" (id integer)"),
             QStringLiteral("CREATE VIEW v_items AS SELECT id, name FROM items")});
        FFolder.WriteSqliteSection(QStringLiteral("Origem"), FSource.Path());
        FForm = std::make_unique<TF_ConfigData>();
        FForm->show();
    }

    // Gives the held descriptors as one JSON text, so a single comparison covers their order, the
    // letter case of the names and the order of keys and fields. With none held it is "[]".
    QString DescriptorsText() const { return FForm->Descriptors().Stringify(); }

    // Members are destroyed in reverse order of declaration: the form goes first, while the
    // recorders, the source file and the folder still exist. Keep FForm last.
    TProgramFolder FFolder;
    TSqliteFile FSource;
    TMessageRecorder FMessages;
    // Questions are answered No unless a test sets another answer, so loading the fields of
    // another table goes ahead and drops choices that were not stored.
    TQuestionRecorder FQuestions{TAnswer::No};
    std::unique_ptr<TF_ConfigData> FForm;
};

// Checks positions and sizes to the pixel, then the widths of the five columns after resizing. The
// expected values hold for the form's initial size up to the resize loop near the end.
TEST_F(EditorFixture, LayoutColumnsAndActions) {
    EXPECT_EQ(FForm->windowTitle(), QStringLiteral("Config Data"));
    EXPECT_EQ(FForm->size(), QSize(1010, 631));
    EXPECT_TRUE(FForm->windowFlags() & Qt::WindowMinimizeButtonHint);
    EXPECT_TRUE(FForm->windowFlags() & Qt::WindowMaximizeButtonHint);
    EXPECT_EQ(FForm->pnl_top->geometry(), QRect(0, 0, 1010, 57));

    // The buttons are 129 wide and start 135 apart (16, 151, 286, 421), which leaves a gap of 6
    // between neighbours.
    struct TTop {
        QAction* Action;
        const char* Caption;
        int Left;
    };
    const TTop top[] = {{FForm->ai_LoadDatabase, "LoadDatabase", 16},
                        {FForm->ai_loadFile, "loadFile", 151},
                        {FForm->ai_SaveFile, "SaveFile", 286},
                        {FForm->ai_ClearAll, "ClearAll", 421}};
    for (const TTop& t : top) {
        EXPECT_EQ(t.Action->text(), QString::fromLatin1(t.Caption));
        QToolButton* button = nullptr;
        // A button is recognised by its default action, so the test needs no member or object name
        // for the button itself.
        for (QToolButton* candidate : FForm->pnl_top->findChildren<QToolButton*>()) {
            if (candidate->defaultAction() == t.Action)
                button = candidate;
        }
        // Stops the test when no button carries the action, because the pointer is dereferenced
        // next.
        ASSERT_NE(button, nullptr) << t.Caption;
        EXPECT_EQ(button->x(), t.Left) << t.Caption;
        EXPECT_EQ(button->size(), QSize(129, 43)) << t.Caption;
    }

    struct TColumn {
        QWidget* Panel;
        QListWidget* List;
        const char* Caption;
        QStringList Buttons; // left to right
    };
    const TColumn columns[] = {
        {FForm->pnl_Tables, FForm->lb_Tables, "Tables", {"ai_AddTable"}},
        {FForm->pnl_TablesImport,
         FForm->lb_TablesImport,
         "Tables Import",
         {"ai_RemoveTable", "ai_LoadFields", "ai_SaveFields", "ai_TableMovUp", "ai_TableMovDown"}},
        {FForm->pnl_Fields,
         FForm->lb_Fields,
         "List Fields ",
         {"ai_AddFiledPk", "ai_AddField", "ai_FieldsMovUp", "ai_FieldsMovDown"}},
        {FForm->pnl_FieldsPkImport,
         FForm->lb_FieldsPkImport,
         "Fields PK",
         {"ai_RemoveFieldPk", "ai_FieldsPkMovUp", "ai_FieldsPkMovDown"}},
        {FForm->pnl_FieldsImport,
         FForm->lb_FieldsImport,
         "Fields",
         {"ai_RemoveField", "ai_FieldsImportMovUp", "ai_FieldsImportMovDown"}},
    };
    for (const TColumn& c : columns) {
        // findChildren also searches nested widgets, so this asks for one label in the whole
        // column. The ASSERT protects labels[0] below.
        const QList<QLabel*> labels = c.Panel->findChildren<QLabel*>();
        ASSERT_EQ(labels.size(), 1) << c.Caption;
        EXPECT_EQ(labels[0]->text(), QString::fromLatin1(c.Caption));
        EXPECT_EQ(labels[0]->height(), 30);
        EXPECT_TRUE(labels[0]->font().bold());
        EXPECT_EQ(labels[0]->palette().color(QPalette::Window), QColor(248, 248, 248));
        QList<QToolButton*> buttons = c.Panel->findChildren<QToolButton*>();
        // findChildren follows the object tree, which need not be the order on screen. Sorting by
        // x makes the names comparable with the left-to-right list in TColumn.
        std::sort(buttons.begin(), buttons.end(), [](auto* a, auto* b) { return a->x() < b->x(); });
        QStringList names;
        for (QToolButton* button : buttons) {
            names << button->defaultAction()->objectName();
            EXPECT_EQ(button->size(), QSize(30, 30));
            // mapTo measures from the column panel even if the button sits in an inner widget,
            // whose own coordinates would start at 0 again. The caption takes 0 to 29, the buttons
            // 30 to 59, and the list starts at 60.
            EXPECT_EQ(button->mapTo(c.Panel, QPoint(0, 0)).y(), 30);
            EXPECT_FALSE(button->defaultAction()->icon().isNull());
        }
        EXPECT_EQ(names, c.Buttons) << c.Caption;
        EXPECT_EQ(c.List->parentWidget(), c.Panel);
        EXPECT_EQ(c.List->y(), 60);
        EXPECT_EQ(c.List->height(), c.Panel->height() - 60);
    }
    // The twenty of the columns and the top bar, and Preparar captura.
    EXPECT_EQ(FForm->ac_Base.size(), 21);

    // Client is the width the form is resized to, Outer that of the four side columns and Middle
    // that of the field list, which takes up the rounding remainder.
    struct TWidths {
        int Client;
        int Outer;
        int Middle;
    };
    // Outer is a fifth of the client width, rounded, and Middle is what remains. 1013 / 5 = 202.6
    // gives 203, and 1013 - 4 * 203 = 201; 1017 / 5 = 203.4 gives 203 too, and 1017 - 4 * 203 =
    // 205.
    const TWidths widths[] = {{1010, 202, 202}, {1200, 240, 240}, {1013, 203, 201}, {1017, 203, 205}};
    for (const TWidths& w : widths) {
        FForm->resize(w.Client, 700);
        EXPECT_EQ(FForm->pnl_Tables->width(), w.Outer) << w.Client;
        EXPECT_EQ(FForm->pnl_TablesImport->width(), w.Outer) << w.Client;
        EXPECT_EQ(FForm->pnl_Fields->width(), w.Middle) << w.Client;
        EXPECT_EQ(FForm->pnl_FieldsPkImport->width(), w.Outer) << w.Client;
        EXPECT_EQ(FForm->pnl_FieldsImport->width(), w.Outer) << w.Client;
        // QRect::right() is left + width - 1, so the last column ends exactly at the window edge
        // when it equals Client - 1. This catches a gap or an overlap that the single widths would
        // not show.
        EXPECT_EQ(FForm->pnl_FieldsImport->geometry().right(), w.Client - 1) << w.Client;
        EXPECT_EQ(FForm->pnl_Fields->height(), 700 - 57);
    }
}

// The field lists are filled beforehand to show that listing the source empties them, while the
// list of chosen tables is left as it was.
TEST_F(EditorFixture, LoadDatabaseListsTheSourceTablesCleaned) {
    Fill(FForm->lb_Fields, {QStringLiteral("old")});
    Fill(FForm->lb_FieldsPkImport, {QStringLiteral("old")});
    Fill(FForm->lb_FieldsImport, {QStringLiteral("old")});
    // Written in capitals on purpose: the source has items, and the entry must be kept out of
    // lb_Tables although the letter case differs.
    Fill(FForm->lb_TablesImport, {QStringLiteral("ITEMS")});

    FForm->ai_LoadDatabase->trigger();

    EXPECT_TRUE(FMessages.Texts().isEmpty()) << FMessages.Texts().join(u'|').toStdString();
    // Views are listed beside tables, hence v_items. MixedCase was created without quotes and
    // appears in lower case, while the name with a space keeps its case and its quotes.
    EXPECT_EQ(Items(FForm->lb_Tables), (QStringList{QStringLiteral("\"Clientes Novos\""),
                                                    QStringLiteral("mixedcase"), QStringLiteral("v_items")}))
        << "no \"$\" name, plain names in lower case, others quoted with their case, chosen tables left out";
    EXPECT_EQ(Items(FForm->lb_TablesImport), QStringList{QStringLiteral("ITEMS")});
    for (QListWidget* list : {FForm->lb_Fields, FForm->lb_FieldsPkImport, FForm->lb_FieldsImport})
        EXPECT_EQ(list->count(), 0);
    EXPECT_FALSE(ClientDM().Connected()) << "the listing closes the connection";
}

TEST_F(EditorFixture, LoadDatabaseErrorIsShownAndListsStayEmptied) {
    Fill(FForm->lb_Tables, {QStringLiteral("stale")});
    // Points the source at a file that was not created, after the form was built. The load must
    // fail, and its message must name that path.
    FFolder.WriteSqliteSection(QStringLiteral("Origem"), FFolder.FilePath(QStringLiteral("gone.db")));
    FForm->ai_LoadDatabase->trigger();
    ASSERT_EQ(FMessages.Texts().size(), 1);
    EXPECT_TRUE(FMessages.Texts().first().contains(QStringLiteral("gone.db")))
        << FMessages.Texts().first().toStdString();
    // The stale entry is gone although the load failed, so the old list cannot be taken for the
    // content of the source.
    EXPECT_EQ(FForm->lb_Tables->count(), 0);
}

// A chosen table must not also be offered in lb_Tables. Either action can be the later one, so
// both have to remove the overlap: the listing skips names already chosen, and the file load takes
// its names out of a list already shown.
TEST_F(EditorFixture, LoadFileAndLoadDatabaseInEitherOrder) {
    // The file says MixedCase while the listing shows mixedcase, so the overlap is only found by
    // comparing without regard to case. The file's own spelling must survive in lb_TablesImport.
    FFolder.WriteJsonCfg(QStringLiteral(R"({"list_table":["MixedCase","items"],"import":[]})"));
    FForm->ai_loadFile->trigger();
    FForm->ai_LoadDatabase->trigger();
    EXPECT_EQ(Items(FForm->lb_TablesImport),
              (QStringList{QStringLiteral("MixedCase"), QStringLiteral("items")}))
        << "entries as written in the file";
    EXPECT_EQ(Items(FForm->lb_Tables),
              (QStringList{QStringLiteral("\"Clientes Novos\""), QStringLiteral("v_items")}));

    FForm->ai_ClearAll->trigger();
    FForm->ai_LoadDatabase->trigger();
    // Here the listing already holds mixedcase and items, and loading the file has to take them
    // out again.
    FForm->ai_loadFile->trigger();
    EXPECT_EQ(Items(FForm->lb_Tables),
              (QStringList{QStringLiteral("\"Clientes Novos\""), QStringLiteral("v_items")}));
    EXPECT_TRUE(FMessages.Texts().isEmpty());
}

TEST_F(EditorFixture, LoadFileFailuresChangeNothingAndSaySo) {
    // Entries that no case contains serve as marks: if they are still there after the action, the
    // failed load has not touched the lists.
    Fill(FForm->lb_TablesImport, {QStringLiteral("kept")});
    Fill(FForm->lb_Fields, {QStringLiteral("f")});
    // Besides the missing and the empty file, the cases are text cut off in the middle, valid JSON
    // whose root is an array, and a list_table that is a string. The last two parse correctly, so
    // the shape has to be checked as well.
    const QString cases[] = {
        QString(), // no file at all
        QStringLiteral(""),
        QStringLiteral("{\"list_table\":[\"x\""),
        QStringLiteral("[1,2]"),
        QStringLiteral(R"({"list_table":"items"})"),
    };
    for (const QString& text : cases) {
        // A null QString stands for the missing file. isNull() tells it from the empty text,
        // whereas isEmpty() would be true for both.
        if (text.isNull())
            QFile::remove(FFolder.JsonCfgFile());
        else
            FFolder.WriteJsonCfg(text);
        // Forgets the message of the case before, so that the counts below belong to this load
        // alone.
        FMessages.Clear();
        FForm->ai_loadFile->trigger();
        EXPECT_EQ(Items(FForm->lb_TablesImport), QStringList{QStringLiteral("kept")}) << text.toStdString();
        EXPECT_EQ(Items(FForm->lb_Fields), QStringList{QStringLiteral("f")});
        EXPECT_EQ(DescriptorsText(), QStringLiteral("[]"));
        // An empty file holds no choices; a missing one or one that cannot be read says so.
        if (!text.isNull() && text.isEmpty()) {
            EXPECT_TRUE(FMessages.Texts().isEmpty()) << text.toStdString();
        } else {
            ASSERT_EQ(FMessages.Messages().size(), 1u) << text.toStdString();
            EXPECT_EQ(FMessages.Messages()[0].Kind, TMsgKind::Error);
            EXPECT_EQ(FMessages.Texts().first(),
                      QStringLiteral("json.cfg não pôde ser lido: ") + FFolder.JsonCfgFile());
        }
    }
    // Called directly, ReadConfigFile gives the outcome as its return value: true for the empty
    // file, false for text that does not parse.
    FFolder.WriteJsonCfg(QString());
    EXPECT_TRUE(FForm->ReadConfigFile()) << "the empty text is not an error";
    FFolder.WriteJsonCfg(QStringLiteral("{bad"));
    EXPECT_FALSE(FForm->ReadConfigFile());
}

TEST_F(EditorFixture, AddAndRemoveTables) {
    FForm->ai_LoadDatabase->trigger();

    // Makes sure that nothing is selected, whatever selection the listing left behind.
    FForm->lb_Tables->clearSelection();
    FForm->ai_AddTable->trigger();
    EXPECT_EQ(FMessages.Texts(), QStringList{kSelectItem}) << "nothing selected";
    FMessages.Clear();

    // The two tables are added against their order in the source list. The expected result shows
    // that a chosen table goes to the end of lb_TablesImport.
    Select(FForm->lb_Tables, QStringLiteral("mixedcase"));
    FForm->ai_AddTable->trigger();
    Select(FForm->lb_Tables, QStringLiteral("\"Clientes Novos\""));
    FForm->ai_AddTable->trigger();
    EXPECT_EQ(Items(FForm->lb_TablesImport),
              (QStringList{QStringLiteral("mixedcase"), QStringLiteral("\"Clientes Novos\"")}));
    EXPECT_EQ(Items(FForm->lb_Tables), (QStringList{QStringLiteral("items"), QStringLiteral("v_items")}));
    // After an entry has left, the selection goes to the first remaining row, so repeated use of
    // the button works down the list without another click.
    EXPECT_EQ(Selected(FForm->lb_Tables), 0) << "the first remaining entry is selected";
    EXPECT_TRUE(FMessages.Texts().isEmpty());

    // A name already chosen, in other letters: nothing moves.
    FForm->lb_Tables->addItem(QStringLiteral("MIXEDCASE"));
    // Select ignores case, but the entry mixedcase has already moved to the other list, so only
    // the row just added can match.
    Select(FForm->lb_Tables, QStringLiteral("MIXEDCASE"));
    FForm->ai_AddTable->trigger();
    // A duplicate gets the same prompt as an empty selection. The counts below show that the entry
    // is neither moved nor dropped.
    EXPECT_EQ(FMessages.Texts(), QStringList{kSelectItem});
    EXPECT_EQ(FForm->lb_TablesImport->count(), 2);
    EXPECT_EQ(FForm->lb_Tables->count(), 3);
    FMessages.Clear();
    // takeItem removes the row without deleting it and hands the item to the caller, so the
    // unique_ptr frees it. Row 2 is MIXEDCASE, after items and v_items.
    std::unique_ptr<QListWidgetItem>(FForm->lb_Tables->takeItem(2)).reset();

    Select(FForm->lb_TablesImport, QStringLiteral("mixedcase"));
    FForm->ai_RemoveTable->trigger();
    EXPECT_EQ(Items(FForm->lb_TablesImport), QStringList{QStringLiteral("\"Clientes Novos\"")});
    EXPECT_EQ(Selected(FForm->lb_TablesImport), 0);

    // A list that cannot take the focus is left without a selection.
    FForm->lb_Tables->clear();
    FForm->lb_TablesImport->addItems({QStringLiteral("a"), QStringLiteral("b")});
    // A disabled widget cannot take the focus in Qt. After the transfer two entries remain, yet no
    // row is selected, unlike in the enabled case above.
    FForm->lb_TablesImport->setEnabled(false);
    Select(FForm->lb_TablesImport, QStringLiteral("a"));
    // Called directly with the source list first and the target second, because the behaviour
    // belongs to the transfer itself and not to one of the buttons.
    FForm->TransferItem(FForm->lb_TablesImport, FForm->lb_Tables);
    EXPECT_EQ(Items(FForm->lb_Tables), QStringList{QStringLiteral("a")});
    EXPECT_EQ(Selected(FForm->lb_TablesImport), -1);
}

// Runs the same eight moves on each of the four lists that can be ordered, so a button wired to
// the wrong list or direction shows up.
TEST_F(EditorFixture, MovesKeepTheEntrySelected) {
    // SelectedAfter is the row of the moved entry, not the row selected before: with a, b, c and
    // row 1 moved up, the list becomes b, a, c and b is still selected, now in row 0.
    struct TCase {
        const char* Name;
        int Row; // selected before, -1 for none
        bool Up;
        QStringList Expected;
        int SelectedAfter;
    };
    const TCase cases[] = {
        {"up from the middle", 1, true, {"b", "a", "c"}, 0},
        {"down from the middle", 1, false, {"a", "c", "b"}, 2},
        {"up from the last", 2, true, {"a", "c", "b"}, 1},
        {"down from the first", 0, false, {"b", "a", "c"}, 1},
        {"up from the first", 0, true, {"a", "b", "c"}, 0},
        {"down from the last", 2, false, {"a", "b", "c"}, 2},
        {"up with none selected", -1, true, {"a", "b", "c"}, -1},
        {"down with none selected", -1, false, {"a", "b", "c"}, -1},
    };
    struct TList {
        QListWidget* List;
        QAction* Up;
        QAction* Down;
    };
    const TList lists[] = {
        {FForm->lb_TablesImport, FForm->ai_TableMovUp, FForm->ai_TableMovDown},
        {FForm->lb_Fields, FForm->ai_FieldsMovUp, FForm->ai_FieldsMovDown},
        {FForm->lb_FieldsPkImport, FForm->ai_FieldsPkMovUp, FForm->ai_FieldsPkMovDown},
        {FForm->lb_FieldsImport, FForm->ai_FieldsImportMovUp, FForm->ai_FieldsImportMovDown}};
    for (const TList& l : lists) {
        for (const TCase& c : cases) {
            // Refilled for each case, because the move before has changed the order.
            Fill(l.List, {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")});
            l.List->clearSelection();
            // For -1 the selection just cleared is left as it is, which makes the case with none
            // selected.
            if (c.Row >= 0)
                l.List->setCurrentRow(c.Row, QItemSelectionModel::ClearAndSelect);
            (c.Up ? l.Up : l.Down)->trigger();
            EXPECT_EQ(Items(l.List), c.Expected) << l.List->objectName().toStdString() << ": " << c.Name;
            EXPECT_EQ(Selected(l.List), c.SelectedAfter)
                << l.List->objectName().toStdString() << ": " << c.Name;
        }
    }
    // A move at the end of a list or without a selection does nothing and says nothing, unlike
    // adding or loading, which prompt for a selection.
    EXPECT_TRUE(FMessages.Texts().isEmpty());
}

// Follows one table through its whole course: suggested keys, changed choices, storing and loading
// again. The steps build on each other, since every expected list includes the entries moved
// earlier.
TEST_F(EditorFixture, LoadFieldsAndChooseKeysAndFields) {
    FForm->ai_LoadFields->trigger();
    EXPECT_EQ(FMessages.Texts(), QStringList{kSelectTable}) << "no chosen table";
    FMessages.Clear();
    // The tables are put in without LoadDatabase: loading fields needs only the selected name and
    // the source settings, not a listing.
    Fill(FForm->lb_TablesImport, {QStringLiteral("items"), QStringLiteral("mixedcase")});
    FForm->lb_TablesImport->clearSelection();
    FForm->ai_LoadFields->trigger();
    FForm->ai_SaveFields->trigger();
    EXPECT_EQ(FMessages.Texts(), (QStringList{kSelectTable, kSelectTable})) << "none selected";
    FMessages.Clear();

    // A table without stored choices starts with its primary key as keys.
    Select(FForm->lb_TablesImport, QStringLiteral("mixedcase"));
    FForm->ai_LoadFields->trigger();
    // The key column is offered as a key and left out of the field list. Column names follow the
    // rule for tables: ID becomes id, and the name with a space stays quoted.
    EXPECT_EQ(Items(FForm->lb_Fields), QStringList{QStringLiteral("\"Nome Completo\"")});
    EXPECT_EQ(Items(FForm->lb_FieldsPkImport), QStringList{QStringLiteral("id")});

    // Leaving it asks about the unsaved choice (answered No here: nothing is stored).
    Select(FForm->lb_TablesImport, QStringLiteral("items"));
    FForm->ai_LoadFields->trigger();
    // Nothing was edited by hand here. The suggested key alone counts as an unsaved choice,
    // because no descriptor is held for mixedcase.
    EXPECT_EQ(FQuestions.Questions().size(), 1u);
    EXPECT_EQ(DescriptorsText(), QStringLiteral("[]"));
    EXPECT_EQ(Items(FForm->lb_Fields),
              (QStringList{QStringLiteral("name"), QStringLiteral("price"), QStringLiteral("ctrl")}));
    EXPECT_EQ(Items(FForm->lb_FieldsPkImport), (QStringList{QStringLiteral("id"), QStringLiteral("code")}))
        << "the primary key, in key order; choices for another table are not carried over";
    EXPECT_TRUE(FForm->lb_FieldsImport->count() == 0);
    // The user can change the suggestion.
    Select(FForm->lb_FieldsPkImport, QStringLiteral("id"));
    FForm->ai_RemoveFieldPk->trigger();
    Select(FForm->lb_FieldsPkImport, QStringLiteral("code"));
    FForm->ai_RemoveFieldPk->trigger();
    EXPECT_EQ(Items(FForm->lb_Fields),
              (QStringList{QStringLiteral("name"), QStringLiteral("price"), QStringLiteral("ctrl"),
                           QStringLiteral("id"), QStringLiteral("code")}));

    // A transfer leaves an entry of its source list selected, so the selection is cleared to reach
    // the prompt.
    FForm->lb_Fields->clearSelection();
    FForm->ai_AddFiledPk->trigger();
    EXPECT_EQ(FMessages.Texts(), QStringList{kSelectItem});
    // code is chosen before id, the reverse of the primary key. The expected list below keeps the
    // user's order.
    Select(FForm->lb_Fields, QStringLiteral("code"));
    FForm->ai_AddFiledPk->trigger();
    Select(FForm->lb_Fields, QStringLiteral("id"));
    FForm->ai_AddFiledPk->trigger();
    Select(FForm->lb_Fields, QStringLiteral("price"));
    FForm->ai_AddField->trigger();
    Select(FForm->lb_Fields, QStringLiteral("name"));
    FForm->ai_AddField->trigger();
    EXPECT_EQ(Items(FForm->lb_FieldsPkImport), (QStringList{QStringLiteral("code"), QStringLiteral("id")}));
    EXPECT_EQ(Items(FForm->lb_FieldsImport), (QStringList{QStringLiteral("price"), QStringLiteral("name")}));
    EXPECT_EQ(Items(FForm->lb_Fields), QStringList{QStringLiteral("ctrl")});

    // Back to the end of the field list, not to the former place.
    Select(FForm->lb_FieldsImport, QStringLiteral("price"));
    // Removed entries are appended: the list holds ctrl, then price and code are added in the
    // order they were taken out.
    FForm->ai_RemoveField->trigger();
    Select(FForm->lb_FieldsPkImport, QStringLiteral("code"));
    FForm->ai_RemoveFieldPk->trigger();
    EXPECT_EQ(Items(FForm->lb_Fields),
              (QStringList{QStringLiteral("ctrl"), QStringLiteral("price"), QStringLiteral("code")}));

    FMessages.Clear();
    // Stores the choices in the descriptors held by the form. The removals above left id as the
    // only key and name as the only field, and just these appear in the stored text.
    FForm->ai_SaveFields->trigger();
    EXPECT_EQ(FMessages.Texts(), QStringList{QStringLiteral("Adiconado Pk e Fields.")});
    // teble_name is the member name in the stored format, and the tests for loading and saving the
    // file use the same spelling.
    EXPECT_EQ(DescriptorsText(),
              QStringLiteral(R"([{"teble_name":"items","pks":["id"],"fields":["name"]}])"));

    // Loading the table again shows the stored choices and leaves them out of the field list.
    Fill(FForm->lb_FieldsPkImport, {QStringLiteral("junk")});
    // The junk entry differs from the stored key, so the load must replace what is on screen with
    // the held descriptor.
    FForm->ai_LoadFields->trigger();
    EXPECT_EQ(Items(FForm->lb_FieldsPkImport), QStringList{QStringLiteral("id")});
    EXPECT_EQ(Items(FForm->lb_FieldsImport), QStringList{QStringLiteral("name")});
    // The field list is built again from the source, so the entries are back in column order
    // (code, price, ctrl) and no longer in the order left by the removals.
    EXPECT_EQ(Items(FForm->lb_Fields),
              (QStringList{QStringLiteral("code"), QStringLiteral("price"), QStringLiteral("ctrl")}));
}

TEST_F(EditorFixture, LoadFieldsErrorReachesTheErrorDisplay) {
    Fill(FForm->lb_TablesImport, {QStringLiteral("items")});
    Select(FForm->lb_TablesImport, QStringLiteral("items"));
    // The table stays chosen while the source behind it is replaced by a path without a file, so
    // the failure comes from loading the fields.
    FFolder.WriteSqliteSection(QStringLiteral("Origem"), FFolder.FilePath(QStringLiteral("gone.db")));
    FForm->ai_LoadFields->trigger();
    ASSERT_EQ(FMessages.Messages().size(), 1u);
    EXPECT_EQ(FMessages.Messages()[0].Kind, TMsgKind::Error);
    EXPECT_TRUE(FMessages.Texts().first().contains(QStringLiteral("gone.db")));
    // The connection must be closed after a failed load too, as it is after a successful listing.
    EXPECT_FALSE(ClientDM().Connected());
}

// "Preparar captura" prepares capture at the source for the loaded table with the keys and fields
// chosen now, and says how it went.
TEST_F(EditorFixture, PrepareCaptureButtonPreparesTheLoadedTable) {
    FFolder.WriteSrv(QStringLiteral("http://127.0.0.1:1"), 10);
    EXPECT_EQ(FForm->ai_PrepareCapture->text(), QStringLiteral("Preparar captura"));
    QToolButton* button = nullptr;
    for (QToolButton* candidate : FForm->pnl_top->findChildren<QToolButton*>()) {
        if (candidate->defaultAction() == FForm->ai_PrepareCapture)
            button = candidate;
    }
    ASSERT_NE(button, nullptr);
    EXPECT_TRUE(button->isVisible());
    // ClearAll starts at 421 and is 129 wide, so it ends at 550. Only this lower bound is checked,
    // not an exact place.
    EXPECT_GE(button->x(), 421 + 129) << "right of ClearAll";

    // With no fields loaded there is no table to prepare, even before any question of keys comes
    // up.
    FForm->ai_PrepareCapture->trigger();
    EXPECT_EQ(FMessages.Texts(),
              QStringList{QStringLiteral("Carregue os campos de uma tabela (LoadFields) primeiro!")});
    FMessages.Clear();

    Fill(FForm->lb_TablesImport, {QStringLiteral("items")});
    Select(FForm->lb_TablesImport, QStringLiteral("items"));
    FForm->ai_LoadFields->trigger();
    // Stops here if the suggested keys are not as expected, because the preparation below uses
    // them.
    ASSERT_EQ(Items(FForm->lb_FieldsPkImport), (QStringList{QStringLiteral("id"), QStringLiteral("code")}));
    Select(FForm->lb_Fields, QStringLiteral("name"));
    FForm->ai_AddField->trigger();
    FMessages.Clear();

    FForm->ai_PrepareCapture->trigger();
    // The count is asserted before the first message is read, and the texts are printed to explain
    // a failure.
    ASSERT_EQ(FMessages.Messages().size(), 1u) << FMessages.Texts().join(u'\n').toStdString();
    EXPECT_EQ(FMessages.Messages()[0].Kind, TMsgKind::Message);
    EXPECT_EQ(FMessages.Texts(), QStringList{QStringLiteral("Captura preparada na tabela items.")});
    EXPECT_EQ(FSource
                  .Scalar(QStringLiteral("SELECT count(*) FROM sqlite_master WHERE type = 'trigger' "
                                         "AND tbl_name = 'items'"))
                  .toInt(),
              3);
    // The choices on screen, not yet saved, are what the triggers compare: name, not price.
    FSource.Exec(
        {QStringLiteral("INSERT INTO items (id, code, name, price, ctrl) VALUES (1, 'a', 'n', 1.5, 1)"),
         QStringLiteral("UPDATE items SET ctrl = 1"), QStringLiteral("UPDATE items SET price = 2.5")});
    // The second statement set ctrl to 1 explicitly, so this starting value does not depend on
    // what the insert left there. Changing price, which was not chosen, keeps it at 1.
    EXPECT_EQ(FSource.Scalar(QStringLiteral("SELECT ctrl FROM items")).toInt(), 1);
    // name is a chosen field, so changing it from n to m puts ctrl back to 0.
    FSource.Exec({QStringLiteral("UPDATE items SET name = 'm'")});
    EXPECT_EQ(FSource.Scalar(QStringLiteral("SELECT ctrl FROM items")).toInt(), 0);
    EXPECT_TRUE(FForm->UnsavedChoices()) << "preparing saves nothing";
    EXPECT_FALSE(ClientDM().Connected());

    // No key chosen: said so, nothing prepared.
    FMessages.Clear();
    // The loop ends because each trigger takes one entry out of the list. Row 0 is selected anew
    // each time, so it does not rely on the selection left by the transfer.
    while (FForm->lb_FieldsPkImport->count() > 0) {
        FForm->lb_FieldsPkImport->setCurrentRow(0, QItemSelectionModel::ClearAndSelect);
        FForm->ai_RemoveFieldPk->trigger();
    }
    // The table still counts as loaded after its keys are removed, so the prompt is now about the
    // keys and names the table.
    FForm->ai_PrepareCapture->trigger();
    EXPECT_EQ(FMessages.Texts(),
              QStringList{QStringLiteral("Escolha as chaves (Fields PK) da tabela items primeiro!")});
}

// Uses a key that was put into the list by hand, since choosing from the loaded fields could not
// give a column the source lacks.
TEST_F(EditorFixture, PrepareCaptureButtonShowsTheErrorInPortuguese) {
    FFolder.WriteSrv(QStringLiteral("http://127.0.0.1:1"), 10);
    Fill(FForm->lb_TablesImport, {QStringLiteral("items")});
    Select(FForm->lb_TablesImport, QStringLiteral("items"));
    FForm->ai_LoadFields->trigger();
    // A key the source lacks.
    FForm->lb_FieldsPkImport->addItem(QStringLiteral("nothere"));
    FMessages.Clear();

    FForm->ai_PrepareCapture->trigger();
    ASSERT_EQ(FMessages.Messages().size(), 1u);
    EXPECT_EQ(FMessages.Messages()[0].Kind, TMsgKind::Error);
    // The sentence around the error is in Portuguese and names the table; the reason after the
    // colon is passed on as the engine words it.
    EXPECT_EQ(
        FMessages.Texts().first(),
        QStringLiteral("A captura não pôde ser preparada na tabela items: Table items has no column nothere "
                       "(\"pks\" of json.cfg)"));
    // Counts triggers in the whole source, so a refused preparation must not have left part of its
    // work on items or elsewhere.
    EXPECT_EQ(
        FSource.Scalar(QStringLiteral("SELECT count(*) FROM sqlite_master WHERE type = 'trigger'")).toInt(),
        0);
}

TEST_F(EditorFixture, StoreDescriptorKeepsOnePerTableAtTheEnd) {
    // Mixed letter case on purpose: the expected text shows the table, key and field names stored
    // in lower case.
    Fill(FForm->lb_FieldsPkImport, {QStringLiteral("ID")});
    Fill(FForm->lb_FieldsImport, {QStringLiteral("Name"), QStringLiteral("PRICE")});
    FForm->StoreDescriptor(QStringLiteral("Items"), FForm->lb_FieldsPkImport, FForm->lb_FieldsImport);
    FForm->StoreDescriptor(QStringLiteral("other"), FForm->lb_FieldsPkImport, FForm->lb_FieldsImport);
    // Empty lists are stored as empty arrays. They do not remove the descriptor of the table.
    Fill(FForm->lb_FieldsPkImport, {});
    Fill(FForm->lb_FieldsImport, {});
    // ITEMS matches the earlier Items without regard to case, so the old descriptor is replaced.
    // The new one goes to the end, which is why other now comes first.
    FForm->StoreDescriptor(QStringLiteral("ITEMS"), FForm->lb_FieldsPkImport, FForm->lb_FieldsImport);
    EXPECT_EQ(DescriptorsText(),
              QStringLiteral(R"([{"teble_name":"other","pks":["id"],"fields":["name","price"]},)"
                             R"({"teble_name":"items","pks":[],"fields":[]}])"));
}

// Each case goes from a file through the form and back to a file, and checks both the text written
// and the descriptors the form holds afterwards.
TEST_F(EditorFixture, SaveFileWritesCompactLowerCaseText) {
    struct TCase {
        const char* Name;
        QStringList Chosen;
        QString Descriptors; // held before the save, as a JSON array
        QString Expected;    // the file
        QString HeldAfter;
    };
    // A descriptor loaded from a file is written back as it was read: Other keeps its capital in
    // import, while list_table is put in lower case.
    const QString items = QStringLiteral(R"({"teble_name":"items","pks":["id","code"],"fields":["name"]})");
    const QString other = QStringLiteral(R"({"teble_name":"Other","pks":[],"fields":["x"]})");
    // The last two cases differ in list_table: with nothing held and nothing chosen the member is
    // left out, but with a descriptor held it is written as an empty array.
    const TCase cases[] = {
        {"tables and a descriptor",
         {QStringLiteral("Items"), QStringLiteral("OTHER")},
         QStringLiteral("[%1]").arg(items),
         QStringLiteral(R"({"list_table":["items","other"],"import":[%1]})").arg(items),
         QStringLiteral("[%1]").arg(items)},
        {"descriptor of a removed table is dropped",
         {QStringLiteral("other")},
         QStringLiteral("[%1,%2]").arg(items, other),
         QStringLiteral(R"({"list_table":["other"],"import":[%1]})").arg(other),
         QStringLiteral("[%1]").arg(other)},
        {"nothing at all",
         {},
         QStringLiteral("[]"),
         QStringLiteral(R"({"import":[]})"),
         QStringLiteral("[]")},
        {"descriptors but no table",
         {},
         QStringLiteral("[%1]").arg(items),
         QStringLiteral(R"({"list_table":[],"import":[]})"),
         QStringLiteral("[]")},
    };
    // The source is not listed: removing the descriptors of unchosen tables is confirmed.
    FQuestions.Answer(TAnswer::Yes);
    for (const TCase& c : cases) {
        FMessages.Clear();
        // The descriptors come in through the file, the same way the form gets them in use. There
        // is no list_table, so the chosen tables are set separately below.
        FFolder.WriteJsonCfg(QStringLiteral(R"({"import":%1})").arg(c.Descriptors));
        FForm->ai_ClearAll->trigger();
        FForm->ai_loadFile->trigger();
        // Done after the load, because loading a file sets the chosen tables itself.
        Fill(FForm->lb_TablesImport, c.Chosen);
        FForm->ai_SaveFile->trigger();
        EXPECT_EQ(FMessages.Texts(), QStringList{QStringLiteral("Salvo com sucesso.")}) << c.Name;
        EXPECT_EQ(FFolder.ReadJsonCfg(), c.Expected) << c.Name;
        // Saving also drops the descriptors from the form, not just from the file, so a second
        // save would give the same text.
        EXPECT_EQ(DescriptorsText(), c.HeldAfter) << c.Name;
    }
}

// Descriptors of tables no longer chosen stay while the source has the table; without the source
// listed, the user is asked.
TEST_F(EditorFixture, SaveFileKeepsDescriptorsOfUnchosenTablesOfTheSource) {
    const QString items = QStringLiteral(R"({"teble_name":"items","pks":["id","code"],"fields":["name"]})");
    const QString gone = QStringLiteral(R"({"teble_name":"gone","pks":["id"],"fields":[]})");
    // Neither table will be chosen, but items exists in the source and gone does not. That
    // separates descriptors worth keeping from left-over ones.
    FFolder.WriteJsonCfg(QStringLiteral(R"({"import":[%1,%2]})").arg(items, gone));
    FForm->ai_loadFile->trigger();
    FForm->ai_LoadDatabase->trigger();
    Fill(FForm->lb_TablesImport, {QStringLiteral("mixedcase")});
    FForm->ai_SaveFile->trigger();
    // With the source listed, the form can decide by itself which descriptors to drop, so the user
    // is not asked.
    EXPECT_TRUE(FQuestions.Questions().isEmpty());
    EXPECT_EQ(FFolder.ReadJsonCfg(),
              QStringLiteral(R"({"list_table":["mixedcase"],"import":[%1]})").arg(items))
        << "items is still in the source; gone is not";

    // The second part runs without a listing. Expected is the file after the user's answer, which
    // then applies to all descriptors of unchosen tables alike.
    struct TCase {
        TAnswer Answer;
        QString Expected;
    };
    // Yes removes items as well, although the source still has it: without a listing the form
    // cannot tell it from gone.
    const TCase cases[] = {
        {TAnswer::No, QStringLiteral(R"({"list_table":["mixedcase"],"import":[%1,%2]})").arg(items, gone)},
        {TAnswer::Yes, QStringLiteral(R"({"list_table":["mixedcase"],"import":[]})")},
    };
    for (const TCase& c : cases) {
        FQuestions.Clear();
        FQuestions.Answer(c.Answer);
        FFolder.WriteJsonCfg(QStringLiteral(R"({"import":[%1,%2]})").arg(items, gone));
        // ClearAll also forgets the listing made at the start of the test. Without it the form
        // would again decide by itself and the question expected below would not come.
        FForm->ai_ClearAll->trigger();
        FForm->ai_loadFile->trigger();
        Fill(FForm->lb_TablesImport, {QStringLiteral("mixedcase")});
        FForm->ai_SaveFile->trigger();
        EXPECT_EQ(FQuestions.Questions().size(), 1u);
        EXPECT_EQ(FFolder.ReadJsonCfg(), c.Expected);
    }
}

TEST_F(EditorFixture, SaveFileFailureSaysSo) {
    // A folder with the name of the file makes it impossible to open json.cfg for writing.
    ASSERT_TRUE(QDir(FFolder.Path()).mkdir(QStringLiteral("json.cfg")));
    Fill(FForm->lb_TablesImport, {QStringLiteral("items")});
    FForm->ai_SaveFile->trigger();
    ASSERT_EQ(FMessages.Messages().size(), 1u);
    EXPECT_EQ(FMessages.Messages()[0].Kind, TMsgKind::Error);
    EXPECT_EQ(FMessages.Texts().first(),
              QStringLiteral("json.cfg não pôde ser gravado: ") + FFolder.JsonCfgFile());
    // Called directly, WriteConfigFile reports the same failure by returning false.
    EXPECT_FALSE(FForm->WriteConfigFile());
}

// Key and field choices not stored with SaveFields are asked about before the fields of another
// table are loaded and before the editor closes.
TEST_F(EditorFixture, UnsavedChoicesAreAskedAboutFirst) {
    // Yes stores the choices and goes on, No drops them and goes on, and Cancel leaves everything
    // as it is. The same answer is given twice in each case: on loading another table and on
    // closing.
    struct TCase {
        TAnswer Answer;
        QString Descriptors; // held afterwards
        QString FieldsOf;    // the table whose fields are shown afterwards
        bool Open;           // the editor is still open after a close
    };
    // The quotes are part of the field's name in the lists, so they appear escaped inside the JSON
    // string.
    const QString mixed =
        QStringLiteral(R"([{"teble_name":"mixedcase","pks":["id"],"fields":["\"Nome Completo\""]}])");
    const TCase cases[] = {
        {TAnswer::Yes, mixed, QStringLiteral("items"), false},
        {TAnswer::No, QStringLiteral("[]"), QStringLiteral("items"), false},
        {TAnswer::Cancel, QStringLiteral("[]"), QStringLiteral("mixedcase"), true},
    };
    for (const TCase& c : cases) {
        // Each case needs a new editor: the one before may be closed or may hold a stored
        // descriptor.
        FForm = std::make_unique<TF_ConfigData>();
        FForm->show();
        FQuestions.Clear();
        FQuestions.Answer(c.Answer);
        Fill(FForm->lb_TablesImport, {QStringLiteral("mixedcase"), QStringLiteral("items")});
        Select(FForm->lb_TablesImport, QStringLiteral("mixedcase"));
        FForm->ai_LoadFields->trigger();
        Select(FForm->lb_Fields, QStringLiteral("\"Nome Completo\""));
        FForm->ai_AddField->trigger();

        Select(FForm->lb_TablesImport, QStringLiteral("items"));
        FForm->ai_LoadFields->trigger();
        EXPECT_EQ(FQuestions.Questions().size(), 1u);
        // The question must name the table whose choices would be lost, not the one about to be
        // loaded. value(0) gives an empty text if no question was asked, so the check fails
        // without reading past the end.
        EXPECT_TRUE(FQuestions.Questions().value(0).contains(QStringLiteral("mixedcase")));
        EXPECT_EQ(DescriptorsText(), c.Descriptors);
        // Of the two tables only items has a price column, so its presence tells whose fields are
        // shown.
        const bool showsItems = Items(FForm->lb_Fields).contains(QStringLiteral("price"));
        EXPECT_EQ(showsItems, c.FieldsOf == QStringLiteral("items"));

        // The fields shown now (items' suggested key, or mixedcase's choices) are unsaved too.
        FQuestions.Clear();
        // reject() is how a dialog is dismissed in Qt. The form may refuse it, and after Cancel it
        // has to stay visible.
        FForm->reject();
        EXPECT_EQ(FQuestions.Questions().size(), 1u);
        EXPECT_EQ(FForm->isVisible(), c.Open);
    }
    // Nothing unsaved: closing asks nothing.
    FForm->ai_ClearAll->trigger();
    // FForm is still the editor of the Cancel case, left open with the choices for mixedcase, so
    // ClearAll had unsaved choices to discard.
    FQuestions.Clear();
    FForm->reject();
    EXPECT_TRUE(FQuestions.Questions().isEmpty());
    EXPECT_FALSE(FForm->isVisible());
}

// Goes through the editor in the order a user would, without filling any list directly, and
// compares the file with the complete expected text.
TEST_F(EditorFixture, FullEditWritesWhatTheRunReads) {
    FForm->ai_LoadDatabase->trigger();
    Select(FForm->lb_Tables, QStringLiteral("items"));
    FForm->ai_AddTable->trigger();
    Select(FForm->lb_Tables, QStringLiteral("\"Clientes Novos\""));
    FForm->ai_AddTable->trigger();
    Select(FForm->lb_TablesImport, QStringLiteral("\"Clientes Novos\""));
    // items was added first, so moving the other table up reverses the two. The order in
    // list_table below is the order on screen.
    FForm->ai_TableMovUp->trigger();
    Select(FForm->lb_TablesImport, QStringLiteral("items"));
    FForm->ai_LoadFields->trigger();
    // The keys come from the table's primary key.
    Select(FForm->lb_Fields, QStringLiteral("name"));
    FForm->ai_AddField->trigger();
    // SaveFields has to come before SaveFile: it turns the choices on screen into a held
    // descriptor, and SaveFile writes the held descriptors.
    FForm->ai_SaveFields->trigger();
    FForm->ai_SaveFile->trigger();
    EXPECT_EQ(FMessages.Texts(),
              (QStringList{QStringLiteral("Adiconado Pk e Fields."), QStringLiteral("Salvo com sucesso.")}));
    // Both tables are in list_table, but only items has an entry in import, because no fields were
    // stored for the other one.
    EXPECT_EQ(FFolder.ReadJsonCfg(),
              QStringLiteral(R"({"list_table":["\"Clientes Novos\"","items"],"import":[)"
                             R"({"teble_name":"items","pks":["id","code"],"fields":["name"]}]})"));

    // A new editor starts empty and reads it back.
    TF_ConfigData again;
    // Building a form does not read json.cfg by itself; the file is loaded only on request.
    EXPECT_EQ(again.lb_TablesImport->count(), 0);
    again.ai_loadFile->trigger();
    EXPECT_EQ(Items(again.lb_TablesImport),
              (QStringList{QStringLiteral("\"Clientes Novos\""), QStringLiteral("items")}));
    EXPECT_EQ(again.Descriptors().Count(), 1);
}

// ---- a PostgreSQL source ------------------------------------------------------------------------

TEST(EditorPostgreSQL, ListsOwnTablesCleanedAndTheirFields) {
    // The pointer is checked before use, because every step below dereferences it.
    const auto db = testsupport::TestDb(testsupport::TTestServer::PG);
    ASSERT_TRUE(db);
    // These take the place of the fixture, which is tied to a SQLite file.
    TProgramFolder folder;
    TMessageRecorder messages;
    testsupport::TScratchTable plain(
        *db, QStringLiteral("ui_ed"),
        QStringLiteral("CREATE TABLE %1 (id integer primary key, \"NomeCliente\" text, "
                       "ctrl integer)"));
    testsupport::TScratchTable dollar(*db, QStringLiteral("ui_ed$log"),
                                      QStringLiteral("CREATE TABLE %1 (id integer)"));
    // The capitals matter: PostgreSQL folds unquoted names to lower case and keeps the case of
    // quoted ones, so the table is created, dropped and expected with quotes.
    const QString mixed = QStringLiteral("UiMixed_") + testsupport::UniqueName(QStringLiteral("t"));
    testsupport::ExecSql(*db, {QStringLiteral("CREATE TABLE \"%1\" (id integer)").arg(mixed)});
    // Drops the table when the test ends, including an early return from a failed ASSERT. It holds
    // a reference to the database and is declared after db, so it is destroyed while db still
    // exists.
    struct TDrop {
        const testsupport::TTestDb& Db;
        QString Name;
        ~TDrop() { testsupport::ExecSql(Db, {QStringLiteral("DROP TABLE \"%1\"").arg(Name)}); }
    } drop{*db, mixed};
    // Has to come before the load, which takes its source from this section.
    testsupport::TestParams(*db, QStringLiteral("Origem"))->WriteIni();

    TF_ConfigData form;
    form.show();
    form.ai_LoadDatabase->trigger();
    ASSERT_TRUE(messages.Texts().isEmpty()) << messages.Texts().join(u'|').toStdString();
    const QStringList tables = Items(form.lb_Tables);
    // Checks for single names and not for the whole list, since the database may hold tables that
    // this test did not create.
    EXPECT_TRUE(tables.contains(plain.Name()));
    EXPECT_TRUE(tables.contains(u'"' + mixed + u'"')) << "a name PostgreSQL keeps in mixed case stays quoted";
    EXPECT_FALSE(tables.contains(dollar.Name()));
    // The naming rules must hold for whatever else is listed: no name contains a dollar sign, and
    // a name without quotes is entirely in lower case.
    for (const QString& name : tables) {
        EXPECT_FALSE(name.contains(u'$')) << name.toStdString();
        if (!name.startsWith(u'"')) {
            EXPECT_EQ(name, name.toLower());
        }
    }

    Select(form.lb_Tables, plain.Name());
    form.ai_AddTable->trigger();
    Select(form.lb_TablesImport, plain.Name());
    form.ai_LoadFields->trigger();
    // id is missing here because it is the primary key and went to the key list. The mixed-case
    // column keeps its quotes, as the table name did above.
    EXPECT_EQ(Items(form.lb_Fields),
              (QStringList{QStringLiteral("\"NomeCliente\""), QStringLiteral("ctrl")}));
    EXPECT_EQ(Items(form.lb_FieldsPkImport), QStringList{QStringLiteral("id")}) << "its primary key";
    EXPECT_TRUE(messages.Texts().isEmpty());
    EXPECT_FALSE(ClientDM().Connected());
}

} // namespace
