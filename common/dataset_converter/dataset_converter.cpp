#include "common/dataset_converter/dataset_converter.h"

#include "common/core/ascii.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

namespace kolvane {

namespace {

// How a field's value travels; decided once per field and call, not per row.
enum class TValueKind : quint8 {
    Text,
    Int32,
    LongWord,
    AutoInc,
    Int64,
    Boolean,
    Double,
    Extended,
    Currency,
    Date,
    Time,
    DateTime,
    Blob,
    DataSet,
    Unsupported
};

// A type without a case here becomes Unsupported. That raises no error yet: the exception comes
// when a row reaches such a column, so a dataset without records is still written.
TValueKind ValueKindOf(TFieldType aType) {
    switch (aType) {
    case ftString:
    case ftMemo:
    case ftWideString:
    case ftWideMemo:
        return TValueKind::Text;
    case ftSmallint:
    case ftInteger:
    case ftShortint:
        return TValueKind::Int32;
    case ftLongWord:
        return TValueKind::LongWord;
    case ftAutoInc:
        return TValueKind::AutoInc;
    case ftLargeint:
        return TValueKind::Int64;
    case ftBoolean:
        return TValueKind::Boolean;
    case ftFloat:
    case ftSingle:
    case ftBCD:
    case ftFMTBcd:
        return TValueKind::Double;
    case ftExtended:
        return TValueKind::Extended;
    case ftCurrency:
        return TValueKind::Currency;
    case ftDate:
        return TValueKind::Date;
    case ftTime:
        return TValueKind::Time;
    case ftDateTime:
    case ftTimeStamp:
        return TValueKind::DateTime;
    case ftBlob:
    case ftGraphic:
    case ftStream:
        return TValueKind::Blob;
    case ftDataSet:
        return TValueKind::DataSet;
    default:
        return TValueKind::Unsupported;
    }
}

// JSON has no text for infinities and NaN (a writer would put null, a value the source never
// held): such a value stops the document instead.
double Finite(const TField& aField, double aValue) {
    // A finite value is returned unchanged, so the check can wrap the argument of Put. The text
    // names the field because the exception ends the whole conversion.
    if (!std::isfinite(aValue))
        throw EDataSetConverterException(
            QStringLiteral("Field '%1' holds %2, which JSON cannot carry")
                .arg(aField.FieldName(), std::isnan(aValue) ? QStringLiteral("NaN")
                                         : aValue > 0       ? QStringLiteral("Infinity")
                                                            : QStringLiteral("-Infinity")));
    return aValue;
}

[[noreturn]] void RaiseTypeNotFound(const QString& aName) {
    throw EDataSetConverterException(QStringLiteral("Cannot find type for field \"") + aName +
                                     QStringLiteral("\""));
}

TMemTable* NestedOf(const TField& aField) {
    return aField.NestedDataSet();
}

// ------------------------------------------------------------------ scopes

// Controls attached to a dataset are told nothing while the object lives.
class TControlsGuard {
public:
    // The guard holds a reference, so the dataset must outlive it. The destructor makes the
    // matching EnableControls call however the scope ends, exceptions included. Copying is off
    // because a copy would enable twice for one disable.
    explicit TControlsGuard(TDataSet& aDataSet) : FDataSet(aDataSet) { FDataSet.DisableControls(); }
    ~TControlsGuard() { FDataSet.EnableControls(); }
    TControlsGuard(const TControlsGuard&) = delete;
    TControlsGuard& operator=(const TControlsGuard&) = delete;

private:
    TDataSet& FDataSet;
};

// Goes back to the record current at construction, when it still exists, as the object ends.
class TPositionGuard {
public:
    explicit TPositionGuard(TDataSet& aDataSet) : FDataSet(aDataSet), FBookmark(aDataSet.GetBookmark()) {}
    ~TPositionGuard() {
        if (!FDataSet.BookmarkValid(FBookmark))
            return;
        // Destructors are noexcept by default, so an exception leaving this one would terminate
        // the program.
        try {
            FDataSet.GotoBookmark(FBookmark);
        } catch (...) {
            // It fails only on a record left in edit by the failure under way, the one to report.
        }
        FDataSet.FreeBookmark(FBookmark);
    }
    TPositionGuard(const TPositionGuard&) = delete;
    TPositionGuard& operator=(const TPositionGuard&) = delete;

private:
    TDataSet& FDataSet;
    TBookmark FBookmark;
};

// ------------------------------------------------------------------ writing

struct TWriteColumn {
    TField* Field;
    QString Key;
    TValueKind Kind;
    TDataSetFieldType Nested;
};

// Encodes records of a dataset (and of its nested datasets) into JSON. The
// column plan of each dataset is made on first use and kept for the call.
class TRecordWriter {
public:
    // The current record into aOut; nothing when the dataset has no record.
    void WriteRecord(TDataSet& aDataSet, TJsonObject& aOut) {
        if (aDataSet.IsEmpty())
            return;
        WriteColumns(PlanFor(aDataSet), aOut);
    }

