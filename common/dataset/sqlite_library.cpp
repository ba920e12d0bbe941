/*
 * Finds SQLite's functions in the copy of the library already loaded in the process, and takes the
 * raw connection out of an open QSqlDatabase. The two lookups do not depend on each other; a
 * caller needs both results to be non-null before it runs a statement through the table.
 */
#include "common/dataset/sqlite_library.h"

#include <QSqlDriver>
#include <QVariant>

#include <dlfcn.h>

#include <type_traits>

namespace kolvane {

const TSqliteLibrary* SqliteLibrary() {
    // The lookup runs once, on the first call, and a nullptr result is kept too, so the first call
    // must come after the driver has loaded SQLite.
    static const TSqliteLibrary* const library = []() -> const TSqliteLibrary* {
        // The copy the driver loaded, by its SONAME; the handle stays open, as the driver keeps the
        // library loaded anyway.
        void* lib = dlopen("libsqlite3.so.0", RTLD_NOW | RTLD_NOLOAD);
        if (!lib)
            return nullptr;
        static TSqliteLibrary table;
        bool complete = true;
        // The cast takes its type from the member passed in, so the compiler cannot notice a name
        // paired with the wrong member.
        const auto get = [&](auto& aFunction, const char* aName) {
            aFunction = reinterpret_cast<std::remove_reference_t<decltype(aFunction)>>(dlsym(lib, aName));
            complete = complete && aFunction;
        };
        get(table.prepare16, "sqlite3_prepare16_v2");
        get(table.finalize, "sqlite3_finalize");
        get(table.step, "sqlite3_step");
        get(table.bindParameterCount, "sqlite3_bind_parameter_count");
        get(table.bindNull, "sqlite3_bind_null");
        get(table.bindInt, "sqlite3_bind_int");
        get(table.bindInt64, "sqlite3_bind_int64");
        get(table.bindDouble, "sqlite3_bind_double");
        get(table.bindText16, "sqlite3_bind_text16");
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
        return complete ? &table : nullptr;
    }();
    return library;
}

sqlite3* SqliteHandle(const QSqlDatabase& aDb) {
    if (!aDb.isOpen())
        return nullptr;
    const QVariant handle = aDb.driver() ? aDb.driver()->handle() : QVariant();
    // The type name is checked first because the cast below is unchecked.
    if (!handle.isValid() || qstrcmp(handle.typeName(), "sqlite3*") != 0)
        return nullptr;
    // constData() points to the stored pointer, hence the extra dereference; the connection still
    // belongs to the driver.
    return *static_cast<sqlite3* const*>(handle.constData());
}

} // namespace kolvane
