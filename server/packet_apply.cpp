#include "server/packet_apply.h"

#include "common/core/Exception.h"
#include "common/database/sql_names.h"
#include "common/database/u_DbConnection.h"
#include "common/dataset/dataset.h"

#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>

#include <dlfcn.h>
#include <libpq-fe.h>
#include <sqlite3.h>

#include <QLocale>

#include <algorithm>
#include <bit>
#include <cmath>
#include <map>
#include <memory>
#include <type_traits>
#include <unordered_set>
#include <vector>

namespace kolvane::server {

namespace {

// A date-time or time in the current row, typed for binding: its clock time to the microsecond,
// as far as the destination holds it, never shifted by a time zone and never rounded.
QVariant BindTemporal(const TField& aField, TTipoSgdb aKind) {
    const bool time = aField.Storage() == TFieldStorage::Time;
    const TMicroDateTime value = aField.AsMicroDateTime();
    if (!value.IsValid())
        return time ? QVariant(QMetaType::fromType<QTime>()) : QVariant(QMetaType::fromType<QDateTime>());
    const auto text = [&](int aDigits) {
        return QVariant(time ? FormatTimeDigits(value.Time(), aDigits)
                             : FormatDateTimeDigits(value, aDigits));
    };
    const auto qt = [&] { return time ? QVariant(value.Time().ToTime()) : QVariant(value.ToDateTime()); };
    switch (aKind) {
    case tpPG:
        // The PostgreSQL driver would send a QDateTime as a UTC instant (shifted by the
        // session's time zone on the way into a timestamp column): the clock time goes as text.
        // A date-time comes as its UTC clock time, so it says so: a timestamptz column takes the
        // same instant whatever the session's time zone, and a timestamp or date column ignores
        // the zone and keeps the clock time.
        return time ? text(6) : QVariant(FormatDateTimeDigits(value, 6) + QStringLiteral("+00"));
    case tpSQLite:
        // Stored as the text given: milliseconds as ever, six digits when there are microseconds.
        return text(value.WholeMsecs() ? 3 : 6);
    case tpFB:
    case tpIB:
        // Firebird keeps 100 µs units, but its driver binds milliseconds: the value goes as text
        // that the statement casts to its type (see CastTextParams).
        return text(4);
    default:
        // The MySQL driver binds Qt's types to the millisecond; anything finer goes as text.
        return value.WholeMsecs() ? qt() : text(6);
    }
}

// Value of aField in the current row, typed for binding. A NULL stays a typed null.
QVariant BindValue(const TField& aField, TTipoSgdb aKind) {
    if (aField.Storage() == TFieldStorage::DataSet)
        throw Exception(
            QStringLiteral("Field '%1' holds a nested dataset, which cannot be written to a table")
                .arg(aField.FieldName()));
    if (aField.Storage() == TFieldStorage::DateTime || aField.Storage() == TFieldStorage::Time)
        return BindTemporal(aField, aKind);
    QVariant value = aField.AsVariant();
    // Drivers bind a null QByteArray or QString as NULL even inside a value that is not
    // NULL: an empty BLOB or text goes as an empty, non-null one.
    if (aField.Storage() == TFieldStorage::Bytes && !value.isNull() && value.toByteArray().isNull())
        return QVariant(QByteArray("", 0));
    if (aField.Storage() == TFieldStorage::String && !value.isNull() && value.toString().isNull())
        return QVariant(QStringLiteral(""));
    // PostgreSQL's double precision holds -0, but both ways of binding a double write it "0": the
    // value goes as its text.
    if (aKind == tpPG && value.metaType().id() == QMetaType::Double && value.toDouble() == 0 &&
        std::signbit(value.toDouble()))
        return QVariant(QStringLiteral("-0"));
    return value;
}

// Rolls the transaction back unless it was committed.
class TTransaction {
public:
    explicit TTransaction(QSqlDatabase aDb) : FDb(std::move(aDb)) {
        if (!FDb.transaction())
            RaiseSqlError(FDb.lastError());
        FActive = true;
    }
    ~TTransaction() { Rollback(); }
    TTransaction(const TTransaction&) = delete;
    TTransaction& operator=(const TTransaction&) = delete;

    void Commit() {
        FActive = false; // a failed commit is not retried; the connection closes with the session
        if (!FDb.commit())
            RaiseSqlError(FDb.lastError());
    }
    void Rollback() {
        if (FActive)
            FDb.rollback();
        FActive = false;
    }

private:
    QSqlDatabase FDb;
    bool FActive = false;
};

// ---- the packet's values ------------------------------------------------------------------------

// The packet's rows from FOffset on, read as they are asked for. Requests only move forward, so
// rows before the one asked for are dropped; a packet that came whole is left as it is.
class TRowWindow {
public:
    explicit TRowWindow(IPacketRows& aSource)
        : FSource(aSource), FRows(aSource.Rows()), FWhole(aSource.Whole()) {}

    TMemTable& Rows() const { return FRows; }

    // Makes rows [aFirst, aFirst + aCount) (0-based, of the packet) present and the first current.
    void Load(int aFirst, int aCount) {
        if (!FWhole && aFirst + aCount > FOffset + FRows.RecordCount()) {
            Drop(aFirst);
            constexpr int kReadAhead = 64; // fewer calls into the reader row by row
            FSource.ReadRows(std::max(aFirst + aCount - (FOffset + FRows.RecordCount()), kReadAhead));
            if (aFirst + aCount > FOffset + FRows.RecordCount())
                throw Exception(QStringLiteral("The packet ended before its last row"));
        }
        FRows.SetRecNo(aFirst - FOffset + 1);
    }

private:
    // Keeps only the rows from aFirst on.
    void Drop(int aFirst) {
        const int drop = std::min(aFirst - FOffset, FRows.RecordCount());
        if (drop <= 0)
            return;
        const int keep = FRows.RecordCount() - drop;
        const int columns = FRows.FieldCount();
        std::vector<QVariant> kept;
        kept.reserve(size_t(keep) * size_t(columns));
        for (int r = drop; r < drop + keep; ++r)
            for (int c = 0; c < columns; ++c)
                kept.push_back(FRows.RecordValue(r, c));
        FRows.EmptyDataSet();
        std::vector<QVariant> row(static_cast<size_t>(columns));
        for (int r = 0; r < keep; ++r) {
            std::move(kept.begin() + r * columns, kept.begin() + (r + 1) * columns, row.begin());
            FRows.AppendRecordValues(row);
        }
        FOffset += drop;
    }

