// The simulator's reading of model files and its configuration while memory runs out: the call
// fails with its failure value and "std::bad_alloc" as the last error, from every allocation the
// reading makes on, instead of ending the process (a parsed document that the JSON library frees
// while the exception unwinds asks for memory inside a destructor). Every allocation of this
// program is counted and can be made to fail (failing_allocations.h).
#include "sim_test_support.h"

#include "failing_allocations.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>

namespace {

using axsim_test::ConfigVariable;
using axsim_test::Context;
using axsim_test::TempFolder;

// Runs `attempt` once with memory, counting its allocations, then once failing from each of them
// on: every attempt that reaches its failing allocation must fail. `failed`, called with memory
// again, tells whether an attempt came back as a failure, and releases what it made.
template <typename Attempt, typename Failed>
void failFromEveryAllocation(Attempt attempt, Failed failed) {
    const size_t start = QVTest::allocationCount();
    const auto whole = attempt();
    const size_t needed = QVTest::allocationCount() - start;
    ASSERT_FALSE(failed(whole)) << "the attempt fails with memory";
    ASSERT_GT(needed, 10U);
    for (size_t failing = 1; failing <= needed; ++failing) {
        const size_t before = QVTest::allocationCount();
        QVTest::failAllocationsFrom() = before + failing;
        const auto outcome = attempt();
        QVTest::failAllocationsFrom() = 0;
        // An attempt may need fewer allocations than the first (a table that grew then): one
        // that never reached the failing allocation succeeds.
        const bool reached = QVTest::allocationCount() - before >= failing;
        EXPECT_EQ(failed(outcome), reached) << "allocation " << failing << " of " << needed;
    }
}

TEST(SimulatorOutOfMemory, ModelFileReadingFailsTheLoad) {
    const TempFolder folder;
    const std::string path = folder.path() + "/model.axsim";
    QVTest::writeFile(
        path,
        axsim_test::modelText({{{"shape", {1, 2, 2, 4}}, {"name", "a name past the short buffer"}}},
                              {{{"shape", {1, 1, 1, 8}}, {"compute", {{"op", "checksum"}}}}},
                              {{"faults", {{"run", {{{"every", 3}}}}}}}));
    const ConfigVariable config(std::nullopt);
    const Context context;
    failFromEveryAllocation([&] { return axr_load_model(context.get(), path.c_str()); },
                            [&](axrModel* model) {
                                if (model != nullptr) {
                                    axr_destroy(model);
                                    return false;
                                }
                                // The text itself may have found no memory: then it is the
                                // earlier one, also from running out.
                                const std::string error = context.lastError();
                                EXPECT_TRUE(error == "std::bad_alloc" || error.empty()) << error;
                                return true;
                            });
}

TEST(SimulatorOutOfMemory, ConfigurationReadingGivesNoCards) {
    const TempFolder folder;
    const std::string path = folder.path() + "/axsim.json";
    QVTest::writeFile(path, R"({"cards": [{"name": "metis-0:1:0", "faults": {"run": [{"every": 2,
        "error": "an error text past the short buffer"}]}}, {"name": "metis-0:2:0"}],
        "device_time_scale": 0.5})");
    const ConfigVariable config(path);
    failFromEveryAllocation(
        [] {
            axrContext* context = axr_create_context();
            axrDeviceInfo* devices = nullptr;
            const uint64_t cards = context != nullptr ? axr_list_devices(context, &devices) : 0;
            return std::make_pair(context, cards);
        },
        [](const std::pair<axrContext*, uint64_t>& outcome) {
            if (outcome.first != nullptr) {
                axr_destroy(outcome.first);
            }
            return outcome.second != 2;
        });
}

}  // namespace
