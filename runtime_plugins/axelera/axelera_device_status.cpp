// The status document of the Metis device type, built from the discovery results only.

#include "axelera_runtime.h"
#include "axelera_trace_group.h"

nlohmann::json Axelera_Runtime::getDeviceStatus(const std::string& deviceName) const {
    QV_TRACE_SCOPE(Axelera_Runtime, QVTrace::Level::Detailed, kAxeleraDeviceStatusScope);
    QV::AsyncRuntimeBase::RuntimeDeviceTypeVector types = getSupportedDeviceTypes();
    const QV::RuntimeDeviceType type = types.find(deviceName);
    nlohmann::json status = nlohmann::json::array();
    const auto names = deviceInfo.deviceNames.find(type.deviceName);
    for (int32_t k = 0; k < type.count; ++k) {
        const auto index = static_cast<uint64_t>(k);
        nlohmann::json core = nlohmann::json::object();
        core["@Index"] = index;
        if (index % deviceInfo.coresPerDevice == 0 && names != deviceInfo.deviceNames.end() &&
            index < names->second.size()) {
            core["DeviceName"] = names->second[index];
        }
        if (index == 0) {
            core["SDKVersion"] = deviceInfo.sdkVersion;
        }
        // Only a core whose device keeps failing, while other cores serve its frames, says so.
        if (!unitInRotation(type.deviceName, k)) {
            core["InRotation"] = false;
        }
        status.push_back(std::move(core));
    }
    return status;
}
