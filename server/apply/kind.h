#pragma once

#include "common/dataset/dataset.h"
#include "common/u_ParamsDB/u_ParamsDB.h"
#include "server/apply/packet_sql.h"

#include <QSqlDatabase>
#include <QString>
#include <QVariant>

#include <vector>

namespace kolvane::server {

// Which rows' text keys the destination's collation could hold equal to a different text, beyond
// what the chunking folds itself (letter case, accents, blanks): such a row takes a chunk of its own.
enum class TTextKeysAlone {
    None,          // bytes compare (SQLite, a deterministic PostgreSQL collation)
    NotPlainAscii, // collations equate texts outside printable ASCII ('ß' = 's', one emoji = another)
    All,           // a nondeterministic collation equates plain texts too ('a-b' = 'ab')
};

// The statement limits of a kind that bound its chunks (ChunkPlan tells how).
struct TKindLimits {
    // Values one statement may carry; 0: the kind takes no chunked statements at all.
    int MaxValues = 0;
    // Branches of one compound SELECT (UNION ALL); 0: no bound below the plan's own.
    int MaxSelects = 0;
    // Terms of one OR or IN list; 0: no bound below the plan's own.
    int MaxTerms = 0;
    // Whether INSERT takes several rows of VALUES.
    bool MultiRowValues = false;
};

// What the packet application must know of one destination kind: how it binds a value, what it
// cannot store, how its statements cast parameters, what its collations may equate, and its
// statement limits. One implementation per kind (kind_pg.cpp, kind_sqlite.cpp, kind_firebird.cpp,
// kind_mysql.cpp; SQL Server's in kind.cpp), so no other file asks which kind it works for.
class TKind {
public:
    virtual ~TKind() = default;

    // Begins a transaction on aDb (committed and rolled back through Qt); raises the database's
    // message when it cannot. Default: the driver's own.
    virtual void Begin(QSqlDatabase& aDb) const;

    // A date-time (aTime false) or time value typed for binding: its clock time to the
    // microsecond, as far as the destination holds it, never shifted by a time zone and never
    // rounded. aValue is valid. Default: Qt's types, which the drivers bind to the millisecond,
    // and text when there is more.
    virtual QVariant BindTemporal(const TMicroDateTime& aValue, bool aTime) const;
    // A non-null value of another storage, typed for binding, as the kind needs it (default:
    // unchanged).
    virtual QVariant BindOther(QVariant aValue) const { return aValue; }
    // Why the destination would store aValue (bound, non-null, of a field of aStorage) as
    // something else; empty when it stores it exactly.
    virtual QString NotStorable(TFieldStorage aStorage, const QVariant& aValue) const;
    // aPositional with each "?" cast as the kind needs for a parameter of that storage, in order
    // (aStorages repeats for multi-row statements; None: not cast). Default: unchanged.
    virtual QString CastParams(const QString& aPositional, const std::vector<TFieldStorage>& aStorages) const;
    // What a chunk must keep apart for aTable's key columns on aDb. Asked outside any transaction.
    virtual TTextKeysAlone TextKeysAlone(const QSqlDatabase& aDb, const TTableDescriptor& aTable) const;
    virtual TKindLimits Limits() const = 0;
};

// The knowledge of aKind (Firebird's for InterBase).
const TKind& KindOf(TTipoSgdb aKind);

const TKind& PgKind();
const TKind& SqliteKind();
const TKind& FirebirdKind();
const TKind& MysqlKind();
const TKind& MssqlKind();

} // namespace kolvane::server
