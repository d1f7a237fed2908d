/*
 * Decides from a unit's run of failures, weighed against its peers' successes, when it leaves
 * rotation, and lets a single success bring it back.
 */
#include "qv_unit_health.h"

#include <algorithm>

namespace QV {

UnitHealth::Change UnitHealth::failed(Clock::time_point now, uint64_t peerSuccesses,
                                      bool othersInRotation) {
    if (failuresInRow++ == 0) {
        peerSuccessesAtFirstFailure = peerSuccesses;
    }
    if (out) {
        if (probing) {
            probing = false;
            // Only a failed probe lengthens the wait: a back-off b becomes 2b, then 4b, up to
            // `kLongestBackOff`.
            currentBackOff = std::min(2 * currentBackOff, kLongestBackOff);
            backInAt = now + currentBackOff;
        }
        return Change::none;
    }
    // An unchanged peer total means no peer succeeded during this streak, so the unit stays.
    if (failuresInRow < kFailuresToLeave || peerSuccesses == peerSuccessesAtFirstFailure ||
        !othersInRotation) {
        return Change::none;
    }
    out = true;
    probing = false;
    currentBackOff = kFirstBackOff;
    backInAt = now + currentBackOff;
    return Change::leftRotation;
}

UnitHealth::Change UnitHealth::succeeded() {
    failuresInRow = 0;
    if (!out) {
        return Change::none;
    }
    out = false;
    probing = false;
    currentBackOff = Clock::duration(0);
    return Change::backInRotation;
}

}  // namespace QV
