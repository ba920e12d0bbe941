/*
 * Keeps one current item sink per thread; nested scopes replace it and put the previous one back
 * on destruction.
 */
#include "common/json/json_items.h"

namespace kolvane {

namespace {
thread_local IJsonItemSink* gSink = nullptr;
} // namespace

TJsonItemSinkScope::TJsonItemSinkScope(IJsonItemSink& aSink) : FPrevious(gSink) {
    gSink = &aSink;
}

TJsonItemSinkScope::~TJsonItemSinkScope() {
    gSink = FPrevious;
}

IJsonItemSink* json_detail::CurrentItemSink() {
    return gSink;
}

} // namespace kolvane
