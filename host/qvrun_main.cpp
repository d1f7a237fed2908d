// qvrun: the reference host of the Quorvex Metis plug-in.

#include "qv_host_version.h"
#include "qvrun_commands.h"

#include <CLI/CLI.hpp>

#include <csignal>
#include <algorithm>
#include <atomic>
#include <exception>
#include <iostream>
#include <string>

namespace {

using namespace QV::Host;

/// Every failure leaves as one line on standard error, whatever the text it carries.
void printFailure(const std::string& message) {
    std::string line = message;
    for (char& character : line) {
        if (character == '\n' || character == '\r') {
            character = ' ';
        }
    }
    std::cerr << "qvrun: " << line << std::endl;
}

const std::vector<std::string> kSwitchValues = {"on", "off"};

/// Set by the first Ctrl-C: submission ends, frames in flight finish, the report follows. A
/// second Ctrl-C ends the program at once (the handler is reset to the default).
std::atomic<bool> stopRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "used from a signal handler");

extern "C" void onInterrupt(int) {
    stopRequested.store(true, std::memory_order_release);
    std::signal(SIGINT, SIG_DFL);
}

void addPluginOption(CLI::App& command, std::string& plugin) {
    command
        .add_option("--plugin", plugin,
                    "Plug-in file: 'sim' (the simulator plug-in beside qvrun), 'hw' (the "
                    "device plug-in beside qvrun) or a path")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast)
        ->capture_default_str();
}

void addDevicesCommand(CLI::App& app, DevicesOptions& options) {
    CLI::App* command =
        app.add_subcommand("devices", "List the device types the plug-in serves and their status.");
    addPluginOption(*command, options.plugin);
    command->add_flag("--json", options.json, "One JSON document instead of tables");
}

void addRunOptions(CLI::App& command, RunOptions& options) {
    command.add_option("-m,--model", options.model, "Compiled model file (manifest.json beside)")
        ->required()
        ->check(CLI::ExistingFile);
    addPluginOption(command, options.plugin);
    command.add_option("-t,--threads", options.threads, "Host threads submitting frames")
        ->check(CLI::Range(1u, 256u))
        ->capture_default_str();
    command.add_option("-n,--frames", options.frames, "Frames in total")
        ->check(CLI::Range(uint64_t{1}, uint64_t{2147483647}))
        ->capture_default_str();
    command
        .add_option("--in-flight", options.inFlight,
                    "Frames each host thread may have outstanding (0: no limit)")
        ->check(CLI::Range(0u, 1u << 20))
        ->capture_default_str();
    command
        .add_option("--rate", options.rate,
                    "Frames per second over all threads, at fixed times (0: as fast as possible)")
        ->check(CLI::Range(0.0, 1e7))
        ->capture_default_str();
    command.add_option("--device-type", options.deviceType, "Model parameter DEVICE/DeviceType")
        ->capture_default_str();
    command.add_option("--device-mask", options.deviceMask,
                       "Model parameter DEVICE/DeviceMask: units allowed, bit k for unit k "
                       "(decimal or 0x...); default all");
    command.add_option("--eager-batch-size", options.eagerBatchSize,
                       "Model parameter DEVICE/EagerBatchSize (frames of one model a unit takes "
                       "in a row; the plug-in caps it at 80)");
    command.add_option("-i,--input", options.input, "Image file (PNG or PPM); default random data")
        ->check(CLI::ExistingFile);
    command.add_option("--fit", options.fit, "How the image meets the model's input size")
        ->check(CLI::IsMember({"resize", "nearest", "crop"}))
        ->capture_default_str();
    command.add_option("--input-shape", options.inputShape,
                       "Host input shape NxHxWxC, when the model file does not tell it");
    command.add_option("--seed", options.seed, "Seed of the random input data")
        ->capture_default_str();
    command
        .add_option("--stall-timeout", options.stallSeconds,
                    "Seconds without any callback after which the run stops waiting")
        ->check(CLI::Range(0.1, 86400.0))
        ->capture_default_str();
    command.add_flag("--json", options.json, "The report as one JSON document");
    addTraceRunOptions(command, options.trace);
    command.add_flag_callback(
        "--no-progress", [&options] { options.progress = false; }, "No progress display on stderr");
}

void addRunCommand(CLI::App& app, RunOptions& options) {
    CLI::App* command = app.add_subcommand(
        "run",
        "Submit frames to a model through the plug-in as a host does and report successes, "
        "failures, throughput, latency and, for a classifier, the top-5 scores.");
    addRunOptions(*command, options);
}

void addBenchCommand(CLI::App& app, BenchOptions& options) {
    CLI::App* command = app.add_subcommand(
        "bench",
        "Measure the plug-in against a direct loop on the vendor library (one thread per core, "
        "pre-padded buffers): both rates and their ratio, and latency at fractions of the limit. "
        "Frames go to the plug-in as external tensors on prepared buffers, so the host copies "
        "nothing per frame.");
    options.run.frames = 4000;
    addRunOptions(*command, options.run);
    command->add_option("--vendor-library", options.vendorLibrary,
                        "Vendor runtime library for the direct loop; default: the simulator "
                        "beside the sim plug-in, else the installed runtime");
    command
        ->add_option("--latency-at", options.latencyAt,
                     "Fractions of the direct rate at which latency is measured (0 to skip)")
        ->check(CLI::Range(0.0, 1.0))
        ->delimiter(',')
        ->capture_default_str();
}

