#pragma once
/// Whether a unit is in rotation: a unit whose device keeps failing while other units of its
/// device type succeed stays out for a back-off time, then probes with one frame.

#include <chrono>
#include <cstdint>

namespace QV {

/// The rotation state of one unit, and the rule that changes it. Not thread-safe: the runtime
/// queue keeps one per unit under its mutex.
///
/// The rule: a unit leaves rotation once `kFailuresToLeave` frames in a row have failed on its
/// device while some other unit of its device type succeeded with a frame, and some other unit
/// of its type is in rotation (the last one never leaves). Failures that follow the frames (the
/// same inputs fail on every unit) bring no other unit a success, so they take no unit out. Out
/// of rotation, a unit takes only frames that no unit in rotation may take; once its back-off
/// has passed it takes one frame as a unit in rotation, its probe. A success (the probe's, or
/// one of the frames it held when it left) brings it back; a failed probe doubles the back-off,
/// from `kFirstBackOff` up to `kLongestBackOff`.
class UnitHealth {
  public:
    using Clock = std::chrono::steady_clock;

    /// Failed frames in a row that take a unit out of rotation.
    static constexpr uint32_t kFailuresToLeave = 3;
    static constexpr Clock::duration kFirstBackOff = std::chrono::seconds(1);
    static constexpr Clock::duration kLongestBackOff = std::chrono::seconds(32);

    /// What a reported outcome changed.
    enum class Change { none, leftRotation, backInRotation };

    /// A frame's device work failed on this unit at `now`. `peerSuccesses` counts the frames
    /// other units of its type have succeeded with so far; `othersInRotation` tells whether some
    /// other unit of its type is in rotation now.
    Change failed(Clock::time_point now, uint64_t peerSuccesses, bool othersInRotation);

    /// A frame succeeded on this unit.
    Change succeeded();

    /// Whether the unit is in rotation.
    bool inRotation() const { return !out; }

    /// Whether the unit may take a frame at `now` as a unit in rotation does: it is in rotation,
    /// or its back-off has passed and no probe of it is under way.
    bool takesAsInRotation(Clock::time_point now) const {
        return !out || (!probing && now >= backInAt);
    }

    /// The unit took a frame at `now`: out of rotation with its back-off passed, that frame is
    /// its probe.
    void tookFrame(Clock::time_point now) {
        if (out && !probing && now >= backInAt) {
            probing = true;
        }
    }

    /// Whether anything differs from a unit in rotation without failures.
    bool troubled() const { return out || failuresInRow != 0; }

    /// How long the unit stays out after its last failure, while out.
    Clock::duration backOff() const { return currentBackOff; }

  private:
    uint32_t failuresInRow = 0;
    /// `peerSuccesses` at the first failure of the present row.
    uint64_t peerSuccessesAtFirstFailure = 0;
    bool out = false;
    /// Out, and its probe frame is under way.
    bool probing = false;
    Clock::time_point backInAt{};
    Clock::duration currentBackOff{0};
};

}  // namespace QV
