#pragma once

// The system's JSON document model: a tree of nodes built in code or read from
// text (Parse) and written back as compact 7-bit text (Stringify). One side of
// the wire writes what the other reads with this model, so the writing rules
// are part of the wire format.
//
// Ownership: a node created by the caller without owner is a root the caller
// owns (on the stack or in a std::unique_ptr). Containers own their children;
// every pointer returned by Add, Insert, Put, Items, Values, Member, Get, AsObject,
// AsArray, JsonObject and JsonArray is a non-owning pointer into the tree, valid
// until that node is deleted or its container cleared. Nodes are not copyable:
// copies are made through Assign, Put, Merge and the AsObject/AsArray setters,
// which always copy deeply and leave the source with the caller.
//
// Errors are raised as kolvane::Exception.

#include <QString>
#include <QStringList>
#include <QStringView>

#include <concepts>
#include <cstddef>
#include <limits>
#include <memory>
#include <type_traits>
#include <vector>

namespace kolvane {

enum TJsonValueType : quint8 { jvNone, jvNull, jvString, jvInteger, jvNumber, jvBoolean, jvObject, jvArray };
enum TJsonStructType : quint8 { jsNone, jsArray, jsObject };

// Markers selecting the Put overloads that store a null (jvNull) or an empty (jvNone) value.
enum class TJsonNull { null };
enum class TJsonEmpty { empty };

// Member name of the enumerator ("jvObject", "jsArray"), as used in messages.
QString JsonValueTypeName(TJsonValueType aValueType);
QString JsonStructTypeName(TJsonStructType aStructType);

// Deepest nesting of objects and arrays that Parse accepts. Reading recurses once
// per level, so hostile text nested thousands of levels deep would otherwise
// overflow the stack of the thread that parses it; deeper text is a parse error.
inline constexpr int JsonMaxDepth = 256;

// Most characters of the failing text that a parse error quotes; a longer text is cut there.
inline constexpr int JsonErrorTextMax = 300;

class TJsonBase;
class TJsonValue;
class TJsonArray;
class TJsonPair;
class TJsonObject;
class TJson;

// Integral arguments other than bool and qint64 (int, unsigned, qint32, long,
// quint64 ...) store an integer; floating-point arguments other than double a
// number. Without these a literal 1 would be ambiguous and "abc" would store a bool.
template <typename T>
concept TJsonIntegralArg = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, qint64>;
template <typename T>
concept TJsonFloatArg = std::floating_point<T> && !std::same_as<T, double>;

class IJsonItemSink;

namespace json_detail {
struct TParseContext;
struct TColons;

// An unsigned value above the signed 64-bit range is kept as a number rather than wrapped.
template <typename T> constexpr bool FitsInteger(T aValue) {
    if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(qint64))
        return aValue <= static_cast<quint64>(std::numeric_limits<qint64>::max());
    else
        return true;
}
} // namespace json_detail

// The value one Put appends, by the kind of its argument. Its constructors are the Put
// overloads of TJsonArray (Put(Value)), TJsonObject (Put(Name, Value)) and TJson (both): one set
// for the three, so that a kind is added or changed in one place. It refers to its argument,
// which the Put copies (nodes deeply): it lives only for the call.
class TJsonPutArg {
public:
    enum TKind : quint8 {
        pkEmpty,
        pkNull,
        pkBoolean,
        pkInteger,
        pkNumber,
        pkString,
        pkUtf8,
        pkArray,
        pkObject,
        pkValue
    };

    TJsonPutArg(TJsonEmpty) : FKind(pkEmpty), FInteger(0) {}
    TJsonPutArg(TJsonNull) : FKind(pkNull), FInteger(0) {}
    TJsonPutArg(bool aValue) : FKind(pkBoolean), FBoolean(aValue) {}
    TJsonPutArg(qint64 aValue) : FKind(pkInteger), FInteger(aValue) {}
    TJsonPutArg(double aValue) : FKind(pkNumber), FNumber(aValue) {}
    TJsonPutArg(const QString& aValue) : FKind(pkString), FString(&aValue) {}
    TJsonPutArg(const char* aValue) : FKind(pkUtf8), FUtf8(aValue) {}
    TJsonPutArg(const TJsonArray& aValue) : FKind(pkArray), FArray(&aValue) {}
    TJsonPutArg(const TJsonObject& aValue) : FKind(pkObject), FObject(&aValue) {}
    TJsonPutArg(const TJsonValue& aValue) : FKind(pkValue), FValue(&aValue) {}
    template <TJsonIntegralArg T> TJsonPutArg(T aValue) {
        if (json_detail::FitsInteger(aValue)) {
            FKind = pkInteger;
            FInteger = static_cast<qint64>(aValue);
        } else {
            FKind = pkNumber;
            FNumber = static_cast<double>(aValue);
        }
    }
    template <TJsonFloatArg T>
    TJsonPutArg(T aValue) : FKind(pkNumber), FNumber(static_cast<double>(aValue)) {}
    // A node pointer would silently convert to bool: pass the node itself.
    template <typename T> TJsonPutArg(const T* aValue) = delete;
    TJsonPutArg(std::nullptr_t) = delete;

