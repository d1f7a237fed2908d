#pragma once
/// The device handler of one Metis core: a two-stage pipeline of intake (model switch, output
/// tensors, input padding) and delivery on the scheduling thread, and the device run on its own
/// thread.

#include "axelera_buffer_pool.h"
#include "axelera_model.h"

#include "qv_async_task.h"
#include "qv_device_handler_base.h"

#include <cinttypes>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

/// The printf format that names a task in the trace texts of intake and of the pipeline thread
/// ("job=3, frame=5, task_id=12 "); its arguments are the task's `job` and `frame` (int32_t) and
/// `taskId` (uint64_t).
#define AXELERA_TASK_TRACE_FORMAT "job=%d, frame=%d, task_id=%" PRIu64 " "

/// Serves one core of one Metis card. The runtime's scheduling loop hands it one task at a time
/// through `forwardAsync`; the pipeline thread runs it on the core; every task that was handed in
/// is called back exactly once, with its outputs or with its failure text.
///
/// Threads: the scheduling thread (runtime worker: `forwardAsync`, `pipelineStop`,
/// `inferenceLoopCleanup`) and the pipeline thread (`inferenceThreadLoop`). Callbacks run on
/// either.
///
/// Hand-off protocol. Three slots and the in-flight count, all guarded by `pipelineMutex`; each
/// thread waits on a condition of its own, notified (one waiter: that thread) only by changes
/// it waits for:
/// - `readyTask`: a padded task waiting for the core. Produced only by the scheduling thread
///   (`forwardAsync`, which finds it empty), consumed only by the pipeline thread.
/// - `finishedTask`: a task whose run ended while `readyTask` was full. Produced only by the
///   pipeline thread, in the same step in which it takes `readyTask`; consumed (delivered) by the
///   scheduling thread, which is then waiting inside `forwardAsync` for that very step.
/// - `stopMarker`: set once by `inferenceLoopCleanup` after the last task; the pipeline thread
///   ends when it finds it with `readyTask` empty.
///
/// When a run ends, the pipeline thread takes `readyTask` (if one waits) at once and starts it,
/// handing the finished task to the scheduling thread: no other thread has to wake for the core
/// to go on. With nothing ready it delivers the finished task itself, then waits for
/// `readyTask` or `stopMarker`. `forwardAsync` pads its task, puts it into `readyTask` and, before
/// returning, delivers `finishedTask` whenever one appears, until `readyTask` has been taken and
/// nothing is left to deliver; so the scheduling loop chooses the core's next task only once the
/// core has room for it, from the queue as it is then. At that moment the core holds at most the
/// task on the device and one the pipeline thread is delivering; it never holds more than one
/// running, one ready and one finished task.
///
/// Who waits for what: the pipeline thread on `pipelineWake` for `readyTask` or `stopMarker`
/// (woken by `forwardAsync` and `inferenceLoopCleanup`); the scheduling thread on
/// `schedulerWake` for `readyTask` to be taken, `finishedTask` to appear or `inFlight` to reach 0
/// (woken by the pipeline thread; raising `inFlight` or lowering it to other values wakes
/// nobody). No lock is held while a task is padded, run, de-padded or called back.
class Axelera_DeviceHandler : public QV::DeviceHandlerBase {
  public:
    using TaskPointer = std::shared_ptr<QV::AsyncTask>;

    /// Handler for core `index` of the device type `name`; runs on card `index / 4`. Starts the
    /// pipeline thread.
    Axelera_DeviceHandler(const std::string& name, size_t index);
    /// Stops the pipeline first if `inferenceLoopCleanup` has not run (a scheduling loop that
    /// ended by an exception).
    ~Axelera_DeviceHandler() override;

    /// Intake of one task: loads its model when it differs from the loaded one (after every
    /// earlier task has been called back), prepares the output tensors, pads the inputs and puts
    /// the task in `readyTask`. Then delivers finished tasks until the pipeline has taken it, so
    /// it blocks about one device run at saturation. Failures become the task's error callback;
    /// nothing escapes.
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

    /// Whether a padded task waits in `readyTask` now. A snapshot for tests and diagnostics;
    /// blocks only for `pipelineMutex`.
    bool taskWaitingForCore();

  private:
    void ensureModelLoaded(const QV::AsyncTask& task);
    void createOutputTensors(QV::AsyncTask& task);
    /// Puts `task` (moved from) into the empty `readyTask` and wakes the pipeline thread.
    void handOver(TaskPointer& task);
    /// Delivers `finishedTask` whenever one appears, as long as `pending()` (called under
    /// `pipelineMutex`) holds or something is left to deliver. Scheduling thread only.
    template <typename Pending>
    void deliverFinishedWhile(Pending pending);
    /// Delivers finished tasks until `readyTask` is empty and nothing is left to deliver.
    void deliverUntilTaken();
    /// Takes the padded task waiting for the core, waiting for one; null once the stop marker is
    /// reached. Pipeline thread only.
    TaskPointer awaitReadyTask();
    /// One pass of the pipeline thread: runs `task`, hands it over or delivers it, and returns
    /// the task that was ready when the run ended (null when none was).
    TaskPointer runAndHandOn(TaskPointer task);
    /// De-pads the outputs of a finished task and calls it back, or, when `runFailed`, calls it
    /// back with an empty container and its error text; then counts it out.
    void deliver(TaskPointer& task, bool runFailed);
    /// Sets the task's error text to `reason`, calls it back with an empty container and counts
    /// it out when it was counted in.
    void failTask(TaskPointer& task, const char* reason, bool countedIn);
    /// Calls the host's callback once; whatever it throws is logged and goes no further.
    static void invokeCallback(QV::AsyncTask& task, QV::RuntimeAgentIf::TensorContainer&& outputs);
    /// Writes "Callback exception: <text>" to the log file; a log that cannot be written is
    /// passed over.
    static void logCallbackException(const char* text) noexcept;
    void countIn();
    void countOut();

    /// The card this core belongs to: `handlerIndex` >> 2.
    size_t deviceIndex;
    /// The model on this core. Loaded and unloaded on the scheduling thread only while nothing is
    /// in flight; read by the pipeline thread only for tasks in flight.
    AxeleraModel model;
    /// Runs `inferenceThreadLoop`; started in the constructor, the one place a pipeline thread is
    /// started, and joined by `inferenceLoopCleanup`.
    std::thread pipelineThread;
    /// Guards `readyTask`, `finishedTask`, `finishedRunFailed`, `stopMarker` and `inFlight`.
    /// Never held together with another lock of the system, nor while calling out.
    std::mutex pipelineMutex;
    /// The pipeline thread waits on this for `readyTask` or `stopMarker`; notified after
    /// `pipelineMutex` is released, when either is set.
    std::condition_variable pipelineWake;
    /// The scheduling thread waits on this; notified after `pipelineMutex` is released, when
    /// `readyTask` is taken (with `finishedTask` set or not) and when `inFlight` reaches 0.
    std::condition_variable schedulerWake;
    /// The padded task waiting for the core (see the hand-off protocol above).
    TaskPointer readyTask;
    /// A task whose run ended, left for the scheduling thread to deliver.
    TaskPointer finishedTask;
    /// Whether the run of `finishedTask` failed (its error text is then in its `info`).
    bool finishedRunFailed = false;
    /// Set once, after the last task, by `inferenceLoopCleanup`.
    bool stopMarker = false;
    /// Tasks counted in and not yet called back.
    int32_t inFlight = 0;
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
