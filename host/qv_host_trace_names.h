#pragma once
/// The names and text of the trace points a tracing host records around each frame: qvrun's
/// traced agent writes them, the trace export reads them back to start and end a frame's road.
/// Header-only, free of the host's other headers but the back end's task identity, whose job
/// and frame keys the text shares.

#include "axelera_task_identity.h"

#include <string_view>

namespace QV::Host {

/// Scopes a tracing host records around each `forwardAsync` call (on the submitting thread) and
/// around its completion callback (on the plug-in thread that calls back), both with the text
/// QV_HOST_SUBMISSION_TRACE_FORMAT.
inline constexpr char kHostSubmitTracePoint[] = "qvrun::forwardAsync";
inline constexpr char kHostCallbackTracePoint[] = "qvrun::callback";

/// The key of the host's submission number in that text, after the task identity's job and
/// frame keys; n counts the host's submissions from 0.
inline constexpr std::string_view kHostSubmissionKey = "submission";

}  // namespace QV::Host

/// The text of the host's scopes: the frame's job and frame and the submission's number (int,
/// int, unsigned long long), "job=3, frame=5, submission=12".
#define QV_HOST_SUBMISSION_TRACE_FORMAT "job=%d, frame=%d, submission=%llu"

namespace QV::Host::detail {

constexpr bool submissionFormatIsTheKeys(std::string_view format) {
    using AxeleraTaskIdentity::detail::consume;
    return consume(format, AxeleraTaskIdentity::kJobKey) && consume(format, "=%d") &&
           consume(format, AxeleraTaskIdentity::kSeparator) &&
           consume(format, AxeleraTaskIdentity::kFrameKey) && consume(format, "=%d") &&
           consume(format, AxeleraTaskIdentity::kSeparator) &&
           consume(format, kHostSubmissionKey) && consume(format, "=%llu") && format.empty();
}

static_assert(submissionFormatIsTheKeys(QV_HOST_SUBMISSION_TRACE_FORMAT),
              "the submission format writes the keys the trace export reads back");

}  // namespace QV::Host::detail
