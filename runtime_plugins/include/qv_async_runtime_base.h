#pragma once
/// The framework's device runtime: the central task queue and one worker per device unit, each
/// running its device handler's scheduling loop.

#include "qv_async_task.h"
#include "qv_export.h"
#include "qv_runtime_agent_if.h"
#include "qv_runtime_device_type.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <vector>

namespace QV {

class DeviceHandlerBase;
class TaskQueue;

/// Base of a concrete device runtime. It turns the device types into running handlers, accepts
/// tasks into its queue and stops everything again. Hosts and plug-in call through the virtual
/// table, so the order of the virtual operations is fixed.
///
/// A derived runtime: returns every device type it serves from `getSupportedDeviceTypes` (with
/// `count` units each); returns from `deviceHandlerCreate(name, index)` a new handler ready to
/// serve, built with exactly that name and index; and calls `initialize` from its constructor
/// once its devices are known. The base destructor stops and collects the workers only after the
/// derived destructor has run, so a derived runtime whose handlers use its own members calls
/// `terminate` in its destructor.
///
/// A task that no unit can ever take (its device name is served by no type, or its mask holds
/// no bit of an existing unit) is not queued: discovery is fixed for the runtime's life, so it
/// would wait for ever. It gets its one callback, with an empty container and an
/// `ErrDeviceNotFound` report in `errorMessage`, from a delivery thread of the runtime's own,
/// started on first need and joined by `terminate` after it has delivered every such task. The
/// same thread calls back, cancelled, the tasks still queued when the runtime is terminated: every
/// task accepted by `forwardAsync` gets exactly one callback.
///
/// Threads: host threads (`forwardAsync` through agents, the exports), the creating thread
/// (`initialize`), the releasing thread (destructor, `terminate`), one worker per device unit
/// and the delivery thread for tasks no unit serves or that were cancelled.
class QV_EXPORT AsyncRuntimeBase {
  public:
    /// The device types of a runtime, in discovery order.
    class QV_EXPORT RuntimeDeviceTypeVector : public std::vector<RuntimeDeviceType> {
      public:
        using std::vector<RuntimeDeviceType>::vector;

        /// A copy of the first record whose `deviceName` equals `deviceName` byte for byte
        /// (`runtimeName` is not compared). Reports `ErrBadParameter` "Unrecognized device type
        /// <name>" when none does (raises `QVException`).
        RuntimeDeviceType find(const std::string& deviceName) const;
    };

    /// An open, unbounded queue and no workers; nothing starts before `initialize`. Reports of
    /// this runtime (tasks no unit serves) begin with `errorPrefix`, so a back end gives them
    /// its own form ("Axelera runtime error: ").
    explicit AsyncRuntimeBase(std::string errorPrefix = std::string());
    AsyncRuntimeBase(const AsyncRuntimeBase&) = delete;
    AsyncRuntimeBase& operator=(const AsyncRuntimeBase&) = delete;

    /// Every device type served, with its unit count.
    virtual RuntimeDeviceTypeVector getSupportedDeviceTypes() const = 0;

    /// The status document of the device type named `deviceName`.
    virtual nlohmann::json getDeviceStatus(const std::string& deviceName) const = 0;

    /// A new, unconfigured `AsyncRuntimeAgent` for `modelPath`, bound to this runtime; the caller
    /// owns it and deletes it before the runtime goes.
    virtual RuntimeAgentIf* asyncAgentInstanceCreate(const std::string& modelPath);

    /// Device control: ignores `request` and answers a JSON null.
    virtual nlohmann::json deviceCtrl(const nlohmann::json& request);

    /// A new handler for unit `index` (0 ... count - 1) of the type named `deviceName`.
    virtual std::shared_ptr<DeviceHandlerBase> deviceHandlerCreate(const std::string& deviceName,
                                                                   uint64_t index) = 0;

    /// `terminate`; the tasks still queued are called back cancelled there.
    virtual ~AsyncRuntimeBase();

    /// Queues `task` and writes its sequence number into `taskId`. Once `initialize` has
    /// published the device types, a task that no unit can take is handed to the delivery thread
    /// instead, which calls it back with the report (never on the calling thread); its `taskId`
    /// is left as it was. On a stopped queue the task is handed there too, and called back
    /// cancelled, unless `terminate` has closed the delivery (the task is then dropped without a
    /// callback, as is a null task). Blocks only for the queue's mutex or the delivery list's;
    /// throws `std::system_error` when the delivery thread cannot be started (the task is
    /// dropped).
    virtual void forwardAsync(std::shared_ptr<AsyncTask> task);

    /// Publishes the device types for the check of `forwardAsync`, then starts one worker per
    /// device unit, in type order and index order (indices restart at 0 for each type), each on
    /// a new thread running its handler's `inferenceLoop`. Called once, before any task arrives.
    /// Throws what `getSupportedDeviceTypes`, `deviceHandlerCreate` or a thread start throws;
    /// the workers already started are then collected by the destructor.
    virtual void initialize();

    /// Stops the queue, waits for every worker to end and drops the handlers. A worker that
    /// ended with an exception is written to the log file as "Worker thread exception: <text>".
    /// Every task still queued is then called back once, on the delivery thread, with an empty
    /// container and an `ErrOperationFailed` report that it was cancelled. Then closes the
    /// delivery: the tasks handed over are called back first, later ones are dropped. Blocks
    /// until every handler's loop and `inferenceLoopCleanup` have returned and the delivery
    /// thread has ended, so every callback of an accepted task has been called by then.
    virtual void terminate();

    /// Whether some unit of the published device types may take `task`: a type whose device
    /// name equals `task.deviceType` byte for byte has a unit k (0 ... count - 1) whose mask bit
    /// (k mod 64) is set in `task.deviceMask`. True for every task before `initialize`.
    bool servable(const AsyncTask& task) const;

    /// Whether unit `index` of the device type named `deviceName` is in rotation: false while its
    /// device keeps failing and other units of its type serve its frames. True for a unit that
    /// does not exist. A snapshot; blocks only for the queue's mutex.
    bool unitInRotation(const std::string& deviceName, int32_t index) const;

  protected:
    /// Every task accepted and not yet taken by a handler (the framework's scheduling queue,
    /// private to it). Unbounded, so producers never wait for room. Producers: agents on host
    /// threads, through `forwardAsync`. Consumers: the workers, each taking its handler's choice
    /// in `inferenceLoop`. `terminate` stops it, which ends every loop, and calls back the tasks
    /// still in it as cancelled. Never null.
    std::unique_ptr<TaskQueue> taskQueue;
    /// One per started handler, in start order; each ends with its handler's loop. Touched only
    /// by `initialize` and `terminate`, which never run at the same time.
    std::vector<std::future<void>> workers;

  private:
    struct Unserved;
    /// Body of the delivery thread: calls back each task handed over, until closed and drained.
    static void deliverUnservedTasks(std::shared_ptr<Unserved> state);
    /// Hands `task` to the delivery thread, starting it on first need, to be called back as
    /// unservable (`unservable`) or as cancelled. False, dropping the task, once the delivery is
    /// closed. Throws `std::system_error` when the thread cannot be started.
    bool deliverWithoutRunning(std::shared_ptr<AsyncTask> task, bool unservable);
    /// Device types, report prefix and delivery thread for tasks no unit serves; shared with that
    /// thread, so it outlives a runtime released from inside one of its callbacks.
    std::shared_ptr<Unserved> unserved;
};

}  // namespace QV
