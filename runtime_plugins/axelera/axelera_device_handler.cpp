#include "axelera_device_handler.h"
#include "axelera_error_text.h"

#include "axelera_runtime_library.h"
#include "axelera_tensor_padding.h"
#include "axelera_trace_group.h"

#include "qv_error_handling.h"
#include "qv_file_logger.h"
#include "qv_json_helpers.h"
#include "qv_task_callback.h"

#include <filesystem>
#include <string>
#include <utility>

namespace {

// The name of every device output, made once: each frame's tensors are named from it without a
// temporary string.
const std::string kDeviceOutputName = "axelera_inference_output";

}  // namespace

Axelera_DeviceHandler::Axelera_DeviceHandler(const std::string& name, size_t index,
                                             std::shared_ptr<AxeleraRunWatch::UnitRuns> runs)
    : QV::DeviceHandlerBase(name, index), deviceIndex(0), watchedRuns(std::move(runs)) {
    QV_TRACE_SCOPE(Axelera_Runtime, QVTrace::Level::Full, kAxeleraHandlerConstructorScope);
    deviceIndex = axeleraCardOfUnit(index);
    pipelineThread = std::thread(&Axelera_DeviceHandler::inferenceThreadLoop, this);
}

Axelera_DeviceHandler::~Axelera_DeviceHandler() {
    // A scheduling loop that ended by an exception (for instance a task whose details were not
    // an object) skipped `inferenceLoopCleanup`; destroying a joinable thread would end the
    // host's process, so the pipeline is stopped here instead.
    if (pipelineThread.joinable()) {
        try {
            inferenceLoopCleanup();
        } catch (...) {
            if (pipelineThread.joinable()) {
                pipelineThread.join();
            }
        }
    }
}

bool Axelera_DeviceHandler::taskWaitingForCore() {
    return pipeline.taskWaiting();
}

void Axelera_DeviceHandler::ensureModelLoaded(const QV::AsyncTask& task) {
    if (task.modelPath.empty()) {
        QV_ERROR_ADD(QV::ErrorType::Error, QV::QVErrorID::ErrBadParameter,
                     kAxeleraErrorPrefix + "The task names no model (empty model path)");
    }
    if (task.modelPath == currentModelPath && modelReady) {
        return;
    }
    const std::string stem = std::filesystem::path(task.modelPath).stem().string();
    QV_TRACE_SCOPE_TEXT(Axelera_Runtime, QVTrace::Level::Detailed, kAxeleraModelLoadScope,
                        AXELERA_MODEL_LOAD_TRACE_FORMAT, stem.c_str(),
                        static_cast<int>(deviceIndex));
    // A failed earlier load of this very model left `currentModelPath` set: release its remains
    // (instance before context) before trying again.
    if (!currentModelPath.empty() || model.context != nullptr || model.instance != nullptr) {
        pipelineStop();
    }
    modelReady = false;
    try {
        model.loadModelInstance(task.modelPath, deviceIndex);
    } catch (...) {
        // A model this card cannot load counts against the card, as a failed run does; a model
        // that no card can load fails on every core alike and takes none out of rotation.
        reportDeviceOutcome(true);
        throw;
    }
    modelReady = true;
}

void Axelera_DeviceHandler::createOutputTensors(QV::AsyncTask& task) {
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

void Axelera_DeviceHandler::forwardAsync(std::shared_ptr<QV::AsyncTask> task) {
    QV_TRACE_SCOPE_TEXT(Axelera_Runtime, QVTrace::Level::Detailed, kAxeleraSchedulingScope,
                        AXELERA_TASK_TRACE_FORMAT, task->info.job, task->info.frame, task->taskId);
    bool countedIn = false;
    try {
        ensureModelLoaded(*task);
        pipeline.countIn();
        countedIn = true;
        createOutputTensors(*task);
        preprocess(task->inputs);
        pipeline.handOver(task);
    } catch (const std::exception& error) {
        failTask(task, error.what(), countedIn);
    }
    deliverUntilTaken();
}

void Axelera_DeviceHandler::deliverUntilTaken() {
    pipeline.deliverUntilTaken(
        [this](TaskPointer& finished, bool runFailed) { deliver(finished, runFailed); });
}

void Axelera_DeviceHandler::deliver(TaskPointer& task, bool runFailed) {
    if (runFailed) {
        invokeCallback(*task, QV::RuntimeAgentIf::TensorContainer{});
        pipeline.countOut();
        return;
    }
    try {
        postprocess(task->outputs.tensors);
    } catch (const std::exception& error) {
        failTask(task, error.what(), true);
        return;
    }
    invokeCallback(*task, std::move(task->outputs));
    pipeline.countOut();
}

void Axelera_DeviceHandler::failTask(TaskPointer& task, const char* reason, bool countedIn) {
    if (task) {
        task->info.errorMessage = reason;
        invokeCallback(*task, QV::RuntimeAgentIf::TensorContainer{});
    }
    if (countedIn) {
        pipeline.countOut();
    }
}

void Axelera_DeviceHandler::invokeCallback(QV::AsyncTask& task,
                                           QV::RuntimeAgentIf::TensorContainer&& outputs) {
    QV::callBack(task, std::move(outputs));
    // What the host left of the task's details (all of them, unless it moved them out) is the
    // plug-in's again, and is freed with the task: emptied here, it is freed without the heap
    // block the JSON library's destructor takes for a non-empty object.
    QV::clearLeavesFirst(task.info.details);
}

void Axelera_DeviceHandler::pipelineStop() {
    QV_TRACE_SCOPE(Axelera_Runtime, QVTrace::Level::Full, kAxeleraPipelineStopScope);
    pipeline.deliverUntilDrained(
        [this](TaskPointer& finished, bool runFailed) { deliver(finished, runFailed); });
    model.unload();
    modelReady = false;
}

void Axelera_DeviceHandler::inferenceLoopCleanup() {
    // Names the scheduling thread in a trace (the loop calls this last, on that thread), also
    // when it never took a task.
    if (QV_TRACE_ENABLED(Axelera_Runtime, QVTrace::Level::Detailed)) {
        QV_TRACE_MESSAGE(Axelera_Runtime, QVTrace::Level::Detailed, kAxeleraSchedulingUnitMessage,
                         AXELERA_UNIT_TRACE_FORMAT, static_cast<int>(handlerIndex),
                         static_cast<size_t>(deviceIndex), axeleraCoreOfUnit(handlerIndex));
    }
    deliverUntilTaken();
    pipeline.stop();
    if (pipelineThread.joinable()) {
        pipelineThread.join();
    }
    pipelineStop();
}

void Axelera_DeviceHandler::preprocess(QV::BasicTensorVector& inputs) {
    QV_TRACE_SCOPE(Axelera_Runtime, QVTrace::Level::Full, kAxeleraPreprocessScope);
    preprocessInputs(inputs, model.inputs, model.numInputs, &bufferPool);
}

void Axelera_DeviceHandler::postprocess(QV::BasicTensorVector& outputs) {
    QV_TRACE_SCOPE(Axelera_Runtime, QVTrace::Level::Full, kAxeleraPostprocessScope);
    postprocessOutputs(outputs, model.outputs, model.numOutputs, &bufferPool);
}
