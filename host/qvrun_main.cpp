// qvrun: the reference host of the Quorvex Metis plug-in.

#include "qv_host_version.h"
#include "qvrun_commands.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cmath>
#include <csignal>
#include <exception>
#include <iomanip>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace QV::Host;

/// A failure leaves as one line on standard error (its message lines, without source locations),
/// or in full with `verbose`.
void printFailure(const std::string& message, bool verbose = false) {
    // The short form goes through `oneLine`; the verbose form keeps the inner line breaks of the
    // message.
    std::string text = verbose ? message : oneLine(message);
    // Trailing line breaks are dropped because std::endl adds one; otherwise a message ending in
    // "\n" would leave an empty line behind it.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    std::cerr << "qvrun: " << text << std::endl;
}

// The accepted words of the trace command's --statistics, --immediate-flush and --stdout.
const std::vector<std::string> kSwitchValues = {"on", "off"};

/// The exit statuses of the commands that run frames, and of the others.
constexpr const char* kFramesExitStatus =
    "Exit status: 0 done (every frame succeeded and every checked output matched), 1 failed (or "
    "a frame failed, never came back or gave a wrong output), 2 the command line is wrong, 130 "
    "interrupted by Ctrl-C (the report covers what ran). Errors are one line on standard error; "
    "--verbose shows them in full.";
constexpr const char* kCommandExitStatus =
    "Exit status: 0 done, 1 failed, 2 the command line is wrong. Errors are one line on standard "
    "error.";

/// The first word of `argv` from `first` on that looks like an option `command` does not have,
/// with the known option it most likely means: "unknown option '--modle' (did you mean
/// '--model'?)". Nothing when every option is known. Asked only once the command line failed to
/// parse, and before what the parser found first (a required option missing, a value left
/// over), since a misspelt option is the likelier cause of that.
std::optional<std::string> unknownOption(const CLI::App& command, int first, int argc,
                                         char** argv) {
    // CLI11 hands out the names without their dashes, so the words of the command line are
    // stripped the same way before they are compared.
    std::vector<std::string> longNames;
    std::vector<std::string> shortNames;
    for (const CLI::Option* option : command.get_options()) {
        for (const std::string& name : option->get_lnames()) {
            longNames.push_back(name);
        }
        for (const std::string& name : option->get_snames()) {
            shortNames.push_back(name);
        }
    }
    for (int index = first; index < argc; ++index) {
        const std::string argument = argv[index];
        // After a bare "--" the remaining words are values, even when they begin with a dash.
        if (argument == "--") {
            break;
        }
        std::string name;
        bool known = false;
        if (argument.rfind("--", 0) == 0) {
            // Cuts off the dashes and an attached value: in "--frames=10" the '=' is at 8, so 6
            // characters from position 2 give "frames". Without '=' the length is huge and substr
            // stops at the end of the word.
            name = argument.substr(2, argument.find('=') - 2);
            known = std::find(longNames.begin(), longNames.end(), name) != longNames.end();
        } else if (argument.size() > 1 && argument[0] == '-' &&
                   std::isalpha(static_cast<unsigned char>(argument[1])) != 0) {
            // One letter is enough, since a value may be attached: "-n100" is looked up as "n".
            // Words such as "-5" or a lone "-" fail the letter test above and are passed over as
            // values.
            name = argument.substr(1, 1);
            known = std::find(shortNames.begin(), shortNames.end(), name) != shortNames.end();
        } else {
            continue;
        }
        if (known) {
            continue;
        }
        // The message shows the option as typed but without its value, so "--modle=a.bin" is
        // reported as '--modle'.
        const std::string shown = argument.substr(0, argument.find('='));
        std::string text = "unknown option '" + shown + "'";
        // Suggestions come from the long names alone, also for an unknown short option; without a
        // near name the message ends after the option.
        if (const auto nearest = nearestName(name, longNames)) {
            text += " (did you mean '--" + *nearest + "'?)";
        }
        return text;
    }
    return std::nullopt;
}

/// Set by the first Ctrl-C: submission ends, frames in flight finish, the report follows. A
/// second Ctrl-C ends the program at once (the handler is reset to the default).
std::atomic<bool> stopRequested{false};
// A signal handler may only touch atomics that are lock-free; one built on a lock could deadlock
// with the code it interrupted.
static_assert(std::atomic<bool>::is_always_lock_free, "used from a signal handler");

