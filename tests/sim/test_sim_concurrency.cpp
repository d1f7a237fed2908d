// Concurrency of the simulated runtime: one core per instance, serialised runs, concurrent use of
// contexts, and handles destroyed while another thread uses them.
#include "axruntime.h"
#include "sim_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace axsim_test;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// These tests run a simulated model from one or more threads through the runtime's C interface and
// check return times, status codes and error texts. The fixture writes a two-card configuration
// and points AXSIM_CONFIG at it before a test body creates a context. A test that runs a model
// writes one with a chosen device time, loads an instance of it and passes that to runOnce.
// Threads are joined before the locals they capture by reference go out of scope.
class SimConcurrency : public ::testing::Test {
  protected:
    SimConcurrency() : config_(folder_.write("axsim.json", R"({"cards": [{}, {}]})")) {}

    // The device time is part of the path, so 2000 gives m2000/model.axsim and models with
    // different times do not overwrite each other. The shapes hold 1*8*8*4 = 256 and 16 elements,
    // which the buffers in runOnce must match.
    std::string writeModel(std::uint64_t deviceTimeUs) const {
        return folder_.write("m" + std::to_string(deviceTimeUs) + "/model.axsim",
                             modelText({{{"shape", {1, 8, 8, 4}}}}, {{{"shape", {16}}}},
                                       {{"device_time_us", deviceTimeUs}}));
    }

    // The buffers belong to the call, so several threads can run the same instance without sharing
    // input or output memory.
    static int32_t runOnce(axrModelInstance* instance) {
        std::vector<uint8_t> input(256, 1);
        std::vector<uint8_t> output(16);
        axrArgument in = argumentFor(input);
        axrArgument out = argumentFor(output);
        return axr_run_model_instance(instance, &in, 1, &out, 1);
    }

    // Must stay declared before config_: members are initialised in declaration order, and config_
    // is built from a file written through folder_.
    TempFolder folder_;
    ConfigVariable config_;
};

// Only lower bounds are checked, on the instance's timeline: a run may return late, never early.
// Returns are not compared with each other, since a late return is credited to the next run.
TEST_F(SimConcurrency, RunsOnOneInstanceNeverOverlap) {
    constexpr std::uint64_t deviceTimeUs = 30000;
    Context context;
    axrModelInstance* instance = loadInstance(context, writeModel(deviceTimeUs));
    ASSERT_NE(instance, nullptr) << context.lastError();

    // Counts the two callers and the main thread.
    std::latch start(3);
    std::vector<Clock::time_point> finished(2);
    std::vector<std::thread> callers;
    for (std::size_t caller = 0; caller < 2; ++caller) {
        callers.emplace_back([&, caller] {
            start.arrive_and_wait();
            EXPECT_EQ(runOnce(instance), 0);
            // Each caller writes its own element of a vector sized beforehand, so no lock is
            // needed; the joins make both values visible to the main thread.
            finished[caller] = Clock::now();
        });
    }
    // Read before this thread's arrival can open the latch, so neither run starts earlier and the
    // measured spans cannot come out too short.
    const Clock::time_point begin = Clock::now();
    start.arrive_and_wait();
    for (auto& caller : callers) {
        caller.join();
    }
    const auto first = std::min(finished[0], finished[1]);
    const auto last = std::max(finished[0], finished[1]);
    EXPECT_GE(first - begin, std::chrono::microseconds(deviceTimeUs));
    // With 30000 us per run the later return is due after 60 ms at the earliest; overlapping runs
    // could both be back after about 30 ms.
    EXPECT_GE(last - begin, std::chrono::microseconds(2 * deviceTimeUs));
}

TEST_F(SimConcurrency, ConsecutiveRunsKeepTheDeviceTimeline) {
    constexpr std::uint64_t deviceTimeUs = 10000;
    constexpr std::uint64_t runs = 5;
    Context context;
    axrModelInstance* instance = loadInstance(context, writeModel(deviceTimeUs));
    ASSERT_NE(instance, nullptr) << context.lastError();
    const Clock::time_point begin = Clock::now();
    for (std::uint64_t run = 1; run <= runs; ++run) {
        ASSERT_EQ(runOnce(instance), 0);
        // Measured from the common start, so run 3 may not return before 30 ms, while a delay in
        // one run cannot fail a later one.
        EXPECT_GE(Clock::now() - begin, std::chrono::microseconds(run * deviceTimeUs))
            << "run " << run;
    }
}

