#include "axelera_core.h"
#include "axelera_error_text.h"

#include "axelera_card_layout.h"
#include "axelera_device_handler.h"
#include "axelera_runtime_library.h"
#include "axelera_task_identity.h"
#include "axelera_tensor_padding.h"
#include "axelera_trace_group.h"

#include "qv_error_handling.h"
#include "qv_plugin_thread.h"

#include <string>
#include <utility>
#include <vector>

namespace {

// The name of every device output, made once: each frame's tensors are named from it without a
// temporary string.
const std::string kDeviceOutputName = "axelera_inference_output";

// Refills `arguments` with one argument per tensor of the first `count` of `tensors`: its buffer
// address, every other field zero. Keeps the capacity, so a refill of the same length allocates
// nothing.
void fillArguments(std::vector<axrArgument>& arguments, const QV::BasicTensorVector& tensors,
                   size_t count) {
    arguments.clear();
    arguments.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        axrArgument argument{};
        argument.data = tensors[i].data;
        arguments.push_back(argument);
    }
}

}  // namespace

AxeleraCore::AxeleraCore(Axelera_DeviceHandler& owner, size_t index,
                         std::shared_ptr<AxeleraRunWatch::UnitRuns> runs)
    : handler(owner),
      unit(static_cast<int32_t>(index)),
      deviceIndex(axeleraCardOfUnit(index)),
      watchedRuns(std::move(runs)) {}

void AxeleraCore::start() {
    pipelineThread = std::thread(&AxeleraCore::inferenceThreadLoop, this);
}

void AxeleraCore::stop() {
    pipeline.stop();
    if (pipelineThread.joinable()) {
        pipelineThread.join();
    }
}

void AxeleraCore::loadModel(const std::string& modelPath) {
    ready = false;
    model.loadModelInstance(modelPath, deviceIndex);
    ready = true;
}

void AxeleraCore::unloadModel() noexcept {
    model.unload();
    ready = false;
}

void AxeleraCore::deliverUntilTaken() {
    pipeline.deliverUntilTaken(
        [this](TaskPointer& finished, bool runFailed) { handler.deliver(finished, runFailed); });
}

void AxeleraCore::deliverUntilDrained() {
    pipeline.deliverUntilDrained(
        [this](TaskPointer& finished, bool runFailed) { handler.deliver(finished, runFailed); });
}

void AxeleraCore::traceUnit(const char* name) const {
    QV_TRACE_MESSAGE(Axelera_Runtime, QVTrace::Level::Detailed, name, AXELERA_UNIT_TRACE_FORMAT,
                     static_cast<int>(unit), deviceIndex, axeleraCoreOfUnit(unit));
}

void AxeleraCore::createOutputTensors(QV::AsyncTask& task) {
    QV_TRACE_SCOPE(Axelera_Runtime, QVTrace::Level::Full, kAxeleraCreateOutputTensorsScope);
    QV::BasicTensorVector tensors(model.numOutputs);
    for (size_t i = 0; i < model.numOutputs; ++i) {
        const TensorDescriptor& descriptor = model.outputs[i];
        // The device writes every byte of its outputs, so they need no zero-fill. The buffers
        // come back to the pool when `postprocess` has de-padded them.
        bufferPool.allocUninitialized<int8_t>(tensors[i], static_cast<int32_t>(i),
                                              kDeviceOutputName, descriptor.shape,
                                              descriptor.quant);
    }
    task.outputs.tensors = std::move(tensors);
    task.outputs.buffer.reset();
}

void AxeleraCore::preprocess(QV::BasicTensorVector& inputs) {
    QV_TRACE_SCOPE(Axelera_Runtime, QVTrace::Level::Full, kAxeleraPreprocessScope);
    preprocessInputs(inputs, model.inputs, model.numInputs, &bufferPool);
}

void AxeleraCore::postprocess(QV::BasicTensorVector& outputs) {
    QV_TRACE_SCOPE(Axelera_Runtime, QVTrace::Level::Full, kAxeleraPostprocessScope);
    postprocessOutputs(outputs, model.outputs, model.numOutputs, &bufferPool);
}

void AxeleraCore::inferenceThreadLoop() {
    // Named so that a host (and a debugger) tells the thread its callbacks run on.
    const QV::PluginThread thread("QVCorePipeline");
    // Names this thread in a trace: which unit it serves (a timeline shows it as that core's
    // device pipeline).
    traceUnit(kAxeleraPipelineUnitMessage);
    TaskPointer task = pipeline.awaitReadyTask();
    while (task != nullptr) {
        task = runAndHandOn(std::move(task));
        if (task == nullptr) {
            task = pipeline.awaitReadyTask();
        }
    }
    // "recieved" is misspelt on purpose, as the message's name is: hosts and log readers match
    // these texts as they are written.
    QV_TRACE_MESSAGE(Axelera_Runtime, QVTrace::Level::Detailed, kAxeleraPipelineEndMessage, "%s",
                     "poison pill recieved");
}

AxeleraCore::TaskPointer AxeleraCore::runAndHandOn(TaskPointer task) {
    // The scope's name is misspelt on purpose (see its definition): hosts and log readers (the
    // trace export among them) find the pipeline's slices by it as it is written.
    QV_TRACE_SCOPE_TEXT(Axelera_Runtime, QVTrace::Level::Detailed, kAxeleraPipelineScope,
                        AXELERA_TASK_TRACE_FORMAT, task->info.job, task->info.frame, task->taskId);
    bool runFailed = false;
    try {
        inference(task, task->inputs, task->outputs.tensors);
    } catch (const std::exception& error) {
        runFailed = true;
        task->info.errorMessage = error.what();
    }
    // The run's outcome is the core's health: a core that keeps failing while others succeed
    // leaves rotation for a while.
    handler.reportDeviceOutcome(runFailed);
    // The padded inputs are done with once the run has ended, whatever its outcome.
    bufferPool.recycle(task->inputs);
    // The next run starts on this thread as soon as this one has ended; the finished task goes to
    // the scheduling thread, which waits in `deliverUntilTaken` for the ready task to be taken.
    TaskPointer next = pipeline.takeNextAfterRun(task, runFailed);
    if (task != nullptr) {
        handler.deliver(task, runFailed);
    }
    return next;
}

void AxeleraCore::inference(TaskPointer& task, QV::BasicTensorVector& inputs,
                            QV::BasicTensorVector& outputs) {
    QV_TRACE_SCOPE(Axelera_Runtime, QVTrace::Level::Full, kAxeleraInferenceScope);
    fillArguments(inputArguments, inputs, model.numInputs);
    fillArguments(outputArguments, outputs, model.numOutputs);
    int32_t status = 0;
    {
        QV_TRACE_SCOPE(Axelera_Runtime, QVTrace::Level::Full, kAxeleraInferenceCallScope);
        if (watchedRuns) {
            watchedRuns->started();
        }
        status = AXR_CALL(axr_run_model_instance, model.instance.get(), inputArguments.data(),
                          model.numInputs, outputArguments.data(), model.numOutputs);
        if (watchedRuns) {
            watchedRuns->ended();
        }
    }
    if (status != 0) {
        const char* deviceText =
            AXR_CALL(axr_last_error_string, AXR_CALL(axr_get_context, model.instance.get()));
        QV_ERROR_ADD(QV::ErrorType::Error, QV::QVErrorID::ErrBadParameter,
                     kAxeleraErrorPrefix + "Failed to run model instance on task = [" +
                         AxeleraTaskIdentity::text(task->info.job, task->info.frame, task->taskId) +
                         "]. Last error message from device:\n" +
                         (deviceText != nullptr ? deviceText : ""));
    }
}
