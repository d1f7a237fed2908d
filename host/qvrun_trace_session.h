#pragma once
/// `--trace FILE` of `qvrun run` and `qvrun bench`: the run's trace records, at the level asked
/// for, written as one Chrome trace-event file at the end, apart from the user's trace
/// configuration and trace files.

#include "qv_runtime_agent_if.h"
#include "qv_trace_export.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iosfwd>
#include <memory>
#include <string>

namespace CLI {
class App;
}
namespace QVTrace {
class TracingFacility;
}

namespace QV::Host {

class PluginLibrary;

/// The trace options of a run.
struct TraceRunOptions {
    std::string file;            ///< the Chrome trace-event file to write; empty: no trace
    std::string level = "Full";  ///< None, Basic, Detailed or Full (or 0 to 3)
};

/// The plug-in's exported symbol `name` (the tracing facility's `manageTracingFacility`, the
/// trace group level `__qv_trace_Axelera_Runtime`), or null when it has none.
void* pluginSymbol(const PluginLibrary& plugin, const char* name);

/// Adds `--trace FILE` and `--trace-level LEVEL` to `command`.
void addTraceRunOptions(CLI::App& command, TraceRunOptions& options);

/// Converts the trace file or JSON trace lines at `input` into a Chrome trace-event file at
/// `output`, written beside it and renamed over it so that a failure leaves no half file.
/// Throws `std::runtime_error` "cannot read ...", "cannot write ..." or "<input>: no trace lines
/// found".
TraceExportSummary exportTraceFile(const std::filesystem::path& input,
                                   const std::filesystem::path& output,
                                   const std::string& processName);

/// The trace of one run. Built right after the plug-in is loaded and before any other call
/// into it:
/// - with a trace file asked for, the plug-in's trace group `Axelera_Runtime` is set to the
///   level and a tracing facility of this program takes the plug-in's records (through the
///   plug-in's `manageTracingFacility`), writing them to a private file beside the trace file;
///   neither the user's "qv_trace.ini" nor the user's trace files are touched, and the JSON
///   trace lines that "qv_trace.ini" may switch on do not reach standard output;
/// - with `jsonOutput` and no trace file, the plug-in's JSON trace lines on standard output are
///   switched off for this run, so that the report stays one JSON document.
class TraceSession {
  public:
    /// Throws `std::runtime_error` for a level that is not one, or when a trace is asked for and
    /// the plug-in offers no tracing facility or trace group.
    TraceSession(const TraceRunOptions& options, const PluginLibrary& plugin, bool jsonOutput);
    /// Finishes the trace if `finish` was not called (a run that failed still leaves its trace),
    /// reporting a failure on standard error.
    ~TraceSession();
    TraceSession(const TraceSession&) = delete;
    TraceSession& operator=(const TraceSession&) = delete;

    /// Whether the run is traced into a file.
    bool tracing() const { return facility != nullptr; }

    /// The agent to submit frames through: `agent` itself, or, when tracing, a wrapper that
    /// records each submission (on the submitting thread) and each callback (on the plug-in
    /// thread that calls back) so that the timeline follows a frame from end to end. The wrapper
    /// lives as long as this session; `agent` must outlive its use.
    RuntimeAgentIf& agent(RuntimeAgentIf& agent);

    /// After every agent of the plug-in is gone: cleans the plug-in up (its threads end, their
    /// last records are taken), gives the plug-in back its own facility and trace level, and
    /// writes the trace file, naming it on `log`. Does nothing when not tracing or called again.
    /// Throws `std::runtime_error` when the trace file cannot be written.
    void finish(std::ostream& log);

  private:
    class TracedAgent;

    const PluginLibrary& plugin;
    std::filesystem::path traceFile;
    std::filesystem::path recordsFile;
    std::ofstream records;
    std::unique_ptr<QVTrace::TracingFacility> facility;
    uint32_t* groupLevel = nullptr;
    uint32_t previousLevel = 0;
    QVTrace::TracingFacility* (*manage)(QVTrace::TracingFacility*) = nullptr;
    std::unique_ptr<TracedAgent> wrapper;
};

}  // namespace QV::Host
