/*
 * Keeps a SQLite file in a temporary folder and runs set-up and checking SQL on it. The object
 * holds only the connection's name; Database() looks the connection up by that name for each use.
 * Failed statements become a kolvane::Exception through Fail, whereas a failed open only marks the
 * test as failed.
 */
#include "tests/support/sqlite_file.h"

#include "common/core/Exception.h"
#include "common/database/db_connection.h"
#include "tests/support/testdb.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>

#include <gtest/gtest.h>

namespace kolvane::testsupport {

namespace {

[[noreturn]] void Fail(const QString& aSql, const QSqlQuery& aQuery) {
    throw Exception(aSql + QStringLiteral(": ") + SqlErrorText(aQuery.lastError()));
}

} // namespace

TSqliteFile::TSqliteFile()
    : FPath(FDir.filePath(QStringLiteral("data.db"))),
      FConnection(UniqueName(QStringLiteral("sqlite_file"))) {
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), FConnection);
    db.setDatabaseName(FPath);
    if (!db.open())
        ADD_FAILURE() << "cannot create SQLite file " << FPath.toStdString() << ": "
                      << SqlErrorText(db.lastError()).toStdString();
}

TSqliteFile::~TSqliteFile() {
    // The handle from Database() is gone at the end of this statement; removeDatabase needs that,
    // as a connection still referenced would be reported as in use.
    Database().close();
    QSqlDatabase::removeDatabase(FConnection);
}

void TSqliteFile::Exec(const QStringList& aStatements) const {
    for (const QString& sql : aStatements) {
        QSqlQuery query(Database());
        if (!query.exec(sql))
            Fail(sql, query);
    }
}

QVariant TSqliteFile::Scalar(const QString& aSql) const {
    return QueryValue(Database(), aSql);
}

QStringList TSqliteFile::Rows(const QString& aSql) const {
    QSqlQuery query(Database());
    query.setForwardOnly(true);
    if (!query.exec(aSql))
        Fail(aSql, query);
    QStringList rows;
    while (query.next()) {
        QStringList values;
        // NULL turns into empty text, so the columns 1, NULL, x give "1||x".
        for (int i = 0; i < query.record().count(); ++i)
            values << query.value(i).toString();
        rows << values.join(u'|');
    }
    return rows;
}

QVariant QueryValue(const QSqlDatabase& aDb, const QString& aSql) {
    QSqlQuery query(aDb);
    // Has decimals fetched as text, since a double could round them.
    query.setNumericalPrecisionPolicy(QSql::HighPrecision);
    if (!query.exec(aSql))
        Fail(aSql, query);
    return query.next() ? query.value(0) : QVariant();
}

} // namespace kolvane::testsupport
