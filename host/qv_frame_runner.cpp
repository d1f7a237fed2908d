#include "qv_frame_runner.h"

#include "qv_frame_window.h"
#include "qv_process_cpu_time.h"
#include "qv_runtime_agent_if.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <typeinfo>

namespace QV::Host {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kPollInterval = std::chrono::milliseconds(100);

/// What the callbacks write. Shared with every callback, so that one arriving after the run has
/// given up on it (a stall) still finds it alive.
struct RunState {
    std::mutex mutex;
    // Notified when nothing is outstanding, when the last warm-up frame claimed so far is back,
    // and as submitters end.
    std::condition_variable changed;
    std::atomic<uint64_t> submittedFrames{0};  // every frame handed to the plug-in
    uint64_t completed = 0;                    // every frame; guarded by mutex
    uint64_t measuredCompleted = 0;            // guarded by mutex
    uint64_t measuredSucceeded = 0;            // guarded by mutex
    uint64_t warmupFailed = 0;                 // guarded by mutex
    uint64_t warmupCompleted = 0;              // guarded by mutex
    std::atomic<uint64_t> warmupClaimed{0};    // warm-up frames claimed by the submitters
    uint64_t outputsChecked = 0;               // guarded by mutex
    uint64_t outputsVerified = 0;              // guarded by mutex
    std::map<std::string, uint64_t> errors;    // guarded by mutex
    std::vector<double> latenciesMs;           // measured successes; guarded by mutex
    std::vector<OutputSample> firstOutputs;    // guarded by mutex
    bool haveOutputs = false;                  // guarded by mutex
    Clock::time_point lastCompletion;          // guarded by mutex
    Clock::time_point lastMeasuredCompletion;  // guarded by mutex
    std::vector<std::unique_ptr<FrameWindow>>  // one per host thread; fixed after start
        windows;
    std::vector<FrameInputs> inputs;  // the frames' bytes; fixed after start
    std::vector<std::vector<std::vector<uint8_t>>> expected;  // fixed after start

    /// Sends host thread `thread`'s next frame from a callback, while that thread's window hands
    /// off; false when there is none to send. It refers to the run's own frame, yet a callback
    /// arriving after the run cannot call it: a window hands off only while its submitter waits
    /// in `handOffWhileFull`, which returns only once no callback is sending, and the run joins
    /// its submitters before it returns.
    std::function<bool(unsigned thread)> sendNext;
};

std::vector<OutputSample> sampleOutputs(const RuntimeAgentIf::TensorContainer& container) {
    std::vector<OutputSample> samples;
    for (const auto& tensor : container.tensors) {
        OutputSample sample;
        sample.name = tensor.name;
        sample.shape.assign(tensor.shape.begin(), tensor.shape.end());
        if (!tensor.quant_params.scales.empty()) {
            sample.scale = tensor.quant_params.scales[0].scale;
            sample.zeroPoint = tensor.quant_params.scales[0].zero_point;
        }
        if (tensor.data != nullptr) {
            const auto* bytes = static_cast<const uint8_t*>(tensor.data);
            sample.bytes.assign(bytes, bytes + tensor.element_count * tensor.element_size);
        }
        samples.push_back(std::move(sample));
    }
    return samples;
}

bool outputsMatch(const RuntimeAgentIf::TensorContainer& container,
                  const std::vector<std::vector<uint8_t>>& expected) {
    if (container.tensors.size() != expected.size()) {
        return false;
    }
    for (size_t index = 0; index < expected.size(); ++index) {
        const BasicTensor& tensor = container.tensors[index];
        if (tensor.data == nullptr ||
            tensor.element_count * tensor.element_size != expected[index].size() ||
            std::memcmp(tensor.data, expected[index].data(), expected[index].size()) != 0) {
            return false;
        }
    }
    return true;
}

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
    auto state = std::make_shared<RunState>();
    for (unsigned thread = 0; thread < settings.threads; ++thread) {
        state->windows.push_back(settings.inFlightPerThread > 0
                                     ? std::make_unique<FrameWindow>(
                                           static_cast<std::ptrdiff_t>(settings.inFlightPerThread))
                                     : nullptr);
    }
    state->inputs = settings.inputs;
    state->expected = settings.expectedOutputs;
    state->latenciesMs.reserve(static_cast<size_t>(std::min<uint64_t>(settings.frames, 1 << 24)));