// Does nothing but set the flag and restore the default action, both of which are allowed in a
// handler for the signal being handled. Printing, allocating or locking here would not be, so the
// report is left to the command that polls the flag.
extern "C" void onInterrupt(int) {
    stopRequested.store(true, std::memory_order_release);
    std::signal(SIGINT, SIG_DFL);
}

// Shared by devices, run and bench. With TakeLast a repeated --plugin is no error and the last one
// wins. The default shown in the help is whatever `plugin` holds now, so it must have its initial
// value before this call.
void addPluginOption(CLI::App& command, std::string& plugin) {
    command
        .add_option("--plugin", plugin,
                    "Plug-in file: 'sim' (the simulator plug-in beside qvrun), 'hw' (the "
                    "device plug-in beside qvrun) or a path")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast)
        ->capture_default_str();
}

// CLI11 keeps references to the fields of `options` and writes them during parsing, so the
// structure has to outlive the parse. The same holds for the other functions here that add a
// command.
void addDevicesCommand(CLI::App& app, DevicesOptions& options) {
    CLI::App* command =
        app.add_subcommand("devices", "List the device types the plug-in serves and their status.");
    addPluginOption(*command, options.plugin);
    command->add_flag("--json", options.json,
                      "One JSON document instead of tables: the plug-in's status document as it "
                      "is (the card name on each card's first unit, the SDK on unit 0) and "
                      "\"units\", every unit with its card and SDK as the table shows them");
    command->footer(kCommandExitStatus);
}

/// A number as a person writes it: "0.5", "1", "10000000".
std::string personNumber(double value) {
    std::ostringstream text;
    // With the stream's usual 6 digits 10000000 would print as "1e+07"; 12 digits keep the largest
    // bounds used here in plain notation.
    text << std::setprecision(12) << value;
    return text.str();
}

/// CLI11's range check, with the bounds written as a person writes them.
template <typename T>
CLI::Validator personRange(T low, T high) {
    // Built once and captured by value, so the error text and the range shown in the help cannot
    // differ.
    const std::string range =
        personNumber(static_cast<double>(low)) + " to " + personNumber(static_cast<double>(high));
    // A CLI11 validator reports a problem as a non-empty string; an empty one accepts the value.
    // Both bounds are themselves accepted.
    return CLI::Validator(
        [low, high, range](std::string& input) -> std::string {
            T value{};
            // The text is converted to T before comparing, so the bounds are checked in the type
            // they were given in.
            if (!CLI::detail::lexical_cast(input, value)) {
                return "Value " + input + " is not a number";
            }
            if (value < low || value > high) {
                return "Value " + input + " not in range " + range;
            }
            return {};
        },
        "[" + range + "]", "RANGE");
}

/// The text options of run and bench, resolved after parsing.
struct RunTexts {
    // Either frames ("100") or seconds ("2s"); left empty when the option is not given, which
    // keeps the defaults in RunOptions.
    std::string warmup;
    // Items already split at commas, each a number, a range or the word "unlimited".
    std::vector<std::string> inFlight;
    // Items split at commas, each a number or a range; fractions are allowed.
    std::vector<std::string> rates;
    // Items split at commas, each a number or a range that has to come out as whole numbers.
    std::vector<std::string> cards;
};

// Accepts a text only when the whole of it is a finite number. `option` is used for the message
// alone.
double parseNumber(const std::string& option, const std::string& text) {
    double value = 0.0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character it cannot use, so "10x" yields 10 with `ptr` short
    // of the end and is refused. It also reads "inf" and "nan", which the isfinite test turns
    // away.
    if (text.empty() || ec != std::errc() || ptr != text.data() + text.size() ||
        !std::isfinite(value)) {
        throw UsageError(option + ": '" + text + "' is not a number");
    }
    return value;
}