    // What the argument holds: only the accessor of its kind may be read.
    TKind Kind() const { return FKind; }
    bool Boolean() const { return FBoolean; }
    qint64 Integer() const { return FInteger; }
    double Number() const { return FNumber; }
    const QString& String() const { return *FString; }
    // UTF-8 text of a const char* argument.
    const char* Utf8() const { return FUtf8; }
    const TJsonArray& Array() const { return *FArray; }
    const TJsonObject& Object() const { return *FObject; }
    const TJsonValue& Value() const { return *FValue; }

private:
    TKind FKind;
    union {
        bool FBoolean;
        qint64 FInteger;
        double FNumber;
        const QString* FString;
        const char* FUtf8;
        const TJsonArray* FArray;
        const TJsonObject* FObject;
        const TJsonValue* FValue;
    };
};

class TJsonBase {
public:
    explicit TJsonBase(TJsonBase* aOwner = nullptr) : FOwner(aOwner) {}
    virtual ~TJsonBase() = default;
    TJsonBase(const TJsonBase&) = delete;
    TJsonBase& operator=(const TJsonBase&) = delete;

    // Parent node, or nullptr for a root.
    TJsonBase* Owner() const { return FOwner; }

    virtual void Parse(const QString& aJsonString) = 0;
    virtual QString Stringify() const = 0;
    // Deep copy of aSource into this node; an unsuitable or missing source is an assign error.
    virtual void Assign(const TJsonBase* aSource) = 0;
    // "TJsonValue", "TJsonArray" ...: the prefix of this node's error messages.
    virtual QString ClassName() const = 0;

    // Escapes a string for output: the result is 7-bit text in U+0020..U+007F.
    static QString Encode(const QString& S);
    // Resolves escapes; raises "Invalid unicode \u%s" for a "\u" without four hex digits.
    static QString Decode(const QString& S);
    // Appends the top-level segments of S, cut at aDelimiter, to aStrings.
    static void Split(const QString& S, QChar aDelimiter, QStringList& aStrings);
    static bool IsJsonObject(const QString& S);
    static bool IsJsonArray(const QString& S);
    static bool IsJsonString(const QString& S);
    static bool IsJsonInteger(const QString& S);
    static bool IsJsonNumber(const QString& S);
    static bool IsJsonBoolean(const QString& S);
    static bool IsJsonNull(const QString& S);
    static TJsonValueType AnalyzeJsonValueType(const QString& S);

protected:
    // Name of the nearest TJsonPair above this node, empty when there is none.
    QString EnclosingPairName() const;
    [[noreturn]] void RaiseError(const QString& aText) const;
    [[noreturn]] void RaiseParseError(QStringView aText) const;
    [[noreturn]] void RaiseAssignError(const TJsonBase* aSource) const;
    [[noreturn]] void RaiseRangeError(qsizetype aIndex, qsizetype aCount) const;

    // Writing sizes the text first and then fills it in place: WrittenLength is
    // the exact length or, for numbers, a bound; WriteTo writes at most that
    // many units at aOut and returns the end.
    virtual qsizetype WrittenLength() const = 0;
    virtual char16_t* WriteTo(char16_t* aOut) const = 0;
    QString WrittenText() const;
    // Parse of a whole text: a fresh parse state, level 0, at most aMaxValues values, the items of
    // the arrays aSink wants handed to it.
    void ParseRoot(const QString& aJsonString, qint64 aMaxValues = std::numeric_limits<qint64>::max(),
                   IJsonItemSink* aSink = nullptr);
    // Parses a slice of the text of the parse aContext; aLevel counts the containers above.
    virtual void ParseText(QStringView aText, json_detail::TParseContext& aContext, int aLevel) = 0;

