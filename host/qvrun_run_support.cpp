// What qvrun run and qvrun bench share: options into frames, simulated cards, the probe frame,
// progress, the printed report and the JSON report's settings and environment.

#include "qv_async_runtime_agent.h"
#include "qv_async_runtime_base.h"
#include "qv_file_utilities.h"
#include "qv_host_file.h"
#include "qv_host_version.h"
#include "qv_image_input.h"
#include "qv_plugin_loader.h"
#include "qv_runtime_agent_if.h"
#include "qv_sim_outputs.h"
#include "qvrun_run_support.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace QV::Host {
namespace {

/// Distinct random frames a run cycles through when no image is given.
constexpr size_t kRandomFrames = 8;
/// Scores shown for a classifier output whose values the host cannot check.
constexpr size_t kTopScores = 5;
/// The simulator plug-in's file name.
constexpr const char* kSimulatorPlugin = "libqv_axelera_sim.so";
/// The device plug-in's file name.
constexpr const char* kDevicePlugin = "libqv_axelera.so";
// Names the simulator's configuration file in the environment. The time scales are read through
// it, and `SimulatedCards` redirects it for as long as it lives.
constexpr const char* kSimulatorConfigVariable = "AXSIM_CONFIG";
/// The most bytes read of the simulator configuration and of /proc/cpuinfo.
constexpr size_t kSimulatorConfigMaxBytes = size_t{4} << 20;
constexpr size_t kCpuInfoMaxBytes = size_t{4} << 20;

// Accepts a decimal number or one with a "0x" or "0X" prefix, which has to be removed because
// `std::from_chars` does not understand it. "0x1f" becomes "1f" and gives 31; "31" gives the same
// value.
uint64_t parseMask(const std::string& text) {
    const bool hexadecimal = text.rfind("0x", 0) == 0 || text.rfind("0X", 0) == 0;
    const std::string digits = hexadecimal ? text.substr(2) : text;
    uint64_t value = 0;
    const auto [ptr, ec] =
        std::from_chars(digits.data(), digits.data() + digits.size(), value, hexadecimal ? 16 : 10);
    // The whole text must be used up: "0x" (no digits), "3,4" (text left over), "-1" (no sign is
    // allowed for an unsigned value) and numbers beyond 64 bits all end in a `UsageError`.
    if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size()) {
        throw UsageError("invalid device mask '" + text +
                         "' (a number, decimal or 0x hexadecimal)");
    }
    return value;
}

// Bilinear is the answer for every word not named here, so a misspelt fit is not noticed at this
// point.
ImageFit parseFit(const std::string& text) {
    if (text == "nearest") {
        return ImageFit::Nearest;
    }
    if (text == "crop") {
        return ImageFit::CenterCrop;
    }
    return ImageFit::Bilinear;
}

// The separator is put in front of a name once the list holds something, so there is no trailing
// comma and an empty list gives an empty text.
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
    // Reads the file afresh on each call instead of caching it, since the variable changes while
    // `SimulatedCards` is in use. Unset and empty are treated alike.
    const char* path = std::getenv(kSimulatorConfigVariable);
    if (path == nullptr || *path == '\0') {
        return 1.0;
    }
    // A configuration the simulator cannot read is the simulator's to report.
    const std::optional<std::string> text = readHostFile(path, kSimulatorConfigMaxBytes, true);
    // The `false` switches parse exceptions off: broken JSON yields a discarded value that is not
    // an object. It therefore ends in the default 1, as do a file that cannot be read, a missing
    // key and a value that is not a number.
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

// The time is converted to UTC before formatting, which is what the literal "Z" at the end states.
// The result has 20 characters, well within the buffer of 32.
std::string isoTimeStamp() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[32] = {};
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

// Takes the first "model name" line of /proc/cpuinfo, which on Linux repeats for each logical
// processor. A system whose file has no such line yields an empty text.
std::string processorModel() {
    // A machine without the file, or with one too large, reports no model.
    std::string text;
    if (FileHelper::readRegularFile("/proc/cpuinfo", kCpuInfoMaxBytes, text) !=
        FileHelper::ReadOutcome::Read) {
        return "";
    }
    std::istringstream cpuinfo(text);
    for (std::string line; std::getline(cpuinfo, line);) {
        if (line.rfind("model name", 0) == 0) {
            // The key is padded before its colon, so the value is found from the colon on and the
            // blanks after it are skipped.
            const size_t colon = line.find(':');
            return colon == std::string::npos ? ""
                                              : line.substr(line.find_first_not_of(' ', colon + 1));
        }
    }
    return "";
}

}  // namespace

