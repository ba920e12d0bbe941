// The model's reader notes each bracket's partner once and lets every level skip by it; the
// reference reader (json_reference) walks every level's slice unit by unit. Both must agree on
// everything a parse shows: the tree, types and payloads included, what a failed parse leaves
// behind, the error text, the limit of values, and the item sink's calls with their places.
#include "tests/json/json_reference.h"

#include "common/core/Exception.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <random>

using namespace kolvane;

namespace {

// The tree with every type and payload written out, which Stringify does not do (a jvNone and a
// jvNull both write "null", -0 and 0 differ only in their bits); also checks the owner links.
QString Dump(const TJsonBase& aNode, const TJsonBase* aOwner) {
    EXPECT_EQ(aNode.Owner(), aOwner) << "owner link of a " << aNode.ClassName().toStdString();
    if (auto* value = dynamic_cast<const TJsonValue*>(&aNode)) {
        switch (value->ValueType()) {
        case jvNone:
            return QStringLiteral("none");
        case jvNull:
            return QStringLiteral("null");
        case jvString:
            return QStringLiteral("s(%1)").arg(TJsonBase::Encode(value->AsString()));
        case jvInteger:
            return QStringLiteral("i(%1)").arg(value->AsInteger());
        case jvNumber: {
            const double number = value->AsNumber();
            quint64 bits = 0;
            std::memcpy(&bits, &number, sizeof bits);
            return QStringLiteral("n(%1)").arg(bits, 16, 16, QChar(u'0'));
        }
        case jvBoolean:
            return value->AsBoolean() ? QStringLiteral("true") : QStringLiteral("false");
        case jvObject:
            return Dump(*value->AsObject(), value);
        case jvArray:
            return Dump(*value->AsArray(), value);
        }
        return QStringLiteral("type %1").arg(int(value->ValueType()));
    }
    if (auto* array = dynamic_cast<const TJsonArray*>(&aNode)) {
        QStringList items;
        for (int i = 0; i < array->Count(); ++i)
            items << Dump(*array->Items(i), array);
        return u'[' + items.join(u',') + u']';
    }
    if (auto* pair = dynamic_cast<const TJsonPair*>(&aNode))
        return TJsonBase::Encode(pair->Name()) + u':' + Dump(*pair->Value(), pair);
    if (auto* object = dynamic_cast<const TJsonObject*>(&aNode)) {
        QStringList pairs;
        for (int i = 0; i < object->Count(); ++i)
            pairs << Dump(*object->Items(i), object);
        return u'{' + pairs.join(u',') + u'}';
    }
    if (auto* json = dynamic_cast<const TJson*>(&aNode)) {
        TJson& document = const_cast<TJson&>(*json);
        switch (json->StructType()) {
        case jsArray:
            return QStringLiteral("json") + Dump(*document.JsonArray(), json);
        case jsObject:
            return QStringLiteral("json") + Dump(*document.JsonObject(), json);
        case jsNone:
            return QStringLiteral("json");
        }
    }
    return QStringLiteral("?");
}

// Takes the items of the arrays held by pairs named "rows" and writes down every call.
class TRecordingSink : public IJsonItemSink {
public:
    explicit TRecordingSink(const QString& aText) : FStart(QStringView(aText).utf16()) {}

    bool Wants(const TJsonArray& aArray) override {
        const auto* pair = dynamic_cast<const TJsonPair*>(aArray.Owner() ? aArray.Owner()->Owner() : nullptr);
        const bool wants = pair && pair->Name() == QStringLiteral("rows");
        Calls << QStringLiteral("wants %1 %2").arg(pair ? pair->Name() : QStringLiteral("-")).arg(wants);
        return wants;
    }
    void Item(const TJsonArray& aArray, QStringView aText) override {
        Calls << QStringLiteral("item %1+%2 %3 %4")
                     .arg(aText.utf16() - FStart)
                     .arg(aText.size())
                     .arg(aArray.Count())
                     .arg(aArray.Items(aArray.Count() - 1)->Stringify());
    }

