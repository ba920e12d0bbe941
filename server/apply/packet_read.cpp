#include "server/apply/packet_read.h"

#include "common/core/Exception.h"
#include "common/dataset/dataset.h"
#include "common/dataset_converter/dataset_converter.h"
#include "common/json/json.h"
#include "common/json/json_items.h"
#include "server/apply/chunk_plan.h"

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <vector>

namespace kolvane::server {

namespace {

// A text counts as a JSON object's text when, trimmed, it has at least two
// characters, "{" first and "}" last.
bool LooksLikeJsonObject(const QString& aText) {
    const QString text = aText.trimmed();
    return text.size() >= 2 && text.front() == u'{' && text.back() == u'}';
}

// Reads a list of column names; nullopt when the member is missing, is not an
// array, or holds anything but valid identifiers.
std::optional<QStringList> NameList(TJsonObject& aDescriptor, const QString& aName) {
    TJsonValue* value = aDescriptor.Member(aName);
    if (!value || value->ValueType() != jvArray)
        return std::nullopt;
    const TJsonArray* array = value->AsArray();
    QStringList names;
    names.reserve(array->Count());
    for (int i = 0; i < array->Count(); ++i) {
        const TJsonValue* item = array->Items(i);
        if (item->ValueType() != jvString || !IsValidIdentifier(item->AsString()))
            return std::nullopt;
        names << item->AsString();
    }
    return names;
}

// Checks 5 to 7 on the "headers" object.
TTableDescriptor ReadDescriptor(TJsonObject& aHeaders) {
    TTableDescriptor table;
    const TJsonValue* name = aHeaders.Member(QStringLiteral("teble_name"));
    if (!name || name->ValueType() != jvString || !IsValidTableName(name->AsString()))
        throw Exception(QStringLiteral("Tablename not found!"));
    table.TableName = name->AsString();
    std::optional<QStringList> pks = NameList(aHeaders, QStringLiteral("pks"));
    if (!pks)
        throw Exception(QStringLiteral("Primary key not found!"));
    table.Pks = std::move(*pks);
    std::optional<QStringList> fields = NameList(aHeaders, QStringLiteral("fields"));
    if (!fields)
        throw Exception(QStringLiteral("Fields not found!"));
    table.Fields = std::move(*fields);
    return table;
}

// The array member aName of aObject (any case), or aEmpty when aObject is null or lacks it.
TJsonArray* ArrayMember(TJsonObject* aObject, const QString& aName, TJsonArray& aEmpty) {
    TJsonValue* value = aObject ? aObject->Member(aName) : nullptr;
    return value ? value->AsArray() : &aEmpty;
}

// The rows of a JSON packet: the items of every array "data" in an object "replicate" of the
// document, kept as their places in the body instead of as parsed trees (a tree takes several
// times its text). The body is one byte per character, so a place in the parsed text is the
// same place in the body.
class TJsonRowTexts : public IJsonItemSink {
public:
    struct TSpan {
        qsizetype Offset;
        qsizetype Length;
    };

    explicit TJsonRowTexts(const QString& aText) : FStart(QStringView(aText).utf16()) {}

    bool Wants(const TJsonArray& aArray) override {
        const TJsonPair* data =
            dynamic_cast<const TJsonPair*>(aArray.Owner() ? aArray.Owner()->Owner() : nullptr);
        if (!data || data->Name().compare(QStringLiteral("data"), Qt::CaseInsensitive) != 0 || !data->Owner())
            return false;
        const TJsonBase* value = data->Owner()->Owner(); // the object's value
        const TJsonPair* replicate = dynamic_cast<const TJsonPair*>(value ? value->Owner() : nullptr);
        return replicate &&
               replicate->Name().compare(QStringLiteral("replicate"), Qt::CaseInsensitive) == 0 &&
               replicate->Owner() && !replicate->Owner()->Owner();
    }
    void Item(const TJsonArray& aArray, QStringView aText) override {
        FSpans[&aArray].push_back({aText.utf16() - FStart, aText.size()});
        if (aArray.Items(aArray.Count() - 1)->ValueType() != jvObject)
            FNotAllObjects.insert(&aArray);
    }

