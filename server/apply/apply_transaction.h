#pragma once

#include "common/database/db_connection.h"
#include "server/apply/kind.h"

#include <QSqlDatabase>
#include <QSqlError>

namespace kolvane::server {

// A transaction begun as aKind begins it (TKind::Begin), committed and rolled back through Qt;
// rolled back unless it was committed.
class TTransaction {
public:
    TTransaction(QSqlDatabase aDb, const TKind& aKind) : FDb(std::move(aDb)) {
        aKind.Begin(FDb);
        FActive = true;
    }
    ~TTransaction() { Rollback(); }
    TTransaction(const TTransaction&) = delete;
    TTransaction& operator=(const TTransaction&) = delete;

    void Commit() {
        FActive = false; // a failed commit is not retried; the connection closes with the session
        if (!FDb.commit())
            RaiseSqlError(FDb.lastError());
    }
    void Rollback() {
        if (FActive)
            FDb.rollback();
        FActive = false;
    }

private:
    QSqlDatabase FDb;
    bool FActive = false;
};

// Runs aWork; on failure rolls the transaction back while aWork's statements still exist:
// PostgreSQL frees a prepared statement only outside a failed transaction.
template <typename F> void RollingBack(TTransaction& aTransaction, F&& aWork) {
    try {
        aWork();
    } catch (...) {
        aTransaction.Rollback();
        throw;
    }
}

} // namespace kolvane::server
