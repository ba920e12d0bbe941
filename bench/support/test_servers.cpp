/*
 * Turns environment variables into the connection parameters of a PostgreSQL test server. Host and
 * port alone decide whether the server counts as present; an unset database name, user or password
 * goes on as an empty text.
 */
#include "bench/support/test_servers.h"

#include <cstdlib>

namespace kolvane::bench {

QString Env(const char* aName) {
    const char* value = std::getenv(aName);
    return value ? QString::fromLocal8Bit(value) : QString();
}

bool HasTestPg() {
    return !Env("KOLVANE_PG_HOST").isEmpty() && !Env("KOLVANE_PG_PORT").isEmpty();
}

std::shared_ptr<iParamsDB> TestPgParams(const QString& aSecao) {
    return TParamsDB::New(aSecao)
        ->TipoSgdb(tpPG)
        ->Host(Env("KOLVANE_PG_HOST"))
        ->Port(Env("KOLVANE_PG_PORT"))
        ->Database(Env("KOLVANE_DB_NAME"))
        ->User(Env("KOLVANE_DB_USER"))
        ->Password(Env("KOLVANE_DB_PASSWORD"));
}

} // namespace kolvane::bench
