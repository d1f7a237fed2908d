// Cost of trace points on the recording thread, and the worker's throughput into a file, each
// beside a baseline measured in the same run.
//
// The producer figures use a facility whose record ring holds every record of the run, so that
// they measure the recording thread's own cost; the worker figure measures one pass of the worker
// routine over a full ring into a file.

#include "qv_tracing.h"
#include "qv_tracing_test_access.h"

#include <benchmark/benchmark.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

QV_TRACE_GROUP_DEFINE(Bench_Tracing);

namespace {

using QVTrace::TracingFacility;

// Small enough that the rings stay in the cache, as the plug-in's own rings (560 KB and 100 KB) do.
constexpr int64_t singleThreadIterations = 100'000;
constexpr int threadCounts[] = {1, 8};

int64_t iterationsFor(int threads) {
    return singleThreadIterations / threads;
}

// The facility in effect during a run: every record of the run fits, nothing is written.
class ProducerRun {
  public:
    static void begin(const benchmark::State& state, uint64_t recordsPerIteration,
                      uint64_t textBytesPerIteration) {
        if (state.thread_index() != 0) {
            return;
        }
        const auto total = static_cast<uint64_t>(singleThreadIterations);
        discard.setstate(std::ios::badbit);
        facility = std::make_unique<TracingFacility>(
            total * recordsPerIteration + 16, total * textBytesPerIteration + 4096, &discard);
        facility->ensureThreadRuns();
        manageTracingFacility(facility.get());
    }
    static void end(benchmark::State& state, int64_t recordsPerIteration) {
        state.SetItemsProcessed(state.iterations() * recordsPerIteration);
        if (state.thread_index() != 0) {
            return;
        }
        manageTracingFacility(reinterpret_cast<TracingFacility*>(~uintptr_t{0}));
        facility.reset();
    }

  private:
    static inline std::ostream discard{nullptr};
    static inline std::unique_ptr<TracingFacility> facility;
};

// --- Disabled trace points: the group is at None, the points at Detailed.

void BM_Baseline_EmptyLoop(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::ClobberMemory();
    }
}

void BM_DisabledScope(benchmark::State& state) {
    __qv_trace_Bench_Tracing = QVTrace::Level::None;
    for (auto _ : state) {
        QV_TRACE_SCOPE(Bench_Tracing, QVTrace::Level::Detailed, "Bench_Tracing::disabled");
        benchmark::ClobberMemory();
    }
}

void BM_DisabledMessage(benchmark::State& state) {
    __qv_trace_Bench_Tracing = QVTrace::Level::None;
    int frame = 0;
    for (auto _ : state) {
        QV_TRACE_MESSAGE(Bench_Tracing, QVTrace::Level::Detailed, "Bench_Tracing::disabled",
                         "frame %d", frame);
        benchmark::ClobberMemory();
    }
}

// --- Enabled records. Baseline: the two things a record cannot do without, a wall-clock
// reading and one atomic add on a counter shared by all threads.

std::atomic<uint64_t> sharedCounter{0};

void BM_Baseline_WallClock(benchmark::State& state) {
    for (auto _ : state) {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        benchmark::DoNotOptimize(now);
    }
}

void BM_Baseline_ClockAndSharedAdd(benchmark::State& state) {
    for (auto _ : state) {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        benchmark::DoNotOptimize(now);
        benchmark::DoNotOptimize(sharedCounter.fetch_add(1, std::memory_order_relaxed));
    }
}

// One iteration is an Enter and a Leave record.
void BM_EnabledScope(benchmark::State& state) {
    __qv_trace_Bench_Tracing = QVTrace::Level::Full;
    ProducerRun::begin(state, 2, 0);
    for (auto _ : state) {
        QV_TRACE_SCOPE(Bench_Tracing, QVTrace::Level::Detailed, "Bench_Tracing::scope");
        benchmark::ClobberMemory();
    }
    ProducerRun::end(state, 2);
}

void BM_Baseline_SnprintfShortText(benchmark::State& state) {
    int frame = 0;
    for (auto _ : state) {
        char buffer[2048];
        benchmark::DoNotOptimize(
            std::snprintf(buffer, sizeof buffer, "frame %d of %s", ++frame, "resnet50"));
        benchmark::DoNotOptimize(buffer);
    }
}