    // Whether every item taken from aArray is an object.
    bool AllObjects(const TJsonArray* aArray) const { return !FNotAllObjects.contains(aArray); }

    // The items taken from aArray, in order.
    const std::vector<TSpan>& Spans(const TJsonArray* aArray) const {
        static const std::vector<TSpan> none;
        const auto found = FSpans.find(aArray);
        return found == FSpans.end() ? none : found->second;
    }

private:
    const char16_t* FStart;
    std::map<const TJsonArray*, std::vector<TSpan>> FSpans;
    std::set<const TJsonArray*> FNotAllObjects;
};

// Records an object or array item adds when the converter reads it: 1 for an object, those of
// its items for an array (which the converter reads as rows in turn); -1 for anything else,
// which the converter refuses.
int RecordsOf(TJsonValue& aItem) {
    if (aItem.ValueType() == jvObject)
        return 1;
    if (aItem.ValueType() != jvArray)
        return -1;
    int records = 0;
    TJsonArray& items = *aItem.AsArray();
    for (int i = 0; i < items.Count(); ++i) {
        const int more = RecordsOf(*items.Items(i));
        if (more < 0)
            return -1;
        records += more;
    }
    return records;
}

// Appends the rows whose texts are aSpans of aBody to aRows (fields built), a batch at a time
// through aData (the packet's own, empty array, so that errors name the same places), exactly as
// converting all of them at once does, errors included.
void ConvertRowTexts(TJsonArray& aData, const QByteArray& aBody,
                     const std::vector<TJsonRowTexts::TSpan>& aSpans, TMemTable& aRows) {
    constexpr size_t kBatch = 256;
    const std::shared_ptr<IJsonConverter> converter = TConverter::New()->ForJson(&aData);
    // Room grows by doubling: the converter asks for exactly its batch more each time, which
    // rows of arrays of rows would outgrow batch after batch.
    qint64 reserved = qint64(aSpans.size());
    aRows.ReserveRecords(int(reserved));
    // Reading all at once, the converter counts a position over the whole array and moves to it
    // before an object row when there are two records or more; past the last record that fails.
    // In batches it would count from each batch's start: the whole count is kept here instead.
    int position = 0;
    for (size_t first = 0; first < aSpans.size();) {
        const size_t end = std::min(first + kBatch, aSpans.size());
        aData.Clear();
        for (size_t i = first; i < end; ++i)
            aData.Add()->Parse(QString::fromLatin1(aBody.constData() + aSpans[i].Offset, aSpans[i].Length));
        std::optional<int> failsAt; // the index in the batch where the whole reading would fail so
        qint64 records = aRows.RecordCount();
        for (int i = 0; i < aData.Count() && !failsAt; ++i) {
            if (records >= 1)
                ++position;
            TJsonValue& item = *aData.Items(i);
            if (item.ValueType() == jvObject && position > 0 && records > 1 && position > records)
                failsAt = i;
            const int more = RecordsOf(item);
            if (more < 0)
                break; // the converter stops there with its own error
            records += more;
        }
        const qint64 need = std::max(records, qint64(aRows.RecordCount()) + aData.Count());
        if (need > reserved) {
            reserved = std::max(need, 2 * reserved);
            aRows.ReserveRecords(int(std::min<qint64>(reserved, std::numeric_limits<int>::max())));
        }
        if (failsAt) {
            while (aData.Count() > *failsAt)
                aData.Delete(aData.Count() - 1);
            converter->AppendRecords(&aRows);
            aRows.SetRecNo(position); // past the last record: fails as the whole reading does
            first += size_t(*failsAt);
            continue;
        }
        converter->AppendRecords(&aRows);
        first = end;
    }
    aData.Clear();
}

// JSON mode: the arrays "replicate"."structure" and "replicate"."data" (empty ones when missing).
struct TJsonPacketArrays {
    TJsonArray NoStructure;
    TJsonArray NoData;
    TJsonArray* Structure = nullptr;
    TJsonArray* Data = nullptr;
};

void FindJsonArrays(TJsonObject& aDocument, TJsonPacketArrays& aArrays) {
    TJsonValue* replicate = aDocument.Member(QStringLiteral("replicate"));
    TJsonObject* packet = replicate ? replicate->AsObject() : nullptr;
    aArrays.Structure = ArrayMember(packet, QStringLiteral("structure"), aArrays.NoStructure);
    aArrays.Data = ArrayMember(packet, QStringLiteral("data"), aArrays.NoData);
}

// JSON mode, every row an object: the rows converted from their texts a batch at a time as they
// are asked for. Converting objects in batches gives what converting them at once gives: each
// makes one record, whatever the records before it.
class TJsonRows : public IPacketRows {
public:
    TJsonRows(TJsonArray& aStructure, TJsonArray& aData, const QByteArray& aBody,
              const std::vector<TJsonRowTexts::TSpan>& aSpans)
        : FData(aData), FBody(aBody), FSpans(aSpans), FConverter(TConverter::New()->ForJson(&aData)) {
        TConverter::New()->ForJson(&aStructure)->BuildFields(&FRows);
    }
    ~TJsonRows() override { FData.Clear(); }
    TJsonRows(const TJsonRows&) = delete;
    TJsonRows& operator=(const TJsonRows&) = delete;

