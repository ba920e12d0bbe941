// SQLite: what it stores of a value, and its collations.
#include "server/apply/kind.h"

#include "common/database/db_connection.h"

#include <QSqlQuery>

#include <cmath>

namespace kolvane::server {

namespace {

class TSqliteKind : public TKind {
public:
    // The write lock from the start: two writers then queue on the busy time-out, where a
    // deferred transaction that has read would fail when it upgrades its lock to write. The
    // driver's commit and rollback are plain COMMIT and ROLLBACK, which end this one as well.
    void Begin(QSqlDatabase& aDb) const override { RunStatement(aDb, QStringLiteral("BEGIN IMMEDIATE")); }

    QVariant BindTemporal(const TMicroDateTime& aValue, bool aTime) const override {
        // Stored as the text given: milliseconds as ever, six digits when there are microseconds.
        const int digits = aValue.WholeMsecs() ? 3 : 6;
        return aTime ? QVariant(FormatTimeDigits(aValue.Time(), digits))
                     : QVariant(FormatDateTimeDigits(aValue, digits));
    }

    QString NotStorable(TFieldStorage, const QVariant& aValue) const override {
        // A NaN would be stored as NULL.
        if (aValue.metaType().id() == QMetaType::Double && std::isnan(aValue.toDouble()))
            return QStringLiteral("NaN cannot be stored in SQLite");
        return {};
    }

    // BINARY, NOCASE and RTRIM fold ASCII case and blanks only.
    TTextKeysAlone TextKeysAlone(const QSqlDatabase&, const TTableDescriptor&) const override {
        return TTextKeysAlone::None;
    }

    // 32,766 parameters (SQLITE_MAX_VARIABLE_NUMBER); at most 500 terms in a compound SELECT
    // (SQLITE_MAX_COMPOUND_SELECT), 400 kept; an OR of 200 terms stays far inside the expression
    // depth of 1,000 (SQLITE_MAX_EXPR_DEPTH).
    TKindLimits Limits() const override { return {32766, 400, 200, true}; }
};

} // namespace

const TKind& SqliteKind() {
    static const TSqliteKind kind;
    return kind;
}

} // namespace kolvane::server
