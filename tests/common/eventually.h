#pragma once
/// Waiting for what another thread or process does, bounded only against a hang.

#include <chrono>
#include <thread>

namespace QVTest {

/// Longest a test waits for another thread or process; only bounds a hang.
inline constexpr std::chrono::seconds hangLimit{60};

/// Spins (yielding) until `condition` holds; false when `hangLimit` passes first.
template <typename Condition>
bool eventually(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + hangLimit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

}  // namespace QVTest