// Formats in a stream of its own, so the format flags of the caller's stream are neither used nor
// changed. `fixedText(1.25, 3)` gives "1.250".
std::string fixedText(double value, int digits) {
    std::ostringstream text;
    text << std::fixed << std::setprecision(digits) << value;
    return text.str();
}

// The printed and reported batch size rests on this constant, so a change of the cap on the
// plug-in's side has to break the build and not the report.
static_assert(kEagerBatchCap == AsyncRuntimeAgent::maxEagerBatchSize,
              "qvrun reports the plug-in's cap");

// The default fills in for a missing request, then the cap applies: nothing gives 8, 64 stays 64,
// 100 becomes 80.
uint64_t eagerBatchInForce(const std::optional<uint64_t>& requested) {
    return std::min(requested.value_or(kEagerBatchDefault), kEagerBatchCap);
}

// The marker value `kUnlimited` must not reach the JSON report, where a reader would take it for a
// real count.
nlohmann::json inFlightJson(unsigned perThread) {
    return perThread == kUnlimited ? nlohmann::json(nullptr) : nlohmann::json(perThread);
}

// One factor is widened to 64 bits before multiplying, so the product cannot wrap around in
// `unsigned`: 65536 per thread on 65536 threads gives 4294967296, not 0. The marker is tested
// first, because multiplying it would give a meaningless number.
nlohmann::json inFlightTotalJson(unsigned perThread, unsigned threads) {
    return perThread == kUnlimited ? nlohmann::json(nullptr)
                                   : nlohmann::json(uint64_t{perThread} * threads);
}

// Folds a multi-line error text into one line: blank lines and source location lines are dropped
// and the rest is joined. A text made up of nothing but such lines gives an empty result.
std::string oneLine(const std::string& text) {
    // Matches a line that is wholly a source location, such as "agent.cpp: 42 [run]": a name
    // without blanks or colons, a number that may be absent, and a bracketed part. Being static,
    // the expression is compiled once.
    static const std::regex location("^[^ :]+: [0-9]* \\[[^\\]]*\\]$");
    std::string joined;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        // Trailing blanks and carriage returns go first, since the expression is anchored at the
        // line's end and would not match with them there.
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) {
            line.pop_back();
        }
        if (line.empty() || std::regex_match(line, location)) {
            continue;
        }
        if (!joined.empty()) {
            // A line ending in a letter or digit gets a colon, one ending in punctuation just a
            // blank: "Load failed" and "no device" become "Load failed: no device", but "Load
            // failed." gives "Load failed. no device". The cast is needed because `isalnum` is
            // undefined for negative values.
            joined += std::isalnum(static_cast<unsigned char>(joined.back())) != 0 ? ": " : " ";
        }
        joined += line;
    }
    return joined;
}

