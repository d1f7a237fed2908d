#include "qv_frame_runner.h"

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
#include <numeric>
#include <regex>
#include <semaphore>
#include <thread>
#include <typeinfo>

namespace QV::Host {
namespace {

using Clock = std::chrono::steady_clock;
using WindowSemaphore = std::counting_semaphore<1 << 20>;

constexpr auto kPollInterval = std::chrono::milliseconds(100);

/// What the callbacks write. Shared with every callback, so that one arriving after the run has
/// given up on it (a stall) still finds it alive.
struct RunState {
    std::mutex mutex;
    std::condition_variable changed;               // notified on every callback
    uint64_t completed = 0;                        // guarded by mutex
    uint64_t succeeded = 0;                        // guarded by mutex
    std::map<std::string, uint64_t> errors;        // guarded by mutex
    std::vector<double> latenciesMs;               // guarded by mutex
    std::vector<OutputSample> firstOutputs;        // guarded by mutex
    bool haveOutputs = false;                      // guarded by mutex
    Clock::time_point lastCompletion;              // guarded by mutex
    std::vector<std::unique_ptr<WindowSemaphore>>  // one per host thread; fixed after start
        windows;
    std::vector<FrameInputs> inputs;  // the frames' bytes; fixed after start
};

double percentile(const std::vector<double>& sorted, double fraction) {
    if (sorted.empty()) {
        return 0.0;
    }
    // Nearest rank: the smallest value with at least `fraction` of the values at or below it.
    const auto rank = static_cast<size_t>(std::ceil(fraction * static_cast<double>(sorted.size())));
    return sorted[std::clamp<size_t>(rank, 1, sorted.size()) - 1];
}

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

}  // namespace

FrameRunReport runFrames(RuntimeAgentIf& agent, const FrameRunSettings& settings,
                         const std::atomic<bool>& stop, const ProgressFunction& progress) {
    if (settings.threads == 0 || settings.inputs.empty() || settings.inputShapes.empty()) {
        throw std::invalid_argument("a run needs at least one thread and one frame input");
    }
    for (const auto& frameInputs : settings.inputs) {
        if (frameInputs.size() != settings.inputShapes.size()) {
            throw std::invalid_argument("every frame needs one buffer per model input");
        }
        for (size_t index = 0; index < frameInputs.size(); ++index) {
            if (frameInputs[index].size() != elementCount(settings.inputShapes[index])) {
                throw std::invalid_argument("a frame buffer does not match its input's shape");
            }
        }
    }
    auto state = std::make_shared<RunState>();
    for (unsigned thread = 0; thread < settings.threads; ++thread) {
        state->windows.push_back(settings.inFlightPerThread > 0
                                     ? std::make_unique<WindowSemaphore>(
                                           static_cast<std::ptrdiff_t>(settings.inFlightPerThread))
                                     : nullptr);
    }
    state->inputs = settings.inputs;
    state->latenciesMs.reserve(static_cast<size_t>(std::min<uint64_t>(settings.frames, 1 << 24)));

    std::atomic<uint64_t> nextFrame{0};
    std::atomic<uint64_t> submitted{0};
    std::atomic<unsigned> submittersDone{0};
    std::atomic<bool> abandon{false};
    std::mutex failureMutex;
    std::exception_ptr submitFailure;  // guarded by failureMutex

    const double cpuStart = processCpuSeconds();
    const Clock::time_point start = Clock::now();
    {
        std::lock_guard lock(state->mutex);
        state->lastCompletion = start;
    }
    const ModelParamsReadAccess params{&settings.params};

    auto submitter = [&](unsigned threadIndex) {
        WindowSemaphore* window = state->windows[threadIndex].get();
        auto shouldEnd = [&] {
            return stop.load(std::memory_order_acquire) || abandon.load(std::memory_order_acquire);
        };
        while (!shouldEnd()) {
            const uint64_t frame = nextFrame.fetch_add(1, std::memory_order_relaxed);
            if (frame >= settings.frames) {
                break;
            }
            if (settings.rate > 0.0) {
                const auto due =
                    start +
                    std::chrono::duration_cast<Clock::duration>(
                        std::chrono::duration<double>(static_cast<double>(frame) / settings.rate));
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
            if (shouldEnd()) {
                if (window != nullptr) {
                    window->release();
                }
                break;
            }
            const FrameInputs& source = state->inputs[frame % state->inputs.size()];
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
            try {
                agent.forwardAsync(
                    std::move(inputs), std::move(info), params,
                    [state, window, submittedAt](RuntimeAgentIf::TensorContainer&& outputs,
                                                 RuntimeAgentIf::TaskInfo&& result) {
                        const Clock::time_point now = Clock::now();
                        {
                            std::lock_guard lock(state->mutex);
                            ++state->completed;
                            state->lastCompletion = now;
                            state->latenciesMs.push_back(
                                std::chrono::duration<double, std::milli>(now - submittedAt)
                                    .count());
                            if (result.errorMessage.empty()) {
                                ++state->succeeded;
                                if (!state->haveOutputs) {
                                    state->firstOutputs = sampleOutputs(outputs);
                                    state->haveOutputs = true;
                                }
                            } else {
                                ++state->errors[withoutFrameIdentity(result.errorMessage)];
                            }
                        }
                        if (window != nullptr) {
                            window->release();
                        }
                        state->changed.notify_all();
                    });
            } catch (...) {
                {
                    std::lock_guard lock(failureMutex);
                    if (!submitFailure) {
                        submitFailure = std::current_exception();
                    }
                }
                if (window != nullptr) {
                    window->release();
                }
                abandon.store(true, std::memory_order_release);
                break;
            }
            submitted.fetch_add(1, std::memory_order_acq_rel);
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
    Clock::time_point lastProgress = start;
    for (;;) {
        uint64_t completed = 0;
        {
            std::unique_lock lock(state->mutex);
            const bool submittersFinished =
                submittersDone.load(std::memory_order_acquire) == settings.threads;
            if (submittersFinished &&
                state->completed == submitted.load(std::memory_order_acquire)) {
                break;
            }
            if (state->completed < submitted.load(std::memory_order_acquire) &&
                Clock::now() - state->lastCompletion > stallLimit) {
                report.stalled = true;
                break;
            }
            state->changed.wait_for(lock, kPollInterval);
            completed = state->completed;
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
    const double cpuEnd = processCpuSeconds();

    {
        std::lock_guard lock(state->mutex);
        report.submitted = submitted.load(std::memory_order_acquire);
        report.succeeded = state->succeeded;
        report.failed = state->completed - state->succeeded;
        report.missing = report.submitted - state->completed;
        report.errors = state->errors;
        report.firstOutputs = state->firstOutputs;
        report.wallSeconds = std::chrono::duration<double>(
                                 (report.stalled ? Clock::now() : state->lastCompletion) - start)
                                 .count();
        std::vector<double> latencies = state->latenciesMs;
        std::sort(latencies.begin(), latencies.end());
        report.latencyP50Ms = percentile(latencies, 0.50);
        report.latencyP90Ms = percentile(latencies, 0.90);
        report.latencyP99Ms = percentile(latencies, 0.99);
        report.latencyMaxMs = latencies.empty() ? 0.0 : latencies.back();
        const uint64_t completed = state->completed;
        report.framesPerSecond =
            report.wallSeconds > 0.0 ? static_cast<double>(completed) / report.wallSeconds : 0.0;
        report.cpuMicrosecondsPerFrame =
            completed > 0 ? (cpuEnd - cpuStart) * 1e6 / static_cast<double>(completed) : 0.0;
    }
    report.interrupted =
        stop.load(std::memory_order_acquire) && report.submitted < report.requested;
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

std::string withoutFrameIdentity(const std::string& text) {
    static const std::regex identity("job=-?[0-9]+, frame=-?[0-9]+, task_id=[0-9]+");
    return std::regex_replace(text, identity, "job=*, frame=*, task_id=*");
}

std::vector<Score> topScores(const OutputSample& output, size_t count) {
    std::vector<Score> scores(output.bytes.size());
    for (size_t index = 0; index < output.bytes.size(); ++index) {
        scores[index] = {
            index, output.scale * static_cast<double>(static_cast<int64_t>(output.bytes[index]) -
                                                      output.zeroPoint)};
    }
    const size_t kept = std::min(count, scores.size());
    // Equal scores keep the lower index first, so the order does not depend on the sort.
    std::partial_sort(scores.begin(), scores.begin() + static_cast<std::ptrdiff_t>(kept),
                      scores.end(), [](const Score& left, const Score& right) {
                          return left.value != right.value ? left.value > right.value
                                                           : left.index < right.index;
                      });
    scores.resize(kept);
    return scores;
}

nlohmann::json reportToJson(const FrameRunReport& report, size_t topCount) {
    nlohmann::json errors = nlohmann::json::array();
    for (const auto& [text, count] : report.errors) {
        errors.push_back({{"message", text}, {"count", count}});
    }
    nlohmann::json document = {
        {"frames",
         {{"requested", report.requested},
          {"submitted", report.submitted},
          {"succeeded", report.succeeded},
          {"failed", report.failed},
          {"missing", report.missing}}},
        {"interrupted", report.interrupted},
        {"stalled", report.stalled},
        {"errors", errors},
        {"wall_seconds", report.wallSeconds},
        {"frames_per_second", report.framesPerSecond},
        {"latency_ms",
         {{"p50", report.latencyP50Ms},
          {"p90", report.latencyP90Ms},
          {"p99", report.latencyP99Ms},
          {"max", report.latencyMaxMs}}},
        {"cpu_us_per_frame", report.cpuMicrosecondsPerFrame},
    };
    if (report.firstOutputs.size() == 1 && topCount > 0) {
        nlohmann::json top = nlohmann::json::array();
        for (const auto& score : topScores(report.firstOutputs[0], topCount)) {
            top.push_back({{"index", score.index}, {"score", score.value}});
        }
        document["top_scores"] = top;
    }
    return document;
}

}  // namespace QV::Host
