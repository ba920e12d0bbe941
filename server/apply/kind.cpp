/*
 * Supplies the behaviour a destination kind gets when it overrides nothing, and maps each database
 * type to its kind object. Each lookup returns a reference to a shared constant object, so callers
 * neither own nor free it.
 */
#include "server/apply/kind.h"

#include "common/database/db_connection.h"

#include <QSqlError>

namespace kolvane::server {

namespace {

// SQL Server through ODBC: untested here (no server on this platform), so one row per statement.
class TMssqlKind : public TKind {
public:
    // Empty limits mean MaxValues 0, which makes ChunkPlan answer one row for lookups, inserts and
    // deletes.
    TKindLimits Limits() const override { return {}; }
};

} // namespace

const TKind& MssqlKind() {
    static const TMssqlKind kind;
    return kind;
}

void TKind::Begin(QSqlDatabase& aDb) const {
    if (!aDb.transaction())
        RaiseSqlError(aDb.lastError());
}

QVariant TKind::BindTemporal(const TMicroDateTime& aValue, bool aTime) const {
    // Qt's time types are used only when no microseconds would be lost.
    if (aValue.WholeMsecs())
        return aTime ? QVariant(aValue.Time().ToTime()) : QVariant(aValue.ToDateTime());
    return aTime ? QVariant(FormatTimeDigits(aValue.Time(), 6)) : QVariant(FormatDateTimeDigits(aValue, 6));
}

QString TKind::NotStorable(TFieldStorage, const QVariant&) const {
    return {};
}

QString TKind::CastParams(const QString& aPositional, const std::vector<TFieldStorage>&) const {
    return aPositional;
}

TTextKeysAlone TKind::TextKeysAlone(const QSqlDatabase&, const TTableDescriptor&) const {
    return TTextKeysAlone::NotPlainAscii;
}

const TKind& KindOf(TTipoSgdb aKind) {
    switch (aKind) {
    case tpPG:
        return PgKind();
    case tpSQLite:
        return SqliteKind();
    case tpFB:
    case tpIB:
        return FirebirdKind();
    case tpMySQL:
        return MysqlKind();
    // Any type not listed above gets the one-row limits too.
    default:
        return MssqlKind();
    }
}

} // namespace kolvane::server
