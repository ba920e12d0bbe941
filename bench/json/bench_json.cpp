// Throughput of the JSON model on a packet-shaped request document (~10 MB,
// 20,000 rows of 10 columns), on deeply nested documents (10 to 10,000 levels;
// beyond JsonMaxDepth the model refuses them, after reading down to the limit)
// and on wide ones (100,000 rows, 100,000 numbers), against nlohmann-json on the
// same texts in the same run. Compare the ratio, not the absolute figures.

#include "common/core/Exception.h"
#include "common/json/json.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <QByteArray>
#include <QString>

#include <string>

using namespace kolvane;

namespace {

// PacketText builds one large document through the JSON model, and Text and Utf8Text keep it as a
// QString and as UTF-8 bytes for the whole run. The parse benchmarks read those cached copies, and
// the two writing benchmarks parse once before timing the output alone. Both libraries therefore
// work on the same content, and each reports bytes per second. main asks for the text first, so
// building it falls outside every measurement.
constexpr int cRows = 20000;

// The request document of one packet: "params", "headers" and "replicate"
// with its "structure" and "data" arrays, as the client sends it.
QString PacketText() {
    TJson json;
    // The pointers taken from Values and Add fill json in place; Stringify on json at the end
    // writes everything put in through them.
    TJsonObject* params = json.Values("params")->AsObject();
    params->Put("TipoSgdb", 2);
    params->Put("Host", "db.example.internal");
    params->Put("Port", 5432);
    params->Put("Database", "vendas");
    params->Put("Username", "replica");
    params->Put("Password", "c2VjcmV0");
    TJsonObject* headers = json.Values("headers")->AsObject();
    headers->Put("teble_name", "PEDIDO_ITEM");
    headers->Values("pks")->AsArray()->Put("ID");
    // Each entry supplies both lists: {"nome", "ftWideString", "60"} adds "NOME" to the fields and
    // an object with size 60 to the structure. The record keys further down are typed by hand and
    // must follow these names.
    static const char* const columns[][3] = {
        {"id", "ftLargeint", "0"},        {"nome", "ftWideString", "60"},  {"descricao", "ftWideMemo", "0"},
        {"quantidade", "ftInteger", "0"}, {"preco", "ftFloat", "0"},       {"desconto", "ftFMTBcd", "0"},
        {"dt_pedido", "ftDate", "0"},     {"alterado", "ftDateTime", "0"}, {"obs", "ftWideString", "200"},
        {"cliente_id", "ftInteger", "0"}};
    TJsonArray* fields = headers->Values("fields")->AsArray();
    TJsonObject* replicate = json.Values("replicate")->AsObject();
    TJsonArray* structure = replicate->Values("structure")->AsArray();
    for (const auto& column : columns) {
        fields->Put(QString::fromLatin1(column[0]).toUpper());
        TJsonObject* field = structure->Add()->AsObject();
        field->Put("fieldName", column[0]);
        field->Put("dataType", column[1]);
        field->Put("size", QByteArray(column[2]).toInt());
    }
    static const char* const names[] = {
        "Parafuso sextavado M8 zincado", "Arruela de pressão 5/16\"",
        "Cabo flexível 2,5mm² azul",     "Disjuntor bipolar 32A",
        "Luva de proteção tamanho G",    "Tinta acrílica fosca branco neve 18L"};
    static const char* const notes[] = {
        "Entregar no período da manhã; portão lateral.", "Cliente pediu nota fiscal com CNPJ da matriz.",
        "Conferir avarias na descarga", "Pagamento à vista — desconto já aplicado."};
    TJsonArray* data = replicate->Values("data")->AsArray();
    for (int row = 0; row < cRows; ++row) {
        TJsonObject* record = data->Add()->AsObject();
        record->Put("id", qint64(1000000) + row);
        // Six names rotate by row. Their accents and the quote in the second make the writers
        // escape and the parsers decode.
        record->Put("nome", QString::fromUtf8(names[row % 6]));
        // Each arg call fills the lowest-numbered marker left, so the calls must keep this order,
        // and the inserted names must not contain a percent sign followed by a digit. Row 10 gives
        // item 3 of order 1, lot 370 and code 130.
        record->Put("descricao",
                    QString::fromUtf8("Item %1 do pedido %2: %3, lote Nº %4/Ç. Substitui o código %5 (%6) "
                                      "conforme orientação do fornecedor; embalagem com 12 unidades.")
                        .arg(row % 7)
                        .arg(row / 7)
                        .arg(QString::fromUtf8(names[(row + 3) % 6]))
                        .arg(row * 37 % 1000)
                        .arg(row * 13 % 100000)
                        .arg(QString::fromUtf8(names[(row + 1) % 6])));
        record->Put("quantidade", row % 113);
        record->Put("preco", 1.25 + (row % 997) * 3.17);
        // Every fifth row has no discount. The others are eighths, such as 49 / 8.0 = 6.125, which
        // a double holds exactly.
        if (row % 5 == 0)
            record->Put("desconto", TJsonNull::null);
        else
            record->Put("desconto", (row % 50) / 8.0);
        // Days stop at 28, so the date exists in every month; row 30 gives "2010-07-03".
        record->Put("dt_pedido",
                    QString::asprintf("20%02d-%02d-%02d", 10 + row % 15, 1 + row % 12, 1 + row % 28));
        // Row 100 gives "2024-05-17T04:40:40.100Z"; every part is reduced to its own range.
        record->Put("alterado",
                    QString::asprintf("2024-%02d-%02dT%02d:%02d:%02d.%03dZ", 1 + row % 12, 1 + row % 28,
                                      row % 24, row % 60, (row * 7) % 60, row % 1000));
        if (row % 3 == 0)
            record->Put("obs", TJsonNull::null);
        else
            record->Put("obs", QString::fromUtf8(notes[row % 4]));
        record->Put("cliente_id", row % 4099);
    }
    return json.Stringify();
}

const QString& Text() {
    static const QString text = PacketText();
    return text;
}

// Derived from Text, so both parsers receive the same document. Callers fetch it before their
// loop, which keeps the conversion out of the time.
const std::string& Utf8Text() {
    static const std::string text = Text().toStdString();
    return text;
}

// aDepth containers, objects and arrays in turn, each with two scalars beside the next one.
QString DeepText(int aDepth) {
    QString open;
    QString close;
    for (int level = 0; level < aDepth; ++level) {
        if (level % 2 == 0) {
            open += QStringLiteral("{\"id\":%1,\"name\":\"level [%1]\",\"next\":").arg(level);
            close.prepend(u'}');
        } else {
            open += QStringLiteral("[%1,\"{x}\",").arg(level);
            close.prepend(u']');
        }
    }
    return open + QStringLiteral("\"leaf\"") + close;
}

// An array of aRows small objects, as the "data" of a packet.
QString WideRowsText(int aRows) {
    QString text = QStringLiteral("[");
    for (int row = 0; row < aRows; ++row)
        text += QStringLiteral("%1{\"id\":%2,\"nome\":\"Cliente %2\",\"ativo\":true,\"valor\":%3}")
                    .arg(row ? QStringLiteral(",") : QString())
                    .arg(row)
                    .arg(row * 0.25);
    return text + u']';
}

// An array of aCount numbers: no bracket inside.
QString WideNumbersText(int aCount) {
    QString text = QStringLiteral("[");
    for (int i = 0; i < aCount; ++i)
        text += QStringLiteral("%1%2").arg(i ? QStringLiteral(",") : QString()).arg(i * 7);
    return text + u']';
}

using TDocument = QString (*)(int);

// aDocument of the benchmark's size, read by the model; a text it refuses (too deep) counts as
// read up to its error.
void BM_Model(benchmark::State& aState, TDocument aDocument) {
    const QString text = aDocument(int(aState.range(0)));
    for (auto _ : aState) {
        TJson json;
        try {
            json.Parse(text);
        } catch (const Exception&) {
        }
        benchmark::DoNotOptimize(json.Count());
    }
    aState.SetBytesProcessed(int64_t(aState.iterations()) * text.size());
}

void BM_Nlohmann(benchmark::State& aState, TDocument aDocument) {
    const std::string text = aDocument(int(aState.range(0))).toStdString();
    for (auto _ : aState) {
        nlohmann::json json = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(json.size());
    }
    aState.SetBytesProcessed(int64_t(aState.iterations()) * int64_t(text.size()));
}

void BM_ModelParse(benchmark::State& state) {
    const QString& text = Text();
    for (auto _ : state) {
        // A new model on each pass means that freeing the tree is timed as well, just as it is for
        // nlohmann-json below.
        TJson json;
        json.Parse(text);
        benchmark::DoNotOptimize(json.Count());
    }
    // size() counts UTF-16 units, which equals the number of bytes only while the text is pure
    // 7-bit.
    state.SetBytesProcessed(int64_t(state.iterations()) * text.size());
}

// As the server meets a request body: bytes, decoded, then parsed.
void BM_ModelParseFromBytes(benchmark::State& state) {
    const std::string& bytes = Utf8Text();
    for (auto _ : state) {
        TJson json;
        // The decoding from UTF-8 sits inside the loop on purpose; the gap to BM_ModelParse is its
        // cost.
        json.Parse(QString::fromUtf8(bytes.data(), qsizetype(bytes.size())));
        benchmark::DoNotOptimize(json.Count());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}

void BM_ModelStringify(benchmark::State& state) {
    TJson json;
    // The document is parsed once, ahead of the loop, so only the writing is measured.
    json.Parse(Text());
    qsizetype length = 0;
    for (auto _ : state) {
        const QString text = json.Stringify();
        length = text.size();
        benchmark::DoNotOptimize(text.constData());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * length);
}

void BM_NlohmannParse(benchmark::State& state) {
    const std::string& text = Utf8Text();
    for (auto _ : state) {
        nlohmann::json json = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(json.size());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

void BM_NlohmannDump(benchmark::State& state) {
    const nlohmann::json json = nlohmann::json::parse(Utf8Text());
    size_t length = 0;
    for (auto _ : state) {
        // 7-bit output with \u escapes, like the model's.
        const std::string text = json.dump(-1, ' ', true);
        // An indent of -1 writes everything on one line, and the length of that output, not of the
        // input, is the base of the rate.
        length = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(length));
}

} // namespace

BENCHMARK(BM_ModelParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ModelParseFromBytes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ModelStringify)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannDump)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Model, Deep, DeepText)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Nlohmann, Deep, DeepText)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Model, WideRows, WideRowsText)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Nlohmann, WideRows, WideRowsText)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Model, WideNumbers, WideNumbersText)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Nlohmann, WideNumbers, WideNumbersText)->Arg(100000)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // The context is printed ahead of the results, so it is added before the run. Calling Text()
    // here is also what first builds the document.
    benchmark::AddCustomContext(
        "packet_document",
        QString::asprintf("%lld bytes, %d rows", qint64(Text().size()), cRows).toStdString());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
