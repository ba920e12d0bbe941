// Rows per second of the binary dataset stream, both ways, and of loading a query
// result, on a 100,000-row table of 10 columns; memory an all-NULL packet takes once read.
#include "common/dataset/dataset_stream.h"
#include "common/dataset/query_loader.h"
#include "common/dataset/value_text.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>
#include <malloc.h>

namespace kolvane {
namespace {

// One table of rows is built on first use and shared by the stream-writing, stream-reading and
// SQLite benchmarks, none of which change it. The reading benchmark encodes it once before its
// timed loop and decodes into a new table on each pass. The SQLite benchmark first copies it into
// a temporary database, then times only the SELECT and the load. The all-NULL benchmark builds a
// table of its own, because it measures memory as well as speed. Setup stays ahead of the timed
// loops throughout.
constexpr int kRows = 100000;

// id, code, name, notes, amount, ratio, day, stamp, active, photo; one value in seven NULL.
void BuildTable(TMemTable& aTable) {
    // The order of these calls fixes the column indexes 0 to 9. The slots of values below, the
    // NULL pattern and the date cases (6 and 7) in BM_LoadFromSqlite all rely on it, so a field
    // added in the middle shifts them all.
    aTable.AddField(ftInteger, QStringLiteral("ID"));
    aTable.AddField(ftLargeint, QStringLiteral("CODE"));
    aTable.AddField(ftWideString, QStringLiteral("NAME"), 60);
    aTable.AddField(ftWideMemo, QStringLiteral("NOTES"));
    aTable.AddField(ftFMTBcd, QStringLiteral("AMOUNT"), 2);
    aTable.AddField(ftFloat, QStringLiteral("RATIO"));
    aTable.AddField(ftDate, QStringLiteral("DAY"));
    aTable.AddField(ftDateTime, QStringLiteral("STAMP"));
    aTable.AddField(ftBoolean, QStringLiteral("ACTIVE"));
    aTable.AddField(ftBlob, QStringLiteral("PHOTO"));
    aTable.Open();
    aTable.ReserveRecords(kRows);
    const QDate day(2024, 1, 1);
    std::vector<QVariant> values(10);
    for (int r = 0; r < kRows; ++r) {
        values[0] = QVariant(r + 1);
        // The cast comes before the product because the last row gives 99999 * 1000003 =
        // 99,999,299,997, which does not fit in 32 bits.
        values[1] = QVariant(qlonglong(r) * 1000003);
        values[2] = QVariant(QStringLiteral("Cliente número %1").arg(r));
        values[3] =
            QVariant(QStringLiteral("Observação de teste para a linha %1, com um texto médio.").arg(r));
        // The fraction is padded to two digits: row 105 gives "1365.05". Without the padding it
        // would read "1365.5", another amount.
        values[4] = QVariant(QStringLiteral("%1.%2").arg(r * 13).arg(r % 100, 2, 10, QLatin1Char('0')));
        values[5] = QVariant(r / 7.0);
        values[6] = QVariant(day.addDays(r % 3650));
        // Each part is reduced to its own range, so the time is valid for every row: row 1000
        // gives 16:40:40.000.
        values[7] =
            QVariant(QDateTime(day.addDays(r % 3650), QTime(r % 24, r % 60, r % 60, r % 1000), Qt::UTC));
        values[8] = QVariant(r % 2 == 0);
        // The cast keeps the low byte of the row number, so the 32 equal bytes repeat every 256
        // rows.
        values[9] = QVariant(QByteArray(32, static_cast<char>(r)));
        // Starting at 1 keeps ID filled in every row. Row 5 loses CODE and PHOTO (5 + 2 = 7, 5 + 9
        // = 14), while row 0 loses only STAMP. The slots are assigned anew for each row, so a NULL
        // does not carry over to the next one.
        for (int c = 1; c < 10; ++c)
            if ((r + c) % 7 == 0)
                values[static_cast<size_t>(c)] = aTable.NullValue(c);
        aTable.AppendRecordValues(values);
    }
}

// BuildTable opens the table, so the Active test lets only the first call fill it. Callers fetch
// it before their timed loop, which keeps the build out of the figures.
const TMemTable& Table() {
    static TMemTable table;
    if (!table.Active())
        BuildTable(table);
    return table;
}

void BM_WriteStream(benchmark::State& aState) {
    const TMemTable& table = Table();
    qsizetype bytes = 0;
    for (auto _ : aState) {
        const QByteArray stream = WriteDataSetStream(table);
        bytes = stream.size();
        benchmark::DoNotOptimize(stream.constData());
    }
    aState.SetItemsProcessed(aState.iterations() * kRows);
    aState.SetBytesProcessed(aState.iterations() * bytes);
    aState.counters["stream_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_WriteStream)->Unit(benchmark::kMillisecond);

void BM_ReadStream(benchmark::State& aState) {
    const QByteArray stream = WriteDataSetStream(Table());
    for (auto _ : aState) {
        // A new target on each pass means its construction and destruction count in the time along
        // with the decoding.
        TMemTable target;
        ReadDataSetStream(stream, target);
        benchmark::DoNotOptimize(target.RecordCount());
    }
    aState.SetItemsProcessed(aState.iterations() * kRows);
    aState.SetBytesProcessed(aState.iterations() * stream.size());
}
BENCHMARK(BM_ReadStream)->Unit(benchmark::kMillisecond);

// A 10,000-row packet of 100 columns whose values are all NULL: one byte per value in the stream,
// the cheapest to send and the dearest to hold. Reports the memory the read table holds per byte of
// stream (heap in use after the read minus before, from the allocator's own count).
void BM_ReadAllNullStream(benchmark::State& aState) {
    TMemTable source;
    for (int c = 0; c < 100; ++c)
        source.AddField(ftInteger, QStringLiteral("c%1").arg(c));
    source.CreateDataSet();
    for (int r = 0; r < 10000; ++r) {
        source.Append();
        source.Post();
    }
    const QByteArray stream = WriteDataSetStream(source);
    source.Close();
    double held = 0;
    for (auto _ : aState) {
        // The count is taken before the target exists and again while it is still alive, so the
        // difference includes the table's own heap blocks. The counter reported at the end comes
        // from the last pass.
        const size_t before = mallinfo2().uordblks;
        TMemTable target;
        ReadDataSetStream(stream, target);
        held = double(mallinfo2().uordblks - before);
        benchmark::DoNotOptimize(target.RecordCount());
    }
    aState.counters["stream_bytes"] = double(stream.size());
    aState.counters["held_per_stream_byte"] = held / double(stream.size());
    aState.SetBytesProcessed(aState.iterations() * stream.size());
}
BENCHMARK(BM_ReadAllNullStream)->Unit(benchmark::kMillisecond);

// The client's read of a source table: a SQLite file with the same shape.
void BM_LoadFromSqlite(benchmark::State& aState) {
    QTemporaryDir dir;
    const QString name = QStringLiteral("bench_dataset_sqlite");
    {
        // The block ends the lives of db and its queries before removeDatabase runs below; Qt
        // wants no handle or query left on a connection that is being removed.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(dir.filePath(QStringLiteral("bench.db")));
        if (!db.open()) {
            aState.SkipWithError("cannot open SQLite");
            return;
        }
        QSqlQuery q(db);
        q.exec(QStringLiteral("CREATE TABLE clientes (id INTEGER, code BIGINT, name VARCHAR(60), notes TEXT, "
                              "amount NUMERIC(15,2), ratio DOUBLE, day DATE, stamp DATETIME, active BOOLEAN, "
                              "photo BLOB)"));
        // One transaction holds all the inserts; otherwise SQLite would commit each of the 100,000
        // rows separately and the setup would be far slower.
        db.transaction();
        q.prepare(QStringLiteral("INSERT INTO clientes VALUES (?,?,?,?,?,?,?,?,?,?)"));
        const TMemTable& table = Table();
        for (int r = 0; r < kRows; ++r) {
            // SQLite keeps dates as text.
            for (int c = 0; c < 10; ++c) {
                const QVariant& v = table.RecordValue(r, c);
                // The test for NULL comes first, so a missing date is bound as a null and never
                // reaches the text formatting.
                if (v.isNull())
                    q.bindValue(c, QVariant(QMetaType::fromType<QString>()));
                else if (c == 6)
                    q.bindValue(c, FormatIsoDate(v.toDate()));
                else if (c == 7)
                    q.bindValue(c, FormatIsoDateTime(v.toDateTime()));
                else
                    q.bindValue(c, v);
            }
            if (!q.exec()) {
                aState.SkipWithError(q.lastError().text().toStdString().c_str());
                return;
            }
        }
        db.commit();
        for (auto _ : aState) {
            QSqlQuery select(db);
            // Forward-only must be set before exec to take effect; it spares Qt from caching rows
            // already passed.
            select.setForwardOnly(true);
            select.setNumericalPrecisionPolicy(QSql::HighPrecision);
            select.exec(QStringLiteral("SELECT * FROM clientes"));
            TMemTable target;
            TQueryLoadOptions options;
            options.SourceTable = QStringLiteral("clientes");
            LoadFromQuery(select, target, options);
            benchmark::DoNotOptimize(target.RecordCount());
        }
        aState.SetItemsProcessed(aState.iterations() * kRows);
    }
    QSqlDatabase::removeDatabase(name);
}
BENCHMARK(BM_LoadFromSqlite)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace kolvane

BENCHMARK_MAIN();
