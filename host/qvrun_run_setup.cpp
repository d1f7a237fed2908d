// Setting up a run of qvrun run and qvrun bench: options into frames and model parameters, the
// device choice checked against the plug-in, simulated cards, the configured agent, the probe
// frame.

#include "qvrun_run_setup.h"

#include "qv_async_runtime_agent.h"
#include "qv_async_runtime_base.h"
#include "qv_host_file.h"
#include "qv_image_input.h"
#include "qv_runtime_agent_if.h"
#include "qv_sim_outputs.h"
#include "qvrun_run_report.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace QV::Host {
namespace {

/// Distinct random frames a run cycles through when no image is given.
constexpr size_t kRandomFrames = 8;
/// The simulator plug-in's file name.
constexpr const char* kSimulatorPlugin = "libqv_axelera_sim.so";
/// The device plug-in's file name.
constexpr const char* kDevicePlugin = "libqv_axelera.so";
// The environment variable that names the simulator's configuration file; `simulatorScale` reads
// it, and `SimulatedCards` replaces and later restores it.
constexpr const char* kSimulatorConfigVariable = "AXSIM_CONFIG";
/// The most bytes read of the simulator configuration.
constexpr size_t kSimulatorConfigMaxBytes = size_t{4} << 20;

// Reads the whole of `text` as an unsigned 64-bit number. `std::from_chars` takes no "0x" prefix,
// so the prefix picks the base and is cut off first: "0x0F" leaves "0F", read in base 16 as 15,
// while "15" is read in base 10.
uint64_t parseMask(const std::string& text) {
    const bool hexadecimal = text.rfind("0x", 0) == 0 || text.rfind("0X", 0) == 0;
    const std::string digits = hexadecimal ? text.substr(2) : text;
    uint64_t value = 0;
    const auto [ptr, ec] =
        std::from_chars(digits.data(), digits.data() + digits.size(), value, hexadecimal ? 16 : 10);
    // Three ways to be invalid: nothing left after the prefix ("0x"), a value that is no number or
    // does not fit 64 bits, and characters left over after the number ("12abc").
    if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size()) {
        throw UsageError("invalid device mask '" + text +
                         "' (a number, decimal or 0x hexadecimal)");
    }
    return value;
}

// Words other than "nearest" and "crop" give the bilinear fit; an unknown word is not rejected
// here.
ImageFit parseFit(const std::string& text) {
    if (text == "nearest") {
        return ImageFit::Nearest;
    }
    if (text == "crop") {
        return ImageFit::CenterCrop;
    }
    return ImageFit::Bilinear;
}

std::string joinNames(const std::vector<RuntimeDeviceType>& types) {
    std::string names;
    for (const auto& type : types) {
        names += (names.empty() ? "" : ", ") + type.deviceName;
    }
    return names;
}

/// The scale `key` ("device_time_scale", "load_time_scale") of the simulator configuration
/// AXSIM_CONFIG names (1 without one).
double simulatorScale(const char* key) {
    // The variable is looked up anew on each call, so the answer changes once
    // `SimulatedCards::use` has pointed it at another file. An empty value counts as unset.
    const char* path = std::getenv(kSimulatorConfigVariable);
    if (path == nullptr || *path == '\0') {
        return 1.0;
    }
    // A configuration the simulator cannot read is the simulator's to report.
    const std::optional<std::string> text = readHostFile(path, kSimulatorConfigMaxBytes, true);
    // Parsing with exceptions switched off turns malformed text into a discarded value. Like the
    // null used for an unreadable file, it is not an object, so both fall through to the scale 1.
    const nlohmann::json config =
        text ? nlohmann::json::parse(*text, nullptr, false) : nlohmann::json();
    if (config.is_object() && config.contains(key) && config.at(key).is_number()) {
        return config.at(key).get<double>();
    }
    return 1.0;
}

double simulatorTimeScale() {
    return simulatorScale("device_time_scale");
}

/// Runs one frame of `run` through `agent`; throws `ProbeFailure` when it fails or never comes
/// back.
void probeOneFrame(RuntimeAgentIf& agent, const PreparedRun& run, const std::string& modelPath) {
    // The probe works on a copy, so the run's own counts stay as they are. It keeps the
    // parameters, the inputs and the stall time, and cuts the load down to one frame from one
    // thread without warm-up.
    FrameRunSettings probe = run.settings;
    probe.frames = 1;
    probe.durationSeconds = 0.0;
    probe.warmupFrames = 0;
    probe.warmupSeconds = 0.0;
    probe.threads = 1;
    probe.inFlightPerThread = 1;
    probe.rate = 0.0;
    const std::atomic<bool> noStop{false};
    const FrameRunReport report = runFrames(agent, probe, noStop);
    const std::string prefix = "model " + modelPath + " cannot run a frame: ";
    // An error is looked for before a missing callback, as its text says more. `errors` is keyed
    // by the text, so the first key is one whole error text.
    if (!report.errors.empty()) {
        const std::string& text = report.errors.begin()->first;
        throw ProbeFailure(prefix + oneLine(text), text);
    }
    if (report.missing > 0) {
        const std::string text = "no callback within " + fixedText(probe.stallSeconds, 0) + " s";
        throw ProbeFailure(prefix + text, text);
    }
}

}  // namespace

