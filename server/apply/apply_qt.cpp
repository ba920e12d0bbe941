#include "server/apply/apply_qt.h"

#include "common/core/Exception.h"
#include "server/apply/chunk_plan.h"

#include <QSqlQuery>

#include <bit>
#include <map>
#include <memory>

namespace kolvane::server {

namespace {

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

class TWriter {
public:
    TWriter(const QSqlDatabase& aDb, TTipoSgdb aKind, const TTableDescriptor& aTable, TPacketValues& aValues,
            int aPerPrepare)
        : FDb(aDb), FKind(aKind), FTable(aTable), FValues(aValues), FPerPrepare(aPerPrepare),
          FUpdate(aDb, UpdateText(aKind, aTable, aValues), aPerPrepare),
          FInsert(aDb,
                  aValues.Kind().CastParams(getInsertSQL(aKind, aTable).Positional, aValues.InsertStorages()),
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
                        FValues.Kind().CastParams(getInsertChunkSQL(FKind, FTable, n).Positional,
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
        return aValues.Kind().CastParams(getUpdateSQL(aKind, aTable).Positional, aValues.UpdateStorages());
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

// The rows a DELETE that has just run reports deleted; its statement is then released.
qint64 DeletedRows(QSqlQuery& aQuery) {
    const int rows = aQuery.numRowsAffected();
    aQuery.finish();
    if (rows < 0)
        throw Exception(QStringLiteral("The database did not tell how many rows the delete removed"));
    return rows;
}

} // namespace

void ApplyPerRow(TTransaction& aTransaction, const QSqlDatabase& aDb, TTipoSgdb aKind,
                 const TTableDescriptor& aTable, TPacketValues& aValues, int aRows, int aPerPrepare) {
    TStatement lookup(
        aDb, aValues.Kind().CastParams(getLookupSQL(aKind, aTable).Positional, aValues.KeyStorages()),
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

void ApplyChunkedQt(TTransaction& aTransaction, const QSqlDatabase& aDb, TTipoSgdb aKind,
                    const TTableDescriptor& aTable, TPacketValues& aValues, int aRows, int aPerPrepare) {
    const TChunkPlan plan = ChunkPlan(aKind, aValues.KeyCount(), aValues.InsertWidth());
    const int lookupRows = plan.LookupRows;
    const int insertRows = plan.InsertRows;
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
                        aValues.Kind().CastParams(getLookupChunkSQL(aKind, aTable, size).Positional,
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

// The reference: one DELETE per packet row, in packet order, with the key condition and the key
// binding of the one-row lookup. A key with a NULL part runs too, and finds nothing.
qint64 DeletePerRow(TTransaction& aTransaction, const QSqlDatabase& aDb, TTipoSgdb aKind,
                    const TTableDescriptor& aTable, TPacketValues& aValues, int aRows, int aPerPrepare) {
    TStatement statement(
        aDb, aValues.Kind().CastParams(getDeleteSQL(aKind, aTable).Positional, aValues.KeyStorages()),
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
qint64 DeleteChunked(TTransaction& aTransaction, const QSqlDatabase& aDb, TTipoSgdb aKind,
                     const TTableDescriptor& aTable, TPacketValues& aValues, int aRows, int aPerPrepare) {
    const int chunk = std::min(ChunkPlan(aKind, aValues.KeyCount(), 0).DeleteRows, aValues.MaxLoadRows());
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
                    aValues.Kind().CastParams(getDeleteChunkSQL(aKind, aTable, size).Positional,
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

} // namespace kolvane::server