void BM_EnabledMessageShortText(benchmark::State& state) {
    __qv_trace_Bench_Tracing = QVTrace::Level::Full;
    ProducerRun::begin(state, 1, 32);
    int frame = 0;
    for (auto _ : state) {
        QV_TRACE_MESSAGE(Bench_Tracing, QVTrace::Level::Detailed, "Bench_Tracing::message",
                         "frame %d of %s", ++frame, "resnet50");
    }
    ProducerRun::end(state, 1);
}

// --- The worker: one pass over a ring of operations (Enter, Message with text, Leave) from four
// threads' worth of nesting, into a file. Baseline: the same number of lines of the same length,
// already formatted, written to the same kind of file.

constexpr uint64_t workerRecords = 999'999;

std::string benchFile(const char* name) {
    return (std::filesystem::temp_directory_path() / name).string();
}

class NoWorkerFacility : public TracingFacility {
  public:
    using TracingFacility::TracingFacility;
    void ensureThreadRuns() override {}
};

void BM_Baseline_WritePreformattedLines(benchmark::State& state) {
    const std::string path = benchFile("qv_bench_baseline.txt");
    const std::string line =
        "[1766422345.123456.7 :       1.2] AA [2]  - Bench_Tracing::message: frame 12 of "
        "resnet50\n";
    for (auto _ : state) {
        std::ofstream file(path, std::ios::out | std::ios::trunc);
        for (uint64_t i = 0; i < workerRecords; ++i) {
            file.write(line.data(), static_cast<std::streamsize>(line.size()));
        }
        file.flush();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(workerRecords));
    std::filesystem::remove(path);
}

void BM_WorkerIntoFile(benchmark::State& state) {
    const std::string path = benchFile("qv_bench_trace.txt");
    const bool statistics = state.range(0) != 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::ofstream file(path, std::ios::out | std::ios::trunc);
        auto facility =
            std::make_unique<NoWorkerFacility>(workerRecords + 2, 32 * workerRecords, &file);
        facility->traceGroups().statsEnabled = statistics;
        for (uint64_t i = 0; i < workerRecords / 3; ++i) {
            facility->traceDo(TracingFacility::Enter, "Bench_Tracing::operation", 2, nullptr, 0);
            facility->tracePrintfDo(TracingFacility::Message, "Bench_Tracing::message", 2,
                                    "frame %llu of %s", static_cast<unsigned long long>(i),
                                    "resnet50");
            facility->traceDo(TracingFacility::Leave, "Bench_Tracing::operation", 2, nullptr, 0);
        }
        QVTrace::TracingFacilityTestAccess(*facility).stopRequested().store(true);
        state.ResumeTiming();
        facility->workerThreadFunc();
        file.flush();
        state.PauseTiming();
        benchmark::DoNotOptimize(QVTrace::TracingFacilityTestAccess(*facility).recordRead().load());
        facility.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(workerRecords));
    std::filesystem::remove(path);
}

void withThreads(benchmark::internal::Benchmark* benchmark) {
    for (int threads : threadCounts) {
        benchmark->Threads(threads);
    }
    benchmark->UseRealTime();
}

}  // namespace

// The enabled points run a fixed number of records per run, so that all of them fit the ring.
#define QV_BENCH_FITTING_RING(name)                                                           \
    BENCHMARK(name)->Threads(1)->Iterations(iterationsFor(1))->Repetitions(9)->UseRealTime(); \
    BENCHMARK(name)->Threads(8)->Iterations(iterationsFor(8))->Repetitions(9)->UseRealTime()

BENCHMARK(BM_Baseline_EmptyLoop)->Apply(withThreads);
BENCHMARK(BM_DisabledScope)->Apply(withThreads);
BENCHMARK(BM_DisabledMessage)->Apply(withThreads);
BENCHMARK(BM_Baseline_WallClock)->Apply(withThreads);
BENCHMARK(BM_Baseline_ClockAndSharedAdd)->Apply(withThreads);
QV_BENCH_FITTING_RING(BM_EnabledScope);
BENCHMARK(BM_Baseline_SnprintfShortText)->Apply(withThreads);
QV_BENCH_FITTING_RING(BM_EnabledMessageShortText);
BENCHMARK(BM_Baseline_WritePreformattedLines)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WorkerIntoFile)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