    // Every record from the first, each built in place as a new element of aOut.
    // The position and the attached controls are restored, also on failure.
    void WriteRecords(TDataSet& aDataSet, TJsonArray& aOut) {
        if (aDataSet.IsEmpty())
            return;
        const std::vector<TWriteColumn>& plan = PlanFor(aDataSet);
        // Locals end in reverse order: the controls are enabled first and the bookmark is followed
        // after that, so the return to the old record happens with the controls switched on.
        const TPositionGuard position(aDataSet);
        const TControlsGuard controls(aDataSet);
        aDataSet.First();
        while (!aDataSet.Eof()) {
            WriteColumns(plan, *aOut.Add()->AsObject());
            aDataSet.Next();
        }
    }

private:
    const std::vector<TWriteColumn>& PlanFor(TDataSet& aDataSet) {
        for (const auto& [dataSet, plan] : FPlans)
            if (dataSet == &aDataSet)
                return *plan;
        auto plan = std::make_unique<std::vector<TWriteColumn>>();
        plan->reserve(size_t(aDataSet.FieldCount()));
        for (int i = 0; i < aDataSet.FieldCount(); ++i) {
            TField& field = aDataSet.Fields(i);
            // Hidden fields give no key at all, rather than a null.
            if (!field.Visible())
                continue;
            const TValueKind kind = ValueKindOf(field.DataType());
            plan->push_back(
                {&field, TConverterUtil::ToLowerCamelCase(field.FieldName()), kind,
                 kind == TValueKind::DataSet ? TConverterUtil::DataSetFieldToType(field) : dfUnknown});
        }
        FPlans.emplace_back(&aDataSet, std::move(plan));
        return *FPlans.back().second;
    }

    void WriteColumns(const std::vector<TWriteColumn>& aPlan, TJsonObject& aOut) {
        // Nested and unsupported columns bypass the NULL test below: WriteNested decides itself
        // what an absent dataset looks like, and an unsupported type has to raise its error even
        // when the value is NULL.
        for (const TWriteColumn& column : aPlan) {
            const TField& field = *column.Field;
            const QString& key = column.Key;
            // A NULL of every type travels as JSON null: writing 0, false or "" would
            // hand the destination a value the source never held.
            if (column.Kind != TValueKind::DataSet && column.Kind != TValueKind::Unsupported &&
                field.IsNull()) {
                aOut.Put(key, TJsonNull::null);
                continue;
            }
            switch (column.Kind) {
            case TValueKind::Text:
                aOut.Put(key, field.AsString());
                break;
            case TValueKind::Int32:
                aOut.Put(key, qint64(field.AsInteger()));
                break;
            case TValueKind::LongWord:
            case TValueKind::AutoInc:
                // Written as text, so 7 becomes "7" in quotes; ReadValue takes it back through
                // AsInteger like the plain numbers.
                aOut.Put(key, QString::number(field.AsLargeInt()));
                break;
            case TValueKind::Int64:
                aOut.Put(key, field.AsLargeInt());
                break;
            case TValueKind::Boolean:
                aOut.Put(key, field.AsBoolean());
                break;
            case TValueKind::Double:
                aOut.Put(key, Finite(field, field.AsFloat()));
                break;
            case TValueKind::Extended:
                aOut.Put(key, Finite(field, field.AsExtended()));
                break;
            case TValueKind::Currency:
                aOut.Put(key, Finite(field, field.AsCurrency()));
                break;
            case TValueKind::Date:
                aOut.Put(key, TConverterUtil::DateToISODate(field.AsDate()));
                break;
            case TValueKind::Time:
                aOut.Put(key, TConverterUtil::TimeToISOTime(field.AsTime()));
                break;
            case TValueKind::DateTime:
                aOut.Put(key, TConverterUtil::DateTimeToISOTimeStamp(field.AsDateTime()));
                break;
            case TValueKind::Blob:
                aOut.Put(key, TConverterUtil::EncodeBase64(field.AsBytes()));
                break;
            case TValueKind::DataSet:
                WriteNested(column, aOut);
                break;
            case TValueKind::Unsupported:
                RaiseTypeNotFound(key);
            }
        }
    }

