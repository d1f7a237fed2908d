// The simulator's own configuration.
#include "axsim_config.h"

#include "axruntime.h"
#include "axsim_device_clock.h"
#include "axsim_json.h"

#include <cstdlib>

namespace axsim {

namespace {

constexpr const char* defaultSdkVersion = "1.3.1-axsim";

// The number is the card's position in the array, not a count of unnamed cards: index 2 gives
// "metis-2:1:0" even when cards 0 and 1 carry names of their own.
std::string defaultCardName(std::size_t index) {
    return "metis-" + std::to_string(index) + ":1:0";
}

}  // namespace

SimConfig defaultSimConfig() {
    SimConfig config;
    config.cards.push_back(CardSpec{defaultCardName(0), defaultSdkVersion, {}, {}});
    return config;
}

SimConfig loadSimConfig() {
    // Read on every context creation so that a process can change its cards between contexts.
    const char* path = std::getenv(configVariable);
    if (path == nullptr || *path == '\0') {
        return defaultSimConfig();
    }
    return parseSimConfigFile(path);
}

SimConfig parseSimConfigFile(const std::string& path) {
    const JsonDocument document = readJsonFile(path, "simulator configuration");
    const JsonField root(document.value, "simulator configuration '" + path + "'", "");
    root.expectObject({"cards", "device_time_scale", "load_time_scale", "load_stall"});
    SimConfig config;
    if (root.has("load_stall")) {
        const JsonField stall = root.member("load_stall");
        stall.expectObject({"until_file"});
        config.loadStallUntil = stall.member("until_file").asString();
        // An empty loadStallUntil means that loads do not stall, so an empty path in the file is
        // reported instead of silently switching the stall off.
        if (config.loadStallUntil.empty()) {
            stall.member("until_file").fail("expected a path");
        }
    }
    // A missing key leaves the 1.0 set in SimConfig. The cap keeps scaled times within 64-bit
    // nanoseconds: the longest wait, 3600 s or 3.6e12 ns, times 1000 for each of the two scales is
    // 3.6e18, below the limit of about 9.2e18.
    const auto scale = [&root](const char* key, double& value) {
        if (root.has(key)) {
            value = root.member(key).asNonNegativeNumber();
            if (value > 1000.0) {
                root.member(key).fail("expected a number of at most 1000");
            }
        }
    };
    scale("device_time_scale", config.deviceTimeScale);
    scale("load_time_scale", config.loadTimeScale);
    // Without the key the default card is used, while an empty array gives a context with no
    // cards. The stall and the scales are read before this early return, so they apply to the
    // default card too.
    if (!root.has("cards")) {
        config.cards = defaultSimConfig().cards;
        return config;
    }
    const JsonField cards = root.member("cards");
    for (std::size_t index = 0; index < cards.arraySize(); ++index) {
        const JsonField card = cards.element(index);
        card.expectObject({"name", "sdk_version", "faults", "connect_time_us"});
        CardSpec spec{defaultCardName(index), defaultSdkVersion, {}, {}};
        if (card.has("name")) {
            // The limit leaves one byte for the terminator: ContextObject copies size() + 1 bytes
            // into the fixed field without checking the length again.
            spec.name = card.member("name").asString(AXR_DEVICE_NAME_SIZE - 1);
        }
        if (card.has("sdk_version")) {
            spec.sdkVersion = card.member("sdk_version").asString(AXR_SDK_VERSION_SIZE - 1);
        }
        if (card.has("faults")) {
            spec.faults = parseFaults(card.member("faults"));
        }
        if (card.has("connect_time_us")) {
            spec.connectTime =
                std::chrono::microseconds(card.member("connect_time_us").asUnsigned(maxWaitMicros));
        }
        config.cards.push_back(std::move(spec));
    }
    return config;
}

}  // namespace axsim
