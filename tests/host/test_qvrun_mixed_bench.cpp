// qvrun bench with several models, end to end through the simulator plug-in: the partition it
// computes and applies, each model's share of the frames, the direct loop on the partition, and
// the model loads it reads from the plug-in's trace points, in its table, --json and --report.

#include "qvrun_process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using nlohmann::json;
using QV::HostTest::fileText;
using QV::HostTest::runQvrun;
namespace fs = std::filesystem;

class QvrunMixedBenchTest : public ::testing::Test {
  protected:
    QvrunMixedBenchTest() {
        // Copies of the samples under names of their own: the plug-in's load trace point names
        // a model by its file's stem, which is "model" for both samples.
        classifier = copySample("resnet50-sim", "classifier");
        detector = copySample("yolo-sim", "detector");
        const fs::path config = fs::path(std::getenv("HOME")) / "axsim.json";
        // Loads of 0.6 ms (classifier) and 0.8 ms (detector), runs of 25 and 50 us.
        std::ofstream(config) << R"({"device_time_scale": 0.02})";
        environment = "AXSIM_CONFIG='" + config.string() + "'";
    }

    static std::string copySample(const std::string& sample, const std::string& name) {
        const fs::path folder = fs::path(std::getenv("HOME")) / name;
        fs::create_directories(folder);
        fs::copy_file(fs::path(QV_MODELS_DIR) / sample / "manifest.json", folder / "manifest.json");
        fs::copy_file(fs::path(QV_MODELS_DIR) / sample / "model.axsim", folder / (name + ".axsim"));
        return (folder / (name + ".axsim")).string();
    }

    std::vector<std::string> bench(std::vector<std::string> extra) const {
        std::vector<std::string> arguments = {"bench",   "--plugin",     SIM_PLUGIN_PATH,
                                              "--model", classifier,     "--model",
                                              detector,  "--no-progress"};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        return arguments;
    }

    std::string classifier;
    std::string detector;
    std::string environment;
};

/// The model (0 or 1) whose partition holds `unit`, or -1.
int ownerOf(const json& partition, int unit) {
    for (size_t model = 0; model < partition.at("units").size(); ++model) {
        for (const json& owned : partition.at("units").at(model)) {
            if (owned == unit) {
                return static_cast<int>(model);
            }
        }
    }
    return -1;
}

