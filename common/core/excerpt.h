#pragma once

// A short, printable piece of outside text for a message: enough to find it, never a page of junk
// or a control character that would break the line it stands in.

#include <QString>

namespace kolvane {

inline QString Excerpt(const QString& aText, qsizetype aMax = 60) {
    QString text = aText.size() > aMax ? aText.left(aMax) : aText;
    for (QChar& c : text) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f || c.isNull())
            c = QLatin1Char('?');
    }
    return aText.size() > aMax ? text + QStringLiteral("...") : text;
}

} // namespace kolvane