    std::atomic<uint64_t> nextFrame{0};     // every frame, warm-up included
    std::atomic<uint64_t> nextMeasured{0};  // measured frames claimed
    std::atomic<uint64_t> submitted{0};     // measured frames submitted
    std::atomic<uint64_t> warmupSubmitted{0};
    std::atomic<unsigned> submittersDone{0};
    std::atomic<bool> abandon{false};
    std::atomic<bool> finished{false};  // submission ended by the count or the duration
    std::mutex failureMutex;
    std::exception_ptr submitFailure;  // guarded by failureMutex
    // The measured part starts when the first measured frame is claimed.
    std::mutex measureMutex;
    std::optional<Clock::time_point> measureStart;  // guarded by measureMutex
    double cpuStart = 0.0;                          // guarded by measureMutex
    std::atomic<bool> measureStarted{false};
    // When a duration ends the measured frames: set as the measurement starts.
    std::atomic<Clock::rep> measuredUntil{Clock::time_point::max().time_since_epoch().count()};

    const Clock::time_point start = Clock::now();
    const Clock::time_point warmupEnd = start + toDuration(settings.warmupSeconds);
    if (settings.warmupFrames == 0 && settings.warmupSeconds == 0.0) {
        // Without a warm-up the measurement starts with the run.
        measureStart = start;
        cpuStart = processCpuSeconds();
        if (settings.durationSeconds > 0.0) {
            measuredUntil.store(
                (start + toDuration(settings.durationSeconds)).time_since_epoch().count(),
                std::memory_order_release);
        }
        measureStarted.store(true, std::memory_order_release);
    }
    {
        std::lock_guard lock(state->mutex);
        state->lastCompletion = start;
        state->lastMeasuredCompletion = start;
    }
    const ModelParamsReadAccess params{&settings.params};

