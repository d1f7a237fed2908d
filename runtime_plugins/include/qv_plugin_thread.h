#pragma once
/// The plug-in's own threads (the scheduling loops, the device pipelines, the delivery of unserved
/// frames, the run watch): telling them from the host's, for entry points that must not run on
/// them, and stopping them when a completion callback ends the process.
///
/// A plug-in thread is *inside* the plug-in for its whole life except while it waits for another
/// thread or calls into the host (`AwayFromPlugin`). When a completion callback calls `exit`, the
/// process's teardown destroys the plug-in's objects and then the vendor library while the other
/// plug-in threads still run. So the exit first closes the gate (`closeGateForExit`): from then on
/// a plug-in thread that would come back inside stops for good instead, and the exit waits until
/// no thread is inside. A thread stops for good only where it holds no lock, so that the threads
/// still inside can always get to their next wait.

#include <mutex>

namespace QV {

/// The scope of a plug-in thread's function, first thing in every thread the plug-in starts:
/// names the thread (what a host and a debugger show; at most 15 characters), marks it as a
/// plug-in thread and counts it inside the plug-in until the scope ends. The thread stops for
/// good here when the gate is already closed. Never throws.
class PluginThread {
  public:
    explicit PluginThread(const char* name) noexcept;
    ~PluginThread();
    PluginThread(const PluginThread&) = delete;
    PluginThread& operator=(const PluginThread&) = delete;
};

/// Whether the calling thread is in a `PluginThread` scope. Never blocks, never throws.
bool onPluginThread() noexcept;

/// A plug-in thread's wait for another thread, or its call into the host: the thread is away
/// from the plug-in for the scope (on any other thread, this does nothing). A thread that comes
/// back once the gate is closed stops for good, so the scope must end where the thread holds no
/// lock, or come back early through `comeBack`. Never throws.
class AwayFromPlugin {
  public:
    AwayFromPlugin() noexcept;
    ~AwayFromPlugin();
    AwayFromPlugin(const AwayFromPlugin&) = delete;
    AwayFromPlugin& operator=(const AwayFromPlugin&) = delete;

    /// Comes back inside now, with `lock` held (a condition variable's wait has just returned);
    /// once the gate is closed, releases `lock` and stops for good instead.
    void comeBack(std::unique_lock<std::mutex>& lock) noexcept;

  private:
    bool away;
};

/// Whether the gate is closed: the process is exiting from a plug-in thread. Never blocks, never
/// throws.
bool gateClosedForExit() noexcept;

/// Closes the gate and waits until no plug-in thread but the caller is inside the plug-in. Called
/// once, by the release at exit that runs on a plug-in thread. Never throws.
void closeGateForExit() noexcept;

}  // namespace QV
