#pragma once
/// The best static partition of a device type's units between several models that share one
/// stream of frames in given shares: the limit a host reaches by giving each model cores of its
/// own ("DeviceMask"), against which sharing every core is measured.

#include <cstdint>
#include <string>
#include <vector>

namespace QV::Host {

/// What one model asks of the cores.
struct ModelDemand {
    double share = 1.0;         ///< its part of the frames, relative to the others (> 0)
    double deviceTimeMs = 0.0;  ///< one frame on one core (> 0)
};

/// Units given to each model, in the order of the demands.
struct CorePartition {
    std::vector<std::vector<uint32_t>> units;  ///< unit indices of each model, ascending
    std::vector<uint64_t> masks;               ///< "DeviceMask" of each model: bit k for unit k
    /// Frames per second of the whole stream the partition carries when every core is busy: the
    /// first model to run out of cores sets it.
    double idealFramesPerSecond = 0.0;
};

/// The partition of units 0 … `units` − 1 that carries the most frames per second of a stream
/// split between the models by their shares, each model getting at least one unit: a unit at a
/// time goes to the model whose cores would fill first (the one with the lowest cores / (share x
/// device time); among equals the earlier model), which maximises the smallest of those figures.
/// The models then take consecutive units in their order, so a model's cores are whole cards
/// where the counts allow. Throws `std::invalid_argument` for no demands, a share or device time
/// that is not positive and finite, fewer units than models, or more than 64 units (a mask has 64
/// bits).
CorePartition bestStaticPartition(const std::vector<ModelDemand>& demands, uint32_t units);

/// Frames per second a stream split by `demands` could reach on `units` cores if every core
/// served every model with no cost to switch: `units` / the sum of share x device time, shares
/// taken as fractions.
double sharedIdealFramesPerSecond(const std::vector<ModelDemand>& demands, uint32_t units);

/// "0-4", "5", "0-3,8-11": unit indices as ranges.
std::string unitRangesText(const std::vector<uint32_t>& units);

}  // namespace QV::Host
