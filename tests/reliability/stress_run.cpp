/*
 * Drives a loaded plug-in through a row of runtimes, one after another, while several host threads
 * submit frames with random models, shapes and device selections. Before a frame is handed over,
 * its record receives the result it must come back with; the completion callback compares the
 * answer with that record and adds to atomic counters. Each runtime gets a fresh simulator
 * configuration, then a steady load whose callbacks are waited for, then a burst that
 * `cleanupPlugin` cuts short. Only after that call are the records searched for frames that had no
 * callback. The records must outlive the callbacks, which hold references to them.
 */
#include "stress_run.h"

#include "external_tensor.h"
#include "hang_watchdog.h"
#include "process_memory.h"
#include "sim_model_files.h"

#include "qv_json_helpers.h"
#include "qv_runtime_agent_if.h"

#include <nlohmann/json.hpp>

#include <malloc.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>
#include <typeinfo>

namespace reliability {

namespace {

using json = nlohmann::json;
using QV::RuntimeAgentIf;

// Also fixes the bit layout of a device mask: card c owns bits 4c to 4c+3, which is why card 1 is
// 0xF0 below.
constexpr size_t kCoresPerCard = 4;
// Limits the stored texts only; the counters go on counting after the list is full.
constexpr size_t kMaxProblems = 40;
// Card 1 (handlers 4-7) fails every 61st run of each of its instances.
constexpr uint64_t kFaultyCardMask = 0xF0;
// The fault texts are written into the simulator's files and later searched for in the plug-in's
// reports, so both sides must use the same constant.
const char* const kCardFault = "card 1 overheated";
const char* const kFirstByteFault = "input rejected by the core";
const char* const kPeriodicFault = "periodic model fault";
const char* const kLoadFailure = "Axelera runtime error: Model loading onto Axelera device failed";
// Compared as a prefix: whatever follows the colon is accepted.
const char* const kNoUnitReport =
    "[ERROR]Device not found\nAxelera runtime error: No device unit can take this frame: ";
const char* const kCancelledReport =
    "[ERROR]Operation failed\nAxelera runtime error: The runtime was released (cleanupPlugin, or "
    "the plug-in was unloaded) before this frame could run; it was cancelled\n";

// What a frame must come back with.
enum class Expect : uint8_t {
    Outputs,         // the reference outputs (or a fault the simulator may inject anywhere)
    FirstByteFault,  // the model's first-byte rule fails the run
    WrongShape,      // the host shape does not match the model
    LoadFails,       // the model cannot be placed on a core
    NoManifest,      // the model has no manifest
    NeverEligible,   // no handler may take it: one callback with the device-not-found report
};

// One entry of the model list. `FrameRecord::model` is an index into that list, so its order must
// not change during a run. `path` stays empty until `run` has written the model's files.
struct CatalogueModel {
    SimModelSpec spec;
    std::string path;
    // A share of the sum, not a percentage: the steady weights add up to 94, so copy_rgb with 36
    // gets about 38% of the steady frames.
    unsigned steadyWeight = 0;
    // The burst weights add up to 100, of which the slow model has 70, so that the queue is long
    // when cleanup starts.
    unsigned burstWeight = 0;
    Expect expect = Expect::Outputs;
    // Lets `submit` provoke the first-byte fault on purpose; without it no frame of the model is
    // marked as `FirstByteFault`.
    bool firstByteRule = false;
    // The text of a fault that strikes by run count. Null means that the model has none, and such
    // a report is then counted as wrong.
    const char* periodicFault = nullptr;
};

// Names the eight numbers in manifest order. For copy_framed, pad(0, 0, 1, 1, 1, 1, 0, 0) takes
// one row and one column off each side, so device shape 1x6x10x3 is host shape 1x4x8x3.
std::vector<size_t> pad(size_t nBefore, size_t nAfter, size_t hBefore, size_t hAfter,
                        size_t wBefore, size_t wAfter, size_t cBefore, size_t cAfter) {
    return {nBefore, nAfter, hBefore, hAfter, wBefore, wAfter, cBefore, cAfter};
}

// Several models to switch between: copies (output equals input), a checksum of the padded
// input with fill and ramp outputs, a slow model that keeps frames queued, and two that never
// load.
std::vector<CatalogueModel> catalogue() {
    std::vector<CatalogueModel> models;
    CatalogueModel copyRgb;
    copyRgb.spec.name = "copy_rgb";
    // One padded channel: the host sends 1x8x8x3, which is 192 bytes, and the device sees four
    // channels.
    copyRgb.spec.inputs = {{{1, 8, 8, 4}, pad(0, 0, 0, 0, 0, 0, 0, 1)}};
    copyRgb.spec.outputs = {{{1, 8, 8, 4}, pad(0, 0, 0, 0, 0, 0, 0, 1), {{"op", "copy"}}}};
    // Scale 0.5 and zero point 3; `checkOutputs` expects the zero point as 3 + 128 = 131, because
    // the host gets unsigned bytes.
    copyRgb.spec.dequantize = {{0.5F, 3.0F}};
    // Host first byte 127 becomes device byte 255.
    copyRgb.spec.faults = {
        {"run", {{{"first_byte", 255}, {"status", 7}, {"error", kFirstByteFault}}}}};
    copyRgb.steadyWeight = 36;
    copyRgb.burstWeight = 10;
    copyRgb.firstByteRule = true;
    models.push_back(copyRgb);

    CatalogueModel copyFramed;
    copyFramed.spec.name = "copy_framed";
    copyFramed.spec.inputs = {{{1, 6, 10, 3}, pad(0, 0, 1, 1, 1, 1, 0, 0)}};
    copyFramed.spec.outputs = {{{1, 6, 10, 3}, pad(0, 0, 1, 1, 1, 1, 0, 0), {{"op", "copy"}}}};
    copyFramed.spec.dequantize = {{0.25F, -2.0F}};
    // Which frame meets the 150th run depends on scheduling, so these frames stay marked `Outputs`
    // and this one text is accepted as an alternative to success.
    copyFramed.spec.faults = {
        {"run", {{{"every", 150}, {"status", 5}, {"error", kPeriodicFault}}}}};
    copyFramed.spec.deviceTimeUs = 20;
    copyFramed.steadyWeight = 26;
    copyFramed.burstWeight = 5;
    copyFramed.periodicFault = kPeriodicFault;
    models.push_back(copyFramed);

    CatalogueModel checksum;
    checksum.spec.name = "checksum_multi";
    // Padding in front of the height and behind the channels: device 1x5x4x5 is host 1x4x4x3. The
    // uneven padding would expose a mix-up of before and after.
    checksum.spec.inputs = {{{1, 5, 4, 5}, pad(0, 0, 1, 0, 0, 0, 0, 2)}};
    // Three outputs with different shapes and operations, so a swapped or missing output shows up.
    // Their host shapes are 1x1x1x10, 1x2x2x6 and 1x1x4x4.
    checksum.spec.outputs = {
        {{1, 1, 1, 16}, pad(0, 0, 0, 0, 0, 0, 0, 6), {{"op", "checksum"}}},
        {{1, 2, 3, 8}, pad(0, 0, 0, 0, 1, 0, 0, 2), {{"op", "fill"}, {"value", -5}}},
        {{1, 1, 4, 4}, pad(0, 0, 0, 0, 0, 0, 0, 0), {{"op", "ramp"}, {"start", 3}, {"step", 7}}}};
    // One pair per output in the same order, as `checkOutputs` reads them by output index. The
    // expected host zero points are 128, 135 and 127.
    checksum.spec.dequantize = {{1.0F, 0.0F}, {0.125F, 7.0F}, {2.0F, -1.0F}};
    checksum.steadyWeight = 26;
    checksum.burstWeight = 10;
    models.push_back(checksum);

    CatalogueModel slow;
    // Has no dequantize pairs, so its outputs are checked against scale 1 and zero point 0 + 128.
    slow.spec.name = "copy_slow";
    slow.spec.inputs = {{{1, 4, 4, 4}, pad(0, 0, 0, 0, 0, 0, 0, 1)}};
    slow.spec.outputs = {{{1, 4, 4, 4}, pad(0, 0, 0, 0, 0, 0, 0, 1), {{"op", "copy"}}}};
    // Slow enough that a cleanup burst is still queued when the hosts are done submitting.
    slow.spec.deviceTimeUs = 25000;
    slow.steadyWeight = 2;
    slow.burstWeight = 70;
    models.push_back(slow);

    // Copies the slow model for its shapes, then replaces what differs. The device time goes back
    // to 0, since no frame of this model gets as far as a run.
    CatalogueModel noCore = slow;
    noCore.spec.name = "no_free_core";
    noCore.spec.deviceTimeUs = 0;
    noCore.spec.faults = {{"load_instance_error", "no free core"}};
    noCore.steadyWeight = 2;
    noCore.burstWeight = 3;
    // Makes failure the required result: a frame of this model that succeeds is reported as wrong.
    noCore.expect = Expect::LoadFails;
    models.push_back(noCore);

    CatalogueModel noManifest = slow;
    noManifest.spec.name = "no_manifest";
    noManifest.spec.deviceTimeUs = 0;
    // The rest of the model is valid, so the absent manifest is the only reason to fail.
    noManifest.spec.withManifest = false;
    noManifest.steadyWeight = 2;
    noManifest.burstWeight = 2;
    noManifest.expect = Expect::NoManifest;
    models.push_back(noManifest);
    return models;
}

// One submitted frame, written by its host thread before submission and read by the callback.
struct FrameRecord {
    uint16_t model = 0;
    Expect expect = Expect::Outputs;
    bool burst = false;
    // True when the device mask admits a handler of card 1. Only then may the card's fault text
    // explain a failure.
    bool mayHitCardFault = false;
    int32_t job = 0;
    int32_t frame = 0;
    uint64_t opaque = 0;
    // The shape given to the plug-in, which differs from the model's own for `WrongShape` frames.
    std::vector<size_t> hostShape;
    // Kept after submission because the callback recomputes the reference outputs from these
    // bytes.
    std::vector<uint8_t> input;
    /// Acquire-release: the callback that increments it reads what the previous one wrote.
    std::atomic<uint32_t> calls{0};
};

// The frames of one runtime.
struct Epoch {
    // Counts from 1 and feeds the random seeds, the job numbers, the opaque values and the default
    // number of cards.
    uint32_t number = 0;
    size_t cards = 0;
    size_t capacity = 0;
    // An array of fixed size, since callbacks keep references to its elements and a record with an
    // atomic member can be neither copied nor moved.
    std::unique_ptr<FrameRecord[]> frames;
    /// Callbacks that arrived. Guarded by `mutex`, so the main thread's wait sees every one.
    uint64_t calledBack = 0;
    // Held for the counter only. Checking outputs takes place outside it, so callbacks do not wait
    // for each other's comparisons.
    std::mutex mutex;
    std::condition_variable changed;
    /// Completion callbacks not yet destroyed, wherever their copies live. Relaxed: read only
    /// after every plug-in thread has been joined by `cleanupPlugin`.
    std::atomic<int64_t> liveCallbacks{0};
};

// Counts one live completion callback of an epoch for as long as a copy of it exists.
class CallbackToken {
  public:
    // Made once per submitted frame; the copies of a callback share the token through a
    // `shared_ptr`, so the count is of frames, not of copies.
    explicit CallbackToken(Epoch& owner) : epoch(owner) {
        epoch.liveCallbacks.fetch_add(1, std::memory_order_relaxed);
    }
    ~CallbackToken() { epoch.liveCallbacks.fetch_sub(1, std::memory_order_relaxed); }
    // A copied token would subtract one on destruction without having added one, and the leak
    // count would come out too low.
    CallbackToken(const CallbackToken&) = delete;
    CallbackToken& operator=(const CallbackToken&) = delete;