/// Values of a list option: each item a value, or "A..B" for A, 2A, 4A, ... up to B (B itself
/// last), or "A..B:S" for A, A+S, ... up to B.
std::vector<double> expandList(const std::string& option, const std::vector<std::string>& items,
                               double low, double high) {
    // Bounds the sweep a range can produce, and with it the loop below when the step is tiny.
    constexpr size_t kMaxPoints = 1000;
    std::vector<double> values;
    // Applied to single values and to both ends of a range; the points between need no check, as
    // they lie between two checked ends.
    const auto check = [&](double value) {
        if (value < low || value > high) {
            throw UsageError(option + ": Value " + personNumber(value) + " not in range " +
                             personNumber(low) + " to " + personNumber(high));
        }
        return value;
    };
    for (const std::string& item : items) {
        // Looked for before any number is read, so the single dot of "0.5" is left to parseNumber
        // and "0.5..2" splits into "0.5" and "2".
        const size_t dots = item.find("..");
        if (dots == std::string::npos) {
            values.push_back(check(parseNumber(option, item)));
            continue;
        }
        const size_t colon = item.find(':', dots);
        const double from = check(parseNumber(option, item.substr(0, dots)));
        // Takes the text between the dots and the colon: in "4..64:4" the dots are at 1 and the
        // colon at 5, so 5 - 1 - 2 = 2 characters give "64". Without a colon the rest of the item
        // is taken.
        const double to = check(parseNumber(
            option, item.substr(dots + 2, colon == std::string::npos ? std::string::npos
                                                                     : colon - dots - 2)));
        // Equal ends are allowed: "5..5" gives the single value 5.
        if (to < from) {
            throw UsageError(option + ": range " + item + " runs backwards");
        }
        const bool linear = colon != std::string::npos;
        const double step = linear ? parseNumber(option, item.substr(colon + 1)) : 0.0;
        // Either case would leave the value where it is: 0 doubled stays 0, and a step of 0 adds
        // nothing. A negative step would move away from the end.
        if ((linear && !(step > 0.0)) || (!linear && !(from > 0.0))) {
            throw UsageError(option + ": range " + item +
                             (linear ? " needs a step above 0" : " needs a start above 0"));
        }
        // The end is excluded here and added after the loop, so it appears exactly once. "1..48"
        // gives 1, 2, 4, 8, 16, 32 and then 48; "1..10:4" gives 1, 5, 9 and then 10. The size test
        // also ends the loop when a step is too small to change the value.
        for (double value = from; value < to && values.size() < kMaxPoints;
             value = linear ? value + step : value * 2) {
            values.push_back(value);
        }
        values.push_back(to);
        // A range cut short by the loop's limit holds 1000 values before its end is added, so it
        // arrives here with 1001 and is refused rather than silently shortened.
        if (values.size() > kMaxPoints) {
            throw UsageError(option + ": more than " + std::to_string(kMaxPoints) + " points");
        }
    }
    return values;
}

// Needed after expandList, since a range with a fractional step can produce fractions: "1..2:0.5"
// holds 1.5 and is refused.
std::vector<unsigned> wholeNumbers(const std::string& option, const std::vector<double>& values) {
    std::vector<unsigned> numbers;
    for (const double value : values) {
        if (value != std::floor(value)) {
            throw UsageError(option + ": " + personNumber(value) + " is not a whole number");
        }
        // The cast relies on the values being within the range of unsigned; the callers ensure it
        // with expandList limits of 0 to 1048576 and 1 to 64.
        numbers.push_back(static_cast<unsigned>(value));
    }
    return numbers;
}

/// Turns the text options into `options`. Throws `UsageError`.
void resolveRunTexts(const RunTexts& texts, RunOptions& options) {
    if (!texts.warmup.empty()) {
        // A final 's' selects seconds: "2s" is parsed as "2" and sets warmupSeconds, while "100"
        // sets warmupFrames. "1.5s" is accepted but "1.5" is not, as frames have to be whole. A
        // lone "s" leaves no digits and fails in parseNumber.
        const bool seconds = texts.warmup.back() == 's';
        const std::string number =
            seconds ? texts.warmup.substr(0, texts.warmup.size() - 1) : texts.warmup;
        const double value = parseNumber("--warmup", number);
        if (value < 0.0 || value > 86400.0 || (!seconds && value != std::floor(value))) {
            throw UsageError("--warmup: '" + texts.warmup +
                             "' is neither frames (a whole number) nor seconds (a number and s, "
                             "at most 86400)");
        }
        // Just one of the two fields is written; the other keeps its default.
        if (seconds) {
            options.warmupSeconds = value;
        } else {
            options.warmupFrames = static_cast<uint64_t>(value);
        }
    }
    // The word has to be taken out first, because expandList would refuse it as not a number.
    std::vector<std::string> inFlight;
    bool unlimited = false;
    for (const std::string& item : texts.inFlight) {
        if (item == "unlimited") {
            unlimited = true;
        } else {
            inFlight.push_back(item);
        }
    }
    options.inFlight = wholeNumbers("--in-flight", expandList("--in-flight", inFlight, 0, 1 << 20));
    // Added once and after the numbers, wherever and however often it was typed: "4,unlimited,1"
    // becomes 4, 1, unlimited.
    if (unlimited) {
        options.inFlight.push_back(kUnlimited);
    }
    // Rates stay fractional. A single 0 is accepted, but a doubling range cannot start there.
    options.rates = expandList("--rate", texts.rates, 0.0, 1e7);
    options.cards = wholeNumbers("--cards", expandList("--cards", texts.cards, 1, 64));
}