TEST_F(SimConcurrency, ManyThreadsWithTheirOwnAndSharedContexts) {
    const std::string model = writeModel(0);
    constexpr int threads = 8;
    constexpr int runsPerThread = 40;
    Context shared;
    std::latch start(threads);
    // Relaxed increments are enough, because the joins order them all before the final load.
    std::atomic<int> failures{0};
    std::vector<std::thread> workers;
    for (int worker = 0; worker < threads; ++worker) {
        workers.emplace_back([&, worker] {
            start.arrive_and_wait();
            // Half the threads share one context, each with its own instance; the others own
            // theirs and tear everything down while the rest keep running.
            Context own;
            // Even workers use the shared context and card 0, odd ones their own context and card
            // 1.
            const Context& context = worker % 2 == 0 ? shared : own;
            axrModelInstance* instance = loadInstance(context, model, worker % 2 == 0 ? 0 : 1);
            if (instance == nullptr) {
                failures.fetch_add(1, std::memory_order_relaxed);
                return;
            }
            for (int run = 0; run < runsPerThread; ++run) {
                if (runOnce(instance) != 0) {
                    failures.fetch_add(1, std::memory_order_relaxed);
                }
                // Loading and destroying a model between runs makes handles come and go in a
                // context while other threads are using theirs.
                axrModel* extra = axr_load_model(context.get(), model.c_str());
                if (axr_num_model_outputs(extra) != 1 || axr_destroy(extra) != 0) {
                    failures.fetch_add(1, std::memory_order_relaxed);
                }
            }
            if (axr_destroy(instance) != 0) {
                failures.fetch_add(1, std::memory_order_relaxed);
            }
        });
    }
    for (auto& worker : workers) {
        worker.join();
    }
    EXPECT_EQ(failures.load(std::memory_order_relaxed), 0);
}

TEST_F(SimConcurrency, DestroyingTheContextDuringRunsEndsThemCleanly) {
    Context context;
    axrModelInstance* instance = loadInstance(context, writeModel(2000));
    ASSERT_NE(instance, nullptr) << context.lastError();
    // Holds back the destruction until one run has returned, so the first recorded status cannot
    // be the invalid handle.
    std::latch firstRunDone(1);
    std::vector<int32_t> statuses;
    std::thread runner([&] {
        for (;;) {
            const int32_t status = runOnce(instance);
            statuses.push_back(status);
            if (statuses.size() == 1) {
                firstRunDone.count_down();
            }
            if (status != 0) {
                return;
            }
        }
    });
    firstRunDone.wait();
    EXPECT_EQ(context.destroy(), 0);
    runner.join();
    // A run in progress when the context went away completes; the next one finds no instance.
    ASSERT_GE(statuses.size(), 2u);
    // The runner stops at its first non-zero status, so that status can only be the last element.
    EXPECT_EQ(statuses.back(), AXR_STATUS_INVALID_HANDLE);
    for (std::size_t index = 0; index + 1 < statuses.size(); ++index) {
        EXPECT_EQ(statuses[index], 0) << "run " << index;
    }
}

TEST_F(SimConcurrency, LastErrorTextStaysValidWhileAnotherThreadSetsANewOne) {
    Context context;
    axr_load_model(context.get(), "/nonexistent/first.axsim");
    // The raw pointer is kept to test its lifetime; firstText is the copy it is compared with
    // later.
    const char* seen = axr_last_error_string(context.get());
    const std::string firstText = seen;
    std::thread other([&] {
        axr_load_model(context.get(), "/nonexistent/second.axsim");
        EXPECT_EQ(
            std::string(axr_last_error_string(context.get())),
            "model file '/nonexistent/second.axsim' cannot be read: No such file or directory");
    });
    other.join();
    EXPECT_EQ(std::string(seen), firstText);
    EXPECT_EQ(firstText,
              "model file '/nonexistent/first.axsim' cannot be read: No such file or directory");
    // The main thread now reads the other thread's message, so the last error belongs to the
    // context and not to the calling thread.
    EXPECT_EQ(std::string(axr_last_error_string(context.get())),
              "model file '/nonexistent/second.axsim' cannot be read: No such file or directory");
}

}  // namespace