    IPacketRows& FSource;
    TMemTable& FRows;
    const bool FWhole;
    int FOffset = 0;
};

// The packet columns the statements use, resolved by name before anything runs (a missing
// column fails with the field-not-found error), and their bound values row by row.
class TPacketValues {
public:
    // aKeysOnly: the key columns alone, for deletes (the descriptor's fields are not resolved).
    TPacketValues(const TTableDescriptor& aTable, TRowWindow& aWindow, TTipoSgdb aKind,
                  bool aKeysOnly = false)
        : FWindow(aWindow), FKind(aKind), FTableName(aTable.TableName), FKeysOnly(aKeysOnly) {
        TMemTable& aRows = aWindow.Rows();
        // Same order of resolution as the statements' parameters: lookup, update (an insert binds
        // the keys, then the fields).
        for (const QString& name : aTable.Pks)
            FKeys.push_back(&aRows.FieldByName(ResultColumnName(name)));
        if (aKeysOnly)
            return;
        for (const QString& name : aTable.Fields)
            FFields.push_back(&aRows.FieldByName(ResultColumnName(name)));
    }

    // The bound value of aField in the current row. A value the destination would store as
    // something else refuses the packet instead: PostgreSQL cannot hold the NUL character in text
    // (it would keep what comes before it), and SQLite stores a NaN as NULL.
    QVariant Storable(const TField& aField) const {
        QVariant value = BindValue(aField, FKind);
        if (value.isNull())
            return value;
        if (FKind == tpPG && aField.Storage() == TFieldStorage::String && value.toString().contains(QChar(0)))
            RaiseNotStorable(QStringLiteral("Text with a NUL character cannot be stored in PostgreSQL"),
                             aField);
        if (FKind == tpSQLite && value.metaType().id() == QMetaType::Double && std::isnan(value.toDouble()))
            RaiseNotStorable(QStringLiteral("NaN cannot be stored in SQLite"), aField);
        return value;
    }

    [[noreturn]] void RaiseNotStorable(const QString& aWhat, const TField& aField) const {
        QStringList key;
        for (const TField* k : FKeys)
            key << k->FieldName().toLower() + u'=' + (k->IsNull() ? QStringLiteral("NULL") : k->AsString());
        throw Exception(
            QStringLiteral("%1: table %2, column %3, key %4")
                .arg(aWhat, FTableName, aField.FieldName().toLower(), key.join(QStringLiteral(", "))));
    }

    // Loads the bound values of rows [aFirst, aFirst + aCount) (0-based).
    void Load(int aFirst, int aCount) {
        FFirst = aFirst;
        FKeyValues.clear();
        FFieldValues.clear();
        FInsertValues.clear();
        FWindow.Load(aFirst, aCount);
        for (int r = 0; r < aCount; ++r) {
            if (r > 0)
                FWindow.Rows().Next();
            for (TField* f : FKeys)
                FKeyValues.push_back(Storable(*f));
            for (TField* f : FFields)
                FFieldValues.push_back(Storable(*f));
            if (FKeysOnly)
                continue;
            for (TField* f : FKeys)
                FInsertValues.push_back(BindValue(*f, FKind));
            for (TField* f : FFields)
                FInsertValues.push_back(BindValue(*f, FKind));
        }
    }

    // The storage of each parameter (update: fields then keys; insert: keys then fields; lookup:
    // keys). A key compares as it is bound, except a date-time or time, which is cast to its type.
    std::vector<TFieldStorage> UpdateStorages() const {
        std::vector<TFieldStorage> storages = Storages({&FFields});
        const std::vector<TFieldStorage> keys = KeyStorages();
        storages.insert(storages.end(), keys.begin(), keys.end());
        return storages;
    }
    std::vector<TFieldStorage> KeyStorages() const {
        std::vector<TFieldStorage> storages = Storages({&FKeys});
        for (TFieldStorage& s : storages)
            if (s != TFieldStorage::DateTime && s != TFieldStorage::Time)
                s = TFieldStorage::None;
        return storages;
    }
    std::vector<TFieldStorage> InsertStorages() const { return Storages({&FKeys, &FFields}); }

    // Most rows loaded at once: a chunk's values (a few copies of each) stay small beside even a
    // packet of NULLs, whose cells take one byte each on the wire.
    int MaxLoadRows() const {
        constexpr int kCells = 8192;
        return std::max(1, kCells / std::max({1, InsertWidth(), KeyCount()}));
    }

    int KeyCount() const { return int(FKeys.size()); }
    int FieldCount() const { return int(FFields.size()); }
    int InsertWidth() const { return FKeysOnly ? 0 : int(FKeys.size() + FFields.size()); }

    // Values of row aRow (absolute, 0-based, loaded).
    const QVariant& Key(int aRow, int aIndex) const { return FKeyValues[Index(aRow, KeyCount(), aIndex)]; }
    const QVariant& Field(int aRow, int aIndex) const {
        return FFieldValues[Index(aRow, FieldCount(), aIndex)];
    }
    const QVariant& Insert(int aRow, int aIndex) const {
        return FInsertValues[Index(aRow, InsertWidth(), aIndex)];
    }

    bool KeyHasNull(int aRow) const {
        for (int k = 0; k < KeyCount(); ++k)
            if (Key(aRow, k).isNull())
                return true;
        return false;
    }

    // Which rows' text keys the destination's collation could hold equal to a different text, beyond
    // what CoarseKey folds: such a row takes a chunk of its own.
    enum class TTextKeysAlone {
        None,          // bytes compare (SQLite, a deterministic PostgreSQL collation)
        NotPlainAscii, // collations equate texts outside printable ASCII ('ß' = 's', one emoji = another)
        All,           // a nondeterministic collation equates plain texts too ('a-b' = 'ab')
    };
    void SetTextKeysAlone(TTextKeysAlone aAlone) { FTextKeysAlone = aAlone; }

    bool KeyAlone(int aRow) const {
        if (FTextKeysAlone == TTextKeysAlone::None)
            return false;
        for (int k = 0; k < KeyCount(); ++k) {
            const QVariant& v = Key(aRow, k);
            if (v.metaType().id() != QMetaType::QString || v.isNull())
                continue;
            if (FTextKeysAlone == TTextKeysAlone::All)
                return true;
            const QString text = v.toString();
            if (std::any_of(text.cbegin(), text.cend(), [](QChar c) { return c < u' ' || c > u'~'; }))
                return true;
        }
        return false;
    }

    // A text equal for any two keys the database could find equal (letter case, accents and
    // trailing blanks set aside, numbers by value), so rows whose keys may meet the same table
    // row never share a chunk. Different keys may share a text too: that only ends a chunk early.
    QString CoarseKey(int aRow) const {
        QString text;
        for (int k = 0; k < KeyCount(); ++k) {
            const QVariant& v = Key(aRow, k);
            switch (v.metaType().id()) {
            case QMetaType::Int:
            case QMetaType::UInt:
            case QMetaType::LongLong:
            case QMetaType::ULongLong:
            case QMetaType::Double:
            case QMetaType::Bool:
                text += QString::number(v.toDouble(), 'g', 12);
                break;
            case QMetaType::QString: {
                bool number = false;
                const double d = v.toString().trimmed().toDouble(&number);
                if (number) {
                    text += QString::number(d, 'g', 12);
                    break;
                }
                QString folded = v.toString().normalized(QString::NormalizationForm_KD).toCaseFolded();
                folded.removeIf(
                    [](QChar c) { return c.category() == QChar::Mark_NonSpacing || c.isSpace(); });
                text += folded;
                break;
            }
            case QMetaType::QByteArray:
                text += QString::fromLatin1(v.toByteArray().toHex());
                break;
            default:
                text += v.toString();
                break;
            }
            text += QChar(0x1F);
        }
        return text;
    }

private:
    static std::vector<TFieldStorage> Storages(std::initializer_list<const std::vector<TField*>*> aLists) {
        std::vector<TFieldStorage> result;
        for (const auto* list : aLists)
            for (const TField* f : *list)
                result.push_back(f->Storage());
        return result;
    }

