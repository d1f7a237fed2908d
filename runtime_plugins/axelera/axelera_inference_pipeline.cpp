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
    QV::markPluginThread();
    // Names this thread in a trace: which unit it serves (a timeline shows it as that core's
    // device pipeline).
    if (QV_TRACE_ENABLED(Axelera_Runtime, QVTrace::Level::Detailed)) {
        QV_TRACE_MESSAGE(Axelera_Runtime, QVTrace::Level::Detailed,
                         "Axelera_Runtime::Axelera_DeviceHandler::inferenceThreadLoop",
                         "unit=%d, card=%zu, core=%d", static_cast<int>(handlerIndex),
                         static_cast<size_t>(deviceIndex), static_cast<int>(handlerIndex & 3));
    }
    for (;;) {
        TaskPointer* slot = nullptr;
        intakeQueue.front(slot, -1.0);
        if (slot == nullptr || !*slot) {
            if (QV_TRACE_ENABLED(Axelera_Runtime, QVTrace::Level::Detailed)) {
                QV_TRACE_MESSAGE(Axelera_Runtime, QVTrace::Level::Detailed,
                                 "Axelera_Runtime::Axelera_DeviceHandler::"
                                 "forwardAsyncInfernceThread::poison_pill",
                                 "%s", "poison pill recieved");
            }
            return;
        }
        TaskPointer task = *slot;
        const std::string text = "job=" + std::to_string(task->info.job) +
                                 ", frame=" + std::to_string(task->info.frame) +
                                 ", task_id=" + std::to_string(task->taskId) + " ";
        QV_TRACE_SCOPE_TEXT(Axelera_Runtime, QVTrace::Level::Detailed,
                            "Axelera_Runtime::Axelera_DeviceHandler::forwardAsyncInfernceThread",
                            "%s", text.c_str());
        try {
            inference(task, task->inputs, task->outputs.tensors);
            slot->reset();
            completionQueue.emplace_back(-1.0, nullptr, std::move(task));
            // Placing the task before reading `intakeBusy` is what makes exactly one thread
            // deliver it: an intake in progress delivers it after lowering the flag.
            TaskPointer finished;
            if (!intakeBusy.load(std::memory_order_seq_cst) &&
                completionQueue.pop_front(finished, 0.0) && finished) {
                deliver(finished);
            }
            TaskPointer freed;
            intakeQueue.pop_front(freed, -1.0);
        } catch (const std::exception& error) {
            // The device run failed: the task never reaches `completionQueue`.
            failTask(task, error.what(), true);
            TaskPointer freed;
            intakeQueue.pop_front(freed, 0.0);
        }
    }
}

void Axelera_DeviceHandler::inference(std::shared_ptr<QV::AsyncTask>& task,
                                      QV::BasicTensorVector& inputs,
                                      QV::BasicTensorVector& outputs) {
    QV_TRACE_SCOPE(Axelera_Runtime, QVTrace::Level::Full,
                   "Axelera_Runtime::Axelera_DeviceHandler::inference");
    std::vector<axrArgument> inputArguments;
    inputArguments.reserve(model.numInputs);
    for (size_t i = 0; i < model.numInputs; ++i) {
        axrArgument argument{};
        argument.data = inputs[i].data;
        inputArguments.push_back(argument);
    }
    std::vector<axrArgument> outputArguments;
    outputArguments.reserve(model.numOutputs);
    for (size_t i = 0; i < model.numOutputs; ++i) {
        axrArgument argument{};
        argument.data = outputs[i].data;
        outputArguments.push_back(argument);
    }
    int32_t status = 0;
    {
        QV_TRACE_SCOPE(Axelera_Runtime, QVTrace::Level::Full,
                       "Axelera_Runtime::Axelera_DeviceHandler::axelera_inference_call");
        status =
            AX_lib.axr_run_model_instance(model.instance, inputArguments.data(), model.numInputs,
                                          outputArguments.data(), model.numOutputs);
    }
    if (status != 0) {
        const char* deviceText =
            AX_lib.axr_last_error_string(AX_lib.axr_get_context(model.instance));
        QV_ERROR_ADD(
            QV::ErrorType::Error, QV::QVErrorID::ErrBadParameter,
            kAxeleraErrorPrefix + "Failed to run model instance on task = [job=" +
                std::to_string(task->info.job) + ", frame=" + std::to_string(task->info.frame) +
                ", task_id=" + std::to_string(task->taskId) +
                "]. Last error message from device:\n" + (deviceText != nullptr ? deviceText : ""));
    }
}
