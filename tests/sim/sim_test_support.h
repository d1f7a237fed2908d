#pragma once
// Shared pieces of the simulator tests: a scratch folder, the AXSIM_CONFIG setting, model files
// written on the fly and an independent implementation of the checksum operation.

#include "axruntime.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace axsim_test {

/// A fresh folder for one test, removed with everything in it afterwards.
class ScratchFolder {
  public:
    ScratchFolder() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "axsim-test.XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        path_ = pattern;
    }
    ~ScratchFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    /// Writes `text` to the file `name` in the folder and returns its path.
    std::string write(const std::string& name, const std::string& text) const {
        const std::filesystem::path file = path_ / name;
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << text;
        return file.string();
    }
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

/// Sets AXSIM_CONFIG for its lifetime, restoring the earlier value afterwards. Tests set it on
/// the main thread before any thread that creates contexts starts.
class ConfigVariable {
  public:
    explicit ConfigVariable(const std::optional<std::string>& value) {
        if (const char* old = std::getenv("AXSIM_CONFIG")) {
            previous_ = old;
        }
        set(value);
    }
    ~ConfigVariable() { set(previous_); }
    ConfigVariable(const ConfigVariable&) = delete;
    ConfigVariable& operator=(const ConfigVariable&) = delete;

  private:
    static void set(const std::optional<std::string>& value) {
        if (value) {
            ::setenv("AXSIM_CONFIG", value->c_str(), 1);
        } else {
            ::unsetenv("AXSIM_CONFIG");
        }
    }
    std::optional<std::string> previous_;
};

/// A model file text with the given tensors and extra members (faults, device time).
inline std::string modelText(const nlohmann::json& inputs, const nlohmann::json& outputs,
                             const nlohmann::json& extra = nlohmann::json::object()) {
    // A braced {} arrives as null; it stands for an empty tensor list.
    const auto list = [](const nlohmann::json& tensors) {
        return tensors.is_null() ? nlohmann::json::array() : tensors;
    };
    nlohmann::json model = {{"format", "axsim-model"},
                            {"version", 1},
                            {"inputs", list(inputs)},
                            {"outputs", list(outputs)}};
    model.update(extra);
    return model.dump();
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

/// The checksum operation written from its description, byte by byte.
inline std::uint64_t referenceChecksum(const std::vector<std::vector<std::uint8_t>>& buffers) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    const auto mix = [&hash](std::uint64_t word) {
        hash = (hash ^ word) * 0x100000001b3ULL;
        hash ^= hash >> 32;
    };
    for (const auto& buffer : buffers) {
        for (std::size_t group = 0; group < buffer.size(); group += 8) {
            std::uint64_t word = 0;
            for (std::size_t k = 0; k < 8 && group + k < buffer.size(); ++k) {
                word |= std::uint64_t{buffer[group + k]} << (8 * k);
            }
            mix(word);
        }
        mix(buffer.size());
    }
    hash ^= hash >> 33;
    hash *= 0xff51afd7ed558ccdULL;
    hash ^= hash >> 33;
    hash *= 0xc4ceb9fe1a85ec53ULL;
    hash ^= hash >> 33;
    return hash;
}

/// The output bytes of a checksum operation of `size` bytes.
inline std::vector<std::uint8_t> checksumBytes(std::uint64_t hash, std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t index = 0; index < size; ++index) {
        bytes[index] = static_cast<std::uint8_t>(hash >> (8 * (index % 8)));
    }
    return bytes;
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