    // One node reaches into a node of another class only through these: writing and parsing a
    // child, linking a node to its owner, and building a new child as a copy, from a Put's
    // argument, or (a pair) from the ":" its object found. Typed, so that a call goes straight to
    // the child's own (final) class.
    template <typename TNode> static qsizetype WrittenLengthOf(const TNode& aNode) {
        return aNode.WrittenLength();
    }
    template <typename TNode> static char16_t* WriteOf(const TNode& aNode, char16_t* aOut) {
        return aNode.WriteTo(aOut);
    }
    template <typename TNode>
    static void ParseTextOf(TNode& aNode, QStringView aText, json_detail::TParseContext& aContext,
                            int aLevel) {
        aNode.ParseText(aText, aContext, aLevel);
    }
    static void Adopt(TJsonBase& aNode, TJsonBase* aOwner) { aNode.FOwner = aOwner; }
    // Deep copy of aSource into the new node aTarget.
    template <typename TNode, typename TSource> static void CopyOf(TNode& aTarget, const TSource& aSource) {
        aTarget.CopyFrom(aSource);
    }
    static void StoreOf(TJsonValue& aTarget, const TJsonPutArg& aValue);
    static void MovePayload(TJsonValue& aTarget, TJsonValue& aSource);
    static void ParsePairOf(TJsonPair& aPair, QStringView aText, const json_detail::TColons& aColons,
                            json_detail::TParseContext& aContext, int aLevel);

private:
    TJsonBase* FOwner;
};

class TJsonValue final : public TJsonBase {
public:
    explicit TJsonValue(TJsonBase* aOwner = nullptr);
    ~TJsonValue() override;

    void Parse(const QString& aJsonString) override;
    QString Stringify() const override;
    void Assign(const TJsonBase* aSource) override;
    QString ClassName() const override;

    TJsonValueType ValueType() const { return FValueType; }

    QString AsString() const;
    void AsString(const QString& aValue);
    qint64 AsInteger() const;
    void AsInteger(qint64 aValue);
    double AsNumber() const;
    void AsNumber(double aValue);
    bool AsBoolean() const;
    void AsBoolean(bool aValue);
    // A jvNone value first becomes an empty object; any type but jvObject is a value type error.
    TJsonObject* AsObject();
    // Reading without changing the value: a jvNone value reads as an empty object.
    const TJsonObject* AsObject() const;
    void AsObject(const TJsonObject& aValue);
    // A jvNone value first becomes an empty array; any type but jvArray is a value type error.
    TJsonArray* AsArray();
    // Reading without changing the value: a jvNone value reads as an empty array.
    const TJsonArray* AsArray() const;
    void AsArray(const TJsonArray& aValue);
    bool IsNull() const { return FValueType == jvNull; }
    void IsNull(bool aValue);
    bool IsEmpty() const { return FValueType == jvNone; }
    void IsEmpty(bool aValue);

    void Clear();

private:
    // Its internals are reached by the other nodes through TJsonBase's protected helpers only.
    friend class TJsonBase;

    qsizetype WrittenLength() const override;
    char16_t* WriteTo(char16_t* aOut) const override;
    void ParseText(QStringView aText, json_detail::TParseContext& aContext, int aLevel) override;
    [[noreturn]] void RaiseValueTypeError(TJsonValueType aRequested) const;
    // AsObject and AsArray: the node held as aType in aHeld, which a jvNone value first gets empty;
    // reading without change, a jvNone value reads as an empty one.
    template <typename TNode> TNode* Held(std::unique_ptr<TNode>& aHeld, TJsonValueType aType);
    template <typename TNode>
    const TNode* Held(const std::unique_ptr<TNode>& aHeld, TJsonValueType aType) const;
    // Clears the value when its type differs from aValueType, then takes that type.
    void ChangeType(TJsonValueType aValueType);
    // Deep copy of aSource's type and payload into this new value; aSource must not lie inside it.
    void CopyFrom(const TJsonValue& aSource);
    void CopyFrom(const TJsonObject& aSource);
    void CopyFrom(const TJsonArray& aSource);
    // This new value takes what a Put was given.
    void Store(const TJsonPutArg& aValue);
    // Moves aSource's type and payload into this cleared value.
    void TakePayload(TJsonValue& aSource);