    // Recursion step of the writer. The key is put in before the nested dataset is looked at, so a
    // missing or empty one still gives an empty object or array. An object takes just the current
    // nested record, an array takes all of them, and dfUnknown leaves the key out.
    void WriteNested(const TWriteColumn& aColumn, TJsonObject& aOut) {
        TMemTable* nested = NestedOf(*aColumn.Field);
        switch (aColumn.Nested) {
        case dfJSONObject: {
            TJsonObject& child = *aOut.Put(aColumn.Key, TJsonEmpty::empty)->AsObject();
            if (nested)
                WriteRecord(*nested, child);
            break;
        }
        case dfJSONArray: {
            TJsonArray& child = *aOut.Put(aColumn.Key, TJsonEmpty::empty)->AsArray();
            if (nested)
                WriteRecords(*nested, child);
            break;
        }
        case dfUnknown:
            break;
        }
    }

    // Plans live on the heap: nested datasets add plans while an outer one is in use.
    std::vector<std::pair<const TDataSet*, std::unique_ptr<std::vector<TWriteColumn>>>> FPlans;
};

// ------------------------------------------------------------------ reading

struct TReadColumn {
    TField* Field;
    int Key; // index into TReadPlan::Keys
    TValueKind Kind;
    TDataSetFieldType Nested;
};

// Columns and Keys are separate lists because two fields whose names differ just in ASCII case
// share one key and read the same pair. Both depend on the dataset alone, while Found is scratch
// space that MatchKeys refills for each row.
struct TReadPlan {
    std::vector<TReadColumn> Columns;
    std::vector<QString> Keys; // ASCII-lowered field names, each once, in field order
    std::vector<int> Found;    // per key: index of its first pair in the current object
};

// Writes JSON rows into records. Keys are matched like TJsonObject::Values (first
// pair whose name equals the field name, ASCII letters without regard to case;
// a missing one is added as an empty value), but with one pass over each row's
// pairs instead of one search per field.
class TRecordReader {
public:
    // Goes through the elements in order and counts a record position beside them, which
    // ReadRecord uses to choose the record to edit. With three records and two elements in edit
    // mode, records 1 and 2 are updated and record 3 is left alone.
    void ReadArray(TJsonArray& aArray, TDataSet& aDataSet, bool aEdit) {
        int position = 0;
        for (int i = 0; i < aArray.Count(); ++i) {
            TJsonValue& element = *aArray.Items(i);
            // While the dataset is still empty there is no record to point at, so position stays
            // 0, which tells ReadRecord not to move.
            if (aDataSet.RecordCount() >= 1)
                ++position;
            // An array inside the array adds no level: its elements become rows of the same
            // dataset.
            if (element.ValueType() == jvArray)
                ReadArray(*element.AsArray(), aDataSet, aEdit);
            else
                ReadRecord(*element.AsObject(), aDataSet, position, aEdit);
        }
    }

