#pragma once
/// How the plug-in's process-wide runtime lives with the host's process: where it is kept, its
/// release when the process exits (before the vendor library it uses is torn down, and without
/// waiting for the exiting thread when a completion callback ends the process), the refusal of a
/// runtime that a forked child inherited. (The plug-in's threads stop for that exit at the gate
/// of qv_plugin_thread.h.)

#include <cstdint>
#include <memory>

namespace QV {
class AsyncRuntimeBase;
}

namespace AxeleraProcess {

/// The process-wide runtime behind `QV::asyncRuntimeInstance`, empty until the first entry point
/// that needs it. The first call also registers the runtime's release at exit (and at unload),
/// so it comes after the diagnostics singletons are built. No lock: creation and release do not
/// overlap other calls (host contract).
std::shared_ptr<QV::AsyncRuntimeBase>& runtimeSlot() noexcept;

/// Releases the runtime, destroying it when this held the last reference (which waits for its
/// threads). Does nothing to a runtime that was left in place for good (see
/// `abandonInheritedRuntime` and the release at exit from a plug-in thread).
void releaseRuntime() noexcept;

/// Whether this process is a child forked while the plug-in had a runtime (or from such a
/// child). That runtime's threads stayed in the parent: nothing asked of it would be answered,
/// and destroying it would wait for them for ever. Never blocks, never throws.
bool runtimeInherited() noexcept;

/// Raises `std::logic_error`, naming `entryPoint`, in a process where `runtimeInherited` holds;
/// returns otherwise. Never blocks.
void refuseInheritedRuntime(const char* entryPoint);

/// Lets go of an inherited runtime without destroying it (its threads, locks and waiters are the
/// parent's), so that neither `cleanupPlugin` nor the process's exit waits for it. Does nothing
/// in other processes. Never blocks, never throws.
void abandonInheritedRuntime() noexcept;

/// Tells that the vendor library function with index `function` (in `AXR_FUNCTIONS` order) has
/// returned. The first time for each function in this load of the plug-in, the runtime's exit
/// release is registered once more, on top of the process's exit handlers, so that it runs
/// before whatever the library registered during that call (its own objects, built on first use,
/// are destroyed at exit in the reverse order of their registration). Never blocks, never throws.
void vendorFunctionReturned(uint32_t function) noexcept;

}  // namespace AxeleraProcess
