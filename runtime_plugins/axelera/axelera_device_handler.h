#pragma once
/// The device handler of one Metis core: takes the scheduling loop's tasks in, hands them to the
/// core (`AxeleraCore`, axelera_core.h) and delivers them back to the host.

#include "axelera_core.h"
#include "axelera_run_watch.h"

#include "qv_async_task.h"
#include "qv_device_handler_base.h"
#include "qv_runtime_agent_if.h"

#include <cstddef>
#include <memory>
#include <string>

/// Serves one core of one Metis card. The runtime's scheduling loop hands it one task at a time
/// through `forwardAsync`; its core runs it; every task that was handed in is called back exactly
/// once, with its outputs or with its failure text.
///
/// The stages of one task and the thread that runs each:
/// 1. Intake, on the scheduling thread (the runtime worker), in `forwardAsync`: the model switch
///    when the task's model is not the one loaded (`ensureModelLoaded`, after every earlier task
///    has been called back), the device outputs (`AxeleraCore::createOutputTensors`), the padded
///    inputs (`AxeleraCore::preprocess`) and the hand-over to the core's pipeline thread.
/// 2. Run, on the core's pipeline thread: `AxeleraCore::inference`, the device call. The next
///    ready task starts on that thread as soon as a run ends.
/// 3. Delivery, `deliver`, on the thread that holds the finished task: the pipeline thread when no
///    task waited behind it, else the scheduling thread, which delivers finished tasks before
///    `forwardAsync` returns, until the core has taken the task it handed over. It de-pads the
///    outputs (`AxeleraCore::postprocess`), calls the host back (`invokeCallback`) and counts the
///    task out.
/// `inferenceLoopCleanup` and the model switch (`pipelineStop`) run on the scheduling thread and
/// deliver until nothing is in flight. The hand-off between the two threads is the core's
/// `AxeleraCorePipeline` (axelera_core_pipeline.h). No lock is held while a task is padded, run,
/// de-padded or called back.
class Axelera_DeviceHandler : public QV::DeviceHandlerBase {
  public:
    using TaskPointer = std::shared_ptr<QV::AsyncTask>;

    /// Handler for core `index` of the device type `name`; runs on card `index / 4`. Starts the
    /// core's pipeline thread. With `runs`, every device run is timed for the runtime's watch over
    /// runs that do not return.
    Axelera_DeviceHandler(const std::string& name, size_t index,
                          std::shared_ptr<AxeleraRunWatch::UnitRuns> runs = nullptr);
    /// Stops the pipeline first if `inferenceLoopCleanup` has not run (a scheduling loop that
    /// ended by an exception).
    ~Axelera_DeviceHandler() override;

    /// Intake of one task: loads its model when it differs from the loaded one (after every
    /// earlier task has been called back), prepares the output tensors, pads the inputs and hands
    /// the task to the core. Then delivers finished tasks until the core has taken it, so it
    /// blocks about one device run at saturation. Failures become the task's error callback;
    /// nothing escapes.
    void forwardAsync(std::shared_ptr<QV::AsyncTask> task) override;

    /// Stops the core's pipeline thread after the last task handed in, joins it and unloads the
    /// model. Blocks until every task in flight has been called back.
    void inferenceLoopCleanup() override;

    /// Waits until no task is in flight, delivering what the core hands over meanwhile, then
    /// releases the model (instance before context).
    void pipelineStop();

    /// Whether a padded task waits for the core now. A snapshot for tests and diagnostics; blocks
    /// only for the hand-off's lock.
    bool taskWaitingForCore();

  private:
    // The core's pipeline thread delivers through `deliver` and reports each run's outcome
    // (`reportDeviceOutcome`).
    friend class AxeleraCore;

    void ensureModelLoaded(const QV::AsyncTask& task);
    /// De-pads the outputs of a finished task and calls it back, or, when `runFailed`, calls it
    /// back with an empty container and its error text; then counts it out. Either thread.
    void deliver(TaskPointer& task, bool runFailed);
    /// Sets the task's error text to `reason`, calls it back with an empty container and counts
    /// it out when it was counted in.
    void failTask(TaskPointer& task, const char* reason, bool countedIn);
    /// Calls the host's callback once (`QV::callBack`), then empties what the host left of the
    /// task's details.
    static void invokeCallback(QV::AsyncTask& task, QV::RuntimeAgentIf::TensorContainer&& outputs);

    /// The core this handler serves: its model, buffers, pipeline thread and runs. Its thread is
    /// started in the constructor and joined by `inferenceLoopCleanup` (or the destructor).
    AxeleraCore core;
};
