// qvrun run: frames through the plug-in as a host submits them, and the report.

#include "qv_async_runtime_base.h"
#include "qv_image_input.h"
#include "qv_plugin_loader.h"
#include "qv_runtime_agent_if.h"
#include "qvrun_run_support.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <stdexcept>

namespace QV::Host {
namespace {

/// Distinct random frames a run cycles through when no image is given.
constexpr size_t kRandomFrames = 8;
/// Scores shown for a classifier output.
constexpr size_t kTopScores = 5;

uint64_t parseMask(const std::string& text) {
    const bool hexadecimal = text.rfind("0x", 0) == 0 || text.rfind("0X", 0) == 0;
    const std::string digits = hexadecimal ? text.substr(2) : text;
    uint64_t value = 0;
    const auto [ptr, ec] =
        std::from_chars(digits.data(), digits.data() + digits.size(), value, hexadecimal ? 16 : 10);
    if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size()) {
        throw std::invalid_argument("invalid device mask '" + text +
                                    "' (a number, decimal or 0x hexadecimal)");
    }
    return value;
}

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

}  // namespace

PreparedRun prepareRun(const RunOptions& options, const PluginLibrary& plugin) {
    PreparedRun run;
    FrameRunSettings& settings = run.settings;
    settings.frames = options.frames;
    settings.threads = options.threads;
    settings.inFlightPerThread = options.inFlight;
    settings.rate = options.rate;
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
        const uint64_t units = type->count >= 64 ? ~uint64_t{0} : (uint64_t{1} << type->count) - 1;
        if ((mask & units) == 0) {
            throw std::runtime_error("device mask " + options.deviceMask + " selects none of the " +
                                     std::to_string(type->count) + " " + options.deviceType +
                                     " units");
        }
        device["DeviceMask"] = mask;
    }
    if (options.eagerBatchSize) {
        device["EagerBatchSize"] = *options.eagerBatchSize;
    }
    settings.params = {{"DEVICE", nlohmann::json::array({device})}};

    settings.inputShapes = options.inputShape.empty()
                               ? readModelInputShapes(options.model)
                               : std::vector<TensorShape>{parseTensorShape(options.inputShape)};

    const size_t frameCount = options.input.empty() ? kRandomFrames : 1;
    for (size_t frame = 0; frame < frameCount; ++frame) {
        FrameInputs inputs;
        for (size_t index = 0; index < settings.inputShapes.size(); ++index) {
            inputs.push_back(randomBytes(elementCount(settings.inputShapes[index]),
                                         options.seed + frame * 1000 + index));
        }
        settings.inputs.push_back(std::move(inputs));
    }
    if (options.input.empty()) {
        run.inputDescription = "random data (seed " + std::to_string(options.seed) + ")";
        return run;
    }
    const TensorShape& shape = settings.inputShapes[0];
    if (shape.size() != 4 || shape[3] != 3) {
        throw std::runtime_error("an image needs a model input of shape Nx<H>x<W>x3, input 0 is " +
                                 formatTensorShape(shape));
    }
    const RgbImage fitted = fitImage(readImage(options.input), static_cast<uint32_t>(shape[2]),
                                     static_cast<uint32_t>(shape[1]), parseFit(options.fit));
    std::vector<uint8_t>& bytes = settings.inputs[0][0];
    for (uint64_t batch = 0; batch < shape[0]; ++batch) {
        std::copy(fitted.pixels.begin(), fitted.pixels.end(),
                  bytes.begin() + static_cast<std::ptrdiff_t>(batch * fitted.pixels.size()));
    }
    run.inputDescription = "image " + options.input + " (" + options.fit + ")";
    return run;
}

ProgressDisplay::ProgressDisplay(bool isEnabled, std::ostream& errorStream)
    : enabled(isEnabled),
      terminal(::isatty(STDERR_FILENO) != 0),
      err(errorStream),
      started(std::chrono::steady_clock::now()) {}