    auto shouldEnd = [&] {
        return stop.load(std::memory_order_acquire) || abandon.load(std::memory_order_acquire);
    };
    // The measured slot of measured frame `frame`, or nothing when the count or the duration
    // has ended the run (which `finished` then says).
    auto measuredSlot = [&](uint64_t frame) -> std::optional<uint64_t> {
        if (Clock::now().time_since_epoch().count() >=
            measuredUntil.load(std::memory_order_acquire)) {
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
    };
    // Sends frame `frame` (measured slot `slot`) for host thread `threadIndex`, on room its
    // window has given; false when the frame could not be sent (the run is then abandoned, and
    // the room is the caller's to give back).
    auto sendFrame = [&](unsigned threadIndex, uint64_t frame, bool warm, uint64_t slot) {
        FrameWindow* window = state->windows[threadIndex].get();
        // Measured frame k uses input k, whatever the warm-up was.
        const size_t inputIndex = static_cast<size_t>((warm ? frame : slot) % state->inputs.size());
        const FrameInputs& source = state->inputs[inputIndex];
        // Everything that can fail is caught: from a callback, nothing may leave.
        try {
            BasicTensorVector inputs(settings.inputShapes.size());
            for (size_t index = 0; index < inputs.size(); ++index) {
                BasicTensor& tensor = inputs[index];
                if (settings.externalInputs) {
                    // The task's callback holds `state`, so the bytes outlive every task.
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
            RuntimeAgentIf::TaskInfo info;
            info.frame = static_cast<int32_t>(frame);
            info.job = 0;
            info.opaque = frame;
            const Clock::time_point submittedAt = Clock::now();
            agent.forwardAsync(
                std::move(inputs), std::move(info), params,
                [state, window, threadIndex, submittedAt, warm, inputIndex](
                    RuntimeAgentIf::TensorContainer&& outputs, RuntimeAgentIf::TaskInfo&& result) {
                    const Clock::time_point now = Clock::now();
                    const bool success = result.errorMessage.empty();
                    const bool check = !warm && success && !state->expected.empty();
                    const bool matches =
                        check && outputsMatch(outputs, state->expected[inputIndex]);
                    bool lastOutstanding = false;
                    {
                        std::lock_guard lock(state->mutex);
                        ++state->completed;
                        lastOutstanding = state->completed >=
                                          state->submittedFrames.load(std::memory_order_acquire);
                        state->lastCompletion = now;
                        if (!success) {
                            ++state->errors[withoutFrameIdentity(result.errorMessage)];
                        }
                        if (warm) {
                            state->warmupFailed += success ? 0 : 1;
                            ++state->warmupCompleted;
                            lastOutstanding = lastOutstanding || state->warmupCompleted ==
                                                                     state->warmupClaimed.load(
                                                                         std::memory_order_acquire);
                        } else {
                            ++state->measuredCompleted;
                            state->lastMeasuredCompletion = now;
                            if (success) {
                                ++state->measuredSucceeded;
                                state->latenciesMs.push_back(
                                    std::chrono::duration<double, std::milli>(now - submittedAt)
                                        .count());
                            }
                            state->outputsChecked += check ? 1 : 0;
                            state->outputsVerified += matches ? 1 : 0;
                        }
                        if (success && !state->haveOutputs) {
                            state->firstOutputs = sampleOutputs(outputs);
                            state->haveOutputs = true;
                        }
                    }
                    if (window != nullptr) {
                        window->release(
                            [&state, threadIndex] { return state->sendNext(threadIndex); });
                    }
                    // Only the waiting thread listens (and, during the warm-up, submitters
                    // waiting for its frames), and it can end only once nothing is
                    // outstanding: waking it for every frame would cost the run a thread
                    // switch per frame. A submitter that ends later wakes it itself.
                    if (lastOutstanding) {
                        state->changed.notify_all();
                    }
                });
        } catch (...) {
            {
                std::lock_guard lock(failureMutex);
                if (!submitFailure) {
                    submitFailure = std::current_exception();
                }
            }
            abandon.store(true, std::memory_order_release);
            return false;
        }
        (warm ? warmupSubmitted : submitted).fetch_add(1, std::memory_order_acq_rel);
        state->submittedFrames.fetch_add(1, std::memory_order_acq_rel);
        return true;
    };
    // From a callback, while its thread's window hands off: the measurement is under way and
    // frames go as fast as the window allows, so the next frame is a measured one that waits
    // for nothing.
    state->sendNext = [&](unsigned threadIndex) {
        if (shouldEnd()) {
            return false;
        }
        const uint64_t frame = nextFrame.fetch_add(1, std::memory_order_relaxed);
        const std::optional<uint64_t> slot = measuredSlot(frame);
        return slot && sendFrame(threadIndex, frame, false, *slot);
    };

    auto submitter = [&](unsigned threadIndex) {
        FrameWindow* window = state->windows[threadIndex].get();
        // Waits until every warm-up frame claimed so far has come back; false when the run ends
        // first.
        auto awaitWarmupFrames = [&] {
            std::unique_lock lock(state->mutex);
            while (state->warmupCompleted < state->warmupClaimed.load(std::memory_order_acquire)) {
                if (shouldEnd()) {
                    return false;
                }
                state->changed.wait_for(lock, kPollInterval);
            }
            return !shouldEnd();
        };
        while (!shouldEnd()) {
            // Once the measurement runs at full speed, a full window leaves the next frames to
            // the callbacks of its frames until they find the run's end.
            if (window != nullptr && settings.rate == 0.0 &&
                measureStarted.load(std::memory_order_acquire) &&
                window->handOffWhileFull(kPollInterval, shouldEnd)) {
                continue;
            }
            const uint64_t frame = nextFrame.fetch_add(1, std::memory_order_relaxed);
            // A warm-up by frames takes the first indices; one by seconds the frames claimed
            // before its end, and the measured frames are then counted apart.
            const bool bySeconds = settings.warmupSeconds > 0.0;
            const bool warm = bySeconds ? Clock::now() < warmupEnd : frame < settings.warmupFrames;
            uint64_t slot = 0;
            if (!warm) {
                const std::optional<uint64_t> measured = measuredSlot(frame);
                if (!measured) {
                    break;
                }
                slot = *measured;
                if (!measureStarted.load(std::memory_order_acquire)) {
                    // The measured frames start on a plug-in with nothing outstanding, as the
                    // direct loop starts on idle cores: frames of the warm-up still queued
                    // would count their time in the measured rate.
                    if (!awaitWarmupFrames()) {
                        break;
                    }
                    std::lock_guard lock(measureMutex);
                    if (!measureStarted.load(std::memory_order_acquire)) {
                        measureStart = Clock::now();
                        cpuStart = processCpuSeconds();
                        if (settings.durationSeconds > 0.0) {
                            measuredUntil.store(
                                (*measureStart + toDuration(settings.durationSeconds))
                                    .time_since_epoch()
                                    .count(),
                                std::memory_order_release);
                        }
                        measureStarted.store(true, std::memory_order_release);
                    }
                }
            } else {
                state->warmupClaimed.fetch_add(1, std::memory_order_acq_rel);
            }
            if (settings.rate > 0.0) {
                const auto due = start + toDuration(static_cast<double>(frame) / settings.rate);
                while (Clock::now() < due && !shouldEnd()) {
                    std::this_thread::sleep_until(std::min(due, Clock::now() + kPollInterval));
                }
            }
            if (window != nullptr) {
                bool acquired = false;
                while (!(acquired = window->try_acquire_for(kPollInterval)) && !shouldEnd()) {
                }
                if (!acquired) {
                    break;
                }
            }
            if (shouldEnd() || !sendFrame(threadIndex, frame, warm, slot)) {
                if (window != nullptr) {
                    window->release();
                }
                break;
            }
        }
        submittersDone.fetch_add(1, std::memory_order_acq_rel);
        state->changed.notify_all();
    };

    std::vector<std::thread> threads;
    threads.reserve(settings.threads);
    for (unsigned thread = 0; thread < settings.threads; ++thread) {
        threads.emplace_back(submitter, thread);
    }

    FrameRunReport report;
    report.requested = settings.frames;
    const auto stallLimit = std::chrono::duration<double>(settings.stallSeconds);
    const auto allSubmitted = [&] {
        return submitted.load(std::memory_order_acquire) +
               warmupSubmitted.load(std::memory_order_acquire);
    };
    Clock::time_point lastProgress = start;
    for (;;) {
        uint64_t completed = 0;
        {
            std::unique_lock lock(state->mutex);
            const bool submittersFinished =
                submittersDone.load(std::memory_order_acquire) == settings.threads;
            if (submittersFinished && state->completed == allSubmitted()) {
                break;
            }
            if (state->completed < allSubmitted() &&
                Clock::now() - state->lastCompletion > stallLimit) {
                report.stalled = true;
                break;
            }
            state->changed.wait_for(lock, kPollInterval);
            completed = state->measuredCompleted;
        }
        if (progress && Clock::now() - lastProgress >= kPollInterval) {
            lastProgress = Clock::now();
            progress(completed, settings.frames);
        }
    }
    abandon.store(true, std::memory_order_release);
    for (auto& thread : threads) {
        thread.join();
    }
    state->sendNext = nullptr;
    const double cpuEnd = processCpuSeconds();

    {
        std::lock_guard measureLock(measureMutex);
        std::lock_guard lock(state->mutex);
        report.submitted = submitted.load(std::memory_order_acquire);
        report.warmupSubmitted = warmupSubmitted.load(std::memory_order_acquire);
        report.succeeded = state->measuredSucceeded;
        report.failed = state->measuredCompleted - state->measuredSucceeded;
        report.warmupFailed = state->warmupFailed;
        report.missing = report.submitted + report.warmupSubmitted - state->completed;
        report.outputsChecked = state->outputsChecked;
        report.outputsVerified = state->outputsVerified;
        report.errors = state->errors;
        report.firstOutputs = state->firstOutputs;
        if (measureStart) {
            const Clock::time_point end =
                report.stalled ? Clock::now() : state->lastMeasuredCompletion;
            report.wallSeconds =
                std::max(0.0, std::chrono::duration<double>(end - *measureStart).count());
        }
        report.latency = summariseLatencies(state->latenciesMs);
        report.framesPerSecond = report.wallSeconds > 0.0
                                     ? static_cast<double>(report.succeeded) / report.wallSeconds
                                     : 0.0;
        const uint64_t completed = state->measuredCompleted;
        report.cpuMicrosecondsPerFrame =
            completed > 0 && measureStart
                ? (cpuEnd - cpuStart) * 1e6 / static_cast<double>(completed)
                : 0.0;
    }
    report.interrupted =
        stop.load(std::memory_order_acquire) && !finished.load(std::memory_order_acquire);
    if (progress) {
        progress(report.succeeded + report.failed, settings.frames);
    }
    {
        std::lock_guard lock(failureMutex);
        if (submitFailure) {
            std::rethrow_exception(submitFailure);
        }
    }
    return report;
}

}  // namespace QV::Host
