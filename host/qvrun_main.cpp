// qvrun: the reference host of the Quorvex Metis plug-in.

#include "qv_host_version.h"
#include "qvrun_commands.h"

#include <CLI/CLI.hpp>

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
