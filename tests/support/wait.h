#pragma once

#include <chrono>
#include <thread>

namespace kolvane::testsupport {

// Checks aCondition until it holds; false when it still does not once aDeadline has passed.
// For conditions another thread or process makes true, so a slow machine only makes the test
// slower, never wrong.
template <typename F>
bool Eventually(F&& aCondition, std::chrono::milliseconds aDeadline = std::chrono::seconds(15)) {
    const auto deadline = std::chrono::steady_clock::now() + aDeadline;
    while (!aCondition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace kolvane::testsupport
