#include "client/engine/packet_mark.h"

#include "client/engine/json_cfg.h"
#include "common/core/ascii.h"
#include "common/database/db_connection.h"
#include "common/database/sql_names.h"
#include "common/dataset/dataset.h"
#include "common/dataset/query_loader.h"
#include "common/json/json.h"

#include <QHash>
#include <QSet>
#include <QSqlError>
#include <QSqlQuery>

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace kolvane::client {

namespace {

const TQueryLoadOptions kDefaultLoad;

// The WHERE condition that finds aRows keys: "<key> IN (?, ...)" for one key column,
// "(<k1> = ? AND <k2> = ?) OR (...)" for several. aPks: the key columns' SQL names.
QString KeyCondition(const QStringList& aPks, int aRows) {
    QString condition;
    if (aPks.size() == 1) {
        condition = aPks[0] + QStringLiteral(" IN (");
        for (int r = 0; r < aRows; ++r)
            condition += r == 0 ? QStringLiteral("?") : QStringLiteral(", ?");
        condition += u')';
    } else {
        QString row;
        for (const QString& pk : aPks)
            row += (row.isEmpty() ? QString() : QStringLiteral(" AND ")) + pk + QStringLiteral(" = ?");
        for (int r = 0; r < aRows; ++r)
            condition += (r == 0 ? QStringLiteral("(") : QStringLiteral(" OR (")) + row + u')';
    }
    return condition;
}

// The read that takes the unsent rows aCondition finds again and locks them until the transaction
// ends.
QString ReadAgainSql(const TPacketRead& aRead, const QString& aFieldCtrl, const QString& aCondition) {
    QString sql = QStringLiteral("SELECT %1 FROM %2 WHERE %3 = 0 AND (%4)")
                      .arg(aRead.SelectList, aRead.Table, SqlName(aRead.Kind, aFieldCtrl), aCondition);
    switch (aRead.Kind) {
    case tpPG:
    case tpMySQL:
        sql += QStringLiteral(" FOR UPDATE");
        break;
    case tpFB:
    case tpIB:
        sql += QStringLiteral(" WITH LOCK");
        break;
    default:
        // SQLite: the transaction holds the database's write lock from its start.
        break;
    }
    return sql;
}

// How a value read is told apart from every other: equal for two reads of the same stored value
// and different for any change (doubles by their bits, so -0, NaN and the last digit count).
enum class TIdentity {
    Binary, // the stored value's own bytes
    Text    // its text form: the plain way, kept as the reference of the other
};

// An identity being built: plain bytes, appended in place (this runs for every value of every row
// of a packet, twice).
using TBytes = std::string;

// The identity as a key of its own, and as a view of the buffer, to be looked up while the buffer
// stays as it is.
QByteArray Owned(const TBytes& aBytes) {
    return QByteArray(aBytes.data(), qsizetype(aBytes.size()));
}
QByteArray Viewed(const TBytes& aBytes) {
    return QByteArray::fromRawData(aBytes.data(), qsizetype(aBytes.size()));
}

// The reference form: the kind, the length and the value's text or bytes.
void AppendValueText(TBytes& aOut, const TField& aField) {
    if (aField.IsNull()) {
        aOut += "N;";
        return;
    }
    QByteArray value;
    switch (aField.Storage()) {
    case TFieldStorage::Int32:
    case TFieldStorage::UInt32:
    case TFieldStorage::Int64:
    case TFieldStorage::Boolean:
        aOut += 'I';
        value = QByteArray::number(aField.AsLargeInt());
        break;
    case TFieldStorage::Double: {
        const double number = aField.AsFloat();
        char bits[sizeof number];
        std::memcpy(bits, &number, sizeof number);
        aOut += 'D';
        value = QByteArray(bits, sizeof bits);
        break;
    }
    case TFieldStorage::Bytes:
        aOut += 'B';
        value = aField.AsBytes();
        break;
    default:
        aOut += 'S';
        value = aField.AsString().toUtf8();
        break;
    }
    aOut += QByteArray::number(value.size()).toStdString();
    aOut += ':';
    aOut.append(value.constData(), size_t(value.size()));
}

template <typename T> void AppendRaw(TBytes& aOut, const T& aValue) {
    aOut.append(reinterpret_cast<const char*>(&aValue), sizeof aValue);
}

void AppendSized(TBytes& aOut, char aKind, const void* aData, qsizetype aSize) {
    aOut += aKind;
    AppendRaw(aOut, qint64(aSize));
    aOut.append(static_cast<const char*>(aData), size_t(aSize));
}

// The stored value itself, without making its text: integers of every width as 64 bits, dates as
// their day number, times to the microsecond, text as its UTF-16 units. Equal exactly where the
// text form is equal, for every text a driver delivers (valid Unicode); every invalid date or time
// is one value, as their text is the empty text.
void AppendValue(TBytes& aOut, const TField& aField, const QVariant& aValue) {
    if (aValue.isNull()) {
        aOut += 'N';
        return;
    }
    switch (aField.Storage()) {
    case TFieldStorage::Int32:
        aOut += 'I';
        AppendRaw(aOut, qint64(aValue.toInt()));
        break;
    case TFieldStorage::UInt32:
        aOut += 'I';
        AppendRaw(aOut, qint64(aValue.toUInt()));
        break;
    case TFieldStorage::Int64:
        aOut += 'I';
        AppendRaw(aOut, qint64(aValue.toLongLong()));
        break;
    case TFieldStorage::Boolean:
        aOut += 'I';
        AppendRaw(aOut, qint64(aValue.toBool() ? 1 : 0));
        break;
    case TFieldStorage::Double:
        aOut += 'D';
        AppendRaw(aOut, aValue.toDouble());
        break;
    case TFieldStorage::Currency:
        aOut += 'C';
        AppendRaw(aOut, qint64(aValue.toLongLong()));
        break;
    case TFieldStorage::Date: {
        const QDate date = aValue.toDate();
        aOut += 'd';
        if (date.isValid())
            AppendRaw(aOut, date.toJulianDay());
        break;
    }
    case TFieldStorage::Time: {
        TMicroTime time;
        aOut += 't';
        if (MicroTimeOf(aValue, &time) && time.IsValid())
            AppendRaw(aOut, time.Usecs);
        break;
    }
    case TFieldStorage::DateTime: {
        TMicroDateTime dateTime;
        aOut += 'T';
        if (MicroDateTimeOf(aValue, &dateTime) && dateTime.IsValid()) {
            AppendRaw(aOut, dateTime.Date.toJulianDay());
            AppendRaw(aOut, dateTime.Usecs);
        }
        break;
    }
    case TFieldStorage::Bytes:
        if (aValue.metaType().id() == QMetaType::QByteArray) {
            const QByteArray& bytes = *static_cast<const QByteArray*>(aValue.constData());
            AppendSized(aOut, 'B', bytes.constData(), bytes.size());
        } else {
            const QByteArray bytes = aField.AsBytes();
            AppendSized(aOut, 'B', bytes.constData(), bytes.size());
        }
        break;
    case TFieldStorage::Decimal:
    case TFieldStorage::String:
        if (aValue.metaType().id() == QMetaType::QString) {
            const QString& text = *static_cast<const QString*>(aValue.constData());
            AppendSized(aOut, 'S', text.constData(), text.size() * qsizetype(sizeof(QChar)));
            break;
        }
        [[fallthrough]];
    default: {
        const QString text = aField.AsString();
        AppendSized(aOut, 'S', text.constData(), text.size() * qsizetype(sizeof(QChar)));
        break;
    }
    }
}

// The value of aField in the current record of its dataset.
void AppendValue(TBytes& aOut, const TField& aField, TIdentity aIdentity) {
    if (aIdentity == TIdentity::Text) {
        AppendValueText(aOut, aField);
        return;
    }
    const TDataSet& rows = *aField.DataSet();
    AppendValue(aOut, aField, rows.RecordValue(rows.RecNo() - 1, aField.Index()));
}

// The key of the current record into aOut, exactly, and loosely (text with ASCII case and trailing
// blanks set aside: what a case-insensitive, pad-space collation holds equal).
const TBytes& KeyOf(TBytes& aOut, const std::vector<TField*>& aKeys, bool aLoose,
                    TIdentity aIdentity = TIdentity::Binary) {
    aOut.clear();
    for (const TField* field : aKeys) {
        if (aLoose && field->Storage() == TFieldStorage::String && !field->IsNull()) {
            QString text = AsciiLowered(field->AsString());
            while (!text.isEmpty() && text.back() == u' ')
                text.chop(1);
            aOut += 'L';
            aOut += text.toStdString();
            aOut += '\0';
        } else {
            AppendValue(aOut, *field, aIdentity);
        }
    }
    return aOut;
}

// The current record's every value into aOut.
const TBytes& RowOf(TBytes& aOut, const TDataSet& aRows, TIdentity aIdentity) {
    aOut.clear();
    for (int f = 0; f < aRows.FieldCount(); ++f)
        AppendValue(aOut, aRows.Fields(f), aIdentity);
    return aOut;
}

bool HasNullPart(const std::vector<TField*>& aKeys) {
    return std::any_of(aKeys.begin(), aKeys.end(), [](const TField* aField) { return aField->IsNull(); });
}

// One transaction of the mark. SQLite takes its write lock at the start, so no other writer can
// change a row between its second read and its mark; other kinds lock the rows they read again.
class TMarkTransaction {
public:
    TMarkTransaction(const QSqlDatabase& aDb, TTipoSgdb aKind) : FDb(aDb), FSqlite(aKind == tpSQLite) {
        if (FSqlite)
            Exec(QStringLiteral("BEGIN IMMEDIATE"));
        else if (!FDb.transaction())
            RaiseSqlError(FDb.lastError());
        FOpen = true;
    }
    ~TMarkTransaction() {
        if (!FOpen)
            return;
        if (FSqlite) {
            QSqlQuery rollback(FDb);
            rollback.exec(QStringLiteral("ROLLBACK"));
        } else {
            FDb.rollback();
        }
    }
    TMarkTransaction(const TMarkTransaction&) = delete;
    TMarkTransaction& operator=(const TMarkTransaction&) = delete;

    void Commit() {
        if (FSqlite)
            Exec(QStringLiteral("COMMIT"));
        else if (!FDb.commit())
            RaiseSqlError(FDb.lastError());
        FOpen = false;
    }

private:
    void Exec(const QString& aSql) {
        QSqlQuery query(FDb);
        if (!query.exec(aSql))
            RaiseSqlError(query.lastError());
    }
    QSqlDatabase FDb;
    bool FSqlite;
    bool FOpen = false;
};

// Prepared statements of a mark, one per statement text (a packet needs at most two: the full
// chunk and the rest), run over groups of key values.
class TStatements {
public:
    explicit TStatements(const QSqlDatabase& aDb) : FDb(aDb) {}
    QSqlQuery& Run(const QString& aSql, const std::vector<QVariant>& aValues) {
        auto found = std::find_if(FQueries.begin(), FQueries.end(),
                                  [&](const auto& aQuery) { return aQuery.first == aSql; });
        if (found == FQueries.end()) {
            QSqlQuery query(FDb);
            query.setForwardOnly(true);
            query.setNumericalPrecisionPolicy(QSql::HighPrecision);
            if (!query.prepare(aSql))
                RaiseSqlError(query.lastError());
            found = FQueries.insert(FQueries.end(), {aSql, query});
        }
        QSqlQuery& query = found->second;
        for (size_t v = 0; v < aValues.size(); ++v)
            query.bindValue(static_cast<int>(v), aValues[v]);
        // The Firebird driver can report success for an error it met, which only lastError() shows.
        if (!query.exec() || query.lastError().isValid())
            RaiseSqlError(query.lastError());
        return query;
    }
    void Clear() { FQueries.clear(); }

private:
    QSqlDatabase FDb;
    std::vector<std::pair<QString, QSqlQuery>> FQueries;
};

// Where one integer key's values lie close together, the condition that reads a packet's rows
// again by their range: the rows of the range that the packet does not hold are not among its keys,
// so they change nothing of what is marked (a text key part could be equal to a sent one under a
// collation; an integer cannot).
QString KeyRangeCondition(TTipoSgdb aKind, const QString& aKey) {
    return SqlName(aKind, aKey) + QStringLiteral(" BETWEEN ? AND ?");
}

// A SQLite packet of one integer key read with its rows as stored (aStored), whose key values lie
// close together and hold no NULL: under the database's write lock, when the key's range holds
// exactly the packet's rows, stored as they were read (every value of every row, each row as
// often), no row changed and none beyond the packet is there, so every key is marked, as the
// comparison of the loaded rows would find, without loading them again. None when the packet is
// not such a packet or anything else is found: the comparison then decides, nothing written.
std::optional<TMarkResult> MarkAsStored(const QSqlDatabase& aDatabase, const TPacketRead& aRead,
                                        const TJsonObject& aObject, const QString& aFieldCtrl,
                                        TDataSet& aRows, const QString& aKeyName, const TField& aKey,
                                        const TStoredRows& aStored) {
    const TFieldStorage storage = aKey.Storage();
    if (aStored.Count() != aRows.RecordCount() ||
        (storage != TFieldStorage::Int32 && storage != TFieldStorage::UInt32 &&
         storage != TFieldStorage::Int64))
        return std::nullopt;
    const int rows = aRows.RecordCount();
    std::vector<QVariant> keys;
    keys.reserve(size_t(rows));
    qint64 low = std::numeric_limits<qint64>::max();
    qint64 high = std::numeric_limits<qint64>::min();
    for (int r = 0; r < rows; ++r) {
        const QVariant& value = aRows.RecordValue(r, aKey.Index());
        if (value.isNull())
            return std::nullopt;
        const qint64 key = value.toLongLong();
        low = std::min(low, key);
        high = std::max(high, key);
        keys.push_back(QVariant(qlonglong(key)));
    }
    if (quint64(high) - quint64(low) >= 2 * quint64(rows))
        return std::nullopt;

    TMarkTransaction transaction(aDatabase, aRead.Kind);
    TStatements statements(aDatabase);
    TStoredRows now;
    if (!ReadSqliteStored(aDatabase, ReadAgainSql(aRead, aFieldCtrl, KeyRangeCondition(aRead.Kind, aKeyName)),
                          {QVariant(low), QVariant(high)}, now) ||
        !now.SameRows(aStored))
        return std::nullopt;
    // Every row's key, as the comparison would mark them (a key that comes twice marks the same rows).
    TMarkResult result;
    const size_t perChunk = size_t(MarkChunkRows(1));
    for (size_t first = 0; first < keys.size(); first += perChunk) {
        const size_t count = std::min(keys.size() - first, perChunk);
        QSqlQuery& query = statements.Run(
            MarkChunkSql(aRead.Kind, aObject, aFieldCtrl, int(count)),
            std::vector<QVariant>(keys.begin() + qsizetype(first), keys.begin() + qsizetype(first + count)));
        result.Marked += std::max(query.numRowsAffected(), 0);
    }
    statements.Clear();
    transaction.Commit();
    return result;
}

} // namespace

QString MarkRowsSql(TTipoSgdb aKind, const TJsonObject& aObject, const QString& aFieldCtrl) {
    QString condition;
    for (const QString& pk : SqlNames(aKind, DescriptorTexts(aObject, QStringLiteral("pks")))) {
        if (!condition.isEmpty())
            condition += QStringLiteral(" AND ");
        condition = QStringLiteral("%1 %2 = ?").arg(condition, pk);
    }
    return QStringLiteral("UPDATE %1 SET %2 = 1 WHERE %3")
        .arg(SqlName(aKind, DescriptorTable(aObject)), SqlName(aKind, aFieldCtrl), condition);
}

QString MarkChunkSql(TTipoSgdb aKind, const TJsonObject& aObject, const QString& aFieldCtrl, int aRows) {
    return QStringLiteral("UPDATE %1 SET %2 = 1 WHERE %3")
        .arg(SqlName(aKind, DescriptorTable(aObject)), SqlName(aKind, aFieldCtrl),
             KeyCondition(SqlNames(aKind, DescriptorTexts(aObject, QStringLiteral("pks"))), aRows));
}

int MarkChunkRows(int aKeyCount) {
    // One key: an IN list (Firebird takes at most 1,500 items). Several: an OR of key
    // conditions, kept short so no kind meets its limit on expression depth or parameters.
    return aKeyCount <= 1 ? 500 : 100;
}

QSet<QByteArray> PacketKeys(TDataSet& aRows, const QStringList& aPks) {
    std::vector<TField*> keys;
    for (const QString& pk : aPks)
        keys.push_back(&aRows.FieldByName(ResultColumnName(pk)));
    QSet<QByteArray> result;
    TBytes key;
    for (aRows.First(); !aRows.Eof(); aRows.Next())
        result.insert(Owned(KeyOf(key, keys, false)));
    return result;
}

std::optional<TKeyRange> IntegerKeyRange(TDataSet& aRows, const QStringList& aPks) {
    for (const QString& pk : aPks) {
        const TField& field = aRows.FieldByName(ResultColumnName(pk));
        const TFieldStorage storage = field.Storage();
        if (storage != TFieldStorage::Int32 && storage != TFieldStorage::UInt32 &&
            storage != TFieldStorage::Int64)
            continue;
        std::optional<TKeyRange> range;
        for (int r = 0; r < aRows.RecordCount(); ++r) {
            const QVariant& value = aRows.RecordValue(r, field.Index());
            if (value.isNull())
                continue;
            const qint64 key = value.toLongLong();
            if (!range)
                range = TKeyRange{pk, key, key};
            range->Low = std::min(range->Low, key);
            range->High = std::max(range->High, key);
        }
        return range;
    }
    return std::nullopt;
}

bool OutsideKeyRange(const TDataSet& aRows, const TKeyRange& aRange) {
    const TField& field = aRows.FieldByName(ResultColumnName(aRange.Key));
    const TFieldStorage storage = field.Storage();
    if (storage != TFieldStorage::Int32 && storage != TFieldStorage::UInt32 &&
        storage != TFieldStorage::Int64)
        return false;
    for (int r = 0; r < aRows.RecordCount(); ++r) {
        const QVariant& value = aRows.RecordValue(r, field.Index());
        if (value.isNull())
            return false;
        const qint64 key = value.toLongLong();
        if (key >= aRange.Low && key <= aRange.High)
            return false;
    }
    return true;
}

void CopyRowsOutside(TDataSet& aRows, const QStringList& aPks, const QSet<QByteArray>& aKeys, int aLimit,
                     TDataSet& aKept, std::vector<int>* aKeptRows) {
    std::vector<TField*> keys;
    for (const QString& pk : aPks)
        keys.push_back(&aRows.FieldByName(ResultColumnName(pk)));
    for (int f = 0; f < aRows.FieldCount(); ++f) {
        const TField& field = aRows.Fields(f);
        aKept.AddField(field.DataType(), field.FieldName(), field.Size());
    }
    aKept.Open();
    std::vector<QVariant> values(static_cast<size_t>(aRows.FieldCount()));
    int kept = 0;
    TBytes key;
    for (aRows.First(); !aRows.Eof() && kept < aLimit; aRows.Next()) {
        if (aKeys.contains(Viewed(KeyOf(key, keys, false))))
            continue;
        const int record = aRows.RecNo() - 1;
        for (int f = 0; f < aRows.FieldCount(); ++f)
            values[static_cast<size_t>(f)] = aRows.RecordValue(record, f);
        aKept.AppendRecordValues(values);
        if (aKeptRows)
            aKeptRows->push_back(record);
        ++kept;
    }
    aKept.First();
}

TMarkResult MarkPacketRows(const QSqlDatabase& aDatabase, const TPacketRead& aRead,
                           const TJsonObject& aObject, const QString& aFieldCtrl, TDataSet& aRows,
                           TMarkMode aMode, const TStoredRows* aStored) {
    const QStringList pks = DescriptorTexts(aObject, QStringLiteral("pks"));
    // Every key column must be in the packet before any row is touched.
    std::vector<TField*> keys;
    for (const QString& pk : pks)
        keys.push_back(&aRows.FieldByName(ResultColumnName(pk)));
    TMarkResult result;
    if (aRows.IsEmpty())
        return result;
    if (aMode == TMarkMode::SetBased && aStored && aRead.Kind == tpSQLite && keys.size() == 1)
        if (const std::optional<TMarkResult> marked =
                MarkAsStored(aDatabase, aRead, aObject, aFieldCtrl, aRows, pks[0], *keys[0], *aStored))
            return *marked;

    // One statement per row compares rows by their text form too: the plain way, the reference of
    // the chunked one.
    const TIdentity identity = aMode == TMarkMode::PerRow ? TIdentity::Text : TIdentity::Binary;
    // Text keys may be equal under a collation without being equal; other keys are equal or not.
    const bool textKeys = std::any_of(keys.begin(), keys.end(), [](const TField* aField) {
        return aField->Storage() == TFieldStorage::String;
    });
    TBytes keyBytes;
    TBytes rowBytes;
    TBytes looseBytes;
    const auto looseKey = [&](const std::vector<TField*>& aKeys, const TBytes& aExact) {
        return Owned(textKeys ? KeyOf(looseBytes, aKeys, true, identity) : aExact);
    };

    // The packet's distinct keys in packet order, each with the rows sent under it (usually one).
    // A key with a NULL part finds no row. Entries keep record numbers, not copies: a row's bytes
    // are made again where they are compared, into a buffer reused for every row.
    struct TSentKey {
        int Row = 0;           // the first packet row under the key
        std::vector<int> More; // the others
        int Count = 0;
        QByteArray Loose;                       // text keys only
        mutable std::vector<QByteArray> Sorted; // many rows: their bytes, sorted, made when first searched
    };
    std::vector<TSentKey> sent;
    QHash<QByteArray, size_t> sentIndex;
    sentIndex.reserve(aRows.RecordCount());
    for (aRows.First(); !aRows.Eof(); aRows.Next()) {
        if (HasNullPart(keys)) {
            ++result.Missing;
            result.MissingKeys.insert(Owned(KeyOf(keyBytes, keys, false)));
            continue;
        }
        const int record = aRows.RecNo() - 1;
        KeyOf(keyBytes, keys, false, identity);
        auto found = sentIndex.find(Viewed(keyBytes));
        if (found == sentIndex.end()) {
            found = sentIndex.insert(Owned(keyBytes), sent.size());
            TSentKey entry;
            entry.Row = record;
            if (textKeys)
                entry.Loose = looseKey(keys, keyBytes);
            sent.push_back(std::move(entry));
        } else {
            sent[found.value()].More.push_back(record);
        }
        ++sent[found.value()].Count;
    }
    // The bytes of packet row aRecord, as RowOf makes them.
    TBytes sentBytes;
    const auto sentRow = [&](int aRecord) -> const TBytes& {
        if (identity == TIdentity::Text) {
            aRows.SetRecNo(aRecord + 1);
            return RowOf(sentBytes, aRows, identity);
        }
        sentBytes.clear();
        for (int f = 0; f < aRows.FieldCount(); ++f)
            AppendValue(sentBytes, aRows.Fields(f), aRows.RecordValue(aRecord, f));
        return sentBytes;
    };
    // Whether one of the rows sent under aEntry holds exactly aRow.
    const auto holds = [&](const TSentKey& aEntry, const TBytes& aRow) {
        if (aEntry.More.size() < 8) {
            if (sentRow(aEntry.Row) == aRow)
                return true;
            return std::any_of(aEntry.More.begin(), aEntry.More.end(),
                               [&](int aRecord) { return sentRow(aRecord) == aRow; });
        }
        if (aEntry.Sorted.empty()) {
            aEntry.Sorted.push_back(Owned(sentRow(aEntry.Row)));
            for (int record : aEntry.More)
                aEntry.Sorted.push_back(Owned(sentRow(record)));
            std::sort(aEntry.Sorted.begin(), aEntry.Sorted.end());
        }
        return std::binary_search(aEntry.Sorted.begin(), aEntry.Sorted.end(), Viewed(aRow));
    };
    // The key of aEntry as PacketKeys gives it.
    const auto exactKey = [&](const TSentKey& aEntry) {
        aRows.SetRecNo(aEntry.Row + 1);
        return Owned(KeyOf(keyBytes, keys, false));
    };
    // The key values of aEntry, to be bound.
    const auto keyValues = [&](const TSentKey& aEntry, std::vector<QVariant>& aValues) {
        aRows.SetRecNo(aEntry.Row + 1);
        for (TField* field : keys)
            aValues.push_back(field->AsVariant());
    };

    // One integer key whose values lie close together is read again by their range
    // (KeyRangeCondition), two parameters in one statement instead of one per key.
    std::optional<std::pair<qint64, qint64>> range;
    if (aMode == TMarkMode::SetBased && keys.size() == 1 && sent.size() > 1 &&
        (keys[0]->Storage() == TFieldStorage::Int32 || keys[0]->Storage() == TFieldStorage::UInt32 ||
         keys[0]->Storage() == TFieldStorage::Int64)) {
        const int key = keys[0]->Index();
        qint64 low = aRows.RecordValue(sent[0].Row, key).toLongLong();
        qint64 high = low;
        for (const TSentKey& entry : sent) {
            const qint64 value = aRows.RecordValue(entry.Row, key).toLongLong();
            low = std::min(low, value);
            high = std::max(high, value);
        }
        if (quint64(high) - quint64(low) < 2 * quint64(sent.size()))
            range = std::make_pair(low, high);
    }
    const size_t perChunk = aMode == TMarkMode::PerRow ? 1 : size_t(MarkChunkRows(int(keys.size())));
    const size_t perRead = range ? sent.size() : perChunk;
    const auto valuesOf = [&](const std::vector<size_t>& aKeys, size_t aFirst, size_t aCount) {
        std::vector<QVariant> values;
        values.reserve(aCount * keys.size());
        for (size_t k = aFirst; k < aFirst + aCount; ++k)
            keyValues(sent[aKeys[k]], values);
        return values;
    };
    std::vector<size_t> all(sent.size());
    for (size_t s = 0; s < sent.size(); ++s)
        all[s] = s;

    TMarkTransaction transaction(aDatabase, aRead.Kind);
    // Statements outlive a rollback: PostgreSQL frees a prepared statement only outside a failed
    // transaction. Declared after the transaction, they end before it.
    TStatements statements(aDatabase);

    // Read the keys' unsent rows again, locked, and keep the keys whose every unsent row is one
    // the packet sent.
    const auto readSql = [&](size_t aCount) {
        return range ? ReadAgainSql(aRead, aFieldCtrl, KeyRangeCondition(aRead.Kind, pks[0]))
                     : ReadAgainSql(aRead, aFieldCtrl, KeyCondition(SqlNames(aRead.Kind, pks), int(aCount)));
    };
    const auto readValues = [&](size_t aFirst, size_t aCount) {
        return range ? std::vector<QVariant>{QVariant(range->first), QVariant(range->second)}
                     : valuesOf(all, aFirst, aCount);
    };
    std::vector<size_t> toMark;
    for (size_t first = 0; first < sent.size(); first += perRead) {
        const size_t count = std::min(sent.size() - first, perRead);
        const QString sql = readSql(count);
        const std::vector<QVariant> values = readValues(first, count);
        const TQueryLoadOptions& options = aRead.Options ? *aRead.Options : kDefaultLoad;
        TMemTable current;
        // SQLite, inside the transaction that holds its write lock, is read again through its
        // library, as the packet was read; where that cannot be, through the driver. One statement
        // per row reads through the driver: the reference.
        if (aMode == TMarkMode::PerRow || aRead.Kind != tpSQLite ||
            !LoadFromSqlite(aDatabase, sql, values, current, options, int(count)))
            LoadFromQuery(statements.Run(sql, values), current, options);
        std::vector<TField*> currentKeys;
        for (const QString& pk : pks)
            currentKeys.push_back(&current.FieldByName(ResultColumnName(pk)));

        std::vector<int> state(count, -1); // -1 no unsent row found, 0 changed, 1 unchanged
        // Loose keys of changed rows found under none of this chunk's keys exactly: the database
        // holds their key equal to one of them (another letter case, trailing blanks), so the
        // mark of that key would reach them. Keys without text are equal exactly or not at all.
        QSet<QByteArray> strangers;
        for (current.First(); !current.Eof(); current.Next()) {
            const auto index = sentIndex.constFind(Viewed(KeyOf(keyBytes, currentKeys, false, identity)));
            const bool same = index != sentIndex.constEnd() &&
                              holds(sent[index.value()], RowOf(rowBytes, current, identity));
            if (index == sentIndex.constEnd() || index.value() < first || index.value() >= first + count) {
                if (!same && textKeys)
                    strangers.insert(looseKey(currentKeys, keyBytes));
                continue;
            }
            int& keyState = state[index.value() - first];
            keyState = (keyState != 0 && same) ? 1 : 0;
        }
        for (size_t s = first; s < first + count; ++s) {
            const int keyState = state[s - first];
            if (keyState < 0) {
                result.Missing += sent[s].Count;
                result.MissingKeys.insert(exactKey(sent[s]));
            } else if (keyState == 1 && !strangers.contains(sent[s].Loose))
                toMark.push_back(s);
            else
                result.Changed += sent[s].Count;
        }
    }

    // Mark the kept keys.
    for (size_t first = 0; first < toMark.size(); first += perChunk) {
        const size_t count = std::min(toMark.size() - first, perChunk);
        const QString sql = aMode == TMarkMode::PerRow
                                ? MarkRowsSql(aRead.Kind, aObject, aFieldCtrl)
                                : MarkChunkSql(aRead.Kind, aObject, aFieldCtrl, int(count));
        QSqlQuery& query = statements.Run(sql, valuesOf(toMark, first, count));
        result.Marked += std::max(query.numRowsAffected(), 0);
    }
    statements.Clear();
    transaction.Commit();
    return result;
}

} // namespace kolvane::client