// The device is checked before the model files are read, so a wrong device type or mask is
// reported first. The window and the rate are not set here.
PreparedRun prepareRun(const RunOptions& options, const PluginLibrary& plugin,
                       uint64_t defaultFrames) {
    PreparedRun run;
    FrameRunSettings& settings = run.settings;
    settings.durationSeconds = options.durationSeconds.value_or(0.0);
    // 0 frames means that the duration alone limits the run. The default count steps in when the
    // user gave neither limit, and a given count is kept even beside a duration.
    settings.frames = options.frames.value_or(options.durationSeconds ? 0 : defaultFrames);
    settings.warmupFrames = options.warmupFrames;
    settings.warmupSeconds = options.warmupSeconds;
    settings.threads = options.threads;
    settings.stallSeconds = options.stallSeconds;

    const std::vector<RuntimeDeviceType> types = plugin.deviceTypes();
    // The name must match exactly, upper and lower case included.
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
        // The bits of the units that exist: 8 units give 255. A shift by the full width of 64 bits
        // would be undefined, so from 64 units on all bits are set.
        const uint64_t units = type->count >= 64 ? ~uint64_t{0} : (uint64_t{1} << type->count) - 1;
        if ((mask & units) == 0) {
            throw std::runtime_error("device mask " + options.deviceMask + " selects none of the " +
                                     std::to_string(type->count) + " " + options.deviceType +
                                     " units");
        }
        // Sent without trimming: with 4 units the mask 0x13 passes the check through its low bits
        // and still carries bit 4. `settingsJson` later reads the value back from here.
        device["DeviceMask"] = mask;
    }
    if (options.eagerBatchSize) {
        device["EagerBatchSize"] = *options.eagerBatchSize;
    }
    // "DEVICE" is an array holding this one object; `settingsJson` relies on finding it at index
    // 0.
    settings.params = {{"DEVICE", nlohmann::json::array({device})}};

    const ModelFiles modelFiles = readModelFiles(options.model);
    if (options.inputShape.empty()) {
        settings.inputShapes = readModelInputShapes(modelFiles);
    } else {
        // A malformed shape is a mistake on the command line, so its `std::invalid_argument` is
        // turned into a `UsageError` with the same text.
        try {
            settings.inputShapes = {parseTensorShape(options.inputShape)};
        } catch (const std::invalid_argument& error) {
            throw UsageError(error.what());
        }
    }
    // The model files state the time in microseconds, and the simulator stretches or shortens it
    // by its scale: 800 us at 0.5 gives 0.4 ms. The ideal rate and the latency comparison are
    // built on this value.
    if (const auto deviceTimeUs = simulatorDeviceTimeUs(modelFiles)) {
        run.deviceTimeMs = *deviceTimeUs / 1000.0 * simulatorTimeScale();
    }

    // With an image there is one frame, sent again and again; without one the run cycles through
    // eight different frames.
    const size_t frameCount = options.input.empty() ? kRandomFrames : 1;
    for (size_t frame = 0; frame < frameCount; ++frame) {
        FrameInputs inputs;
        for (size_t index = 0; index < settings.inputShapes.size(); ++index) {
            // Random bytes are made even when an image is given, which sizes every buffer to one
            // byte per element. The factor 1000 keeps the seeds of frames apart: with seed 1,
            // frame 0 uses 1, 2 and so on, and frame 1 starts at 1001.
            inputs.push_back(randomBytes(elementCount(settings.inputShapes[index]),
                                         options.seed + frame * 1000 + index));
        }
        settings.inputs.push_back(std::move(inputs));
    }
    if (options.input.empty()) {
        run.inputDescription = "random data (seed " + std::to_string(options.seed) + ")";
    } else {
        const TensorShape& shape = settings.inputShapes[0];
        // The four dimensions and three channels are checked before the indexes below are used.
        if (shape.size() != 4 || shape[3] != 3) {
            throw std::runtime_error(
                "an image needs a model input of shape Nx<H>x<W>x3, input 0 is " +
                formatTensorShape(shape));
        }
        const RgbImage fitted = fitImage(readImage(options.input), static_cast<uint32_t>(shape[2]),
                                         static_cast<uint32_t>(shape[1]), parseFit(options.fit));
        std::vector<uint8_t>& bytes = settings.inputs[0][0];
        // The fitted picture is repeated for each batch entry, one directly behind the other. With
        // 2x10x10x3 it has 300 bytes and is copied to offsets 0 and 300.
        for (uint64_t batch = 0; batch < shape[0]; ++batch) {
            std::copy(fitted.pixels.begin(), fitted.pixels.end(),
                      bytes.begin() + static_cast<std::ptrdiff_t>(batch * fitted.pixels.size()));
        }
        run.inputDescription = "image " + options.input + " (" + options.fit + ")";
    }
    // The simulator's outputs follow from the padded input, so the host can check every frame.
    if (std::filesystem::path(plugin.path()).filename() == kSimulatorPlugin) {
        for (const FrameInputs& inputs : settings.inputs) {
            auto expected = expectedSimulatorOutputs(modelFiles, inputs);
            // A partly filled list would no longer line up with the inputs, so a single frame
            // without expected outputs turns the check off for the whole run.
            if (!expected) {
                settings.expectedOutputs.clear();
                break;
            }
            settings.expectedOutputs.push_back(std::move(*expected));
        }
    }
    return run;
}

std::string inFlightText(unsigned perThread) {
    return perThread == kUnlimited ? "unlimited" : std::to_string(perThread);
}

