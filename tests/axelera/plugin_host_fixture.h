#pragma once
// A test host: loads the simulator build of the plug-in with dlopen, configures simulated cards
// and writes simulated models, and collects completion callbacks.

#include "external_tensor.h"
#include "qv_plugin_exports.h"
#include "qv_plugin_loader.h"
#include "qv_runtime_agent_if.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace axelera_test {

using QVTest::externalTensor;

/// The plug-in's entry points, resolved once per process from the simulator build, and its
/// handle for looking up other exported names.
struct PluginEntryPoints : QV::Host::PluginEntryPoints {
    void* handle = nullptr;
};

/// Loads the plug-in (once per process) and returns its entry points.
const PluginEntryPoints& plugin();

/// One completed frame as the callback saw it.
struct Completion {
    QV::RuntimeAgentIf::TensorContainer outputs;
    QV::RuntimeAgentIf::TaskInfo info;
};

/// Thread-safe collector of callbacks, keyed by the frame's opaque value.
class CompletionCollector {
  public:
    /// A callback that records into this collector.
    QV::RuntimeAgentIf::CompletionCallback callback();
    /// Waits (bounded) until `count` callbacks have arrived; false on time-out.
    bool waitFor(size_t count, std::chrono::seconds limit = std::chrono::seconds(60));
    size_t count();
    /// Callbacks per opaque value (more than one means a frame was delivered twice).
    std::map<uint64_t, std::vector<Completion>>& byOpaque() { return completions; }

  private:
    std::mutex mutex;
    std::condition_variable arrived;
    size_t total = 0;
    std::map<uint64_t, std::vector<Completion>> completions;
};

/// Description of one simulated tensor for `writeModel`.
struct SimTensor {
    std::vector<size_t> shape;
    nlohmann::json compute = nullptr;
    int bits = 8;
    std::string kind = "signed";
};

/// Fixture: a fresh plug-in runtime per test with the simulated cards the test asks for.
class PluginTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    /// Writes the simulator configuration with these card names (and optional per-card faults)
    /// and releases any runtime, so the next entry-point call discovers the new cards.
    void useCards(const std::vector<std::string>& names,
                  const std::vector<nlohmann::json>& faults = {}, double timeScale = 0.0);
    /// Writes "<dir>/model.axsim" and "<dir>/manifest.json" under the test folder; returns the
    /// model path.
    std::string writeModel(const std::string& name, const std::vector<SimTensor>& inputs,
                           const std::vector<SimTensor>& outputs, const nlohmann::json& manifest,
                           const nlohmann::json& faults = nullptr, int deviceTimeUs = 0);
    /// Model parameters selecting the Metis device type (optionally a mask).
    static nlohmann::json metisParams(uint64_t mask = ~uint64_t{0}, uint64_t eagerBatch = 8);

    std::filesystem::path folder;
};

}  // namespace axelera_test
