#include "axelera_device_handler.h"
#include "axelera_error_text.h"

#include "axelera_trace_group.h"

#include "qv_error_handling.h"
#include "qv_json_helpers.h"
#include "qv_task_callback.h"

#include <filesystem>
#include <string>
#include <utility>

Axelera_DeviceHandler::Axelera_DeviceHandler(const std::string& name, size_t index,
                                             std::shared_ptr<AxeleraRunWatch::UnitRuns> runs)
    : QV::DeviceHandlerBase(name, index), core(*this, index, std::move(runs)) {
    QV_TRACE_SCOPE(Axelera_Runtime, QVTrace::Level::Full, kAxeleraHandlerConstructorScope);
    core.start();
}

Axelera_DeviceHandler::~Axelera_DeviceHandler() {
    // A scheduling loop that ended by an exception (for instance a task whose details were not
    // an object) skipped `inferenceLoopCleanup`; destroying a joinable thread would end the
    // host's process, so the pipeline is stopped here instead.
    if (core.running()) {
        try {
            inferenceLoopCleanup();
        } catch (...) {
            core.stop();
        }
    }
}

bool Axelera_DeviceHandler::taskWaitingForCore() {
    return core.taskWaiting();
}

void Axelera_DeviceHandler::ensureModelLoaded(const QV::AsyncTask& task) {
    if (task.modelPath.empty()) {
        QV_ERROR_ADD(QV::ErrorType::Error, QV::QVErrorID::ErrBadParameter,
                     kAxeleraErrorPrefix + "The task names no model (empty model path)");
    }
    if (task.modelPath == currentModelPath && core.modelReady()) {
        return;
    }
    const std::string stem = std::filesystem::path(task.modelPath).stem().string();
    QV_TRACE_SCOPE_TEXT(Axelera_Runtime, QVTrace::Level::Detailed, kAxeleraModelLoadScope,
                        AXELERA_MODEL_LOAD_TRACE_FORMAT, stem.c_str(),
                        static_cast<int>(core.card()));
    // A failed earlier load of this very model left `currentModelPath` set: release its remains
    // (instance before context) before trying again.
    if (!currentModelPath.empty() || core.holdsModel()) {
        pipelineStop();
    }
    try {
        core.loadModel(task.modelPath);
    } catch (...) {
        // A model this card cannot load counts against the card, as a failed run does; a model
        // that no card can load fails on every core alike and takes none out of rotation.
        reportDeviceOutcome(true);
        throw;
    }
}

void Axelera_DeviceHandler::forwardAsync(std::shared_ptr<QV::AsyncTask> task) {
    QV_TRACE_SCOPE_TEXT(Axelera_Runtime, QVTrace::Level::Detailed, kAxeleraSchedulingScope,
                        AXELERA_TASK_TRACE_FORMAT, task->info.job, task->info.frame, task->taskId);
    bool countedIn = false;
    try {
        ensureModelLoaded(*task);
        core.countIn();
        countedIn = true;
        core.createOutputTensors(*task);
        core.preprocess(task->inputs);
        core.handOver(task);
    } catch (const std::exception& error) {
        failTask(task, error.what(), countedIn);
    }
    core.deliverUntilTaken();
}

void Axelera_DeviceHandler::deliver(TaskPointer& task, bool runFailed) {
    if (runFailed) {
        invokeCallback(*task, QV::RuntimeAgentIf::TensorContainer{});
        core.countOut();
        return;
    }
    try {
        core.postprocess(task->outputs.tensors);
    } catch (const std::exception& error) {
        failTask(task, error.what(), true);
        return;
    }
    invokeCallback(*task, std::move(task->outputs));
    core.countOut();
}

void Axelera_DeviceHandler::failTask(TaskPointer& task, const char* reason, bool countedIn) {
    if (task) {
        task->info.errorMessage = reason;
        invokeCallback(*task, QV::RuntimeAgentIf::TensorContainer{});
    }
    if (countedIn) {
        core.countOut();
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
    core.deliverUntilDrained();
    core.unloadModel();
}

void Axelera_DeviceHandler::inferenceLoopCleanup() {
    // Names the scheduling thread in a trace (the loop calls this last, on that thread), also
    // when it never took a task.
    core.traceUnit(kAxeleraSchedulingUnitMessage);
    core.deliverUntilTaken();
    core.stop();
    pipelineStop();
}
