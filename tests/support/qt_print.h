#pragma once

#include <QString>

#include <ostream>

QT_BEGIN_NAMESPACE
// Texts in test messages as quoted text rather than bytes. Beside QString so that GoogleTest
// finds it.
inline void PrintTo(const QString& aText, std::ostream* aOut) {
    *aOut << '"' << aText.toStdString() << '"';
}
QT_END_NAMESPACE
