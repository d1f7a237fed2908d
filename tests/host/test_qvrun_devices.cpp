// qvrun devices: which plug-in file searches where, what the check of an empty discovery finds
// on prepared folders, and the command's tables and JSON against the simulator plug-in.

#include "qvrun_discovery.h"
#include "qvrun_process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using QV::HostTest::runQvrun;

// Checks three layers in turn: the mapping from a plug-in file name to its search paths, the
// discovery check called directly on prepared folders, and the `devices` command run as a process
// with its text and JSON output. The folders and the simulator's configuration live under HOME,
// which must be set and writable. Each discovery case works in a subfolder named after it, while
// the simulator tests share one configuration file that is rewritten before each run. HOME must be
// fresh for each run, because copying the library throws if the target already exists.
fs::path home() {
    return fs::path(std::getenv("HOME"));
}

TEST(PluginFilePlatform, EachMetisPluginFileHasItsSearchPaths) {
    // The simulator's paths derive from the plug-in file's own folder:
    // `/opt/q/lib/libqv_axelera_sim.so` leads to `/opt/q/lib/axsim/` for all three.
    const auto sim = QV::Host::platformOfPluginFile("/opt/q/lib/libqv_axelera_sim.so");
    ASSERT_TRUE(sim.has_value());
    EXPECT_EQ(sim->libraryPath, "/opt/q/lib/axsim/libaxruntime.so");
    EXPECT_EQ(sim->devDir, "/opt/q/lib/axsim/dev");
    EXPECT_EQ(sim->sysClassDir, "/opt/q/lib/axsim/sys/class");

    // The same folder as above, yet none of it appears in the expected paths: for this file they
    // are fixed at build time.
    const auto production = QV::Host::platformOfPluginFile("/opt/q/lib/libqv_axelera.so");
    ASSERT_TRUE(production.has_value());
    // The build settings, as CMake passed them to this test.
    EXPECT_EQ(production->libraryPath, QV_AXELERA_LIBRARY);
    // One setting holds both folders, device folder first, so they are joined with `|` to compare
    // order and separator too.
    EXPECT_EQ(production->devDir + "|" + production->sysClassDir, QV_METIS_DEVICE_DIRS);

    EXPECT_FALSE(QV::Host::platformOfPluginFile("/opt/q/lib/libother.so").has_value());
    // The name has to match to its end; a known name with a suffix gives an empty optional, like
    // an unrelated one.
    EXPECT_FALSE(QV::Host::platformOfPluginFile("libqv_axelera.so.bak").has_value());
}

