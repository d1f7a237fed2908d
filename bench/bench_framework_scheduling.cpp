// One selection of the scheduling loop as a function of the queue length and of the number of
// handlers waiting on the queue.
//
// The queue holds `length` tasks that no handler may take (device type "CPU"), so every scan
// reads the whole queue, as it does when the queue is long. SelectionOneThread runs the loop on
// the benchmark thread with a handler that puts each task back: the cost of one scan, removal
// and hand-on without any other thread. SelectionWithHandlers queues one eligible task at a
// time with `handlers` workers asleep and measures until a worker has taken it: the push chooses
// for one sleeping handler and wakes it alone, which is what the process CPU time per selection
// shows.

#include "qv_plugin_async_support.h"
#include "qv_task_queue.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <vector>

namespace {

using QV::TaskQueue;
using TaskPointer = std::shared_ptr<QV::AsyncTask>;

TaskPointer makeTask(const std::string& deviceType, int32_t frame) {
    auto task = std::make_shared<QV::AsyncTask>();
    task->deviceType = deviceType;
    task->deviceMask = ~uint64_t{0};
    task->eagerBatchSize = 8;
    task->modelPath = "model";
    task->info.frame = frame;
    task->info.job = 0;
    return task;
}

void fillIneligible(TaskQueue& queue, int64_t length) {
    for (int64_t i = 0; i < length; ++i) {
        queue.push(makeTask("CPU", static_cast<int32_t>(i)));
    }
}

/// Puts every task it is given back at the end of the queue, until the benchmark is done.
class RequeueHandler : public QV::DeviceHandlerBase {
  public:
    RequeueHandler(TaskQueue& taskQueue, benchmark::State& benchmarkState)
        : DeviceHandlerBase("BENCH", 0), queue(taskQueue), state(benchmarkState) {}
    void forwardAsync(TaskPointer task) override {
        if (state.KeepRunning()) {
            queue.push(std::move(task));
        } else {
            queue.stop();
        }
    }

  private:
    TaskQueue& queue;
    benchmark::State& state;
};

void BM_SelectionOneThread(benchmark::State& state) {
    TaskQueue queue;
    fillIneligible(queue, state.range(0));
    queue.push(makeTask("BENCH", 0));
    RequeueHandler handler(queue, state);
    handler.inferenceLoop(queue);
    state.SetItemsProcessed(state.iterations());
}

/// Counts the tasks it is given; costs nothing else.
class CountingHandler : public QV::DeviceHandlerBase {
  public:
    CountingHandler(uint64_t index, std::atomic<uint64_t>& counter)
        : DeviceHandlerBase("BENCH", index), taken(counter) {}
    void forwardAsync(TaskPointer) override {
        // Release pairs with the benchmark thread's acquire: the selection is complete.
        taken.fetch_add(1, std::memory_order_release);
        taken.notify_one();
    }

  private:
    std::atomic<uint64_t>& taken;
};

void BM_SelectionWithHandlers(benchmark::State& state) {
    const int64_t length = state.range(0);
    const int64_t handlersCount = state.range(1);
    TaskQueue queue;
    fillIneligible(queue, length);
    std::atomic<uint64_t> taken{0};
    std::vector<std::shared_ptr<CountingHandler>> handlers;
    std::vector<std::future<void>> workers;
    for (int64_t i = 0; i < handlersCount; ++i) {
        handlers.push_back(std::make_shared<CountingHandler>(static_cast<uint64_t>(i), taken));
        workers.push_back(std::async(std::launch::async, [&queue, handler = handlers.back()] {
            handler->inferenceLoop(queue);
        }));
    }
    uint64_t expected = 0;
    for (auto _ : state) {
        queue.push(makeTask("BENCH", 0));
        ++expected;
        // Sleeps rather than spins, so that the process CPU time is the handlers' (plus one
        // wake-up of this thread per selection).
        for (uint64_t seen = taken.load(std::memory_order_acquire); seen != expected;
             seen = taken.load(std::memory_order_acquire)) {
            taken.wait(seen, std::memory_order_acquire);
        }
    }
    queue.stop();
    for (auto& worker : workers) {
        worker.get();
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_SelectionOneThread)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK(BM_SelectionWithHandlers)
    ->ArgsProduct({{10, 100, 1000}, {4, 16, 64}})
    ->ArgNames({"queue", "handlers"})
    ->UseRealTime()
    ->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
