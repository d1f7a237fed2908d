#include "axelera_process_lifecycle.h"

#include "qv_async_runtime_base.h"
#include "qv_plugin_thread.h"

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>

namespace AxeleraProcess {

namespace {

/// One bit per vendor function that has returned at least once in this load of the plug-in.
/// Relaxed: the bit only decides which caller registers; the registration is the C library's.
std::atomic<uint32_t> returnedFunctions{0};

/// Set in a forked child when the parent had a runtime; inherited by its own children. Relaxed:
/// written by the fork handler before the child has a second thread.
std::atomic<bool> inherited{false};

/// The runtime's storage: a place for the runtime's pointer that is built on first use and never
/// destroyed, so that nothing at exit runs in an order this module does not choose (the release
/// is registered as an exit handler of its own), and so that a host's late `cleanupPlugin` (a
/// loader's destructor at exit) still finds a valid pointer. Constant-initialised.
struct RuntimeStorage {
    using Pointer = std::shared_ptr<QV::AsyncRuntimeBase>;

    Pointer& runtime() noexcept { return *std::launder(reinterpret_cast<Pointer*>(bytes)); }

    alignas(Pointer) unsigned char bytes[sizeof(Pointer)];
    /// Whether `bytes` holds the pointer. Written once, by the first `runtimeSlot` (which does
    /// not overlap other calls); relaxed.
    std::atomic<bool> built;
    /// Set once the runtime may no longer be destroyed; it then stays in place for good. Set by
    /// the exit release or a forked child's `cleanupPlugin`, read by `releaseRuntime`; relaxed
    /// (the host contract orders release against other calls).
    std::atomic<bool> abandoned;
};

constinit RuntimeStorage held{};

// Keeps this plug-in mapped for the rest of the process: a runtime left in place has threads
// that run its code, and a host's loader that unloads the plug-in at exit would unmap it under
// them.
void keepLoaded() noexcept {
    Dl_info self{};
    if (::dladdr(reinterpret_cast<void*>(&keepLoaded), &self) != 0 && self.dli_fname != nullptr) {
        (void)::dlopen(self.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
    }
}

void abandon() noexcept {
    if (!held.abandoned.exchange(true, std::memory_order_relaxed)) {
        keepLoaded();
    }
}

// The release of the runtime when the process exits or the plug-in is unloaded. From a host
// thread the runtime is released as `cleanupPlugin` releases it: the frames on the devices are
// called back and every thread is joined, before the vendor library goes. From one of the
// plug-in's threads (a completion callback that ends the process) joining would wait for that
// very thread, and its core's other thread waits for it: the runtime is left in place with its
// threads, which stop for good at their next wait, and the exit waits only for them to get there
// (see qv_plugin_thread.h), so that none uses the library or the plug-in's objects while they
// are destroyed. In a forked child the runtime's threads are the parent's: it is left in place
// too.
void releaseAtExit() {
    if (!held.built.load(std::memory_order_relaxed) ||
        held.abandoned.load(std::memory_order_relaxed) || !held.runtime()) {
        return;
    }
    if (inherited.load(std::memory_order_relaxed)) {
        abandon();
        return;
    }
    if (QV::onPluginThread()) {
        QV::closeGateForExit();
        abandon();
        return;
    }
    held.runtime().reset();
}

// The only work done in a forked child before it goes on: a flag.
void markInheritedInChild() {
    if (held.built.load(std::memory_order_relaxed) && held.runtime()) {
        inherited.store(true, std::memory_order_relaxed);
    }
}

// Registered when the plug-in is loaded; the C library drops it when the plug-in is unloaded.
[[maybe_unused]] const bool forkHandlerRegistered =
    ::pthread_atfork(nullptr, nullptr, &markInheritedInChild) == 0;

}  // namespace

std::shared_ptr<QV::AsyncRuntimeBase>& runtimeSlot() noexcept {
    if (!held.built.load(std::memory_order_relaxed)) {
        new (held.bytes) RuntimeStorage::Pointer();
        held.built.store(true, std::memory_order_relaxed);
        // Instead of a destructor of the slot: registered after the diagnostics singletons were
        // built (see `QV::asyncRuntimeInstance`), so it runs before they are destroyed.
        (void)std::atexit(&releaseAtExit);
    }
    return held.runtime();
}

void releaseRuntime() noexcept {
    if (held.built.load(std::memory_order_relaxed) &&
        !held.abandoned.load(std::memory_order_relaxed)) {
        held.runtime().reset();
    }
}

bool runtimeInherited() noexcept {
    return inherited.load(std::memory_order_relaxed);
}

void refuseInheritedRuntime(const char* entryPoint) {
    if (!runtimeInherited()) {
        return;
    }
    throw std::logic_error(
        std::string(entryPoint) +
        " called in a process forked from one whose Quorvex plug-in had started its runtime: the "
        "runtime's threads stayed in the parent process, so this process cannot use it; fork "
        "before the plug-in's first use, or use the plug-in from the parent");
}

void abandonInheritedRuntime() noexcept {
    if (runtimeInherited()) {
        abandon();
    }
}

void vendorFunctionReturned(uint32_t function) noexcept {
    const uint32_t bit = uint32_t{1} << function;
    if ((returnedFunctions.load(std::memory_order_relaxed) & bit) != 0 ||
        (returnedFunctions.fetch_or(bit, std::memory_order_relaxed) & bit) != 0) {
        return;
    }
    // A registration the C library refuses (out of memory) leaves the earlier ones in place.
    (void)std::atexit(&releaseAtExit);
}

}  // namespace AxeleraProcess