    QStringList Calls;

private:
    const char16_t* FStart;
};

struct TOutcome {
    std::optional<QString> Error;
    QString Tree;
    QStringList SinkCalls;
};

// Parses aText into a new node made by aMake, with the model's reader or the reference.
TOutcome Read(const std::function<std::unique_ptr<TJsonBase>()>& aMake, const QString& aText, bool aReference,
              std::optional<qint64> aMaxValues = std::nullopt) {
    TOutcome outcome;
    std::unique_ptr<TJsonBase> node = aMake();
    TRecordingSink sink(aText);
    try {
        if (aMaxValues) {
            auto& object = dynamic_cast<TJsonObject&>(*node);
            if (aReference)
                json_reference::Parse(object, aText, *aMaxValues, &sink);
            else
                object.Parse(aText, *aMaxValues, &sink);
        } else if (aReference) {
            json_reference::Parse(*node, aText);
        } else {
            node->Parse(aText);
        }
    } catch (const Exception& e) {
        outcome.Error = e.Message();
    }
    outcome.Tree = Dump(*node, nullptr);
    outcome.SinkCalls = sink.Calls;
    return outcome;
}

const std::function<std::unique_ptr<TJsonBase>()> cRoots[] = {
    [] { return std::make_unique<TJson>(); },       [] { return std::make_unique<TJsonValue>(); },
    [] { return std::make_unique<TJsonObject>(); }, [] { return std::make_unique<TJsonArray>(); },
    [] { return std::make_unique<TJsonPair>(); },
};

// Compares both readers on aText for every kind of root; returns whether the model's reader
// accepted it as a document.
bool ExpectSameReading(const QString& aText) {
    SCOPED_TRACE(aText.left(400).toStdString());
    bool accepted = false;
    for (size_t root = 0; root < std::size(cRoots); ++root) {
        const TOutcome expected = Read(cRoots[root], aText, true);
        const TOutcome actual = Read(cRoots[root], aText, false);
        EXPECT_EQ(actual.Error, expected.Error) << "root " << root;
        EXPECT_EQ(actual.Tree, expected.Tree) << "root " << root;
        if (root == 0 && !actual.Error)
            accepted = true;
    }
    return accepted;
}

class TDocuments {
public:
    explicit TDocuments(unsigned aSeed) : FRandom(aSeed) {}

    int Pick(int aBound) { return int(FRandom() % unsigned(aBound)); }

    QString Space() {
        static const char* const spaces[] = {"", "", "", " ", "\n", "\t ", "\r\n  "};
        return QString::fromLatin1(spaces[Pick(int(std::size(spaces)))]);
    }

    // Texts that a string may hold: brackets, delimiters and quotes that mean nothing there, and
    // the escapes a scan must step over (a quote after an odd or even run of backslashes).
    QString StringText() {
        static const char* const pieces[] = {"a",
                                             "[",
                                             "]",
                                             "{",
                                             "}",
                                             ",",
                                             ":",
                                             "\\\"",
                                             "\\\\",
                                             "\\\\\\\"",
                                             "\\u005b",
                                             "\\u007d",
                                             "\\/",
                                             "\\n",
                                             "x\\\\\\\\",
                                             " ",
                                             "\\u00e9",
                                             "é",
                                             "\\ud83d\\ude00",
                                             "\\q"};
        QString text;
        for (int n = Pick(5); n > 0; --n)
            text += QString::fromUtf8(pieces[Pick(int(std::size(pieces)))]);
        return u'"' + text + u'"';
    }

    QString Scalar() {
        static const char* const scalars[] = {"0",
                                              "-12",
                                              "+7",
                                              "007",
                                              "$1F",
                                              "0x10",
                                              "1.5",
                                              "-0",
                                              "2e3",
                                              "1E-5",
                                              ".5",
                                              "1e400",
                                              "nUll",
                                              "TRUE",
                                              "false",
                                              "null",
                                              "9223372036854775808",
                                              "-0x0",
                                              "1.",
                                              "tru"};
        if (Pick(3) == 0)
            return StringText();
        return QString::fromLatin1(scalars[Pick(int(std::size(scalars)))]);
    }

    QString Value(int aDepth) {
        const int kind = aDepth > 4 ? 0 : Pick(4);
        if (kind == 0)
            return Scalar();
        QStringList parts;
        const int count = Pick(kind == 3 ? 12 : 5);
        for (int i = 0; i < count; ++i) {
            if (kind == 1) {
                const QString name = Pick(4) == 0 ? QStringLiteral("\"rows\"") : StringText();
                parts << Space() + name + Space() + u':' + Space() + Value(aDepth + 1) + Space();
            } else {
                parts << Space() + Value(aDepth + 1) + Space();
            }
        }
        QString text = parts.join(u',');
        if (Pick(8) == 0)
            text += u','; // a trailing delimiter adds nothing
        return kind == 1 ? u'{' + text + u'}' : u'[' + text + u']';
    }

    // A document, often broken: cut short, a unit changed, put in or taken out, a piece repeated.
    QString Document() {
        QString text =
            Space() + (Pick(2) ? u'{' + QStringLiteral("\"rows\":") + Value(1) + u'}' : Value(0)) + Space();
        static const QString noise = QStringLiteral("[]{}\",:\\ u0x");
        for (int n = Pick(3); n > 0 && !text.isEmpty(); --n) {
            const int at = Pick(int(text.size()));
            switch (Pick(5)) {
            case 0:
                text.truncate(at);
                break;
            case 1:
                text[at] = noise[Pick(int(noise.size()))];
                break;
            case 2:
                text.insert(at, noise[Pick(int(noise.size()))]);
                break;
            case 3:
                text.remove(at, 1 + Pick(4));
                break;
            default:
                text.insert(at, text.mid(Pick(int(text.size())), 1 + Pick(12)));
            }
        }
        return text;
    }

private:
    std::mt19937 FRandom;
};

} // namespace

