#pragma once
/// What the host tests' fake plug-in counts, read by the tests through its export
/// `fakePluginState`.

#include <nlohmann/json.hpp>

#include <atomic>
#include <mutex>

/// Counters of the fake plug-in; every field is touched with relaxed order (tests read them after
/// the threads that wrote them have been ordered by the callbacks they waited for).
struct FakePluginState {
    std::atomic<int> agentsAlive{0};
    std::atomic<int> textsAlive{0};
    std::atomic<int> cleanups{0};
    std::atomic<int> runtimesCreated{0};
    std::atomic<int> framesServed{0};
    std::atomic<int> outstanding{0};      // submitted, callback not yet begun
    std::atomic<int> peakOutstanding{0};  // the most `outstanding` has been
    std::mutex mutex;
    nlohmann::json lastDeviceParams;  // guarded by mutex
};

/// Exported by the fake plug-in: its one state object.
extern "C" FakePluginState* fakePluginState();
