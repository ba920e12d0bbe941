#pragma once

#include <QStringView>

namespace kolvane {

class TJsonArray;

// Takes the items of chosen arrays while a text is parsed, in place of the arrays keeping them:
// each item is parsed (checked, counted against the parse's limit) exactly as ever and linked to
// the array, then handed over as its text and dropped. A reader can so walk a large array's items
// later, a few at a time, without the whole tree of them in memory at once. A parse is given its
// sink (TJsonObject::Parse).
class IJsonItemSink {
public:
    virtual ~IJsonItemSink() = default;
    // Asked once per array, when its items are about to be parsed (the array is linked to its
    // owners, whose names are known).
    virtual bool Wants(const TJsonArray& aArray) = 0;
    // One parsed item of a wanted array: its text, a slice of the text being parsed.
    virtual void Item(const TJsonArray& aArray, QStringView aText) = 0;
};

} // namespace kolvane
