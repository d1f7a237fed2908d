// The pipeline thread of a Metis core handler and its device call.

#include "axelera_device_handler.h"
#include "axelera_error_text.h"
#include "axelera_runtime_library.h"
#include "axelera_trace_group.h"

#include "qv_error_handling.h"
#include "qv_plugin_thread.h"

#include <string>
#include <vector>

void Axelera_DeviceHandler::inferenceThreadLoop() {
    // Named so that a host (and a debugger) tells the thread its callbacks run on.
    const QV::PluginThread thread("QVCorePipeline");
    // Names this thread in a trace: which unit it serves (a timeline shows it as that core's
    // device pipeline).
    if (QV_TRACE_ENABLED(Axelera_Runtime, QVTrace::Level::Detailed)) {
        QV_TRACE_MESSAGE(Axelera_Runtime, QVTrace::Level::Detailed, kAxeleraPipelineUnitMessage,
                         AXELERA_UNIT_TRACE_FORMAT, static_cast<int>(handlerIndex),
                         static_cast<size_t>(deviceIndex), axeleraCoreOfUnit(handlerIndex));
    }
    TaskPointer task = pipeline.awaitReadyTask();
    while (task != nullptr) {
        task = runAndHandOn(std::move(task));
        if (task == nullptr) {
            task = pipeline.awaitReadyTask();
        }
    }
    // "recieved" is misspelt on purpose, as the message's name is: hosts and log readers match
    // these texts as they are written.
    if (QV_TRACE_ENABLED(Axelera_Runtime, QVTrace::Level::Detailed)) {
        QV_TRACE_MESSAGE(Axelera_Runtime, QVTrace::Level::Detailed, kAxeleraPipelineEndMessage,
                         "%s", "poison pill recieved");
    }
}

Axelera_DeviceHandler::TaskPointer Axelera_DeviceHandler::runAndHandOn(TaskPointer task) {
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
    reportDeviceOutcome(runFailed);
    // The padded inputs are done with once the run has ended, whatever its outcome.
    bufferPool.recycle(task->inputs);
    // The next run starts on this thread as soon as this one has ended; the finished task goes to
    // the scheduling thread, which waits in `forwardAsync` for the ready task to be taken.
    TaskPointer next = pipeline.takeNextAfterRun(task, runFailed);
    if (task != nullptr) {
        deliver(task, runFailed);
    }
    return next;
}

void Axelera_DeviceHandler::inference(std::shared_ptr<QV::AsyncTask>& task,
                                      QV::BasicTensorVector& inputs,
                                      QV::BasicTensorVector& outputs) {
    QV_TRACE_SCOPE(Axelera_Runtime, QVTrace::Level::Full, kAxeleraInferenceScope);
    inputArguments.clear();
    inputArguments.reserve(model.numInputs);
    for (size_t i = 0; i < model.numInputs; ++i) {
        axrArgument argument{};
        argument.data = inputs[i].data;
        inputArguments.push_back(argument);
    }
    outputArguments.clear();
    outputArguments.reserve(model.numOutputs);
    for (size_t i = 0; i < model.numOutputs; ++i) {
        axrArgument argument{};
        argument.data = outputs[i].data;
        outputArguments.push_back(argument);
    }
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
