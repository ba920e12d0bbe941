/*
 * Rebuilds a JSON tree by recursive descent over views into one text. Parse picks the entry by the
 * target's dynamic type; each container checks its outer brackets, cuts its inside at top-level
 * commas and hands the segments to ParsePair or ParseValue, which lead back to the containers. One
 * TState goes by reference through the whole descent, so the value limit covers the text as a
 * whole. Nodes are filled while reading, so an error leaves the part built so far in the target.
 */
#include "tests/json/json_reference.h"

#include "common/core/Exception.h"
#include "common/core/ascii.h"

#include <QVarLengthArray>

#include <vector>

namespace kolvane::json_reference {

namespace {

// ValuesLeft drops once per ParseValue call, containers included: "[1,2]" read into a TJsonValue
// costs 3, into a TJsonArray only 2. Sink may be null.
struct TState {
    qint64 ValuesLeft;
    IJsonItemSink* Sink;
};

QStringView Trimmed(QStringView S) {
    while (!S.isEmpty() && S.front().unicode() <= 0x20)
        S = S.sliced(1);
    while (!S.isEmpty() && S.back().unicode() <= 0x20)
        S.chop(1);
    return S;
}

// The size test keeps a lone quote from serving as both ends. Only the ends are looked at:
// "[1],[2]" passes, and its inside is then cut into "1]" and "[2".
bool Enclosed(QStringView T, QChar aFirst, QChar aLast) {
    return T.size() >= 2 && T.front() == aFirst && T.back() == aLast;
}

// From just after an opening quote: the index after the closing one, or the end of S.
qsizetype AfterString(QStringView S, qsizetype i) {
    while (i < S.size()) {
        // An escape takes two units, so an escaped quote ends nothing. After a final backslash i
        // passes the end, hence the return of S.size() rather than i.
        if (S[i] == u'\\')
            i += 2;
        else if (S[i] == u'"')
            return i + 1;
        else
            ++i;
    }
    return S.size();
}

// From a "[" or "{": the index after its partner, or the end of S. Any quote, "[" or "{" inside
// starts a skip of its own; a closer of the other kind is an ordinary unit.
qsizetype AfterBracket(QStringView S, qsizetype i) {
    // The closers still awaited, innermost last. In "[{]}]" the first "]" is passed over because
    // "}" is due, and the result is 5.
    QVarLengthArray<QChar, 64> closers{S[i] == u'[' ? QChar(u']') : QChar(u'}')};
    for (++i; i < S.size();) {
        const QChar c = S[i];
        if (c == closers.back()) {
            closers.removeLast();
            if (closers.isEmpty())
                return i + 1;
            ++i;
        } else if (c == u'"') {
            i = AfterString(S, i + 1);
        } else {
            if (c == u'[' || c == u'{')
                closers.append(c == u'[' ? QChar(u']') : QChar(u'}'));
            ++i;
        }
    }
    return S.size();
}

// The top-level segments of S cut at aDelimiter, trimmed; the last one only when not empty.
std::vector<QStringView> Segments(QStringView S, QChar aDelimiter) {
    std::vector<QStringView> segments;
    qsizetype start = 0;
    for (qsizetype i = 0; i < S.size();) {
        if (S[i] == aDelimiter) {
            segments.push_back(Trimmed(S.sliced(start, i - start)));
            start = ++i;
        } else if (S[i] == u'"') {
            i = AfterString(S, i + 1);
        } else if (S[i] == u'[' || S[i] == u'{') {
            i = AfterBracket(S, i);
        } else {
            ++i;
        }
    }
    // "1,,2" gives three segments, the middle one empty; "1,2," gives two, and blank text none.
    if (!Trimmed(S.sliced(start)).isEmpty())
        segments.push_back(Trimmed(S.sliced(start)));
    return segments;
}

[[noreturn]] void Raise(const TJsonBase& aNode, const QString& aText) {
    throw Exception(QStringLiteral("<%1>%2").arg(aNode.ClassName(), aText));
}

[[noreturn]] void RaiseParse(const TJsonBase& aNode, QStringView aText) {
    QString name;
    // The search starts above the node, so a failing pair is reported under the name of the pair
    // enclosing it, or an empty name if there is none.
    for (const TJsonBase* owner = aNode.Owner(); owner; owner = owner->Owner())
        if (auto* pair = dynamic_cast<const TJsonPair*>(owner)) {
            name = pair->Name();
            break;
        }
    QString quoted = aText.toString();
    if (quoted.size() > JsonErrorTextMax)
        quoted = quoted.left(JsonErrorTextMax) + QStringLiteral("... (%1 characters)").arg(aText.size());
    Raise(aNode, QStringLiteral("\"%1\" parse error: %2").arg(name, quoted));
}

void ParseValue(TJsonValue& aValue, QStringView aText, TState& aState, int aLevel);

void ParseArray(TJsonArray& aArray, QStringView aText, TState& aState, int aLevel) {
    aArray.Clear();
    const QStringView T = Trimmed(aText);
    // The root container is at level 0, so JsonMaxDepth nested containers pass and one more raises
    // the ordinary parse error.
    if (!Enclosed(T, u'[', u']') || aLevel >= JsonMaxDepth)
        RaiseParse(aArray, T);
    const std::vector<QStringView> items = Segments(Trimmed(T.sliced(1, T.size() - 2)), u',');
    const bool aside = aState.Sink && aState.Sink->Wants(aArray);
    for (QStringView item : items) {
        ParseValue(*aArray.Add(), item, aState, aLevel + 1);
        // The item is parsed in full first, so it counts and fails like a kept one. The sink is
        // called while the item is still the array's last, and deleting it afterwards keeps Count
        // at 1 for each call.
        if (aside) {
            aState.Sink->Item(aArray, item);
            aArray.Delete(aArray.Count() - 1);
        }
    }
}

void ParsePair(TJsonPair& aPair, QStringView aText, TState& aState, int aLevel) {
    const QStringView T = Trimmed(aText);
    const std::vector<QStringView> parts = Segments(T, u':');
    if (parts.size() != 2)
        RaiseParse(aPair, T);
    if (!Enclosed(parts[0], u'"', u'"'))
        RaiseParse(aPair, parts[0]);
    // The name must be set before the value is read: RaiseParse and a sink's Wants may look it up
    // through the owners.
    aPair.Name(TJsonBase::Decode(parts[0].sliced(1, parts[0].size() - 2).toString()));
    ParseValue(*aPair.Value(), parts[1], aState, aLevel);
}

void ParseObject(TJsonObject& aObject, QStringView aText, TState& aState, int aLevel) {
    aObject.Clear();
    const QStringView T = Trimmed(aText);
    if (!Enclosed(T, u'{', u'}') || aLevel >= JsonMaxDepth)
        RaiseParse(aObject, T);
    for (QStringView member : Segments(Trimmed(T.sliced(1, T.size() - 2)), u','))
        ParsePair(*aObject.Add(QString()), member, aState, aLevel + 1);
}

void ParseValue(TJsonValue& aValue, QStringView aText, TState& aState, int aLevel) {
    aValue.Clear();
    // A limit of 2 admits two values and raises on the third, whose node is already in the tree,
    // cleared.
    if (--aState.ValuesLeft < 0)
        Raise(aValue, QStringLiteral("Too many values in the text"));
    const QStringView T = Trimmed(aText);
    // The scalar readers are the model's own, through a text value.
    TJsonValue text;
    text.AsString(T.toString());
    switch (TJsonBase::AnalyzeJsonValueType(T.toString())) {
    case jvNone:
        RaiseParse(aValue, T);
    case jvNull:
        aValue.IsNull(true);
        break;
    case jvString:
        // The type is taken before the text is decoded, which may fail.
        aValue.AsString(QString());
        aValue.AsString(TJsonBase::Decode(T.sliced(1, T.size() - 2).toString()));
        break;
    case jvInteger:
        aValue.AsInteger(text.AsInteger());
        break;
    case jvNumber:
        // An integer text typed as a number is a negative zero ("-0", "-0x0"), which no integer holds.
        aValue.AsNumber(TJsonBase::IsJsonInteger(T.toString()) ? -0.0 : text.AsNumber());
        break;
    case jvBoolean:
        aValue.AsBoolean(AsciiEqualNoCase(T, u"true"));
        break;
    case jvObject:
        // The level is passed on unchanged, since ParseObject and ParseArray add the one for their
        // children.
        ParseObject(*aValue.AsObject(), T, aState, aLevel);
        break;
    case jvArray:
        ParseArray(*aValue.AsArray(), T, aState, aLevel);
        break;
    }
}

} // namespace

void Parse(TJsonBase& aTarget, const QString& aText, qint64 aMaxValues, IJsonItemSink* aSink) {
    // Shares the caller's buffer and keeps it alive while the target is cleared, so the views stay
    // valid and those given to the sink point into the caller's text.
    const QString text = aText;
    TState state{aMaxValues, aSink};
    if (auto* json = dynamic_cast<TJson*>(&aTarget)) {
        json->Clear();
        const QStringView T = Trimmed(text);
        if (Enclosed(T, u'[', u']'))
            ParseArray(*json->JsonArray(), T, state, 0);
        else if (Enclosed(T, u'{', u'}'))
            ParseObject(*json->JsonObject(), T, state, 0);
        else
            RaiseParse(*json, T);
    } else if (auto* value = dynamic_cast<TJsonValue*>(&aTarget)) {
        ParseValue(*value, text, state, 0);
    } else if (auto* array = dynamic_cast<TJsonArray*>(&aTarget)) {
        ParseArray(*array, text, state, 0);
    } else if (auto* object = dynamic_cast<TJsonObject*>(&aTarget)) {
        ParseObject(*object, text, state, 0);
    } else if (auto* pair = dynamic_cast<TJsonPair*>(&aTarget)) {
        ParsePair(*pair, text, state, 0);
    }
}

} // namespace kolvane::json_reference
