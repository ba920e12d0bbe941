#pragma once

#include <QStringView>

namespace kolvane {

class TJsonArray;

// Takes the items of chosen arrays while a text is parsed, in place of the arrays keeping them:
// each item is parsed (checked, counted against the parse's limit) exactly as ever and linked to
// the array, then handed over as its text and dropped. A reader can so walk a large array's items
// later, a few at a time, without the whole tree of them in memory at once.
class IJsonItemSink {
public:
    virtual ~IJsonItemSink() = default;
    // Asked once per array, when its items are about to be parsed (the array is linked to its
    // owners, whose names are known).
    virtual bool Wants(const TJsonArray& aArray) = 0;
    // One parsed item of a wanted array: its text, a slice of the text being parsed.
    virtual void Item(const TJsonArray& aArray, QStringView aText) = 0;
};

// Routes the items of the arrays aSink wants to aSink, on this thread, while the scope lives.
class TJsonItemSinkScope {
public:
    explicit TJsonItemSinkScope(IJsonItemSink& aSink);
    ~TJsonItemSinkScope();
    TJsonItemSinkScope(const TJsonItemSinkScope&) = delete;
    TJsonItemSinkScope& operator=(const TJsonItemSinkScope&) = delete;

private:
    IJsonItemSink* FPrevious;
};

namespace json_detail {
// The sink of this thread's parses, or nullptr.
IJsonItemSink* CurrentItemSink();
} // namespace json_detail

} // namespace kolvane
