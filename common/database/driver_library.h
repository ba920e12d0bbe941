#pragma once

// The functions of the client libraries the Qt drivers loaded, to act on the drivers' own
// connections: libpq for PostgreSQL's pipeline and COPY, SQLite's for its own statements and reads
// without the driver's per-value copies and conversions.

#include <QSqlDatabase>

#include <libpq-fe.h>
#include <sqlite3.h>

namespace kolvane {

// libpq's functions, from the PostgreSQL driver's copy.
struct TPq {
    decltype(&::PQprepare) prepare;
    decltype(&::PQexec) exec;
    decltype(&::PQexecParams) execParams;
    decltype(&::PQclear) clear;
    decltype(&::PQresultStatus) resultStatus;
    decltype(&::PQresultErrorMessage) resultErrorMessage;
    decltype(&::PQerrorMessage) errorMessage;
    decltype(&::PQenterPipelineMode) enterPipelineMode;
    decltype(&::PQexitPipelineMode) exitPipelineMode;
    decltype(&::PQpipelineStatus) pipelineStatus;
    decltype(&::PQpipelineSync) pipelineSync;
    decltype(&::PQsendQueryPrepared) sendQueryPrepared;
    decltype(&::PQgetResult) getResult;
    decltype(&::PQntuples) ntuples;
    decltype(&::PQstatus) status;
    decltype(&::PQputCopyData) putCopyData;
    decltype(&::PQputCopyEnd) putCopyEnd;
    decltype(&::PQgetvalue) getvalue;
    decltype(&::PQresultErrorField) resultErrorField;
};

// nullptr when the driver's libpq is not loaded or lacks one of them (pipeline mode came with 14).
const TPq* Pq();

// SQLite's functions, from the SQLite driver's copy.
struct TSq {
    decltype(&::sqlite3_prepare_v2) prepare;
    decltype(&::sqlite3_prepare16_v2) prepare16;
    decltype(&::sqlite3_finalize) finalize;
    decltype(&::sqlite3_reset) reset;
    decltype(&::sqlite3_step) step;
    decltype(&::sqlite3_errmsg) errmsg;
    decltype(&::sqlite3_bind_parameter_count) bindParameterCount;
    decltype(&::sqlite3_bind_null) bindNull;
    decltype(&::sqlite3_bind_int) bindInt;
    decltype(&::sqlite3_bind_int64) bindInt64;
    decltype(&::sqlite3_bind_double) bindDouble;
    decltype(&::sqlite3_bind_text16) bindText16;
    decltype(&::sqlite3_bind_text) bindText;
    decltype(&::sqlite3_bind_text64) bindText64;
    decltype(&::sqlite3_bind_blob) bindBlob;
    decltype(&::sqlite3_column_count) columnCount;
    decltype(&::sqlite3_column_name16) columnName16;
    decltype(&::sqlite3_column_type) columnType;
    decltype(&::sqlite3_column_int64) columnInt64;
    decltype(&::sqlite3_column_double) columnDouble;
    decltype(&::sqlite3_column_text) columnText;
    decltype(&::sqlite3_column_text16) columnText16;
    decltype(&::sqlite3_column_bytes) columnBytes;
    decltype(&::sqlite3_column_bytes16) columnBytes16;
    decltype(&::sqlite3_column_blob) columnBlob;
};

// nullptr when the driver's SQLite is not loaded or lacks one of them.
const TSq* Sq();

// The driver's own connection behind aDb; nullptr when aDb is not of that driver or not open.
PGconn* PgConnection(const QSqlDatabase& aDb);
sqlite3* SqliteConnection(const QSqlDatabase& aDb);

} // namespace kolvane
