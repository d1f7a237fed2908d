#pragma once
/// Environment settings for the life of a test's object.

#include <stdlib.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

namespace QVTest {

/// Sets (or, with no value, unsets) one environment variable for the lifetime of the object and
/// restores the previous state afterwards. Not thread-safe: use from the test's main thread,
/// before any thread that reads the variable starts.
class ScopedEnv {
  public:
    ScopedEnv(std::string variable, const std::optional<std::string>& value)
        : name(std::move(variable)) {
        if (const char* current = std::getenv(name.c_str())) {
            previous = current;
        }
        set(value);
    }
    ~ScopedEnv() { set(previous); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    void set(const std::optional<std::string>& value) const {
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }

    std::string name;
    std::optional<std::string> previous;
};

}  // namespace QVTest
