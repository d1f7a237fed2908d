#pragma once
/// The device handler of one Metis core: a two-stage pipeline of intake (model switch, output
/// tensors, input padding) and delivery on the scheduling thread, and the device run on its own
/// thread.

#include "axelera_buffer_pool.h"
#include "axelera_card_layout.h"
#include "axelera_core_pipeline.h"
#include "axelera_model.h"
#include "axelera_run_watch.h"
#include "axelera_task_identity.h"
#include "axelera_vendor_records.h"

#include "qv_async_task.h"
#include "qv_device_handler_base.h"

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

/// Serves one core of one Metis card. The runtime's scheduling loop hands it one task at a time
/// through `forwardAsync`; the pipeline thread runs it on the core; every task that was handed in
/// is called back exactly once, with its outputs or with its failure text.
///
/// Threads: the scheduling thread (runtime worker: `forwardAsync`, `pipelineStop`,
/// `inferenceLoopCleanup`) and the pipeline thread (`inferenceThreadLoop`). Callbacks run on
/// either.
///
/// The hand-off between the two threads (a padded task waiting for the core, a finished one left
/// for the scheduling thread, the stop marker and the in-flight count) is `AxeleraCorePipeline`'s;
/// see axelera_core_pipeline.h. `forwardAsync` pads its task, hands it over and, before returning,
/// delivers finished tasks until the pipeline thread has taken it; the pipeline thread runs each
/// task and hands it on or delivers it itself. No lock is held while a task is padded, run,
/// de-padded or called back.
class Axelera_DeviceHandler : public QV::DeviceHandlerBase {
  public:
    using TaskPointer = std::shared_ptr<QV::AsyncTask>;

    /// Handler for core `index` of the device type `name`; runs on card `index / 4`. Starts the
    /// pipeline thread. With `runs`, every device run is timed for the runtime's watch over
    /// runs that do not return.
    Axelera_DeviceHandler(const std::string& name, size_t index,
                          std::shared_ptr<AxeleraRunWatch::UnitRuns> runs = nullptr);
    /// Stops the pipeline first if `inferenceLoopCleanup` has not run (a scheduling loop that
    /// ended by an exception).
    ~Axelera_DeviceHandler() override;

    /// Intake of one task: loads its model when it differs from the loaded one (after every
    /// earlier task has been called back), prepares the output tensors, pads the inputs and hands
    /// the task to the pipeline thread. Then delivers finished tasks until the pipeline has taken
    /// it, so it blocks about one device run at saturation. Failures become the task's error
    /// callback; nothing escapes.
    void forwardAsync(std::shared_ptr<QV::AsyncTask> task) override;

    /// Stops the pipeline thread after the last task handed in, joins it and unloads the model.
    /// Blocks until every task in flight has been called back.
    void inferenceLoopCleanup() override;

    /// Waits until no task is in flight, delivering what the pipeline hands over meanwhile, then
    /// releases the model (instance before context).
    void pipelineStop();

    /// Body of the pipeline thread; returns when it meets the stop marker.
    void inferenceThreadLoop();

    /// Runs the loaded instance once on the padded `inputs`, writing into `outputs`. Raises
    /// `QVException` when the library reports failure; `task` names the frame in that message.
    void inference(std::shared_ptr<QV::AsyncTask>& task, QV::BasicTensorVector& inputs,
                   QV::BasicTensorVector& outputs);

    /// Checks the host inputs against the model and replaces each by its padded device tensor.
    /// Raises `QVException` on a mismatch.
    void preprocess(QV::BasicTensorVector& inputs);

    /// Replaces each device output by its de-padded host tensor with the output's quantisation.
    /// Raises `QVException` on a malformed output shape.
    void postprocess(QV::BasicTensorVector& outputs);

    /// Whether a padded task waits for the core now. A snapshot for tests and diagnostics; blocks
    /// only for the pipeline's lock.
    bool taskWaitingForCore();

  private:
    void ensureModelLoaded(const QV::AsyncTask& task);
    void createOutputTensors(QV::AsyncTask& task);
    /// Delivers finished tasks until the pipeline thread has taken the ready task and nothing is
    /// left to deliver.
    void deliverUntilTaken();
    /// One pass of the pipeline thread: runs `task`, hands it over or delivers it, and returns
    /// the task that was ready when the run ended (null when none was).
    TaskPointer runAndHandOn(TaskPointer task);
    /// De-pads the outputs of a finished task and calls it back, or, when `runFailed`, calls it
    /// back with an empty container and its error text; then counts it out.
    void deliver(TaskPointer& task, bool runFailed);
    /// Sets the task's error text to `reason`, calls it back with an empty container and counts
    /// it out when it was counted in.
    void failTask(TaskPointer& task, const char* reason, bool countedIn);
    /// Calls the host's callback once (`QV::callBack`), then empties what the host left of the
    /// task's details.
    static void invokeCallback(QV::AsyncTask& task, QV::RuntimeAgentIf::TensorContainer&& outputs);

    /// The card this core belongs to: `axeleraCardOfUnit(handlerIndex)`.
    size_t deviceIndex;
    /// The model on this core. Loaded and unloaded on the scheduling thread only while nothing is
    /// in flight; read by the pipeline thread only for tasks in flight.
    AxeleraModel model;
    /// Runs `inferenceThreadLoop`; started in the constructor, the one place a pipeline thread is
    /// started, and joined by `inferenceLoopCleanup`.
    std::thread pipelineThread;
    /// The hand-off between this handler's scheduling thread and `pipelineThread`, with the
    /// in-flight count.
    AxeleraCorePipeline pipeline;
    /// Whether `model` was loaded completely. A failed load leaves it false, so the next task of
    /// that model releases what the load left and tries again instead of running half-loaded.
    /// Touched only by the scheduling thread.
    bool modelReady = false;
    /// Device output and padded input buffers of this core, reused from frame to frame: taken
    /// at intake (`createOutputTensors`, `preprocess`); a device output comes back when
    /// `postprocess` has de-padded it, a padded input when it is recycled after its run (one not
    /// recycled is freed with its task). Locks itself; any thread. Freed with the handler.
    AxeleraBufferPool bufferPool;
    /// This unit's runs as the runtime's watch sees them; null when nothing watches. Written by
    /// the pipeline thread only.
    const std::shared_ptr<AxeleraRunWatch::UnitRuns> watchedRuns;
    /// The argument arrays of the device call, refilled for every run and kept for their
    /// capacity, so that a run allocates nothing. Touched only by the pipeline thread.
    std::vector<axrArgument> inputArguments;
    std::vector<axrArgument> outputArguments;
};
