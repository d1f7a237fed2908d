#include "qv_frame_runner.h"

#include "qv_frame_tally.h"
#include "qv_frame_window.h"
#include "qv_process_cpu_time.h"
#include "qv_runtime_agent_if.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <typeinfo>

namespace QV::Host {
namespace {

using Clock = FrameTally::Clock;

/// The longest a waiting thread sleeps before it looks again whether the run ends; also the
/// least time between two progress calls.
constexpr auto kPollInterval = std::chrono::milliseconds(100);

void checkSettings(const FrameRunSettings& settings) {
    if (settings.threads == 0 || settings.inputs.empty() || settings.inputShapes.empty()) {
        throw std::invalid_argument("a run needs at least one thread and one frame input");
    }
    if (settings.frames == 0 && !(settings.durationSeconds > 0.0)) {
        throw std::invalid_argument("a run needs a frame count or a duration");
    }
    if (settings.warmupFrames > 0 && settings.warmupSeconds > 0.0) {
        throw std::invalid_argument("a warm-up is either frames or seconds");
    }
    if (!settings.expectedOutputs.empty() &&
        settings.expectedOutputs.size() != settings.inputs.size()) {
        throw std::invalid_argument("expected outputs are needed for every frame input");
    }
    checkFrameInputs(settings.inputShapes, settings.inputs);
}

Clock::duration toDuration(double seconds) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

class FrameRun;

/// What a frame's callback reaches. Every callback holds it, so that one arriving after the run
/// has given up on it (a stall) still finds it alive; it holds nothing of the caller's.
struct CallbackShared {
    CallbackShared(const FrameRunSettings& settings, Clock::time_point start, FrameRun& frameRun)
        : tally(settings.expectedOutputs, settings.frames, settings.threads, start),
          inputs(settings.inputs),
          run(&frameRun) {
        for (unsigned thread = 0; thread < settings.threads; ++thread) {
            windows.push_back(settings.inFlightPerThread > 0
                                  ? std::make_unique<FrameWindow>(
                                        static_cast<std::ptrdiff_t>(settings.inFlightPerThread))
                                  : nullptr);
        }
    }

    FrameTally tally;
    /// One per sending thread, none without a limit; fixed after start.
    std::vector<std::unique_ptr<FrameWindow>> windows;
    /// The frames' bytes, which external input tensors point into; fixed after start.
    const std::vector<FrameInputs> inputs;
    /// Sends a sender's next frame from a callback, while that sender's window hands off. A
    /// callback arriving after the run cannot reach it: a window hands off only while its sender
    /// waits in `handOffWhileFull`, which returns only once no callback is sending, and the run
    /// joins its senders before it returns (and then clears this).
    FrameRun* run;
};

/// A frame a sender has claimed: its index over the run (warm-up included), whether it belongs
/// to the warm-up, and, when it does not, its slot among the measured frames.
struct ClaimedFrame {
    uint64_t index = 0;
    bool warm = false;
    uint64_t slot = 0;

    /// The input the frame sends: measured frame k uses input k, whatever the warm-up was.
    size_t inputIndex(size_t inputCount) const {
        return static_cast<size_t>((warm ? index : slot) % inputCount);
    }
};

/// One call of `runFrames`, read top to bottom in `run`: the sending threads start; each claims
/// a frame (warm-up or measured), waits until it is due (a fixed rate), takes room in its window
/// and sends it, and once the measurement runs at full speed leaves its next frames to the
/// callbacks of its frames while its window is full. Each frame's callback counts it in the
/// tally and gives its room back. The calling thread waits until every sender has ended and
/// every frame sent is back, or until the run stalls, then stops and joins the senders and
/// writes the report. The senders end on the frame count, the duration, `stop`, or a failed
/// submission (rethrown at the end).
class FrameRun {
  public:
    FrameRun(RuntimeAgentIf& agent, const FrameRunSettings& settings,
             const std::atomic<bool>& stop);

    FrameRun(const FrameRun&) = delete;
    FrameRun& operator=(const FrameRun&) = delete;