  private:
    // The epoch must outlive the token, which is why `runEpoch` gives up ownership of an epoch
    // that still has live callbacks.
    Epoch& epoch;
};

// The opaque value is printed in hexadecimal so that the runtime number and the frame index can be
// read from it directly.
std::string describeFrame(const FrameRecord& record, const std::vector<CatalogueModel>& models) {
    std::ostringstream text;
    text << "frame job=" << record.job << " frame=" << record.frame << " opaque=0x" << std::hex
         << record.opaque << std::dec << " model " << models[record.model].spec.name
         << (record.burst ? " (cleanup burst)" : "");
    return text.str();
}

// A report as a failing frame carries it: "[ERROR]<identifier text>\n<message>\n<location>\n".
bool carriesReport(const std::string& text, const std::string& message) {
    // `rfind` at position 0 tests the start only. The newlines around the message demand a
    // complete line: a line that merely begins with the expected message does not match.
    return text.rfind("[ERROR]", 0) == 0 && text.find("\n" + message + "\n") != std::string::npos;
}

// The device-run report for this frame with the library's text `deviceText`; the task number
// is the runtime queue's and only checked to be a number.
bool carriesRunFailure(const std::string& text, const FrameRecord& record,
                       const std::string& deviceText) {
    // Contains this frame's own job and frame numbers, so a report that belongs to another frame
    // is not accepted.
    const std::string head =
        "\nAxelera runtime error: Failed to run model instance on task = [job=" +
        std::to_string(record.job) + ", frame=" + std::to_string(record.frame) + ", task_id=";
    const size_t start = text.find(head);
    if (text.rfind("[ERROR]", 0) != 0 || start == std::string::npos) {
        return false;
    }
    size_t position = start + head.size();
    // Remembers where the number starts; without a digit after it, `position` does not move and
    // the final test fails.
    const size_t digits = position;
    while (position < text.size() && text[position] >= '0' && text[position] <= '9') {
        ++position;
    }
    // Only as many characters as this text has are compared, so a location line may follow it in
    // the report.
    const std::string tail = "]. Last error message from device:\n" + deviceText + "\n";
    return position > digits && text.compare(position, tail.size(), tail) == 0;
}

// Holds the state of one stress run. `run` and `runEpoch` work on the calling thread, `hostThread`
// and `submit` on the threads they start, and `onCompletion` wherever the plug-in calls back. What
// these share is atomic, guarded by a mutex, or written before the other side can see it.
class StressRunner {
  public:
    // Keeps a reference to the library, which must outlive the runner, but its own copy of the
    // options.
    StressRunner(const PluginLibrary& library, std::filesystem::path workFolder,
                 const StressOptions& runOptions)
        : plugin(library),
          folder(std::move(workFolder)),
          options(runOptions),
          models(catalogue()),
          watchdog(options.hangLimit, [this] { return describeState(); }) {}

