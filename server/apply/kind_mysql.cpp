// MySQL and MariaDB: the statement limits (date-times bind as TKind's default).
#include "server/apply/kind.h"

namespace kolvane::server {

namespace {

class TMysqlKind : public TKind {
public:
    // 65,535 placeholders per prepared statement.
    TKindLimits Limits() const override { return {65535, 0, 0, true}; }
};

} // namespace

const TKind& MysqlKind() {
    static const TMysqlKind kind;
    return kind;
}

} // namespace kolvane::server
