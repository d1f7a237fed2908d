#pragma once
/// What the host can tell from a simulator model file beyond its input shapes: the device time of
/// one run, and the output bytes a frame must come back with, recomputed on the host from the
/// simulator's output rules (copy, checksum, fill, ramp) and the plug-in's padding rules (values
/// shifted by -128, the first trailing channel-padding byte 127, the rest 0).

#include "qv_frame_runner.h"
#include "qv_model_input.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace QV::Host {

/// The simulator's 64-bit checksum of `buffers`, in order: FNV-style mixing of each buffer's
/// little-endian 8-byte words (the last one padded with zeros) and its byte count, then a final
/// avalanche.
uint64_t simulatorChecksum(const std::vector<const std::vector<uint8_t>*>& buffers);

/// "device_time_us" of the simulator model file in `files`; nothing when the file is not a
/// simulator model or does not state it.
std::optional<double> simulatorDeviceTimeUs(const ModelFiles& files);

/// The device buffer the plug-in makes from the host bytes `host` of shape `hostShape` (N, H, W,
/// C) with `channelsAfter` trailing channel-padding bytes per pixel.
std::vector<uint8_t> padChannels(const std::vector<uint8_t>& host, const TensorShape& hostShape,
                                 uint64_t channelsAfter);

/// The host-side bytes of every output of the simulator model in `files` (with its manifest)
/// for a frame of `inputs`, as the plug-in hands them back. Nothing when they cannot be told: not
/// a simulator model, an element other than 8 bits, a tensor not of rank 4, padding other than
/// trailing channels, an unknown operation.
std::optional<std::vector<std::vector<uint8_t>>> expectedSimulatorOutputs(
    const ModelFiles& files, const FrameInputs& inputs);

}  // namespace QV::Host
