#pragma once
// The exception that carries a simulator failure text to the C entry points, which store it as
// the context's last error.

#include <stdexcept>
#include <string>

namespace axsim {

/// A failure detected by the simulator; what() is the text axr_last_error_string returns.
class SimError : public std::runtime_error {
  public:
    /// Takes the complete message text.
    explicit SimError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace axsim
