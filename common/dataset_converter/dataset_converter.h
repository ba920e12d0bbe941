#pragma once

// Conversion between dataset rows and the JSON arrays of a packet:
//   "structure" — one {"fieldName","dataType","size"} object per field;
//   "data"      — one object per record, one pair per visible field, keyed by the
//                 lower-cased field name, the value encoded by the field's type.
//
// Converters are handed out as interfaces held by std::shared_ptr. The arrays and
// objects a dataset converter returns are its own buffers: overwritten by its next
// call and freed with it, so callers copy them (Put copies). Datasets and JSON
// nodes bound to a converter stay owned by the caller and must outlive its use.

#include "common/core/Exception.h"
#include "common/dataset/dataset.h"
#include "common/json/json.h"

#include <QByteArray>
#include <QDate>
#include <QDateTime>
#include <QString>
#include <QStringView>
#include <QTime>

#include <memory>

namespace kolvane {

// Every error the converter itself raises, except "JSON string Uninformed.".
class EDataSetConverterException : public Exception {
public:
    using Exception::Exception;
};

// How an ftDataSet field travels, chosen by its origin text.
enum TDataSetFieldType { dfUnknown, dfJSONObject, dfJSONArray };

class TConverterUtil {
public:
    // The text with A-Z lowered to a-z, whatever the locale: "CLIENTE_ID" -> "cliente_id";
    // other characters stay as they are.
    static QString ToLowerCamelCase(const QString& aValue);
    // "YYYY-MM-DDThh:nn:ss.zzzZ" of the clock time as it stands (no zone conversion).
    static QString DateTimeToISOTimeStamp(const QDateTime& aDateTime);
    // "YYYY-MM-DD".
    static QString DateToISODate(const QDate& aDate);
    // "hh:nn:ss", milliseconds dropped.
    static QString TimeToISOTime(const QTime& aTime);
    // An ISO 8601 date-time; a UTC offset is converted to UTC, "Z" or no offset keeps
    // the clock time. Result in Qt::UTC. Raises Exception on any other text.
    static QDateTime ISOTimeStampToDateTime(const QString& aDateTime);
    // Year from characters 1-4, month 6-7, day 9-10. Raises Exception when a part is
    // not a number or the date does not exist.
    static QDate ISODateToDate(const QString& aDate);
    // Hour from characters 1-2, minute 4-5, second 7-8. Raises Exception as above.
    static QTime ISOTimeToTime(const QString& aTime);

    // Creates a data field of aFieldType in aDataSet (which must be closed). An empty
    // aFieldName becomes "Field<n>", n being the field count after it joins. Raises
    // EDataSetConverterException for a type the dataset layer cannot create (no field
    // is made) and, after the field has joined, for an ftString/ftWideString below size 1.
    static TField& NewDataSetField(TDataSet& aDataSet, TFieldType aFieldType, const QString& aFieldName,
                                   int aSize, const QString& aOrigin = {}, const QString& aDisplaylabel = {});
    // dfJSONObject / dfJSONArray when the trimmed origin names them (any case), else dfUnknown.
    static TDataSetFieldType DataSetFieldToType(const TField& aDataSetField);
    // ASCII letters, digits and "_" of aValue; "_" when nothing is left; "_" in front of a digit.
    static QString MakeValidIdent(const QString& aValue);

