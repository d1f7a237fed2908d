/// Fuzz target: the optional and mandatory parameter lookups by section, index and key, for every
/// value type the system reads, and the agent's reading of the "DEVICE" section, on fuzzed JSON
/// documents. The JSON library's type errors and `QVException` for a missing mandatory parameter
/// are expected outcomes; each lookup is checked against a plain reading of the document.

#include "qv_fuzz_entries.h"
#include "qv_fuzz_support.h"
#include "qv_json_helpers.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace QVFuzz {

namespace {

using json = nlohmann::json;

// What a lookup gives: a value, or the JSON library's type error.
template <typename T>
struct Outcome {
    std::optional<T> value;
    bool typeError = false;

    bool operator==(const Outcome&) const = default;
};

// The holder of the parameters of `section` element `index`, read the plain way; null when the
// document's layout does not lead to one.
const json* plainHolder(const json& document, const std::string& section, int index) {
    if (!document.is_object()) {
        return nullptr;
    }
    if (section.empty()) {
        return &document;
    }
    if (!document.contains(section)) {
        return nullptr;
    }
    const json& sectionValue = document.at(section);
    if (!sectionValue.is_array() || index < 0 ||
        static_cast<size_t>(index) >= sectionValue.size()) {
        return nullptr;
    }
    const json& element = sectionValue.at(static_cast<size_t>(index));
    return element.is_object() ? &element : nullptr;
}

// The value of `key` in the holder converted to T, the type error, or nothing when the
// parameter is not there.
template <typename T>
std::optional<Outcome<T>> plainLookup(const json& document, const std::string& section, int index,
                                      const std::string& key) {
    const json* holder = plainHolder(document, section, index);
    if (holder == nullptr || !holder->contains(key)) {
        return std::nullopt;
    }
    Outcome<T> outcome;
    try {
        outcome.value = holder->at(key).get<T>();
    } catch (const json::type_error&) {
        outcome.typeError = true;
    }
    return outcome;
}

std::string missingMessage(const std::string& section, int index, const std::string& key) {
    const std::string location =
        section.empty() ? std::string()
                        : " in section '" + section + "[ " + std::to_string(index) + " ]'";
    return "Incorrect JSON configuration: parameter '" + key + "'" + location + " is missing";
}

// Runs the optional and the mandatory lookup of one type and compares both with the plain
// reading. `fallback` is the default of the optional lookup.
template <typename T>
void checkLookups(const json& document, const std::string& section, int index,
                  const std::string& key, const T& fallback) {
    Outcome<T> optional;
    try {
        optional.value = QV::jsonGetOptionalValue<T>(document, section, index, key, fallback);
    } catch (const json::type_error&) {
        optional.typeError = true;
    }

    Outcome<T> mandatory;
    bool missing = false;
    try {
        mandatory.value = QV::jsonGetMandatoryValue<T>(document, section, index, key);
    } catch (const json::type_error&) {
        mandatory.typeError = true;
    } catch (const QV::QVException& error) {
        missing = true;
        check(error.id == QV::QVErrorID::ErrBadParameter && error.type == QV::ErrorType::Error,
              "missing parameter not reported as an ErrBadParameter error", error.message);
        check(error.message.find("\n" + missingMessage(section, index, key) + "\n") !=
                  std::string::npos,
              "missing parameter message differs", error.message);
    }

    const std::optional<Outcome<T>> expected = plainLookup<T>(document, section, index, key);
    if (!expected) {
        check(optional.value.has_value() && *optional.value == fallback,
              "optional lookup of a missing parameter does not give the default", key);
        check(missing, "mandatory lookup of a missing parameter is not reported", key);
        return;
    }
    check(!missing, "mandatory lookup reports a present parameter as missing", key);
    check(optional == *expected, "optional lookup differs from the plain reading", key);
    check(mandatory == *expected, "mandatory lookup differs from the plain reading", key);
}

// The agent's device selection of a frame: element 0 of section "DEVICE".
void checkDeviceSelection(const json& document) {
    constexpr uint64_t allUnits = ~uint64_t{0};
    constexpr uint64_t maxEagerBatchSize = 80;
    try {
        const std::string deviceType =
            QV::jsonGetOptionalValue<std::string>(document, "DEVICE", 0, "DeviceType", "CPU");
        const uint64_t deviceMask =
            QV::jsonGetOptionalValue<uint64_t>(document, "DEVICE", 0, "DeviceMask", allUnits);
        const uint64_t eagerBatchSize =
            std::min(QV::jsonGetOptionalValue<uint64_t>(document, "DEVICE", 0, "EagerBatchSize", 8),
                     maxEagerBatchSize);
        check(eagerBatchSize <= maxEagerBatchSize, "eager batch size above its cap");
        const json* device = plainHolder(document, "DEVICE", 0);
        if (device == nullptr) {
            check(deviceType == "CPU" && deviceMask == allUnits && eagerBatchSize == 8,
                  "device selection without a DEVICE element is not the default");
        }
    } catch (const json::type_error&) {
        // A present parameter of the wrong type: expected.
    }
}

const char* const knownKeys[] = {"DeviceType",
                                 "DeviceMask",
                                 "EagerBatchSize",
                                 "n_padded_ch_inputs",
                                 "n_padded_ch_outputs",
                                 "dequantize_params",
                                 ""};

}  // namespace

int modelParamsEntry(const uint8_t* data, size_t size) {
    InputReader input(data, size);

    const uint8_t sectionChoice = input.byte();
    std::string section;
    switch (sectionChoice % 4) {
        case 0:
            break;
        case 1:
        case 2:
            section = "DEVICE";
            break;
        default:
            section = input.text(16);
            break;
    }

    // Small indices matter most; 0x80 brings in any 32-bit value, the extremes included.
    const uint8_t indexByte = input.byte();
    int index = static_cast<int8_t>(indexByte);
    if (indexByte == 0x80) {
        index = static_cast<int>(input.word());
    }

    const uint8_t keyChoice = input.byte();
    const size_t knownKeyCount = std::size(knownKeys);
    const std::string key = keyChoice % (knownKeyCount + 1) < knownKeyCount
                                ? std::string(knownKeys[keyChoice % (knownKeyCount + 1)])
                                : input.text(16);

    const json document = json::parse(input.rest(), nullptr, false, false);
    if (document.is_discarded()) {
        return 0;
    }

    checkLookups<uint64_t>(document, section, index, key, 0x5a5a5a5a5a5a5a5aU);
    checkLookups<std::string>(document, section, index, key, "fallback");
    checkLookups<std::vector<std::vector<uint64_t>>>(document, section, index, key,
                                                     {{1, 2, 3, 4, 5, 6, 7, 8}});
    checkLookups<std::vector<std::vector<float>>>(document, section, index, key, {{1.0F, 0.0F}});
    checkDeviceSelection(document);
    return 0;
}

}  // namespace QVFuzz

#ifndef QV_FUZZ_REPLAY
extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    QVFuzz::useTemporaryHome();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return QVFuzz::modelParamsEntry(data, size);
}
#endif
