#pragma once

#include "common/core/Exception.h"
#include "common/dataset/field_types.h"
#include "common/dataset/value_text.h"

#include <QDate>
#include <QDateTime>
#include <QString>
#include <QTime>
#include <QVariant>

#include <memory>
#include <vector>

namespace kolvane {

// Errors of the dataset layer (field not found, wrong state, conversion errors).
class EDatabaseError : public Exception {
public:
    using Exception::Exception;
};

class TDataSet;
class TMemTable;

enum TFieldKind { fkData, fkCalculated, fkLookup, fkInternalCalc, fkAggregate };

enum TDataSetState { dsInactive, dsBrowse, dsEdit, dsInsert };

// One column of a dataset, giving typed access to the value of the current
// record (or of the record being edited or appended).
//
// Values are held per storage kind of the field type (FieldTypeStorage):
//   Int32 int, UInt32 uint, Int64 qlonglong, Boolean bool, Double double,
//   Decimal QString exact decimal text (ftBCD, ftFMTBcd),
//   Currency qlonglong scaled by 10000 (4 decimal places, exact),
//   Date QDate, Time TMicroTime, DateTime TMicroDateTime (both to the
//   microsecond; QTime and QDateTime hold milliseconds only), String QString,
//   Bytes QByteArray, DataSet nothing per record, Variant any QVariant.
// Date-times keep their clock time: writing one takes its date and time as
// they read, without time-zone conversion, so values never shift with the
// machine's zone. A NULL is a typed null QVariant of the storage type.
//
// Reading a NULL field gives the empty text, 0, false, an invalid date/time or
// no bytes. Reads and writes convert between kinds where that makes sense
// (AsString of an integer, SetAsString of a date in ISO form, AsFloat of a
// decimal) and raise EDatabaseError otherwise. Writing the empty text to a
// non-text field clears it.
class TField {
public:
    ~TField();
    TField(const TField&) = delete;
    TField& operator=(const TField&) = delete;

    TDataSet* DataSet() const { return FDataSet; }
    // Position in the dataset's fields, from 0.
    int Index() const { return FIndex; }

    const QString& FieldName() const { return FFieldName; }
    void SetFieldName(const QString& aName);
    TFieldType DataType() const { return FDataType; }
    TFieldStorage Storage() const { return FStorage; }
    // Maximum length in characters for text fields, scale for decimals, 0 otherwise
    // unless set; metadata only, values are not cut to it.
    int Size() const { return FSize; }
    void SetSize(int aSize);
    bool Visible() const { return FVisible; }
    void SetVisible(bool aValue) { FVisible = aValue; }
    bool ReadOnly() const { return FReadOnly; }
    void SetReadOnly(bool aValue) { FReadOnly = aValue; }
    const QString& Origin() const { return FOrigin; }
    void SetOrigin(const QString& aValue) { FOrigin = aValue; }
    // The field name until a label is set.
    QString DisplayLabel() const { return FDisplayLabel.isEmpty() ? FFieldName : FDisplayLabel; }
    void SetDisplayLabel(const QString& aValue) { FDisplayLabel = aValue; }
    const QString& ComponentName() const { return FComponentName; }
    void SetComponentName(const QString& aValue) { FComponentName = aValue; }
    TFieldKind FieldKind() const { return FFieldKind; }
    void SetFieldKind(TFieldKind aValue) { FFieldKind = aValue; }

    // Value of the current record. Raises when the dataset is closed.
    bool IsNull() const;
    void Clear();

    QString AsString() const;
    qint32 AsInteger() const;
    qint64 AsLargeInt() const;
    bool AsBoolean() const;
    double AsFloat() const;
    double AsExtended() const { return AsFloat(); }
    // The currency amount (4 decimal places) as a double.
    double AsCurrency() const;
    // A date reads as its midnight, a time as that clock time on 1899-12-30.
    QDateTime AsDateTime() const;
    QDate AsDate() const;
    QTime AsTime() const;
    // The same to the microsecond; invalid for NULL.
    TMicroDateTime AsMicroDateTime() const;
    TMicroTime AsMicroTime() const;
    // Blob bytes; text fields give their UTF-8 bytes.
    QByteArray AsBytes() const;
    // The value in a form fit for binding to a database statement: the stored
    // value, except currency, which gives its exact decimal text, and date-times
    // and times, which give QDateTime / QTime, or their ISO text when they have a
    // part below the millisecond.
    QVariant AsVariant() const;

