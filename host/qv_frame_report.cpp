/*
 * Turns the measurements of a frame run into summary figures and a JSON document. Latencies are
 * reduced to a summary separately, and the report builder writes out the summary already held in
 * the report rather than computing it. Scores, in contrast, are ranked from the raw output bytes
 * while the document is being built. The functions share no state, and empty input gives zeros or
 * empty lists instead of an error.
 */
#include "qv_frame_report.h"

#include "axelera_task_identity.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace QV::Host {
namespace {

// Expects values in ascending order and does not check this; an empty list gives 0.
double percentile(const std::vector<double>& sorted, double fraction) {
    if (sorted.empty()) {
        return 0.0;
    }
    // Nearest rank: the smallest value with at least `fraction` of the values at or below it.
    const auto rank = static_cast<size_t>(std::ceil(fraction * static_cast<double>(sorted.size())));
    // The rank counts from one, hence the subtraction. Of 10 values, fraction 0.95 gives rank 10,
    // the largest, and 0.50 gives rank 5. The clamp keeps a fraction of 0 from indexing before the
    // start.
    return sorted[std::clamp<size_t>(rank, 1, sorted.size()) - 1];
}

}  // namespace

// Takes the list by value because it sorts it, so the caller's order is kept when a copy is
// passed. Minimum, maximum and percentiles all depend on that sort.
LatencySummary summariseLatencies(std::vector<double> latenciesMs) {
    LatencySummary summary;
    if (latenciesMs.empty()) {
        return summary;
    }
    std::sort(latenciesMs.begin(), latenciesMs.end());
    const auto count = static_cast<double>(latenciesMs.size());
    summary.count = latenciesMs.size();
    summary.minMs = latenciesMs.front();
    summary.maxMs = latenciesMs.back();
    summary.meanMs = std::accumulate(latenciesMs.begin(), latenciesMs.end(), 0.0) / count;
    double squares = 0.0;
    for (const double value : latenciesMs) {
        squares += (value - summary.meanMs) * (value - summary.meanMs);
    }
    // Divides by the count, not the count less one: this is the deviation of the measured frames
    // themselves, and a single frame gives 0.
    summary.stddevMs = std::sqrt(squares / count);
    summary.p50Ms = percentile(latenciesMs, 0.50);
    summary.p90Ms = percentile(latenciesMs, 0.90);
    summary.p95Ms = percentile(latenciesMs, 0.95);
    summary.p99Ms = percentile(latenciesMs, 0.99);
    summary.p999Ms = percentile(latenciesMs, 0.999);
    return summary;
}

std::string withoutFrameIdentity(const std::string& text) {
    return AxeleraTaskIdentity::withoutIdentities(text);
}

std::vector<Score> topScores(const OutputSample& output, size_t count) {
    std::vector<Score> scores(output.bytes.size());
    for (size_t index = 0; index < output.bytes.size(); ++index) {
        // Widening to 64 bits before subtracting leaves room for results outside the byte's range.
        // With scale 0.5 and zero point -10, a byte of 20 becomes 15.
        scores[index] = {
            index, output.scale * static_cast<double>(static_cast<int64_t>(output.bytes[index]) -
                                                      output.zeroPoint)};
    }
    // The sort's middle position must not pass the end, so asking for more scores than exist
    // returns them all.
    const size_t kept = std::min(count, scores.size());
    // Equal scores keep the lower index first, so the order does not depend on the sort.
    std::partial_sort(scores.begin(), scores.begin() + static_cast<std::ptrdiff_t>(kept),
                      scores.end(), [](const Score& left, const Score& right) {
                          return left.value != right.value ? left.value > right.value
                                                           : left.index < right.index;
                      });
    scores.resize(kept);
    return scores;
}

// Key names carry no unit; the report states it once in the enclosing "latency_ms" key.
nlohmann::json latencyToJson(const LatencySummary& latency) {
    return {{"count", latency.count},    {"min", latency.minMs},    {"mean", latency.meanMs},
            {"p50", latency.p50Ms},      {"p90", latency.p90Ms},    {"p95", latency.p95Ms},
            {"p99", latency.p99Ms},      {"p99.9", latency.p999Ms}, {"max", latency.maxMs},
            {"stddev", latency.stddevMs}};
}

nlohmann::json reportToJson(const FrameRunReport& report, size_t topCount) {
    nlohmann::json errors = nlohmann::json::array();
    for (const auto& [text, count] : report.errors) {
        errors.push_back({{"message", text}, {"count", count}});
    }
    nlohmann::json document = {
        {"frames",
         {{"requested", report.requested},
          {"submitted", report.submitted},
          {"succeeded", report.succeeded},
          {"failed", report.failed},
          {"missing", report.missing}}},
        {"warmup", {{"submitted", report.warmupSubmitted}, {"failed", report.warmupFailed}}},
        {"interrupted", report.interrupted},
        {"stalled", report.stalled},
        {"errors", errors},
        {"wall_seconds", report.wallSeconds},
        {"frames_per_second", report.framesPerSecond},
        {"latency_ms", latencyToJson(report.latency)},
        {"cpu_us_per_frame", report.cpuMicrosecondsPerFrame},
    };
    // Checked outputs take precedence over scores, which appear only for exactly one first output
    // and a positive `topCount`. Otherwise neither key is written, so a reader must treat both as
    // optional.
    if (report.outputsChecked > 0) {
        document["outputs"] = {{"checked", report.outputsChecked},
                               {"verified", report.outputsVerified}};
    } else if (report.firstOutputs.size() == 1 && topCount > 0) {
        nlohmann::json top = nlohmann::json::array();
        for (const auto& score : topScores(report.firstOutputs[0], topCount)) {
            top.push_back({{"index", score.index}, {"score", score.value}});
        }
        document["top_scores"] = top;
    }
    return document;
}

}  // namespace QV::Host
