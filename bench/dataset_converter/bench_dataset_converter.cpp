// Throughput of the JSON packet form: a 10-column table of 100,000 rows turned into
// the "structure"/"data" text (client side) and that text back into an in-memory
// table (server side). items_per_second is rows per second.

#include "common/dataset_converter/dataset_converter.h"

#include <benchmark/benchmark.h>

#include <QRandomGenerator>

namespace kolvane {
namespace {

constexpr int kRows = 100000;

// bigint key, texts with non-ASCII characters, exact numeric, integer, double,
// date, timestamp, boolean and a memo; about 10% NULLs outside the key.
std::unique_ptr<TMemTable> MakeSource(int aRows) {
    auto table = std::make_unique<TMemTable>(QStringLiteral("qry"));
    table->AddField(ftLargeint, "ID");
    table->AddField(ftWideString, "NOME", 60);
    table->AddField(ftWideString, "CIDADE", 40);
    table->AddField(ftFMTBcd, "VALOR", 2);
    table->AddField(ftInteger, "QTD");
    table->AddField(ftFloat, "PESO");
    table->AddField(ftDate, "DT_CADASTRO");
    table->AddField(ftDateTime, "ALTERADO_EM");
    table->AddField(ftBoolean, "ATIVO");
    table->AddField(ftWideMemo, "OBS");
    table->Open();
    table->ReserveRecords(aRows);
    QRandomGenerator random(7);
    const QStringList names = {QStringLiteral("João da Silva"), QStringLiteral("Maria Conceição"),
                               QStringLiteral("José Ângelo"), QStringLiteral("Ana Luíza Araújo")};
    const QStringList cities = {QStringLiteral("São Paulo"), QStringLiteral("Florianópolis"),
                                QStringLiteral("Belém"), QStringLiteral("Curitiba")};
    std::vector<QVariant> values;
    for (int i = 0; i < aRows; ++i) {
        values.clear();
        auto maybe = [&](int aField, QVariant aValue) {
            values.push_back(random.bounded(10) == 0 ? table->NullValue(aField) : std::move(aValue));
        };
        values.push_back(QVariant(qlonglong(i + 1)));
        maybe(1, names[i % names.size()] + QString::number(i));
        maybe(2, cities[i % cities.size()]);
        maybe(3, QString::number(random.bounded(1000000)) + QStringLiteral(".") +
                     QString::number(10 + random.bounded(90)));
        maybe(4, int(random.bounded(1000)));
        maybe(5, random.generateDouble() * 1000);
        maybe(6, QDate(2020, 1, 1).addDays(random.bounded(1500)));
        maybe(7, QDateTime(QDate(2024, 3, 5), QTime(0, 0), Qt::UTC).addMSecs(random.bounded(86400000)));
        maybe(8, random.bounded(2) == 1);
        maybe(9, QStringLiteral("Observação %1 \"entre aspas\"").arg(i));
        table->AppendRecordValues(values);
    }
    table->First();
    return table;
}

TMemTable& Source() {
    static const std::unique_ptr<TMemTable> source = MakeSource(kRows);
    return *source;
}

// The client's packet body: "structure" and "data" copied into one document, then written.
QString PacketText(TMemTable& aTable) {
    TJsonObject replicate;
    replicate.Put("structure", *TConverter::New()->ForDataSet(&aTable)->FieldsToStructure());
    replicate.Put("data", *TConverter::New()->ForDataSet(&aTable)->RecordsToArray());
    return replicate.Stringify();
}

const QString& Packet() {
    static const QString text = PacketText(Source());
    return text;
}

void BM_DataSetToJsonText(benchmark::State& aState) {
    TMemTable& table = Source();
    for (auto _ : aState) {
        QString text = PacketText(table);
        benchmark::DoNotOptimize(text);
    }
    aState.SetItemsProcessed(aState.iterations() * kRows);
    aState.counters["bytes"] = double(Packet().size());
}

// The converter's share alone: rows into the "data" array, no copy and no text.
void BM_RecordsToArray(benchmark::State& aState) {
    TMemTable& table = Source();
    auto converter = TConverter::New()->ForDataSet(&table);
    for (auto _ : aState)
        benchmark::DoNotOptimize(converter->RecordsToArray()->Count());
    aState.SetItemsProcessed(aState.iterations() * kRows);
}

void BM_JsonTextToMemTable(benchmark::State& aState) {
    const QString& text = Packet();
    for (auto _ : aState) {
        TJson document;
        document.Parse(text);
        TMemTable table;
        TConverter::New()->ForJson(document.Values("structure")->AsArray())->BuildFields(&table);
        TConverter::New()->ForJson(document.Values("data")->AsArray())->AppendRecords(&table);
        if (table.RecordCount() != kRows)
            aState.SkipWithError("rows lost");
    }
    aState.SetItemsProcessed(aState.iterations() * kRows);
}

// The converter's share alone: an already parsed "data" array into a table.
void BM_AppendRecords(benchmark::State& aState) {
    TJson document;
    document.Parse(Packet());
    for (auto _ : aState) {
        TMemTable table;
        TConverter::New()->ForJson(document.Values("structure")->AsArray())->BuildFields(&table);
        TConverter::New()->ForJson(document.Values("data")->AsArray())->AppendRecords(&table);
        benchmark::DoNotOptimize(table.RecordCount());
    }
    aState.SetItemsProcessed(aState.iterations() * kRows);
}

BENCHMARK(BM_DataSetToJsonText)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_RecordsToArray)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_JsonTextToMemTable)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_AppendRecords)->Unit(benchmark::kMillisecond)->MinTime(2);

} // namespace
} // namespace kolvane

BENCHMARK_MAIN();