    /// Runs the frames and returns the report; throws the first submission failure.
    FrameRunReport run(const ProgressFunction& progress);

  private:
    // The steps of `run`, in order.
    void startSenders();
    /// True when the run stalled.
    bool awaitLastCallback(const ProgressFunction& progress);
    void stopSenders();
    FrameRunReport writeReport(bool stalled, double cpuEnd);
    void rethrowSendFailure();

    // A sender's loop and its steps, in order.
    void sendFrames(unsigned thread);
    bool leaveFramesToCallbacks(FrameWindow* window);
    std::optional<ClaimedFrame> claimFrame();
    std::optional<uint64_t> measuredSlot(uint64_t frame);
    bool startMeasuredFrames();
    void startMeasurement(Clock::time_point at);
    void awaitDueTime(uint64_t frame);
    bool takeRoom(FrameWindow* window);
    bool sendFrame(unsigned thread, const ClaimedFrame& frame);
    BasicTensorVector inputTensors(const FrameInputs& source) const;
    void recordSendFailure();

    // What the frames' callbacks run.
    static void frameBack(const std::shared_ptr<CallbackShared>& shared, FrameWindow* window,
                          unsigned thread, bool warm, size_t inputIndex,
                          Clock::time_point submittedAt,
                          const RuntimeAgentIf::TensorContainer& outputs,
                          const std::string& errorMessage);
    bool sendNextFromCallback(unsigned thread);

    /// Whether the senders end now: `stop`, or the run abandoned.
    bool shouldEnd() const {
        return stop.load(std::memory_order_acquire) || abandon.load(std::memory_order_acquire);
    }

    // The caller's. Read by the senders and by a callback sending for one of them, all done
    // before `run` returns.
    RuntimeAgentIf& agent;
    const FrameRunSettings& settings;
    const std::atomic<bool>& stop;
    const ModelParamsReadAccess params;

    const Clock::time_point start;
    /// The end of a warm-up by seconds (`start` without one).
    const Clock::time_point warmupEnd;
    const std::shared_ptr<CallbackShared> shared;
    std::vector<std::thread> senders;

    // Claiming frames; relaxed, since a claim orders nothing else.
    std::atomic<uint64_t> nextFrame{0};     // every frame, warm-up included
    std::atomic<uint64_t> nextMeasured{0};  // measured frames claimed, after a warm-up by seconds

    // The end. Acquire and release, so that whoever sees a flag sees what came before it.
    /// Set when a submission failed and once the calling thread has stopped waiting.
    std::atomic<bool> abandon{false};
    /// Set when the frame count or the duration has ended submission.
    std::atomic<bool> finished{false};
    std::mutex failureMutex;
    std::exception_ptr sendFailure;  // the first; guarded by failureMutex

