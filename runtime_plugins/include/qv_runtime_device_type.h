#pragma once
/// One device type a runtime serves: the record hosts receive from `getSupportedDeviceTypes`.

#include <cstddef>
#include <cstdint>
#include <string>

namespace QV {

/// One device type a runtime serves. Hosts are compiled against this layout.
struct RuntimeDeviceType {
    /// Name of the runtime serving the type ("AXELERA").
    std::string runtimeName;
    /// Name tasks ask for and handlers carry ("METIS").
    std::string deviceName;
    /// Number of units; one device handler is started per unit.
    int32_t count = 0;
    /// Flag word; the runtime's own records hold 0.
    uint64_t flags = 0;
};

static_assert(sizeof(RuntimeDeviceType) == 80);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(offsetof(RuntimeDeviceType, runtimeName) == 0);
static_assert(offsetof(RuntimeDeviceType, deviceName) == 32);
static_assert(offsetof(RuntimeDeviceType, count) == 64);
static_assert(offsetof(RuntimeDeviceType, flags) == 72);
#pragma GCC diagnostic pop

}  // namespace QV
