// Firebird (and InterBase): how its driver binds values, and its statement limits.
#include "server/apply/kind.h"

namespace kolvane::server {

namespace {

class TFirebirdKind : public TKind {
public:
    QVariant BindTemporal(const TMicroDateTime& aValue, bool aTime) const override {
        // Firebird keeps 100 µs units, but its driver binds milliseconds: the value goes as text
        // that the statement casts to its type (CastParams).
        return aTime ? QVariant(FormatTimeDigits(aValue.Time(), 4))
                     : QVariant(FormatDateTimeDigits(aValue, 4));
    }

    // The driver binds a decimal through a double (about 15 significant digits) and a date-time
    // or time to the millisecond. Bound as text and cast there, the database converts the exact
    // text itself; a date-time or time is cast on to its type, which the column then converts as
    // from any date-time (a DATE column takes the date part) and a key compares as a date-time. A
    // decimal key is not cast: compared with a text it could be compared as a text.
    QString CastParams(const QString& aPositional,
                       const std::vector<TFieldStorage>& aStorages) const override {
        if (aStorages.empty())
            return aPositional;
        QString text;
        size_t n = 0;
        for (QChar c : aPositional) {
            if (c != u'?') {
                text += c;
                continue;
            }
            switch (aStorages[n++ % aStorages.size()]) {
            case TFieldStorage::Decimal:
                text += QStringLiteral("CAST(? AS VARCHAR(64))");
                break;
            case TFieldStorage::DateTime:
                text += QStringLiteral("CAST(CAST(? AS VARCHAR(32)) AS TIMESTAMP)");
                break;
            case TFieldStorage::Time:
                text += QStringLiteral("CAST(CAST(? AS VARCHAR(32)) AS TIME)");
                break;
            default:
                text += c;
                break;
            }
        }
        return text;
    }

    // At most 1,500 values in an IN list and 64 KB of statement text, where a key condition with
    // its casts may take some 80 characters: 500 values. Each branch of a compound SELECT is a
    // context of its own and a statement takes at most 255: 200 branches, and 200 terms of an OR.
    // No multi-row VALUES in Firebird 3.
    TKindLimits Limits() const override { return {500, 200, 200, false}; }
};

} // namespace

const TKind& FirebirdKind() {
    static const TFirebirdKind kind;
    return kind;
}

} // namespace kolvane::server
