// Lock/unlock pairs of FairLock beside std::mutex, uncontended (1 thread) and contended (4 and
// 16 threads), with a critical section of one increment.

#include "qv_limited_queue.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <mutex>

namespace {

template <typename Lock>
struct Shared {
    Lock lock;
    /// Guarded by `lock`.
    uint64_t counter = 0;
};

template <typename Lock>
void BM_LockUnlockPair(benchmark::State& state) {
    static Shared<Lock> shared;
    for (auto _ : state) {
        shared.lock.lock();
        ++shared.counter;
        shared.lock.unlock();
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK_TEMPLATE(BM_LockUnlockPair, std::mutex)
    ->Threads(1)
    ->Threads(4)
    ->Threads(16)
    ->UseRealTime();
BENCHMARK_TEMPLATE(BM_LockUnlockPair, QV::FairLock)
    ->Threads(1)
    ->Threads(4)
    ->Threads(16)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
