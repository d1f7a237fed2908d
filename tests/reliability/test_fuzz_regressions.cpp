// Replays every input a fuzz target crashed on, and every seed of its corpus, through the same
// entry the fuzzer drives. An entry aborts on a broken invariant, which fails its test; the
// sanitizer builds turn memory and undefined-behaviour faults into failures as well.
//
// Crash inputs live in tests/reliability/fuzz_regressions/<target>/. A file whose name starts
// with "open-" is a fault that is known and not mended yet: its test is reported as skipped, and
// the file is renamed without the prefix when the fix lands.

#include "qv_fuzz_entries.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

using Entry = int (*)(const uint8_t*, size_t);

struct FuzzTarget {
    const char* name;
    Entry entry;
};

const FuzzTarget fuzzTargets[] = {
    {"qv_json_parse_fuzzer", QVFuzz::jsonParseEntry},
    {"qv_model_params_fuzzer", QVFuzz::modelParamsEntry},
    {"qv_trace_config_fuzzer", QVFuzz::traceConfigEntry},
    {"axelera_tensor_padding_fuzzer", QVFuzz::tensorPaddingEntry},
    {"axelera_manifest_fuzzer", QVFuzz::manifestEntry},
    {"axelera_device_ctrl_fuzzer", QVFuzz::deviceCtrlEntry},
};

struct ReplayCase {
    std::string testName;
    fs::path input;
    Entry entry;
    bool open;
};

// Names the input in failure reports instead of dumping the record's bytes.
void PrintTo(const ReplayCase& replay, std::ostream* out) {
    *out << replay.input.string();
}

std::string identifier(const std::string& text) {
    std::string result;
    for (const char c : text) {
        result += std::isalnum(static_cast<unsigned char>(c)) != 0 ? c : '_';
    }
    return result;
}

void addFolder(std::vector<ReplayCase>& cases, const FuzzTarget& target, const fs::path& folder,
               const std::string& kind) {
    std::error_code error;
    if (!fs::is_directory(folder, error)) {
        return;
    }
    std::vector<fs::path> files;
    for (const fs::directory_entry& file : fs::directory_iterator(folder)) {
        if (file.is_regular_file()) {
            files.push_back(file.path());
        }
    }
    std::sort(files.begin(), files.end());
    for (const fs::path& file : files) {
        const std::string fileName = file.filename().string();
        const bool open = fileName.rfind("open-", 0) == 0;
        const std::string name = identifier(std::string(target.name) + "_" + kind + "_" + fileName);
        cases.push_back({name, file, target.entry, open});
    }
}

std::vector<ReplayCase> allCases() {
    const fs::path source(QV_SOURCE_DIR);
    std::vector<ReplayCase> cases;
    for (const FuzzTarget& target : fuzzTargets) {
        addFolder(cases, target, source / "tests/reliability/fuzz_regressions" / target.name,
                  "crash");
        addFolder(cases, target, source / "fuzz/corpus" / target.name, "seed");
    }
    return cases;
}

class FuzzRegressionTest : public testing::TestWithParam<ReplayCase> {};

TEST_P(FuzzRegressionTest, EntryHoldsItsInvariants) {
    if (GetParam().open) {
        GTEST_SKIP() << "known fault, not mended yet: " << GetParam().input;
    }
    const std::optional<std::string> bytes = QVTest::readFile(GetParam().input);
    ASSERT_TRUE(bytes) << GetParam().input;
    EXPECT_EQ(GetParam().entry(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()), 0)
        << GetParam().input;
}

INSTANTIATE_TEST_SUITE_P(Inputs, FuzzRegressionTest, testing::ValuesIn(allCases()),
                         [](const testing::TestParamInfo<ReplayCase>& replay) {
                             return replay.param.testName;
                         });

TEST(FuzzRegressionSetup, EveryTargetHasSeeds) {
    const fs::path source(QV_SOURCE_DIR);
    for (const FuzzTarget& target : fuzzTargets) {
        const fs::path folder = source / "fuzz/corpus" / target.name;
        EXPECT_TRUE(fs::is_directory(folder) && !fs::is_empty(folder)) << folder;
    }
}

}  // namespace