    size_t Index(int aRow, int aWidth, int aIndex) const {
        return size_t(aRow - FFirst) * size_t(aWidth) + size_t(aIndex);
    }

    TRowWindow& FWindow;
    TTipoSgdb FKind;
    QString FTableName;
    bool FKeysOnly;
    std::vector<TField*> FKeys, FFields;
    int FFirst = 0;
    std::vector<QVariant> FKeyValues, FFieldValues, FInsertValues;
    TTextKeysAlone FTextKeysAlone = TTextKeysAlone::NotPlainAscii;
};

// ---- the reference: one statement per step ---------------------------------------------------------

// A statement prepared once (again after aPerPrepare executions when that is not 0) and executed
// with the values given.
class TStatement {
public:
    TStatement(const QSqlDatabase& aDb, QString aSql, int aPerPrepare)
        : FQuery(aDb), FSql(std::move(aSql)), FPerPrepare(aPerPrepare) {
        FQuery.setForwardOnly(true);
    }

    QSqlQuery& Exec(const std::vector<const QVariant*>& aValues) {
        if (!FPrepared || (FPerPrepare > 0 && FExecutions == FPerPrepare)) {
            if (!FQuery.prepare(FSql))
                RaiseSqlError(FQuery.lastError());
            FPrepared = true;
            FExecutions = 0;
        }
        ++FExecutions;
        for (size_t i = 0; i < aValues.size(); ++i)
            FQuery.bindValue(int(i), *aValues[i]);
        // The Firebird driver can report success for an error raised while
        // committing the statement's work: lastError() tells.
        if (!FQuery.exec() || FQuery.lastError().isValid())
            RaiseSqlError(FQuery.lastError());
        return FQuery;
    }

private:
    QSqlQuery FQuery;
    QString FSql;
    int FPerPrepare = 0;
    int FExecutions = 0;
    bool FPrepared = false;
};

// The Firebird driver binds a decimal through a double (about 15 significant digits) and a
// date-time or time to the millisecond. Bound as text and cast there, the database converts the
// exact text itself; a date-time or time is cast on to its type, which the column then converts
// as from any date-time (a DATE column takes the date part) and a key compares as a date-time.
// A decimal key is not cast: compared with a text it could be compared as a text. aStorages: per
// parameter, in order (repeated for multi-row statements); None: not cast.
QString CastTextParams(TTipoSgdb aKind, const QString& aPositional,
                       const std::vector<TFieldStorage>& aStorages) {
    if ((aKind != tpFB && aKind != tpIB) || aStorages.empty())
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

class TWriter {
public:
    TWriter(const QSqlDatabase& aDb, TTipoSgdb aKind, const TTableDescriptor& aTable, TPacketValues& aValues,
            int aPerPrepare)
        : FDb(aDb), FKind(aKind), FTable(aTable), FValues(aValues), FPerPrepare(aPerPrepare),
          FUpdate(aDb, UpdateText(aKind, aTable, aValues), aPerPrepare),
          FInsert(aDb,
                  CastTextParams(aKind, getInsertSQL(aKind, aTable).Positional, aValues.InsertStorages()),
                  aPerPrepare) {}

    void Update(int aRow) {
        std::vector<const QVariant*> values;
        for (int f = 0; f < FValues.FieldCount(); ++f)
            values.push_back(&FValues.Field(aRow, f));
        for (int k = 0; k < FValues.KeyCount(); ++k)
            values.push_back(&FValues.Key(aRow, k));
        FUpdate.Exec(values);
    }

    void Insert(int aRow) {
        std::vector<const QVariant*> values;
        for (int c = 0; c < FValues.InsertWidth(); ++c)
            values.push_back(&FValues.Insert(aRow, c));
        FInsert.Exec(values);
    }

    // Rows [aFirst, aFirst + aCount) inserted with as few statements as aChunk rows each allows.
    // A rest smaller than a chunk goes in statements of power-of-two sizes, so a packet prepares a
    // few statement texts only, whatever its runs of inserts.
    void InsertMany(int aFirst, int aCount, int aChunk) {
        while (aCount > 0) {
            int n = std::min(aCount, aChunk);
            if (n < aChunk)
                n = int(std::bit_floor(unsigned(n)));
            if (n == 1) {
                Insert(aFirst);
            } else {
                std::unique_ptr<TStatement>& statement = FMulti[n];
                if (!statement)
                    statement = std::make_unique<TStatement>(
                        FDb,
                        CastTextParams(FKind, getInsertChunkSQL(FKind, FTable, n).Positional,
                                       FValues.InsertStorages()),
                        FPerPrepare);
                std::vector<const QVariant*> values;
                values.reserve(size_t(n) * size_t(FValues.InsertWidth()));
                for (int r = aFirst; r < aFirst + n; ++r)
                    for (int c = 0; c < FValues.InsertWidth(); ++c)
                        values.push_back(&FValues.Insert(r, c));
                statement->Exec(values);
            }
            aFirst += n;
            aCount -= n;
        }
    }

private:
    static QString UpdateText(TTipoSgdb aKind, const TTableDescriptor& aTable, const TPacketValues& aValues) {
        return CastTextParams(aKind, getUpdateSQL(aKind, aTable).Positional, aValues.UpdateStorages());
    }

    QSqlDatabase FDb;
    TTipoSgdb FKind;
    const TTableDescriptor& FTable;
    TPacketValues& FValues;
    int FPerPrepare;
    TStatement FUpdate;
    TStatement FInsert;
    std::map<int, std::unique_ptr<TStatement>> FMulti;
};

// Runs aWork; on failure rolls the transaction back while aWork's statements still exist:
// PostgreSQL frees a prepared statement only outside a failed transaction.
template <typename F> void RollingBack(TTransaction& aTransaction, F&& aWork) {
    try {
        aWork();
    } catch (...) {
        aTransaction.Rollback();
        throw;
    }
}

void ApplyPerRow(TTransaction& aTransaction, const QSqlDatabase& aDb, TTipoSgdb aKind,
                 const TTableDescriptor& aTable, TPacketValues& aValues, int aRows, int aPerPrepare) {
    TStatement lookup(aDb,
                      CastTextParams(aKind, getLookupSQL(aKind, aTable).Positional, aValues.KeyStorages()),
                      aPerPrepare);
    TWriter writer(aDb, aKind, aTable, aValues, aPerPrepare);
    // The lookup runs inside the transaction, so a key repeated in the packet
    // finds the row its first occurrence inserted.
    RollingBack(aTransaction, [&] {
        for (int r = 0; r < aRows; ++r) {
            aValues.Load(r, 1);
            std::vector<const QVariant*> keys;
            for (int k = 0; k < aValues.KeyCount(); ++k)
                keys.push_back(&aValues.Key(r, k));
            QSqlQuery& query = lookup.Exec(keys);
            const bool found = query.next();
            if (!found && query.lastError().isValid())
                RaiseSqlError(query.lastError());
            // Release the result so the statement can run again and the transaction can commit.
            query.finish();
            if (found)
                writer.Update(r);
            else
                writer.Insert(r);
        }
    });
}

// ---- set-based --------------------------------------------------------------------------------

// Splits the packet into chunks of at most aMax rows in which no two rows' keys could find the
// same table row: within a chunk every lookup can run before any write and still see what the
// per-row order would have shown it. A row whose text key the collation could equate with
// another text beyond what CoarseKey folds goes alone. Calls aChunk(first, count) for each, in
// order.
template <typename F> void ForEachChunk(TPacketValues& aValues, int aRows, int aMax, F&& aChunk) {
    const int max = std::min(aMax, aValues.MaxLoadRows());
    int first = 0;
    while (first < aRows) {
        // Rows are loaded a window at a time and the window is cut into chunks, so chunks that
        // end early (a repeated or lone key) do not load the same rows again.
        const int end = first + std::min(max, aRows - first);
        aValues.Load(first, end - first);
        while (first < end) {
            std::unordered_set<QString> seen;
            int count = 0;
            for (; first + count < end; ++count) {
                const int r = first + count;
                if (aValues.KeyHasNull(r))
                    continue; // finds nothing and can be found by nothing
                if (aValues.KeyAlone(r)) {
                    if (count == 0)
                        count = 1;
                    break;
                }
                if (!seen.insert(aValues.CoarseKey(r)).second)
                    break;
            }
            aChunk(first, count);
            first += count;
        }
    }
}

void ApplySetBasedQt(TTransaction& aTransaction, const QSqlDatabase& aDb, TTipoSgdb aKind,
                     const TTableDescriptor& aTable, TPacketValues& aValues, int aRows, int aPerPrepare) {
    const int lookupRows = LookupChunkRows(aKind, aValues.KeyCount());
    const int insertRows = InsertChunkRows(aKind, aValues.InsertWidth());
    TWriter writer(aDb, aKind, aTable, aValues, aPerPrepare);
    std::map<int, std::unique_ptr<TStatement>> lookups;
    std::vector<char> found;
    RollingBack(aTransaction, [&] {
        ForEachChunk(aValues, aRows, lookupRows, [&](int aFirst, int aCount) {
            // One lookup for the chunk's rows whose keys have no NULL part.
            std::vector<int> asked;
            for (int r = aFirst; r < aFirst + aCount; ++r)
                if (!aValues.KeyHasNull(r))
                    asked.push_back(r);
            found.assign(size_t(aCount), 0);
            if (!asked.empty()) {
                // Statements of a few sizes only (powers of two up to the chunk size), each prepared
                // once per packet; the rows missing from a size repeat the last row's keys, and the
                // positions they answer with are ignored.
                const int size = std::min(lookupRows, int(std::bit_ceil(unsigned(asked.size()))));
                std::unique_ptr<TStatement>& lookup = lookups[size];
                if (!lookup)
                    lookup = std::make_unique<TStatement>(
                        aDb,
                        CastTextParams(aKind, getLookupChunkSQL(aKind, aTable, size).Positional,
                                       aValues.KeyStorages()),
                        aPerPrepare);
                std::vector<const QVariant*> keys;
                for (int i = 0; i < size; ++i)
                    for (int k = 0; k < aValues.KeyCount(); ++k)
                        keys.push_back(&aValues.Key(asked[size_t(std::min(i, int(asked.size()) - 1))], k));
                QSqlQuery& query = lookup->Exec(keys);
                while (query.next()) {
                    const int position = query.value(0).toInt();
                    if (position >= 0 && position < int(asked.size()))
                        found[size_t(asked[size_t(position)] - aFirst)] = 1;
                }
                if (query.lastError().isValid())
                    RaiseSqlError(query.lastError());
                query.finish();
            }
            // Writes in packet order; consecutive inserts go together.
            int r = aFirst;
            while (r < aFirst + aCount) {
                if (found[size_t(r - aFirst)]) {
                    writer.Update(r++);
                    continue;
                }
                int end = r;
                while (end < aFirst + aCount && !found[size_t(end - aFirst)])
                    ++end;
                writer.InsertMany(r, end - r, insertRows);
                r = end;
            }
        });
    });
}

// ---- functions of the driver's own client library ------------------------------------------------

// A table of functions taken from the copy of a client library that the Qt driver loaded (found by
// its SONAME), so they act on the driver's own connection objects: aFill(table, get) calls
// get(member, symbol) for each member. nullptr when the library is not loaded or lacks one of them.
// The handle stays open: the driver keeps the library loaded anyway.
template <typename TTable, typename FFill>
const TTable* LoadedLibraryFunctions(const char* aSoname, FFill aFill) {
    void* lib = dlopen(aSoname, RTLD_NOW | RTLD_NOLOAD);
    if (!lib)
        return nullptr;
    static TTable table;
    bool complete = true;
    const auto get = [&](auto& aFunction, const char* aName) {
        aFunction = reinterpret_cast<std::remove_reference_t<decltype(aFunction)>>(dlsym(lib, aName));
        complete = complete && aFunction;
    };
    aFill(table, get);
    return complete ? &table : nullptr;
}

// ---- PostgreSQL: every statement of a chunk pipelined ------------------------------------------

// libpq's functions, from the PostgreSQL driver's copy; Pq() is nullptr when it is not loaded or
// lacks pipeline mode.
struct TPq {
    decltype(&::PQprepare) prepare;
    decltype(&::PQexec) exec;
    decltype(&::PQclear) clear;
    decltype(&::PQresultStatus) resultStatus;
    decltype(&::PQresultErrorMessage) resultErrorMessage;
    decltype(&::PQerrorMessage) errorMessage;
    decltype(&::PQenterPipelineMode) enterPipelineMode;
    decltype(&::PQexitPipelineMode) exitPipelineMode;
    decltype(&::PQpipelineStatus) pipelineStatus;
    decltype(&::PQpipelineSync) pipelineSync;
    decltype(&::PQsendQueryPrepared) sendQueryPrepared;
    decltype(&::PQgetResult) getResult;
    decltype(&::PQntuples) ntuples;
    decltype(&::PQstatus) status;
};

const TPq* Pq() {
    static const TPq* const pq = LoadedLibraryFunctions<TPq>("libpq.so.5", [](TPq& table, const auto& get) {
        get(table.prepare, "PQprepare");
        get(table.exec, "PQexec");
        get(table.clear, "PQclear");
        get(table.resultStatus, "PQresultStatus");
        get(table.resultErrorMessage, "PQresultErrorMessage");
        get(table.errorMessage, "PQerrorMessage");
        get(table.enterPipelineMode, "PQenterPipelineMode");
        get(table.exitPipelineMode, "PQexitPipelineMode");
        get(table.pipelineStatus, "PQpipelineStatus");
        get(table.pipelineSync, "PQpipelineSync");
        get(table.sendQueryPrepared, "PQsendQueryPrepared");
        get(table.getResult, "PQgetResult");
        get(table.ntuples, "PQntuples");
        get(table.status, "PQstatus");
    });
    return pq;
}

struct TPgResult {
    explicit TPgResult(PGresult* aResult) : Result(aResult) {}
    ~TPgResult() { Pq()->clear(Result); }
    TPgResult(const TPgResult&) = delete;
    TPgResult& operator=(const TPgResult&) = delete;
    PGresult* Result;
};

QString PgMessage(PGconn* aConn, PGresult* aResult) {
    QString text =
        QString::fromUtf8(aResult ? Pq()->resultErrorMessage(aResult) : Pq()->errorMessage(aConn)).trimmed();
    return text.isEmpty() ? QStringLiteral("Unknown database error") : text;
}

// "$1, $2 ..." in place of each "?" (the names in the text are validated identifiers: no "?").
QByteArray PgStatement(const QString& aPositional) {
    QString text;
    int n = 0;
    for (QChar c : aPositional) {
        if (c == u'?')
            text += u'$' + QString::number(++n);
        else
            text += c;
    }
    return text.toUtf8();
}

// A parameter in libpq's form: text in PostgreSQL's input syntax, bytes in binary form.
struct TPgParam {
    QByteArray Data;
    bool Null = false;
    bool Binary = false;
};

TPgParam PgParam(const QVariant& aValue) {
    TPgParam p;
    if (aValue.isNull()) {
        p.Null = true;
        return p;
    }
    switch (aValue.metaType().id()) {
    case QMetaType::Bool:
        p.Data = aValue.toBool() ? "t" : "f";
        break;
    case QMetaType::Double: {
        const double d = aValue.toDouble();
        if (std::isnan(d))
            p.Data = "NaN";
        else if (std::isinf(d))
            p.Data = d > 0 ? "Infinity" : "-Infinity";
        else
            p.Data = QString::number(d, 'g', QLocale::FloatingPointShortest).toLatin1();
        break;
    }
    case QMetaType::QByteArray:
        p.Data = aValue.toByteArray();
        p.Binary = true;
        break;
    case QMetaType::QDate:
        p.Data = aValue.toDate().toString(Qt::ISODate).toLatin1();
        break;
    case QMetaType::QTime:
        p.Data = aValue.toTime().toString(QStringLiteral("HH:mm:ss.zzz")).toLatin1();
        break;
    default:
        p.Data = aValue.toString().toUtf8();
        break;
    }
    return p;
}

class TPgPipeline {
public:
    explicit TPgPipeline(PGconn* aConn) : FConn(aConn) {}
    ~TPgPipeline() {
        if (Pq()->pipelineStatus(FConn) != PQ_PIPELINE_OFF) {
            // Left by a failure while sending: drain it so the connection can roll back.
            Pq()->pipelineSync(FConn);
            DrainToSync();
            Pq()->exitPipelineMode(FConn);
        }
        for (const QByteArray& name : FPrepared) {
            PGresult* r = Pq()->exec(FConn, ("DEALLOCATE " + name).constData());
            Pq()->clear(r);
        }
    }
    TPgPipeline(const TPgPipeline&) = delete;
    TPgPipeline& operator=(const TPgPipeline&) = delete;

    QByteArray Prepare(const QString& aPositional, int aParams) {
        const QByteArray name = "kolvane_apply_" + QByteArray::number(FPrepared.size());
        TPgResult r(
            Pq()->prepare(FConn, name.constData(), PgStatement(aPositional).constData(), aParams, nullptr));
        if (Pq()->resultStatus(r.Result) != PGRES_COMMAND_OK)
            throw Exception(PgMessage(FConn, r.Result));
        FPrepared.push_back(name);
        return name;
    }

    void Begin() {
        if (Pq()->enterPipelineMode(FConn) != 1)
            throw Exception(PgMessage(FConn, nullptr));
        FQueued = 0;
    }

    void Send(const QByteArray& aName, const std::vector<const QVariant*>& aValues) {
        FParams.clear();
        for (const QVariant* v : aValues)
            FParams.push_back(PgParam(*v));
        FPointers.clear();
        FLengths.clear();
        FFormats.clear();
        for (const TPgParam& p : FParams) {
            FPointers.push_back(p.Null ? nullptr : p.Data.constData());
            FLengths.push_back(int(p.Data.size()));
            FFormats.push_back(p.Binary ? 1 : 0);
        }
        if (Pq()->sendQueryPrepared(FConn, aName.constData(), int(FParams.size()), FPointers.data(),
                                    FLengths.data(), FFormats.data(), 0) != 1)
            throw Exception(PgMessage(FConn, nullptr));
        ++FQueued;
    }

    // Sends the sync and reads each queued statement's result in order: aResult(i, result) for
    // a success. The first error is raised once the pipeline is drained.
    template <typename F> void Finish(F&& aResult) {
        if (Pq()->pipelineSync(FConn) != 1)
            throw Exception(PgMessage(FConn, nullptr));
        QString error;
        for (int i = 0; i < FQueued; ++i) {
            // Each statement: its result, then a null that ends it.
            PGresult* raw = Pq()->getResult(FConn);
            if (!raw) {
                error = error.isEmpty() ? PgMessage(FConn, nullptr) : error;
                break;
            }
            TPgResult r(raw);
            const ExecStatusType status = Pq()->resultStatus(raw);
            if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) {
                if (error.isEmpty())
                    aResult(i, raw);
            } else if (status == PGRES_PIPELINE_ABORTED) {
                // skipped after an earlier failure
            } else if (error.isEmpty()) {
                error = PgMessage(FConn, raw);
            }
            while (PGresult* rest = Pq()->getResult(FConn))
                Pq()->clear(rest);
        }
        FQueued = 0;
        DrainToSync();
        if (Pq()->exitPipelineMode(FConn) != 1 && error.isEmpty())
            error = PgMessage(FConn, nullptr);
        if (!error.isEmpty())
            throw Exception(error);
    }

private:
    // Reads up to the sync's own result; stops on a broken connection.
    void DrainToSync() {
        for (int empty = 0; empty < FQueued + 2;) {
            PGresult* raw = Pq()->getResult(FConn);
            if (!raw) {
                if (Pq()->status(FConn) == CONNECTION_BAD)
                    return;
                ++empty;
                continue;
            }
            const ExecStatusType status = Pq()->resultStatus(raw);
            Pq()->clear(raw);
            if (status == PGRES_PIPELINE_SYNC)
                return;
        }
    }

    PGconn* FConn;
    std::vector<QByteArray> FPrepared;
    int FQueued = 0;
    std::vector<TPgParam> FParams;
    std::vector<const char*> FPointers;
    std::vector<int> FLengths;
    std::vector<int> FFormats;
};

PGconn* PgConnection(const QSqlDatabase& aDb) {
    const QVariant handle = aDb.driver() ? aDb.driver()->handle() : QVariant();
    // The driver names the type after the structure behind the typedef.
    if (!handle.isValid() ||
        (qstrcmp(handle.typeName(), "PGconn*") != 0 && qstrcmp(handle.typeName(), "pg_conn*") != 0))
        return nullptr;
    return *static_cast<PGconn* const*>(handle.constData());
}

void ApplySetBasedPg(PGconn* aConn, const TTableDescriptor& aTable, TPacketValues& aValues, int aRows) {
    constexpr int kChunk = 500; // a chunk's results stay well inside the socket buffers
    TPgPipeline pipeline(aConn);
    const int keys = aValues.KeyCount();
    const int fields = aValues.FieldCount();
    const int width = aValues.InsertWidth();
    // Existence only: the row itself is not needed, one is enough.
    const QByteArray lookup = pipeline.Prepare(getExistsSQL(tpPG, aTable).Positional, keys);
    // The writes are prepared when a chunk first needs them: a statement the packet never needs
    // never fails it.
    QByteArray update;
    QByteArray insert;
    std::vector<char> found;
    std::vector<const QVariant*> values;
    ForEachChunk(aValues, aRows, kChunk, [&](int aFirst, int aCount) {
        found.assign(size_t(aCount), 0);
        std::vector<int> asked;
        pipeline.Begin();
        for (int r = aFirst; r < aFirst + aCount; ++r) {
            if (aValues.KeyHasNull(r))
                continue;
            values.clear();
            for (int k = 0; k < keys; ++k)
                values.push_back(&aValues.Key(r, k));
            pipeline.Send(lookup, values);
            asked.push_back(r);
        }
        pipeline.Finish([&](int aIndex, PGresult* aResult) {
            if (Pq()->ntuples(aResult) > 0)
                found[size_t(asked[size_t(aIndex)] - aFirst)] = 1;
        });
        const bool updates = std::find(found.begin(), found.end(), 1) != found.end();
        const bool inserts = std::find(found.begin(), found.end(), 0) != found.end();
        if (updates && update.isEmpty())
            update = pipeline.Prepare(getUpdateSQL(tpPG, aTable).Positional, fields + keys);
        if (inserts && insert.isEmpty())
            insert = pipeline.Prepare(getInsertSQL(tpPG, aTable).Positional, width);
        pipeline.Begin();
        for (int r = aFirst; r < aFirst + aCount; ++r) {
            values.clear();
            if (found[size_t(r - aFirst)]) {
                for (int f = 0; f < fields; ++f)
                    values.push_back(&aValues.Field(r, f));
                for (int k = 0; k < keys; ++k)
                    values.push_back(&aValues.Key(r, k));
                pipeline.Send(update, values);
            } else {
                for (int c = 0; c < width; ++c)
                    values.push_back(&aValues.Insert(r, c));
                pipeline.Send(insert, values);
            }
        }
        pipeline.Finish([](int, PGresult*) {});
    });
}

// ---- SQLite: the library's own statements on the driver's connection ----------------------------

// SQLite runs in this process: no round trips to save, but the driver's work per statement and per
// parameter is most of the cost. The per-row algorithm itself, on the library's prepared
// statements, is the best form; values are bound as the driver binds them.
struct TSq {
    decltype(&::sqlite3_prepare_v2) prepare;
    decltype(&::sqlite3_finalize) finalize;
    decltype(&::sqlite3_reset) reset;
    decltype(&::sqlite3_step) step;
    decltype(&::sqlite3_errmsg) errmsg;
    decltype(&::sqlite3_bind_null) bindNull;
    decltype(&::sqlite3_bind_int) bindInt;
    decltype(&::sqlite3_bind_int64) bindInt64;
    decltype(&::sqlite3_bind_double) bindDouble;
    decltype(&::sqlite3_bind_text16) bindText16;
    decltype(&::sqlite3_bind_blob) bindBlob;
};

const TSq* Sq() {
    static const TSq* const sq =
        LoadedLibraryFunctions<TSq>("libsqlite3.so.0", [](TSq& table, const auto& get) {
            get(table.prepare, "sqlite3_prepare_v2");
            get(table.finalize, "sqlite3_finalize");
            get(table.reset, "sqlite3_reset");
            get(table.step, "sqlite3_step");
            get(table.errmsg, "sqlite3_errmsg");
            get(table.bindNull, "sqlite3_bind_null");
            get(table.bindInt, "sqlite3_bind_int");
            get(table.bindInt64, "sqlite3_bind_int64");
            get(table.bindDouble, "sqlite3_bind_double");
            get(table.bindText16, "sqlite3_bind_text16");
            get(table.bindBlob, "sqlite3_bind_blob");
        });
    return sq;
}

sqlite3* SqliteConnection(const QSqlDatabase& aDb) {
    const QVariant handle = aDb.driver() ? aDb.driver()->handle() : QVariant();
    if (!handle.isValid() || qstrcmp(handle.typeName(), "sqlite3*") != 0)
        return nullptr;
    return *static_cast<sqlite3* const*>(handle.constData());
}

class TSqliteStatement {
public:
    // Prepared at its first run: a statement the packet never needs never fails it.
    TSqliteStatement(sqlite3* aDb, QString aSql) : FDb(aDb), FSql(std::move(aSql)) {}
    ~TSqliteStatement() { Sq()->finalize(FStatement); }
    TSqliteStatement(const TSqliteStatement&) = delete;
    TSqliteStatement& operator=(const TSqliteStatement&) = delete;

