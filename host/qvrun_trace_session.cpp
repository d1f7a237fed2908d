/*
 * Takes a trace of one plug-in run from start to finish. The constructor points the plug-in at a
 * tracing facility owned here, which writes raw records to a file beside the requested trace.
 * During the run, `agent` hands out a wrapper that adds host-side submission and callback records
 * to the same facility. `finish` ends the plug-in's threads, hands tracing back, closes the
 * records and passes them to `exportTraceFile` for conversion. A null `facility` means that
 * nothing is being traced, or that the trace is already finished.
 */
#include "qvrun_trace_session.h"

#include "axelera_trace_names.h"
#include "qv_host_file.h"
#include "qv_host_trace_names.h"
#include "qv_plugin_loader.h"
#include "qv_trace_settings.h"
#include "qv_tracing.h"
#include "qvrun_commands.h"

#include <CLI/CLI.hpp>

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace QV::Host {
namespace {

/// The tracing facility's rings for a traced run: room for about a second of records of a
/// busy card at level Full, since the worker drains them once a second.
constexpr uint64_t kRecordSlots = uint64_t{1} << 18;
// 2^22 is 4,194,304 bytes, which comes to 16 bytes of text for each of the 2^18 (262,144) record
// slots.
constexpr uint64_t kTextBytes = uint64_t{1} << 22;

/// The level of this program's own trace points (submission and callback): always recorded
/// while a trace is taken.
const uint32_t kHostTraceLevel = 1;
// Passed to each `Tracer` by address as its group's level, so it needs static storage: callbacks
// still use it after `forwardAsync` has returned. It does not follow `--trace-level`, which sets
// only the plug-in's own group.
const uint32_t kHostGroupLevel = 3;

/// The all-ones pointer, which makes `manageTracingFacility` restore the plug-in's own facility.
QVTrace::TracingFacility* const kRestoreOwnFacility =
    reinterpret_cast<QVTrace::TracingFacility*>(~uintptr_t{0});

}  // namespace

void* pluginSymbol(const PluginLibrary& plugin, const char* name) {
    // The plug-in is loaded already; opening it again only finds it.
    void* handle = ::dlopen(plugin.path().c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
    // With `RTLD_NOLOAD`, null means that no library is loaded under this path; callers see the
    // same null as for a missing symbol.
    if (handle == nullptr) {
        return nullptr;
    }
    void* symbol = ::dlsym(handle, name);
    ::dlclose(handle);
    // The `dlclose` above dropped only the reference taken here, so the address is good for as
    // long as the plug-in itself stays loaded.
    return symbol;
}

namespace {

// Takes the number instead of reading `errno`, so that a caller can save it before clean-up calls
// change it.
std::string systemText(int reason) {
    return std::error_code(reason, std::generic_category()).message();
}

}  // namespace

// The options are bound by reference, so `options` must outlive the parsing of `command`.
void addTraceRunOptions(CLI::App& command, TraceRunOptions& options) {
    command.add_option("--trace", options.file,
                       "Trace this run and write it as a Chrome trace-event file (open it in "
                       "ui.perfetto.dev); qv_trace.ini and the trace folder stay as they are");
    command
        .add_option("--trace-level", options.level,
                    "Level of the run's trace: None, Basic, Detailed or Full (Full: every "
                    "stage of every frame; Detailed: one slice per frame and stage)")
        ->check([](const std::string& text) {
            // A CLI11 check reports success with an empty string; other text is the error shown to
            // the user.
            return parseTraceLevel(text)
                       ? std::string()
                       : "invalid trace level '" + text + "' (None, Basic, Detailed or Full)";
        })
        ->capture_default_str();
}

TraceExportSummary exportTraceFile(const std::filesystem::path& input,
                                   const std::filesystem::path& output,
                                   const std::string& processName) {
    // The input is read whole before the temporary file is created, so an unreadable input leaves
    // nothing behind.
    std::istringstream in(*readHostFile(input, kTraceInputMaxBytes));
    std::filesystem::path temporary = output;
    // The process id keeps concurrent runs apart: for `trace.json` and process 4242 this is
    // `trace.json.tmp.4242`. Being in the output's own folder keeps the later rename within one
    // file system.
    temporary += ".tmp." + std::to_string(::getpid());
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) {
        throw std::runtime_error("cannot write " + output.string() + ": " + systemText(errno));
    }
    TraceExportSummary summary;
    std::error_code error;
    try {
        summary = writeChromeTrace(in, processName, out);
    } catch (...) {
        out.close();
        std::filesystem::remove(temporary, error);
        throw;
    }
    // Closing flushes the last buffered bytes, so the stream's state must be tested after it, not
    // before.
    out.close();
    if (!out || summary.traceLines == 0) {
        // Saved first, since removing the temporary file may change `errno`.
        const int reason = errno;
        std::filesystem::remove(temporary, error);
        if (summary.traceLines == 0) {
            throw std::runtime_error(input.string() + ": no trace lines found");
        }
        throw std::runtime_error("cannot write " + output.string() + ": " + systemText(reason));
    }
    std::filesystem::rename(temporary, output, error);
    if (error) {
        std::filesystem::remove(temporary, error);
        throw std::runtime_error("cannot write " + output.string() + ": " + error.message());
    }
    return summary;
}

/// Records the host's side of each frame: its submission and its callback.
class TraceSession::TracedAgent : public RuntimeAgentIf {
  public:
    TracedAgent(RuntimeAgentIf& wrapped, QVTrace::TracingFacility& tracing)
        : agent(wrapped), facility(tracing) {}

    // Lets `TraceSession::agent` tell whether the existing wrapper already serves the agent it is
    // asked for.
    RuntimeAgentIf& target() const { return agent; }

    void Configure(const ModelParamsReadAccess& params) override { agent.Configure(params); }

    BasicTensorVector Forward(BasicTensorVector&& tensors, nlohmann::json* json) override {
        return agent.Forward(std::move(tensors), json);
    }

    void forwardAsync(BasicTensorVector&& inputs, TaskInfo&& info,
                      const ModelParamsReadAccess& params, CompletionCallback callback) override {
        // The counter is atomic, so submissions from several threads get distinct numbers. The
        // same number goes into the submission's record and its callback's, which pairs them even
        // when job and frame repeat.
        const unsigned long long submission = nextSubmission.fetch_add(1);
        // Copied out now because `info` is moved into the wrapped agent below, while the callback
        // still needs both values.
        const int job = info.job;
        const int frame = info.frame;
        QVTrace::TracingFacility* tracing = &facility;
        QVTrace::Tracer scope(tracing, &kHostGroupLevel, kHostSubmitTracePoint, kHostTraceLevel,
                              QV_HOST_SUBMISSION_TRACE_FORMAT, job, frame, submission);
        // Captures values and the facility's address, not `this`, so a late callback does not
        // depend on the wrapper. The facility must still exist then, which is why `finish` cleans
        // up the plug-in before destroying it.
        agent.forwardAsync(std::move(inputs), std::move(info), params,
                           [callback = std::move(callback), tracing, job, frame, submission](
                               TensorContainer&& outputs, TaskInfo&& result) {
                               QVTrace::Tracer called(tracing, &kHostGroupLevel,
                                                      kHostCallbackTracePoint, kHostTraceLevel,
                                                      QV_HOST_SUBMISSION_TRACE_FORMAT, job, frame,
                                                      submission);
                               // `called` stays open until the caller's own callback returns, so
                               // the time spent there is part of the trace.
                               callback(std::move(outputs), std::move(result));
                           });
    }

  private:
    RuntimeAgentIf& agent;
    QVTrace::TracingFacility& facility;
    std::atomic<unsigned long long> nextSubmission{0};
};

TraceSession::TraceSession(const TraceRunOptions& options, const PluginLibrary& library,
                           bool jsonOutput)
    : plugin(library) {
    // Checked before the trace file is looked at, so an invalid level is refused even when no
    // trace is asked for.
    const auto level = parseTraceLevel(options.level);
    if (!level) {
        throw std::runtime_error("invalid trace level '" + options.level +
                                 "' (None, Basic, Detailed or Full)");
    }
    // Looked up without a trace file too, since silencing the JSON lines needs it; a null is an
    // error only when tracing.
    manage = reinterpret_cast<QVTrace::TracingFacility* (*)(QVTrace::TracingFacility*)>(
        pluginSymbol(plugin, "manageTracingFacility"));
    if (options.file.empty()) {
        if (jsonOutput && manage != nullptr) {
            // No plug-in thread runs yet and nothing has been recorded, so the facility's worker
            // has not started: the switch is read by nobody while it changes.
            manage(nullptr)->traceGroups().toStdout = false;
        }
        return;
    }
    groupLevel = static_cast<uint32_t*>(pluginSymbol(plugin, kAxeleraTraceGroupLevelSymbol));
    if (manage == nullptr || groupLevel == nullptr) {
        throw std::runtime_error("--trace: " + plugin.path() +
                                 " offers no tracing facility (manageTracingFacility and " +
                                 kAxeleraTraceGroupLevelSymbol + ")");
    }
    traceFile = options.file;
    checkOutputFile("the trace file", traceFile);
    recordsFile = traceFile;
    recordsFile += ".records." + std::to_string(::getpid());
    records.open(recordsFile, std::ios::binary | std::ios::trunc);
    if (!records) {
        throw std::runtime_error("cannot write the trace's records " + recordsFile.string() +
                                 " beside the trace file: " + systemText(errno));
    }
    // The facility writes into `records`, so that stream must outlive it; the member order in the
    // class ensures this on destruction as well.
    facility = std::make_unique<QVTrace::TracingFacility>(kRecordSlots, kTextBytes, &records);
    // The plug-in's state is changed only from here on, after the steps that can throw: a
    // constructor that throws gets no destructor call to restore it.
    previousLevel = *groupLevel;
    *groupLevel = *level;
    manage(facility.get());
}

TraceSession::~TraceSession() {
    // An exception leaving a destructor would end the program, so failures are only reported.
    try {
        finish(std::cerr);
    } catch (const std::exception& error) {
        std::cerr << "qvrun: trace not written: " << error.what() << std::endl;
    } catch (...) {
        std::cerr << "qvrun: trace not written" << std::endl;
    }
}

RuntimeAgentIf& TraceSession::agent(RuntimeAgentIf& target) {
    if (!facility) {
        return target;
    }
    // Repeated calls with the same agent return the same wrapper and keep its submission count. A
    // different agent replaces the wrapper, which ends the reference returned earlier.
    if (!wrapper || &wrapper->target() != &target) {
        wrapper = std::make_unique<TracedAgent>(target, *facility);
    }
    return *wrapper;
}

void TraceSession::finish(std::ostream& log) {
    if (!facility) {
        return;
    }
    // The plug-in's threads end here; a trace point open until then records into this
    // facility, so it goes only after them.
    std::string cleanupFailure;
    try {
        plugin.cleanup();
    } catch (const std::exception& error) {
        // Kept rather than thrown, so that the plug-in's level and facility are still restored and
        // the trace is still written.
        cleanupFailure = error.what();
    }
    *groupLevel = previousLevel;
    // Must come before `facility.reset()`, or the plug-in would be left pointing at a destroyed
    // facility.
    manage(kRestoreOwnFacility);
    wrapper.reset();
    facility.reset();  // writes out every record and stops its worker
    // Closed only after the facility has written its last records; the stream's state then covers
    // each of those writes and the final flush.
    records.close();
    std::error_code error;
    const bool recordsWritten = static_cast<bool>(records);
    const std::filesystem::path input = recordsFile;
    recordsFile.clear();
    if (!recordsWritten) {
        std::filesystem::remove(input, error);
        // The records are written by the facility's worker thread, whose errno is not this
        // thread's; the failure itself is all that is known here.
        throw std::runtime_error("the trace's records " + input.string() +
                                 " could not be written in full");
    }
    try {
        // The process is named after the plug-in's file: `/opt/libx.so` gives "qvrun libx.so".
        const TraceExportSummary summary = exportTraceFile(
            input, traceFile, "qvrun " + std::filesystem::path(plugin.path()).filename().string());
        std::filesystem::remove(input, error);
        log << "Trace:       " << traceFile.string() << " (" << counted(summary.tracks, "thread")
            << ", " << counted(summary.slices + summary.openSlices, "slice") << ", "
            << counted(summary.instants, "instant") << ", "
            << counted(summary.flowEvents, "flow event") << "; open it in ui.perfetto.dev)"
            << std::endl;
    } catch (...) {
        // The raw records are only an intermediate, so they are removed when the conversion fails
        // too.
        std::filesystem::remove(input, error);
        throw;
    }
    if (!cleanupFailure.empty()) {
        log << "qvrun: plug-in cleanup failed: " << cleanupFailure << std::endl;
    }
}

}  // namespace QV::Host
