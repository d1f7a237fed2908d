#pragma once
/// The names and texts of the Metis back end's trace points: every name the back end records, and
/// the texts hosts parse back. qvrun's trace export tells a unit's scheduling thread, its device
/// pipeline and the host's threads apart by them, and follows a frame from one to the next. The
/// back end records them under these names and the export looks for the same ones. Header-only,
/// free of the back end's other headers but the task identity's.

#include "axelera_task_identity.h"

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>
#include <system_error>

/// The trace group of every point below, each name's part before its first "::": the name a
/// trace configuration sets its level by. The back end defines the group by the bare word
/// (axelera_trace_group.h); the plug-in exports its level variable under
/// kAxeleraTraceGroupLevelSymbol.
#define AXELERA_TRACE_GROUP_NAME "Axelera_Runtime"
inline constexpr char kAxeleraTraceGroup[] = AXELERA_TRACE_GROUP_NAME;
inline constexpr char kAxeleraTraceGroupLevelSymbol[] = "__qv_trace_" AXELERA_TRACE_GROUP_NAME;
#undef AXELERA_TRACE_GROUP_NAME

/// Scope of one task's intake on a unit's scheduling thread (model switch, padding); its text is
/// the task's identity (AXELERA_TASK_TRACE_FORMAT).
inline constexpr char kAxeleraSchedulingScope[] =
    "Axelera_Runtime::Axelera_DeviceHandler::forwardAsync";
// The misspelling is the system's own: trace files and the hosts that read them rely on it. It is
// written here once, for the scope and the message named after it.
#define AXELERA_PIPELINE_SCOPE_NAME \
    "Axelera_Runtime::Axelera_DeviceHandler::forwardAsyncInfernceThread"
/// Scope of one task's device run on a unit's pipeline thread; same text.
inline constexpr char kAxeleraPipelineScope[] = AXELERA_PIPELINE_SCOPE_NAME;
/// Message of the pipeline thread as its loop ends, text "poison pill recieved".
inline constexpr char kAxeleraPipelineEndMessage[] = AXELERA_PIPELINE_SCOPE_NAME "::poison_pill";
#undef AXELERA_PIPELINE_SCOPE_NAME
/// Scope of a model load on a scheduling thread, text AXELERA_MODEL_LOAD_TRACE_FORMAT.
inline constexpr char kAxeleraModelLoadScope[] =
    "Axelera_Runtime::Axelera_DeviceHandler::modelLoad";
/// Messages the pipeline thread records as it starts and the scheduling thread as its loop ends,
/// with the text AXELERA_UNIT_TRACE_FORMAT: they name those threads' tracks.
inline constexpr char kAxeleraPipelineUnitMessage[] =
    "Axelera_Runtime::Axelera_DeviceHandler::inferenceThreadLoop";
inline constexpr char kAxeleraSchedulingUnitMessage[] =
    "Axelera_Runtime::Axelera_DeviceHandler::inferenceLoopCleanup";
/// Scopes that run only on a thread calling the plug-in's entry points.
inline constexpr char kAxeleraConstructorScope[] = "Axelera_Runtime::constructor";
inline constexpr char kAxeleraInitializeScope[] = "Axelera_Runtime::initialize";
inline constexpr char kAxeleraEnumerateDevicesScope[] = "Axelera_Runtime::enumerateDevices";
inline constexpr char kAxeleraDeviceStatusScope[] = "Axelera_Runtime::getDeviceStatus";

/// The steps inside a unit's stages, each a scope of its own: on the scheduling thread the
/// handler's construction, the model description, the output tensors, the input padding and the
/// de-padding of a finished task and the release of a model; on the pipeline thread the device
/// run and, inside it, the library call.
inline constexpr char kAxeleraHandlerConstructorScope[] =
    "Axelera_Runtime::Axelera_DeviceHandler::constructor";
inline constexpr char kAxeleraReadModelParamsScope[] =
    "Axelera_Runtime::Axelera_DeviceHandler::read_model_params";
inline constexpr char kAxeleraCreateOutputTensorsScope[] =
    "Axelera_Runtime::Axelera_DeviceHandler::create_output_tensors";
inline constexpr char kAxeleraPreprocessScope[] =
    "Axelera_Runtime::Axelera_DeviceHandler::preprocess";
inline constexpr char kAxeleraPadTensorScope[] =
    "Axelera_Runtime::Axelera_DeviceHandler::pad_tensor";
inline constexpr char kAxeleraPostprocessScope[] =
    "Axelera_Runtime::Axelera_DeviceHandler::postprocess";
inline constexpr char kAxeleraDepadTensorScope[] =
    "Axelera_Runtime::Axelera_DeviceHandler::depad_tensor";