    // Writes need the dataset in edit or insert state and a field that is not read-only.
    void SetAsString(const QString& aValue);
    void SetAsInteger(qint32 aValue);
    void SetAsLargeInt(qint64 aValue);
    void SetAsBoolean(bool aValue);
    void SetAsFloat(double aValue);
    void SetAsExtended(double aValue) { SetAsFloat(aValue); }
    // Rounded to 4 decimal places; raises when out of the currency range.
    void SetAsCurrency(double aValue);
    // An invalid value clears the field. Date fields keep the date part, time fields the time part.
    void SetAsDateTime(const QDateTime& aValue);
    void SetAsDate(const QDate& aValue);
    void SetAsTime(const QTime& aValue);
    void SetAsMicroDateTime(const TMicroDateTime& aValue);
    void SetAsMicroTime(const TMicroTime& aValue);
    // Loads blob bytes; text fields take them as UTF-8.
    void SetAsBytes(const QByteArray& aValue);
    // Null or invalid clears; otherwise converted to the field's storage type.
    void SetAsVariant(const QVariant& aValue);

    // ftDataSet fields: the nested dataset (owned by the field); nullptr for other types.
    TMemTable* NestedDataSet() const { return FNested.get(); }

private:
    friend class TDataSet;
    TField(TDataSet* aDataSet, int aIndex, TFieldType aType, const QString& aName, int aSize);

    const QVariant& Current() const;
    QVariant& Writable();
    void Store(QVariant&& aValue);
    // A write of nothing (an invalid date or time, a null variant, empty text to a field that is not
    // text) clears the field: clears it when aNothing, and says so.
    bool ClearedWhen(bool aNothing);
    [[noreturn]] void ConversionError(const char* aKind) const;
    // The one path of the date, time and date-time setters: a valid value with a date part, a time
    // part (on 1899-12-30) or both, stored as this field holds it.
    enum TDateTimeParts { dpDate, dpTime, dpDateTime };
    void StoreDateTime(const TMicroDateTime& aValue, TDateTimeParts aParts);

    TDataSet* FDataSet;
    int FIndex;
    TFieldType FDataType;
    TFieldStorage FStorage;
    QString FFieldName;
    int FSize = 0;
    bool FVisible = true;
    bool FReadOnly = false;
    QString FOrigin;
    QString FDisplayLabel;
    QString FComponentName;
    TFieldKind FFieldKind = fkData;
    std::unique_ptr<TMemTable> FNested;
};

// A column definition: what a dataset creates its fields from when it opens without fields.
struct TFieldDef {
    QString Name;
    TFieldType DataType = ftUnknown;
    int Size = 0;
};

class TFieldDefs {
public:
    int Count() const { return static_cast<int>(FItems.size()); }
    const TFieldDef& Items(int aIndex) const { return FItems.at(static_cast<size_t>(aIndex)); }
    void Add(const QString& aName, TFieldType aType, int aSize = 0) {
        FItems.push_back({aName, aType, aSize});
    }
    void Clear() { FItems.clear(); }

private:
    std::vector<TFieldDef> FItems;
};

// Identifies one record for as long as it exists, whatever is inserted or
// deleted around it. A default-constructed bookmark is empty.
struct TBookmark {
    quint64 Id = 0;
    int Hint = -1; // the record's position when taken, checked first
    bool IsEmpty() const { return Id == 0; }
};

// A record set held in memory: fields in order, records of QVariant values
// (one flat vector, no per-record allocation), a current record, an edit
// buffer, bookmarks. Fields are added while the dataset is closed; closing
// discards the records.
class TDataSet {
public:
    explicit TDataSet(const QString& aName = {});
    virtual ~TDataSet();
    TDataSet(const TDataSet&) = delete;
    TDataSet& operator=(const TDataSet&) = delete;

    // Component name.
    const QString& Name() const { return FName; }
    void SetName(const QString& aName) { FName = aName; }

