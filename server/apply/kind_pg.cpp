// PostgreSQL: how its driver and its client library take values, and its collations.
#include "server/apply/kind.h"

#include "common/database/sql_names.h"
#include "server/apply/pg_common.h"

#include <QSqlQuery>

#include <cmath>

namespace kolvane::server {

namespace {

class TPgKind : public TKind {
public:
    QVariant BindTemporal(const TMicroDateTime& aValue, bool aTime) const override {
        // The PostgreSQL driver would send a QDateTime as a UTC instant (shifted by the
        // session's time zone on the way into a timestamp column): the clock time goes as text.
        // A date-time comes as its UTC clock time, so it says so: a timestamptz column takes the
        // same instant whatever the session's time zone, and a timestamp or date column ignores
        // the zone and keeps the clock time.
        return aTime ? QVariant(FormatTimeDigits(aValue.Time(), 6))
                     : QVariant(FormatDateTimeDigits(aValue, 6) + QStringLiteral("+00"));
    }

    QVariant BindOther(QVariant aValue) const override {
        // PostgreSQL's double precision holds -0, but both ways of binding a double write it "0":
        // the value goes as its text.
        if (aValue.metaType().id() == QMetaType::Double && aValue.toDouble() == 0 &&
            std::signbit(aValue.toDouble()))
            return QVariant(QStringLiteral("-0"));
        return aValue;
    }

    QString NotStorable(TFieldStorage aStorage, const QVariant& aValue) const override {
        // Text cannot hold the NUL character (it would keep what comes before it).
        if (aStorage == TFieldStorage::String && aValue.toString().contains(QChar(0)))
            return QStringLiteral("Text with a NUL character cannot be stored in PostgreSQL");
        return {};
    }

    TTextKeysAlone TextKeysAlone(const QSqlDatabase& aDb, const TTableDescriptor& aTable) const override {
        QSqlQuery query(aDb);
        query.setForwardOnly(true);
        query.prepare(QStringLiteral(
            "SELECT COUNT(*) FROM pg_attribute a JOIN pg_collation c ON c.oid = a.attcollation "
            "WHERE a.attrelid = to_regclass(?) AND a.attnum > 0 AND NOT c.collisdeterministic "
            "AND a.attname = ANY (string_to_array(?, chr(1)))"));
        query.addBindValue(SqlName(tpPG, aTable.TableName));
        query.addBindValue(PgKeyAttributeNames(aTable));
        // Before version 12 every collation is deterministic (and the column is unknown).
        if (!query.exec() || !query.next())
            return TTextKeysAlone::None;
        return query.value(0).toLongLong() > 0 ? TTextKeysAlone::All : TTextKeysAlone::None;
    }

    // 65,535 parameters per statement (the protocol's 16-bit count).
    TKindLimits Limits() const override { return {65535, 0, 0, true}; }
};

} // namespace

const TKind& PgKind() {
    static const TPgKind kind;
    return kind;
}

} // namespace kolvane::server
