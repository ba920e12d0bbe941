/*
 * Writes a packet of rows to one table over libpq's pipeline mode, updating the rows whose key
 * exists and inserting the others. Each chunk makes two trips through the pipeline: the key
 * lookups fill a per-row flag, then that flag picks the write for each row. A trip is begin, send,
 * finish, and statements are prepared only between trips because libpq refuses synchronous calls
 * in pipeline mode. No transaction is begun or ended here, so the caller must hold one for the
 * packet to succeed or fail as a whole.
 */
#include "server/apply/apply_pg_pipeline.h"

#include "common/core/Exception.h"
#include "common/database/driver_library.h"
#include "server/apply/chunk_plan.h"
#include "server/apply/pg_common.h"

#include <atomic>

namespace kolvane::server {

namespace {

// Borrows the connection and owns only the pipeline mode and the prepared statements it creates on
// it. A server error surfaces in Finish rather than in Send, since sending only queues the
// statement.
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
        // Runs only after pipeline mode has been left, as PQexec is refused inside it. The outcome
        // is not checked, so a DEALLOCATE refused in a failed transaction raises nothing from the
        // destructor.
        for (const QByteArray& name : FPrepared) {
            PGresult* r = Pq()->exec(FConn, ("DEALLOCATE " + name).constData());
            Pq()->clear(r);
        }
    }
    TPgPipeline(const TPgPipeline&) = delete;
    TPgPipeline& operator=(const TPgPipeline&) = delete;

    QByteArray Prepare(const QString& aPositional, int aParams) {
        // Named apart from every earlier packet's: a failed packet's statements stay until its
        // connection closes, since a failed transaction cannot free them.
        static std::atomic<quint64> packets{0};
        // The number is drawn at the first Prepare and kept, so the third packet's statements are
        // kolvane_apply_3_0, kolvane_apply_3_1 and so on.
        if (FPacket == 0)
            FPacket = ++packets;
        const QByteArray name =
            "kolvane_apply_" + QByteArray::number(FPacket) + '_' + QByteArray::number(FPrepared.size());
        TPgResult r(
            Pq()->prepare(FConn, name.constData(), PgStatement(aPositional).constData(), aParams, nullptr));
        if (Pq()->resultStatus(r.Result) != PGRES_COMMAND_OK)
            throw Exception(PgMessage(FConn, r.Result));
        // Recorded only after success, so the destructor frees just what the server accepted.
        FPrepared.push_back(name);
        return name;
    }

    void Begin() {
        if (Pq()->enterPipelineMode(FConn) != 1)
            throw Exception(PgMessage(FConn, nullptr));
        FQueued = 0;
    }

    // Queues one execution. libpq copies the parameters into its own buffer before returning, so
    // the member vectors can be refilled for the next row.
    void Send(const QByteArray& aName, const std::vector<const QVariant*>& aValues) {
        FParams.clear();
        for (const QVariant* v : aValues)
            FParams.push_back(PgParam(*v));
        // Pointers are taken in a second pass, once FParams has stopped growing, because growth
        // may move the elements they point into.
        FPointers.clear();
        FLengths.clear();
        FFormats.clear();
        for (const TPgParam& p : FParams) {
            // libpq reads a null pointer as SQL NULL whatever the length says, which keeps NULL
            // apart from an empty value.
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
                // After this the server skips the remaining statements up to the sync and answers
                // each with PGRES_PIPELINE_ABORTED, so only this message tells the cause.
                error = PgMessage(FConn, raw);
            }
            // Reading up to the null keeps index i in step with the queued statements.
            while (PGresult* rest = Pq()->getResult(FConn))
                Pq()->clear(rest);
        }
        // The loop has consumed the statements' own results, so the drain now has only the sync's
        // left to find.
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
        // Nulls are counted so that a missing sync cannot loop forever: with three statements
        // queued, reading stops at the fifth null.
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
    quint64 FPacket = 0;
    std::vector<QByteArray> FPrepared;
    // Statements sent since Begin; Finish expects one result for each.
    int FQueued = 0;
    std::vector<TPgParam> FParams;
    std::vector<const char*> FPointers;
    std::vector<int> FLengths;
    std::vector<int> FFormats;
};

} // namespace

void ApplyPgPipeline(PGconn* aConn, const TTableDescriptor& aTable, TPacketValues& aValues, int aRows) {
    // The chunk size also bounds how much is queued before any result is read.
    const int chunk = ChunkPlan(tpPG, aValues.KeyCount(), aValues.InsertWidth()).PipelineRows;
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
    // A chunk's lookups all run before its writes, so a row cannot see what an earlier row of the
    // same chunk inserts; the chunking has to keep rows with the same key apart.
    ForEachChunk(aValues, aRows, chunk, [&](int aFirst, int aCount) {
        found.assign(size_t(aCount), 0);
        // Maps a lookup's place in the pipeline back to its row, as rows with a NULL key part send
        // none and stay marked not found. With aFirst 100 and a NULL key in row 101, asked is 100,
        // 102, ..., so result 1 belongs to row 102 and sets found[2].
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
        // Looked at before Begin, because Prepare has to run outside pipeline mode.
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
                // Fields first, then keys: the order in which the update's parameters are bound.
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
        // The results carry nothing needed here, but Finish must still run to raise a failed write
        // and leave pipeline mode before the next chunk.
        pipeline.Finish([](int, PGresult*) {});
    });
}

} // namespace kolvane::server