TEST_F(QvrunMixedBenchTest, ThePartitionKeepsEachModelOnItsOwnUnits) {
    const fs::path reportPath = fs::path(std::getenv("HOME")) / "mixed.json";
    const auto result = runQvrun(
        bench({"--cards", "2", "--threads", "2", "--frames", "400", "--mix", "3:1",
               "--eager-batch-size", "8", "--partition", "auto", "--report", reportPath.string()}),
        environment);
    ASSERT_EQ(result.exitCode, 0) << result.err << result.out;
    const json report = json::parse(fileText(reportPath));

    ASSERT_EQ(report.at("models").size(), 2u);
    EXPECT_EQ(report.at("models").at(0).at("name"), "classifier");
    EXPECT_NEAR(report.at("models").at(0).at("device_time_ms").get<double>(), 0.025, 1e-9);
    EXPECT_EQ(report.at("models").at(1).at("device_time_from"), "model file");
    ASSERT_EQ(report.at("mixes").size(), 1u);
    const json& mix = report.at("mixes").at(0);
    EXPECT_EQ(mix.at("mix"), "3:1");
    // At 3:1 the classifier (half the detector's device time) needs 1.5 times the detector's
    // cores: of 8 units, 5 and 3 (4 and 4 leave the classifier short, 6 and 2 the detector).
    const json& partition = mix.at("partition");
    EXPECT_EQ(partition.at("units"), json::parse("[[0, 1, 2, 3, 4], [5, 6, 7]]"));
    EXPECT_EQ(partition.at("device_masks"), json::parse("[31, 224]"));
    EXPECT_EQ(partition.at("model_parameters"),
              json::parse(R"([{"DEVICE": [{"DeviceMask": 31, "DeviceType": "METIS"}]},
                              {"DEVICE": [{"DeviceMask": 224, "DeviceType": "METIS"}]}])"));
    // The table prints them as a host sends them.
    EXPECT_NE(result.out.find(R"({"DEVICE":[{"DeviceMask":31,"DeviceType":"METIS"}]})"),
              std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find("classifier units 0-4 (5), detector units 5-7 (3)"),
              std::string::npos)
        << result.out;

    const json& direct = mix.at("direct_on_partition");
    EXPECT_EQ(direct.at("frames"), 400);
    EXPECT_EQ(direct.at("failed"), 0);
    EXPECT_EQ(direct.at("models").at(0).at("frames"), 300);
    EXPECT_EQ(direct.at("models").at(0).at("cores"), 5);
    EXPECT_EQ(direct.at("models").at(1).at("frames"), 100);

    ASSERT_EQ(mix.at("rows").size(), 2u);
    const json& shared = mix.at("rows").at(0);
    const json& partitioned = mix.at("rows").at(1);
    EXPECT_EQ(shared.at("cores"), "shared");
    EXPECT_EQ(shared.at("model_parameters").at(1),
              json::parse(R"({"DEVICE": [{"DeviceType": "METIS", "EagerBatchSize": 8}]})"));
    EXPECT_EQ(partitioned.at("cores"), "partitioned");
    // The partitioned row sends exactly the parameters the partition printed.
    EXPECT_EQ(partitioned.at("model_parameters"), partition.at("model_parameters"));
    for (const json& row : {shared, partitioned}) {
        // Three frames of the classifier for each of the detector's, exactly.
        EXPECT_EQ(row.at("frames").at("succeeded"), 400);
        EXPECT_EQ(row.at("models").at(0).at("succeeded"), 300);
        EXPECT_EQ(row.at("models").at(1).at("succeeded"), 100);
        EXPECT_EQ(row.at("models").at(1).at("latency_ms").at("count"), 100);
        EXPECT_GT(row.at("ratio").get<double>(), 0.0);
        ASSERT_TRUE(row.at("model_loads").is_object()) << row.dump();
        ASSERT_EQ(row.at("model_loads").at("units").size(), 8u);
        for (const json& unit : row.at("model_loads").at("units")) {
            EXPECT_EQ(unit.at("card"), unit.at("unit").get<int>() / 4);
        }
    }
    // On its own cores no unit ever loads a second model, nor one that is not its own; each
    // model loads somewhere.
    std::vector<int> loadsOfModel(2, 0);
    for (const char* part : {"warmup_units", "units"}) {
        for (const json& unit : partitioned.at("model_loads").at(part)) {
            const int owner = ownerOf(partition, unit.at("unit"));
            ASSERT_GE(owner, 0) << unit.dump();
            for (const auto& [model, count] : unit.at("models").items()) {
                EXPECT_EQ(model, owner == 0 ? "classifier" : "detector") << unit.dump();
                loadsOfModel[static_cast<size_t>(owner)] += count.get<int>();
            }
        }
    }
    std::vector<int> loadsOfUnit(8, 0);
    for (const char* part : {"warmup_units", "units"}) {
        for (const json& unit : partitioned.at("model_loads").at(part)) {
            loadsOfUnit[unit.at("unit").get<size_t>()] += unit.at("loads").get<int>();
        }
    }
    for (size_t unit = 0; unit < loadsOfUnit.size(); ++unit) {
        EXPECT_LE(loadsOfUnit[unit], 1) << "unit " << unit;
    }
    EXPECT_GE(loadsOfModel[0], 1);
    EXPECT_GE(loadsOfModel[1], 1);
}

// Both models on unit 0 alone: every load is that unit's, at least one falls in the measured
// part (it runs frames of both), and each took at least the simulated load time, here 30 ms x
// 0.02 x 3 for the quicker model.
TEST_F(QvrunMixedBenchTest, LoadsOfOneSharedUnitAreCountedWithTheirTime) {
    const auto result =
        runQvrun(bench({"--cards", "1", "--frames", "40", "--device-mask", "0x1",
                        "--eager-batch-size", "1", "--load-time-scale", "3", "--json"}),
                 environment);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const json report = json::parse(result.out);
    EXPECT_EQ(report.at("simulator_config").at("load_time_scale"), 3);
    const json& row = report.at("mixes").at(0).at("rows").at(0);
    EXPECT_EQ(row.at("model_parameters").at(0).at("DEVICE").at(0).at("DeviceMask"), 1);
    const json& loads = row.at("model_loads");
    ASSERT_EQ(loads.at("units").size(), 4u);
    const json& unit0 = loads.at("units").at(0);
    EXPECT_EQ(unit0.at("unit"), 0);
    const int measured = unit0.at("loads");
    EXPECT_GE(measured, 1);
    EXPECT_LE(measured, 40);
    EXPECT_EQ(loads.at("measured"), measured);
    EXPECT_EQ(loads.at("unattributed"), 0);
    EXPECT_NEAR(loads.at("per_1000_frames").get<double>(), 1000.0 * measured / 40, 1e-9);
    EXPECT_GE(unit0.at("load_ms").get<double>(), measured * 30.0 * 0.02 * 3);
    for (const char* part : {"warmup_units", "units"}) {
        for (size_t unit = 1; unit < 4; ++unit) {
            EXPECT_EQ(loads.at(part).at(unit).at("loads"), 0) << part << " " << unit;
        }
    }
}

}  // namespace
