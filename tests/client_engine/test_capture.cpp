// Capture set-up at the source (client/engine/capture.h): the triggers that put written rows back
// to unsent and log deleted keys, on SQLite files and the PostgreSQL, MariaDB and Firebird test
// servers. The log table is one per database, so this program holds the lock "kolvane_deleted"
// while it runs; it leaves no capture trigger behind.
#include "client/engine/capture.h"
#include "client/engine/json_cfg.h"
#include "common/core/Exception.h"
#include "common/json/json.h"
#include "tests/support/client_data.h"
#include "tests/support/client_folder.h"
#include "tests/support/testdb.h"

#include <QRegularExpression>
#include <QSqlError>
#include <QSqlQuery>

#include <gtest/gtest.h>

#include <optional>

using namespace kolvane;
using namespace kolvane::client;
using namespace kolvane::testsupport;

namespace {

// Builds the text through the JSON classes, so a name holding a quote is escaped instead of
// breaking the document. Put hands back the value now held by the descriptor; the names are added
// to that array, not to the temporary passed in. Empty lists give empty arrays, which the refusal
// tests rely on.
QString DescriptorText(const QString& aTable, const QStringList& aPks, const QStringList& aFields) {
    TJsonObject descriptor;
    descriptor.Put(QStringLiteral("teble_name"), aTable);
    TJsonArray* pks = descriptor.Put(QStringLiteral("pks"), TJsonArray())->AsArray();
    for (const QString& pk : aPks)
        pks->Put(pk);
    TJsonArray* fields = descriptor.Put(QStringLiteral("fields"), TJsonArray())->AsArray();
    for (const QString& field : aFields)
        fields->Put(field);
    return descriptor.Stringify();
}

// Runs each test once per database kind. Tests go through Prepare and Unprepare, which build
// statements from the database's present state, run them, and keep FPrepared in step, so TearDown
// knows what still has to be undone in a database shared with later tests.
class Capture : public ::testing::TestWithParam<TKind> {
protected:
    void SetUp() override {
        FDb = TTestDatabase::Create(GetParam());
        ASSERT_TRUE(FDb);
    }
    // Every table prepared is unprepared again, so the log table goes with the last of them.
    void TearDown() override {
        // A fatal failure in SetUp skips the test body but still runs TearDown, so there may be no
        // database here.
        if (!FDb)
            return;
        // Undoes the newest first. It calls Run and not Unprepare, because Unprepare removes
        // entries from the list being walked and would invalidate the iterator. The try is inside
        // the loop so that one failure does not leave the triggers of the other tables behind.
        for (auto it = FPrepared.crbegin(); it != FPrepared.crend(); ++it) {
            try {
                Run(*it, TCaptureAction::Unprepare);
            } catch (const std::exception& e) {
                ADD_FAILURE() << "unprepare at the end failed: " << e.what();
            }
        }
    }

    TKind Kind() const { return GetParam(); }
    TTipoSgdb Tipo() const { return KindTipo(GetParam()); }

    // A fresh table "<prefix>_<pid>_<n>" with aColumns; dropped at the end (PostgreSQL: with the
    // trigger function capture made for it).
    QString NewTable(const QString& aPrefix, const QString& aColumns) {
        const QString name = UniqueName(aPrefix);
        // PostgreSQL drops a table's triggers with the table but leaves the function they call, so
        // the function needs its own drop. IF EXISTS covers tables that were never prepared.
        if (Kind() == TKind::PG)
            FDb->DropLater(QStringLiteral("DROP FUNCTION IF EXISTS %1()")
                               .arg(CaptureObjectName(tpPG, QStringLiteral("f"), name)));
        FDb->CreateTable(name, QStringLiteral("CREATE TABLE %1 (%2)").arg(name, aColumns));
        return name;
    }

    // Builds the statements without running them, which is what the dry-run and refusal tests
    // need. The database is passed because the result depends on what it holds at that moment.
    // aAlso names further tables to be treated as unprepared in the same go.
    QStringList Statements(const QString& aDescriptor, TCaptureAction aAction,
                           const QStringList& aAlso = {}) {
        TJsonObject descriptor;
        descriptor.Parse(aDescriptor);
        return CaptureStatements(Tipo(), FDb->Database(), descriptor, QStringLiteral("ctrl"), aAction, aAlso);
    }
    // The statements of aAction, run; returns them.
    QStringList Run(const QString& aDescriptor, TCaptureAction aAction, const QStringList& aAlso = {}) {
        // Taken before the statements are built and held until return, so reading the database's
        // state and changing it fall within one turn. A database without a Server() takes none.
        std::optional<TFirebirdTurn> turn;
        if (FDb->Server())
            turn.emplace(*FDb->Server());
        const QStringList statements = Statements(aDescriptor, aAction, aAlso);
        TJsonObject descriptor;
        descriptor.Parse(aDescriptor);
        RunCaptureStatements(FDb->Database(), DescriptorTable(descriptor), statements);
        return statements;
    }
    QStringList Prepare(const QString& aDescriptor) {
        const QStringList statements = Run(aDescriptor, TCaptureAction::Prepare);
        // The same descriptor is kept once however often it is prepared. Two descriptors of one
        // table, as with a changed field list, are both kept; TearDown then unprepares that table
        // twice, which is allowed.
        if (!FPrepared.contains(aDescriptor))
            FPrepared << aDescriptor;
        return statements;
    }
    QStringList Unprepare(const QString& aDescriptor, const QStringList& aAlso = {}) {
        const QStringList statements = Run(aDescriptor, TCaptureAction::Unprepare, aAlso);
        // Reached only when Run did not throw, so a failed unprepare stays listed and TearDown
        // tries it again.
        FPrepared.removeAll(aDescriptor);
        return statements;
    }

    // One DML statement with bound values, committed.
    void Dml(const QString& aSql, const QVariantList& aValues = {}) {
        QSqlDatabase db = FDb->Database();
        // A transaction per statement, so the triggers' effects are committed before the next
        // check reads them. The ASSERT macros and FAIL leave this function only; the calling test
        // goes on with the failure recorded.
        ASSERT_TRUE(db.transaction()) << db.lastError().text().toStdString();
        QString error;
        {
            // The block destroys the query before commit or rollback, so that no open statement is
            // in the way of ending the transaction. This is also why the error is copied to a
            // string: the query that held it is gone when it is reported.
            QSqlQuery query(db);
            if (!query.prepare(aSql)) {
                error = query.lastError().text();
            } else {
                // Values are bound by position, the first one to the first question mark.
                for (int i = 0; i < aValues.size(); ++i)
                    query.bindValue(i, aValues[i]);
                if (!query.exec())
                    error = query.lastError().text();
            }
        }
        if (!error.isEmpty()) {
            // Without the rollback the connection would stay inside the failed transaction and the
            // next call could not begin its own.
            db.rollback();
            FAIL() << aSql.toStdString() << ": " << error.toStdString();
        }
        ASSERT_TRUE(db.commit()) << aSql.toStdString() << ": " << db.lastError().text().toStdString();
    }