// `eagerBatchInForce` clamps to this copy of the cap; if the two constants drifted apart, the
// reported batch size would be wrong, so the build stops instead.
static_assert(kEagerBatchCap == AsyncRuntimeAgent::maxEagerBatchSize,
              "qvrun reports the plug-in's cap");

// No request gives 8, a request for 200 gives 80, and a request for 5 stays 5.
uint64_t eagerBatchInForce(const std::optional<uint64_t>& requested) {
    return std::min(requested.value_or(kEagerBatchDefault), kEagerBatchCap);
}

PreparedRun prepareRun(const RunOptions& options, const PluginLibrary& plugin,
                       uint64_t defaultFrames) {
    PreparedRun run;
    FrameRunSettings& settings = run.settings;
    settings.durationSeconds = options.durationSeconds.value_or(0.0);
    // An explicit frame count wins. With a duration alone the count is 0, which stands for "no
    // frame count"; `defaultFrames` applies when neither was given.
    settings.frames = options.frames.value_or(options.durationSeconds ? 0 : defaultFrames);
    settings.warmupFrames = options.warmupFrames;
    settings.warmupSeconds = options.warmupSeconds;
    settings.threads = options.threads;
    settings.stallSeconds = options.stallSeconds;

    const std::vector<RuntimeDeviceType> types = plugin.deviceTypes();
    const auto type = std::find_if(types.begin(), types.end(), [&](const auto& candidate) {
        return candidate.deviceName == options.deviceType;
    });
    if (type == types.end()) {
        throw std::runtime_error(
            "device type " + options.deviceType + " is not served by " + plugin.path() +
            (types.empty() ? " (it found no device)" : " (it serves " + joinNames(types) + ")"));
    }
    run.units = type->count;
    nlohmann::json device = {{"DeviceType", options.deviceType}};
    if (!options.deviceMask.empty()) {
        const uint64_t mask = parseMask(options.deviceMask);
        // One bit per unit: 4 units give (1 << 4) - 1 = 15, so the mask 0x10 selects none and is
        // refused. Shifting a 64-bit value by 64 is undefined, hence the separate case for 64
        // units and more.
        const uint64_t units = type->count >= 64 ? ~uint64_t{0} : (uint64_t{1} << type->count) - 1;
        if ((mask & units) == 0) {
            throw std::runtime_error("device mask " + options.deviceMask + " selects none of the " +
                                     std::to_string(type->count) + " " + options.deviceType +
                                     " units");
        }
        // The mask goes out as the user gave it; bits beyond the existing units are not cleared.
        device["DeviceMask"] = mask;
    }
    // The requested size is sent uncapped, and the key is left out when there was no request.
    if (options.eagerBatchSize) {
        device["EagerBatchSize"] = *options.eagerBatchSize;
    }
    settings.params = {{"DEVICE", nlohmann::json::array({device})}};

    const ModelFiles modelFiles = readModelFiles(options.model);
    if (options.inputShape.empty()) {
        settings.inputShapes = readModelInputShapes(modelFiles);
    } else {
        // The shape text comes from the command line, so a parse error is passed on as a
        // `UsageError`. A shape given this way describes a model with a single input.
        try {
            settings.inputShapes = {parseTensorShape(options.inputShape)};
        } catch (const std::invalid_argument& error) {
            throw UsageError(error.what());
        }
    }
    // Microseconds become milliseconds and are then scaled: 1250 us at a scale of 2 gives 2.5 ms.
    // Without a device time in the model files the optional stays empty.
    if (const auto deviceTimeUs = simulatorDeviceTimeUs(modelFiles)) {
        run.deviceTimeMs = *deviceTimeUs / 1000.0 * simulatorTimeScale();
    }

    const size_t frameCount = options.input.empty() ? kRandomFrames : 1;
    for (size_t frame = 0; frame < frameCount; ++frame) {
        FrameInputs inputs;
        for (size_t index = 0; index < settings.inputShapes.size(); ++index) {
            // Each frame and input gets its own seed, as long as a model has at most 1000 inputs:
            // seed 7, frame 2, input 1 uses 7 + 2000 + 1 = 2008.
            inputs.push_back(randomBytes(elementCount(settings.inputShapes[index]),
                                         options.seed + frame * 1000 + index));
        }
        settings.inputs.push_back(std::move(inputs));
    }
    if (options.input.empty()) {
        run.inputDescription = "random data (seed " + std::to_string(options.seed) + ")";
    } else {
        // The image replaces input 0 alone; further inputs of the model keep the random bytes made
        // above.
        const TensorShape& shape = settings.inputShapes[0];
        if (shape.size() != 4 || shape[3] != 3) {
            throw std::runtime_error(
                "an image needs a model input of shape Nx<H>x<W>x3, input 0 is " +
                formatTensorShape(shape));
        }
        // The shape is ordered batch, height, width, channels, so index 2 is the width and index 1
        // the height.
        const RgbImage fitted = fitImage(readImage(options.input), static_cast<uint32_t>(shape[2]),
                                         static_cast<uint32_t>(shape[1]), parseFit(options.fit));
        std::vector<uint8_t>& bytes = settings.inputs[0][0];
        // The same picture fills every place of the batch. For a shape of 4x224x224x3 the picture
        // has 150528 bytes, so batch 2 starts at byte 301056.
        for (uint64_t batch = 0; batch < shape[0]; ++batch) {
            std::copy(fitted.pixels.begin(), fitted.pixels.end(),
                      bytes.begin() + static_cast<std::ptrdiff_t>(batch * fitted.pixels.size()));
        }
        run.inputDescription = "image " + options.input + " (" + options.fit + ")";
    }
    // The simulator's outputs follow from the padded input, so the host can check every frame.
    if (std::filesystem::path(plugin.path()).filename() == kSimulatorPlugin) {
        // `expectedOutputs` runs parallel to `inputs`. If one frame has no computable output, the
        // whole list is cleared, so a run is checked for all its frames or for none.
        for (const FrameInputs& inputs : settings.inputs) {
            auto expected = expectedSimulatorOutputs(modelFiles, inputs);
            if (!expected) {
                settings.expectedOutputs.clear();
                break;
            }
            settings.expectedOutputs.push_back(std::move(*expected));
        }
    }
    return run;
}

