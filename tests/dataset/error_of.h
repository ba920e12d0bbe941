#pragma once

#include "common/dataset/dataset.h"

#include <QString>

namespace kolvane::datasettest {

// The message of the dataset error aFn raises, or "<no error>" when it raises none.
template <typename Fn> QString ErrorOf(Fn aFn) {
    try {
        aFn();
    } catch (const EDatabaseError& e) {
        return e.Message();
    }
    return QStringLiteral("<no error>");
}

} // namespace kolvane::datasettest