// One row of the table: what to prepare, then what the check must report. `name` is both the
// folder under HOME and the test's suffix, so it must be unique and hold only letters, digits and
// underscores.
struct DiscoveryCase {
    const char* name;
    // Also selects the wording of the cause: `library_missing` and `simulator_library_missing`
    // prepare the same folders and differ only here and in `cause`.
    const char* pluginFile;
    /// Prepares the platform's folders and library under `root`.
    std::function<void(const fs::path& root)> prepare;
    // Index 0 is the device folder, index 1 the class folder. 0 means searched without a match,
    // which is not an error.
    std::vector<int> matching;  // per folder; -1: cannot be searched
    // True only in rows where both folders have a match; `{1, 0}` is not enough. `libraryOpens` is
    // a separate result, from trying the library itself.
    bool pluginOpensLibrary;
    bool libraryOpens;
    std::string cause;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name in
// messages instead of its raw bytes.
void PrintTo(const DiscoveryCase& discoveryCase, std::ostream* out) {
    *out << discoveryCase.name;
}

// The parent folders come first because `ofstream` does not create them. The content matters as
// well: a file holding just "x" exists but cannot be loaded as a library.
void touch(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "x";
}

// Gives the counts `{2, 1}`, unequal so that swapped folders would show. The class entry sits one
// level down, under `misc`, and must still be counted. No library is written, so a row that needs
// one adds it afterwards.
void withNodes(const fs::path& root) {
    touch(root / "dev" / "metis0");
    touch(root / "dev" / "metis1");
    touch(root / "class" / "misc" / "metis0");
}

const char* const kNoNodes =
    "no Metis device nodes: no card is installed or its kernel driver is not loaded";
const char* const kNoLibrary =
    "the device nodes are there but Axelera's runtime library is missing or cannot be opened at "
    "that path: install it, or build with -DQV_AXELERA_LIBRARY=<path>";

const DiscoveryCase kDiscoveryCases[] = {
    {"folders_missing",
     "libqv_axelera.so",
     [](const fs::path&) {},
     {-1, -1},
     false,
     false,
     kNoNodes},
    {"folders_empty",
     "libqv_axelera.so",
     [](const fs::path& root) {
         // Existing but empty folders must count 0, where missing ones count as not searchable;
         // the cause is the same for both.
         fs::create_directories(root / "dev");
         fs::create_directories(root / "class");
     },
     {0, 0},
     false,
     false,
     kNoNodes},
    {"nodes_only_in_dev",
     "libqv_axelera.so",
     [](const fs::path& root) {
         touch(root / "dev" / "metis0");
         touch(root / "class" / "other");
     },
     {1, 0},
     false,
     false,
     kNoNodes},
    {"library_missing", "libqv_axelera.so", withNodes, {2, 1}, true, false, kNoLibrary},
    {"library_not_a_library",
     "libqv_axelera.so",
     [](const fs::path& root) {
         withNodes(root);
         touch(root / "libaxruntime.so");
     },
     {2, 1},
     true,
     false,
     kNoLibrary},
    {"library_lists_no_card",
     "libqv_axelera.so",
     [](const fs::path& root) {
         withNodes(root);
         // A real, loadable library under the vendor's file name moves the cause past "cannot be
         // opened" to "lists no card".
         fs::copy_file(AXSIM_LIBRARY_PATH, root / "libaxruntime.so");
     },
     {2, 1},
     true,
     true,
     "the device nodes and the library are there but the library lists no card: check the "
     "card's driver and firmware"},
    {"simulator_tree_missing",
     "libqv_axelera_sim.so",
     [](const fs::path&) {},
     {-1, -1},
     false,
     false,
     "the simulated device tree beside the plug-in file is missing or incomplete: reinstall or "
     "rebuild the package"},
    {"simulator_library_missing",
     "libqv_axelera_sim.so",
     withNodes,
     {2, 1},
     true,
     false,
     "the simulator library beside the plug-in file cannot be opened: reinstall or rebuild the "
     "package"},
};

class DiscoveryCheckTest : public ::testing::TestWithParam<DiscoveryCase> {};

TEST_P(DiscoveryCheckTest, NamesWhatWasFoundAndTheLikelyCause) {
    const DiscoveryCase& c = GetParam();
    const fs::path root = home() / c.name;
    // Must run before the check, which reads the folders as they are at that moment.
    c.prepare(root);
    // Filled in by hand rather than from the plug-in file name, so that the search stays inside
    // this case's folder.
    const AxeleraPlatform platform{(root / "libaxruntime.so").string(), (root / "dev").string(),
                                   (root / "class").string()};
    const QV::Host::DiscoveryCheck check = QV::Host::checkDiscovery(c.pluginFile, platform);
    ASSERT_EQ(check.folders.size(), 2u);
    EXPECT_EQ(check.folders[0].role, "device nodes");
    EXPECT_EQ(check.folders[0].path, platform.devDir);
    EXPECT_EQ(check.folders[1].role, "class entries");
    EXPECT_EQ(check.folders[1].path, platform.sysClassDir);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(check.folders[i].matching.value_or(-1), c.matching[i]) << "folder " << i;
        // An error text is expected exactly when the folder could not be searched, so a count of 0
        // must come with none.
        EXPECT_EQ(check.folders[i].error.empty(), c.matching[i] >= 0) << check.folders[i].error;
    }
    EXPECT_EQ(check.libraryPath, platform.libraryPath);
    EXPECT_EQ(check.pluginOpensLibrary, c.pluginOpensLibrary);
    EXPECT_EQ(check.libraryOpens, c.libraryOpens);
    // Applies also to rows where the plug-in would not open the library: the failed attempt must
    // still name the path it tried.
    if (!c.libraryOpens) {
        EXPECT_NE(check.libraryError.find(platform.libraryPath), std::string::npos)
            << check.libraryError;
    }
    EXPECT_EQ(check.cause, c.cause);