// 4 units at 2 ms each give 1000 * 4 / 2 = 2000 frames per second. A device time of zero is
// treated as unknown, which avoids the division; `printRunReport` leaves the comparison out when
// it gets 0.
double idealRate(int32_t units, const std::optional<double>& deviceTimeMs) {
    return deviceTimeMs && *deviceTimeMs > 0.0 ? 1000.0 * units / *deviceTimeMs : 0.0;
}

// The plug-in is recognised by its file name alone. A constructor that throws has not yet changed
// the environment, so there is nothing to restore in that case.
SimulatedCards::SimulatedCards(const std::string& pluginPath) {
    if (std::filesystem::path(pluginPath).filename() == kDevicePlugin) {
        throw UsageError("--cards sets the simulator's cards; " + pluginPath +
                         " drives real cards (use --plugin sim)");
    }
    if (const char* current = std::getenv(kSimulatorConfigVariable)) {
        previous = current;
    }
    // Taken over now, because the variable will later name a file of this object and the user's
    // scales could no longer be found through it.
    timeScale = simulatorTimeScale();
    loadTimeScale = simulatorScale("load_time_scale");
    std::string pattern = (std::filesystem::temp_directory_path() / "qvrun-cards-XXXXXX").string();
    // `mkdtemp` creates the folder under a unique name and writes that name into `pattern`, so
    // commands running side by side do not share a file.
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot make a folder for the simulator configuration in " +
                                 std::filesystem::temp_directory_path().string());
    }
    folder = pattern;
}

// Errors while removing are swallowed, as throwing from a destructor would end the program. A
// variable that was unset before is unset again, not left empty.
SimulatedCards::~SimulatedCards() {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    if (previous) {
        ::setenv(kSimulatorConfigVariable, previous->c_str(), 1);
    } else {
        ::unsetenv(kSimulatorConfigVariable);
    }
}

// Card numbers start at 1 while the loop starts at 0: two cards become "metis-0:1:0" and
// "metis-0:2:0". The scales are those held at the time of the call, so a changed load scale needs
// a new call.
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
    // Without the flush a write error would show at the earliest when the stream is destroyed,
    // where it goes unnoticed. The variable is set after this check, so it never points at a file
    // that failed to be written.
    if (!file.flush()) {
        throw std::runtime_error("cannot write the simulator configuration " + path.string());
    }
    ::setenv(kSimulatorConfigVariable, path.c_str(), 1);
    return document;
}

// Sends a single frame with the run's own parameters and inputs, and reports a failure as
// `ProbeFailure`. The copied stall time limits the wait for a frame that never comes back.
void probeModel(RuntimeAgentIf& agent, const PreparedRun& run, const std::string& modelPath) {
    FrameRunSettings probe = run.settings;
    probe.frames = 1;
    probe.durationSeconds = 0.0;
    probe.warmupFrames = 0;
    probe.warmupSeconds = 0.0;
    probe.threads = 1;
    probe.inFlightPerThread = 1;
    probe.rate = 0.0;
    // The flag stays false, so a stop request of the user does not reach the probe through it.
    const std::atomic<bool> noStop{false};
    const FrameRunReport report = runFrames(agent, probe, noStop);
    const std::string prefix = "model " + modelPath + " cannot run a frame: ";
    if (!report.errors.empty()) {
        const std::string& text = report.errors.begin()->first;
        // The exception carries the text twice: folded into one line behind the model's path for
        // display, and whole for `fullText`.
        throw ProbeFailure(prefix + oneLine(text), text);
    }
    if (report.missing > 0) {
        const std::string text = "no callback within " + fixedText(probe.stallSeconds, 0) + " s";
        throw ProbeFailure(prefix + text, text);
    }
}

// Whether to draw a bar depends on the process's standard error, not on the stream passed in.
// `lastLine` starts at the start time, so the first interval counts from there; this needs
// `started` to be declared before it.
ProgressDisplay::ProgressDisplay(bool isEnabled, std::ostream& errorStream)
    : enabled(isEnabled),
      terminal(::isatty(STDERR_FILENO) != 0),
      err(errorStream),
      started(std::chrono::steady_clock::now()),
      lastLine(started) {}