void addTraceCommand(CLI::App& app, TraceOptions& options) {
    CLI::App* command = app.add_subcommand(
        "trace",
        "Show or change the trace configuration (qv_trace.ini) and show where the trace and log "
        "files of the last run are. Changes take effect when a plug-in is next loaded.");
    command
        ->add_option("--level", options.levels,
                     "Set a trace group's level: GROUP=LEVEL, or LEVEL alone for the plug-in's "
                     "group Axelera_Runtime. LEVEL is None, Basic, Detailed or Full")
        ->type_name("[GROUP=]LEVEL");
    command->add_option("--statistics", options.statistics, "Per-trace-point duration statistics")
        ->check(CLI::IsMember(kSwitchValues));
    command
        ->add_option("--immediate-flush", options.immediateFlush,
                     "Flush the trace file after every record (slows tracing down)")
        ->check(CLI::IsMember(kSwitchValues));
    command->add_option("--stdout", options.toStdout, "Also write JSON trace lines to stdout")
        ->check(CLI::IsMember(kSwitchValues));
    command->add_option("--config", options.configPath,
                        "Use this file instead of the user's qv_trace.ini (for scripts and tests)");
}

void addTraceExportCommand(CLI::App& app, TraceExportOptions& options) {
    CLI::App* command = app.add_subcommand(
        "trace-export",
        "Convert a trace file or captured JSON trace lines into Chrome trace-event JSON, which "
        "Perfetto (ui.perfetto.dev) and chrome://tracing show as a timeline.");
    command->add_option("FILE", options.input, "Trace file (qv_trace.<stem>.txt) or JSON lines")
        ->required()
        ->check(CLI::ExistingFile);
    command->add_option("-o,--output", options.output,
                        "Output file; default: FILE with the extension .json; '-' for stdout");
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Reference host of the Quorvex Metis plug-in.", "qvrun"};
    app.set_version_flag("--version", std::string("qvrun ") + kProjectVersion);
    app.require_subcommand(1);
    app.footer(
        "Exit status: 0 done (every frame succeeded), 1 failed (or a frame failed or never came "
        "back), 2 the command line is wrong, 130 interrupted by Ctrl-C (the report covers what "
        "ran).");

    DevicesOptions devicesOptions;
    RunOptions runOptions;
    BenchOptions benchOptions;
    addDevicesCommand(app, devicesOptions);
    addRunCommand(app, runOptions);
    addBenchCommand(app, benchOptions);
    TraceOptions traceOptions;
    TraceExportOptions traceExportOptions;
    addTraceCommand(app, traceOptions);
    addTraceExportCommand(app, traceExportOptions);

    // CLI11 reports a mistyped subcommand as a missing one; name it instead.
    const CLI::App& constApp = app;
    const auto named = [&](const CLI::App* command) { return command->check_name(argv[1]); };
    if (argc > 1 && argv[1][0] != '-' && constApp.get_subcommands(named).empty()) {
        std::string names;
        for (const CLI::App* command :
             constApp.get_subcommands([](const CLI::App*) { return true; })) {
            names += (names.empty() ? "" : ", ") + command->get_name();
        }
        printFailure(std::string("unknown subcommand '") + argv[1] + "' (one of " + names + ")");
        return kExitUsage;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& help) {
        return app.exit(help);
    } catch (const CLI::CallForAllHelp& help) {
        return app.exit(help);
    } catch (const CLI::CallForVersion& version) {
        return app.exit(version);
    } catch (const CLI::ParseError& error) {
        printFailure(std::string(error.what()) + " (see qvrun --help)");
        return kExitUsage;
    }

    try {
        if (app.got_subcommand("devices")) {
            return runDevicesCommand(devicesOptions, std::cout);
        }
        if (app.got_subcommand("run") || app.got_subcommand("bench")) {
            std::signal(SIGINT, onInterrupt);
            if (app.got_subcommand("run")) {
                return runRunCommand(runOptions, stopRequested, std::cout);
            }
            auto& fractions = benchOptions.latencyAt;
            fractions.erase(std::remove(fractions.begin(), fractions.end(), 0.0), fractions.end());
            return runBenchCommand(benchOptions, stopRequested, std::cout);
        }
        if (app.got_subcommand("trace")) {
            return runTraceCommand(traceOptions, std::cout);
        }
        if (app.got_subcommand("trace-export")) {
            return runTraceExportCommand(traceExportOptions, std::cout);
        }
    } catch (const std::exception& error) {
        printFailure(error.what());
        return kExitFailure;
    } catch (...) {
        printFailure("unknown failure");
        return kExitFailure;
    }
    return kExitFailure;
}
