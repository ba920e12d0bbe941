#pragma once

#include "common/u_ParamsDB/u_ParamsDB.h"

#include <QString>

#include <memory>

// The private database servers that scripts/testdb starts, known from the variables of the env
// file it writes (". <folder>/env" before running a benchmark).
namespace kolvane::bench {

// The variable's value, empty when it is not set.
QString Env(const char* aName);

// True when the PostgreSQL test server's variables are set.
bool HasTestPg();

// The PostgreSQL test server as the connection parameters of section aSecao.
std::shared_ptr<iParamsDB> TestPgParams(const QString& aSecao);

} // namespace kolvane::bench