    StressFigures run();

  private:
    void runEpoch(uint32_t number, size_t frames);
    void hostThread(Epoch& epoch, size_t thread, size_t begin, size_t end, bool burst,
                    const std::vector<RuntimeAgentIf*>& sharedAgents);
    void submit(Epoch& epoch, FrameRecord& record, RuntimeAgentIf& agent, std::mt19937_64& random);
    void exerciseEntryPoints(const Epoch& epoch, std::mt19937_64& random);
    void onCompletion(Epoch& epoch, FrameRecord& record, RuntimeAgentIf::TensorContainer&& outputs,
                      RuntimeAgentIf::TaskInfo&& info);
    std::string checkOutputs(const FrameRecord& record,
                             const RuntimeAgentIf::TensorContainer& outputs) const;
    bool expectedFailure(const FrameRecord& record, const std::string& text, bool& runFault) const;
    void problem(const std::string& text);
    uint16_t pickModel(std::mt19937_64& random, bool burst) const;
    RuntimeAgentIf* newAgent(uint16_t model);
    std::string describeState();

    const PluginLibrary& plugin;
    const std::filesystem::path folder;
    const StressOptions options;
    // Changed only by `run` while it fills in the paths, before any host thread exists; after that
    // it is read without a lock.
    std::vector<CatalogueModel> models;
    /// The runtime whose frames are running; read by the watchdog. Written by the main thread.
    std::atomic<Epoch*> current{nullptr};
    /// Relaxed: a label for the hang report.
    std::atomic<const char*> phase{"starting"};

    // Counters, all relaxed: they are read for figures after the threads that wrote them have
    // been joined (host threads directly, plug-in threads through `cleanupPlugin`).
    std::atomic<uint64_t> submitted{0};
    // The total over all runtimes, for the figures and the hang report. The wait in `runEpoch`
    // uses the epoch's own counter instead.
    std::atomic<uint64_t> calledBack{0};
    std::atomic<uint64_t> succeeded{0};
    std::atomic<uint64_t> failedAsExpected{0};
    std::atomic<uint64_t> cancelledAtCleanup{0};
    std::atomic<uint64_t> injectedRunFaults{0};
    std::atomic<uint64_t> duplicated{0};
    std::atomic<uint64_t> wrong{0};
    // Counts agents freed without waiting for their frames, whether or not a frame was still
    // running at that moment.
    std::atomic<uint64_t> agentsFreedInFlight{0};
    // Added to `wrong` in the final figures, so an entry point that throws unexpectedly fails the
    // run.
    std::atomic<uint64_t> hostExceptions{0};
    // Plain fields without a lock, because only the thread inside `run` writes them.
    StressFigures figures;

    std::mutex problemMutex;
    /// Guarded by `problemMutex`.
    std::vector<std::string> problems;

