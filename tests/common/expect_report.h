#pragma once
/// Checks of the system's error reports as tests expect them.

#include "qv_error_handling.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace QVTest {

/// Expects `action` to raise a report of `id` that starts with its kind and identifier text,
/// then `message` on a line of its own.
inline void expectReport(const std::function<void()>& action, QV::QVErrorID id,
                         const std::string& message) {
    try {
        action();
        ADD_FAILURE() << "no report; expected: " << message;
    } catch (const QV::QVException& error) {
        EXPECT_EQ(error.id, id);
        const std::string head =
            std::string("[ERROR]") + QV::ErrorHandling::code2str(id) + "\n" + message + "\n";
        EXPECT_EQ(error.message.substr(0, head.size()), head) << error.message;
    }
}

}  // namespace QVTest
