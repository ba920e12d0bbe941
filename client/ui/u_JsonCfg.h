#pragma once

#include <QString>

namespace kolvane::client {

// The table selection file: json.cfg in the program's folder.
QString JsonCfgPath();

// The whole file as text (UTF-8, the system's code page). Raises kolvane::Exception naming the file
// and the reason when it cannot be read.
QString ReadTextFile(const QString& aFileName);

// Replaces the file with aText in UTF-8. The new text is written beside it and renamed over it, so
// a failed write leaves the old file whole. Raises kolvane::Exception on failure.
void WriteTextFile(const QString& aFileName, const QString& aText);

} // namespace kolvane::client
