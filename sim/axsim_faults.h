#pragma once
// Injected faults of a model or a card: an instance that fails to load, runs that fail with a
// given status and text, and runs that do not return until a file appears.

#include "axruntime.h"
#include "axsim_json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace axsim {

/// One rule that makes a run fail; every condition given must hold.
struct RunFault {
    std::uint64_t every = 0;  ///< fail runs every, 2*every, ... of an instance; 0: any run
    int firstByte = -1;       ///< fail when the first byte of input 0 is this; -1: any byte
    std::int32_t status = AXR_STATUS_DEVICE_FAULT;  ///< non-zero status of the run
    std::string error = "simulated device fault";   ///< text of axr_last_error_string afterwards
};

/// One rule that makes a run wait, as a hung device would, until a file exists; the run then goes
/// on as any other. Every condition given must hold.
struct RunStall {
    std::uint64_t every = 0;  ///< stall runs every, 2*every, ... of an instance; 0: any run
    int firstByte = -1;       ///< stall when the first byte of input 0 is this; -1: any byte
    std::string untilFile;    ///< the run returns once something exists at this path
};

/// The faults injected into a model's or a card's instances.
struct FaultSpec {
    std::optional<std::string> loadInstanceError;  ///< instance load fails with this text
    std::vector<RunFault> runFaults;               ///< checked in order; the first match wins
    std::vector<RunStall> runStalls;               ///< checked in order; the first match wins

    /// The first rule matching run number `runNumber` (counted from 1 per instance) whose input 0
    /// begins with `firstByte` (none for a model without input data); null when none matches.
    const RunFault* matchRun(std::uint64_t runNumber, std::optional<std::uint8_t> firstByte) const;
    /// The first stall rule matching the run as `matchRun` matches; null when none does.
    const RunStall* matchStall(std::uint64_t runNumber,
                               std::optional<std::uint8_t> firstByte) const;
};

/// Reads a "faults" object; throws SimError on a malformed one.
FaultSpec parseFaults(const JsonField& field);

}  // namespace axsim
