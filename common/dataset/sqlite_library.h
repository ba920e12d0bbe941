#pragma once

// SQLite's functions, taken from the copy of the library the Qt driver loaded, to read a statement
// on the driver's own connection without the driver's per-value copies and conversions.

#include <QSqlDatabase>

#include <sqlite3.h>

namespace kolvane {

struct TSqliteLibrary {
    decltype(&::sqlite3_prepare16_v2) prepare16;
    decltype(&::sqlite3_finalize) finalize;
    decltype(&::sqlite3_step) step;
    decltype(&::sqlite3_bind_parameter_count) bindParameterCount;
    decltype(&::sqlite3_bind_null) bindNull;
    decltype(&::sqlite3_bind_int) bindInt;
    decltype(&::sqlite3_bind_int64) bindInt64;
    decltype(&::sqlite3_bind_double) bindDouble;
    decltype(&::sqlite3_bind_text16) bindText16;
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
const TSqliteLibrary* SqliteLibrary();

// The SQLite driver's own connection behind aDb; nullptr when aDb is not of that driver or not open.
sqlite3* SqliteHandle(const QSqlDatabase& aDb);

} // namespace kolvane
