#pragma once
/// Setting up the benchmarks of one model and of several: the vendor library the direct loop
/// opens, and how many frames they keep in flight and warm up with.

#include "axelera_card_layout.h"
#include "qv_frame_runner.h"
#include "qvrun_commands.h"

#include <cstdint>
#include <filesystem>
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

/// Frames in flight over all host threads of `settings`: `frames` when there is no limit.
inline uint64_t totalInFlight(const FrameRunSettings& settings, uint64_t frames) {
    return settings.inFlightPerThread == kUnlimited
               ? frames
               : uint64_t{settings.inFlightPerThread} * settings.threads;
}

}  // namespace QV::Host
