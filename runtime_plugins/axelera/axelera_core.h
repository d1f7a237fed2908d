#pragma once
/// One Metis core as the back end drives it: the model instance loaded on it, the buffers its
/// frames use, its pipeline thread and its device run.

#include "axelera_buffer_pool.h"
#include "axelera_core_pipeline.h"
#include "axelera_model.h"
#include "axelera_run_watch.h"
#include "axelera_vendor_records.h"

#include "qv_async_task.h"
#include "qv_tensor.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

class Axelera_DeviceHandler;

/// One core of one Metis card, owned by the handler that serves it (`Axelera_DeviceHandler`),
/// which takes tasks in and delivers them; the core does the work in between. It owns the model
/// instance on the core, the buffers of its frames, the hand-off to its pipeline thread
/// (`AxeleraCorePipeline`, axelera_core_pipeline.h), that thread and the device call. The
/// handler's class comment says which thread runs which stage.
///
/// Threads: the handler's scheduling thread (the model, `createOutputTensors`, `preprocess`, the
/// hand-off's scheduling side, `start`, `stop`) and the pipeline thread (the runs); either may
/// call `postprocess` and `countOut` for the task it delivers. The pipeline thread delivers
/// through the handler (`Axelera_DeviceHandler::deliver`) and tells it each run's outcome.
class AxeleraCore {
  public:
    using TaskPointer = std::shared_ptr<QV::AsyncTask>;

    /// Core of unit `index`, on card `axeleraCardOfUnit(index)`, served by `handler`, which must
    /// outlive the pipeline thread. With `runs`, every device run is timed for the runtime's watch
    /// over runs that do not return. Loads nothing and starts no thread.
    AxeleraCore(Axelera_DeviceHandler& handler, size_t index,
                std::shared_ptr<AxeleraRunWatch::UnitRuns> runs);
    /// Releases the model (instance before context) and the buffers. The pipeline thread must
    /// have been stopped (`stop`); the handler's destructor sees to it.
    ~AxeleraCore() = default;
    AxeleraCore(const AxeleraCore&) = delete;
    AxeleraCore& operator=(const AxeleraCore&) = delete;

    // --- the pipeline thread's life, scheduling thread ---

    /// Starts the pipeline thread: the one place it is started.
    void start();
    /// Sets the stop marker after the last task handed in and joins the pipeline thread, which
    /// runs every task handed in before it ends. Blocks until then; joins nothing when the thread
    /// was never started or is joined already.
    void stop();
    /// Whether the pipeline thread was started and not yet joined.
    bool running() const { return pipelineThread.joinable(); }

    // --- the model, scheduling thread, only while no task is in flight ---

    /// Loads the compiled model at `modelPath` onto this core's card (`AxeleraModel::
    /// loadModelInstance`). Raises `QVException`; a failed load leaves the model not ready, its
    /// remains held until `unloadModel`.
    void loadModel(const std::string& modelPath);
    /// Releases the model (instance before context). Never throws.
    void unloadModel() noexcept;
    /// Whether the last load completed and nothing has been unloaded since.
    bool modelReady() const { return ready; }
    /// Whether the core holds any library handle of a model, a failed load's remains included.
    bool holdsModel() const { return model.context != nullptr || model.instance != nullptr; }
    /// The card this core belongs to.
    size_t card() const { return deviceIndex; }

    // --- the stages of one task ---

    /// Gives `task` one device output per model output from the core's buffers, replacing what
    /// its outputs held. Scheduling thread. Throws `std::bad_alloc`.
    void createOutputTensors(QV::AsyncTask& task);
    /// Checks the host inputs against the model and replaces each by its padded device tensor.
    /// Scheduling thread. Raises `QVException` on a mismatch.
    void preprocess(QV::BasicTensorVector& inputs);
    /// Runs the loaded instance once on the padded `inputs`, writing into `outputs`. Pipeline
    /// thread. Raises `QVException` when the library reports failure; `task` names the frame in
    /// that message.
    void inference(TaskPointer& task, QV::BasicTensorVector& inputs,
                   QV::BasicTensorVector& outputs);
    /// Replaces each device output by its de-padded host tensor with the output's quantisation;
    /// the device buffers go back to the core's buffers. Either thread, for the task it
    /// delivers. Raises `QVException` on a malformed output shape.
    void postprocess(QV::BasicTensorVector& outputs);

    // --- the hand-off, scheduling thread (see axelera_core_pipeline.h) ---

    /// Counts a task in before it is prepared.
    void countIn() { pipeline.countIn(); }
    /// Hands the padded `task` (moved from) to the pipeline thread; the last one handed over has
    /// been taken.
    void handOver(TaskPointer& task) { pipeline.handOver(task); }
    /// Delivers finished tasks (through the handler) until the pipeline thread has taken the task
    /// handed over and nothing is left to deliver. Blocks about one device run at saturation.
    void deliverUntilTaken();
    /// Delivers finished tasks (through the handler) until no task is in flight.
    void deliverUntilDrained();
    /// Whether a padded task waits for the core now. A snapshot; blocks only for the hand-off's
    /// lock.
    bool taskWaiting() { return pipeline.taskWaiting(); }

    /// Counts a called-back task out. Either thread.
    void countOut() { pipeline.countOut(); }

    /// Records the message `name`, which names the calling thread's track in a trace, with this
    /// core's unit, card and core on the card. Either thread.
    void traceUnit(const char* name) const;

  private:
    /// Body of the pipeline thread; returns when it meets the stop marker.
    void inferenceThreadLoop();
    /// One pass of the pipeline thread: runs `task`, hands it over or delivers it, and returns
    /// the task that was ready when the run ended (null when none was).
    TaskPointer runAndHandOn(TaskPointer task);
    /// Delivers this core's finished tasks and hears each run's outcome.
    Axelera_DeviceHandler& handler;
    /// The unit this core is within the device type.
    const int32_t unit;
    /// The card this core belongs to: `axeleraCardOfUnit(unit)`.
    const size_t deviceIndex;
    /// The model on this core. Loaded and unloaded on the scheduling thread only while nothing is
    /// in flight; read by the pipeline thread only for tasks in flight.
    AxeleraModel model;
    /// Whether `model` was loaded completely. A failed load leaves it false, so the next task of
    /// that model releases what the load left and tries again instead of running half-loaded.
    /// Touched only by the scheduling thread.
    bool ready = false;
    /// Device output and padded input buffers, reused from frame to frame: taken at intake
    /// (`createOutputTensors`, `preprocess`); a device output comes back when `postprocess` has
    /// de-padded it, a padded input when its run has ended (one not recycled is freed with its
    /// task). Locks itself; any thread.
    AxeleraBufferPool bufferPool;
    /// This unit's runs as the runtime's watch sees them; null when nothing watches. Written by
    /// the pipeline thread only.
    const std::shared_ptr<AxeleraRunWatch::UnitRuns> watchedRuns;
    /// The argument arrays of the device call, refilled for every run and kept for their
    /// capacity, so that a run allocates nothing. Touched only by the pipeline thread.
    std::vector<axrArgument> inputArguments;
    std::vector<axrArgument> outputArguments;
    /// The hand-off between the scheduling thread and `pipelineThread`, with the in-flight count.
    AxeleraCorePipeline pipeline;
    /// Runs `inferenceThreadLoop`; started by `start`, joined by `stop`.
    std::thread pipelineThread;
};
