// Reporting a run of qvrun run and qvrun bench: progress, the printed report, the JSON report's
// settings and environment, and where the JSON report goes.

#include "qvrun_run_report.h"

#include "qv_file_utilities.h"
#include "qv_host_file.h"
#include "qv_host_version.h"
#include "qv_plugin_loader.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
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

/// The most bytes read of /proc/cpuinfo.
constexpr size_t kCpuInfoMaxBytes = size_t{4} << 20;

// The time is UTC, which the closing Z states, so reports from machines in different zones compare
// directly. gmtime_r fills the caller's own struct and so shares no static buffer with other
// threads.
std::string isoTimeStamp() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[32] = {};
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

// The first "model name" line decides, so on a machine with several processor models only the
// first is reported. A file without such a line gives an empty text too.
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
            // The value starts at the first character after the colon that is not a blank: "model
            // name : Example 3000" gives "Example 3000". A line without a colon gives an empty
            // text.
            const size_t colon = line.find(':');
            return colon == std::string::npos ? ""
                                              : line.substr(line.find_first_not_of(' ', colon + 1));
        }
    }
    return "";
}

}  // namespace

// Formatting in a stream of its own leaves the flags and precision of the caller's stream alone.
// fixedText(1.5, 3) gives "1.500".
std::string fixedText(double value, int digits) {
    std::ostringstream text;
    text << std::fixed << std::setprecision(digits) << value;
    return text.str();
}

// kUnlimited is a marker and not a count, so it becomes null and no reader of the report takes it
// for a number of frames.
nlohmann::json inFlightJson(unsigned perThread) {
    return perThread == kUnlimited ? nlohmann::json(nullptr) : nlohmann::json(perThread);
}

// The product is taken in 64 bits, since two unsigned values can exceed 32: 70000 per thread on
// 70000 threads is 4900000000. Unlimited per thread is unlimited in total, hence null.
nlohmann::json inFlightTotalJson(unsigned perThread, unsigned threads) {
    return perThread == kUnlimited ? nlohmann::json(nullptr)
                                   : nlohmann::json(uint64_t{perThread} * threads);
}

// Joins the lines of an error text and leaves out the empty ones and those that hold just a source
// location. "Load failed", "file.cpp: 12 [run]" and "No device." on three lines become "Load
// failed: No device."
std::string oneLine(const std::string& text) {
    // Static, so that the pattern is compiled once and not for each error. The number may be
    // missing, but the blanks on both sides of it must be there.
    static const std::regex location("^[^ :]+: [0-9]* \\[[^\\]]*\\]$");
    std::string joined;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        // Trimming comes before the match, because the pattern must end at the closing bracket: a
        // carriage return left there would keep a location line in the text. A line of blanks also
        // becomes empty here and is skipped.
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) {
            line.pop_back();
        }
        if (line.empty() || std::regex_match(line, location)) {
            continue;
        }
        // A part that ends in a letter or digit is followed by a colon; one that already ends in
        // punctuation gets just a blank, so that no ".:" appears.
        if (!joined.empty()) {
            joined += std::isalnum(static_cast<unsigned char>(joined.back())) != 0 ? ": " : " ";
        }
        joined += line;
    }
    return joined;
}

std::string inFlightText(unsigned perThread) {
    return perThread == kUnlimited ? "unlimited" : std::to_string(perThread);
}

// Frames per second if the units were busy without a gap: 2 units at 4 ms per frame give 1000 * 2
// / 4 = 500. An unknown or non-positive device time gives 0.0, which printRunReport takes as "no
// ideal to compare with".
double idealRate(int32_t units, const std::optional<double>& deviceTimeMs) {
    return deviceTimeMs && *deviceTimeMs > 0.0 ? 1000.0 * units / *deviceTimeMs : 0.0;
}

// Text as wide as the column or wider is not cut but gets one blank, so that neighbouring cells
// stay apart: at width 5, "ab" gets three blanks and "abcdef" gets one. The width counts bytes.
std::string cell(const std::string& text, size_t width) {
    return text.size() < width ? text + std::string(width - text.size(), ' ') : text + " ";
}

