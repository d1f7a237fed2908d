#pragma once
// Shared pieces of the simulator tests: the AXSIM_CONFIG setting, model file texts, contexts and
// model instances; the folder and the checksum oracle come from the tests' common support.

#include "axruntime.h"
#include "sim_checksum.h"
#include "scoped_env.h"
#include "sim_model_file.h"
#include "test_files.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace axsim_test {

using QVTest::checksumBytes;
using QVTest::simulatorChecksum;
using QVTest::TempFolder;

/// Sets AXSIM_CONFIG for its lifetime, restoring the earlier value afterwards. Tests set it on
/// the main thread before any thread that creates contexts starts.
class ConfigVariable : public QVTest::ScopedEnv {
  public:
    explicit ConfigVariable(const std::optional<std::string>& value)
        : ScopedEnv("AXSIM_CONFIG", value) {}
};

/// A model file text with the given tensors and extra members (faults, device time).
inline std::string modelText(const nlohmann::json& inputs, const nlohmann::json& outputs,
                             const nlohmann::json& extra = nlohmann::json::object()) {
    return QVTest::simModel(inputs, outputs, extra).dump();
}

/// The text of the JSON parser's exception for `text`; empty when `text` parses.
inline std::string parserError(const std::string& text) {
    try {
        const nlohmann::json parsed = nlohmann::json::parse(text);
        static_cast<void>(parsed);
    } catch (const nlohmann::json::parse_error& error) {
        return error.what();
    }
    return {};
}

/// An argument record for `buffer`, with every other field zero.
inline axrArgument argumentFor(std::vector<std::uint8_t>& buffer) {
    axrArgument argument{};
    argument.data = buffer.data();
    return argument;
}

/// A context that is destroyed with the object.
class Context {
  public:
    Context() : handle_(axr_create_context()) {}
    ~Context() {
        if (handle_ != nullptr) {
            axr_destroy(handle_);
        }
    }
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    axrContext* get() const { return handle_; }
    std::string lastError() const { return axr_last_error_string(handle_); }
    /// Destroys the context now; returns axr_destroy's result.
    int32_t destroy() {
        const int32_t result = axr_destroy(handle_);
        handle_ = nullptr;
        return result;
    }

  private:
    axrContext* handle_;
};

/// Loads `modelPath` onto card `card` of `context`; null when any step fails.
inline axrModelInstance* loadInstance(const Context& context, const std::string& modelPath,
                                      std::size_t card = 0) {
    axrDeviceInfo* devices = nullptr;
    const uint64_t count = axr_list_devices(context.get(), &devices);
    if (card >= count) {
        return nullptr;
    }
    axrModel* model = axr_load_model(context.get(), modelPath.c_str());
    axrConnection* connection = axr_device_connect(context.get(), &devices[card], 1, nullptr);
    return axr_load_model_instance(connection, model, nullptr);
}

}  // namespace axsim_test