    // Writes one JSON object into one record: choose the record, open it for editing or append a
    // new one, assign the planned columns, post. aPosition counts from 1, and 0 means no move.
    // Post comes last, so a value that fails to convert throws before the row is posted.
    void ReadRecord(TJsonObject& aObject, TDataSet& aDataSet, int aPosition, bool aEdit) {
        if (aPosition > 0 && aDataSet.RecordCount() > 1)
            aDataSet.SetRecNo(aPosition);
        if (aEdit)
            aDataSet.Edit();
        else
            aDataSet.Append();

        TReadPlan& plan = PlanFor(aDataSet);
        MatchKeys(aObject, plan);
        for (const TReadColumn& column : plan.Columns) {
            TField& field = *column.Field;
            // Held by reference, so that the index set below for a missing key is seen by a second
            // field sharing that key, which then takes the pair without another search.
            int& index = plan.Found[size_t(column.Key)];
            TJsonValue* value;
            if (index >= 0) {
                value = aObject.Items(index)->Value();
            } else {
                // Values adds the missing pair at the end, which is why its index is Count() - 1.
                // The bound object therefore grows by the keys it lacked.
                value = aObject.Values(field.FieldName());
                index = aObject.Count() - 1;
            }
            // JSON null empties the field in edit mode too, and for a dataset column it ends here
            // without ReadNested.
            if (value->IsNull()) {
                field.Clear();
                continue;
            }
            ReadValue(column, *value);
        }
        aDataSet.Post();
    }

private:
    TReadPlan& PlanFor(TDataSet& aDataSet) {
        for (auto& [dataSet, plan] : FPlans)
            if (dataSet == &aDataSet)
                return *plan;
        auto owned = std::make_unique<TReadPlan>();
        // This reference stays valid after the move below, which hands over the pointer and not
        // the plan.
        TReadPlan& plan = *owned;
        for (int i = 0; i < aDataSet.FieldCount(); ++i) {
            TField& field = aDataSet.Fields(i);
            // Read-only fields take no part: a key for one in the row is ignored, and the field is
            // not cleared.
            if (field.ReadOnly())
                continue;
            const QString key = AsciiLowered(field.FieldName());
            int keyIndex = -1;
            // Keeps the keys distinct. MatchKeys relies on that: its same-position shortcut is
            // right because no other key can equal the name.
            for (size_t k = 0; k < plan.Keys.size(); ++k)
                if (plan.Keys[k] == key)
                    keyIndex = int(k);
            if (keyIndex < 0) {
                keyIndex = int(plan.Keys.size());
                plan.Keys.push_back(key);
            }
            const TValueKind kind = ValueKindOf(field.DataType());
            plan.Columns.push_back(
                {&field, keyIndex, kind,
                 kind == TValueKind::DataSet ? TConverterUtil::DataSetFieldToType(field) : dfUnknown});
        }
        plan.Found.resize(plan.Keys.size());
        FPlans.emplace_back(&aDataSet, std::move(owned));
        return plan;
    }

    // Fills plan.Found with the first pair of each key, -1 where there is none.
    static void MatchKeys(const TJsonObject& aObject, TReadPlan& aPlan) {
        // Example with the keys id and name and a row holding "Name", "id", "ID": pair 0 misses at
        // position 0 and the scan finds key 1, pair 1 is found as key 0, remaining reaches 0, and
        // the loop ends before the third pair.
        const int keyCount = int(aPlan.Keys.size());
        std::fill(aPlan.Found.begin(), aPlan.Found.end(), -1);
        int remaining = keyCount;
        for (int i = 0; i < aObject.Count() && remaining > 0; ++i) {
            const QString& name = aObject.Items(i)->Name();
            int key = -1;
            // Rows usually carry their keys in field order: try the same position first.
            if (i < keyCount && AsciiEqualNoCase(name, aPlan.Keys[size_t(i)])) {
                key = i;
            } else {
                for (int k = 0; k < keyCount; ++k) {
                    if (AsciiEqualNoCase(name, aPlan.Keys[size_t(k)])) {
                        key = k;
                        break;
                    }
                }
            }
            // The first pair of a name wins; a repeat neither replaces the index nor counts
            // against remaining.
            if (key >= 0 && aPlan.Found[size_t(key)] < 0) {
                aPlan.Found[size_t(key)] = i;
                --remaining;
            }
        }
    }

    // Counterpart of the switch in WriteColumns. JSON null does not get here, since ReadRecord
    // clears those fields itself. A date, time or date-time text that does not parse raises an
    // Exception that ends the whole read.
    void ReadValue(const TReadColumn& aColumn, TJsonValue& aValue) {
        TField& field = *aColumn.Field;
        switch (aColumn.Kind) {
        case TValueKind::Text:
            field.SetAsString(aValue.AsString());
            break;
        case TValueKind::Int32:
        case TValueKind::LongWord:
        case TValueKind::AutoInc:
        case TValueKind::Int64:
            // The field refuses a value outside its range rather than wrapping it.
            field.SetAsLargeInt(aValue.AsInteger());
            break;
        case TValueKind::Boolean:
            field.SetAsBoolean(aValue.AsBoolean());
            break;
        case TValueKind::Double:
        case TValueKind::Extended:
            field.SetAsFloat(aValue.AsNumber());
            break;
        case TValueKind::Currency:
            field.SetAsCurrency(aValue.AsNumber());
            break;
        case TValueKind::Date:
            field.SetAsDate(TConverterUtil::ISODateToDate(aValue.AsString()));
            break;
        case TValueKind::Time:
            field.SetAsTime(TConverterUtil::ISOTimeToTime(aValue.AsString()));
            break;
        case TValueKind::DateTime:
            field.SetAsDateTime(TConverterUtil::ISOTimeStampToDateTime(aValue.AsString()));
            break;
        case TValueKind::Blob:
            field.SetAsBytes(TConverterUtil::DecodeBase64(aValue.AsString()));
            break;
        case TValueKind::DataSet:
            ReadNested(aColumn, aValue);
            break;
        case TValueKind::Unsupported:
            RaiseTypeNotFound(field.FieldName());
        }
    }