AgentPtr configuredAgent(const PluginLibrary& plugin, const std::string& modelPath,
                         const nlohmann::json& params) {
    AgentPtr agent = plugin.createAgent(modelPath);
    agent->Configure(ModelParamsReadAccess{&params});
    return agent;
}

SimulatedCards::SimulatedCards(const std::string& pluginPath) {
    if (std::filesystem::path(pluginPath).filename() == kDevicePlugin) {
        throw UsageError("--cards sets the simulator's cards; " + pluginPath +
                         " drives real cards (use --plugin sim)");
    }
    // Copied into a string before `use` changes the environment, which may invalidate the pointer.
    // An optional keeps "was not set" apart from "was set to nothing".
    if (const char* current = std::getenv(kSimulatorConfigVariable)) {
        previous = current;
    }
    // Both scales must be read here, while the variable still names the user's file; after `use`
    // it names the file written by this object.
    timeScale = simulatorTimeScale();
    loadTimeScale = simulatorScale("load_time_scale");
    // `mkdtemp` replaces the six X in place, so it needs a writable string, which afterwards holds
    // the folder's real name.
    std::string pattern = (std::filesystem::temp_directory_path() / "qvrun-cards-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot make a folder for the simulator configuration in " +
                                 std::filesystem::temp_directory_path().string());
    }
    folder = pattern;
}

// The overload with an error code is used because a destructor must not throw; a folder that
// cannot be removed is left behind.
SimulatedCards::~SimulatedCards() {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    if (previous) {
        ::setenv(kSimulatorConfigVariable, previous->c_str(), 1);
    } else {
        ::unsetenv(kSimulatorConfigVariable);
    }
}

// Three cards are named "metis-0:1:0", "metis-0:2:0" and "metis-0:3:0". A further call overwrites
// the same file.
nlohmann::json SimulatedCards::use(unsigned cards) {
    nlohmann::json list = nlohmann::json::array();
    for (unsigned card = 0; card < cards; ++card) {
        list.push_back({{"name", "metis-0:" + std::to_string(card + 1) + ":0"}});
    }
    const nlohmann::json document = {
        {"cards", list}, {"device_time_scale", timeScale}, {"load_time_scale", loadTimeScale}};
    const std::filesystem::path path = folder / "axsim.json";
    std::ofstream file(path);
    file << document.dump(2) << "\n";
    // Flushing brings a failed open or write to light before the variable points at the file.
    if (!file.flush()) {
        throw std::runtime_error("cannot write the simulator configuration " + path.string());
    }
    ::setenv(kSimulatorConfigVariable, path.c_str(), 1);
    return document;
}

// Just `ProbeFailure` is handled here; other exceptions of the probe pass through without a report
// being written.
void probeModel(RuntimeAgentIf& agent, const PreparedRun& run, const std::string& modelPath,
                const RunOptions& options, std::ostream& out, nlohmann::json& document) {
    try {
        probeOneFrame(agent, run, modelPath);
    } catch (const ProbeFailure& failure) {
        // The report gets both forms of the error and is written out before the exception goes on,
        // so a failed probe still leaves a JSON report.
        document["error"] = {{"message", failure.fullText()}, {"line", failure.what()}};
        emitReport(options, out, document);
        // With `verbose` the exception changes its type to a plain `std::runtime_error`, so a
        // caller that catches `ProbeFailure` does not see this case.
        if (options.verbose) {
            throw std::runtime_error(std::string(failure.what()) + "\n" + failure.fullText());
        }
        throw;
    }
}

}  // namespace QV::Host