    // aWhere has to single out one row, as one value is read. A null and an absent row come back
    // as distinct texts, so a failed comparison with "0" or "1" says which of them it was.
    QString Ctrl(const QString& aTable, const QString& aWhere) const {
        const QVariant value =
            FDb->Scalar(QStringLiteral("SELECT ctrl FROM %1 WHERE %2").arg(aTable, aWhere));
        return value.isValid() ? (value.isNull() ? QStringLiteral("<null>") : value.toString())
                               : QStringLiteral("<no row>");
    }

    // The key_values of aTableKey's log entries in order, read as the client's run reads them.
    QStringList Log(const QString& aTableKey) const {
        // The log table must exist. Once the last table is unprepared, a call fails the test
        // instead of passing for an empty log.
        QSqlQuery query(FDb->Database());
        query.setForwardOnly(true);
        EXPECT_TRUE(query.prepare(
            QStringLiteral("SELECT seq, key_values FROM kolvane_deleted WHERE table_name = ? ORDER BY seq")))
            << query.lastError().text().toStdString();
        query.bindValue(0, aTableKey);
        EXPECT_TRUE(query.exec()) << query.lastError().text().toStdString();
        QStringList entries;
        while (query.next())
            entries << query.value(1).toString();
        return entries;
    }
    // The elements of a key_values text: a string, or "<null>" for JSON null.
    static QStringList Elements(const QString& aKeyValues) {
        // JSON holds control characters escaped only, whatever a lenient parser accepts.
        for (const QChar c : aKeyValues)
            EXPECT_GE(c.unicode(), 0x20) << "raw control character in " << aKeyValues.toStdString();
        // Parsed after the check for raw control characters, since a tolerant parser would hide
        // them.
        TJsonArray array;
        array.Parse(aKeyValues);
        QStringList elements;
        for (int i = 0; i < array.Count(); ++i) {
            // Key parts have to be JSON strings, numbers included: 7 is expected as "7". A bare
            // number comes out as "<not a string: 7>", so it cannot be mistaken for the right
            // text.
            const TJsonValue* item = array.Items(i);
            if (item->IsNull())
                elements << QStringLiteral("<null>");
            else if (item->ValueType() == jvString)
                elements << item->AsString();
            else
                elements << QStringLiteral("<not a string: %1>").arg(item->Stringify());
        }
        return elements;
    }
    QList<QStringList> LogElements(const QString& aTableKey) const {
        QList<QStringList> entries;
        for (const QString& text : Log(aTableKey))
            entries << Elements(text);
        return entries;
    }

    bool LogTableExists() const {
        // Each query looks only where the test's own connection would find the table, and the
        // count makes absence a plain 0. In PostgreSQL to_regclass gives NULL for an unknown name,
        // and an oid compared with NULL matches no row. Firebird stores unquoted names in
        // capitals, hence the spelling there.
        QString sql;
        switch (Kind()) {
        case TKind::SQLite:
            sql = QStringLiteral("SELECT count(*) FROM sqlite_master WHERE name = 'kolvane_deleted'");
            break;
        case TKind::PG:
            sql = QStringLiteral(
                "SELECT count(*) FROM pg_catalog.pg_class WHERE oid = to_regclass('kolvane_deleted')");
            break;
        case TKind::MySQL:
            sql = QStringLiteral(
                "SELECT count(*) FROM information_schema.tables WHERE table_schema = DATABASE() "
                "AND table_name = 'kolvane_deleted'");
            break;
        case TKind::FB:
            sql = QStringLiteral(
                "SELECT count(*) FROM RDB$RELATIONS WHERE RDB$RELATION_NAME = 'KOLVANE_DELETED'");
            break;
        }
        return FDb->Scalar(sql).toInt() > 0;
    }
    // The triggers of aTable (user triggers only).
    int Triggers(const QString& aTable) const {
        // Triggers made by the database itself are left out: PostgreSQL implements foreign keys
        // with internal ones, and Firebird flags its own through RDB$SYSTEM_FLAG, where NULL
        // counts as 0. The name is put between quotes as it is, which suits the plain names of
        // UniqueName.
        QString sql;
        switch (Kind()) {
        case TKind::SQLite:
            sql = QStringLiteral(
                "SELECT count(*) FROM sqlite_master WHERE type = 'trigger' AND tbl_name = '%1'");
            break;
        case TKind::PG:
            sql =
                QStringLiteral("SELECT count(*) FROM pg_catalog.pg_trigger WHERE tgrelid = to_regclass('%1') "
                               "AND NOT tgisinternal");
            break;
        case TKind::MySQL:
            sql = QStringLiteral("SELECT count(*) FROM information_schema.triggers "
                                 "WHERE trigger_schema = DATABASE() AND event_object_table = '%1'");
            break;
        case TKind::FB:
            sql = QStringLiteral("SELECT count(*) FROM RDB$TRIGGERS WHERE RDB$RELATION_NAME = UPPER('%1') "
                                 "AND COALESCE(RDB$SYSTEM_FLAG, 0) = 0");
            break;
        }
        return FDb->Scalar(sql.arg(aTable)).toInt();
    }
    // Capture triggers anywhere in the database.
    int CaptureTriggers() const {
        // An underscore is a wildcard in LIKE, so it is escaped to match the prefix "kolvane_"
        // itself and not, say, "kolvanes". Firebird's STARTING WITH takes its text literally and
        // needs no escape, but does need the capitals of the stored name.
        QString sql;
        switch (Kind()) {
        case TKind::SQLite:
            sql = QStringLiteral("SELECT count(*) FROM sqlite_master WHERE type = 'trigger' "
                                 "AND name LIKE 'kolvane!_%' ESCAPE '!'");
            break;
        case TKind::PG:
            sql = QStringLiteral(
                "SELECT count(*) FROM pg_catalog.pg_trigger WHERE tgname LIKE 'kolvane!_%' ESCAPE '!'");
            break;
        case TKind::MySQL:
            sql = QStringLiteral(
                "SELECT count(*) FROM information_schema.triggers "
                "WHERE trigger_schema = DATABASE() AND trigger_name LIKE 'kolvane!_%' ESCAPE '!'");
            break;
        case TKind::FB:
            sql = QStringLiteral(
                "SELECT count(*) FROM RDB$TRIGGERS WHERE RDB$TRIGGER_NAME STARTING WITH 'KOLVANE_'");
            break;
        }
        return FDb->Scalar(sql).toInt();
    }