    // Recursion step of the reader, called while the enclosing record is open for edit or append;
    // nested rows are posted before the enclosing Post.
    void ReadNested(const TReadColumn& aColumn, TJsonValue& aValue) {
        TMemTable* nested = NestedOf(*aColumn.Field);
        switch (aColumn.Nested) {
        case dfJSONObject: {
            TJsonObject& object = *aValue.AsObject();
            if (nested) {
                OpenNested(*nested);
                // Position 0 and edit mode aim at the nested dataset's current record, even when
                // the enclosing record is a new one.
                ReadRecord(object, *nested, 0, true);
            }
            break;
        }
        case dfJSONArray:
            if (nested) {
                OpenNested(*nested);
                // The array replaces the old rows: two elements over five rows leave two, and an
                // empty array leaves none. Deleting needs an open dataset, hence OpenNested first.
                nested->First();
                while (!nested->IsEmpty())
                    nested->Delete();
                // Nested rows are always new records, whatever the enclosing mode.
                ReadArray(*aValue.AsArray(), *nested, false);
            }
            break;
        case dfUnknown:
            break;
        }
    }

    // A nested dataset is not opened by its enclosing record; open it like the outer one.
    static void OpenNested(TMemTable& aNested) {
        if (!aNested.Active())
            aNested.Open();
    }

