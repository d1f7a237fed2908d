/*
 * Runs the simulator build of the plug-in inside a test process the way a host would. Each test
 * starts by releasing whatever runtime an earlier one left and pointing AXSIM_CONFIG at a freshly
 * written card file, and ends by releasing the runtime and unsetting the variable. Model files go
 * under the same per-test folder. Results come back through a collector whose mutex guards both
 * the total and the map, so tests wait on the total before reading the map.
 */
#include "plugin_host_fixture.h"

#include "qv_plugin_loader.h"
#include "sim_model_file.h"

#include <dlfcn.h>

#include <cstdlib>
#include <stdexcept>

namespace axelera_test {

const PluginEntryPoints& plugin() {
    static const PluginEntryPoints entryPoints = [] {
        // The reference host's loader opens the file and resolves the entry points; it stays
        // for the life of the process, as a host keeps its plug-in.
        static const QV::Host::PluginLibrary loader(AXELERA_SIM_PLUGIN_PATH);
        PluginEntryPoints loaded;
        // Assigns only the base part, so the added handle member stays null until dlopen fills it
        // in.
        static_cast<QV::Host::PluginEntryPoints&>(loaded) = loader.entryPoints();
        // Already loaded: this only gives the handle for looking up the exported variables.
        loaded.handle = dlopen(AXELERA_SIM_PLUGIN_PATH, RTLD_NOW | RTLD_NOLOAD);
        return loaded;
    }();
    return entryPoints;
}

// The callback captures this, so the collector must outlive every frame still in flight.
QV::RuntimeAgentIf::CompletionCallback CompletionCollector::callback() {
    return
        [this](QV::RuntimeAgentIf::TensorContainer&& outputs, QV::RuntimeAgentIf::TaskInfo&& info) {
            // Notified under the lock: a waiter that sees its count may destroy the collector
            // as soon as it can take the lock.
            std::lock_guard<std::mutex> guard(mutex);
            // Copied out first, because info is moved into the stored Completion on the next line.
            const uint64_t key = info.opaque;
            completions[key].push_back(Completion{std::move(outputs), std::move(info)});
            ++total;
            arrived.notify_all();
        };
}

// The total is cumulative and never reset: after 3 callbacks, waitFor(5) needs two more. Duplicate
// deliveries of a frame count too.
bool CompletionCollector::waitFor(size_t count, std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(mutex);
    return arrived.wait_for(lock, limit, [&] { return total >= count; });
}

size_t CompletionCollector::count() {
    std::lock_guard<std::mutex> guard(mutex);
    return total;
}

void PluginTest::SetUp() {
    folder = std::filesystem::path(std::getenv("HOME")) /
             ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::create_directories(folder);
    plugin().cleanupPlugin();
    useCards({"metis-0:1:0"});
}

void PluginTest::TearDown() {
    plugin().cleanupPlugin();
    unsetenv("AXSIM_CONFIG");
}

// Faults pair with names by index; a missing or null entry leaves that card without any. With
// names {a, b} and faults {null, f}, only b gets f, and the SDK versions end in test.0 and test.1.
void PluginTest::useCards(const std::vector<std::string>& names,
                          const std::vector<nlohmann::json>& faults, double timeScale) {
    nlohmann::json cards = nlohmann::json::array();
    for (size_t i = 0; i < names.size(); ++i) {
        nlohmann::json card = {{"name", names[i]},
                               {"sdk_version", "1.3.1-test." + std::to_string(i)}};
        if (i < faults.size() && !faults[i].is_null()) {
            card["faults"] = faults[i];
        }
        cards.push_back(card);
    }
    const std::filesystem::path config = folder / "axsim.json";
    QVTest::writeJsonFile(config, {{"cards", cards}, {"device_time_scale", timeScale}});
    plugin().cleanupPlugin();
    // The final 1 replaces a value set earlier in the same test, as SetUp already calls this once.
    setenv("AXSIM_CONFIG", config.c_str(), 1);
}

std::string PluginTest::writeModel(const std::string& name, const std::vector<SimTensor>& inputs,
                                   const std::vector<SimTensor>& outputs,
                                   const nlohmann::json& manifest, const nlohmann::json& faults,
                                   int deviceTimeUs) {
    auto describe = [](const std::vector<SimTensor>& tensors, bool withCompute) {
        nlohmann::json list = nlohmann::json::array();
        for (const SimTensor& tensor : tensors) {
            nlohmann::json entry = {
                {"shape", tensor.shape}, {"bits", tensor.bits}, {"kind", tensor.kind}};
            // Only outputs pass withCompute, so a compute set on an input is dropped.
            if (withCompute && !tensor.compute.is_null()) {
                entry["compute"] = tensor.compute;
            }
            list.push_back(entry);
        }
        return list;
    };
    const std::filesystem::path directory = folder / name;
    QVTest::writeJsonFile(
        directory / "model.axsim",
        QVTest::simModel(describe(inputs, false), describe(outputs, true),
                         {{"name", name}, {"device_time_us", deviceTimeUs}, {"faults", faults}}));
    // A null manifest writes no file.
    if (!manifest.is_null()) {
        QVTest::writeJsonFile(directory / "manifest.json", manifest);
    }
    return (directory / "model.axsim").string();
}

nlohmann::json PluginTest::metisParams(uint64_t mask, uint64_t eagerBatch) {
    // The extra brace level makes DEVICE an array holding one object.
    return {{"DEVICE",
             {{{"DeviceType", "METIS"}, {"DeviceMask", mask}, {"EagerBatchSize", eagerBatch}}}}};
}

}  // namespace axelera_test