    // Standard base64 with "=" padding, CR LF after every complete 76-character line.
    static QString EncodeBase64(const QByteArray& aBytes);
    // Reads base64, skipping every character outside the alphabet (line breaks included).
    static QByteArray DecodeBase64(QStringView aText);
};

class IDataSetConverter {
public:
    virtual ~IDataSetConverter() = default;
    virtual std::shared_ptr<IDataSetConverter> BindDataSet(TDataSet* aDataSet) = 0;
    // The current record, one pair per visible field.
    virtual TJsonObject* RecordToObject() = 0;
    // Every record from the first: the "data" array. The position is restored.
    virtual TJsonArray* RecordsToArray() = 0;
    // The same array written into aOut (emptied first), an array of the caller's document: a
    // packet's rows need no copy of their own.
    virtual void WriteRecordsTo(TJsonArray& aOut) = 0;
    // The "structure" array, invisible fields included.
    virtual TJsonArray* FieldsToStructure() = 0;
};

class IJsonConverter {
public:
    virtual ~IJsonConverter() = default;
    virtual std::shared_ptr<IJsonConverter> BindObject(TJsonObject* aJsonObject) = 0;
    virtual std::shared_ptr<IJsonConverter> BindArray(TJsonArray* aJsonArray) = 0;
    // Parses aJsonText and binds its root; the empty text raises Exception "JSON string Uninformed.".
    virtual std::shared_ptr<IJsonConverter> BindText(const QString& aJsonText) = 0;
    // The bound rows become new records, in order.
    virtual void AppendRecords(TDataSet* aDataSet) = 0;
    // The n-th bound row is written over the n-th record.
    virtual void UpdateRecords(TDataSet* aDataSet) = 0;
    // Replaces the dataset's fields by those the bound "structure" array describes.
    virtual void BuildFields(TDataSet* aDataSet) = 0;
};

class IConverter {
public:
    virtual ~IConverter() = default;
    virtual std::shared_ptr<IDataSetConverter> ForDataSet() = 0;
    virtual std::shared_ptr<IDataSetConverter> ForDataSet(TDataSet* aDataSet) = 0;
    virtual std::shared_ptr<IJsonConverter> ForJson() = 0;
    virtual std::shared_ptr<IJsonConverter> ForJson(TJsonObject* aJsonObject) = 0;
    virtual std::shared_ptr<IJsonConverter> ForJson(TJsonArray* aJsonArray) = 0;
    virtual std::shared_ptr<IJsonConverter> ForJson(const QString& aJsonText) = 0;
};

class TDataSetConverter final : public IDataSetConverter,
                                public std::enable_shared_from_this<TDataSetConverter> {
public:
    static std::shared_ptr<IDataSetConverter> New();
    TDataSetConverter();
    ~TDataSetConverter() override;

    std::shared_ptr<IDataSetConverter> BindDataSet(TDataSet* aDataSet) override;
    TJsonObject* RecordToObject() override;
    TJsonArray* RecordsToArray() override;
    void WriteRecordsTo(TJsonArray& aOut) override;
    TJsonArray* FieldsToStructure() override;

private:
    void CheckDataSet() const;

    TDataSet* FDataSet = nullptr;
    std::unique_ptr<TJsonObject> FJsonObject;
    std::unique_ptr<TJsonArray> FJsonArray;
};

class TJsonConverter final : public IJsonConverter, public std::enable_shared_from_this<TJsonConverter> {
public:
    static std::shared_ptr<IJsonConverter> New();
    TJsonConverter();
    ~TJsonConverter() override;

    std::shared_ptr<IJsonConverter> BindObject(TJsonObject* aJsonObject) override;
    std::shared_ptr<IJsonConverter> BindArray(TJsonArray* aJsonArray) override;
    std::shared_ptr<IJsonConverter> BindText(const QString& aJsonText) override;
    void AppendRecords(TDataSet* aDataSet) override;
    void UpdateRecords(TDataSet* aDataSet) override;
    void BuildFields(TDataSet* aDataSet) override;

private:
    // The bound rows into aDataSet: each edits the current record (aEdit) or becomes a new one.
    void ReadRecords(TDataSet* aDataSet, bool aEdit);

    std::unique_ptr<TJson> FJson;
    TJsonObject* FJsonObject = nullptr;
    TJsonArray* FJsonArray = nullptr;
};

class TConverter final : public IConverter {
public:
    static std::shared_ptr<IConverter> New();

    std::shared_ptr<IDataSetConverter> ForDataSet() override;
    std::shared_ptr<IDataSetConverter> ForDataSet(TDataSet* aDataSet) override;
    std::shared_ptr<IJsonConverter> ForJson() override;
    std::shared_ptr<IJsonConverter> ForJson(TJsonObject* aJsonObject) override;
    std::shared_ptr<IJsonConverter> ForJson(TJsonArray* aJsonArray) override;
    std::shared_ptr<IJsonConverter> ForJson(const QString& aJsonText) override;
};

} // namespace kolvane
