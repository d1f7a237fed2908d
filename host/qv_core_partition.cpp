/*
 * Splits a device type's units between models and works out the frame rate a split can carry. Both
 * rate functions put the demands through the same checks and divide each share by the sum of
 * shares, so shares need not add up to one. The partition is built in two passes: core counts are
 * settled first, then unit numbers and masks are handed out from those counts. No state is kept
 * between calls.
 */
#include "qv_core_partition.h"

#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>

namespace QV::Host {
namespace {

void checkDemands(const std::vector<ModelDemand>& demands) {
    if (demands.empty()) {
        throw std::invalid_argument("a partition needs at least one model");
    }
    for (const ModelDemand& demand : demands) {
        // The negated comparisons reject NaN as well as zero and negatives; infinity passes them
        // and needs the isfinite test. Later divisions rely on this.
        if (!(demand.share > 0.0) || !std::isfinite(demand.share) || !(demand.deviceTimeMs > 0.0) ||
            !std::isfinite(demand.deviceTimeMs)) {
            throw std::invalid_argument(
                "every model of a partition needs a positive share and device time");
        }
    }
}

double totalShare(const std::vector<ModelDemand>& demands) {
    return std::accumulate(
        demands.begin(), demands.end(), 0.0,
        [](double sum, const ModelDemand& demand) { return sum + demand.share; });
}

}  // namespace

CorePartition bestStaticPartition(const std::vector<ModelDemand>& demands, uint32_t units) {
    checkDemands(demands);
    if (units < demands.size()) {
        throw std::invalid_argument(std::to_string(demands.size()) + " models need at least as " +
                                    "many units; there are " + std::to_string(units));
    }
    if (units > 64) {
        throw std::invalid_argument("a device mask names at most 64 units; there are " +
                                    std::to_string(units));
    }
    const double shares = totalShare(demands);
    // Frames per millisecond of the whole stream that model `index` alone could carry on `cores`.
    const auto carried = [&](size_t index, uint32_t cores) {
        // Shares 3 and 1 with times of 2 ms and 4 ms weigh 1.5 and 1, so one core each carries
        // about 0.67 and 1 frames per millisecond.
        return cores / (demands[index].share / shares * demands[index].deviceTimeMs);
    };
    std::vector<uint32_t> cores(demands.size(), 1);
    // One unit per model is already given, so counting from there makes the counts add up to
    // exactly `units`. With those demands and 4 units, the first model gets the third unit, the
    // second model the fourth.
    for (uint32_t given = static_cast<uint32_t>(demands.size()); given < units; ++given) {
        size_t neediest = 0;
        for (size_t index = 1; index < demands.size(); ++index) {
            if (carried(index, cores[index]) < carried(neediest, cores[neediest])) {
                neediest = index;
            }
        }
        ++cores[neediest];
    }
    CorePartition partition;
    double limit = std::numeric_limits<double>::infinity();
    uint32_t next = 0;
    for (size_t index = 0; index < demands.size(); ++index) {
        std::vector<uint32_t> assigned;
        uint64_t mask = 0;
        for (uint32_t core = 0; core < cores[index]; ++core, ++next) {
            assigned.push_back(next);
            // `next` runs on across models, so masks never overlap. The 64-unit limit keeps the
            // shift at 63 or below, and the shifted one must be 64 bits wide.
            mask |= uint64_t{1} << next;
        }
        partition.units.push_back(std::move(assigned));
        partition.masks.push_back(mask);
        limit = std::min(limit, carried(index, cores[index]));
    }
    partition.idealFramesPerSecond = limit * 1000.0;
    return partition;
}

double sharedIdealFramesPerSecond(const std::vector<ModelDemand>& demands, uint32_t units) {
    checkDemands(demands);
    const double shares = totalShare(demands);
    double millisecondsPerFrame = 0.0;
    for (const ModelDemand& demand : demands) {
        millisecondsPerFrame += demand.share / shares * demand.deviceTimeMs;
    }
    // For the same demands a frame costs 2.5 ms, so 4 units reach 1600 frames per second, against
    // about 1333 when split two and two.
    return units * 1000.0 / millisecondsPerFrame;
}

std::string unitRangesText(const std::vector<uint32_t>& units) {
    std::string text;
    for (size_t first = 0; first < units.size();) {
        size_t last = first;
        // Only a step of exactly one extends a run, so the input should be ascending: 0, 1, 2, 5
        // gives "0-2,5".
        while (last + 1 < units.size() && units[last + 1] == units[last] + 1) {
            ++last;
        }
        text += (text.empty() ? "" : ",") + std::to_string(units[first]);
        if (last > first) {
            text += "-" + std::to_string(units[last]);
        }
        first = last + 1;
    }
    return text;
}

}  // namespace QV::Host
