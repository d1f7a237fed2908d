// Frames end to end: a host thread submits frames through an agent, the runtime queue and
// handlers that complete each frame at once (a zero-cost device), keeping at most `window`
// frames in flight. Beside it, the same frames through a plain thread pool (one std::mutex,
// one condition variable, notify-one, first come first served) with as many workers: the cost
// of handing a frame to another thread and back at all.
//
// Reported per frame: real time (its inverse is the frame rate, items_per_second) and the CPU
// time of the whole process, all threads together.
//
// The FromFourHosts variants submit from four host threads at once, each with a quarter of the
// window, 4,096 frames per round.
//
// FrameOneThread is the framework's own work per frame without any thread hand-over: the agent
// builds and queues the frame, and a handler whose scheduling loop runs on the benchmark thread
// takes it, calls the callback and submits the next frame.

#include "bench_host_threads.h"
#include "qv_plugin_async_support.h"
#include "qv_task_queue.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using QV::RuntimeAgentIf;
using TaskPointer = std::shared_ptr<QV::AsyncTask>;

using QVBench::InFlight;

/// Completes every task at once.
class ZeroCostHandler : public QV::DeviceHandlerBase {
  public:
    using DeviceHandlerBase::DeviceHandlerBase;
    void forwardAsync(TaskPointer task) override {
        task->callback(std::move(task->outputs), std::move(task->info));
    }
};

/// Like the Metis agent, reads no model file: the device would load the model itself.
class BenchAgent : public QV::AsyncRuntimeAgent {
  public:
    using AsyncRuntimeAgent::AsyncRuntimeAgent;
    void Configure(const QV::ModelParamsReadAccess&) override { markConfigured(); }
};

class BenchRuntime : public QV::AsyncRuntimeBase {
  public:
    /// With 0 handlers the runtime is not initialised: it publishes no device type, so it
    /// refuses no frame, and the benchmark's own scheduling loop serves its queue.
    explicit BenchRuntime(int32_t handlers) : handlersCount(handlers) {
        if (handlers > 0) {
            initialize();
        }
    }
    ~BenchRuntime() override { terminate(); }

    RuntimeDeviceTypeVector getSupportedDeviceTypes() const override {
        return {{"BENCH", "BENCH", handlersCount, 0}};
    }
    nlohmann::json getDeviceStatus(const std::string&) const override { return nullptr; }
    RuntimeAgentIf* asyncAgentInstanceCreate(const std::string& modelPath) override {
        return new BenchAgent(modelPath, this);
    }
    std::shared_ptr<QV::DeviceHandlerBase> deviceHandlerCreate(const std::string& deviceName,
                                                               uint64_t index) override {
        return std::make_shared<ZeroCostHandler>(deviceName, index);
    }

    QV::TaskQueue& queue() { return *taskQueue; }

  private:
    const int32_t handlersCount;
};

/// Completes each task, then submits the next frame through the agent until the benchmark ends.
class ResubmittingHandler : public QV::DeviceHandlerBase {
  public:
    using Submit = std::function<void()>;
    ResubmittingHandler(BenchRuntime& benchRuntime, benchmark::State& benchmarkState,
                        Submit submitFrame)
        : DeviceHandlerBase("BENCH", 0),
          runtime(benchRuntime),
          state(benchmarkState),
          submit(std::move(submitFrame)) {}
    void forwardAsync(TaskPointer task) override {
        task->callback(std::move(task->outputs), std::move(task->info));
        task.reset();
        if (state.KeepRunning()) {
            submit();
        } else {
            runtime.queue().stop();
        }
    }

  private:
    BenchRuntime& runtime;
    benchmark::State& state;
    Submit submit;
};

void BM_FrameOneThread(benchmark::State& state) {
    BenchRuntime runtime(0);
    std::unique_ptr<RuntimeAgentIf> agent(runtime.asyncAgentInstanceCreate("bench/model"));
    agent->Configure(QV::ModelParamsReadAccess());
    const nlohmann::json params = {{"DEVICE", {{{"DeviceType", "BENCH"}}}}};
    const QV::ModelParamsReadAccess view(&params);
    int64_t completed = 0;
    const RuntimeAgentIf::CompletionCallback callback =
        [&completed](RuntimeAgentIf::TensorContainer&&, RuntimeAgentIf::TaskInfo&&) {
            ++completed;
        };
    int32_t frame = 0;
    const auto submit = [&] {
        RuntimeAgentIf::TaskInfo info;
        info.frame = frame++;
        agent->forwardAsync({}, std::move(info), view, callback);
    };
    ResubmittingHandler handler(runtime, state, submit);
    submit();
    handler.inferenceLoop(runtime.queue());
    state.SetItemsProcessed(completed);
}

/// The runtime queue's count of handlers woken so far.
struct WakeUps {
    explicit WakeUps(BenchRuntime& runtime) : all(runtime.queue().wakeUps()) {}
    uint64_t all;
};

/// Reports the handlers woken per frame.
void countWakeUps(benchmark::State& state, BenchRuntime& runtime, const WakeUps& before,
                  int64_t frames) {
    const WakeUps after(runtime);
    state.counters["woken"] = static_cast<double>(after.all - before.all) /
                              static_cast<double>(std::max<int64_t>(1, frames));
}