    const nlohmann::json document = QV::Host::discoveryJson(check);
    EXPECT_EQ(document.at("plugin_file"), c.pluginFile);
    EXPECT_EQ(document.at("cause"), c.cause);
    EXPECT_EQ(document.at("library").at("opens"), c.libraryOpens);
    EXPECT_EQ(document.at("library").at("opened_by_plugin"), c.pluginOpensLibrary);
    // A folder that could not be searched becomes null in the JSON, which keeps it distinct from a
    // count of 0.
    EXPECT_EQ(document.at("folders").at(0).at("matching"),
              c.matching[0] < 0 ? nlohmann::json(nullptr) : nlohmann::json(c.matching[0]));
}

INSTANTIATE_TEST_SUITE_P(Cases, DiscoveryCheckTest, ::testing::ValuesIn(kDiscoveryCases),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

class QvrunDevicesSimTest : public ::testing::Test {
  protected:
    /// The simulator's configuration for the qvrun processes of this test.
    static std::string simulator(const std::string& configuration) {
        const fs::path path = home() / "axsim.json";
        // The temporary stream closes at the end of this statement, so the file is complete before
        // a process reads it. A later call replaces the previous configuration.
        std::ofstream(path) << configuration;
        return "AXSIM_CONFIG='" + path.string() + "'";
    }
    const std::string pluginFolder = fs::path(SIM_PLUGIN_PATH).parent_path().string();
};

TEST_F(QvrunDevicesSimTest, EveryUnitShowsItsCardAndTheSdkAndTheFlagsAreExplained) {
    const auto result =
        runQvrun({"devices", "--plugin", SIM_PLUGIN_PATH},
                 simulator(R"({"cards": [{"name": "metis-0:1:0", "sdk_version": "9.8"},
                                {"name": "metis-0:2:0", "sdk_version": "9.9"}]})"));
    ASSERT_EQ(result.exitCode, 0) << result.err;
    // Two cards of four cores give units 0 to 7, with 0-3 on the first card. The SDK column shows
    // 9.9 throughout, although the first card is configured with 9.8. The whole text is compared,
    // so a changed column width fails too.
    EXPECT_EQ(result.out,
              std::string("Plug-in: ") + SIM_PLUGIN_PATH +
                  "\n"
                  "  RUNTIME   DEVICE    UNITS  FLAGS\n"
                  "  AXELERA   METIS     8      0x7 (bits 0, 1, 2)\n"
                  "  UNITS: one per card core, four per card. FLAGS: the device type's flag "
                  "word; the plug-in sets bits 0, 1 and 2 on every type it hands out, and no bit "
                  "says more.\n"
                  "Status of METIS:\n"
                  "  UNIT  CARD                    SDK\n"
                  "  0     metis-0:1:0             9.9\n"
                  "  1     metis-0:1:0             9.9\n"
                  "  2     metis-0:1:0             9.9\n"
                  "  3     metis-0:1:0             9.9\n"
                  "  4     metis-0:2:0             9.9\n"
                  "  5     metis-0:2:0             9.9\n"
                  "  6     metis-0:2:0             9.9\n"
                  "  7     metis-0:2:0             9.9\n");
}