    // --- fields
    int FieldCount() const { return static_cast<int>(FFields.size()); }
    TField& Fields(int aIndex) const;
    // First field whose name matches without regard to ASCII case; nullptr when none.
    TField* FindField(const QString& aName) const;
    // As FindField, raising EDatabaseError "Field '<name>' not found" when none.
    TField& FieldByName(const QString& aName) const;
    // Creates a field of the class registered for aType, owned by the dataset.
    // Raises on an open dataset or a type without a field class (FieldTypeRegistered).
    TField& AddField(TFieldType aType, const QString& aName, int aSize = 0);
    // Removes every field; the dataset must be closed.
    void ClearFields();
    TFieldDefs& FieldDefs() { return FFieldDefs; }
    const TFieldDefs& FieldDefs() const { return FFieldDefs; }

    // --- state
    // Opening a dataset without fields creates them from the field definitions;
    // without either it raises.
    void Open();
    // Cancels a pending edit and discards all records.
    void Close();
    bool Active() const { return FState != dsInactive; }
    void SetActive(bool aValue);
    TDataSetState State() const { return FState; }
    bool Modified() const { return FModified; }

    // --- records and navigation (need an open dataset)
    bool IsEmpty() const;
    int RecordCount() const;
    // Current record number from 1; -1 when there is none.
    int RecNo() const;
    // Moves to record aValue (1-based); raises when out of range.
    void SetRecNo(int aValue);
    // Navigation first posts a pending edit or append (when modified; cancels it otherwise).
    void First();
    void Last();
    void Next();
    void Prior();
    bool Eof() const { return FEof; }
    bool Bof() const { return FBof; }

    TBookmark GetBookmark() const;
    bool BookmarkValid(const TBookmark& aBookmark) const;
    // Raises when the record no longer exists.
    void GotoBookmark(const TBookmark& aBookmark);
    void FreeBookmark(TBookmark& aBookmark) { aBookmark = TBookmark{}; }

    // Attached-control suspension: a nesting counter.
    void DisableControls() { ++FDisableCount; }
    void EnableControls() {
        if (FDisableCount > 0)
            --FDisableCount;
    }
    bool ControlsDisabled() const { return FDisableCount > 0; }

    // --- editing
    // A new record with every field NULL, added at the end when posted.
    void Append();
    // Edits the current record; raises on an empty dataset.
    void Edit();
    void Post();
    void Cancel();
    // Deletes the current record (cancels an append); the next record becomes current.
    void Delete();
    // Deletes every record.
    void EmptyDataSet();

    // --- bulk access for loaders and serialisers, values in each field's storage type
    // Value of field aField in record aRecord (0-based), whatever the current record.
    const QVariant& RecordValue(int aRecord, int aField) const {
        return FValues[static_cast<size_t>(aRecord) * FFields.size() + static_cast<size_t>(aField)];
    }
    // Appends a record (browse state) from exactly FieldCount values, moved out of aValues,
    // which must already hold each field's storage type (typed null for NULL). The
    // current record does not move.
    void AppendRecordValues(std::vector<QVariant>& aValues);
    void ReserveRecords(int aCount);
    // The typed null of a field.
    const QVariant& NullValue(int aField) const { return FNulls[static_cast<size_t>(aField)]; }

protected:
    void CheckInactive(const char* aWhat) const;
    void CheckActive() const;

private:
    friend class TField;
    const QVariant& CurrentValue(int aField) const;
    QVariant& BufferValue(int aField);
    void CheckBrowseMode();
    void CreateFieldsFromDefs();
    int IndexOfId(quint64 aId, int aHint) const;
    void ChangeFieldType(int aField, TFieldType aType);
    friend class TQueryLoader;

    QString FName;
    std::vector<std::unique_ptr<TField>> FFields;
    std::vector<QVariant> FNulls;
    TFieldDefs FFieldDefs;
    TDataSetState FState = dsInactive;
    std::vector<QVariant> FValues; // RecordCount * FieldCount, record after record
    std::vector<quint64> FIds;     // one per record, for bookmarks
    quint64 FNextId = 1;
    int FCurrent = -1; // 0-based, -1 when empty
    bool FEof = true;
    bool FBof = true;
    std::vector<QVariant> FBuffer; // edit / insert buffer
    int FSavedCurrent = -1;        // current record before Append
    bool FModified = false;
    int FDisableCount = 0;
};

// The in-memory table: a dataset whose records are only what is appended to it.
class TMemTable : public TDataSet {
public:
    using TDataSet::TDataSet;
    // Opens the table with its fields, or with fields made from its field definitions.
    void CreateDataSet() { Open(); }
};

} // namespace kolvane
