#pragma once
/// What the benchmarks of one model and of several share: the vendor library the direct loop
/// opens, how many frames they keep in flight and warm up with, and the table cells they print.

#include "axelera_card_layout.h"
#include "qvrun_commands.h"
#include "qvrun_run_support.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace QV::Host {

/// Where the production plug-in opens the vendor library.
inline constexpr const char* kVendorLibrary = "/opt/axelera/runtime-1.3.1-1/lib/libaxruntime.so";
inline constexpr uint64_t kCoresPerCard = kAxeleraCoresPerCard;
/// Frames in flight per core, in total over the host threads, unless `--in-flight` says.
inline constexpr unsigned kInFlightPerCore = 3;
/// Warm-up frames per unit unless `--warmup` says: every core loads the model on its first one.
inline constexpr uint64_t kWarmupPerUnit = 4;
/// The direct loop gets as many runs asked for per core as the plug-in has frames in flight per
/// core, up to this many threads per core.
inline constexpr uint64_t kDirectThreadsPerCoreCap = 4;

/// The vendor library of the direct loop: `--vendor-library`, else the simulator beside the
/// simulator plug-in, else the production library.
inline std::string vendorLibraryFor(const BenchOptions& options, const std::string& pluginPath) {
    if (!options.vendorLibrary.empty()) {
        return options.vendorLibrary;
    }
    const std::filesystem::path plugin(pluginPath);
    if (plugin.filename() == "libqv_axelera_sim.so") {
        return (plugin.parent_path() / "axsim" / "libaxruntime.so").string();
    }
    return kVendorLibrary;
}

/// `text` padded to `width`, or followed by one blank when it is as wide or wider.
inline std::string cell(const std::string& text, size_t width) {
    return text.size() < width ? text + std::string(width - text.size(), ' ') : text + " ";
}

/// Runs the probe frame of `run` through `agent`. When it fails, the report `document` gets the
/// error, `emit` writes it out, and the `ProbeFailure` is thrown on (with `verbose`, as a
/// `std::runtime_error` holding the plug-in's whole text as well).
template <typename Emit>
void probeBenchModel(RuntimeAgentIf& agent, const PreparedRun& run, const std::string& modelPath,
                     bool verbose, nlohmann::json& document, Emit&& emit) {
    try {
        probeModel(agent, run, modelPath);
    } catch (const ProbeFailure& failure) {
        document["error"] = {{"message", failure.fullText()}, {"line", failure.what()}};
        emit(document);
        if (verbose) {
            throw std::runtime_error(std::string(failure.what()) + "\n" + failure.fullText());
        }
        throw;
    }
}

}  // namespace QV::Host