    TJsonValueType FValueType = jvNone;
    bool FBooleanValue = false;
    qint64 FIntegerValue = 0;
    double FNumberValue = 0;
    QString FStringValue;
    std::unique_ptr<TJsonObject> FObjectValue;
    std::unique_ptr<TJsonArray> FArrayValue;
};

// What an array (its values) and an object (its pairs) share: an ordered list of the children it
// owns, read by position, copied deeply, written between its brackets.
template <typename TItem> class TJsonList : public TJsonBase {
public:
    // Accepts only a source of the same class.
    void Assign(const TJsonBase* aSource) override;

    int Count() const { return static_cast<int>(FList.size()); }
    TItem* Items(int aIndex);
    const TItem* Items(int aIndex) const;
    void Delete(int aIndex);
    void Clear();
    // Appends a deep copy of each item of aAddition, in order; nothing is replaced.
    void Merge(const TJsonList& aAddition);

protected:
    explicit TJsonList(TJsonBase* aOwner) : TJsonBase(aOwner) {}
    ~TJsonList() override;

    // Out of line, so that a value's writing, which calls these for what it holds, stays small.
    [[gnu::noinline]] qsizetype WrittenLength() const override;
    [[gnu::noinline]] char16_t* WriteTo(char16_t* aOut) const override;
    // The new item appended, or inserted before aIndex (0..Count).
    TItem* Append(std::unique_ptr<TItem> aItem);
    TItem* InsertItem(int aIndex, std::unique_ptr<TItem> aItem);
    // Deep copies of aSource's items in place of this list's.
    void CopyFrom(const TJsonList& aSource);

    std::vector<std::unique_ptr<TItem>> FList;

private:
    // Deep copies of aSource's items, owned by this list.
    std::vector<std::unique_ptr<TItem>> CopiesOf(const TJsonList& aSource);
};

// Its members are built once, with the model (json.cpp).
extern template class TJsonList<TJsonValue>;
extern template class TJsonList<TJsonPair>;

class TJsonArray final : public TJsonList<TJsonValue> {
public:
    explicit TJsonArray(TJsonBase* aOwner = nullptr);
    ~TJsonArray() override;

    void Parse(const QString& aJsonString) override;
    QString Stringify() const override;
    QString ClassName() const override;

    // A new jvNone value appended, or inserted before aIndex (0..Count).
    TJsonValue* Add();
    TJsonValue* Insert(int aIndex);

    // Appends one value and returns it; containers and values are copied deeply, before they are
    // appended (putting an array into itself copies it as it was). The kinds: TJsonPutArg.
    TJsonValue* Put(const TJsonPutArg& aValue);

private:
    friend class TJsonBase;

    void ParseText(QStringView aText, json_detail::TParseContext& aContext, int aLevel) override;
};

class TJsonPair final : public TJsonBase {
public:
    explicit TJsonPair(TJsonBase* aOwner = nullptr, const QString& aName = QString());
    ~TJsonPair() override;

    void Parse(const QString& aJsonString) override;
    QString Stringify() const override;
    void Assign(const TJsonBase* aSource) override;
    QString ClassName() const override;

    const QString& Name() const { return FName; }
    void Name(const QString& aName) { FName = aName; }
    TJsonValue* Value() { return &FValue; }
    const TJsonValue* Value() const { return &FValue; }

private:
    friend class TJsonBase;

    qsizetype WrittenLength() const override;
    char16_t* WriteTo(char16_t* aOut) const override;
    void ParseText(QStringView aText, json_detail::TParseContext& aContext, int aLevel) override;
    // Parses aText whose top-level ":" are already known.
    void ParseSplit(QStringView aText, const json_detail::TColons& aColons,
                    json_detail::TParseContext& aContext, int aLevel);
    void CopyFrom(const TJsonPair& aSource);

    QString FName;
    TJsonValue FValue;
};

class TJsonObject final : public TJsonList<TJsonPair> {
public:
    explicit TJsonObject(TJsonBase* aOwner = nullptr);
    ~TJsonObject() override;

    void Parse(const QString& aJsonString) override;
    // Parse that refuses a text holding more than aMaxValues values (members and array items,
    // nested ones included) as it reads, before the rest of the tree is built. With aSink, the items
    // of the arrays it wants go to it instead of into the tree (see IJsonItemSink).
    void Parse(const QString& aJsonString, qint64 aMaxValues, IJsonItemSink* aSink = nullptr);
    QString Stringify() const override;
    QString ClassName() const override;

