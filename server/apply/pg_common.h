#pragma once

// What the PostgreSQL paths share: results, messages, statements and values in libpq's forms.

#include "common/database/driver_library.h"
#include "server/apply/packet_sql.h"

#include <QByteArray>
#include <QString>
#include <QVariant>

namespace kolvane::server {

// A result, cleared when it goes.
struct TPgResult {
    explicit TPgResult(PGresult* aResult) : Result(aResult) {}
    ~TPgResult() { Pq()->clear(Result); }
    TPgResult(const TPgResult&) = delete;
    TPgResult& operator=(const TPgResult&) = delete;
    PGresult* Result;
};

// The message of a failed result (of the connection when aResult is null).
QString PgMessage(PGconn* aConn, PGresult* aResult);

// "$1, $2 ..." in place of each "?" (the names in the text are validated identifiers: no "?").
QByteArray PgStatement(const QString& aPositional);

// A parameter in libpq's form: text in PostgreSQL's input syntax, bytes in binary form.
struct TPgParam {
    QByteArray Data;
    bool Null = false;
    bool Binary = false;
};

// The names of aTable's key columns as the catalogue holds them (pg_attribute.attname), joined by
// chr(1), which no name holds: one parameter for "attname = ANY (string_to_array(?, chr(1)))".
QString PgKeyAttributeNames(const TTableDescriptor& aTable);

// A bound value (BindValue) in libpq's form.
TPgParam PgParam(const QVariant& aValue);

} // namespace kolvane::server
