#pragma once
/// Setting up a run of `qvrun run` and `qvrun bench`: the options turned into frames, model
/// parameters and a device choice checked against the plug-in; the simulated cards of a run; the
/// configured agent; and the probe frame that must pass before anything is measured.

#include "qv_frame_runner.h"
#include "qv_plugin_loader.h"
#include "qvrun_commands.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace QV {
class RuntimeAgentIf;
}

namespace QV::Host {

/// The plug-in caps "EagerBatchSize" at this (checked against the framework's own constant).
inline constexpr uint64_t kEagerBatchCap = 80;
/// The "EagerBatchSize" of a frame that does not send one.
inline constexpr uint64_t kEagerBatchDefault = 8;

/// The "EagerBatchSize" the plug-in uses for `requested`: the default when none is sent, at most
/// `kEagerBatchCap`.
uint64_t eagerBatchInForce(const std::optional<uint64_t>& requested);

/// The frames, parameters and device selection of a run, checked against the plug-in.
struct PreparedRun {
    FrameRunSettings settings;
    std::string inputDescription;  ///< "image cat.ppm (resize)" or "random data"
    int32_t units = 0;             ///< units of the selected device type
    /// Device time of one frame, the simulator's time scale applied, when the model file says.
    std::optional<double> deviceTimeMs;
};

/// Builds the run from `options`: frame count (`defaultFrames` when neither `--frames` nor
/// `--duration` is given), warm-up, input shapes (from `--input-shape` or the model), frame bytes
/// (the image fitted, or random), the "DEVICE" parameters, and for a simulator model on the
/// simulator plug-in the outputs every frame must give. Checks that the plug-in serves the
/// device type and that the mask selects one of its units, since such frames would never come
/// back. The window and rate are the caller's. Throws `UsageError` for a value that is not
/// understood and `std::exception` with the reason otherwise.
PreparedRun prepareRun(const RunOptions& options, const PluginLibrary& plugin,
                       uint64_t defaultFrames);

/// An agent of `plugin` for the model at `modelPath`, configured with the model parameters
/// `params`. Throws what the plug-in throws.
AgentPtr configuredAgent(const PluginLibrary& plugin, const std::string& modelPath,
                         const nlohmann::json& params);

/// The cards of the simulator for the runs of one command: a private configuration file named by
/// AXSIM_CONFIG while this lives (the user's time scales kept), removed and the variable restored
/// at the end.
class SimulatedCards {
  public:
    /// Throws `UsageError` when `pluginPath` is the device plug-in, which drives real cards.
    explicit SimulatedCards(const std::string& pluginPath);
    ~SimulatedCards();
    SimulatedCards(const SimulatedCards&) = delete;
    SimulatedCards& operator=(const SimulatedCards&) = delete;

    /// Writes the configuration for `cards` cards and points AXSIM_CONFIG at it; returns the
    /// document written. Only while no plug-in runtime is alive (it reads the file when made).
    nlohmann::json use(unsigned cards);

    /// The "load_time_scale" of the configurations `use` writes from now on.
    void setLoadTimeScale(double scale) { loadTimeScale = scale; }

  private:
    std::filesystem::path folder;
    std::optional<std::string> previous;  // the user's AXSIM_CONFIG
    double timeScale = 1.0;
    double loadTimeScale = 1.0;
};

/// A model that cannot run one frame: the run stops before measuring anything.
class ProbeFailure : public std::runtime_error {
  public:
    ProbeFailure(const std::string& line, std::string fullText)
        : std::runtime_error(line), full(std::move(fullText)) {}
    /// The plug-in's whole text.
    const std::string& fullText() const { return full; }

  private:
    std::string full;
};

/// Runs one frame of `run` through `agent` (the model at `modelPath`) before anything is
/// measured. When it fails or never comes back, the JSON report `document` gets the error, is
/// written out as `options` say (`emitReport`), and `ProbeFailure` "model <path> cannot run a
/// frame: <the error on one line>" is thrown (with `options.verbose`, a `std::runtime_error`
/// holding the plug-in's whole text as well).
void probeModel(RuntimeAgentIf& agent, const PreparedRun& run, const std::string& modelPath,
                const RunOptions& options, std::ostream& out, nlohmann::json& document);

}  // namespace QV::Host
