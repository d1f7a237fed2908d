#include "qv_plugin_thread.h"

#include <pthread.h>

#include <atomic>
#include <cstdint>

namespace QV {

namespace {

/// What a plug-in thread's key holds: which side of the gate the thread is on.
enum class Side : char { inside, away };
const Side insideMark = Side::inside;
const Side awayMark = Side::away;

// A key of the threads library rather than a `thread_local`: the plug-in is opened with dlopen,
// and LeakSanitizer's thread scan (clang 14) crashes on the dynamic thread-local block of such a
// module. The key is made once per load of the plug-in and deleted at unload, so that loading
// it again and again does not use up the process's keys.
class PluginThreadKey {
  public:
    PluginThreadKey() : made(pthread_key_create(&key, nullptr) == 0) {}
    ~PluginThreadKey() {
        if (made) {
            pthread_key_delete(key);
        }
    }
    PluginThreadKey(const PluginThreadKey&) = delete;
    PluginThreadKey& operator=(const PluginThreadKey&) = delete;

    // Without a key (the process has used up its keys) no thread counts as the plug-in's, and
    // the entry points behave as they would without the check.
    void set(const Side* side) const noexcept {
        if (made) {
            pthread_setspecific(key, side);
        }
    }
    const Side* get() const noexcept {
        return made ? static_cast<const Side*>(pthread_getspecific(key)) : nullptr;
    }

  private:
    pthread_key_t key{};
    bool made;
};

// Built at load, before any plug-in thread can exist or ask.
const PluginThreadKey pluginThreadKey;

/// Gate state: the count of plug-in threads inside, and this bit once the gate is closed.
constexpr uint32_t kGateClosed = uint32_t{1} << 31;

/// Changed only by read-modify-writes, which follow one order whatever their memory order: a
/// thread either counts itself in before the close (and the close waits for it to leave) or
/// finds the gate closed. Waited on only by the closing thread. Trivially destructible, so it
/// stays valid for the threads stopped for good while the process's objects are destroyed.
constinit std::atomic<uint32_t> gate{0};

[[noreturn]] void stopForGood() noexcept {
    // Nothing ever changes this word: the wait ends only with the process.
    static constinit std::atomic<uint32_t> never{0};
    for (;;) {
        never.wait(0, std::memory_order_relaxed);
    }
}

void leave() noexcept {
    // Release: what the thread did inside comes before the exit that waits for it.
    if (gate.fetch_sub(1, std::memory_order_release) - 1 == kGateClosed) {
        gate.notify_all();
    }
}

// Counts the calling thread inside; false (and not counted) once the gate is closed.
bool enter() noexcept {
    if ((gate.fetch_add(1, std::memory_order_acquire) & kGateClosed) != 0) {
        leave();
        return false;
    }
    return true;
}

}  // namespace

PluginThread::PluginThread(const char* name) noexcept {
    pthread_setname_np(pthread_self(), name);
    if (!enter()) {
        stopForGood();
    }
    pluginThreadKey.set(&insideMark);
}

PluginThread::~PluginThread() {
    const Side* side = pluginThreadKey.get();
    pluginThreadKey.set(nullptr);
    if (side == &insideMark) {
        leave();
    }
}

bool onPluginThread() noexcept {
    return pluginThreadKey.get() != nullptr;
}

AwayFromPlugin::AwayFromPlugin() noexcept : away(pluginThreadKey.get() == &insideMark) {
    if (away) {
        pluginThreadKey.set(&awayMark);
        leave();
    }
}

AwayFromPlugin::~AwayFromPlugin() {
    if (away) {
        if (!enter()) {
            stopForGood();
        }
        pluginThreadKey.set(&insideMark);
    }
}

void AwayFromPlugin::comeBack(std::unique_lock<std::mutex>& lock) noexcept {
    if (!away) {
        return;
    }
    away = false;
    if (!enter()) {
        lock.unlock();
        stopForGood();
    }
    pluginThreadKey.set(&insideMark);
}

bool gateClosedForExit() noexcept {
    return (gate.load(std::memory_order_acquire) & kGateClosed) != 0;
}

void closeGateForExit() noexcept {
    // The caller is normally away (in a completion callback); if it is inside, it does not wait
    // for itself.
    if (pluginThreadKey.get() == &insideMark) {
        pluginThreadKey.set(&awayMark);
        leave();
    }
    uint32_t state = gate.fetch_or(kGateClosed, std::memory_order_acq_rel) | kGateClosed;
    while (state != kGateClosed) {
        gate.wait(state, std::memory_order_acquire);
        state = gate.load(std::memory_order_acquire);
    }
}

}  // namespace QV
