// Items of chosen arrays taken aside while a text is parsed: the parse must check, count and fail
// exactly as a parse that keeps them, and the texts handed over must parse to the same items.
#include "common/json/json.h"
#include "common/json/json_items.h"

#include "common/core/Exception.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>

using namespace kolvane;

namespace {

// Takes the items of every array that is the value of a pair named "rows".
class TRowsAside : public IJsonItemSink {
public:
    bool Wants(const TJsonArray& aArray) override {
        const auto* pair = dynamic_cast<const TJsonPair*>(aArray.Owner() ? aArray.Owner()->Owner() : nullptr);
        return pair && pair->Name() == QStringLiteral("rows");
    }
    void Item(const TJsonArray&, QStringView aText) override { Texts << aText.toString(); }

    QStringList Texts;
};

// The parse's error message, or nullopt when it succeeds.
std::optional<QString> ParseError(TJsonObject& aObject, const QString& aText, qint64 aMaxValues,
                                  IJsonItemSink* aSink = nullptr) {
    try {
        aObject.Parse(aText, aMaxValues, aSink);
    } catch (const Exception& e) {
        return e.Message();
    }
    return std::nullopt;
}

class TRandomJson {
public:
    explicit TRandomJson(unsigned aSeed) : FRandom(aSeed) {}

    int Pick(int aBound) { return int(FRandom() % unsigned(aBound)); }

    QString Value(int aDepth) {
        switch (Pick(aDepth > 2 ? 5 : 7)) {
        case 0:
            return QString::number(Pick(100000) - 500);
        case 1:
            return QStringLiteral("\"t%1\\u00e7\\\"\"").arg(Pick(50));
        case 2:
            return QStringLiteral("null");
        case 3:
            return Pick(2) ? QStringLiteral("true") : QStringLiteral("1.5e3");
        case 4:
            return QStringLiteral("\"\"");
        case 5: {
            QStringList members;
            for (int n = Pick(4); n > 0; --n)
                members << QStringLiteral("\"%1\": %2")
                               .arg(Pick(2) ? QStringLiteral("rows") : QStringLiteral("k"),
                                    Value(aDepth + 1));
            return u'{' + members.join(u',') + u'}';
        }
        default: {
            QStringList items;
            for (int n = Pick(4); n > 0; --n)
                items << Value(aDepth + 1);
            return u'[' + items.join(QStringLiteral(", ")) + u']';
        }
        }
    }

    // A packet-like document, sometimes with one character changed.
    QString Document() {
        QStringList rows;
        for (int n = Pick(30); n > 0; --n)
            rows << Value(1);
        QString text = QStringLiteral("{\"head\": %1, \"rows\": [%2], \"tail\": {\"rows\": [%3]}}")
                           .arg(Value(1), rows.join(u','), Value(2));
        if (Pick(3) > 0) {
            static const QString noise = QStringLiteral("{}[],:\" x1\\");
            text[Pick(int(text.size()))] = noise[Pick(int(noise.size()))];
        }
        return text;
    }

private:
    std::mt19937 FRandom;
};

// Empties every array the sink would take, so that a tree parsed whole compares with one whose
// items were taken.
void EmptyRows(TJsonBase* aNode) {
    if (auto* object = dynamic_cast<TJsonObject*>(aNode)) {
        for (int i = 0; i < object->Count(); ++i)
            EmptyRows(object->Items(i));
    } else if (auto* pair = dynamic_cast<TJsonPair*>(aNode)) {
        TJsonValue* value = pair->Value();
        if (pair->Name() == QStringLiteral("rows") && value->ValueType() == jvArray)
            value->AsArray()->Clear();
        EmptyRows(value);
    } else if (auto* value = dynamic_cast<TJsonValue*>(aNode)) {
        if (value->ValueType() == jvObject)
            EmptyRows(value->AsObject());
        else if (value->ValueType() == jvArray)
            EmptyRows(value->AsArray());
    } else if (auto* array = dynamic_cast<TJsonArray*>(aNode)) {
        for (int i = 0; i < array->Count(); ++i)
            EmptyRows(array->Items(i));
    }
}

// Every item of every "rows" array, parsed whole, in the order the parse meets them.
void CollectRows(TJsonBase* aNode, QStringList& aItems) {
    if (auto* object = dynamic_cast<TJsonObject*>(aNode)) {
        for (int i = 0; i < object->Count(); ++i)
            CollectRows(object->Items(i), aItems);
    } else if (auto* pair = dynamic_cast<TJsonPair*>(aNode)) {
        TJsonValue* value = pair->Value();
        const bool rows = pair->Name() == QStringLiteral("rows") && value->ValueType() == jvArray;
        if (value->ValueType() == jvObject)
            CollectRows(value->AsObject(), aItems);
        else if (value->ValueType() == jvArray)
            for (int i = 0; i < value->AsArray()->Count(); ++i) {
                // Inner arrays first: a nested array's items are handed over before its owner item.
                CollectRows(value->AsArray()->Items(i), aItems);
                if (rows)
                    aItems << value->AsArray()->Items(i)->Stringify();
            }
    } else if (auto* value = dynamic_cast<TJsonValue*>(aNode)) {
        if (value->ValueType() == jvObject)
            CollectRows(value->AsObject(), aItems);
        else if (value->ValueType() == jvArray)
            for (int i = 0; i < value->AsArray()->Count(); ++i)
                CollectRows(value->AsArray()->Items(i), aItems);
    }
}

TEST(JsonItems, TakenAsideParsesFailsAndCountsAsKeptWhole) {
    TRandomJson random(20261214);
    int failed = 0;
    int taken = 0;
    for (int round = 0; round < 3000; ++round) {
        const QString text = random.Document();
        // Now and then a value limit that the document reaches part-way.
        const qint64 maxValues = random.Pick(4) == 0 ? random.Pick(60) : std::numeric_limits<qint64>::max();
        SCOPED_TRACE(text.toStdString());
        SCOPED_TRACE(maxValues);

        TJsonObject whole;
        const std::optional<QString> wholeError = ParseError(whole, text, maxValues);
        TRowsAside aside;
        TJsonObject rest;
        std::optional<QString> asideError;
        asideError = ParseError(rest, text, maxValues, &aside);
        ASSERT_EQ(asideError, wholeError);
        if (wholeError) {
            ++failed;
            continue;
        }
        QStringList expected;
        CollectRows(&whole, expected);
        QStringList actual;
        for (const QString& item : aside.Texts) {
            TJsonValue value;
            value.Parse(item);
            actual << value.Stringify();
        }
        ASSERT_EQ(actual, expected);
        taken += int(actual.size());
        EmptyRows(&whole);
        ASSERT_EQ(rest.Stringify(), whole.Stringify());
    }
    // Both kinds of outcome were met often enough to mean something.
    EXPECT_GT(failed, 300);
    EXPECT_GT(taken, 3000);
}

TEST(JsonItems, NoSinkUnlessTheParseIsGivenOne) {
    TRowsAside aside;
    TJsonObject aided;
    aided.Parse(QStringLiteral(R"({"rows":[1,2]})"), 100, &aside);
    EXPECT_EQ(aside.Texts.size(), 2);
    aside.Texts.clear();
    TJsonObject object;
    object.Parse(QStringLiteral(R"({"rows":[1,2]})"));
    EXPECT_TRUE(aside.Texts.isEmpty());
    EXPECT_EQ(object.Values(QStringLiteral("rows"))->AsArray()->Count(), 2);
}

} // namespace