    // Plans live on the heap: nested datasets add plans while an outer one is in use.
    std::vector<std::pair<const TDataSet*, std::unique_ptr<TReadPlan>>> FPlans;
};

// Type named by a "dataType" text, refused unless the dataset layer can create it.
TFieldType ResolveFieldType(const QString& aTypeName, const QString& aFieldName) {
    bool known = false;
    const TFieldType type = FieldTypeFromName(aTypeName, &known);
    if (!known)
        throw EDataSetConverterException(QStringLiteral("Unknown data type \"") + aTypeName +
                                         QStringLiteral("\" for field \"") + aFieldName +
                                         QStringLiteral("\"."));
    if (!FieldTypeRegistered(type))
        throw EDataSetConverterException(QStringLiteral("Data type \"") + aTypeName +
                                         QStringLiteral("\" of field \"") + aFieldName +
                                         QStringLiteral("\" cannot be created."));
    return type;
}

// Text of a member without adding it; empty when missing or not readable as text.
QString PeekText(const TJsonObject& aObject, const QString& aName) {
    const TJsonValue* value = aObject.Member(aName);
    if (!value || value->ValueType() == jvObject || value->ValueType() == jvArray)
        return {};
    return value->AsString();
}

} // namespace

// ------------------------------------------------------------------ TDataSetConverter

std::shared_ptr<IDataSetConverter> TDataSetConverter::New() {
    return std::make_shared<TDataSetConverter>();
}

TDataSetConverter::TDataSetConverter()
    : FJsonObject(std::make_unique<TJsonObject>()), FJsonArray(std::make_unique<TJsonArray>()) {}

TDataSetConverter::~TDataSetConverter() = default;

// The pointer is kept, not a copy of the dataset, which has to stay alive for the later calls.
// Returning this object lets calls be chained; shared_from_this needs the converter to be held by
// a shared_ptr, as New does.
std::shared_ptr<IDataSetConverter> TDataSetConverter::BindDataSet(TDataSet* aDataSet) {
    FDataSet = aDataSet;
    return shared_from_this();
}

void TDataSetConverter::CheckDataSet() const {
    if (!FDataSet)
        throw EDataSetConverterException(QStringLiteral("DataSet Uninformed."));
}

// The returned object belongs to the converter and is emptied by the next call, so keep the
// converter alive and finish with the result first.
TJsonObject* TDataSetConverter::RecordToObject() {
    FJsonObject->Clear();
    CheckDataSet();
    // A new writer per call rebuilds the plans, so fields changed between calls are picked up.
    TRecordWriter().WriteRecord(*FDataSet, *FJsonObject);
    return FJsonObject.get();
}

TJsonArray* TDataSetConverter::RecordsToArray() {
    WriteRecordsTo(*FJsonArray);
    return FJsonArray.get();
}

void TDataSetConverter::WriteRecordsTo(TJsonArray& aOut) {
    aOut.Clear();
    CheckDataSet();
    TRecordWriter().WriteRecords(*FDataSet, aOut);
}

// Describes all fields, hidden ones included, under the three member names that BuildFields reads.
// No record is touched, and field names come out lowered.
TJsonArray* TDataSetConverter::FieldsToStructure() {
    FJsonArray->Clear();
    CheckDataSet();
    const QString fieldName = QStringLiteral("fieldName");
    const QString dataType = QStringLiteral("dataType");
    const QString size = QStringLiteral("size");
    for (int i = 0; i < FDataSet->FieldCount(); ++i) {
        const TField& field = FDataSet->Fields(i);
        TJsonObject& item = *FJsonArray->Add()->AsObject();
        item.Put(fieldName, TConverterUtil::ToLowerCamelCase(field.FieldName()));
        item.Put(dataType, FieldTypeName(field.DataType()));
        item.Put(size, qint64(field.Size()));
    }
    return FJsonArray.get();
}

// ------------------------------------------------------------------ TJsonConverter

std::shared_ptr<IJsonConverter> TJsonConverter::New() {
    return std::make_shared<TJsonConverter>();
}

TJsonConverter::TJsonConverter() = default;
TJsonConverter::~TJsonConverter() = default;

// Binding one kind drops the other, so at most one of the two pointers is set, which ReadRecords
// and BuildFields rely on. The object is not owned and must outlive its use here.
std::shared_ptr<IJsonConverter> TJsonConverter::BindObject(TJsonObject* aJsonObject) {
    FJsonObject = aJsonObject;
    FJsonArray = nullptr;
    return shared_from_this();
}

std::shared_ptr<IJsonConverter> TJsonConverter::BindArray(TJsonArray* aJsonArray) {
    FJsonArray = aJsonArray;
    FJsonObject = nullptr;
    return shared_from_this();
}

// Unlike the other two bindings, this one owns its document, in FJson, and sets the pointer that
// matches the kind of the root.
std::shared_ptr<IJsonConverter> TJsonConverter::BindText(const QString& aJsonText) {
    if (aJsonText.isEmpty())
        throw Exception(QStringLiteral("JSON string Uninformed."));
    // Parsed into a local first: when Parse throws, the earlier binding is still whole.
    auto json = std::make_unique<TJson>();
    json->Parse(aJsonText);
    // Cleared before FJson is replaced, since they may point into the document that goes away.
    FJsonObject = nullptr;
    FJsonArray = nullptr;
    FJson = std::move(json);
    if (FJson->StructType() == jsArray)
        FJsonArray = FJson->JsonArray();
    else
        FJsonObject = FJson->JsonObject();
    return shared_from_this();
}

void TJsonConverter::AppendRecords(TDataSet* aDataSet) {
    ReadRecords(aDataSet, false);
}

void TJsonConverter::UpdateRecords(TDataSet* aDataSet) {
    ReadRecords(aDataSet, true);
}

void TJsonConverter::ReadRecords(TDataSet* aDataSet, bool aEdit) {
    if (!aDataSet)
        throw EDataSetConverterException(QStringLiteral("DataSet Uninformed."));
    if (aDataSet->FieldDefs().Count() == 0 && aDataSet->FieldCount() == 0)
        throw EDataSetConverterException(QStringLiteral("DataSet without Fields."));
    if (!aDataSet->Active())
        aDataSet->Open();
    const TControlsGuard controls(*aDataSet);

    // Made anew for each call, because its plans hold field pointers that could be stale by the
    // next one.
    TRecordReader reader;
    if (FJsonObject) {
        reader.ReadRecord(*FJsonObject, *aDataSet, 0, aEdit);
    } else if (FJsonArray) {
        // Asks for one record per element: 3 present and 10 elements give 13. An element that is
        // itself an array may bring more than the one counted.
        if (!aEdit)
            aDataSet->ReserveRecords(aDataSet->RecordCount() + FJsonArray->Count());
        reader.ReadArray(*FJsonArray, *aDataSet, aEdit);
    } else {
        throw EDataSetConverterException(QStringLiteral("JSON Value Uninformed."));
    }
}

// Replaces the fields of the dataset with those described by the array, in its order. There are
// two passes: the first checks the types alone, the second creates the fields.
void TJsonConverter::BuildFields(TDataSet* aDataSet) {
    if (FJsonObject)
        throw EDataSetConverterException(QStringLiteral("To convert a structure only JSONArray is allowed."));
    if (!FJsonArray)
        throw EDataSetConverterException(QStringLiteral("JSON Value Uninformed."));
    if (!aDataSet)
        throw EDataSetConverterException(QStringLiteral("DataSet Uninformed."));

    if (aDataSet->Active())
        aDataSet->Close();
    // The old fields are given up here, and a throw further down does not bring them back.
    aDataSet->ClearFields();
    aDataSet->FieldDefs().Clear();

    if (FJsonArray->Count() == 0)
        throw EDataSetConverterException(QStringLiteral("The JSON is Empty."));
    if (aDataSet->Active())
        throw EDataSetConverterException(QStringLiteral("The DataSet can not be active."));
    if (aDataSet->FieldCount() > 0)
        throw EDataSetConverterException(QStringLiteral("The DataSet can not have predefined Fields."));

    const QString dataType = QStringLiteral("dataType");
    const QString fieldName = QStringLiteral("fieldName");
    const QString size = QStringLiteral("size");

    // A type the dataset cannot hold is refused before any field exists. Elements
    // that are not objects are left to the main pass, which reports them in order.
    for (int i = 0; i < FJsonArray->Count(); ++i) {
        TJsonValue& element = *FJsonArray->Items(i);
        if (element.ValueType() == jvNone) {
            ResolveFieldType(QString(), QString());
        } else if (element.ValueType() == jvObject) {
            // Read through PeekText because Values would add missing members during what is just a
            // check.
            const TJsonObject& item = *element.AsObject();
            ResolveFieldType(PeekText(item, dataType), PeekText(item, fieldName));
        }
    }

    for (int i = 0; i < FJsonArray->Count(); ++i) {
        TJsonObject& item = *FJsonArray->Items(i)->AsObject();
        const QString typeName = item.Values(dataType)->AsString();
        const QString name = item.Values(fieldName)->AsString();
        const qint64 fieldSize = item.Values(size)->AsInteger();
        const TFieldType type = ResolveFieldType(typeName, name);
        // Tested on the 64-bit value because the cast to int below would wrap: 3000000000 would
        // turn into a negative size.
        if (fieldSize < std::numeric_limits<int>::min() || fieldSize > std::numeric_limits<int>::max())
            throw EDataSetConverterException(QStringLiteral("Invalid size ") + QString::number(fieldSize) +
                                             QStringLiteral(" for field \"") + name + QStringLiteral("\"."));
        // An empty name becomes "Field" plus a number in there, and a string type with a size
        // below 1 is refused.
        TConverterUtil::NewDataSetField(*aDataSet, type, name, int(fieldSize));
    }
}

// ------------------------------------------------------------------ TConverter

std::shared_ptr<IConverter> TConverter::New() {
    return std::make_shared<TConverter>();
}

// Gives an unbound converter: BindDataSet has to be called before a result is asked for, or
// CheckDataSet throws.
std::shared_ptr<IDataSetConverter> TConverter::ForDataSet() {
    return TDataSetConverter::New();
}

std::shared_ptr<IDataSetConverter> TConverter::ForDataSet(TDataSet* aDataSet) {
    return TDataSetConverter::New()->BindDataSet(aDataSet);
}

std::shared_ptr<IJsonConverter> TConverter::ForJson() {
    return TJsonConverter::New();
}

// The object is used in place, not copied, so reading records from it can add the keys it lacks.
std::shared_ptr<IJsonConverter> TConverter::ForJson(TJsonObject* aJsonObject) {
    return TJsonConverter::New()->BindObject(aJsonObject);
}

std::shared_ptr<IJsonConverter> TConverter::ForJson(TJsonArray* aJsonArray) {
    return TJsonConverter::New()->BindArray(aJsonArray);
}

// Parsing happens in this call, and empty text throws here, before a dataset is involved.
std::shared_ptr<IJsonConverter> TConverter::ForJson(const QString& aJsonText) {
    return TJsonConverter::New()->BindText(aJsonText);
}

} // namespace kolvane