void BM_FramesThroughFramework(benchmark::State& state) {
    const auto handlers = static_cast<int32_t>(state.range(0));
    InFlight inFlight(state.range(1));
    BenchRuntime runtime(handlers);
    std::unique_ptr<RuntimeAgentIf> agent(runtime.asyncAgentInstanceCreate("bench/model"));
    agent->Configure(QV::ModelParamsReadAccess());
    const nlohmann::json params = {{"DEVICE", {{{"DeviceType", "BENCH"}}}}};
    const QV::ModelParamsReadAccess view(&params);
    const RuntimeAgentIf::CompletionCallback callback =
        [&inFlight](RuntimeAgentIf::TensorContainer&&, RuntimeAgentIf::TaskInfo&&) {
            inFlight.leave();
        };
    int32_t frame = 0;
    const WakeUps wakeUpsBefore(runtime);
    for (auto _ : state) {
        inFlight.enter();
        RuntimeAgentIf::TaskInfo info;
        info.frame = frame++;
        agent->forwardAsync({}, std::move(info), view, callback);
    }
    inFlight.drain();
    state.SetItemsProcessed(state.iterations());
    countWakeUps(state, runtime, wakeUpsBefore, state.iterations());
}

/// The baseline: a thread pool with one shared FIFO.
class PlainPool {
  public:
    explicit PlainPool(int64_t workersCount) {
        for (int64_t i = 0; i < workersCount; ++i) {
            workers.emplace_back([this] { serve(); });
        }
    }
    ~PlainPool() {
        {
            std::lock_guard<std::mutex> guard(mutex);
            stopping = true;
        }
        wake.notify_all();
        for (std::thread& worker : workers) {
            worker.join();
        }
    }
    void submit(std::function<void()> job) {
        {
            std::lock_guard<std::mutex> guard(mutex);
            jobs.push_back(std::move(job));
        }
        wake.notify_one();
    }

  private:
    void serve() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock<std::mutex> guard(mutex);
                wake.wait(guard, [this] { return stopping || !jobs.empty(); });
                if (jobs.empty()) {
                    return;
                }
                job = std::move(jobs.front());
                jobs.pop_front();
            }
            job();
        }
    }

    std::mutex mutex;
    /// Notified (one) per job, (all) at stop.
    std::condition_variable wake;
    /// Guarded by `mutex`.
    std::deque<std::function<void()>> jobs;
    /// Guarded by `mutex`.
    bool stopping = false;
    std::vector<std::thread> workers;
};

void BM_FramesThroughPlainPool(benchmark::State& state) {
    InFlight inFlight(state.range(1));
    PlainPool pool(state.range(0));
    for (auto _ : state) {
        inFlight.enter();
        pool.submit([&inFlight] { inFlight.leave(); });
    }
    inFlight.drain();
    state.SetItemsProcessed(state.iterations());
}

constexpr int64_t hostThreads = 4;
constexpr int64_t framesPerRound = 4096;

/// Each host thread's share of a window of `window` frames.
int64_t hostWindow(int64_t window) {
    return std::max<int64_t>(1, window / hostThreads);
}

/// As `BM_FramesThroughFramework`, with four host threads submitting through one agent.
void BM_FramesFromFourHostsThroughFramework(benchmark::State& state) {
    BenchRuntime runtime(static_cast<int32_t>(state.range(0)));
    std::unique_ptr<RuntimeAgentIf> agent(runtime.asyncAgentInstanceCreate("bench/model"));
    agent->Configure(QV::ModelParamsReadAccess());
    const nlohmann::json params = {{"DEVICE", {{{"DeviceType", "BENCH"}}}}};
    const QV::ModelParamsReadAccess view(&params);
    const WakeUps wakeUpsBefore(runtime);
    for (auto _ : state) {
        QVBench::fromHosts(hostThreads, framesPerRound, hostWindow(state.range(1)),
                           [&](int64_t, int64_t frame, std::function<void()> done) {
                               RuntimeAgentIf::TaskInfo info;
                               info.frame = static_cast<int32_t>(frame);
                               agent->forwardAsync({}, std::move(info), view,
                                                   [done = std::move(done)](
                                                       RuntimeAgentIf::TensorContainer&&,
                                                       RuntimeAgentIf::TaskInfo&&) { done(); });
                           });
    }
    state.SetItemsProcessed(state.iterations() * framesPerRound);
    countWakeUps(state, runtime, wakeUpsBefore, state.iterations() * framesPerRound);
}

/// As `BM_FramesThroughPlainPool`, with four host threads submitting.
void BM_FramesFromFourHostsThroughPlainPool(benchmark::State& state) {
    PlainPool pool(state.range(0));
    for (auto _ : state) {
        QVBench::fromHosts(
            hostThreads, framesPerRound, hostWindow(state.range(1)),
            [&](int64_t, int64_t, std::function<void()> done) { pool.submit(std::move(done)); });
    }
    state.SetItemsProcessed(state.iterations() * framesPerRound);
}

// Handlers 4 and 64 (and 16 between), each with a window of one and of two frames per handler.
void frameArguments(benchmark::internal::Benchmark* benchmark) {
    benchmark->ArgNames({"handlers", "window"});
    for (int64_t handlers : {4, 16, 64}) {
        benchmark->Args({handlers, handlers});
        benchmark->Args({handlers, 2 * handlers});
    }
    benchmark->UseRealTime()->MeasureProcessCPUTime();
}

BENCHMARK(BM_FrameOneThread);
BENCHMARK(BM_FramesThroughFramework)->Apply(frameArguments);
BENCHMARK(BM_FramesThroughPlainPool)->Apply(frameArguments);
BENCHMARK(BM_FramesFromFourHostsThroughFramework)->Apply(frameArguments);
BENCHMARK(BM_FramesFromFourHostsThroughPlainPool)->Apply(frameArguments);

}  // namespace

BENCHMARK_MAIN();