    // The kind's text column type, in UTF-8 where the kind needs saying so, with aCollation's
    // case-insensitive collation when aCaseInsensitive.
    QString Text(int aLength, bool aCaseInsensitive = false) const {
        switch (Kind()) {
        case TKind::SQLite:
            return QStringLiteral("VARCHAR(%1)%2")
                .arg(aLength)
                .arg(aCaseInsensitive ? QStringLiteral(" COLLATE NOCASE") : QString());
        case TKind::PG:
            // The case-insensitive form needs FPgCollation, so MakePgCollation has to run first.
            // While that name is empty the flag has no effect and the column gets the default
            // collation.
            return QStringLiteral("varchar(%1)%2")
                .arg(aLength)
                .arg(aCaseInsensitive && !FPgCollation.isEmpty()
                         ? QStringLiteral(" COLLATE \"%1\"").arg(FPgCollation)
                         : QString());
        case TKind::MySQL:
            // Both forms name their collation, since the default of a MySQL or MariaDB database
            // may ignore case. The binary one keeps 'a' and 'A' apart, which the key tests need.
            return QStringLiteral("VARCHAR(%1) CHARACTER SET utf8mb4 COLLATE %2")
                .arg(aLength)
                .arg(aCaseInsensitive ? QStringLiteral("utf8mb4_general_ci") : QStringLiteral("utf8mb4_bin"));
        case TKind::FB:
            return QStringLiteral("VARCHAR(%1) CHARACTER SET UTF8%2")
                .arg(aLength)
                .arg(aCaseInsensitive ? QStringLiteral(" COLLATE UNICODE_CI") : QString());
        }
        return {};
    }
    // A PostgreSQL nondeterministic collation (ICU), made for the test: equal texts ignore case.
    void MakePgCollation() {
        // The other kinds bring a case-insensitive collation of their own, so there is nothing to
        // create.
        if (Kind() != TKind::PG)
            return;
        // Checked first so that a server built without ICU fails with a clear message rather than
        // with an error from CREATE COLLATION.
        ASSERT_GT(FDb->Scalar(QStringLiteral(
                                  "SELECT count(*) FROM pg_catalog.pg_collation WHERE collprovider = 'i'"))
                      .toInt(),
                  0)
            << "the PostgreSQL test server has no ICU collations";
        FPgCollation = UniqueName(QStringLiteral("cap_ci"));
        // Strength level 2 compares letters and accents but not case. It needs deterministic =
        // false, because a deterministic collation settles ties by the bytes and would keep 'abc'
        // and 'ABC' apart.
        FDb->Exec({QStringLiteral("CREATE COLLATION \"%1\" (provider = icu, locale = 'und-u-ks-level2', "
                                  "deterministic = false)")
                       .arg(FPgCollation)});
        FDb->DropLater(QStringLiteral("DROP COLLATION \"%1\"").arg(FPgCollation));
    }

    // The items of the tests: key (k1, k2), replicated name, not replicated note.
    QString ItemsTable() {
        // Has to come before the column texts are built, because Text reads the collation's name
        // when it is called with the flag.
        MakePgCollation();
        // Only name ignores case. The key k2 keeps a case-sensitive type, so 'a' and 'A' are
        // distinct keys. The control column has no default and takes NULL, so a 0 after an insert
        // can only come from the trigger.
        return NewTable(QStringLiteral("cap_items"),
                        QStringLiteral("k1 INTEGER NOT NULL, k2 %1 NOT NULL, name %2, note %3, ctrl INTEGER, "
                                       "PRIMARY KEY (k1, k2)")
                            .arg(Text(40), Text(60, true), Text(60)));
    }
    static QString ItemsDescriptor(const QString& aTable,
                                   const QStringList& aFields = {QStringLiteral("name")}) {
        // By default note is left out of the fields, so tests can change a column that is not
        // replicated.
        return DescriptorText(aTable, {QStringLiteral("k1"), QStringLiteral("k2")}, aFields);
    }

