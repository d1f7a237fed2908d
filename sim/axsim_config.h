#pragma once
// The simulator's own configuration: which cards exist, their names, SDK version texts, connect
// times and injected faults, and the scales applied to device, load and connect times.

#include "axsim_faults.h"

#include <chrono>
#include <string>
#include <vector>

namespace axsim {

/// The environment variable that names the configuration file.
inline constexpr const char* configVariable = "AXSIM_CONFIG";

/// One simulated card.
struct CardSpec {
    std::string name;        ///< at most 535 bytes
    std::string sdkVersion;  ///< at most 127 bytes
    FaultSpec faults;        ///< applies to every instance on the card, before the model's own
    std::chrono::microseconds connectTime{0};  ///< one `axr_device_connect`
};

/// A parsed configuration.
struct SimConfig {
    std::vector<CardSpec> cards;
    double deviceTimeScale = 1.0;  ///< multiplies every device, load and connect time
    double loadTimeScale = 1.0;    ///< multiplies every load and connect time once more
    /// When not empty, every model load of the context waits, before it opens the model file,
    /// until something exists at this path, and says so by creating this path + ".waiting".
    std::string loadStallUntil;
};

/// One card named "metis-0:1:0" with SDK version "1.3.1-axsim" and no connect time, times
/// unscaled.
SimConfig defaultSimConfig();

/// The configuration in the file named by AXSIM_CONFIG, or the default when the variable is
/// unset or empty; throws SimError when the file cannot be read or is malformed.
SimConfig loadSimConfig();

/// Parses the configuration file at `path`; throws SimError.
SimConfig parseSimConfigFile(const std::string& path);

}  // namespace axsim