/// `models` is given for bench, whose --model, --device-mask and --eager-batch-size may name
/// several models.
void addRunOptions(CLI::App& command, RunOptions& options, RunTexts& texts,
                   BenchModelTexts* models) {
    // The pointer is the switch between the two commands: it selects where the model options are
    // stored, and which defaults and list forms the help texts describe.
    const bool bench = models != nullptr;
    if (bench) {
        // Bench gathers the files in a list, so that --model can be repeated; run has room for one
        // path.
        command
            .add_option("-m,--model", models->models,
                        "Compiled model file (manifest.json beside); given again, each further "
                        "model shares the units in one stream of frames")
            ->required()
            ->check(CLI::ExistingFile);
    } else {
        // ExistingFile is tested while parsing, so a missing model file counts as a wrong command
        // line and not as a failed run.
        command
            .add_option("-m,--model", options.model, "Compiled model file (manifest.json beside)")
            ->required()
            ->check(CLI::ExistingFile);
    }
    addPluginOption(command, options.plugin);
    command.add_option("-t,--threads", options.threads, "Host threads submitting frames")
        ->check(personRange(1u, 256u))
        ->capture_default_str();
    // The help text takes its default from the constants, so it follows them when they change.
    const std::string frames = std::to_string(bench ? kBenchFrames : kRunFrames);
    command
        .add_option("-n,--frames", options.frames,
                    "Frames measured (default " + frames +
                        ", or as many as --duration allows); with --duration too, the run ends "
                        "at whichever comes first")
        ->check(personRange(uint64_t{1}, uint64_t{2147483647}));
    command
        .add_option("-d,--duration", options.durationSeconds,
                    "Seconds of frames measured (after the warm-up)")
        ->check(personRange(0.001, 86400.0));
    // Stored as text because of the optional 's'; resolveRunTexts checks and converts it after
    // parsing.
    command
        .add_option("--warmup", texts.warmup,
                    std::string("Frames (N) or seconds (Ns, for example 2s) submitted first and "
                                "left out of the figures; the measured frames start once they "
                                "are back; default ") +
                        (bench ? "4 frames per unit" : "none"))
        ->type_name("N|Ns");
    // The delimiter splits "1,4,16" into three items before expandList sees them. No range check
    // is attached here, since ranges and "unlimited" are not plain numbers; resolveRunTexts does
    // it.
    command
        .add_option("--in-flight", texts.inFlight,
                    std::string("Frames each host thread may have outstanding: a number, or "
                                "'unlimited' (0 too) to submit every frame at once; default ") +
                        (bench ? "3 per unit over all threads. A list (1,4,16) or range "
                                 "(1..64 doubles, 4..64:4 steps) sweeps, one row per value"
                               : std::to_string(kRunInFlight)))
        ->delimiter(',')
        ->type_name("N|unlimited");
    // Bounds are enforced in resolveRunTexts, so the 10000000 in this text and the 1e7 there have
    // to be changed together.
    command
        .add_option(
            "--rate", texts.rates,
            std::string("Frames per second over all threads, each at its own time (0: as "
                        "fast as the window allows; at most 10000000)") +
                (bench ? ". A list or range (500..3000:500) sweeps, one row per value" : ""))
        ->delimiter(',')
        ->type_name("R");
    // As with the rate, the limits named here, 1 and 64, are enforced in resolveRunTexts.
    command
        .add_option("--cards", texts.cards,
                    std::string("Simulated cards for this run (1 to 64), through a private "
                                "AXSIM_CONFIG that keeps the user's device_time_scale and "
                                "load_time_scale; not for "
                                "the device plug-in") +
                        (bench ? ". A list (1,2,4,8,16) measures each and prints one table" : ""))
        ->delimiter(',')
        ->type_name("N");
    command.add_option("--device-type", options.deviceType, "Model parameter DEVICE/DeviceType")
        ->capture_default_str();
    // For bench both values go into the model texts, because they may hold one part for each
    // model, and resolveBenchModelTexts turns them into options. For run they go straight into
    // RunOptions.
    if (bench) {
        command.add_option("--device-mask", models->deviceMask,
                           "Model parameter DEVICE/DeviceMask: units allowed, bit k for unit k "
                           "(decimal or 0x...); default all. With several models one for all or "
                           "one each, M1:M2");
        command
            .add_option("--eager-batch-size", models->eagerBatchSizes,
                        "Model parameter DEVICE/EagerBatchSize (frames of one model a unit takes "
                        "in a row; the plug-in caps it at 80). With several models one for all "
                        "or one each, B1:B2; a list (1,8,80) measures each")
            ->delimiter(',');
    } else {
        command.add_option("--device-mask", options.deviceMask,
                           "Model parameter DEVICE/DeviceMask: units allowed, bit k for unit k "
                           "(decimal or 0x...); default all");
        command.add_option("--eager-batch-size", options.eagerBatchSize,
                           "Model parameter DEVICE/EagerBatchSize (frames of one model a unit "
                           "takes in a row; the plug-in caps it at 80)");
    }
    command.add_option("-i,--input", options.input, "Image file (PNG or PPM); default random data")
        ->check(CLI::ExistingFile);
    // The choice is checked against these three words while parsing, so another word ends as a
    // usage error.
    command.add_option("--fit", options.fit, "How the image meets the model's input size")
        ->check(CLI::IsMember({"resize", "nearest", "crop"}))
        ->capture_default_str();
    command.add_option("--input-shape", options.inputShape,
                       "Host input shape NxHxWxC, when the model file does not tell it");
    command.add_option("--seed", options.seed, "Seed of the random input data")
        ->capture_default_str();
    // Counts the time without any callback, not the length of the run, so a long run that keeps
    // making progress is not cut off by it.
    command
        .add_option("--stall-timeout", options.stallSeconds,
                    "Seconds without any callback after which the run stops waiting")
        ->check(personRange(0.1, 86400.0))
        ->capture_default_str();
    command.add_option("--report", options.reportPath,
                       "Also write the report as JSON to this file: every effective setting, "
                       "versions, time stamp and machine beside the results");
    command.add_flag("--json", options.json, "The report as one JSON document on standard output");
    command.add_flag("-v,--verbose", options.verbose,
                     "Error texts in full (several lines, with the source location) instead of "
                     "one line each");
    addTraceRunOptions(command, options.trace);
    // The flag is negative but the field is positive, so a callback clears it. The lambda holds a
    // reference to `options`, which has to be alive when the command line is parsed.
    command.add_flag_callback(
        "--no-progress", [&options] { options.progress = false; }, "No progress display on stderr");
}

