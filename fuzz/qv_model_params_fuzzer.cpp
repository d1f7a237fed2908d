/// Fuzz target: the optional and mandatory parameter lookups by section, index and key, for every
/// value type the system reads, and the agent's reading of the "DEVICE" section, on fuzzed JSON
/// documents. The JSON library's type errors and `QVException` for a missing mandatory parameter
/// are expected outcomes; each lookup is checked against a plain reading of the document, and a
/// floating-point number that does not fit the integer type asked for must be refused, never
/// converted. An agent refuses a document nested beyond the limit; no lookup walks a document
/// deeper than the type it reads.

#include "qv_fuzz_entries.h"
#include "qv_fuzz_support.h"
#include "qv_error_handling.h"
#include "qv_json_helpers.h"

#include "qv_async_runtime_agent.h"
#include "qv_async_runtime_base.h"
#include "qv_async_task.h"
#include "qv_file_utilities.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace QVFuzz {

namespace {

using json = nlohmann::json;

// What a lookup gives: a value, the JSON library's type error, or a reported failure
// (`QVException`).
template <typename T>
struct Outcome {
    std::optional<T> value;
    bool typeError = false;
    bool reported = false;
    std::string reportText;

    bool refused() const { return typeError || reported; }
};

template <typename T>
struct IsVector : std::false_type {};
template <typename E>
struct IsVector<std::vector<E>> : std::true_type {};

// Whether every floating-point number that converting `value` to T casts to an integer type fits
// that type once truncated. The JSON library casts without a check, so a number that does not fit
// (-1.5 or 1e20 as a 64-bit unsigned) must be refused rather than converted.
template <typename T>
bool floatsFit(const json& value) {
    if constexpr (std::is_integral_v<T>) {
        if (!value.is_number_float()) {
            return true;
        }
        const double truncated = std::trunc(value.get<double>());
        const double limit = std::ldexp(1.0, std::numeric_limits<T>::digits);
        const double lowest = std::is_signed_v<T> ? -limit : 0.0;
        return truncated >= lowest && truncated < limit;
    } else if constexpr (IsVector<T>::value) {
        if (!value.is_array()) {
            return true;
        }
        return std::all_of(value.begin(), value.end(), [](const json& element) {
            return floatsFit<typename T::value_type>(element);
        });
    } else {
        return true;
    }
}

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

// The parameter's value, or null when it is not there.
const json* plainParameter(const json& document, const std::string& section, int index,
                           const std::string& key) {
    const json* holder = plainHolder(document, section, index);
    if (holder == nullptr || !holder->contains(key)) {
        return nullptr;
    }
    return &holder->at(key);
}

// The compact text of `value` for a failure report; a value nested beyond the limit is not
// serialised, since serialising recurses once per level.
std::string shown(const json& value) {
    if (!QV::detail::nestsWithin(value, QV::kMaxJsonNesting)) {
        return "(a value nested more than " + std::to_string(QV::kMaxJsonNesting) + " levels deep)";
    }
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string missingMessage(const std::string& section, int index, const std::string& key) {
    const std::string location =
        section.empty() ? std::string()
                        : " in section '" + section + "[ " + std::to_string(index) + " ]'";
    return QV::ErrorHandling::withVisibleNul("Incorrect JSON configuration: parameter '" + key +
                                             "'" + location + " is missing");
}

template <typename T, typename Lookup>
Outcome<T> outcomeOf(Lookup lookup) {
    Outcome<T> outcome;
    try {
        outcome.value = lookup();
    } catch (const json::type_error&) {
        outcome.typeError = true;
    } catch (const json::out_of_range&) {
        // A float the target type cannot represent is refused like a value of the wrong type.
        outcome.typeError = true;
    } catch (const QV::QVException& error) {
        outcome.reported = true;
        outcome.reportText = error.message;
        check(error.id == QV::QVErrorID::ErrBadParameter && error.type == QV::ErrorType::Error,
              "lookup failure not reported as an ErrBadParameter error", error.message);
    }
    return outcome;
}

// Runs the optional and the mandatory lookup of one type and compares both with the plain
// reading. `fallback` is the default of the optional lookup.
template <typename T>
void checkLookups(const json& document, const std::string& section, int index,
                  const std::string& key, const T& fallback) {
    const Outcome<T> optional = outcomeOf<T>(
        [&] { return QV::jsonGetOptionalValue<T>(document, section, index, key, fallback); });
    const Outcome<T> mandatory =
        outcomeOf<T>([&] { return QV::jsonGetMandatoryValue<T>(document, section, index, key); });

    const json* parameter = plainParameter(document, section, index, key);
    if (parameter == nullptr) {
        check(optional.value.has_value() && *optional.value == fallback,
              "optional lookup of a missing parameter does not give the default", key);
        check(mandatory.reported &&
                  mandatory.reportText.find("\n" + missingMessage(section, index, key) + "\n") !=
                      std::string::npos,
              "mandatory lookup of a missing parameter is not reported as missing",
              mandatory.reportText);
        return;
    }
    if (!floatsFit<T>(*parameter)) {
        check(optional.refused(), "optional lookup converts a number that does not fit",
              shown(*parameter));
        check(mandatory.refused(), "mandatory lookup converts a number that does not fit",
              shown(*parameter));
        return;
    }
    const Outcome<T> expected = outcomeOf<T>([&] { return parameter->get<T>(); });
    check(!optional.reported && !mandatory.reported, "present parameter reported as a failure",
          mandatory.reportText + optional.reportText);
    check(optional.typeError == expected.typeError && optional.value == expected.value,
          "optional lookup differs from the plain reading", key);
    check(mandatory.typeError == expected.typeError && mandatory.value == expected.value,
          "mandatory lookup differs from the plain reading", key);
}

// The device selection of a frame, element 0 of section "DEVICE": "DeviceType", "DeviceMask" and
// "EagerBatchSize" (at most 80).
struct DeviceSelection {
    std::string deviceType;
    uint64_t deviceMask = 0;
    uint64_t eagerBatchSize = 0;

    bool operator==(const DeviceSelection&) const = default;
};

constexpr uint64_t allUnits = ~uint64_t{0};
constexpr uint64_t maxEagerBatchSize = 80;

// The selection read the plain way; nothing when a present parameter must be refused (wrong type,
// or a number that does not fit).
std::optional<DeviceSelection> plainSelection(const json& document) {
    DeviceSelection selection{"CPU", allUnits, 8};
    const json* device = plainHolder(document, "DEVICE", 0);
    if (device == nullptr) {
        return selection;
    }
    if (device->contains("DeviceType")) {
        if (!device->at("DeviceType").is_string()) {
            return std::nullopt;
        }
        selection.deviceType = device->at("DeviceType").get<std::string>();
    }
    for (const char* key : {"DeviceMask", "EagerBatchSize"}) {
        if (!device->contains(key)) {
            continue;
        }
        const json& value = device->at(key);
        if (!value.is_number() || !floatsFit<uint64_t>(value)) {
            return std::nullopt;
        }
        const uint64_t number = value.get<uint64_t>();
        if (std::string(key) == "DeviceMask") {
            selection.deviceMask = number;
        } else {
            selection.eagerBatchSize = std::min(number, maxEagerBatchSize);
        }
    }
    return selection;
}

// The selection as the agent reads it, through the lookups: nothing when they refuse.
std::optional<DeviceSelection> lookedUpSelection(const json& document) {
    try {
        DeviceSelection selection;
        selection.deviceType =
            QV::jsonGetOptionalValue<std::string>(document, "DEVICE", 0, "DeviceType", "CPU");
        selection.deviceMask =
            QV::jsonGetOptionalValue<uint64_t>(document, "DEVICE", 0, "DeviceMask", allUnits);
        selection.eagerBatchSize =
            std::min(QV::jsonGetOptionalValue<uint64_t>(document, "DEVICE", 0, "EagerBatchSize", 8),
                     maxEagerBatchSize);
        return selection;
    } catch (const json::type_error&) {
    } catch (const json::out_of_range&) {
    } catch (const QV::QVException&) {
    }
    return std::nullopt;
}

// A runtime without devices that keeps the last task an agent hands it instead of queuing it.
class CapturingRuntime : public QV::AsyncRuntimeBase {
  public:
    CapturingRuntime() { initialize(); }
    ~CapturingRuntime() override { terminate(); }

    RuntimeDeviceTypeVector getSupportedDeviceTypes() const override { return {}; }
    nlohmann::json getDeviceStatus(const std::string& /*deviceName*/) const override {
        return nullptr;
    }
    std::shared_ptr<QV::DeviceHandlerBase> deviceHandlerCreate(const std::string& /*deviceName*/,
                                                               uint64_t /*index*/) override {
        return nullptr;
    }
    void forwardAsync(std::shared_ptr<QV::AsyncTask> task) override { last = std::move(task); }

    std::shared_ptr<QV::AsyncTask> last;
};

// One configured agent for the life of the process, on the capturing runtime.
QV::AsyncRuntimeAgent& agent(CapturingRuntime*& runtimeOut) {
    static CapturingRuntime runtime;
    static const std::unique_ptr<QV::AsyncRuntimeAgent> configured = [] {
        const std::string modelPath = QV::FileHelper::appdata_qv_dir() + "fuzz_model.bin";
        std::ofstream(modelPath, std::ios::binary) << "MODEL";
        auto made = std::make_unique<QV::AsyncRuntimeAgent>(modelPath, &runtime);
        made->Configure(QV::ModelParamsReadAccess());
        return made;
    }();
    runtimeOut = &runtime;
    return *configured;
}

// The selection of the task the agent makes for a frame with these parameters: nothing when the
// agent refuses them, in which case the frame's inputs must be left with the caller.
std::optional<DeviceSelection> agentSelection(const json& document) {
    CapturingRuntime* runtime = nullptr;
    QV::AsyncRuntimeAgent& frameAgent = agent(runtime);
    runtime->last.reset();
    QV::BasicTensorVector inputs(1);
    inputs[0].alloc<uint8_t>(0, "input", {1, 2, 2, 3}, {});
    try {
        frameAgent.forwardAsync(std::move(inputs), QV::RuntimeAgentIf::TaskInfo{},
                                QV::ModelParamsReadAccess(&document), {});
    } catch (const json::exception&) {
        check(inputs.size() == 1 && inputs[0].data != nullptr,
              "a refused frame took the caller's inputs");
        check(runtime->last == nullptr, "a refused frame reached the runtime");
        return std::nullopt;
    } catch (const QV::QVException& error) {
        check(inputs.size() == 1 && inputs[0].data != nullptr,
              "a refused frame took the caller's inputs");
        check(runtime->last == nullptr, "a refused frame reached the runtime");
        // Only a document nested beyond the limit is refused with a report.
        check(error.id == QV::QVErrorID::ErrBadParameter &&
                  error.message.find("JSON document too deeply nested") != std::string::npos,
              "a frame refused with an unexpected report", error.message);
        return std::nullopt;
    }
    check(runtime->last != nullptr, "an accepted frame did not reach the runtime");
    const QV::AsyncTask& task = *runtime->last;
    check(task.modelParams != nullptr && task.modelParams->document != &document &&
              *task.modelParams->document == document,
          "the task does not hold its own copy of the parameters");
    check(task.inputs.size() == 1, "the task does not hold the frame's inputs");
    return DeviceSelection{task.deviceType, task.deviceMask, task.eagerBatchSize};
}

// The device selection of a frame, through the lookups and through a real agent, against the
// plain reading. The agent also refuses a document nested beyond the limit (`tooDeep`, counted on
// the text), which it would otherwise copy.
void checkDeviceSelection(const json& document, bool tooDeep) {
    const std::optional<DeviceSelection> expected = plainSelection(document);
    const std::optional<DeviceSelection> lookedUp = lookedUpSelection(document);
    if (lookedUp != expected) {
        fail("device selection through the lookups differs", shown(document));
    }
    const std::optional<DeviceSelection> agentExpected = tooDeep ? std::nullopt : expected;
    if (agentSelection(document) != agentExpected) {
        fail("device selection of the agent's task differs", shown(document));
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

    const std::string text = input.rest();
    const json document = json::parse(text, nullptr, false, false);
    if (document.is_discarded()) {
        return 0;
    }

    checkLookups<uint64_t>(document, section, index, key, 0x5a5a5a5a5a5a5a5aU);
    checkLookups<std::string>(document, section, index, key, "fallback");
    checkLookups<std::vector<std::vector<uint64_t>>>(document, section, index, key,
                                                     {{1, 2, 3, 4, 5, 6, 7, 8}});
    checkLookups<std::vector<std::vector<float>>>(document, section, index, key, {{1.0F, 0.0F}});
    checkDeviceSelection(document, textNesting(text) > QV::kMaxJsonNesting);
    return 0;
}

}  // namespace QVFuzz
