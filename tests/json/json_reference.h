#pragma once

// The reader done the plain way, as the reference for the model's own: every container cuts its
// inner text into top-level segments by walking each unit of it, one at a time, and each segment
// is read again on its own. It builds the model's nodes through their public operations only and
// raises the model's errors, so that a tree, a written text or an error of the model's reader can
// be compared with it exactly.

#include "common/json/json.h"
#include "common/json/json_items.h"

#include <QString>

#include <limits>

namespace kolvane::json_reference {

// Reads aText into aTarget (a TJson, TJsonValue, TJsonArray, TJsonObject or TJsonPair) as its Parse
// does; TJsonObject's limit of values and item sink included.
void Parse(TJsonBase& aTarget, const QString& aText, qint64 aMaxValues = std::numeric_limits<qint64>::max(),
           IJsonItemSink* aSink = nullptr);

} // namespace kolvane::json_reference
