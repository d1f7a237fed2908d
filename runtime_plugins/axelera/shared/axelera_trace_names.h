#pragma once
/// The names (and the one text format) of the Metis back end's trace points that hosts read back:
/// qvrun's trace export tells a unit's scheduling thread, its device pipeline and the host's
/// threads apart by them, and follows a frame from one to the next. The back end records them
/// under these names and the export looks for the same ones. Header-only, free of the back end's
/// other headers.

/// Scope of one task's intake on a unit's scheduling thread (model switch, padding); its text is
/// the task's identity (AXELERA_TASK_TRACE_FORMAT).
inline constexpr char kAxeleraSchedulingScope[] =
    "Axelera_Runtime::Axelera_DeviceHandler::forwardAsync";
/// Scope of one task's device run on a unit's pipeline thread; same text. The misspelling is the
/// system's own: trace files and the hosts that read them rely on it.
inline constexpr char kAxeleraPipelineScope[] =
    "Axelera_Runtime::Axelera_DeviceHandler::forwardAsyncInfernceThread";
/// Scope of a model load on a scheduling thread, text "<model> -> [<card>]".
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

/// The text of the unit messages: the unit's index, its card and its core on the card (int,
/// size_t, int).
#define AXELERA_UNIT_TRACE_FORMAT "unit=%d, card=%zu, core=%d"