    TMemTable& Rows() override { return FRows; }
    int RowCount() const override { return int(FSpans.size()); }
    bool AtEnd() const { return FNext == FSpans.size(); }
    void ReadRows(int aCount) override {
        const size_t end = std::min(FNext + size_t(std::max(aCount, 0)), FSpans.size());
        FData.Clear();
        for (; FNext < end; ++FNext)
            FData.Add()->Parse(
                QString::fromLatin1(FBody.constData() + FSpans[FNext].Offset, FSpans[FNext].Length));
        FConverter->AppendRecords(&FRows);
        FData.Clear();
    }

private:
    TMemTable FRows;
    TJsonArray& FData; // the packet's own, emptied array: errors name the same places
    const QByteArray& FBody;
    const std::vector<TJsonRowTexts::TSpan>& FSpans;
    std::shared_ptr<IJsonConverter> FConverter;
    size_t FNext = 0;
};

// JSON mode: the rows converted once, a slice at a time, and kept decoded whole as the binary mode
// keeps them, so the conversion's checks, errors and order of errors are those of converting them
// all at once, ahead of the connection.
class TJsonColumnRows : public TColumnRows {
public:
    // Nullptr when a column is of a type the columns cannot hold (a nested dataset, a variant) or
    // the converter gave a value of another type than its column's: those rows are converted
    // again as they are applied.
    static std::unique_ptr<TJsonColumnRows> Convert(TJsonRows& aRows) {
        TMemTable& converted = aRows.Rows();
        std::vector<TFieldStorage> storages;
        for (int c = 0; c < converted.FieldCount(); ++c) {
            const TFieldStorage storage = converted.Fields(c).Storage();
            if (storage == TFieldStorage::None || storage == TFieldStorage::DataSet ||
                storage == TFieldStorage::Variant)
                return nullptr;
            storages.push_back(storage);
        }
        auto rows = std::unique_ptr<TJsonColumnRows>(new TJsonColumnRows);
        for (int c = 0; c < converted.FieldCount(); ++c) {
            const TField& field = converted.Fields(c);
            rows->FRows.AddField(field.DataType(), field.FieldName(), field.Size());
        }
        rows->FRows.Open();
        TPacketColumnsBuilder builder(rows->FColumns, storages);
        const int slice = CheckSliceRows(converted.FieldCount());
        bool fits = true;
        while (!aRows.AtEnd()) {
            if (converted.Active())
                converted.EmptyDataSet();
            aRows.ReadRows(slice);
            for (int r = 0; fits && r < converted.RecordCount(); ++r)
                fits = builder.AppendRecord(converted, r);
        }
        if (!fits)
            return nullptr;
        builder.Finish();
        return rows;
    }

private:
    TJsonColumnRows() = default;
};

// Most values a JSON packet may hold while it is parsed: one per cell and per row, and room for
// the parameters, descriptor and structure. 0 (no limit) when cells are not limited.
qint64 MaxJsonValues(const TPacketLimits& aLimits) {
    if (aLimits.MaxCells <= 0)
        return std::numeric_limits<qint64>::max();
    return aLimits.MaxCells + (aLimits.MaxRows > 0 ? aLimits.MaxRows : aLimits.MaxCells) + 65536;
}

// A packet whose rows are held or read by one of the readers above.
class TReadPacket : public TPacket {
public:
    explicit TReadPacket(const QByteArray& aBody) : FBody(aBody) {}
    IPacketRows& Rows() override { return *FRows; }

