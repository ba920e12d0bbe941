#pragma once

// Source and destination databases of every kind for the tests, and the client's standard items
// table with its rows. The items' date-times pass a daylight-saving change in America/New_York: a
// program using them links kolvane_testsupport_new_york to run in that zone.

#include "common/u_ParamsDB/u_ParamsDB.h"
#include "tests/support/error_of.h"
#include "tests/support/qt_print.h"
#include "tests/support/sqlite_file.h"
#include "tests/support/testdb.h"

#include <QByteArray>
#include <QDate>
#include <QDateTime>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace kolvane::testsupport {

// ---- databases ------------------------------------------------------------------------------

enum class TKind { SQLite, PG, MySQL, FB };
QString KindName(TKind aKind);
// The settings' database kind of aKind.
TTipoSgdb KindTipo(TKind aKind);

// One database of a test, on the source or the destination side: a SQLite file in a temporary
// folder, or the kind's test server. Tables made through it are dropped when it ends.
class TTestDatabase {
public:
    // Fails the calling test and returns nullptr when the kind's test server is missing.
    static std::unique_ptr<TTestDatabase> Create(TKind aKind);
    ~TTestDatabase();
    TTestDatabase(const TTestDatabase&) = delete;
    TTestDatabase& operator=(const TTestDatabase&) = delete;

    TKind Kind() const { return FKind; }
    // The test server's connection values; empty for SQLite, whose file is SqliteFile().
    const std::optional<TTestDb>& Server() const { return FServer; }
    QString SqliteFile() const { return FSqlite ? FSqlite->Path() : QString(); }
    // Writes the connection values as section aSecao ("Origem" or "Destino") of the client's
    // settings file; a non-empty aPassword replaces the real one.
    void WriteSection(const QString& aSecao, const QString& aPassword = {}) const;

    QSqlDatabase Database() const;
    // Each statement committed on its own; raises kolvane::Exception on the first failure.
    void Exec(const QStringList& aStatements) const;
    QVariant Scalar(const QString& aSql) const;
    // Runs aCreateSql and drops aName when this object ends.
    void CreateTable(const QString& aName, const QString& aCreateSql);
    // Drops aName with the database when this object ends (for objects made with Exec).
    void DropLater(const QString& aDropSql);

    // CREATE TABLE of the items table in this kind's dialect: key (id, code), one column of each
    // type, and the control column ctrl when aWithCtrl.
    QString ItemsDdl(const QString& aName, bool aWithCtrl) const;

private:
    explicit TTestDatabase(TKind aKind) : FKind(aKind) {}
    TKind FKind;
    std::optional<testsupport::TTestDb> FServer;
    std::unique_ptr<testsupport::TTestConnection> FConnection;
    std::unique_ptr<TSqliteFile> FSqlite;
    QStringList FDrops;
};

// ---- the items table ------------------------------------------------------------------------

// A row of the items table; an empty optional is NULL.
struct TItem {
    qint32 Id = 0;
    QString Code;
    std::optional<qint64> Big;
    std::optional<QString> Name;
    std::optional<QString> Amount; // exact decimal text, 2 places
    std::optional<double> Ratio;
    std::optional<QDate> D;
    std::optional<QDateTime> Ts; // clock time, Qt::UTC
    std::optional<bool> Flag;
    std::optional<QString> Memo;
    std::optional<QByteArray> Data;
    std::optional<int> Ctrl;
};

// Row aId with values of every kind (non-ASCII text, 2^53 + n, dates around a daylight-saving
// change, bytes 0..255, NULLs in some columns) and control value aCtrl.
TItem MakeItem(qint32 aId, std::optional<int> aCtrl);
// Rows 1..aCount with control 0.
std::vector<TItem> MakeItems(int aCount);

// The descriptor {"teble_name": aTable, "pks": ["id","code"], "fields": [the other columns but ctrl]}.
QString ItemsDescriptorText(const QString& aTable);

void InsertItems(const TTestDatabase& aDb, const QString& aTable, const std::vector<TItem>& aItems);
// The same on a connection of the caller's, in one transaction.
void InsertItems(QSqlDatabase aDb, const QString& aTable, const std::vector<TItem>& aItems);

// Every value of a row in one comparable text form per column (id, code, big, name, amount, ratio,
// d, ts, flag, memo, data), whatever kind stored it.
QStringList CanonicalRow(const TItem& aItem);
std::vector<QStringList> CanonicalRows(const std::vector<TItem>& aItems);
// The rows of the items table read back, ordered by id.
std::vector<QStringList> ReadItems(const TTestDatabase& aDb, const QString& aTable);
// id -> control value as text ("0", "1", "<null>" ...).
std::map<int, QString> ReadCtrl(const TTestDatabase& aDb, const QString& aTable);

// Same rows in the same order; reports each differing row and column.
void ExpectSameRows(const std::vector<QStringList>& aActual, const std::vector<QStringList>& aExpected);

} // namespace kolvane::testsupport