    // Binds aValues in order and steps once: true when a row came back.
    bool Run(const std::vector<const QVariant*>& aValues) {
        if (!FStatement &&
            Sq()->prepare(FDb, FSql.toUtf8().constData(), -1, &FStatement, nullptr) != SQLITE_OK)
            Fail();
        Sq()->reset(FStatement);
        for (size_t i = 0; i < aValues.size(); ++i)
            Bind(int(i) + 1, *aValues[i]);
        const int rc = Sq()->step(FStatement);
        if (rc != SQLITE_ROW && rc != SQLITE_DONE)
            Fail();
        Sq()->reset(FStatement);
        return rc == SQLITE_ROW;
    }

private:
    [[noreturn]] void Fail() const { throw Exception(QString::fromUtf8(Sq()->errmsg(FDb))); }

    // As the Qt driver binds: its NULL rules, then by the value's type.
    void Bind(int aIndex, const QVariant& aValue) {
        const TSq& sq = *Sq();
        int rc = SQLITE_OK;
        const auto text = [&](const QString& aText) {
            return sq.bindText16(FStatement, aIndex, aText.utf16(), int(aText.size() * sizeof(QChar)),
                                 SQLITE_TRANSIENT);
        };
        bool null = aValue.isNull();
        switch (aValue.typeId()) {
        case QMetaType::QString:
            null = null || static_cast<const QString*>(aValue.constData())->isNull();
            break;
        case QMetaType::QByteArray:
            null = null || static_cast<const QByteArray*>(aValue.constData())->isNull();
            break;
        case QMetaType::QDateTime:
            null = null || !static_cast<const QDateTime*>(aValue.constData())->isValid();
            break;
        case QMetaType::QDate:
            null = null || !static_cast<const QDate*>(aValue.constData())->isValid();
            break;
        case QMetaType::QTime:
            null = null || !static_cast<const QTime*>(aValue.constData())->isValid();
            break;
        default:
            break;
        }
        if (null) {
            rc = sq.bindNull(FStatement, aIndex);
        } else {
            switch (aValue.typeId()) {
            case QMetaType::QByteArray: {
                const QByteArray& bytes = *static_cast<const QByteArray*>(aValue.constData());
                rc = sq.bindBlob(FStatement, aIndex, bytes.constData(), int(bytes.size()), SQLITE_TRANSIENT);
                break;
            }
            case QMetaType::Int:
            case QMetaType::Bool:
                rc = sq.bindInt(FStatement, aIndex, aValue.toInt());
                break;
            case QMetaType::Double:
                rc = sq.bindDouble(FStatement, aIndex, aValue.toDouble());
                break;
            case QMetaType::UInt:
            case QMetaType::LongLong:
                rc = sq.bindInt64(FStatement, aIndex, aValue.toLongLong());
                break;
            case QMetaType::QDateTime:
                rc = text(aValue.toDateTime().toString(Qt::ISODateWithMs));
                break;
            case QMetaType::QTime:
                rc = text(aValue.toTime().toString(u"hh:mm:ss.zzz"));
                break;
            case QMetaType::QString:
                rc = text(*static_cast<const QString*>(aValue.constData()));
                break;
            default:
                rc = text(aValue.toString());
                break;
            }
        }
        if (rc != SQLITE_OK)
            Fail();
    }