void ProgressDisplay::update(uint64_t completed, uint64_t requested) {
    if (!enabled) {
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    const double seconds = std::chrono::duration<double>(now - started).count();
    if (terminal) {
        constexpr uint64_t kWidth = 30;
        if (requested > 0) {
            // 300 of 4000 frames fill 30 * 300 / 4000 = 2 places. The limit matters when more
            // frames complete than were requested: `kWidth - filled` would otherwise wrap around
            // to a huge length.
            const uint64_t filled = std::min(kWidth, completed * kWidth / requested);
            err << "\r[" << std::string(filled, '#') << std::string(kWidth - filled, '.') << "] "
                << completed << "/" << requested << " frames";
        } else {
            err << "\r" << completed << " frames in " << std::fixed << std::setprecision(1)
                << seconds << " s";
        }
        // No rate is shown at zero elapsed time, which would be a division by zero. The carriage
        // return does not clear the line, so the trailing blanks cover what a longer earlier text
        // left behind.
        if (seconds > 0.0) {
            err << std::fixed << std::setprecision(0) << "  "
                << static_cast<double>(completed) / seconds << " frames/s   ";
        }
        err << std::flush;
        drawn = true;
        return;
    }
    // Kept for `finish`, which has no arguments and needs to know the last count and whether the
    // run had a frame limit.
    updated = true;
    lastCompleted = completed;
    lastRequested = requested;
    // Integer division gives the tenths completed: of 4000 frames, 399 give 0 and 400 give 1. A
    // run by duration stays at 0, so its lines come from the time limit alone.
    const uint64_t tenth = requested > 0 ? completed * 10 / requested : 0;
    // Either reason to print restarts the interval, so a run that passes a tenth in less than
    // `kPlainLineInterval` adds no lines by time. Jumping over several tenths at once prints a
    // single line.
    if (tenth > lastTenth || now - lastLine >= kPlainLineInterval) {
        lastTenth = std::max(lastTenth, tenth);
        lastLine = now;
        plainLine(completed, requested, seconds);
    }
}

// The format flags are put back at the end, because the stream belongs to the caller. `std::endl`
// flushes, so a reader following a log or pipe sees the line at once.
void ProgressDisplay::plainLine(uint64_t completed, uint64_t requested, double seconds) {
    const auto flags = err.flags();
    err << "progress: ";
    if (requested > 0) {
        err << completed << "/" << requested << " frames";
    } else {
        err << counted(completed, "frame") << " in " << std::fixed << std::setprecision(1)
            << seconds << " s";
    }
    err << std::endl;
    err.flags(flags);
}

void ProgressDisplay::finish() {
    if (!enabled) {
        return;
    }
    if (terminal) {
        // The bar leaves the cursor on its own line. Without a bar drawn there is no line to end,
        // and a newline would add an empty one.
        if (drawn) {
            err << "\n" << std::flush;
        }
        return;
    }
    // A run by frames ended on its last tenth; one by duration has none.
    if (updated && lastRequested == 0) {
        // The time is measured again, so the last line shows the whole duration and not that of
        // the last update.
        plainLine(
            lastCompleted, 0,
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    }
}

// A device time of 1.25 ms and a value of 1.31 ms give "p50 1.310 ms (device time + 0.060 ms)".
// The sign is written separately from the absolute value, so a value below the device time reads
// "- 0.060".
std::string latencyAgainstDeviceTime(const char* name, double valueMs,
                                     const std::optional<double>& deviceTimeMs) {
    std::string text = std::string(name) + " " + fixedText(valueMs, 3) + " ms";
    if (deviceTimeMs) {
        const double over = valueMs - *deviceTimeMs;
        text += std::string(" (device time ") + (over < 0 ? "- " : "+ ") +
                fixedText(std::fabs(over), 3) + " ms)";
    }
    return text;
}

void printRunReport(std::ostream& out, const FrameRunReport& report, const RunOptions& options,
                    const PreparedRun& run) {
    // The caller's format flags are saved here and must be restored on both ways out: the early
    // return without a successful frame, and the end.
    const auto flags = out.flags();
    out << std::fixed;
    if (report.interrupted) {
        out << "Interrupted: " << report.submitted;
        // A run by duration has no requested count, so "of" is left out for it.
        if (report.requested > 0) {
            out << " of " << report.requested;
        }
        out << " frames submitted; the report covers those.\n";
    }
    out << "Frames:      " << report.submitted << " submitted, " << report.succeeded
        << " succeeded, " << report.failed << " failed";
    if (report.missing > 0) {
        out << ", " << report.missing << " without callback";
    }
    if (report.warmupSubmitted > 0) {
        out << "; warm-up " << counted(report.warmupSubmitted, "frame") << " not counted ("
            << report.warmupFailed << " failed)";
    }
    out << "\n";
    if (report.stalled) {
        out << "Stalled:     no callback for " << std::setprecision(0) << options.stallSeconds
            << " s while " << counted(report.missing, "frame")
            << (report.missing == 1 ? " was" : " were") << " outstanding\n";
    }
    for (const auto& [text, count] : report.errors) {
        std::string shown = options.verbose ? text : oneLine(text);
        // Line ends at the end of the text are removed first; otherwise the loop below would
        // indent an empty line after the text.
        while (!shown.empty() && (shown.back() == '\n' || shown.back() == '\r')) {
            shown.pop_back();
        }
        // In full, a report text runs over several lines; its continuation lines are indented.
        for (size_t at = shown.find('\n'); at != std::string::npos; at = shown.find('\n', at + 1)) {
            // The blanks go in behind the line break, so `at` stays valid and the search from `at
            // + 1` finds the next break.
            shown.insert(at + 1, "               ");
        }
        out << "Error:       " << count << " x " << shown << "\n";
    }
    out << "Wall time:   " << std::setprecision(3) << report.wallSeconds << " s\n";
    // Rate, latency and CPU time per frame need at least one successful frame, so the report ends
    // here without them.
    if (report.succeeded == 0) {
        out << "Throughput:  none (no frame succeeded)\n";
        out.flags(flags);
        return;
    }
    out << "Throughput:  " << std::setprecision(1) << report.framesPerSecond
        << " frames/s (frames that succeeded)";
    // Shown when the device time is known: 1900 frames/s against an ideal of 2000 prints 0.950.
    if (const double ideal = idealRate(run.units, run.deviceTimeMs); ideal > 0.0) {
        out << ", " << std::setprecision(3) << report.framesPerSecond / ideal << " of the ideal "
            << std::setprecision(1) << ideal << " frames/s";
    }
    out << "\n";
    const LatencySummary& latency = report.latency;
    out << "Latency:     min " << std::setprecision(3) << latency.minMs << ", mean "
        << latency.meanMs << ", p50 " << latency.p50Ms << ", p90 " << latency.p90Ms << ", p95 "
        << latency.p95Ms << ", p99 " << latency.p99Ms << ", p99.9 " << latency.p999Ms << ", max "
        << latency.maxMs << " ms, stddev " << latency.stddevMs << " ms (submission to callback, "
        << counted(latency.count, "frame") << ")\n";
    if (run.deviceTimeMs) {
        out << "             " << latencyAgainstDeviceTime("p50", latency.p50Ms, run.deviceTimeMs)
            << ", " << latencyAgainstDeviceTime("p99", latency.p99Ms, run.deviceTimeMs) << "\n";
    }
    out << "CPU time:    " << std::setprecision(1) << report.cpuMicrosecondsPerFrame
        << " us per frame (host and plug-in threads)\n";
    // Checked outputs take precedence. The scores appear when nothing was checked, the model gave
    // a single output and it holds at least `kTopScores` bytes; several outputs are not ranked.
    if (report.outputsChecked > 0) {
        out << "Outputs:     outputs verified: " << report.outputsVerified << " of "
            << report.outputsChecked
            << " (each the simulator's output for its padded input, recomputed on the host)\n";
    } else if (report.firstOutputs.size() == 1 &&
               report.firstOutputs[0].bytes.size() >= kTopScores) {
        const OutputSample& output = report.firstOutputs[0];
        out << "Top-" << kTopScores << " scores (output \"" << output.name << "\" "
            << formatTensorShape(output.shape) << ", scale " << std::setprecision(6) << output.scale
            << ", zero point " << output.zeroPoint << "):\n";
        size_t rank = 1;
        for (const auto& score : topScores(output, kTopScores)) {
            out << "  " << rank++ << ". class " << std::setw(5) << score.index << "  "
                << std::setprecision(4) << score.value << "\n";
        }
    }
    out.flags(flags);
}

// Built mostly from the prepared run and not from the raw options, so defaults show up with the
// values in force.
nlohmann::json settingsJson(const RunOptions& options, const PreparedRun& run,
                            const std::string& pluginPath) {
    const FrameRunSettings& settings = run.settings;
    nlohmann::json shapes = nlohmann::json::array();
    for (const TensorShape& shape : settings.inputShapes) {
        shapes.push_back(formatTensorShape(shape));
    }
    const unsigned perThread = settings.inFlightPerThread;
    // `at` throws if the parameters lack the device entry; `prepareRun` puts it there.
    const nlohmann::json& device = settings.params.at("DEVICE").at(0);
    const auto numberOrNull = [](auto value, bool present) {
        return present ? nlohmann::json(value) : nlohmann::json(nullptr);
    };
    // The batch size is listed twice: a request for 200 gives 80 in force and 200 requested; no
    // request gives 8 and null.
    nlohmann::json document = {
        {"model", options.model},
        {"plugin_file", pluginPath},
        {"threads", settings.threads},
        {"in_flight_per_thread", inFlightJson(perThread)},
        {"in_flight_total", inFlightTotalJson(perThread, settings.threads)},
        {"rate", settings.rate},
        {"frames", numberOrNull(settings.frames, settings.frames > 0)},
        {"duration_seconds",
         numberOrNull(settings.durationSeconds, settings.durationSeconds > 0.0)},
        {"warmup_frames", settings.warmupFrames},
        {"warmup_seconds", settings.warmupSeconds},
        {"device_type", options.deviceType},
        {"device_mask", device.contains("DeviceMask") ? device.at("DeviceMask") : nullptr},
        {"eager_batch_size", eagerBatchInForce(options.eagerBatchSize)},
        {"eager_batch_size_requested",
         numberOrNull(options.eagerBatchSize.value_or(0), options.eagerBatchSize.has_value())},
        {"seed", options.seed},
        {"input", run.inputDescription},
        {"input_shape", shapes},
        {"external_inputs", settings.externalInputs},
        {"stall_timeout_seconds", settings.stallSeconds},
        {"units", run.units},
        {"device_time_ms", run.deviceTimeMs ? nlohmann::json(*run.deviceTimeMs) : nullptr},
        {"ideal_frames_per_second",
         run.deviceTimeMs ? nlohmann::json(idealRate(run.units, run.deviceTimeMs)) : nullptr},
        {"outputs_checked", !settings.expectedOutputs.empty()},
    };
    return document;
}

// Nothing found out here can stop a run: an unknown SDK text, load or processor model is reported
// as null or as an empty text.
nlohmann::json environmentJson(const PluginLibrary& plugin, const std::string& deviceType) {
    nlohmann::json sdk = nullptr;
    try {
        // The status is expected to be a JSON array whose first entry carries the SDK text.
        // Malformed JSON throws and is caught below, and another layout leaves `sdk` null.
        const nlohmann::json status = nlohmann::json::parse(plugin.deviceStatus(deviceType).view());
        if (status.is_array() && !status.empty() && status.at(0).contains("SDKVersion")) {
            sdk = status.at(0).at("SDKVersion");
        }
    } catch (const std::exception&) {
        // A plug-in without a status for the type has no SDK text to report.
    }
    // `gethostname` need not terminate a name it cuts short. The zeroed buffer with its last byte
    // held back ends the text in any case.
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    utsname system{};
    ::uname(&system);
    double load[1] = {0.0};
    // The call returns the number of samples it filled in, or -1; a load that is not available
    // becomes null instead of 0.
    const bool haveLoad = ::getloadavg(load, 1) == 1;
    return {{"versions", {{"qvrun", kProjectVersion}, {"sdk", sdk}}},
            {"timestamp", isoTimeStamp()},
            {"machine",
             {{"host", host},
              {"system", std::string(system.sysname) + " " + system.release},
              {"architecture", system.machine},
              {"processors", std::thread::hardware_concurrency()},
              {"processor_model", processorModel()},
              {"load_average_1min", haveLoad ? nlohmann::json(load[0]) : nullptr}}}};
}

// Opening the file truncates an earlier report of the same name.
void writeReportFile(const std::string& path, const nlohmann::json& document) {
    std::ofstream file(path);
    if (file) {
        file << document.dump(2) << "\n";
    }
    // Covers both a file that did not open and a write that failed. The flush pushes the buffered
    // text out, so a full disk is noticed here and not lost in the stream's destructor; `errno`
    // supplies the reason.
    if (!file || !file.flush()) {
        throw std::runtime_error("cannot write the report file " + path + ": " +
                                 std::error_code(errno, std::generic_category()).message());
    }
}

}  // namespace QV::Host
