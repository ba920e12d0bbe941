#pragma once

#include "common/core/Exception.h"

#include <QString>
#include <gtest/gtest.h>

#include <exception>
#include <typeinfo>
#include <utility>

namespace kolvane::testsupport {

// The message of the error aAction raises, which must be an E itself: another type, a subclass
// of E included, fails the calling test (its text is returned). An empty text when aAction raises
// nothing, so a check against the expected message fails then too.
template <typename E = Exception, typename F> QString ErrorOf(F&& aAction) {
    try {
        std::forward<F>(aAction)();
    } catch (const E& e) {
        EXPECT_TRUE(typeid(e) == typeid(E))
            << "raised " << typeid(e).name() << " instead of " << typeid(E).name();
        return e.Message();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "raised " << typeid(e).name() << " instead of " << typeid(E).name() << ": "
                      << e.what();
        return QString::fromUtf8(e.what());
    }
    return {};
}

} // namespace kolvane::testsupport
