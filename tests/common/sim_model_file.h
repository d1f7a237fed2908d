#pragma once
/// Simulated model files, as the simulator of the vendor library reads them (sim/README.md).

#include "test_files.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

namespace QVTest {

/// A simulated model with the given tensor lists and `extra` top-level members ("name",
/// "device_time_us", "faults" ...). A null list (a braced {}) stands for no tensors; a null extra
/// member is left out.
inline nlohmann::json simModel(const nlohmann::json& inputs, const nlohmann::json& outputs,
                               const nlohmann::json& extra = nlohmann::json::object()) {
    const auto list = [](const nlohmann::json& tensors) {
        return tensors.is_null() ? nlohmann::json::array() : tensors;
    };
    nlohmann::json model = {{"format", "axsim-model"},
                            {"version", 1},
                            {"inputs", list(inputs)},
                            {"outputs", list(outputs)}};
    for (const auto& [key, value] : extra.items()) {
        if (!value.is_null()) {
            model[key] = value;
        }
    }
    return model;
}

/// Writes `document` as JSON text to `path`, making its folder first; returns the path. Throws
/// `std::runtime_error` when the file cannot be written.
inline std::string writeJsonFile(const std::filesystem::path& path,
                                 const nlohmann::json& document) {
    std::filesystem::create_directories(path.parent_path());
    writeFile(path, document.dump());
    return path.string();
}

}  // namespace QVTest