    const QByteArray FBody; // shares the request's body, which the JSON rows are read from
    TJsonObject Document;
    std::optional<TJsonRowTexts> RowTexts;
    TJsonPacketArrays Arrays;
    TMemTable Whole;
    std::unique_ptr<IPacketRows> FRows;
    void SetTable(TTableDescriptor aTable) { FTable = std::move(aTable); }
};

} // namespace

std::unique_ptr<TPacket> ReadPacket(const QString& aJsonHeader, const QByteArray& aStream,
                                    bool aBinaryRequest, const TPacketLimits& aLimits,
                                    const std::function<void(const TJsonObject*)>& aParams) {
    auto packet = std::make_unique<TReadPacket>(aStream);
    TJsonObject& document = packet->Document;
    if (aBinaryRequest) {
        if (!LooksLikeJsonObject(aJsonHeader))
            throw Exception(QStringLiteral("Conteúdo invalid!"));
        if (aStream.isEmpty())
            throw Exception(QStringLiteral("Data not found!"));
        document.Parse(aJsonHeader);
    } else {
        if (aStream.isEmpty())
            throw Exception(QStringLiteral("Dados invalid!"));
        const QString text = QString::fromLatin1(aStream); // 7-bit text, one byte per character
        if (!LooksLikeJsonObject(text))
            throw Exception(QStringLiteral("Conteúdo invalid!"));
        // The rows are parsed and checked here, but kept only as their places in the body.
        packet->RowTexts.emplace(text);
        document.Parse(text, MaxJsonValues(aLimits), &*packet->RowTexts);
    }

    TJsonValue* params = document.Member(QStringLiteral("params"));
    if (!params)
        throw Exception(QStringLiteral("Params not found!"));
    TJsonValue* headers = document.Member(QStringLiteral("headers"));
    if (!headers)
        throw Exception(QStringLiteral("Headers not found!"));
    packet->SetTable(ReadDescriptor(*headers->AsObject()));
    if (aParams)
        aParams(params->AsObject());

    if (aBinaryRequest) {
        // Decoded once, whole, before anything uses it: a fault in the stream is answered before
        // the destination is touched.
        packet->FRows = std::make_unique<TStreamRows>(aStream, aLimits);
        return packet;
    }
    TJsonPacketArrays& arrays = packet->Arrays;
    FindJsonArrays(document, arrays);
    const std::vector<TJsonRowTexts::TSpan>& texts = packet->RowTexts->Spans(arrays.Data);
    CheckPacketLimits(arrays.Data->Count() + qint64(texts.size()), arrays.Structure->Count(), aLimits);
    if (!texts.empty() && packet->RowTexts->AllObjects(arrays.Data)) {
        // As binary mode: converted once, whole, before anything uses it.
        {
            TJsonRows converted(*arrays.Structure, *arrays.Data, packet->FBody, texts);
            packet->FRows = TJsonColumnRows::Convert(converted);
        }
        // Columns that cannot be held so: the rows were checked whole, and are converted again
        // while used.
        if (!packet->FRows)
            packet->FRows =
                std::make_unique<TJsonRows>(*arrays.Structure, *arrays.Data, packet->FBody, texts);
        return packet;
    }
    TMemTable& rows = packet->Whole;
    TConverter::New()->ForJson(arrays.Structure)->BuildFields(&rows);
    if (texts.empty())
        TConverter::New()->ForJson(arrays.Data)->AppendRecords(&rows);
    else
        ConvertRowTexts(*arrays.Data, packet->FBody, texts, rows);
    packet->FRows = std::make_unique<TWholeRows>(rows);
    return packet;
}

} // namespace kolvane::server
