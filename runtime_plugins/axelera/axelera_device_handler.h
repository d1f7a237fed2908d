#pragma once
/// The device handler of one Metis core: a two-stage pipeline of intake (model switch, output
/// tensors, input padding) on the scheduling thread and the device run on its own thread.

#include "axelera_buffer_pool.h"
#include "axelera_model.h"

#include "qv_async_task.h"
#include "qv_device_handler_base.h"
#include "qv_limited_queue.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

/// Serves one core of one Metis card. The runtime's scheduling loop hands it one task at a time
/// through `forwardAsync`; the pipeline thread runs it on the core; every task that was handed in
/// is called back exactly once, with its outputs or with its failure text.
///
/// Threads: the scheduling thread (runtime worker: `forwardAsync`, `pipelineStop`,
/// `inferenceLoopCleanup`) and the pipeline thread (`inferenceThreadLoop`). Callbacks run on
/// either.
class Axelera_DeviceHandler : public QV::DeviceHandlerBase {
  public:
    using TaskPointer = std::shared_ptr<QV::AsyncTask>;
    using TaskQueue = QV::LimitedQueue<TaskPointer, QV::FairLock>;

    /// Handler for core `index` of the device type `name`; runs on card `index / 4`. Starts the
    /// pipeline thread.
    Axelera_DeviceHandler(const std::string& name, size_t index);
    /// Requires `inferenceLoopCleanup` to have run (the pipeline thread joined).
    ~Axelera_DeviceHandler() override;

    /// Intake of one task: loads its model when it differs from the loaded one, prepares the
    /// output tensors, pads the inputs and hands the task to the pipeline (blocking while the
    /// previous task still occupies the core), then delivers one finished task if one waits.
    /// Failures become the task's error callback; nothing escapes.
    void forwardAsync(std::shared_ptr<QV::AsyncTask> task) override;

    /// Stops the pipeline thread after the last task handed in, joins it and unloads the model.
    /// Blocks until every task in flight has been called back.
    void inferenceLoopCleanup() override;

    /// Waits until no task is in flight, then releases the model (instance before context).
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

  private:
    void ensureModelLoaded(const QV::AsyncTask& task);
    void createOutputTensors(QV::AsyncTask& task);
    void deliver(TaskPointer& task);
    void deliverOneFinished();
    void failTask(TaskPointer& task, const char* reason, bool countedIn);
    void countIn();
    void countOut();

    /// The card this core belongs to: `handlerIndex` >> 2.
    size_t deviceIndex;
    /// The model on this core. Loaded and unloaded on the scheduling thread only while nothing is
    /// in flight; read by the pipeline thread only for tasks in flight.
    AxeleraModel model;
    std::thread pipelineThread;
    /// The task pending or running on the core, or the stop marker (a null task). Produced by the
    /// scheduling thread, consumed by the pipeline thread.
    TaskQueue intakeQueue{1, false};
    /// A task whose run finished and that waits for delivery. Produced by the pipeline thread;
    /// consumed by whichever thread delivers.
    TaskQueue completionQueue{1, false};
    /// True while `forwardAsync` takes a task in (from counting it in until it is in
    /// `intakeQueue`). Sequentially consistent: the pipeline reads it after placing a finished
    /// task in `completionQueue`, which decides that exactly one thread delivers it.
    std::atomic<bool> intakeBusy{false};
    /// Tasks counted in and not yet delivered. Guarded by `inFlightMutex`.
    int32_t inFlight = 0;
    std::mutex inFlightMutex;
    /// Notified (all) after every change of `inFlight`; `pipelineStop` waits on it.
    std::condition_variable inFlightChanged;
    /// Whether `model` was loaded completely. A failed load leaves it false, so the next task of
    /// that model releases what the load left and tries again instead of running half-loaded.
    /// Touched only by the scheduling thread.
    bool modelReady = false;
    /// Device output and padded input buffers of this core, reused from frame to frame: taken
    /// at intake (`createOutputTensors`, `preprocess`); a device output comes back when
    /// `postprocess` has de-padded it, a padded input when it is recycled after its run (one not
    /// recycled is freed with its task). Locks itself; any thread. Freed with the handler.
    AxeleraBufferPool bufferPool;
};
