#include "common/database/driver_library.h"

#include <QSqlDriver>
#include <QVariant>

#include <dlfcn.h>

#include <type_traits>

namespace kolvane {

namespace {

// A table of functions taken from the copy of a client library that the Qt driver loaded (found by
// its SONAME), so they act on the driver's own connection objects: aFill(table, get) calls
// get(member, symbol) for each member. nullptr when the library is not loaded or lacks one of them.
// The handle stays open: the driver keeps the library loaded anyway.
template <typename TTable, typename FFill>
const TTable* LoadedLibraryFunctions(const char* aSoname, FFill aFill) {
    void* lib = dlopen(aSoname, RTLD_NOW | RTLD_NOLOAD);
    if (!lib)
        return nullptr;
    static TTable table;
    bool complete = true;
    const auto get = [&](auto& aFunction, const char* aName) {
        aFunction = reinterpret_cast<std::remove_reference_t<decltype(aFunction)>>(dlsym(lib, aName));
        complete = complete && aFunction;
    };
    aFill(table, get);
    return complete ? &table : nullptr;
}

// The driver's handle of aDb when its type is one of aTypeNames.
const void* DriverHandle(const QSqlDatabase& aDb, std::initializer_list<const char*> aTypeNames) {
    if (!aDb.isOpen())
        return nullptr;
    const QVariant handle = aDb.driver() ? aDb.driver()->handle() : QVariant();
    if (!handle.isValid())
        return nullptr;
    for (const char* name : aTypeNames)
        if (qstrcmp(handle.typeName(), name) == 0)
            return *static_cast<void* const*>(handle.constData());
    return nullptr;
}

} // namespace

const TPq* Pq() {
    static const TPq* const pq = LoadedLibraryFunctions<TPq>("libpq.so.5", [](TPq& table, const auto& get) {
        get(table.prepare, "PQprepare");
        get(table.exec, "PQexec");
        get(table.execParams, "PQexecParams");
        get(table.clear, "PQclear");
        get(table.resultStatus, "PQresultStatus");
        get(table.resultErrorMessage, "PQresultErrorMessage");
        get(table.errorMessage, "PQerrorMessage");
        get(table.enterPipelineMode, "PQenterPipelineMode");
        get(table.exitPipelineMode, "PQexitPipelineMode");
        get(table.pipelineStatus, "PQpipelineStatus");
        get(table.pipelineSync, "PQpipelineSync");
        get(table.sendQueryPrepared, "PQsendQueryPrepared");
        get(table.getResult, "PQgetResult");
        get(table.ntuples, "PQntuples");
        get(table.status, "PQstatus");
        get(table.putCopyData, "PQputCopyData");
        get(table.putCopyEnd, "PQputCopyEnd");
        get(table.getvalue, "PQgetvalue");
        get(table.resultErrorField, "PQresultErrorField");
    });
    return pq;
}

const TSq* Sq() {
    static const TSq* const sq =
        LoadedLibraryFunctions<TSq>("libsqlite3.so.0", [](TSq& table, const auto& get) {
            get(table.prepare, "sqlite3_prepare_v2");
            get(table.prepare16, "sqlite3_prepare16_v2");
            get(table.finalize, "sqlite3_finalize");
            get(table.reset, "sqlite3_reset");
            get(table.step, "sqlite3_step");
            get(table.errmsg, "sqlite3_errmsg");
            get(table.bindParameterCount, "sqlite3_bind_parameter_count");
            get(table.bindNull, "sqlite3_bind_null");
            get(table.bindInt, "sqlite3_bind_int");
            get(table.bindInt64, "sqlite3_bind_int64");
            get(table.bindDouble, "sqlite3_bind_double");
            get(table.bindText16, "sqlite3_bind_text16");
            get(table.bindText, "sqlite3_bind_text");
            get(table.bindText64, "sqlite3_bind_text64");
            get(table.bindBlob, "sqlite3_bind_blob");
            get(table.columnCount, "sqlite3_column_count");
            get(table.columnName16, "sqlite3_column_name16");
            get(table.columnType, "sqlite3_column_type");
            get(table.columnInt64, "sqlite3_column_int64");
            get(table.columnDouble, "sqlite3_column_double");
            get(table.columnText, "sqlite3_column_text");
            get(table.columnText16, "sqlite3_column_text16");
            get(table.columnBytes, "sqlite3_column_bytes");
            get(table.columnBytes16, "sqlite3_column_bytes16");
            get(table.columnBlob, "sqlite3_column_blob");
        });
    return sq;
}

PGconn* PgConnection(const QSqlDatabase& aDb) {
    // The driver names the type after the structure behind the typedef.
    return static_cast<PGconn*>(const_cast<void*>(DriverHandle(aDb, {"PGconn*", "pg_conn*"})));
}

sqlite3* SqliteConnection(const QSqlDatabase& aDb) {
    return static_cast<sqlite3*>(const_cast<void*>(DriverHandle(aDb, {"sqlite3*"})));
}

} // namespace kolvane
