/*
 * Keeps the counts of a run while sender threads and frame callbacks work at once, then turns them
 * into the report. Senders raise atomic counters as they claim and submit frames; callbacks add
 * completions, errors, latencies and the first outputs under one mutex. A completion is compared
 * with the atomic counts to tell whether somebody waiting has to be woken. The report is filled
 * after the senders are joined, yet still under the mutex, since callbacks can arrive after a
 * stall.
 */
#include "qv_frame_tally.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace QV::Host {
namespace {

std::vector<OutputSample> sampleOutputs(const RuntimeAgentIf::TensorContainer& container) {
    std::vector<OutputSample> samples;
    for (const auto& tensor : container.tensors) {
        OutputSample sample;
        sample.name = tensor.name;
        sample.shape.assign(tensor.shape.begin(), tensor.shape.end());
        // Only the first scale is kept; without one the defaults 1 and 0 leave the raw values
        // unchanged when dequantised.
        if (!tensor.quant_params.scales.empty()) {
            sample.scale = tensor.quant_params.scales[0].scale;
            sample.zeroPoint = tensor.quant_params.scales[0].zero_point;
        }
        if (tensor.data != nullptr) {
            const auto* bytes = static_cast<const uint8_t*>(tensor.data);
            sample.bytes.assign(bytes, bytes + tensor.element_count * tensor.element_size);
        }
        samples.push_back(std::move(sample));
    }
    return samples;
}

bool outputsMatch(const RuntimeAgentIf::TensorContainer& container,
                  const std::vector<std::vector<uint8_t>>& expected) {
    if (container.tensors.size() != expected.size()) {
        return false;
    }
    for (size_t index = 0; index < expected.size(); ++index) {
        const BasicTensor& tensor = container.tensors[index];
        // The size is compared before the bytes, so `memcmp` never reads past either buffer. A
        // tensor without data fails even where no bytes are expected.
        if (tensor.data == nullptr ||
            tensor.element_count * tensor.element_size != expected[index].size() ||
            std::memcmp(tensor.data, expected[index].data(), expected[index].size()) != 0) {
            return false;
        }
    }
    return true;
}

}  // namespace

FrameTally::FrameTally(std::vector<std::vector<std::vector<uint8_t>>> expectedOutputs,
                       uint64_t frames, unsigned senderCount, Clock::time_point start)
    : expected(std::move(expectedOutputs)),
      senders(senderCount),
      lastCompletion(start),
      lastMeasuredCompletion(start) {
    // Only a reservation: a count of 0 (a run by duration) reserves nothing, and the cap of
    // 16,777,216 entries keeps a huge count from claiming memory up front.
    latenciesMs.reserve(static_cast<size_t>(std::min<uint64_t>(frames, 1 << 24)));
}

// Counted at the claim, before the frame is sent, so that a warm-up frame still on its way to the
// agent is also waited for.
void FrameTally::claimWarmupFrame() noexcept {
    warmupClaimed.fetch_add(1, std::memory_order_acq_rel);
}

void FrameTally::countSubmitted(bool warm) noexcept {
    (warm ? warmupSubmitted : submitted).fetch_add(1, std::memory_order_acq_rel);
    submittedFrames.fetch_add(1, std::memory_order_acq_rel);
}

void FrameTally::senderEnded() noexcept {
    sendersEnded.fetch_add(1, std::memory_order_acq_rel);
    changed.notify_all();
}

bool FrameTally::record(const RuntimeAgentIf::TensorContainer& outputs,
                        const std::string& errorMessage, bool warm, size_t inputIndex,
                        Clock::time_point submittedAt) {
    // Taken first, so that neither the comparison nor the wait for the lock adds to the latency.
    const Clock::time_point now = Clock::now();
    const bool success = errorMessage.empty();
    // The comparison runs outside the lock: callbacks of several cores compare at once.
    const bool check = !warm && success && !expected.empty();
    const bool matches = check && outputsMatch(outputs, expected[inputIndex]);
    bool lastOutstanding = false;
    std::lock_guard lock(mutex);
    ++completed;
    // At least, not equal: a sender counts a frame only after `forwardAsync` returns, so a fast
    // callback can be recorded first (1 completed, 0 submitted).
    lastOutstanding = completed >= submittedFrames.load(std::memory_order_acquire);
    lastCompletion = now;
    if (!success) {
        ++errors[withoutFrameIdentity(errorMessage)];
    }
    if (warm) {
        warmupFailed += success ? 0 : 1;
        ++warmupCompleted;
        lastOutstanding =
            lastOutstanding || warmupCompleted == warmupClaimed.load(std::memory_order_acquire);
    } else {
        ++measuredCompleted;
        lastMeasuredCompletion = now;
        if (success) {
            ++measuredSucceeded;
            latenciesMs.push_back(
                std::chrono::duration<double, std::milli>(now - submittedAt).count());
        }
        outputsChecked += check ? 1 : 0;
        outputsVerified += matches ? 1 : 0;
    }
    // A warm-up frame may supply these.
    if (success && !haveOutputs) {
        firstOutputs = sampleOutputs(outputs);
        haveOutputs = true;
    }
    return lastOutstanding;
}

void FrameTally::wakeWaiters() noexcept {
    changed.notify_all();
}

void FrameTally::fillReport(FrameRunReport& report,
                            const std::optional<Clock::time_point>& measureStart,
                            double cpuSeconds) const {
    std::lock_guard lock(mutex);
    report.submitted = submitted.load(std::memory_order_acquire);
    report.warmupSubmitted = warmupSubmitted.load(std::memory_order_acquire);
    report.succeeded = measuredSucceeded;
    report.failed = measuredCompleted - measuredSucceeded;
    report.warmupFailed = warmupFailed;
    // With 10 warm-up and 100 measured frames submitted and 107 back, 3 are missing.
    report.missing = report.submitted + report.warmupSubmitted - completed;
    report.outputsChecked = outputsChecked;
    report.outputsVerified = outputsVerified;
    report.errors = errors;
    report.firstOutputs = firstOutputs;
    if (measureStart) {
        // `stalled` must be set in the report beforehand; a stalled run counts the time up to now,
        // which lowers its rate.
        const Clock::time_point end = report.stalled ? Clock::now() : lastMeasuredCompletion;
        // Without a measured callback the end is still the run's start, which lies before the
        // measurement after a warm-up; the difference is then negative and becomes 0.
        report.wallSeconds =
            std::max(0.0, std::chrono::duration<double>(end - *measureStart).count());
    }
    report.latency = summariseLatencies(latenciesMs);
    report.framesPerSecond =
        report.wallSeconds > 0.0 ? static_cast<double>(report.succeeded) / report.wallSeconds : 0.0;
    // Failed frames share the cost: 0.5 s over 1000 completed frames gives 500.
    report.cpuMicrosecondsPerFrame = measuredCompleted > 0 && measureStart
                                         ? cpuSeconds * 1e6 / static_cast<double>(measuredCompleted)
                                         : 0.0;
}

}  // namespace QV::Host