void ProgressDisplay::update(uint64_t completed, uint64_t requested) {
    if (!enabled || requested == 0) {
        return;
    }
    if (terminal) {
        constexpr uint64_t kWidth = 30;
        const uint64_t filled = std::min(kWidth, completed * kWidth / requested);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        err << "\r[" << std::string(filled, '#') << std::string(kWidth - filled, '.') << "] "
            << completed << "/" << requested << " frames";
        if (seconds > 0.0) {
            err << std::fixed << std::setprecision(0) << "  "
                << static_cast<double>(completed) / seconds << " frames/s   ";
        }
        err << std::flush;
        drawn = true;
        return;
    }
    const uint64_t tenth = completed * 10 / requested;
    if (tenth > lastTenth) {
        lastTenth = tenth;
        err << "progress: " << completed << "/" << requested << " frames" << std::endl;
    }
}

void ProgressDisplay::finish() {
    if (enabled && terminal && drawn) {
        err << "\n" << std::flush;
    }
}

void printRunReport(std::ostream& out, const FrameRunReport& report, double stallSeconds) {
    const auto flags = out.flags();
    out << std::fixed;
    if (report.interrupted) {
        out << "Interrupted: " << report.submitted << " of " << report.requested
            << " frames submitted; the report covers those.\n";
    }
    out << "Frames:      " << report.submitted << " submitted, " << report.succeeded
        << " succeeded, " << report.failed << " failed";
    if (report.missing > 0) {
        out << ", " << report.missing << " without callback";
    }
    out << "\n";
    if (report.stalled) {
        out << "Stalled:     no callback for " << std::setprecision(0) << stallSeconds
            << " s while " << report.missing << " frames were outstanding\n";
    }
    for (const auto& [text, count] : report.errors) {
        // A report text runs over several lines; its continuation lines are indented.
        std::string shown = text;
        while (!shown.empty() && (shown.back() == '\n' || shown.back() == '\r')) {
            shown.pop_back();
        }
        for (size_t at = shown.find('\n'); at != std::string::npos; at = shown.find('\n', at + 1)) {
            shown.insert(at + 1, "               ");
        }
        out << "Error:       " << count << " x " << shown << "\n";
    }
    out << "Wall time:   " << std::setprecision(3) << report.wallSeconds << " s\n";
    out << "Throughput:  " << std::setprecision(1) << report.framesPerSecond << " frames/s\n";
    out << "Latency:     p50 " << std::setprecision(3) << report.latencyP50Ms << " ms, p90 "
        << report.latencyP90Ms << " ms, p99 " << report.latencyP99Ms << " ms, max "
        << report.latencyMaxMs << " ms (submission to callback)\n";
    out << "CPU time:    " << std::setprecision(1) << report.cpuMicrosecondsPerFrame
        << " us per frame (host and plug-in threads)\n";
    if (report.firstOutputs.size() == 1 && report.firstOutputs[0].bytes.size() >= kTopScores) {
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

int runRunCommand(const RunOptions& options, const std::atomic<bool>& stop, std::ostream& out) {
    const PluginLibrary plugin(resolvePluginPath(options.plugin));
    TraceSession trace(options.trace, plugin, options.json);
    PreparedRun run = prepareRun(options, plugin);
    FrameRunReport report;
    {
        AgentPtr agent = plugin.createAgent(options.model);
        agent->Configure(ModelParamsReadAccess{&run.settings.params});
        if (!options.json) {
            out << "Model " << options.model << " through " << plugin.path() << "\n"
                << "  input " << formatTensorShape(run.settings.inputShapes[0]) << " from "
                << run.inputDescription << "; " << options.threads << " host threads, "
                << options.frames << " frames, device type " << options.deviceType << " ("
                << run.units << " units)\n"
                << std::flush;
        }
        ProgressDisplay display(options.progress, std::cerr);
        report = runFrames(
            trace.agent(*agent), run.settings, stop,
            [&](uint64_t completed, uint64_t requested) { display.update(completed, requested); });
        display.finish();
        // The agent goes only now that every frame has come back (or the run gave up on it).
    }
    if (options.json) {
        nlohmann::json document = reportToJson(report, kTopScores);
        document["model"] = options.model;
        document["plugin"] = plugin.path();
        document["input"] = run.inputDescription;
        document["threads"] = options.threads;
        out << document.dump(2) << "\n";
    } else {
        printRunReport(out, report, options.stallSeconds);
    }
    trace.finish(options.json ? std::cerr : out);
    if (report.interrupted) {
        return 130;
    }
    return report.failed == 0 && report.missing == 0 ? kExitSuccess : kExitFailure;
}

}  // namespace QV::Host