    // When true (the default) Values of a missing name appends that pair.
    bool AutoAdd() const { return FAutoAdd; }
    void AutoAdd(bool aValue) { FAutoAdd = aValue; }

    // Index of the first pair named aName, ASCII letters compared without case; -1 when none.
    int Find(const QString& aName) const;
    // Value of the pair Find gives; a missing pair is added (AutoAdd) or an error.
    TJsonValue* Values(const QString& aName);
    // Value of the pair Find gives, or nullptr; unlike Values it never adds a pair.
    TJsonValue* Member(const QString& aName);
    const TJsonValue* Member(const QString& aName) const;

    // A new pair with a jvNone value appended, or inserted before aIndex (0..Count).
    TJsonPair* Add(const QString& aName);
    TJsonPair* Insert(int aIndex, const QString& aName);

    // Always appends a new pair (never replaces one of the same name) and returns its value; the
    // kinds and their copies as TJsonArray::Put.
    TJsonValue* Put(const QString& aName, const TJsonPutArg& aValue);
    // Appends a copy of aPair and returns the new pair's value.
    TJsonValue* Put(const TJsonPair& aPair);

    using TJsonList::Delete;
    // Deletes the pair Find gives; "\"%s\" not found" when there is none.
    void Delete(const QString& aName);

private:
    friend class TJsonBase;

    void ParseText(QStringView aText, json_detail::TParseContext& aContext, int aLevel) override;
    int Find(QStringView aName) const;

    bool FAutoAdd = true;
};

// A document whose root (array or object) is decided by its first use.
class TJson final : public TJsonBase {
public:
    TJson();
    ~TJson() override;

    // Accepts only an object or an array.
    void Parse(const QString& aJsonString) override;
    // The root's text; empty without root.
    QString Stringify() const override;
    // Accepts a TJson, TJsonArray, TJsonObject, or a TJsonValue holding an array or object.
    void Assign(const TJsonBase* aSource) override;
    QString ClassName() const override;

    TJsonStructType StructType() const { return FStructType; }
    // The root, created empty when there is none; an error when the root is of the other kind.
    TJsonArray* JsonArray();
    TJsonObject* JsonObject();
    // Items or pairs of the root; 0 without root.
    int Count() const;

    // The aIndex-th value of an array root, or the value of the aIndex-th pair of an object root.
    TJsonValue* Get(int aIndex);
    // Values(aName) of the object root, created when there is no root.
    TJsonValue* Get(const QString& aName);
    TJsonValue* Values(const QString& aName);

    // The array form: the root becomes an array when there is none.
    TJsonValue* Put(const TJsonPutArg& aValue) { return JsonArray()->Put(aValue); }
    // Appends a copy of aValue's root as one value; nullptr (nothing added) when it has no root.
    TJsonValue* Put(const TJson& aValue);
    // The object forms: the root becomes an object when there is none.
    TJsonValue* Put(const QString& aName, const TJsonPutArg& aValue) {
        return JsonObject()->Put(aName, aValue);
    }
    // Appends a copy of aValue's root as one named pair; nullptr (nothing added) when it has no root.
    TJsonValue* Put(const QString& aName, const TJson& aValue);
    TJsonValue* Put(const TJsonPair& aPair) { return JsonObject()->Put(aPair); }

    void Delete(int aIndex);
    // Only on an object root; never creates a root.
    void Delete(const QString& aName);
    // Frees the root: back to jsNone.
    void Clear();

private:
    qsizetype WrittenLength() const override;
    char16_t* WriteTo(char16_t* aOut) const override;
    void ParseText(QStringView aText, json_detail::TParseContext& aContext, int aLevel) override;
    // JsonArray and JsonObject: the root of the kind aType in aRoot, made when there is none; the
    // error aOtherKind when the root is of the other kind.
    template <typename TRoot>
    TRoot* Root(std::unique_ptr<TRoot>& aRoot, TJsonStructType aType, const QString& aOtherKind);

    TJsonStructType FStructType = jsNone;
    std::unique_ptr<TJsonArray> FJsonArray;
    std::unique_ptr<TJsonObject> FJsonObject;
};

} // namespace kolvane