TEST_F(QvrunDevicesSimTest, WithoutCardsItSaysWhereItLookedAndWhatItFound) {
    const auto result =
        runQvrun({"devices", "--plugin", SIM_PLUGIN_PATH}, simulator(R"({"cards": []})"));
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const std::string tree = pluginFolder + "/axsim/";
    // The simulated tree beside the plug-in keeps its one entry per folder even with an empty card
    // list, so the cause points at the configuration and not at the folders.
    EXPECT_EQ(result.out,
              std::string("Plug-in: ") + SIM_PLUGIN_PATH +
                  "\n"
                  "No device types: the plug-in found no card.\n"
                  "  Discovery of libqv_axelera_sim.so (its build settings) looks at:\n"
                  "  device nodes   " +
                  tree +
                  "dev: 1 entry matching \"metis*\"\n"
                  "  class entries  " +
                  tree +
                  "sys/class: 1 entry matching \"metis*\"\n"
                  "  vendor library " +
                  tree +
                  "libaxruntime.so: opens\n"
                  "  Likely cause: the device tree and the library are there but the simulator "
                  "lists no card: check the cards of its configuration (AXSIM_CONFIG).\n");

    const auto json =
        runQvrun({"devices", "--plugin", SIM_PLUGIN_PATH, "--json"}, simulator(R"({"cards": []})"));
    ASSERT_EQ(json.exitCode, 0) << json.err;
    const nlohmann::json document = nlohmann::json::parse(json.out);
    EXPECT_EQ(document.at("device_types"), nlohmann::json::array());
    const nlohmann::json& discovery = document.at("discovery");
    EXPECT_EQ(discovery.at("plugin_file"), "libqv_axelera_sim.so");
    EXPECT_EQ(discovery.at("folders").at(1).at("path"), tree + "sys/class");
    EXPECT_EQ(discovery.at("folders").at(1).at("matching"), 1);
    EXPECT_EQ(discovery.at("library").at("path"), tree + "libaxruntime.so");
    EXPECT_EQ(discovery.at("library").at("opens"), true);
}

TEST(QvrunDevicesFakeTest, APluginFileOfAnotherKindGetsNoDiscoveryCheck) {
    // The fake's cards are fixed, so only the command's JSON without a discovery member and
    // the flag words are checked here.
    const auto result = runQvrun({"devices", "--plugin", FAKE_PLUGIN_PATH, "--json"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_FALSE(nlohmann::json::parse(result.out).contains("discovery"));
}

// A unit the plug-in has taken out of rotation (the fake reports unit 3 so) says so in the table
// and in the JSON units; the others are in rotation.
TEST(QvrunDevicesFakeTest, AUnitOutOfRotationSaysSo) {
    const auto table = runQvrun({"devices", "--plugin", FAKE_PLUGIN_PATH});
    ASSERT_EQ(table.exitCode, 0) << table.err;
    std::istringstream lines(table.out);
    std::string line;
    size_t outOfRotation = 0;
    while (std::getline(lines, line)) {
        if (line.find("(out of rotation: its device keeps failing)") != std::string::npos) {
            ++outOfRotation;
            // `rfind` with position 0 tests for a prefix; the space after the 3 keeps a unit such
            // as 30 from matching.
            EXPECT_EQ(line.rfind("  3 ", 0), 0u) << line;
        }
    }
    EXPECT_EQ(outOfRotation, 1u) << table.out;
    const auto json = runQvrun({"devices", "--plugin", FAKE_PLUGIN_PATH, "--json"});
    ASSERT_EQ(json.exitCode, 0) << json.err;
    const nlohmann::json units = nlohmann::json::parse(json.out).at("units").at("METIS");
    // Stops here on another size, since the loop below would pass without ever reaching unit 3 if
    // the list were shorter.
    ASSERT_EQ(units.size(), 4u);
    for (size_t unit = 0; unit < units.size(); ++unit) {
        EXPECT_EQ(units[unit].at("in_rotation"), unit != 3) << unit;
    }
}

}  // namespace