inline constexpr char kAxeleraPipelineStopScope[] =
    "Axelera_Runtime::Axelera_DeviceHandler::pipelineStop";
inline constexpr char kAxeleraInferenceScope[] =
    "Axelera_Runtime::Axelera_DeviceHandler::inference";
inline constexpr char kAxeleraInferenceCallScope[] =
    "Axelera_Runtime::Axelera_DeviceHandler::axelera_inference_call";

/// The keys of the unit messages' text, each followed by "=" and its decimal number, joined by
/// ", ".
inline constexpr std::string_view kAxeleraUnitKey = "unit";
inline constexpr std::string_view kAxeleraCardKey = "card";
inline constexpr std::string_view kAxeleraCoreKey = "core";

/// The text of the unit messages: the unit's index, its card and its core on the card (int,
/// size_t, int).
#define AXELERA_UNIT_TRACE_FORMAT "unit=%d, card=%zu, core=%d"

/// The pieces of the model-load text around the card: "<model> -> [<card>]".
inline constexpr std::string_view kAxeleraModelLoadCardOpen = " -> [";
inline constexpr std::string_view kAxeleraModelLoadCardClose = "]";

/// The text of the model-load scope: the model's file stem and the card (const char*, int).
#define AXELERA_MODEL_LOAD_TRACE_FORMAT "%s -> [%d]"

namespace AxeleraTraceText {

namespace detail {

using AxeleraTaskIdentity::detail::consume;

constexpr bool unitFormatIsTheKeys(std::string_view format) {
    return consume(format, kAxeleraUnitKey) && consume(format, "=%d, ") &&
           consume(format, kAxeleraCardKey) && consume(format, "=%zu, ") &&
           consume(format, kAxeleraCoreKey) && consume(format, "=%d") && format.empty();
}

constexpr bool modelLoadFormatIsThePieces(std::string_view format) {
    return consume(format, "%s") && consume(format, kAxeleraModelLoadCardOpen) &&
           consume(format, "%d") && consume(format, kAxeleraModelLoadCardClose) && format.empty();
}

}  // namespace detail

static_assert(detail::unitFormatIsTheKeys(AXELERA_UNIT_TRACE_FORMAT),
              "the unit format writes the keys the trace export reads back");
static_assert(detail::modelLoadFormatIsThePieces(AXELERA_MODEL_LOAD_TRACE_FORMAT),
              "the model-load format writes the pieces cardOfModelLoad reads back");

/// The number after "<key>=" in `text` ("job=3, frame=5, task_id=12 ", "unit=5, card=1, core=1"),
/// if there is one: how the texts of key=value pairs are read back.
inline std::optional<int64_t> numberAfter(std::string_view text, std::string_view key) {
    for (size_t at = text.find(key); at != std::string_view::npos; at = text.find(key, at + 1)) {
        const bool startsWord = at == 0 || text[at - 1] == ' ' || text[at - 1] == ',';
        const size_t valueStart = at + key.size();
        if (!startsWord || valueStart >= text.size() || text[valueStart] != '=') {
            continue;
        }
        int64_t value = 0;
        const char* first = text.data() + valueStart + 1;
        const auto [ptr, ec] = std::from_chars(first, text.data() + text.size(), value);
        if (ec == std::errc() && ptr != first) {
            return value;
        }
    }
    return std::nullopt;
}

/// The model of a model-load text (AXELERA_MODEL_LOAD_TRACE_FORMAT): what comes before the last
/// kAxeleraModelLoadCardOpen, or the whole text when it has none.
inline std::string_view modelOfLoad(std::string_view text) {
    return text.substr(0, text.rfind(kAxeleraModelLoadCardOpen));
}

/// The card of a model-load text (AXELERA_MODEL_LOAD_TRACE_FORMAT): the number between the last
/// kAxeleraModelLoadCardOpen and the kAxeleraModelLoadCardClose right after it; no value when
/// the text has none there.
inline std::optional<int64_t> cardOfModelLoad(std::string_view text) {
    const size_t open = text.rfind(kAxeleraModelLoadCardOpen);
    if (open == std::string_view::npos) {
        return std::nullopt;
    }
    const char* const first = text.data() + open + kAxeleraModelLoadCardOpen.size();
    const char* const end = text.data() + text.size();
    int64_t card = 0;
    const auto [next, error] = std::from_chars(first, end, card);
    if (error != std::errc() || next == first ||
        std::string_view(next, static_cast<size_t>(end - next))
                .substr(0, kAxeleraModelLoadCardClose.size()) != kAxeleraModelLoadCardClose) {
        return std::nullopt;
    }
    return card;
}

}  // namespace AxeleraTraceText