// The null pointer makes addRunOptions register the single-model forms.
void addRunCommand(CLI::App& app, RunOptions& options, RunTexts& texts) {
    CLI::App* command = app.add_subcommand(
        "run",
        "Submit frames to a model through the plug-in as a host does and report successes, "
        "failures, throughput, latency and the outputs: for a simulator model on the simulator "
        "plug-in every output is checked against the host's recomputation, otherwise a "
        "classifier's top-5 scores are shown. One probe frame runs first; when it fails the run "
        "stops with its error.");
    addRunOptions(*command, options, texts, nullptr);
    command->footer(kFramesExitStatus);
}

void addBenchCommand(CLI::App& app, BenchOptions& options, RunTexts& texts,
                     BenchModelTexts& models) {
    CLI::App* command = app.add_subcommand(
        "bench",
        "Measure the plug-in against a direct loop on the vendor library (one model instance per "
        "core, as many runs asked for per core as the plug-in has frames in flight, up to 4; "
        "pre-padded buffers): both rates and their ratio, and latency at fractions of the "
        "direct rate. Frames go to the plug-in as external tensors on prepared buffers, so the "
        "host copies nothing per frame. Lists of --cards, or of --in-flight and --rate, print "
        "one table.");
    // The options shared with run are stored in the nested `options.run`; those below exist for
    // bench alone.
    addRunOptions(*command, options.run, texts, &models);
    // Each item stays text such as "3:1"; the comma separates mixes to measure, the colon the
    // shares within one mix.
    command
        ->add_option("--mix", models.mixes,
                     "With several models: their shares of the frames, S1:S2 (3:1 sends three "
                     "frames of the first for each of the second); default equal. A list "
                     "(1:1,3:1) measures each")
        ->delimiter(',')
        ->type_name("S1:S2");
    command
        ->add_option("--partition", models.partition,
                     "auto: also run the models on the best static partition of the units for "
                     "the mix (computed from their device times), printing each model's "
                     "DeviceMask as model parameters")
        ->check(CLI::IsMember({"auto"}));
    command
        ->add_option("--load-time-scale", options.loadTimeScale,
                     "With --cards: the simulator's load_time_scale, multiplying every model "
                     "load and card connect (0: switching costs nothing)")
        ->check(personRange(0.0, 1000.0));
    command->add_option("--vendor-library", options.vendorLibrary,
                        "Vendor runtime library for the direct loop; default: the simulator "
                        "beside the sim plug-in, else the installed runtime");
    // The check lets 0 through as the way to skip the measurement; main removes the zeros before
    // bench starts.
    command
        ->add_option("--latency-at", options.latencyAt,
                     "Fractions of the direct rate at which latency is measured (0 to skip)")
        ->check(personRange(0.0, 1.0))
        ->delimiter(',')
        ->capture_default_str();
    command->footer(kFramesExitStatus);
}

