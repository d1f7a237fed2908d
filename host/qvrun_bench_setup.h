#pragma once
/// Setting up the benchmarks of one model and of several: the vendor library the direct loop
/// opens, and how many frames they keep in flight and warm up with.

#include "axelera_card_layout.h"
#include "axelera_platform.h"
#include "qv_frame_runner.h"
#include "qvrun_commands.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>

namespace QV::Host {

inline constexpr uint64_t kCoresPerCard = kAxeleraCoresPerCard;
/// Frames in flight per core, in total over the host threads, unless `--in-flight` says.
inline constexpr unsigned kInFlightPerCore = 3;
/// Warm-up frames per unit unless `--warmup` says: every core loads the model on its first one.
inline constexpr uint64_t kWarmupPerUnit = 4;
/// The direct loop gets as many runs asked for per core as the plug-in has frames in flight per
/// core, up to this many threads per core.
inline constexpr uint64_t kDirectThreadsPerCoreCap = 4;

/// The vendor library of the direct loop: `--vendor-library`, else the one the plug-in file
/// opens (the simulator beside the simulator plug-in, else the production library as this build
/// configured it).
inline std::string vendorLibraryFor(const BenchOptions& options, const std::string& pluginPath) {
    if (!options.vendorLibrary.empty()) {
        return options.vendorLibrary;
    }
    const std::filesystem::path plugin(pluginPath);
    if (plugin.filename() == "libqv_axelera_sim.so") {
        return axeleraSimPlatform((plugin.parent_path() / "").string()).libraryPath;
    }
    return axeleraProductionPlatform().libraryPath;
}

/// Frames in flight per host thread unless `--in-flight` says: `kInFlightPerCore` per unit
/// (`units`, at least one) over `threads` host threads.
inline unsigned defaultWindow(int32_t units, uint64_t threads) {
    const uint64_t total = uint64_t{kInFlightPerCore} * static_cast<uint64_t>(std::max(units, 1));
    return static_cast<unsigned>((total + threads - 1) / threads);
}

/// Frames in flight over all host threads of `settings`: `frames` when there is no limit.
inline uint64_t totalInFlight(const FrameRunSettings& settings, uint64_t frames) {
    return settings.inFlightPerThread == kUnlimited
               ? frames
               : uint64_t{settings.inFlightPerThread} * settings.threads;
}

}  // namespace QV::Host
