/*
 * Finds the Metis cards and turns them into units, one per core, for the framework to run.
 * Construction discovers the cards first and then lets the base class initialize;
 * `deviceHandlerCreate` later looks up a unit's card name in what discovery stored and joins the
 * handler to the run watch. The position of a unit in the discovery loop is its handler index, and
 * both the card names and the watch's texts rely on that.
 */
#include "axelera_runtime.h"

#include "axelera_device_handler.h"
#include "axelera_error_text.h"
#include "axelera_card_layout.h"
#include "axelera_runtime_agent.h"
#include "axelera_runtime_library.h"
#include "axelera_trace_group.h"
#include "axelera_vendor_handles.h"

#include "qv_error_handling.h"
#include "qv_file_utilities.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

Axelera_Runtime::Axelera_Runtime() : Axelera_Runtime(axeleraDefaultPlatform()) {}

Axelera_Runtime::Axelera_Runtime(AxeleraPlatform platformPaths)
    : QV::AsyncRuntimeBase(kAxeleraErrorPrefix), platform(std::move(platformPaths)) {
    // Set before `initialize`, because discovery divides by it.
    deviceInfo.coresPerDevice = kAxeleraCoresPerCard;
    QV_TRACE_SCOPE(Axelera_Runtime, QVTrace::Level::Detailed, kAxeleraConstructorScope);
    // Called from this constructor's body, where the members are built and virtual calls reach
    // this class's overrides; neither holds yet in the base constructor.
    initialize();
}

Axelera_Runtime::~Axelera_Runtime() {
    // The handlers time their runs for `runWatch`, a member: they go first.
    terminate();
}

void Axelera_Runtime::initialize() {
    QV_TRACE_SCOPE(Axelera_Runtime, QVTrace::Level::Detailed, kAxeleraInitializeScope);
    enumerateDevices();
    // Comes after discovery: a handler created earlier would find no card name.
    QV::AsyncRuntimeBase::initialize();
}

void Axelera_Runtime::enumerateDevices() {
    QV_TRACE_SCOPE(Axelera_Runtime, QVTrace::Level::Detailed, kAxeleraEnumerateDevicesScope);
    deviceInfo.deviceTypes.clear();
    const int32_t devNodes =
        QV::FileHelper::count_files_matching_wildcard(platform.devDir, kAxeleraDeviceNodePattern);
    const int32_t classNodes = QV::FileHelper::count_files_matching_wildcard(
        platform.sysClassDir, kAxeleraDeviceNodePattern);
    // Nodes are needed in both folders. Without them the device types stay empty and the vendor
    // library is not opened, so a host without cards needs no library.
    if (devNodes == 0 || classNodes == 0) {
        return;
    }
    AX_lib.load(platform.libraryPath.c_str());
    // Released when discovery ends, also when a step below throws.
    const AxeleraContextHandle context(AXR_CALL(axr_create_context));
    axrDeviceInfo* devices = nullptr;
    const uint64_t cardCount = AXR_CALL(axr_list_devices, context.get(), &devices);
    // A list the records cannot back would be read out of bounds, and the unit count (a unit per
    // core) must fit the device type's count.
    if (cardCount != 0 && devices == nullptr) {
        QV_ERROR_ADD(QV::ErrorType::Error, QV::QVErrorID::ErrInconsistentData,
                     kAxeleraErrorPrefix + "The library lists " + std::to_string(cardCount) +
                         " device(s) but gives no device records.");
    }
    // With 4 cores per card this is 2147483647 / 4 = 536870911 cards, or 2147483644 units, which
    // still fits the signed count. The limit also keeps the product in the loop below from
    // overflowing.
    const uint64_t maxCards =
        static_cast<uint64_t>(std::numeric_limits<int32_t>::max()) / deviceInfo.coresPerDevice;
    if (cardCount > maxCards) {
        QV_ERROR_ADD(QV::ErrorType::Error, QV::QVErrorID::ErrNotSupported,
                     kAxeleraErrorPrefix + "The library lists " + std::to_string(cardCount) +
                         " devices; at most " + std::to_string(maxCards) + " are supported.");
    }
    // Counts units, not cards: with two cards `k` runs from 0 to 7, units 0 to 3 read record 0 and
    // units 4 to 7 read record 1. The result is one device type with count 8.
    for (uint64_t k = 0; k < cardCount * deviceInfo.coresPerDevice; ++k) {
        const axrDeviceInfo& card = devices[k / deviceInfo.coresPerDevice];
        // Copied into strings, as the context is released when this function ends.
        const std::string cardName = ax_device_name(card);
        const std::string sdkText = ax_device_sdk_version(card);
        auto type = std::find_if(deviceInfo.deviceTypes.begin(), deviceInfo.deviceTypes.end(),
                                 [](const QV::RuntimeDeviceType& entry) {
                                     return entry.deviceName == kAxeleraDeviceName;
                                 });
        if (type != deviceInfo.deviceTypes.end()) {
            ++type->count;
        } else {
            deviceInfo.deviceTypes.push_back(
                QV::RuntimeDeviceType{kAxeleraRuntimeName, kAxeleraDeviceName, 1, 0});
        }
        // Added once per core, so that the list can be indexed by unit: entry 5 is the name of the
        // second card.
        deviceInfo.deviceNames[kAxeleraDeviceName].push_back(cardName);
        deviceInfo.sdkVersion = sdkText;
    }
}

QV::AsyncRuntimeBase::RuntimeDeviceTypeVector Axelera_Runtime::getSupportedDeviceTypes() const {
    QV::AsyncRuntimeBase::RuntimeDeviceTypeVector types;
    types.assign(deviceInfo.deviceTypes.begin(), deviceInfo.deviceTypes.end());
    return types;
}

QV::RuntimeAgentIf* Axelera_Runtime::asyncAgentInstanceCreate(const std::string& modelPath) {
    return new AxeleraRuntimeAgent(modelPath, this);
}

std::shared_ptr<QV::DeviceHandlerBase> Axelera_Runtime::deviceHandlerCreate(const std::string& name,
                                                                            size_t index) {
    // An unknown name or an index past the list gives an empty card name instead of an error; the
    // name only serves the watch's report. `find` is used because `operator[]` would add an entry
    // for an unknown name.
    const auto cards = deviceInfo.deviceNames.find(name);
    const std::string cardName =
        cards != deviceInfo.deviceNames.end() && index < cards->second.size() ? cards->second[index]
                                                                              : std::string();
    // The first handler made also starts the watch thread. The handler shares the record, so it
    // stays valid for as long as the handler lives.
    return std::make_shared<Axelera_DeviceHandler>(name, index, runWatch.unit(index, cardName));
}