    sqlite3* FDb;
    QString FSql;
    sqlite3_stmt* FStatement = nullptr;
};

void ApplySqliteNative(sqlite3* aDb, const TTableDescriptor& aTable, TPacketValues& aValues, int aRows) {
    TSqliteStatement lookup(aDb, getLookupSQL(tpSQLite, aTable).Positional);
    TSqliteStatement update(aDb, getUpdateSQL(tpSQLite, aTable).Positional);
    TSqliteStatement insert(aDb, getInsertSQL(tpSQLite, aTable).Positional);
    const int kBlock = std::min(1000, aValues.MaxLoadRows());
    std::vector<const QVariant*> values;
    for (int first = 0; first < aRows; first += kBlock) {
        const int count = std::min(kBlock, aRows - first);
        aValues.Load(first, count);
        for (int r = first; r < first + count; ++r) {
            values.clear();
            for (int k = 0; k < aValues.KeyCount(); ++k)
                values.push_back(&aValues.Key(r, k));
            if (lookup.Run(values)) {
                values.clear();
                for (int f = 0; f < aValues.FieldCount(); ++f)
                    values.push_back(&aValues.Field(r, f));
                for (int k = 0; k < aValues.KeyCount(); ++k)
                    values.push_back(&aValues.Key(r, k));
                update.Run(values);
            } else {
                values.clear();
                for (int c = 0; c < aValues.InsertWidth(); ++c)
                    values.push_back(&aValues.Insert(r, c));
                insert.Run(values);
            }
        }
    }
}

// ---- deletes ------------------------------------------------------------------------------------

// The rows a DELETE that has just run reports deleted; its statement is then released.
qint64 DeletedRows(QSqlQuery& aQuery) {
    const int rows = aQuery.numRowsAffected();
    aQuery.finish();
    if (rows < 0)
        throw Exception(QStringLiteral("The database did not tell how many rows the delete removed"));
    return rows;
}

// The reference: one DELETE per packet row, in packet order, with the key condition and the key
// binding of the one-row lookup. A key with a NULL part runs too, and finds nothing.
qint64 DeletePerRow(TTransaction& aTransaction, const QSqlDatabase& aDb, TTipoSgdb aKind,
                    const TTableDescriptor& aTable, TPacketValues& aValues, int aRows, int aPerPrepare) {
    TStatement statement(aDb,
                         CastTextParams(aKind, getDeleteSQL(aKind, aTable).Positional, aValues.KeyStorages()),
                         aPerPrepare);
    qint64 deleted = 0;
    RollingBack(aTransaction, [&] {
        std::vector<const QVariant*> keys;
        for (int r = 0; r < aRows; ++r) {
            aValues.Load(r, 1);
            keys.clear();
            for (int k = 0; k < aValues.KeyCount(); ++k)
                keys.push_back(&aValues.Key(r, k));
            deleted += DeletedRows(statement.Exec(keys));
        }
    });
    return deleted;
}

// The same rows deleted a chunk at a time: one DELETE for the keys of a chunk's rows without a NULL
// part. Deletes only remove rows, so the rows a chunk removes are those its rows' one-row deletes
// remove in any order, each counted once: a table row several keys find is deleted by the first.
qint64 DeleteSetBased(TTransaction& aTransaction, const QSqlDatabase& aDb, TTipoSgdb aKind,
                      const TTableDescriptor& aTable, TPacketValues& aValues, int aRows, int aPerPrepare) {
    const int chunk = std::min(DeleteChunkRows(aKind, aValues.KeyCount()), aValues.MaxLoadRows());
    std::map<int, std::unique_ptr<TStatement>> statements;
    qint64 deleted = 0;
    RollingBack(aTransaction, [&] {
        std::vector<int> asked;
        std::vector<const QVariant*> keys;
        for (int first = 0; first < aRows; first += chunk) {
            const int count = std::min(chunk, aRows - first);
            aValues.Load(first, count);
            asked.clear();
            for (int r = first; r < first + count; ++r)
                if (!aValues.KeyHasNull(r))
                    asked.push_back(r);
            if (asked.empty())
                continue;
            // Statements of a few sizes only (powers of two up to the chunk size), each prepared once
            // per packet; the places missing from a size repeat the last row's keys, which deletes
            // nothing more.
            const int size = std::min(chunk, int(std::bit_ceil(unsigned(asked.size()))));
            std::unique_ptr<TStatement>& statement = statements[size];
            if (!statement)
                statement = std::make_unique<TStatement>(
                    aDb,
                    CastTextParams(aKind, getDeleteChunkSQL(aKind, aTable, size).Positional,
                                   aValues.KeyStorages()),
                    aPerPrepare);
            keys.clear();
            for (int i = 0; i < size; ++i)
                for (int k = 0; k < aValues.KeyCount(); ++k)
                    keys.push_back(&aValues.Key(asked[size_t(std::min(i, int(asked.size()) - 1))], k));
            deleted += DeletedRows(statement->Exec(keys));
        }
    });
    return deleted;
}

} // namespace

int DeleteChunkRows(TTipoSgdb aKind, int aKeyColumns) {
    const int keys = std::max(aKeyColumns, 1);
    switch (aKind) {
    case tpSQLite:
        // 32,766 parameters; an OR of 200 terms stays far inside the expression depth of 1,000.
        return std::max(1, std::min(200, 32766 / keys));
    case tpFB:
    case tpIB:
        // Firebird 3 takes at most 1,500 values in an IN list and 64 KB of statement text (a key
        // condition with its casts may take some 80 characters).
        return std::max(1, std::min(200, 500 / keys));
    case tpMySQL:
    case tpPG:
        return std::max(1, std::min(500, 65535 / keys));
    default:
        return 1;
    }
}

int LookupChunkRows(TTipoSgdb aKind, int aKeyColumns) {
    const int keys = std::max(aKeyColumns, 1);
    switch (aKind) {
    case tpSQLite:
        // At most 500 terms in a compound SELECT, 32,766 parameters.
        return std::max(1, std::min(400, 32766 / keys));
    case tpFB:
    case tpIB:
        // Each branch is a context of its own; a statement takes at most 255.
        return 200;
    case tpMySQL:
    case tpPG:
        return std::max(1, std::min(500, 65535 / keys));
    default:
        return 1;
    }
}

int InsertChunkRows(TTipoSgdb aKind, int aColumns) {
    const int width = std::max(aColumns, 1);
    switch (aKind) {
    case tpSQLite:
        return std::max(1, std::min(500, 32766 / width));
    case tpMySQL:
    case tpPG:
        return std::max(1, std::min(500, 65535 / width));
    default:
        // Firebird 3 has no multi-row VALUES.
        return 1;
    }
}

namespace {

// What a chunk must keep apart for the table's key columns on this destination.
TPacketValues::TTextKeysAlone TextKeysAlone(const QSqlDatabase& aDb, TTipoSgdb aKind,
                                            const TTableDescriptor& aTable) {
    using TAlone = TPacketValues::TTextKeysAlone;
    if (aKind == tpSQLite)
        return TAlone::None; // BINARY, NOCASE and RTRIM fold ASCII case and blanks only
    if (aKind != tpPG)
        return TAlone::NotPlainAscii;
    QStringList keys;
    for (const QString& k : aTable.Pks)
        keys << ResultColumnName(k);
    QSqlQuery query(aDb);
    query.setForwardOnly(true);
    query.prepare(
        QStringLiteral("SELECT COUNT(*) FROM pg_attribute a JOIN pg_collation c ON c.oid = a.attcollation "
                       "WHERE a.attrelid = to_regclass(?) AND a.attnum > 0 AND NOT c.collisdeterministic "
                       "AND a.attname = ANY (string_to_array(?, chr(1)))"));
    query.addBindValue(SqlName(tpPG, aTable.TableName));
    query.addBindValue(keys.join(QChar(1))); // no name holds a control character
    // Before version 12 every collation is deterministic (and the column is unknown).
    if (!query.exec() || !query.next())
        return TAlone::None;
    return query.value(0).toLongLong() > 0 ? TAlone::All : TAlone::None;
}

} // namespace

int TWholeRows::RowCount() const {
    return FRows.RecordCount();
}

void ApplyPacket(const QSqlDatabase& aDb, TTipoSgdb aKind, const TTableDescriptor& aTable, TMemTable& aRows,
                 TApplyMode aMode, int aExecutionsPerPrepare, const std::function<void()>& aBeforeCommit) {
    TWholeRows rows(aRows);
    ApplyPacket(aDb, aKind, aTable, rows, aMode, aExecutionsPerPrepare, aBeforeCommit);
}

void ApplyPacket(const QSqlDatabase& aDb, TTipoSgdb aKind, const TTableDescriptor& aTable, IPacketRows& aRows,
                 TApplyMode aMode, int aExecutionsPerPrepare, const std::function<void()>& aBeforeCommit) {
    // Asked before the transaction: a server without nondeterministic collations fails the
    // question, which must not end the packet's transaction.
    const TPacketValues::TTextKeysAlone alone = aMode == TApplyMode::SetBased
                                                    ? TextKeysAlone(aDb, aKind, aTable)
                                                    : TPacketValues::TTextKeysAlone::None;
    TTransaction transaction(aDb);
    // Every parameter is resolved to a packet column before anything runs.
    TRowWindow window(aRows);
    TPacketValues values(aTable, window, aKind);
    values.SetTextKeysAlone(alone);
    const int rows = aRows.RowCount();
    // The pipeline's statements are prepared once per packet, which only a server that keeps
    // them from generic plans can take.
    PGconn* pg = aKind == tpPG && aMode == TApplyMode::SetBased && aExecutionsPerPrepare == 0 && Pq()
                     ? PgConnection(aDb)
                     : nullptr;
    sqlite3* lite =
        aKind == tpSQLite && aMode == TApplyMode::SetBased && Sq() ? SqliteConnection(aDb) : nullptr;
    if (aMode == TApplyMode::PerRow)
        ApplyPerRow(transaction, aDb, aKind, aTable, values, rows, aExecutionsPerPrepare);
    else if (lite)
        ApplySqliteNative(lite, aTable, values, rows);
    else if (pg)
        ApplySetBasedPg(pg, aTable, values, rows);
    else
        ApplySetBasedQt(transaction, aDb, aKind, aTable, values, rows, aExecutionsPerPrepare);
    // Statements have ended before the commit: SQLite refuses to commit under a running statement.
    if (aBeforeCommit)
        aBeforeCommit();
    transaction.Commit();
}

qint64 DeletePacket(const QSqlDatabase& aDb, TTipoSgdb aKind, const TTableDescriptor& aTable,
                    TMemTable& aRows, TApplyMode aMode, int aExecutionsPerPrepare,
                    const std::function<void()>& aBeforeCommit) {
    TWholeRows rows(aRows);
    return DeletePacket(aDb, aKind, aTable, rows, aMode, aExecutionsPerPrepare, aBeforeCommit);
}

qint64 DeletePacket(const QSqlDatabase& aDb, TTipoSgdb aKind, const TTableDescriptor& aTable,
                    IPacketRows& aRows, TApplyMode aMode, int aExecutionsPerPrepare,
                    const std::function<void()>& aBeforeCommit) {
    TTransaction transaction(aDb);
    // Without a key the condition would be empty: never a delete of every row.
    if (aTable.Pks.isEmpty())
        throw Exception(QStringLiteral("A delete needs the key columns (\"pks\")"));
    // Every key column is resolved to a packet column before anything runs.
    TRowWindow window(aRows);
    TPacketValues values(aTable, window, aKind, true);
    const int rows = aRows.RowCount();
    const qint64 deleted =
        aMode == TApplyMode::PerRow
            ? DeletePerRow(transaction, aDb, aKind, aTable, values, rows, aExecutionsPerPrepare)
            : DeleteSetBased(transaction, aDb, aKind, aTable, values, rows, aExecutionsPerPrepare);
    if (aBeforeCommit)
        aBeforeCommit();
    transaction.Commit();
    return deleted;
}

} // namespace kolvane::server
