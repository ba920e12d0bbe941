#pragma once

#include <QSqlDatabase>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QVariant>

namespace kolvane::testsupport {

// A SQLite database file in a temporary folder, with a plain Qt connection for setting up and
// checking data, independent of the code under test. Closed and removed when it ends; queries on
// it must end before it does.
class TSqliteFile {
public:
    // Fails the calling test when the file cannot be made; IsOpen() then is false.
    TSqliteFile();
    ~TSqliteFile();
    TSqliteFile(const TSqliteFile&) = delete;
    TSqliteFile& operator=(const TSqliteFile&) = delete;

    QString Path() const { return FPath; }
    bool IsOpen() const { return Database().isOpen(); }
    QSqlDatabase Database() const { return QSqlDatabase::database(FConnection, false); }

    // Each statement committed on its own; raises kolvane::Exception naming the statement on the
    // first failure.
    void Exec(const QStringList& aStatements) const;
    QVariant Scalar(const QString& aSql) const;
    // Every row of aSql, each column as text joined with "|"; raises on failure.
    QStringList Rows(const QString& aSql) const;

private:
    QTemporaryDir FDir;
    QString FPath;
    QString FConnection;
};

// First column of the first row of aSql on aDb, decimals as exact text; an invalid QVariant when
// there is no row. Raises kolvane::Exception on failure.
QVariant QueryValue(const QSqlDatabase& aDb, const QString& aSql);

} // namespace kolvane::testsupport