    std::unique_ptr<TTestDatabase> FDb;
    // Descriptors whose capture is in place, oldest first. Code that prepares a table by another
    // way than Prepare must add its descriptor here, or its triggers and the log table stay
    // behind.
    QStringList FPrepared;
    // Empty until MakePgCollation has run, and for the other kinds throughout.
    QString FPgCollation;
};

// (a) Every INSERT ends with the control column 0, whatever the writer gave.
TEST_P(Capture, InsertSetsTheControlColumnToZero) {
    const QString table = ItemsTable();
    Prepare(ItemsDescriptor(table));

    Dml(QStringLiteral("INSERT INTO %1 (k1, k2, name, ctrl) VALUES (1, 'a', 'x', 1)").arg(table));
    Dml(QStringLiteral("INSERT INTO %1 (k1, k2, name, ctrl) VALUES (2, 'a', 'x', 7)").arg(table));
    // Names no control column, so without the trigger the value would be NULL and Ctrl would
    // return "<null>".
    Dml(QStringLiteral("INSERT INTO %1 (k1, k2, name) VALUES (3, 'a', 'x')").arg(table));

    EXPECT_EQ(Ctrl(table, QStringLiteral("k1 = 1")), QStringLiteral("0"));
    EXPECT_EQ(Ctrl(table, QStringLiteral("k1 = 2")), QStringLiteral("0"));
    EXPECT_EQ(Ctrl(table, QStringLiteral("k1 = 3")), QStringLiteral("0"));
}

// (b) An UPDATE that changes a replicated column of a sent row makes it unsent: a change of letter
// case only under a case-insensitive collation, a trailing blank, NULL to a value and back, a key.
TEST_P(Capture, UpdateOfAReplicatedColumnSetsZeroExactly) {
    const QString table = ItemsTable();
    Prepare(ItemsDescriptor(table));
    Dml(QStringLiteral("INSERT INTO %1 (k1, k2, name) VALUES (1, 'a', 'abc')").arg(table));

    struct TChange {
        const char* What;
        QString Set;
        QString Where;
    };
    // The changes build on each other: name goes 'abc', 'ABC', 'ABC ', NULL, 'x', then k2 goes
    // 'a', 'b', 'B'. Reordering them would alter what each step tests. The first two are equal to
    // the old value for a collation that ignores case or trailing blanks, so a plain SQL
    // comparison in the trigger would miss them.
    const TChange changes[] = {
        {"letter case only", QStringLiteral("name = 'ABC'"), QStringLiteral("k1 = 1")},
        {"trailing blank", QStringLiteral("name = 'ABC '"), QStringLiteral("k1 = 1")},
        {"value to NULL", QStringLiteral("name = NULL"), QStringLiteral("k1 = 1")},
        {"NULL to value", QStringLiteral("name = 'x'"), QStringLiteral("k1 = 1")},
        {"key column", QStringLiteral("k2 = 'b'"), QStringLiteral("k1 = 1")},
        {"key column letter case", QStringLiteral("k2 = 'B'"), QStringLiteral("k1 = 1")},
    };
    for (const TChange& change : changes) {
        // Marks the row as the client would. The assertion after it matters: if the mark did not
        // hold, the 0 expected after the change would prove nothing.
        Dml(QStringLiteral("UPDATE %1 SET ctrl = 1").arg(table));
        ASSERT_EQ(Ctrl(table, QStringLiteral("k1 = 1")), QStringLiteral("1")) << change.What;
        Dml(QStringLiteral("UPDATE %1 SET %2 WHERE %3").arg(table, change.Set, change.Where));
        EXPECT_EQ(Ctrl(table, QStringLiteral("k1 = 1")), QStringLiteral("0")) << change.What;
    }
    // Setting the same values again is no change.
    Dml(QStringLiteral("UPDATE %1 SET ctrl = 1").arg(table));
    // 'x' and 'B' are the values the last steps of the loop left, so both assignments write what
    // is already there.
    Dml(QStringLiteral("UPDATE %1 SET name = 'x', k2 = 'B' WHERE k1 = 1").arg(table));
    EXPECT_EQ(Ctrl(table, QStringLiteral("k1 = 1")), QStringLiteral("1"));
    // Still a change, from 'x' to NULL, so it clears the mark; the next line sets it again for the
    // real check.
    Dml(QStringLiteral("UPDATE %1 SET name = NULL WHERE k1 = 1").arg(table));
    Dml(QStringLiteral("UPDATE %1 SET ctrl = 1").arg(table));
    // NULL to NULL must count as equal. A comparison with = or <> gives neither true nor false
    // here, so the trigger needs one that handles NULL.
    Dml(QStringLiteral("UPDATE %1 SET name = NULL WHERE k1 = 1").arg(table));
    EXPECT_EQ(Ctrl(table, QStringLiteral("k1 = 1")), QStringLiteral("1"));
    // A writer that sets the mark along with a change still leaves the row unsent.
    Dml(QStringLiteral("UPDATE %1 SET name = 'y', ctrl = 1 WHERE k1 = 1").arg(table));
    EXPECT_EQ(Ctrl(table, QStringLiteral("k1 = 1")), QStringLiteral("0"));
}

// (c) The client's mark (ctrl only) and updates of columns that are not replicated keep the
// control value the writer left.
TEST_P(Capture, TheMarkAndOtherColumnsKeepTheControlValue) {
    const QString table = ItemsTable();
    Prepare(ItemsDescriptor(table));
    Dml(QStringLiteral("INSERT INTO %1 (k1, k2, name) VALUES (1, 'a', 'abc')").arg(table));
    Dml(QStringLiteral("INSERT INTO %1 (k1, k2, name) VALUES (2, 'a', 'abc')").arg(table));

    Dml(QStringLiteral("UPDATE %1 SET ctrl = 1 WHERE k1 = 1").arg(table));
    EXPECT_EQ(Ctrl(table, QStringLiteral("k1 = 1")), QStringLiteral("1"));
    EXPECT_EQ(Ctrl(table, QStringLiteral("k1 = 2")), QStringLiteral("0"));

    // Without a WHERE it touches a marked and an unmarked row at once: the 1 must stay 1 and the 0
    // must stay 0.
    Dml(QStringLiteral("UPDATE %1 SET note = 'remark'").arg(table));
    EXPECT_EQ(Ctrl(table, QStringLiteral("k1 = 1")), QStringLiteral("1"));
    EXPECT_EQ(Ctrl(table, QStringLiteral("k1 = 2")), QStringLiteral("0"));

    // The mark back to 0 by hand is kept too.
    Dml(QStringLiteral("UPDATE %1 SET ctrl = 0 WHERE k1 = 1").arg(table));
    EXPECT_EQ(Ctrl(table, QStringLiteral("k1 = 1")), QStringLiteral("0"));
    // A change of a column that is not a key makes the row unsent, and is no delete.
    Dml(QStringLiteral("UPDATE %1 SET ctrl = 1").arg(table));
    Dml(QStringLiteral("UPDATE %1 SET name = 'other' WHERE k1 = 2").arg(table));
    // Row 1 was not part of the last update and keeps its mark, so the trigger acts on the changed
    // row and not on the table.
    EXPECT_EQ(Ctrl(table, QStringLiteral("k1 = 1")), QStringLiteral("1"));
    EXPECT_EQ(Ctrl(table, QStringLiteral("k1 = 2")), QStringLiteral("0"));
    // None of these logs anything.
    EXPECT_TRUE(Log(CaptureTableKey(table)).isEmpty())
        << Log(CaptureTableKey(table)).join(u'\n').toStdString();
}

// (d) A DELETE logs the row's key in "pks" order: an integer, a text with quotes, a backslash,
// control characters and non-ASCII letters, a date-time, and a NULL part; table_name is the
// descriptor's name in lower case.
TEST_P(Capture, DeleteLogsTheKeyAsTextPerColumn) {
    // MySQL and PostgreSQL are told to keep three fractional digits; for MySQL a plain DATETIME
    // would drop the half second this test looks for.
    const QString timestamp = Kind() == TKind::MySQL ? QStringLiteral("DATETIME(3)")
                              : Kind() == TKind::PG  ? QStringLiteral("timestamp(3)")
                                                     : QStringLiteral("TIMESTAMP");
    // The table declares no primary key: capture takes the key from "pks" alone, and this is what
    // allows the NULL key part below.
    const QString table =
        NewTable(QStringLiteral("cap_keys"), QStringLiteral("id INTEGER, code %1, stamp %2, name %3, "
                                                            "ctrl INTEGER")
                                                 .arg(Text(40), timestamp, Text(60)));
    // Kinds that fold unquoted names take the descriptor's name in another case.
    const QString descriptorName = Kind() == TKind::MySQL ? table : table.toUpper();
    // The key order is code, id, stamp, while the columns were created as id, code, stamp. A log
    // written in column order would fail the comparison.
    const QString descriptor = DescriptorText(
        descriptorName, {QStringLiteral("code"), QStringLiteral("id"), QStringLiteral("stamp")},
        {QStringLiteral("name")});
    Prepare(descriptor);
    // The letter after \x01 must not be a hex digit: a hex escape takes in as many digits as
    // follow, so an "a" there would become part of the character code. The z ends it.
    const QString code = QStringLiteral("a\"b\\c 'd' é€\t\n\x01z");
    // SQLite has no TIMESTAMP literal and keeps the text as written.
    const QString stamp = Kind() == TKind::SQLite ? QStringLiteral("'2024-02-29 13:45:30.5'")
                                                  : QStringLiteral("TIMESTAMP '2024-02-29 13:45:30.5'");
    // The code is bound rather than put into the SQL, so its quotes, backslash and control
    // characters need no escaping that differs by kind.
    Dml(QStringLiteral("INSERT INTO %1 (id, code, stamp, name) VALUES (7, ?, %2, 'n')").arg(table, stamp),
        {code});
    Dml(QStringLiteral("INSERT INTO %1 (id, code, stamp, name) VALUES (8, 'plain', NULL, 'n')").arg(table));

    // Two separate deletes fix the order of the log entries, which the indexes below rely on.
    Dml(QStringLiteral("DELETE FROM %1 WHERE id = 7").arg(table));
    Dml(QStringLiteral("DELETE FROM %1 WHERE id = 8").arg(table));

    // The same moment, 30.5 seconds, as each kind writes it: three digits from MySQL's
    // DATETIME(3), four from Firebird, trailing zeros cut by PostgreSQL, and SQLite's stored text
    // unchanged.
    const QString stampText = Kind() == TKind::MySQL ? QStringLiteral("2024-02-29 13:45:30.500")
                              : Kind() == TKind::FB  ? QStringLiteral("2024-02-29 13:45:30.5000")
                                                     : QStringLiteral("2024-02-29 13:45:30.5");
    const QList<QStringList> entries = LogElements(table.toLower());
    // An assertion, as the following lines index both entries.
    ASSERT_EQ(entries.size(), 2) << Log(table.toLower()).join(u'\n').toStdString();
    EXPECT_EQ(entries[0], (QStringList{code, QStringLiteral("7"), stampText}));
    EXPECT_EQ(entries[1],
              (QStringList{QStringLiteral("plain"), QStringLiteral("8"), QStringLiteral("<null>")}));
    // The descriptor's spelling and the real table name lead to the same key, so log entries are
    // found whichever case json.cfg uses.
    EXPECT_EQ(CaptureTableKey(descriptorName), table.toLower());
}

// (e) A key deleted and inserted again leaves no log entry; a key changed by an UPDATE logs the old
// key and removes the new key's entries.
TEST_P(Capture, ReinsertClearsTheLogAndAKeyChangeLogsTheOldKey) {
    const QString table = ItemsTable();
    const QString key = CaptureTableKey(table);
    Prepare(ItemsDescriptor(table));
    Dml(QStringLiteral("INSERT INTO %1 (k1, k2, name) VALUES (1, 'a', 'x')").arg(table));
    Dml(QStringLiteral("INSERT INTO %1 (k1, k2, name) VALUES (2, 'a', 'x')").arg(table));

    Dml(QStringLiteral("DELETE FROM %1 WHERE k1 = 1").arg(table));
    // The integer k1 is logged as text too, followed by k2 in "pks" order.
    EXPECT_EQ(LogElements(key), (QList<QStringList>{{QStringLiteral("1"), QStringLiteral("a")}}));
    // The row exists again, so its entry has to go; left in the log, it would report as deleted a
    // key the source still holds.
    Dml(QStringLiteral("INSERT INTO %1 (k1, k2, name) VALUES (1, 'a', 'y')").arg(table));
    EXPECT_TRUE(Log(key).isEmpty()) << Log(key).join(u'\n').toStdString();

    Dml(QStringLiteral("UPDATE %1 SET k1 = 3 WHERE k1 = 2").arg(table));
    // For a reader of the log a changed key is a deletion of the old one: key 2 is logged, while
    // the row under key 3 is unsent and goes out as a row of its own.
    EXPECT_EQ(LogElements(key), (QList<QStringList>{{QStringLiteral("2"), QStringLiteral("a")}}));
    EXPECT_EQ(Ctrl(table, QStringLiteral("k1 = 3")), QStringLiteral("0"));
    // Back again: key 3 is logged, key 2 exists again.
    Dml(QStringLiteral("UPDATE %1 SET ctrl = 1").arg(table));
    Dml(QStringLiteral("UPDATE %1 SET k1 = 2 WHERE k1 = 3").arg(table));
    // The move from 3 to 2 does both things at once: it logs key 3 and removes the entry for key 2
    // that the first move had made.
    EXPECT_EQ(LogElements(key), (QList<QStringList>{{QStringLiteral("3"), QStringLiteral("a")}}));
    EXPECT_EQ(Ctrl(table, QStringLiteral("k1 = 2")), QStringLiteral("0"));
    // A letter-case change of a text key is a key change too.
    Dml(QStringLiteral("UPDATE %1 SET k2 = 'A' WHERE k1 = 2").arg(table));
    // Key (2, 'A') is not (2, 'a'), so the old spelling is logged. It comes after the entry of key
    // 3 because Log sorts by seq.
    EXPECT_EQ(LogElements(key), (QList<QStringList>{{QStringLiteral("3"), QStringLiteral("a")},
                                                    {QStringLiteral("2"), QStringLiteral("a")}}));
}

// (f) Prepare and unprepare may run again; unprepare removes the triggers and the table's log
// entries, keeps the control column, and drops the log only with the last table using it.
TEST_P(Capture, PrepareAndUnprepareAreIdempotentAndTheLogGoesWithTheLastTable) {
    // The drop of the log table checked below needs this test's tables to be the last users, so a
    // trigger left by something else would make it fail for a misleading reason.
    ASSERT_EQ(CaptureTriggers(), 0) << "capture triggers of another program are left in the test database";
    const QString first = ItemsTable();
    const QString second =
        NewTable(QStringLiteral("cap_other"), QStringLiteral("id INTEGER NOT NULL PRIMARY KEY, "
                                                             "ctrl INTEGER NOT NULL"));
    const QString firstDescriptor = ItemsDescriptor(first);
    // An empty field list is allowed: capture then watches the key column alone.
    const QString secondDescriptor = DescriptorText(second, {QStringLiteral("id")}, {});

    // The log table may be there already without any trigger using it, so the number of CREATE
    // TABLE statements expected below is taken from what is found and not fixed at 1.
    const bool logBefore = LogTableExists();
    const QStringList once = Prepare(firstDescriptor);
    const int triggers = Triggers(first);
    EXPECT_GT(triggers, 0);
    EXPECT_EQ(once.filter(QRegularExpression(QStringLiteral("^CREATE TABLE"))).size(), logBefore ? 0 : 1);
    const QStringList twice = Prepare(firstDescriptor);
    // An equal count shows that the triggers were replaced and not added a second time.
    EXPECT_EQ(Triggers(first), triggers);
    // The second time the log exists: only the triggers are made again.
    EXPECT_TRUE(twice.filter(QRegularExpression(QStringLiteral("^(CREATE TABLE|ALTER TABLE)"))).isEmpty())
        << twice.join(u'\n').toStdString();
    Prepare(secondDescriptor);
    EXPECT_TRUE(LogTableExists());

    Dml(QStringLiteral("INSERT INTO %1 (k1, k2, name) VALUES (1, 'a', 'x')").arg(first));
    Dml(QStringLiteral("INSERT INTO %1 (id, ctrl) VALUES (1, 1)").arg(second));
    // One row in each table, so one log entry for each; the clean-up below can then be checked
    // table by table.
    Dml(QStringLiteral("DELETE FROM %1").arg(first));
    Dml(QStringLiteral("DELETE FROM %1").arg(second));
    ASSERT_EQ(Log(CaptureTableKey(first)).size(), 1);
    ASSERT_EQ(Log(CaptureTableKey(second)).size(), 1);

    Unprepare(firstDescriptor);
    // The second call builds its statements from a table that has no triggers any more, and still
    // has to succeed.
    Unprepare(firstDescriptor);
    EXPECT_EQ(Triggers(first), 0);
    EXPECT_TRUE(LogTableExists()) << "the second table still logs into it";
    EXPECT_TRUE(Log(CaptureTableKey(first)).isEmpty());
    // Both tables share the log, so removing the first one's entries must leave the second one's
    // alone.
    EXPECT_EQ(Log(CaptureTableKey(second)).size(), 1);
    // No trigger: the writer's value stays, and the control column is kept.
    Dml(QStringLiteral("INSERT INTO %1 (k1, k2, name, ctrl) VALUES (5, 'a', 'x', 1)").arg(first));
    EXPECT_EQ(Ctrl(first, QStringLiteral("k1 = 5")), QStringLiteral("1"));
    Dml(QStringLiteral("DELETE FROM %1").arg(first));
    // The log can still be read here because the second table keeps it in place.
    EXPECT_TRUE(Log(CaptureTableKey(first)).isEmpty());

    Unprepare(secondDescriptor);
    EXPECT_FALSE(LogTableExists());
    EXPECT_EQ(CaptureTriggers(), 0);
    // Now the log table itself is gone, and unprepare has to cope without it.
    Unprepare(secondDescriptor);
    EXPECT_FALSE(LogTableExists());
    // The control columns stay, and take what the writer gives.
    Dml(QStringLiteral("INSERT INTO %1 (k1, k2, name, ctrl) VALUES (6, 'a', 'x', 1)").arg(first));
    Dml(QStringLiteral("INSERT INTO %1 (id, ctrl) VALUES (2, 1)").arg(second));
    EXPECT_EQ(Ctrl(first, QStringLiteral("k1 = 6")), QStringLiteral("1"));
    EXPECT_EQ(Ctrl(second, QStringLiteral("id = 2")), QStringLiteral("1"));
}

// Statements shown before any runs (--dry-run) drop the log with the last of the tables named.
TEST_P(Capture, UnprepareShownForSeveralTablesDropsTheLogOnce) {
    ASSERT_EQ(CaptureTriggers(), 0) << "capture triggers of another program are left in the test database";
    const QString first = ItemsTable();
    const QString second =
        NewTable(QStringLiteral("cap_other"), QStringLiteral("id INTEGER NOT NULL PRIMARY KEY, "
                                                             "ctrl INTEGER NOT NULL"));
    Prepare(ItemsDescriptor(first));
    Prepare(DescriptorText(second, {QStringLiteral("id")}, {}));
    // Counts the statements that start with DROP TABLE; the anchor keeps out a statement that
    // merely contains those words.
    const auto drops = [](const QStringList& aStatements) {
        return aStatements.filter(QRegularExpression(QStringLiteral("^DROP TABLE"))).size();
    };
    // Nothing has run, so both tables still have their triggers. Taken alone, the first one's
    // statements must leave the log, as the second table uses it.
    EXPECT_EQ(drops(Statements(ItemsDescriptor(first), TCaptureAction::Unprepare)), 0);
    // The first table's triggers still exist in the database, so without {first} the second one
    // would also see the log in use and the shown statements would not drop it. Run holds no part
    // in this: both tables stay prepared until TearDown.
    EXPECT_EQ(drops(Statements(DescriptorText(second, {QStringLiteral("id")}, {}), TCaptureAction::Unprepare,
                               {first})),
              1);
}

// Prepare again with another field list: the new list takes effect.
TEST_P(Capture, PrepareAgainTakesTheNewFieldList) {
    const QString table = ItemsTable();
    Prepare(ItemsDescriptor(table));
    Dml(QStringLiteral("INSERT INTO %1 (k1, k2, name) VALUES (1, 'a', 'x')").arg(table));
    Dml(QStringLiteral("UPDATE %1 SET ctrl = 1").arg(table));
    // The note column is not in the first field list, so the mark survives; this is the baseline
    // for the same update below.
    Dml(QStringLiteral("UPDATE %1 SET note = 'n1'").arg(table));
    EXPECT_EQ(Ctrl(table, QStringLiteral("k1 = 1")), QStringLiteral("1"));

    // The same table with note added. If the old triggers were kept because they already exist,
    // the next update would leave the mark at 1.
    Prepare(ItemsDescriptor(table, {QStringLiteral("name"), QStringLiteral("note")}));
    Dml(QStringLiteral("UPDATE %1 SET note = 'n2'").arg(table));
    EXPECT_EQ(Ctrl(table, QStringLiteral("k1 = 1")), QStringLiteral("0"));
}

// (g) Prepare adds a missing control column, existing rows 0, and changes nothing else.
TEST_P(Capture, PrepareAddsAMissingControlColumnWithExistingRowsZero) {
    const QString table = NewTable(QStringLiteral("cap_noctrl"),
                                   QStringLiteral("id INTEGER NOT NULL PRIMARY KEY, name %1").arg(Text(20)));
    // Both rows are written before Prepare, because the test is about rows that are there when the
    // column is added.
    Dml(QStringLiteral("INSERT INTO %1 (id, name) VALUES (1, 'a')").arg(table));
    Dml(QStringLiteral("INSERT INTO %1 (id, name) VALUES (2, 'b')").arg(table));
    const QString descriptor = DescriptorText(table, {QStringLiteral("id")}, {QStringLiteral("name")});

    const QStringList statements = Prepare(descriptor);
    ASSERT_FALSE(statements.isEmpty());
    // The new column has to come first, as the triggers made after it set that column.
    EXPECT_TRUE(statements.first().startsWith(QStringLiteral("ALTER TABLE")))
        << statements.first().toStdString();

    EXPECT_EQ(Ctrl(table, QStringLiteral("id = 1")), QStringLiteral("0"));
    EXPECT_EQ(Ctrl(table, QStringLiteral("id = 2")), QStringLiteral("0"));
    // Both names are still there, so adding the column did not disturb the existing data.
    EXPECT_EQ(
        FDb->Scalar(QStringLiteral("SELECT count(*) FROM %1 WHERE name IN ('a', 'b')").arg(table)).toInt(),
        2);
    // Marked rows stay marked until changed.
    Dml(QStringLiteral("UPDATE %1 SET ctrl = 1 WHERE id = 1").arg(table));
    // Marking changes the control column only, so the trigger leaves it, just as in a table that
    // had the column from the start.
    EXPECT_EQ(Ctrl(table, QStringLiteral("id = 1")), QStringLiteral("1"));
    // Prepare again adds nothing.
    EXPECT_FALSE(Prepare(descriptor).first().startsWith(QStringLiteral("ALTER TABLE")));
}

// Names that are reserved words are quoted.
TEST_P(Capture, ReservedWordsAsColumnNamesAreQuoted) {
    // As the kind quotes the names that unquoted ones fold to.
    const QChar q = Kind() == TKind::MySQL ? u'`' : u'"';
    // A quoted name is taken as spelled, so it must have the case an unquoted one folds to:
    // capitals in Firebird, lower case for the others here.
    const QString from = q + (Kind() == TKind::FB ? QStringLiteral("FROM") : QStringLiteral("from")) + q;
    const QString select =
        q + (Kind() == TKind::FB ? QStringLiteral("SELECT") : QStringLiteral("select")) + q;
    const QString table = NewTable(
        QStringLiteral("cap_reserved"),
        QStringLiteral("%1 INTEGER NOT NULL PRIMARY KEY, %2 %3, ctrl INTEGER").arg(select, from, Text(20)));
    // The descriptor gives the names bare and in lower case. Capture has to find the stored
    // column, which is "SELECT" in Firebird, and quote it in each statement; unquoted, a reserved
    // word is a syntax error.
    const QString descriptor = DescriptorText(table, {QStringLiteral("select")}, {QStringLiteral("from")});
    Prepare(descriptor);
    Dml(QStringLiteral("INSERT INTO %1 (%2, %3, ctrl) VALUES (1, 'x', 1)").arg(table, select, from));
    EXPECT_EQ(Ctrl(table, select + QStringLiteral(" = 1")), QStringLiteral("0"));
    Dml(QStringLiteral("UPDATE %1 SET ctrl = 1").arg(table));
    Dml(QStringLiteral("UPDATE %1 SET %2 = 'y'").arg(table, from));
    EXPECT_EQ(Ctrl(table, select + QStringLiteral(" = 1")), QStringLiteral("0"));
    Dml(QStringLiteral("DELETE FROM %1").arg(table));
    EXPECT_EQ(LogElements(CaptureTableKey(table)), (QList<QStringList>{{QStringLiteral("1")}}));
}

// (h) A table the source lacks, a missing column, no keys: refused, naming the table.
TEST_P(Capture, WhatCannotBePreparedIsRefusedNamingTheTable) {
    const QString missing = UniqueName(QStringLiteral("cap_missing"));
    // Builds the statements without running them, so a refusal must come before the database is
    // changed. When nothing is thrown, the text "<no error>" makes the comparison fail visibly.
    const auto refusal = [&](const QString& aDescriptor) {
        try {
            Statements(aDescriptor, TCaptureAction::Prepare);
        } catch (const Exception& e) {
            return e.Message();
        }
        return QStringLiteral("<no error>");
    };
    EXPECT_EQ(refusal(DescriptorText(missing, {QStringLiteral("id")}, {})),
              QStringLiteral("Table %1 does not exist in the source database").arg(missing));

    const QString table = ItemsTable();
    // The message also says which list of json.cfg holds the bad name, and quotes that name as
    // written there.
    EXPECT_EQ(refusal(DescriptorText(table, {QStringLiteral("k1"), QStringLiteral("nothere")}, {})),
              QStringLiteral("Table %1 has no column nothere (\"pks\" of json.cfg)").arg(table));
    EXPECT_EQ(refusal(DescriptorText(table, {}, {QStringLiteral("name")})),
              QStringLiteral(
                  "Table %1 has no key columns (\"pks\" is empty): capture needs them to log deleted rows")
                  .arg(table));
    // The control column cannot be a key: marking a row as sent would then change its key.
    EXPECT_TRUE(refusal(DescriptorText(table, {QStringLiteral("ctrl")}, {}))
                    .contains(QStringLiteral("control column")));
    // Text that is no name never reaches the database.
    for (const QString& name :
         {QStringLiteral("x; DROP TABLE y"), QStringLiteral("a b"), QStringLiteral("\"open"),
          QStringLiteral("1abc"), QStringLiteral("a..b"), QStringLiteral("a.b.c")}) {
        // The names fail for different reasons: extra SQL, a blank, a quote left open, a leading
        // digit, an empty part between dots, and three parts where a schema and a table are the
        // limit.
        EXPECT_TRUE(refusal(DescriptorText(name, {QStringLiteral("id")}, {}))
                        .startsWith(QStringLiteral("Table %1: not a table name").arg(name)))
            << refusal(DescriptorText(name, {QStringLiteral("id")}, {})).toStdString();
    }
    // A column name is looked up among the table's columns, so text made to alter the SQL is
    // refused as an unknown column.
    EXPECT_TRUE(refusal(DescriptorText(table, {QStringLiteral("k1) OR (1=1")}, {}))
                    .contains(QStringLiteral("no column")));
    EXPECT_EQ(Triggers(table), 0);
}

// The error of a statement names the table and carries the database's message.
TEST_P(Capture, AFailingStatementNamesTheTableAndTheDatabaseMessage) {
    try {
        // The table name is used for the message alone: some_table does not exist, and the
        // statement fails because the table it drops was never created.
        RunCaptureStatements(FDb->Database(), QStringLiteral("some_table"),
                             {QStringLiteral("DROP TABLE %1").arg(UniqueName(QStringLiteral("cap_absent")))});
        FAIL() << "no error";
    } catch (const Exception& e) {
        EXPECT_TRUE(e.Message().startsWith(QStringLiteral("Capture set-up of table some_table failed: ")))
            << e.what();
        // The failed statement follows the database's message, so it is clear which of several
        // went wrong.
        EXPECT_TRUE(e.Message().contains(QStringLiteral("(statement: DROP TABLE"))) << e.what();
    }
}

// The source of the settings ("Origem", control column of "srv") prepares like the functions.
TEST_P(Capture, TheSettingsSourcePreparesATable) {
    TClientFolder folder;
    // The settings are written before TCaptureSource is created, because it takes its connection
    // and the control column's name from them.
    folder.WriteSrv(QStringLiteral("http://127.0.0.1:1"), 10);
    FDb->WriteSection(QStringLiteral("Origem"));
    const QString table = ItemsTable();
    const QString descriptorText = ItemsDescriptor(table);
    TJsonObject descriptor;
    descriptor.Parse(descriptorText);
    {
        // The block ends the source before the test's own connection writes. The turn is declared
        // later and so is released first, while the source still exists.
        TCaptureSource source;
        EXPECT_EQ(source.Kind(), Tipo());
        EXPECT_EQ(source.FieldCtrl(), QStringLiteral("ctrl"));
        std::optional<TFirebirdTurn> turn;
        if (FDb->Server())
            turn.emplace(*FDb->Server());
        source.Run(table, source.Statements(descriptor, TCaptureAction::Prepare));
    }
    // This source bypasses the fixture's Prepare, so the descriptor is listed by hand for TearDown
    // to unprepare.
    FPrepared << descriptorText;
    Dml(QStringLiteral("INSERT INTO %1 (k1, k2, name, ctrl) VALUES (1, 'a', 'x', 1)").arg(table));
    EXPECT_EQ(Ctrl(table, QStringLiteral("k1 = 1")), QStringLiteral("0"));
}

INSTANTIATE_TEST_SUITE_P(Kinds, Capture, ::testing::Values(TKind::SQLite, TKind::PG, TKind::MySQL, TKind::FB),
                         [](const auto& aInfo) { return KindName(aInfo.param).toStdString(); });

// ---- kind-specific ----------------------------------------------------------------------------

// SQLite: a WITHOUT ROWID table is found by its key, and recursive triggers on do not loop.
TEST(CaptureSqlite, WithoutRowidAndRecursiveTriggers) {
    auto db = TTestDatabase::Create(TKind::SQLite);
    ASSERT_TRUE(db);
    // Table w has no rowid, so its triggers must find the row by (a, b); r is an ordinary table
    // for comparison.
    db->Exec({QStringLiteral("CREATE TABLE w (a INTEGER NOT NULL, b TEXT NOT NULL, name TEXT, ctrl INTEGER, "
                             "PRIMARY KEY (a, b)) WITHOUT ROWID"),
              QStringLiteral("CREATE TABLE r (id INTEGER PRIMARY KEY, name TEXT, ctrl INTEGER)")});
    for (const QString& table : {QStringLiteral("w"), QStringLiteral("r")}) {
        TJsonObject descriptor;
        descriptor.Parse(
            table == QStringLiteral("w")
                ? DescriptorText(table, {QStringLiteral("a"), QStringLiteral("b")}, {QStringLiteral("name")})
                : DescriptorText(table, {QStringLiteral("id")}, {QStringLiteral("name")}));
        RunCaptureStatements(db->Database(), table,
                             CaptureStatements(tpSQLite, db->Database(), descriptor, QStringLiteral("ctrl"),
                                               TCaptureAction::Prepare));
    }
    QSqlQuery query(db->Database());
    ASSERT_TRUE(query.exec(QStringLiteral("PRAGMA recursive_triggers = ON")));
    for (const QString& sql :
         {QStringLiteral("INSERT INTO w VALUES (1, 'x', 'n', 1)"),
          QStringLiteral("INSERT INTO w VALUES (2, 'x', 'n', 1)"),
          QStringLiteral("INSERT INTO r VALUES (1, 'n', 1)"), QStringLiteral("UPDATE w SET ctrl = 1"),
          QStringLiteral("UPDATE r SET ctrl = 1"), QStringLiteral("UPDATE w SET name = 'm' WHERE a = 2"),
          QStringLiteral("UPDATE r SET name = 'm'")})
        ASSERT_TRUE(query.exec(sql)) << sql.toStdString() << ": " << query.lastError().text().toStdString();
    // Both rows of w were inserted, set to 0 and marked; then name changed for a = 2 alone. Row 1
    // keeps its 1 and row 2 falls back to 0, giving "1:1,2:0".
    EXPECT_EQ(db->Scalar(QStringLiteral("SELECT group_concat(a || ':' || ctrl) FROM w")).toString(),
              QStringLiteral("1:1,2:0"));
    EXPECT_EQ(db->Scalar(QStringLiteral("SELECT ctrl FROM r")).toInt(), 0);
}

// PostgreSQL: a timestamptz key is logged as its UTC clock time, whatever the session's zone; a
// schema-qualified name works; a writer without rights on the log still deletes.
TEST(CapturePostgreSql, TimestamptzKeyInUtcAndQualifiedName) {
    auto db = TTestDatabase::Create(TKind::PG);
    ASSERT_TRUE(db);
    const QString table = UniqueName(QStringLiteral("cap_tz"));
    db->DropLater(QStringLiteral("DROP FUNCTION IF EXISTS %1()")
                      .arg(CaptureObjectName(tpPG, QStringLiteral("f"), table)));
    db->CreateTable(
        table,
        QStringLiteral("CREATE TABLE %1 (at timestamptz NOT NULL PRIMARY KEY, ctrl integer)").arg(table));
    TJsonObject descriptor;
    // The descriptor carries the schema, and the log's table_name keeps it: the query below looks
    // for "public." followed by the name.
    descriptor.Parse(DescriptorText(QStringLiteral("public.") + table, {QStringLiteral("at")}, {}));
    RunCaptureStatements(
        db->Database(), table,
        CaptureStatements(tpPG, db->Database(), descriptor, QStringLiteral("ctrl"), TCaptureAction::Prepare));
    // These run in the session whose zone is set here. The insert gives 13:45:30.25 at +02, which
    // is 11:45:30.25 in UTC and 06:45:30.25 in New York, so text made in the session's zone would
    // be caught.
    db->Exec({QStringLiteral("SET TIME ZONE 'America/New_York'"),
              QStringLiteral("INSERT INTO %1 (at) VALUES ('2024-02-29 13:45:30.25+02')").arg(table),
              QStringLiteral("DELETE FROM %1").arg(table)});
    const QString keyValues =
        db->Scalar(QStringLiteral("SELECT key_values FROM kolvane_deleted WHERE table_name = 'public.%1'")
                       .arg(table))
            .toString();
    TJsonArray array;
    array.Parse(keyValues);
    ASSERT_EQ(array.Count(), 1) << keyValues.toStdString();
    EXPECT_EQ(array.Items(0)->AsString(), QStringLiteral("2024-02-29 11:45:30.25"));
    // There is no fixture to clean up here, and the log table is shared by the whole database, so
    // the test unprepares its table itself.
    RunCaptureStatements(db->Database(), table,
                         CaptureStatements(tpPG, db->Database(), descriptor, QStringLiteral("ctrl"),
                                           TCaptureAction::Unprepare));
}

// ---- names ------------------------------------------------------------------------------------

TEST(CaptureObjectName, PlainNamesAsTheyAreOthersShortenedWithAHash) {
    EXPECT_EQ(CaptureObjectName(tpPG, QStringLiteral("b"), QStringLiteral("items")),
              QStringLiteral("kolvane_b_items"));
    EXPECT_EQ(CaptureObjectName(tpMySQL, QStringLiteral("ad"), QStringLiteral("items")),
              QStringLiteral("kolvane_ad_items"));
    // Firebird names are put in capitals, the "a" passed in lower case included, to match how it
    // stores unquoted names.
    EXPECT_EQ(CaptureObjectName(tpFB, QStringLiteral("a"), QStringLiteral("ITEMS")),
              QStringLiteral("KOLVANE_A_ITEMS"));

    // Firebird: 31 characters at most, two long names that share their start stay apart.
    const QString one =
        CaptureObjectName(tpFB, QStringLiteral("B"), QStringLiteral("CUSTOMER_ADDRESSES_HISTORY_2024"));
    // The names differ in the last character only. Each has 31 characters and "KOLVANE_B_" adds
    // 10, which makes 41, so the end is cut. A hash of 8 digits and its underscore leave room for
    // 12 characters of the name, and the hash alone tells the two apart.
    const QString two =
        CaptureObjectName(tpFB, QStringLiteral("B"), QStringLiteral("CUSTOMER_ADDRESSES_HISTORY_2025"));
    EXPECT_LE(one.size(), 31);
    EXPECT_LE(two.size(), 31);
    EXPECT_NE(one, two);
    EXPECT_TRUE(one.startsWith(QStringLiteral("KOLVANE_B_CUSTOMER_"))) << one.toStdString();
    // The hash is in capitals as well, so the whole name stays one that Firebird accepts without
    // quotes.
    EXPECT_TRUE(
        QRegularExpression(QStringLiteral("^KOLVANE_B_[A-Z0-9_]+_[0-9A-F]{8}$")).match(one).hasMatch())
        << one.toStdString();
    // Stable.
    EXPECT_EQ(
        one, CaptureObjectName(tpFB, QStringLiteral("B"), QStringLiteral("CUSTOMER_ADDRESSES_HISTORY_2024")));

    // Letter case and other characters are kept apart by the hash.
    const QString mixed = CaptureObjectName(tpPG, QStringLiteral("f"), QStringLiteral("Items"));
    // Lowered, "Items" would get the same object name as "items", yet in PostgreSQL these can be
    // two tables. The hash is added because the name was altered.
    EXPECT_NE(mixed, CaptureObjectName(tpPG, QStringLiteral("f"), QStringLiteral("items")));
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^kolvane_f_items_[0-9a-f]{8}$")).match(mixed).hasMatch())
        << mixed.toStdString();
    const QString spaced =
        CaptureObjectName(tpSQLite, QStringLiteral("ai"), QStringLiteral("Clientes Novos"));
    // The blank becomes an underscore and the letters are lowered, so the result needs no quotes.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^kolvane_ai_clientes_novos_[0-9a-f]{8}$"))
                    .match(spaced)
                    .hasMatch())
        << spaced.toStdString();
    // PostgreSQL cuts identifiers at 63 bytes, hence the size is taken in UTF-8. The prefix of 10
    // characters and 63 letters would make 73, so this name has to be shortened.
    EXPECT_LE(CaptureObjectName(tpPG, QStringLiteral("f"), QString(63, u'x')).toUtf8().size(), 63);
}

// The triggers write this key as table_name and readers look it up, so both sides must derive the
// same text.
TEST(CaptureTableKey, LowersAsciiLettersOnly) {
    EXPECT_EQ(CaptureTableKey(QStringLiteral("Vendas.ITENS")), QStringLiteral("vendas.itens"));
    // QString::toLower would also change the accented capitals. They stay as they are here, the
    // quotes remain part of the key, and only the X is lowered.
    EXPECT_EQ(CaptureTableKey(QStringLiteral("\"ÇÃÉ_X\"")), QStringLiteral("\"ÇÃÉ_x\""));
}

} // namespace