// Failed warm-up frames count here although the printed report keeps them out of its totals, so
// they alone make runRunCommand return kExitFailure.
bool failedAny(const FrameRunReport& report) {
    return report.failed > 0 || report.missing > 0 || report.warmupFailed > 0;
}

// The terminal test looks at standard error's descriptor and not at the stream passed in, so the
// two must be the same output, as they are in runFramesShowingProgress. lastLine copies started,
// which therefore has to be declared before it in the class; the first line that is due by time
// then comes a full interval after the start.
ProgressDisplay::ProgressDisplay(bool isEnabled, std::ostream& errorStream)
    : enabled(isEnabled),
      terminal(::isatty(STDERR_FILENO) != 0),
      err(errorStream),
      started(std::chrono::steady_clock::now()),
      lastLine(started) {}

// A terminal gets one line, redrawn in place after a carriage return. Any other output, such as a
// log file, gets whole lines, and fewer of them: one when a further tenth of the frames is reached
// or when kPlainLineInterval has passed since the last.
void ProgressDisplay::update(uint64_t completed, uint64_t requested) {
    if (!enabled) {
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    const double seconds = std::chrono::duration<double>(now - started).count();
    if (terminal) {
        constexpr uint64_t kWidth = 30;
        if (requested > 0) {
            // Multiplying before the integer division keeps the fraction: 50 of 200 frames give 50
            // * 30 / 200 = 7 marks. The limit keeps kWidth - filled from wrapping below zero
            // should completed exceed requested.
            const uint64_t filled = std::min(kWidth, completed * kWidth / requested);
            err << "\r[" << std::string(filled, '#') << std::string(kWidth - filled, '.') << "] "
                << completed << "/" << requested << " frames";
        } else {
            err << "\r" << completed << " frames in " << std::fixed << std::setprecision(1)
                << seconds << " s";
        }
        // The check avoids a division by zero on an update right at the start. The blanks at the
        // end cover what a slightly longer earlier line left on the screen.
        if (seconds > 0.0) {
            err << std::fixed << std::setprecision(0) << "  "
                << static_cast<double>(completed) / seconds << " frames/s   ";
        }
        err << std::flush;
        drawn = true;
        return;
    }
    // finish() gets no counts of its own, so the latest ones are kept here for its closing line.
    updated = true;
    lastCompleted = completed;
    lastRequested = requested;
    // With 37 of 200 frames this is 370 / 200 = 1. A run by duration requests no frames, stays at
    // 0 and so gets its lines by time alone.
    const uint64_t tenth = requested > 0 ? completed * 10 / requested : 0;
    if (tenth > lastTenth || now - lastLine >= kPlainLineInterval) {
        // The maximum keeps a line written by time from lowering the mark, which would announce
        // the same tenth twice. A jump over several tenths writes one line.
        lastTenth = std::max(lastTenth, tenth);
        lastLine = now;
        plainLine(completed, requested, seconds);
    }
}

void ProgressDisplay::plainLine(uint64_t completed, uint64_t requested, double seconds) {
    // std::fixed would otherwise stay set on the shared error stream and change how later numbers
    // are written there.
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

// To be called after the last update. On a terminal the cursor still stands at the end of the
// redrawn line, so a line break is needed before other output; if nothing was drawn, none is
// written.
void ProgressDisplay::finish() {
    if (!enabled) {
        return;
    }
    if (terminal) {
        if (drawn) {
            err << "\n" << std::flush;
        }
        return;
    }
    // A run by frames ended on its last tenth; one by duration has none.
    if (updated && lastRequested == 0) {
        plainLine(
            lastCompleted, 0,
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    }
}

// Progress goes to standard error, which keeps a JSON report on standard output parseable. The
// callback refers to the local display, so runFrames must not call it after returning.
FrameRunReport runFramesShowingProgress(RuntimeAgentIf& agent, const FrameRunSettings& settings,
                                        const std::atomic<bool>& stop, bool showProgress) {
    ProgressDisplay display(showProgress, std::cerr);
    FrameRunReport report = runFrames(
        agent, settings, stop,
        [&](uint64_t completed, uint64_t requested) { display.update(completed, requested); });
    display.finish();
    return report;
}

// The sign is written apart from the number, hence the absolute value: 5.25 ms against a device
// time of 4 ms gives "p50 5.250 ms (device time + 1.250 ms)". Without a device time just the
// latency is given.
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

// Needs at least one input shape in the settings and describes the first one. In-flight count and
// rate are read from run.settings, so the caller must have set them there before.
void printRunHeader(std::ostream& out, const RunOptions& options, const PreparedRun& run,
                    const std::string& pluginPath) {
    const FrameRunSettings& settings = run.settings;
    out << "Model " << options.model << " through " << pluginPath << "\n"
        << "  input " << formatTensorShape(settings.inputShapes[0]) << " from "
        << run.inputDescription << "; " << counted(settings.threads, "host thread") << ", ";
    if (settings.frames > 0) {
        out << counted(settings.frames, "frame");
    }
    // Frames and duration can both be set, and are then joined by "or"; a limit that is zero is
    // left out.
    if (settings.durationSeconds > 0.0) {
        out << (settings.frames > 0 ? " or " : "") << settings.durationSeconds << " s";
    }
    out << ", device type " << options.deviceType << " (" << counted(run.units, "unit") << ")\n";
    out << "  frames in flight: " << inFlightText(settings.inFlightPerThread) << " per host thread";
    if (settings.inFlightPerThread != kUnlimited) {
        out << " (" << uint64_t{settings.inFlightPerThread} * settings.threads << " in total)";
    }
    if (settings.rate > 0.0) {
        out << "; offered rate " << settings.rate << " frames/s";
    }
    // A warm-up given in frames takes precedence in this line over one given in seconds.
    if (settings.warmupFrames > 0) {
        out << "; warm-up " << counted(settings.warmupFrames, "frame");
    } else if (settings.warmupSeconds > 0.0) {
        out << "; warm-up " << settings.warmupSeconds << " s";
    }
    out << "\n";
    if (run.deviceTimeMs) {
        out << "  device time " << *run.deviceTimeMs << " ms per frame (the model file's); ideal "
            << idealRate(run.units, run.deviceTimeMs) << " frames/s on "
            << counted(run.units, "unit") << "\n";
    }
    // Shown just when the request exceeds the cap, so that the user learns that a smaller value is
    // in force.
    if (options.eagerBatchSize && *options.eagerBatchSize > kEagerBatchCap) {
        out << "  eager batch size " << eagerBatchInForce(options.eagerBatchSize) << " ("
            << *options.eagerBatchSize << " asked for; the plug-in caps it at " << kEagerBatchCap
            << ")\n";
    }
    // The run may take long and reports progress on another stream; flushing puts the header out
    // before the first frame.
    out << std::flush;
}

// Goes from counts to errors to timings, and stops after the wall time if no frame succeeded, as
// throughput and latency then have nothing to describe. std::fixed holds throughout, so each
// precision is a number of decimals and stays in force until the next one is set.
void printRunReport(std::ostream& out, const FrameRunReport& report, const RunOptions& options,
                    const PreparedRun& run) {
    // Both ways out, the early return included, must put these flags back.
    const auto flags = out.flags();
    out << std::fixed;
    if (report.interrupted) {
        out << "Interrupted: " << report.submitted;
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
    // Each error text comes with the number of times it was counted. Verbose output keeps the
    // text's own lines; otherwise oneLine() shortens it.
    for (const auto& [text, count] : report.errors) {
        std::string shown = options.verbose ? text : oneLine(text);
        // Line ends at the close of the text go first, or the indenting below would leave a last
        // line of blanks.
        while (!shown.empty() && (shown.back() == '\n' || shown.back() == '\r')) {
            shown.pop_back();
        }
        // In full, a report text runs over several lines; its continuation lines are indented.
        for (size_t at = shown.find('\n'); at != std::string::npos; at = shown.find('\n', at + 1)) {
            // The search resumes inside the inserted blanks, which hold no line end, so the loop
            // moves on to the next original one and comes to an end.
            shown.insert(at + 1, "               ");
        }
        out << "Error:       " << count << " x " << shown << "\n";
    }
    out << "Wall time:   " << std::setprecision(3) << report.wallSeconds << " s\n";
    if (report.succeeded == 0) {
        out << "Throughput:  none (no frame succeeded)\n";
        out.flags(flags);
        return;
    }
    out << "Throughput:  " << std::setprecision(1) << report.framesPerSecond
        << " frames/s (frames that succeeded)";
    // An ideal of 0.0 means that no device time is known; the check drops the comparison and
    // avoids dividing by it. 450 frames/s against an ideal of 500 prints as 0.900.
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
    // Verified outputs are summed up in one line. Failing that, scores are listed if there is
    // exactly one output and it has at least kTopScores bytes.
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

// A limit or request that was not given becomes null, while rate and warm-up keep their plain
// numbers, so 0 there means none.
nlohmann::json settingsJson(const RunOptions& options, const PreparedRun& run,
                            const std::string& pluginPath) {
    const FrameRunSettings& settings = run.settings;
    nlohmann::json shapes = nlohmann::json::array();
    for (const TensorShape& shape : settings.inputShapes) {
        shapes.push_back(formatTensorShape(shape));
    }
    const unsigned perThread = settings.inFlightPerThread;
    // at() throws if the parameters lack "DEVICE" or its list is empty, so they must be complete
    // before this call.
    const nlohmann::json& device = settings.params.at("DEVICE").at(0);
    // The value is evaluated even when it is absent, which is why the optional batch size is
    // passed with value_or(0) and a separate flag.
    const auto numberOrNull = [](auto value, bool present) {
        return present ? nlohmann::json(value) : nlohmann::json(nullptr);
    };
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

// What cannot be found out about the SDK or the load is reported as null, so that a missing detail
// does not cost the run its report.
nlohmann::json environmentJson(const PluginLibrary& plugin, const std::string& deviceType) {
    nlohmann::json sdk = nullptr;
    try {
        const nlohmann::json status = nlohmann::json::parse(plugin.deviceStatus(deviceType).view());
        if (status.is_array() && !status.empty() && status.at(0).contains("SDKVersion")) {
            sdk = status.at(0).at("SDKVersion");
        }
    } catch (const std::exception&) {
        // A plug-in without a status for the type has no SDK text to report.
    }
    // Zero-filled and with the last byte held back, so the name is terminated even if a long one
    // is cut.
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    // Zero-initialised, so that a failing uname leaves empty texts and not random bytes.
    utsname system{};
    ::uname(&system);
    // getloadavg returns how many samples it filled in. Anything but 1 is reported as null, since
    // 0.0 would read as an idle machine.
    double load[1] = {0.0};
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

// Copies the settings as they stand, so run.settings must be final by now; runRunCommand sets
// in-flight count and rate just before. Results are merged in by the caller after the run.
nlohmann::json reportDocument(const RunOptions& options, const PreparedRun& run,
                              const PluginLibrary& plugin) {
    nlohmann::json document = {{"model", options.model},
                               {"plugin", plugin.path()},
                               {"settings", settingsJson(options, run, plugin.path())}};
    // Merges at the top level: versions, timestamp and machine join model, plugin and settings
    // without replacing any of them.
    document.update(environmentJson(plugin, options.deviceType));
    return document;
}

// An empty path means that no report file was asked for, so there is nothing to check.
void checkReportFile(const RunOptions& options) {
    if (!options.reportPath.empty()) {
        checkOutputFile("the report file", options.reportPath);
    }
}

void writeReportFile(const std::string& path, const nlohmann::json& document) {
    std::ofstream file(path);
    if (file) {
        file << document.dump(2) << "\n";
    }
    // The stream test covers a failed open or write. Flushing here brings out errors that
    // buffering hides, such as a full disk, which the destructor would swallow.
    if (!file || !file.flush()) {
        throw std::runtime_error("cannot write the report file " + path + ": " +
                                 std::error_code(errno, std::generic_category()).message());
    }
}

// Both destinations may be in use. The stream comes first, so the JSON is already written there if
// the file fails and throws.
void emitReport(const RunOptions& options, std::ostream& out, const nlohmann::json& document) {
    if (options.json) {
        out << document.dump(2) << "\n";
    }
    if (!options.reportPath.empty()) {
        writeReportFile(options.reportPath, document);
    }
}

}  // namespace QV::Host