    // The measured part, which starts when the first measured frame is claimed (with the run
    // when there is no warm-up).
    std::mutex measureMutex;
    std::optional<Clock::time_point> measureStart;  // guarded by measureMutex
    double cpuStart = 0.0;                          // guarded by measureMutex
    /// Set (release) once `measureStart` is.
    std::atomic<bool> measureStarted{false};
    /// When a duration ends the measured frames, as a count of `Clock` ticks: set as the
    /// measurement starts.
    std::atomic<Clock::rep> measuredUntil{Clock::time_point::max().time_since_epoch().count()};
};

FrameRun::FrameRun(RuntimeAgentIf& runAgent, const FrameRunSettings& runSettings,
                   const std::atomic<bool>& stopFlag)
    : agent(runAgent),
      settings(runSettings),
      stop(stopFlag),
      params{&runSettings.params},
      start(Clock::now()),
      warmupEnd(start + toDuration(runSettings.warmupSeconds)),
      shared(std::make_shared<CallbackShared>(runSettings, start, *this)) {
    if (settings.warmupFrames == 0 && settings.warmupSeconds == 0.0) {
        std::lock_guard lock(measureMutex);
        startMeasurement(start);
    }
}

FrameRunReport FrameRun::run(const ProgressFunction& progress) {
    startSenders();
    const bool stalled = awaitLastCallback(progress);
    stopSenders();
    const double cpuEnd = processCpuSeconds();
    FrameRunReport report = writeReport(stalled, cpuEnd);
    if (progress) {
        progress(report.succeeded + report.failed, settings.frames);
    }
    rethrowSendFailure();
    return report;
}

void FrameRun::startSenders() {
    senders.reserve(settings.threads);
    for (unsigned thread = 0; thread < settings.threads; ++thread) {
        senders.emplace_back([this, thread] { sendFrames(thread); });
    }
}

bool FrameRun::awaitLastCallback(const ProgressFunction& progress) {
    const auto stallLimit = std::chrono::duration<double>(settings.stallSeconds);
    Clock::time_point lastProgress = start;
    for (;;) {
        uint64_t measuredBack = 0;
        switch (shared->tally.awaitEnding(stallLimit, kPollInterval, measuredBack)) {
            case FrameTally::Ending::AllBack:
                return false;
            case FrameTally::Ending::Stalled:
                return true;
            case FrameTally::Ending::Waiting:
                break;
        }
        if (progress && Clock::now() - lastProgress >= kPollInterval) {
            lastProgress = Clock::now();
            progress(measuredBack, settings.frames);
        }
    }
}

void FrameRun::stopSenders() {
    abandon.store(true, std::memory_order_release);
    for (auto& sender : senders) {
        sender.join();
    }
    shared->run = nullptr;
}

FrameRunReport FrameRun::writeReport(bool stalled, double cpuEnd) {
    FrameRunReport report;
    report.requested = settings.frames;
    report.stalled = stalled;
    std::optional<Clock::time_point> measuredFrom;
    double cpuFrom = 0.0;
    {
        std::lock_guard lock(measureMutex);
        measuredFrom = measureStart;
        cpuFrom = cpuStart;
    }
    shared->tally.fillReport(report, measuredFrom, cpuEnd - cpuFrom);
    report.interrupted =
        stop.load(std::memory_order_acquire) && !finished.load(std::memory_order_acquire);
    return report;
}

void FrameRun::rethrowSendFailure() {
    std::lock_guard lock(failureMutex);
    if (sendFailure) {
        std::rethrow_exception(sendFailure);
    }
}

void FrameRun::sendFrames(unsigned thread) {
    FrameWindow* window = shared->windows[thread].get();
    while (!shouldEnd()) {
        if (leaveFramesToCallbacks(window)) {
            continue;
        }
        const std::optional<ClaimedFrame> frame = claimFrame();
        if (!frame) {
            break;
        }
        awaitDueTime(frame->index);
        if (!takeRoom(window)) {
            break;
        }
        if (shouldEnd() || !sendFrame(thread, *frame)) {
            if (window != nullptr) {
                window->release();
            }
            break;
        }
    }
    shared->tally.senderEnded();
}

/// Once the measurement runs at full speed, a full window leaves the sender's next frames to the
/// callbacks of its frames until they find the run's end; true once such a hand-off has ended,
/// false at once when it did not begin.
bool FrameRun::leaveFramesToCallbacks(FrameWindow* window) {
    return window != nullptr && settings.rate == 0.0 &&
           measureStarted.load(std::memory_order_acquire) &&
           window->handOffWhileFull(kPollInterval, [this] { return shouldEnd(); });
}

/// The next frame: a warm-up frame while the warm-up lasts (the first indices of one by frames,
/// the frames claimed before the end of one by seconds), else the next measured one, whose
/// measurement this starts when it is the first. Nothing when the count, the duration or the run
/// ended first.
std::optional<ClaimedFrame> FrameRun::claimFrame() {
    const uint64_t index = nextFrame.fetch_add(1, std::memory_order_relaxed);
    const bool warm =
        settings.warmupSeconds > 0.0 ? Clock::now() < warmupEnd : index < settings.warmupFrames;
    if (warm) {
        shared->tally.claimWarmupFrame();
        return ClaimedFrame{index, true, 0};
    }
    const std::optional<uint64_t> slot = measuredSlot(index);
    if (!slot || !startMeasuredFrames()) {
        return std::nullopt;
    }
    return ClaimedFrame{index, false, *slot};
}

/// The measured slot of measured frame `frame`, or nothing when the count or the duration has
/// ended the run (which `finished` then says). After a warm-up by seconds the measured frames
/// are counted apart.
std::optional<uint64_t> FrameRun::measuredSlot(uint64_t frame) {
    if (Clock::now().time_since_epoch().count() >= measuredUntil.load(std::memory_order_acquire)) {
        finished.store(true, std::memory_order_release);
        return std::nullopt;
    }
    const uint64_t slot = settings.warmupSeconds > 0.0
                              ? nextMeasured.fetch_add(1, std::memory_order_relaxed)
                              : frame - settings.warmupFrames;
    if (settings.frames > 0 && slot >= settings.frames) {
        finished.store(true, std::memory_order_release);
        return std::nullopt;
    }
    return slot;
}

/// Starts the measurement unless it runs already; false when the run ends first. The measured
/// frames start on a plug-in with nothing outstanding, as the direct loop starts on idle cores:
/// frames of the warm-up still queued would count their time in the measured rate.
bool FrameRun::startMeasuredFrames() {
    if (measureStarted.load(std::memory_order_acquire)) {
        return true;
    }
    if (!shared->tally.awaitWarmupFrames(kPollInterval, [this] { return shouldEnd(); })) {
        return false;
    }
    std::lock_guard lock(measureMutex);
    if (!measureStarted.load(std::memory_order_acquire)) {
        startMeasurement(Clock::now());
    }
    return true;
}

/// Under `measureMutex`.
void FrameRun::startMeasurement(Clock::time_point at) {
    measureStart = at;
    cpuStart = processCpuSeconds();
    if (settings.durationSeconds > 0.0) {
        measuredUntil.store((at + toDuration(settings.durationSeconds)).time_since_epoch().count(),
                            std::memory_order_release);
    }
    measureStarted.store(true, std::memory_order_release);
}

/// At a fixed rate, waits until frame `frame` is due, each frame at its own time from the start.
void FrameRun::awaitDueTime(uint64_t frame) {
    if (settings.rate > 0.0) {
        const auto due = start + toDuration(static_cast<double>(frame) / settings.rate);
        while (Clock::now() < due && !shouldEnd()) {
            std::this_thread::sleep_until(std::min(due, Clock::now() + kPollInterval));
        }
    }
}

/// Takes one frame's room in `window` (none: no limit), waiting for a callback to give some back;
/// false when the run ends first.
bool FrameRun::takeRoom(FrameWindow* window) {
    if (window == nullptr) {
        return true;
    }
    bool acquired = false;
    while (!(acquired = window->try_acquire_for(kPollInterval)) && !shouldEnd()) {
    }
    return acquired;
}

/// Sends `frame` for sender `thread`, on room its window has given; false when it could not be
/// sent (the run is then abandoned, and the room is the caller's to give back). Everything that
/// can fail is caught: from a callback, nothing may leave.
bool FrameRun::sendFrame(unsigned thread, const ClaimedFrame& frame) {
    FrameWindow* window = shared->windows[thread].get();
    const size_t inputIndex = frame.inputIndex(shared->inputs.size());
    try {
        BasicTensorVector inputs = inputTensors(shared->inputs[inputIndex]);
        RuntimeAgentIf::TaskInfo info;
        info.frame = static_cast<int32_t>(frame.index);
        info.job = 0;
        info.opaque = frame.index;
        const Clock::time_point submittedAt = Clock::now();
        agent.forwardAsync(
            std::move(inputs), std::move(info), params,
            [shared = shared, window, thread, warm = frame.warm, inputIndex, submittedAt](
                RuntimeAgentIf::TensorContainer&& outputs, RuntimeAgentIf::TaskInfo&& result) {
                frameBack(shared, window, thread, warm, inputIndex, submittedAt, outputs,
                          result.errorMessage);
            });
    } catch (...) {
        recordSendFailure();
        return false;
    }
    shared->tally.countSubmitted(frame.warm);
    return true;
}

/// The input tensors of a frame of `source`: external ones on its bytes, or copies.
BasicTensorVector FrameRun::inputTensors(const FrameInputs& source) const {
    BasicTensorVector inputs(settings.inputShapes.size());
    for (size_t index = 0; index < inputs.size(); ++index) {
        BasicTensor& tensor = inputs[index];
        if (settings.externalInputs) {
            // The task's callback holds `shared`, so the bytes outlive every task.
            tensor.id = static_cast<int32_t>(index);
            tensor.name = "input" + std::to_string(index);
            tensor.shape = settings.inputShapes[index];
            tensor.data = const_cast<uint8_t*>(source[index].data());
            tensor.external = true;
            tensor.element_count = elementCount(settings.inputShapes[index]);
            tensor.element_size = 1;
            tensor.element_type = &typeid(uint8_t);
            continue;
        }
        tensor.allocUninitialized<uint8_t>(
            static_cast<int32_t>(index), "input" + std::to_string(index),
            settings.inputShapes[index], BasicTensor::quant_params_t{});
        std::memcpy(tensor.data, source[index].data(), source[index].size());
    }
    return inputs;
}

/// Keeps the first submission failure for `run` to rethrow and abandons the run.
void FrameRun::recordSendFailure() {
    {
        std::lock_guard lock(failureMutex);
        if (!sendFailure) {
            sendFailure = std::current_exception();
        }
    }
    abandon.store(true, std::memory_order_release);
}

/// A frame's callback: counts the frame and gives its room back (which, while the window hands
/// off, sends the sender's next frame from here).
void FrameRun::frameBack(const std::shared_ptr<CallbackShared>& shared, FrameWindow* window,
                         unsigned thread, bool warm, size_t inputIndex,
                         Clock::time_point submittedAt,
                         const RuntimeAgentIf::TensorContainer& outputs,
                         const std::string& errorMessage) {
    const bool lastOutstanding =
        shared->tally.record(outputs, errorMessage, warm, inputIndex, submittedAt);
    if (window != nullptr) {
        window->release([&shared, thread] { return shared->run->sendNextFromCallback(thread); });
    }
    // Only the waiting thread listens (and, during the warm-up, senders waiting for its frames),
    // and it can end only once nothing is outstanding: waking it for every frame would cost the
    // run a thread switch per frame. A sender that ends later wakes it itself.
    if (lastOutstanding) {
        shared->tally.wakeWaiters();
    }
}

/// From a callback, while sender `thread`'s window hands off: the measurement is under way and
/// frames go as fast as the window allows, so the next frame is a measured one that waits for
/// nothing. False when there is none to send.
bool FrameRun::sendNextFromCallback(unsigned thread) {
    if (shouldEnd()) {
        return false;
    }
    const uint64_t index = nextFrame.fetch_add(1, std::memory_order_relaxed);
    const std::optional<uint64_t> slot = measuredSlot(index);
    return slot && sendFrame(thread, ClaimedFrame{index, false, *slot});
}

}  // namespace

void checkFrameInputs(const std::vector<TensorShape>& shapes,
                      const std::vector<FrameInputs>& inputs) {
    for (const auto& frameInputs : inputs) {
        if (frameInputs.size() != shapes.size()) {
            throw std::invalid_argument("every frame needs one buffer per model input");
        }
        for (size_t index = 0; index < frameInputs.size(); ++index) {
            if (frameInputs[index].size() != elementCount(shapes[index])) {
                throw std::invalid_argument("a frame buffer does not match its input's shape");
            }
        }
    }
}

FrameRunReport runFrames(RuntimeAgentIf& agent, const FrameRunSettings& settings,
                         const std::atomic<bool>& stop, const ProgressFunction& progress) {
    checkSettings(settings);
    FrameRun run(agent, settings, stop);
    return run.run(progress);
}

}  // namespace QV::Host