TEST(JsonReaderReference, RandomAndBrokenDocumentsReadAlike) {
    TDocuments documents(20250301);
    int accepted = 0;
    const int rounds = 6000;
    for (int round = 0; round < rounds; ++round)
        accepted += ExpectSameReading(documents.Document()) ? 1 : 0;
    // Both outcomes were met often enough for the comparison to mean something.
    EXPECT_GT(accepted, rounds / 10);
    EXPECT_LT(accepted, rounds - rounds / 10);
}

TEST(JsonReaderReference, LimitOfValuesAndItemSinkAlike) {
    TDocuments documents(20250302);
    int taken = 0;
    for (int round = 0; round < 3000; ++round) {
        const QString text = u'{' + QStringLiteral("\"head\":") + documents.Value(2) +
                             QStringLiteral(",\"rows\":") + documents.Value(1) + u'}';
        const QString broken = round % 3 ? text : documents.Document();
        const qint64 maxValues =
            documents.Pick(3) == 0 ? documents.Pick(40) : std::numeric_limits<qint64>::max();
        SCOPED_TRACE(broken.toStdString());
        SCOPED_TRACE(maxValues);
        const auto object = [] { return std::make_unique<TJsonObject>(); };
        const TOutcome expected = Read(object, broken, true, maxValues);
        const TOutcome actual = Read(object, broken, false, maxValues);
        ASSERT_EQ(actual.Error, expected.Error);
        ASSERT_EQ(actual.Tree, expected.Tree);
        ASSERT_EQ(actual.SinkCalls, expected.SinkCalls);
        taken += int(actual.SinkCalls.filter(QStringLiteral("item ")).size());
    }
    EXPECT_GT(taken, 1000);
}

// Nesting far below and beyond the limit, closed, unclosed, with stray or crossed closers, and
// with strings at every level whose brackets and escaped quotes must not count.
TEST(JsonReaderReference, DeepDocumentsReadAlike) {
    struct TLevel {
        const char* open;
        const char* close;
    };
    const TLevel levels[] = {
        {"[", "]"},
        {"{\"a\":", "}"},
        {"[\"]\\\"[\",", ",\"}\"]"},
        {"{\"k\\\"}\":[1,{\"s\":\"\\\\\"},", "]}"},
        {"[ {\"x\" : \"{[\" , \"y\":", "} ]"},
    };
    const char* const inners[] = {"", "1", "\"[{\"", "[]", "{}", "\"\\\"", "}", "]"};
    const auto nested = [&](const TLevel& aLevel, const char* aInner, int aDepth, bool aAllForms) {
        QString open;
        QString close;
        for (int i = 0; i < aDepth; ++i) {
            open += QString::fromUtf8(aLevel.open);
            close += QString::fromUtf8(aLevel.close);
        }
        const QString text = open + QString::fromUtf8(aInner) + close;
        ExpectSameReading(text);
        // Unclosed, closed once too often, and cut in the middle of the closers.
        ExpectSameReading(open + QString::fromUtf8(aInner));
        if (aAllForms) {
            ExpectSameReading(text + QString::fromUtf8(aLevel.close));
            ExpectSameReading(text.left(text.size() - close.size() / 2));
        }
    };
    for (const int depth : {1, 2, 10, 100, JsonMaxDepth - 1, JsonMaxDepth, JsonMaxDepth + 1})
        for (const TLevel& level : levels)
            // At the limit and below it, the inners that end the deepest level well and badly.
            for (size_t inner = 0; inner < std::size(inners); inner += depth < 100 ? 1 : 2)
                nested(level, inners[inner], depth, true);
    // Far beyond the limit the reference walks each level's slice again: fewer forms.
    for (const TLevel& level : levels)
        nested(level, "\"[{\"", 1000, false);
}

TEST(JsonReaderReference, WideDocumentsReadAlike) {
    TDocuments documents(20250303);
    for (const int width : {1, 50, 2000}) {
        QStringList items;
        for (int i = 0; i < width; ++i)
            items << documents.Value(3);
        const QString array = u'[' + items.join(u',') + u']';
        ExpectSameReading(array);
        QStringList members;
        for (int i = 0; i < width; ++i)
            members << QStringLiteral("\"m%1\":").arg(i) + items[i];
        ExpectSameReading(u'{' + members.join(u',') + u'}');
        // One item broken at the end of the list, and one near its start.
        ExpectSameReading(array.left(array.size() - 2) + QStringLiteral(",[}]"));
        ExpectSameReading(QStringLiteral("[{\"a\":[}],") + array.mid(1));
    }
}