    // Declared last so that it is constructed after, and destroyed before, the members that
    // `describeState` reads.
    HangWatchdog watchdog;
};

// Draws a model in proportion to its weight by walking down the list and subtracting. With steady
// ticket 40, copy_rgb takes 36 off and leaves 4, which is below copy_framed's 26, so index 1 is
// returned. At least one weight must be above zero, or the remainder would divide by zero.
uint16_t StressRunner::pickModel(std::mt19937_64& random, bool burst) const {
    unsigned total = 0;
    for (const CatalogueModel& model : models) {
        total += burst ? model.burstWeight : model.steadyWeight;
    }
    unsigned ticket = static_cast<unsigned>(random() % total);
    for (size_t i = 0; i < models.size(); ++i) {
        const unsigned weight = burst ? models[i].burstWeight : models[i].steadyWeight;
        if (ticket < weight) {
            return static_cast<uint16_t>(i);
        }
        ticket -= weight;
    }
    // Not reached, since the ticket is smaller than the sum of the weights; it only gives the
    // function a value on this path.
    return 0;
}

// Creates and configures an agent for a model whose path `run` has already set. The caller owns it
// and must hand it back through `freeRuntimeAgent` before `cleanupPlugin`.
RuntimeAgentIf* StressRunner::newAgent(uint16_t model) {
    RuntimeAgentIf* agent = plugin.createRuntimeAgent(models[model].path.c_str());
    const json none;
    agent->Configure(QV::ModelParamsReadAccess(&none));
    return agent;
}

// May be called from any thread. The first 40 texts are kept, as early findings tend to explain
// the later ones, and the rest are dropped.
void StressRunner::problem(const std::string& text) {
    std::lock_guard<std::mutex> guard(problemMutex);
    if (problems.size() < kMaxProblems) {
        problems.push_back(text);
    }
}

// Called by the watchdog when the run seems stuck. It takes no lock, so it can still answer when a
// blocked thread holds one.
std::string StressRunner::describeState() {
    std::ostringstream text;
    text << "stress run (seed " << options.seed << "): phase '"
         << phase.load(std::memory_order_relaxed) << "', "
         << submitted.load(std::memory_order_relaxed) << " frames submitted, "
         << calledBack.load(std::memory_order_relaxed) << " called back in all";
    // Pairs with the release store in `runEpoch`, which makes the number and card count set before
    // that store visible here.
    Epoch* epoch = current.load(std::memory_order_acquire);
    if (epoch != nullptr) {
        text << "; runtime " << epoch->number << " with " << epoch->cards << " cards";
    }
    text << '\n';
    return text.str();
}

// Returns an empty string when the outputs match and otherwise a description of the first
// difference. Count, shape, type and size are checked before the bytes, so the comparison cannot
// run past the end of a tensor.
std::string StressRunner::checkOutputs(const FrameRecord& record,
                                       const RuntimeAgentIf::TensorContainer& outputs) const {
    const SimModelSpec& spec = models[record.model].spec;
    const std::vector<std::vector<uint8_t>> expected = referenceOutputs(spec, {record.input});
    if (outputs.tensors.size() != expected.size()) {
        return std::to_string(outputs.tensors.size()) + " output tensors, expected " +
               std::to_string(expected.size());
    }
    for (size_t i = 0; i < expected.size(); ++i) {
        const QV::BasicTensor& tensor = outputs.tensors[i];
        const std::string which = "output " + std::to_string(i) + ": ";
        if (tensor.shape != SimModelSpec::hostShape(spec.outputs[i])) {
            return which + "shape " + shapeText(tensor.shape);
        }
        // The null tests come before the uses: the type pointer is tested ahead of its dereference
        // and the data pointer ahead of `memcmp`.
        if (tensor.element_type == nullptr || *tensor.element_type != typeid(uint8_t) ||
            tensor.byteSize() != expected[i].size() || tensor.data == nullptr) {
            return which + "not a uint8_t tensor of " + std::to_string(expected[i].size()) +
                   " bytes";
        }
        if (std::memcmp(tensor.data, expected[i].data(), expected[i].size()) != 0) {
            return which + "bytes differ from the reference";
        }
        // A model without dequantize pairs counts as scale 1 and zero point 0.
        const float scale = spec.dequantize.empty() ? 1.0F : spec.dequantize[i].first;
        const float zeroPoint = spec.dequantize.empty() ? 0.0F : spec.dequantize[i].second;
        const auto& quant = tensor.quant_params;
        // The zero point moves by 128 with the change from signed to unsigned bytes: -2 in the
        // manifest must arrive as 126. The scale is compared exactly, which works because a float
        // converts to double without loss.
        if (quant.axis != -1 || quant.scales.size() != 1 ||
            quant.scales[0].scale != static_cast<double>(scale) ||
            quant.scales[0].zero_point != static_cast<int64_t>(zeroPoint) + 128) {
            return which + "quantisation parameters differ from the manifest";
        }
    }
    return {};
}

// Decides whether an error text is one this frame may carry. `runFault` tells the caller if the
// failure came from a device run, as opposed to a refusal before it; it has a meaning only when
// the result is true.
bool StressRunner::expectedFailure(const FrameRecord& record, const std::string& text,
                                   bool& runFault) const {
    const CatalogueModel& model = models[record.model];
    runFault = true;
    // Card rules come before the model's own, so any run on card 1 may fail with its text.
    if (record.mayHitCardFault && carriesRunFailure(text, record, kCardFault)) {
        // The other kinds must fail before they reach a core, so a card fault on one of them shows
        // that it ran when it should not have.
        return record.expect == Expect::Outputs || record.expect == Expect::FirstByteFault;
    }
    switch (record.expect) {
        case Expect::Outputs:
            return model.periodicFault != nullptr &&
                   carriesRunFailure(text, record, model.periodicFault);
        case Expect::FirstByteFault:
            return carriesRunFailure(text, record, kFirstByteFault);
        case Expect::WrongShape: {
            runFault = false;
            const std::vector<size_t> shape = SimModelSpec::hostShape(model.spec.inputs[0]);
            // The text is matched character for character, so its spelling has to stay as the
            // plug-in writes it. A copy_rgb frame is expected to name 1x8x8x3 and then 1x3x8x8.
            return carriesReport(
                text,
                "Axelera runtime error: Axelera model expected input shape: " + shapeText(shape) +
                    ". Recieved shape: " + shapeText(record.hostShape) + ".");
        }
        case Expect::LoadFails:
            runFault = false;
            return carriesReport(text, kLoadFailure);
        case Expect::NoManifest:
            runFault = false;
            return carriesReport(
                text,
                "Error reading file " +
                    (std::filesystem::path(model.path).parent_path() / "manifest.json").string());
        case Expect::NeverEligible:
            // `onCompletion` settles these frames before it calls this method, so no text is
            // accepted for them here.
            break;
    }
    runFault = false;
    return false;
}

// Judges one callback. The order of the branches matters: identity first, then the two results
// that carry no dispatch time, then the demand for that time, and only then success or failure. At
// most one fault is recorded per call, and the epoch's counter rises in either case so that the
// waiting thread moves on.
void StressRunner::onCompletion(Epoch& epoch, FrameRecord& record,
                                RuntimeAgentIf::TensorContainer&& outputs,
                                RuntimeAgentIf::TaskInfo&& info) {
    // Returns the count before the addition, so anything but 0 marks a repeated callback. A repeat
    // is recorded and then still checked like a first one.
    const uint32_t previous = record.calls.fetch_add(1, std::memory_order_acq_rel);
    if (previous != 0) {
        duplicated.fetch_add(1, std::memory_order_relaxed);
        problem(describeFrame(record, models) + ": called back " + std::to_string(previous + 1) +
                " times");
    }
    std::string fault;
    // With another frame's information the record's expectation says nothing about the result, so
    // the remaining checks are skipped.
    if (info.opaque != record.opaque || info.job != record.job || info.frame != record.frame) {
        fault = "the callback carries another frame's TaskInfo (job " + std::to_string(info.job) +
                ", frame " + std::to_string(info.frame) + ")";
    } else if (record.expect == Expect::NeverEligible) {
        // Never dispatched, so it carries no dispatch time.
        if (!outputs.tensors.empty()) {
            fault = "an error callback with output tensors";
        } else if (info.errorMessage.rfind(kNoUnitReport, 0) != 0) {
            fault = "unexpected report for a frame no handler may take: " + info.errorMessage;
        } else {
            failedAsExpected.fetch_add(1, std::memory_order_relaxed);
        }
    } else if (info.errorMessage.rfind(kCancelledReport, 0) == 0) {
        // Still queued when its runtime was released: never dispatched, so no dispatch time.
        // Only frames submitted right before the release may be left queued.
        if (!outputs.tensors.empty()) {
            fault = "an error callback with output tensors";
        } else if (!record.burst) {
            // The steady frames of a runtime are waited for before its release, so a cancelled one
            // was left lying in the queue.
            fault = "cancelled, although it was not submitted right before the release";
        } else {
            cancelledAtCleanup.fetch_add(1, std::memory_order_relaxed);
        }
    } else if (!info.details.is_object() ||
               !info.details.contains(RuntimeAgentIf::TAG_INFERENCE_DURATION) ||
               !info.details[RuntimeAgentIf::TAG_INFERENCE_DURATION].is_number()) {
        fault = "details lack the dispatch time: " + info.details.dump();
    } else if (info.errorMessage.empty()) {
        // Success is right only for `Outputs`. Frames that may hit the card fault are included,
        // because that fault strikes only some of the runs.
        if (record.expect != Expect::Outputs) {
            fault = "succeeded where a failure was expected";
        } else {
            fault = checkOutputs(record, outputs);
        }
        if (fault.empty()) {
            succeeded.fetch_add(1, std::memory_order_relaxed);
        }
    } else {
        bool runFault = false;
        if (!outputs.tensors.empty()) {
            fault = "an error callback with output tensors";
        } else if (!expectedFailure(record, info.errorMessage, runFault)) {
            fault = "unexpected report: " + info.errorMessage;
        } else {
            failedAsExpected.fetch_add(1, std::memory_order_relaxed);
            if (runFault) {
                injectedRunFaults.fetch_add(1, std::memory_order_relaxed);
            }
        }
    }
    if (!fault.empty()) {
        wrong.fetch_add(1, std::memory_order_relaxed);
        problem(describeFrame(record, models) + ": " + fault);
    }
    calledBack.fetch_add(1, std::memory_order_relaxed);
    {
        // The increment is made under the mutex so that it cannot fall between the waiting
        // thread's test of the counter and its going to sleep.
        std::lock_guard<std::mutex> guard(epoch.mutex);
        ++epoch.calledBack;
    }
    epoch.changed.notify_all();
    watchdog.progress();
}

// Fills the record, draws a device selection and hands the frame over. Everything in the record
// must be final before `forwardAsync`, since the callback may run on another thread before that
// call returns.
void StressRunner::submit(Epoch& epoch, FrameRecord& record, RuntimeAgentIf& agent,
                          std::mt19937_64& random) {
    const CatalogueModel& model = models[record.model];
    const std::vector<size_t> shape = SimModelSpec::hostShape(model.spec.inputs[0]);
    size_t bytes = 1;
    for (size_t size : shape) {
        bytes *= size;
    }
    // Starts from the model's usual result; the draws below replace it when they make the frame
    // invalid or unservable.
    record.expect = model.expect;
    record.hostShape = shape;
    record.input.resize(bytes);
    for (uint8_t& byte : record.input) {
        byte = static_cast<uint8_t>(random());
    }
    // 127 becomes device byte 127 + 128 = 255, which triggers the first-byte rule. A chance hit is
    // moved to 126 so that the fault appears only where it is asked for.
    if (record.input[0] == 127) {
        record.input[0] = 126;
    }
    // Per thousand: 0 to 9 gives a wrong shape, and 10 to 39 the first-byte fault for models with
    // that rule.
    const uint64_t roll = random() % 1000;
    if (model.expect == Expect::Outputs && roll < 10) {
        // The same bytes in another order of dimensions.
        record.expect = Expect::WrongShape;
        // Moves the channels to the front, so 1x8x8x3 becomes 1x3x8x8. The byte count stays the
        // same, which leaves the shape as the only thing to object to.
        record.hostShape = {shape[0], shape[3], shape[1], shape[2]};
    } else if (model.firstByteRule && roll < 40) {
        record.expect = Expect::FirstByteFault;
        record.input[0] = 127;
    }

    // Device selection: mostly every core, often one card or a random set of cores, rarely a
    // selection that no handler serves.
    const size_t handlers = epoch.cards * kCoresPerCard;
    // Handler i answers to bit (i mod 64): from 16 cards on, every bit has a handler.
    const uint64_t allHandlers = handlers >= 64 ? ~uint64_t{0} : (uint64_t{1} << handlers) - 1;
    // Picks one of four batch sizes with equal chance, so small and large batches are mixed within
    // a runtime.
    const uint64_t eagerBatch = std::array<uint64_t, 4>{1, 2, 8, 200}[random() % 4];
    json params;
    uint64_t mask = ~uint64_t{0};
    // Per thousand: 0 to 5 selects nothing that can serve the frame, 6 to 599 every core, 600 to
    // 749 one card, 750 to 949 a random set of cores and 950 to 999 a single core.
    const uint64_t selection = random() % 1000;
    if (selection < 2) {
        params = json::object();  // device type "CPU"
    } else if (selection < 4) {
        // The lower-case name is expected to match no handler, although it differs from the served
        // one in case only.
        params = {{"DEVICE", {{{"DeviceType", "metis"}}}}};
    } else {
        if (selection < 6) {
            // Sets only bits without a handler: with 2 cards there are 8 handlers, so the lowest 8
            // bits are clear and the rest are set.
            mask = ~allHandlers;
        } else if (selection < 600) {
            mask = ~uint64_t{0};
        } else if (selection < 750) {
            // Cards 16 and beyond share the mask bits of cards 0 to 15.
            mask =
                uint64_t{0xF} << (kCoresPerCard * (random() % std::min<size_t>(epoch.cards, 16)));
        } else if (selection < 950) {
            // A draw of zero would select no core for a frame that is expected to run, so it is
            // repeated. With 8 handlers that happens about once in 256 draws.
            do {
                mask = random() & allHandlers;
            } while (mask == 0);
        } else {
            mask = uint64_t{1} << (random() % handlers);
        }
        params = {
            {"DEVICE",
             {{{"DeviceType", "METIS"}, {"DeviceMask", mask}, {"EagerBatchSize", eagerBatch}}}}};
    }
    // Overrides a wrong shape, a load failure or a missing manifest: without a handler the frame
    // is not dispatched, so the device-not-found report is the one that counts.
    if (selection < 6) {
        record.expect = Expect::NeverEligible;
    }
    // With 3 cards the handlers are 0xFFF. A mask of 0xF00 misses 0xF0, so card 1's fault would be
    // an error there, while 0x0F0 or all bits allow it.
    record.mayHitCardFault = (mask & allHandlers & kFaultyCardMask) != 0;

    QV::BasicTensorVector inputs;
    // Uses the record's shape and not the model's, as this is where a `WrongShape` frame becomes
    // wrong.
    inputs.push_back(QVTest::externalTensor(record.input, record.hostShape));
    RuntimeAgentIf::TaskInfo info;
    info.job = record.job;
    info.frame = record.frame;
    info.opaque = record.opaque;
    // Captured by value below, so the token lives exactly as long as the last copy of the
    // callback, wherever the plug-in keeps it.
    auto token = std::make_shared<CallbackToken>(epoch);
    RuntimeAgentIf::CompletionCallback callback = [this, &epoch, &record, token](
                                                      RuntimeAgentIf::TensorContainer&& outputs,
                                                      RuntimeAgentIf::TaskInfo&& result) {
        onCompletion(epoch, record, std::move(outputs), std::move(result));
    };
    // Drops this method's own share, so that only copies of the callback keep the token alive.
    token.reset();
    agent.forwardAsync(std::move(inputs), std::move(info), QV::ModelParamsReadAccess(&params),
                       std::move(callback));
    // Counted after the call returns: a frame whose submission throws is left out, and a fast
    // callback may be counted before its submission.
    submitted.fetch_add(1, std::memory_order_relaxed);
    watchdog.progress();
}

// Calls one randomly chosen entry point while other threads submit frames, and checks that its
// answer is the same as on an idle plug-in.
void StressRunner::exerciseEntryPoints(const Epoch& epoch, std::mt19937_64& random) {
    const int32_t units = static_cast<int32_t>(epoch.cards * kCoresPerCard);
    switch (random() % 5) {
        case 0: {
            // The string belongs to the plug-in and goes back through `freeDeviceStatus`, so it is
            // parsed first. The array must have one element per core, such as 12 for 3 cards.
            const char* status = plugin.getDeviceStatus("METIS");
            const json document = json::parse(status);
            plugin.freeDeviceStatus(status);
            if (!document.is_array() || document.size() != static_cast<size_t>(units)) {
                problem("status document while running: " + document.dump());
            }
            break;
        }
        case 1:
            if (plugin.getNumberOfSupportedDeviceTypes() != 1) {
                problem("the number of device types changed while running");
            }
            break;
        case 2: {
            // Offers room for two records where one is expected, so that a surplus record would
            // show in the returned count.
            QV::RuntimeDeviceType types[2];
            const uint64_t count = plugin.getSupportedDeviceTypes(types, 2);
            if (count != 1 || types[0].runtimeName != "AXELERA" || types[0].deviceName != "METIS" ||
                types[0].count != units || types[0].flags != 7) {
                problem("device types while running: " + std::to_string(count) + " records");
            }
            break;
        }
        case 3: {
            // This answer is also released by `freeDeviceStatus`, and only after the last use of
            // its text.
            const char* answer = plugin.deviceCtrl("{}");
            if (std::string(answer) != "null") {
                problem(std::string("deviceCtrl answered ") + answer);
            }
            plugin.freeDeviceStatus(answer);
            break;
        }
        // An unknown name must throw. Should the call return instead, the string is still released
        // and the missing exception is recorded as a problem.
        default:
            try {
                plugin.freeDeviceStatus(plugin.getDeviceStatus("metis"));
                problem("a status for the unknown device name 'metis'");
            } catch (const std::exception& error) {
                if (std::string(error.what()).find("\nUnrecognized device type metis\n") ==
                    std::string::npos) {
                    problem(std::string("unknown device name: ") + error.what());
                }
            }
            break;
    }
}

// Submits the frames from `begin` up to but not including `end`. No other thread writes these
// records before submission, so they need no lock.
void StressRunner::hostThread(Epoch& epoch, size_t thread, size_t begin, size_t end, bool burst,
                              const std::vector<RuntimeAgentIf*>& sharedAgents) {
    // Derived from the run's seed, the runtime, the thread and the phase: thread 3 adds 6 in the
    // steady phase and 7 in the burst. The same seed repeats each thread's choices, though not the
    // interleaving of the threads.
    std::mt19937_64 random(options.seed * 1000003 + epoch.number * 1009 + thread * 2 +
                           (burst ? 1 : 0));
    RuntimeAgentIf* ownAgent = nullptr;
    uint16_t ownModel = 0;
    size_t ownFramesLeft = 0;
    // A thread has the same job number in both phases, so the burst starts at a far higher frame
    // number to keep the job and frame pairs apart.
    int32_t frameNumber = burst ? 1000000 : 0;
    for (size_t index = begin; index < end; ++index) {
        if (random() % 400 == 0) {
            exerciseEntryPoints(epoch, random);
        }
        if (ownAgent == nullptr && random() % 150 == 0) {
            // An agent of this thread's own, freed as soon as its last frame is submitted.
            ownModel = pickModel(random, burst);
            ownAgent = newAgent(ownModel);
            // Between 1 and 16 frames, after which the agent is freed.
            ownFramesLeft = 1 + random() % 16;
        }
        FrameRecord& record = epoch.frames[index];
        // An own agent serves a single model, so the frames sent through it must keep that model
        // and not draw a new one.
        record.model = ownAgent != nullptr ? ownModel : pickModel(random, burst);
        record.burst = burst;
        // Runtime 2, thread 3 gives job 203; the numbers stay distinct across runtimes for up to
        // 100 host threads.
        record.job = static_cast<int32_t>(epoch.number * 100 + thread);
        record.frame = frameNumber++;
        // The runtime number goes into the upper 32 bits and the record's index into the lower
        // ones: frame 5 of runtime 3 is 0x300000005.
        record.opaque = (uint64_t{epoch.number} << 32) | index;
        submit(epoch, record, ownAgent != nullptr ? *ownAgent : *sharedAgents[record.model],
               random);
        // Freed straight after its last submission, without waiting for callbacks, to check that
        // frames in flight do not depend on their agent.
        if (ownAgent != nullptr && --ownFramesLeft == 0) {
            plugin.freeRuntimeAgent(ownAgent);
            ownAgent = nullptr;
            agentsFreedInFlight.fetch_add(1, std::memory_order_relaxed);
        }
    }
    // The slice ended before the agent had used up its frames. It must still be freed here, as
    // agents have to be gone before `cleanupPlugin`.
    if (ownAgent != nullptr) {
        plugin.freeRuntimeAgent(ownAgent);
        agentsFreedInFlight.fetch_add(1, std::memory_order_relaxed);
    }
}

// Takes one runtime from creation to release and checks its frames. The epoch is on the heap so
// that it can be left alive at the end if callbacks are still held.
void StressRunner::runEpoch(uint32_t number, size_t frameCount) {
    auto epoch = std::make_unique<Epoch>();
    epoch->number = number;
    // Zero in the options means varying the count: runtimes 1, 2 and 3 get 3, 4 and 2 cards.
    epoch->cards = options.cards != 0 ? options.cards : 2 + number % 3;
    epoch->capacity = frameCount;
    epoch->frames = std::make_unique<FrameRecord[]>(frameCount);
    // A default-constructed entry is null, which means a card without faults; only card 1 receives
    // a rule.
    std::vector<json> cardFaults(epoch->cards);
    cardFaults[1] = {{"run", {{{"every", 61}, {"status", 9}, {"error", kCardFault}}}}};
    // Has to be written before the first plug-in call below, since that call creates the runtime
    // for these cards.
    writeSimConfig(folder / "axsim.json", cardFaults, 1.0);
    // Published after the number and cards are set, so a hang report cannot see them half filled.
    current.store(epoch.get(), std::memory_order_release);

    // A new runtime: the first call creates it and overlaps no other.
    phase.store("creating the runtime", std::memory_order_relaxed);
    if (plugin.getNumberOfSupportedDeviceTypes() != 1) {
        problem("runtime " + std::to_string(number) + ": not one device type");
    }
    QV::RuntimeDeviceType type;
    if (plugin.getSupportedDeviceTypes(&type, 1) != 1 ||
        type.count != static_cast<int32_t>(epoch->cards * kCoresPerCard)) {
        problem("runtime " + std::to_string(number) + ": " + std::to_string(type.count) +
                " units for " + std::to_string(epoch->cards) + " cards");
    }
    std::vector<RuntimeAgentIf*> sharedAgents;
    // One agent per model at the model's own index, so host threads can look it up by
    // `FrameRecord::model`. All host threads use these agents at the same time.
    for (uint16_t model = 0; model < models.size(); ++model) {
        sharedAgents.push_back(newAgent(model));
    }

    // Steady phase: every frame must come back (those no handler may take with their report).
    const size_t steadyFrames = frameCount * 85 / 100;
    const size_t threads = options.hostThreads;
    auto runHosts = [&](size_t first, size_t last, bool burst) {
        std::vector<std::thread> hosts;
        for (size_t t = 0; t < threads; ++t) {
            // Multiplying before dividing makes the slices join without gaps: 850 frames on 4
            // threads split at 212, 425 and 637.
            const size_t begin = first + (last - first) * t / threads;
            const size_t end = first + (last - first) * (t + 1) / threads;
            // The loop's values are copied because they change or end while the thread runs. The
            // references stay valid, as the threads are joined before the lambda returns.
            hosts.emplace_back([&, t, begin, end] {
                // An entry point that throws where it must not is a finding, not a crash.
                try {
                    hostThread(*epoch, t, begin, end, burst, sharedAgents);
                } catch (const std::exception& error) {
                    // An exception that left the thread function would end the process. The rest
                    // of this thread's slice is not submitted and later appears as frames without
                    // a callback.
                    hostExceptions.fetch_add(1, std::memory_order_relaxed);
                    problem("host thread " + std::to_string(t) + ": " + error.what());
                }
            });
        }
        for (std::thread& host : hosts) {
            host.join();
        }
    };
    phase.store("steady submission", std::memory_order_relaxed);
    runHosts(0, steadyFrames, false);
    // Includes the frames that no handler may take, because they too must be called back, with an
    // error.
    const uint64_t steadyEligible = steadyFrames;
    phase.store("waiting for the steady frames' callbacks", std::memory_order_relaxed);
    {
        // A frame that never comes back must not look like a hang: stop waiting once callbacks
        // have stopped arriving for half the hang limit, and let the checks below name it.
        std::unique_lock<std::mutex> lock(epoch->mutex);
        uint64_t seen = epoch->calledBack;
        auto lastArrival = std::chrono::steady_clock::now();
        while (epoch->calledBack < steadyEligible &&
               std::chrono::steady_clock::now() - lastArrival < options.hangLimit / 2) {
            // Wakes at least once a second, so the time limit is tested even when no callback
            // arrives to notify.
            epoch->changed.wait_for(lock, std::chrono::seconds(1));
            if (epoch->calledBack != seen) {
                seen = epoch->calledBack;
                lastArrival = std::chrono::steady_clock::now();
            }
        }
    }

    // Cleanup with frames queued and in the pipeline: the hosts have returned from every call
    // and every agent is freed before `cleanupPlugin`, as the host contract asks.
    phase.store("cleanup burst", std::memory_order_relaxed);
    // Returns once the frames are submitted and does not wait for their callbacks, so cleanup
    // meets a filled queue.
    runHosts(steadyFrames, frameCount, true);
    for (RuntimeAgentIf* agent : sharedAgents) {
        plugin.freeRuntimeAgent(agent);
    }
    agentsFreedInFlight.fetch_add(sharedAgents.size(), std::memory_order_relaxed);
    phase.store("cleanupPlugin", std::memory_order_relaxed);
    // The plug-in's threads have ended when this returns, so the records and counters below are
    // final.
    plugin.cleanupPlugin();
    // Every fourth runtime checks that a repeated release does no harm.
    if (number % 4 == 0) {
        plugin.cleanupPlugin();  // finds nothing to release
    }
    watchdog.progress();
    phase.store("checking the runtime's frames", std::memory_order_relaxed);

    for (size_t i = 0; i < frameCount; ++i) {
        const FrameRecord& record = epoch->frames[i];
        const uint32_t calls = record.calls.load(std::memory_order_acquire);
        if (record.expect == Expect::NeverEligible) {
            ++figures.neverEligible;
        }
        // A steady frame without a callback was lost in normal running; a burst frame was dropped
        // by the release. Both are problems, since even a cancelled frame must be called back.
        if (calls == 0 && !record.burst) {
            ++figures.lost;
            problem(describeFrame(record, models) + ": never called back");
        } else if (calls == 0) {
            ++figures.droppedAtCleanup;
            problem(describeFrame(record, models) +
                    ": never called back, although cleanupPlugin has returned");
        }
    }
    const int64_t live = epoch->liveCallbacks.load(std::memory_order_relaxed);
    ++figures.runtimes;
    // Cleared before the epoch goes out of scope, so that later hang reports leave this runtime
    // out.
    current.store(nullptr, std::memory_order_release);
    if (live != 0) {
        figures.leakedTasks += static_cast<uint64_t>(live);
        problem("runtime " + std::to_string(number) + ": " + std::to_string(live) +
                " completion callbacks still held after cleanupPlugin");
        // Something may still call into the frames: keep them.
        static_cast<void>(epoch.release());
    }
}

// Writes the model files once and then runs one runtime after another until enough frames are
// submitted. Memory is measured after each release, when the runtime's own memory should have been
// returned.
StressFigures StressRunner::run() {
    const auto start = std::chrono::steady_clock::now();
    for (CatalogueModel& model : models) {
        model.path = writeSimModel(folder / "models", model.spec);
    }
    ::setenv("AXSIM_CONFIG", (folder / "axsim.json").c_str(), 1);
    // Leaves at least four frames per host thread, so 8 threads never get a runtime of fewer than
    // 32 frames.
    const size_t perRuntime = std::max<size_t>(options.framesPerRuntime, options.hostThreads * 4);
    uint64_t done = 0;
    for (uint32_t number = 1; done < options.totalFrames; ++number) {
        const size_t frames = std::min<size_t>(perRuntime, options.totalFrames - done);
        // The minimum applies to the last runtime too, so a run may exceed the requested total:
        // with 10 frames left and 8 threads, 32 are submitted.
        runEpoch(number, std::max<size_t>(frames, options.hostThreads * 4));
        done = submitted.load(std::memory_order_relaxed);
        // Measured before and after `malloc_trim`, which returns free heap pages to the system.
        // The second value shows growth in memory still in use more clearly.
        const size_t untrimmed = residentBytes();
        ::malloc_trim(0);
        const size_t rss = residentBytes();
        // Zero means not taken yet. The baseline comes from the first runtime that ends at or
        // beyond 10000 frames, when start-up allocations are over; a shorter run has none.
        if (figures.rssAfter10k == 0 && done >= 10000) {
            figures.rssAfter10k = rss;
            figures.untrimmedRssAfter10k = untrimmed;
            figures.framesAtRssAfter10k = done;
        }
        // Overwritten after each runtime, so the values of the last one remain.
        figures.rssAtEnd = rss;
        figures.untrimmedRssAtEnd = untrimmed;
        if (options.verbose) {
            std::cout << "runtime " << number << ": " << done << " frames, "
                      << calledBack.load(std::memory_order_relaxed) << " callbacks, "
                      << figures.droppedAtCleanup << " dropped at cleanup, RSS " << rss / 1024
                      << " KiB (" << untrimmed / 1024 << " KiB before malloc_trim)" << std::endl;
        }
    }
    figures.submitted = submitted.load(std::memory_order_relaxed);
    figures.calledBack = calledBack.load(std::memory_order_relaxed);
    figures.succeeded = succeeded.load(std::memory_order_relaxed);
    figures.failedAsExpected = failedAsExpected.load(std::memory_order_relaxed);
    figures.cancelledAtCleanup = cancelledAtCleanup.load(std::memory_order_relaxed);
    figures.injectedRunFaults = injectedRunFaults.load(std::memory_order_relaxed);
    figures.duplicated = duplicated.load(std::memory_order_relaxed);
    figures.wrong =
        wrong.load(std::memory_order_relaxed) + hostExceptions.load(std::memory_order_relaxed);
    figures.agentsFreedInFlight = agentsFreedInFlight.load(std::memory_order_relaxed);
    figures.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    {
        std::lock_guard<std::mutex> guard(problemMutex);
        figures.problems = problems;
    }
    return figures;
}

// An unset or empty variable gives the fallback. Text that does not start with a number makes
// `std::stoull` throw, which ends the set-up instead of running with an unintended value.
size_t environmentNumber(const char* name, size_t fallback) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') {
        return fallback;
    }
    return static_cast<size_t>(std::stoull(text));
}

}  // namespace

StressOptions StressOptions::fromEnvironment(StressOptions defaults) {
    defaults.totalFrames = environmentNumber("QV_STRESS_FRAMES", defaults.totalFrames);
    defaults.framesPerRuntime =
        environmentNumber("QV_STRESS_FRAMES_PER_RUNTIME", defaults.framesPerRuntime);
    // At least one thread, because the frames are divided by this number.
    defaults.hostThreads =
        std::max<size_t>(1, environmentNumber("QV_STRESS_THREADS", defaults.hostThreads));
    defaults.cards = environmentNumber("QV_STRESS_CARDS", defaults.cards);
    defaults.seed = environmentNumber("QV_STRESS_SEED", defaults.seed);
    defaults.verbose = environmentNumber("QV_STRESS_VERBOSE", defaults.verbose ? 1 : 0) != 0;
    return defaults;
}

// Runs on the calling thread and returns when the last runtime has been released. The variable
// AXSIM_CONFIG stays set in the process afterwards.
StressFigures runStress(const PluginLibrary& plugin, const std::filesystem::path& folder,
                        const StressOptions& options) {
    StressRunner runner(plugin, folder, options);
    return runner.run();
}

}  // namespace reliability
