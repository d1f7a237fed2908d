// Frames per second of the simulated runtime with 1 to 8 busy instances, each figure beside its
// ideal (instances / device time) and beside a baseline loop that only sleeps to the same
// absolute deadlines.
#include "axruntime.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <ctime>
#include <vector>

namespace {

constexpr double deviceTimeSeconds = 1250e-6;  // the classifier sample's device time
constexpr const char* modelPath = AXSIM_MODELS_DIR "/resnet50-sim/model.axsim";

void setIdeal(benchmark::State& state) {
    state.counters["ideal_frames_per_s"] = benchmark::Counter(
        static_cast<double>(state.threads()) / deviceTimeSeconds, benchmark::Counter::kAvgThreads);
}

// Each thread is one core: a context, the classifier and one instance of its own.
void BM_SimRun(benchmark::State& state) {
    axrContext* context = axr_create_context();
    axrDeviceInfo* devices = nullptr;
    axr_list_devices(context, &devices);
    axrModel* model = axr_load_model(context, modelPath);
    axrConnection* connection = axr_device_connect(context, devices, 1, nullptr);
    axrModelInstance* instance = axr_load_model_instance(connection, model, nullptr);
    if (instance == nullptr) {
        state.SkipWithError(axr_last_error_string(context));
        axr_destroy(context);
        return;
    }
    std::vector<uint8_t> input(224 * 224 * 4, 1);
    std::vector<uint8_t> output(1024);
    axrArgument in{};
    in.data = input.data();
    axrArgument out{};
    out.data = output.data();
    for (auto _ : state) {
        if (axr_run_model_instance(instance, &in, 1, &out, 1) != 0) {
            state.SkipWithError(axr_last_error_string(context));
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    setIdeal(state);
    axr_destroy(instance);
    axr_destroy(context);
}

// The same deadlines with nothing to compute: the operating system's share of the shortfall.
void BM_SleepUntilBaseline(benchmark::State& state) {
    for (auto _ : state) {
        timespec deadline{};
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_nsec += 1250 * 1000;
        if (deadline.tv_nsec >= 1000 * 1000 * 1000) {
            deadline.tv_nsec -= 1000 * 1000 * 1000;
            ++deadline.tv_sec;
        }
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr);
    }
    state.SetItemsProcessed(state.iterations());
    setIdeal(state);
}

BENCHMARK(BM_SleepUntilBaseline)->ThreadRange(1, 8)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_SimRun)->ThreadRange(1, 8)->UseRealTime()->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
