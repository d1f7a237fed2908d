#pragma once
/// The device runtime for Axelera Metis cards: discovers the cards and publishes one device type,
/// "AXELERA"/"METIS", with one unit per card core.

#include "axelera_platform.h"
#include "axelera_run_watch.h"

#include "qv_async_runtime_base.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

/// The concrete runtime behind the plug-in's process-wide runtime object. Construction discovers
/// the cards (opening the vendor library only when Metis device nodes exist) and starts one
/// device handler per core. Throws when discovery or a handler start fails.
class Axelera_Runtime : public QV::AsyncRuntimeBase {
  public:
    /// What discovery found; fixed after construction and read without locks.
    struct AxeleraDeviceInfo {
        /// Empty (no card) or one entry "AXELERA"/"METIS" with `count` `kAxeleraCoresPerCard`
        /// per card, `flags` 0.
        std::vector<QV::RuntimeDeviceType> deviceTypes;
        /// Per device name, the card name behind each handler index (each card once per core).
        std::map<std::string, std::vector<std::string>> deviceNames;
        /// SDK version text of the last listed card; empty without cards.
        std::string sdkVersion;
        uint64_t coresPerDevice = 0;
    };

    /// Runtime on the build's own platform paths.
    Axelera_Runtime();
    /// Runtime on an explicit platform (vendor library path and device folders), for tests.
    explicit Axelera_Runtime(AxeleraPlatform platform);
    /// Stops and collects the handlers (`terminate`) before the watch over their runs goes.
    ~Axelera_Runtime() override;

    /// A copy of the discovered device types.
    QV::AsyncRuntimeBase::RuntimeDeviceTypeVector getSupportedDeviceTypes() const override;
    /// The status document of the device type named `deviceName`: one object per core. Raises
    /// `ErrBadParameter` "Unrecognized device type <name>" for an unknown name.
    nlohmann::json getDeviceStatus(const std::string& deviceName) const override;
    /// A new, unconfigured Metis agent for `modelPath`; the caller owns it.
    QV::RuntimeAgentIf* asyncAgentInstanceCreate(const std::string& modelPath) override;
    /// A new handler for core `index` of `name`, already running its pipeline thread.
    std::shared_ptr<QV::DeviceHandlerBase> deviceHandlerCreate(const std::string& name,
                                                               size_t index) override;
    /// Discovers the devices, then starts the handlers.
    void initialize() override;

    /// Fills the device information from the device nodes and the vendor library.
    void enumerateDevices();

  private:
    AxeleraDeviceInfo deviceInfo;
    AxeleraPlatform platform;
    /// The watch over device runs that do not return; its units are made with the handlers.
    AxeleraRunWatch runWatch;
};
