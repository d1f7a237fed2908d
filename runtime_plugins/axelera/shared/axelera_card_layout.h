#pragma once
/// How a Metis card's cores become the plug-in's units: every card has the same number of cores,
/// and units are numbered card by card. The back end numbers its handlers so, and qvrun's direct
/// loop runs as many cores per card. Header-only, free of the back end's other headers.

#include <cstddef>
#include <cstdint>

/// The device type's runtime and device names as the plug-in publishes them and hosts ask for
/// them (a frame's "DeviceType").
inline constexpr char kAxeleraRuntimeName[] = "AXELERA";
inline constexpr char kAxeleraDeviceName[] = "METIS";

/// Cores of one Metis card, each a unit of the device type.
inline constexpr int32_t kAxeleraCoresPerCard = 4;

/// The card of unit `unit`.
constexpr size_t axeleraCardOfUnit(size_t unit) {
    return unit / kAxeleraCoresPerCard;
}

/// The core on its card of unit `unit` (not negative).
constexpr int axeleraCoreOfUnit(int32_t unit) {
    return unit % kAxeleraCoresPerCard;
}