// Registers the options only; the work is done in runTraceCommand. The three on/off options are
// checked against kSwitchValues while parsing.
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
    command->footer(kCommandExitStatus);
}

void addTraceExportCommand(CLI::App& app, TraceExportOptions& options) {
    CLI::App* command = app.add_subcommand(
        "trace-export",
        "Convert a trace file or captured JSON trace lines into Chrome trace-event JSON, which "
        "Perfetto (ui.perfetto.dev) and chrome://tracing show as a timeline.");
    // A name without dashes makes this a positional argument, so the file is given without an
    // option name.
    command->add_option("FILE", options.input, "Trace file (qv_trace.<stem>.txt) or JSON lines")
        ->required()
        ->check(CLI::ExistingFile);
    command->add_option("-o,--output", options.output,
                        "Output file; default: FILE with the extension .json; '-' for stdout "
                        "(nothing is written there when the export fails)");
    command->footer(kCommandExitStatus);
}

}  // namespace

// Registers the commands, catches an unknown command name, parses, resolves the text options and
// then runs the one command chosen. The value returned is the exit status: kExitUsage for a wrong
// command line, kExitFailure for an exception, otherwise what the command returns.
int main(int argc, char** argv) {
    CLI::App app{"Reference host of the Quorvex Metis plug-in.", "qvrun"};
    app.set_version_flag("--version", std::string("qvrun ") + kProjectVersion);
    // Exactly one command must be given; without one the parse throws, which ends as a usage error
    // below.
    app.require_subcommand(1);
    app.footer(
        "Exit status: 0 done, 1 failed, 2 the command line is wrong; run and bench also exit 1 "
        "when a frame failed, never came back or gave a wrong output, and 130 when interrupted "
        "by Ctrl-C. Errors are one line on standard error (run and bench: --verbose shows them "
        "in full).");

    // These live until main returns because the parser holds references into them. run and bench
    // have separate sets, so the defaults and values of one cannot leak into the other.
    DevicesOptions devicesOptions;
    RunOptions runOptions;
    BenchOptions benchOptions;
    RunTexts runTexts;
    RunTexts benchTexts;
    BenchModelTexts benchModelTexts;
    addDevicesCommand(app, devicesOptions);
    addRunCommand(app, runOptions, runTexts);
    addBenchCommand(app, benchOptions, benchTexts, benchModelTexts);
    TraceOptions traceOptions;
    TraceExportOptions traceExportOptions;
    addTraceCommand(app, traceOptions);
    addTraceExportCommand(app, traceExportOptions);

    // CLI11 reports a mistyped subcommand as a missing one; name it instead.
    const CLI::App& constApp = app;
    // Reads argv[1], so it may only be called once argc is known to exceed 1; the condition below
    // tests that first.
    const auto named = [&](const CLI::App* command) { return command->check_name(argv[1]); };
    // A first word with a dash is an option such as --help or --version and is left to the parser,
    // as is an empty command line.
    if (argc > 1 && argv[1][0] != '-' && constApp.get_subcommands(named).empty()) {
        std::string names;
        // Collects the names from the registered commands, so a new command appears in the message
        // without a change here.
        for (const CLI::App* command :
             constApp.get_subcommands([](const CLI::App*) { return true; })) {
            names += (names.empty() ? "" : ", ") + command->get_name();
        }
        printFailure(std::string("unknown subcommand '") + argv[1] + "' (one of " + names + ")");
        return kExitUsage;
    }
    try {
        // Help and version requests also arrive as exceptions. They derive from ParseError, so
        // their handlers have to stand before it; otherwise asking for help would be reported as
        // an error.
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& help) {
        return app.exit(help);
    } catch (const CLI::CallForAllHelp& help) {
        return app.exit(help);
    } catch (const CLI::CallForVersion& version) {
        return app.exit(version);
    } catch (const CLI::ParseError& error) {
        // The first word is known to name a command by now, so the lookup finds it. Its options
        // are then searched from argv[2] on; without a command the program's own options are
        // searched from argv[1].
        const bool inSubcommand = argc > 1 && argv[1][0] != '-';
        const CLI::App& command = inSubcommand ? *constApp.get_subcommand(argv[1]) : constApp;
        if (const auto unknown = unknownOption(command, inSubcommand ? 2 : 1, argc, argv)) {
            // Points at the help of the command in use: "(see qvrun run --help)" after run, "(see
            // qvrun --help)" without a command.
            printFailure(*unknown + " (see qvrun " +
                         (inSubcommand ? argv[1] + std::string(" ") : "") + "--help)");
            return kExitUsage;
        }
        printFailure(std::string(error.what()) + " (see qvrun --help)");
        return kExitUsage;
    }

    // Only the command that was parsed can have set its flag, so the two can be joined without
    // asking which one ran.
    const bool verbose = runOptions.verbose || benchOptions.run.verbose;
    try {
        // Resolved inside the try block, so that a UsageError from a bad list or number gets the
        // usage exit status, like an error from the parser.
        if (app.got_subcommand("run")) {
            resolveRunTexts(runTexts, runOptions);
        }
        if (app.got_subcommand("bench")) {
            resolveRunTexts(benchTexts, benchOptions.run);
            resolveBenchModelTexts(benchModelTexts, benchOptions);
        }
        // Returns before the interrupt handler is installed, so Ctrl-C ends this command at once;
        // trace and trace-export never install it either.
        if (app.got_subcommand("devices")) {
            return runDevicesCommand(devicesOptions, std::cout);
        }
        if (app.got_subcommand("run") || app.got_subcommand("bench")) {
            // Installed only for the two commands that are handed `stopRequested`; elsewhere
            // nothing would react to the flag and the first Ctrl-C would seem to be ignored.
            std::signal(SIGINT, onInterrupt);
            if (app.got_subcommand("run")) {
                return runRunCommand(runOptions, stopRequested, std::cout);
            }
            // A 0 means no latency measurement, so it is removed rather than passed on as a rate
            // of zero: "0" leaves an empty list, "0,0.5" leaves 0.5.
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
    } catch (const UsageError& error) {
        // Handled apart from other exceptions because it needs the usage exit status and the
        // pointer to the help.
        printFailure(std::string(error.what()) + " (see qvrun --help)");
        return kExitUsage;
    } catch (const std::exception& error) {
        // The one call that honours --verbose; usage errors are shortened to one line in either
        // case.
        printFailure(error.what(), verbose);
        return kExitFailure;
    } catch (...) {
        printFailure("unknown failure");
        return kExitFailure;
    }
    // Each of the five registered commands returns inside the try block, so this is reached only
    // if a command is added above without a branch to run it.
    return kExitFailure;
}
