#include "axelera_device_handler.h"
#include "axelera_error_text.h"

#include "axelera_runtime_library.h"
#include "axelera_tensor_padding.h"
#include "axelera_trace_group.h"

#include "qv_error_handling.h"
#include "qv_file_logger.h"

#include <filesystem>
#include <string>
#include <utility>

namespace {

// Trace text naming a task: "job=<job>, frame=<frame>, task_id=<id> ".
std::string taskText(const QV::AsyncTask& task) {
    return "job=" + std::to_string(task.info.job) + ", frame=" + std::to_string(task.info.frame) +
           ", task_id=" + std::to_string(task.taskId) + " ";
}

}  // namespace

Axelera_DeviceHandler::Axelera_DeviceHandler(const std::string& name, size_t index)
    : QV::DeviceHandlerBase(name, index), deviceIndex(0) {
    QV_TRACE_SCOPE(Axelera_Runtime, QVTrace::Level::Full,
                   "Axelera_Runtime::Axelera_DeviceHandler::constructor");
    deviceIndex = index >> 2;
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

void Axelera_DeviceHandler::countIn() {
    {
        std::lock_guard<std::mutex> guard(inFlightMutex);
        ++inFlight;
    }
    inFlightChanged.notify_all();
}

void Axelera_DeviceHandler::countOut() {
    {
        std::lock_guard<std::mutex> guard(inFlightMutex);
        --inFlight;
    }
    inFlightChanged.notify_all();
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
    QV_TRACE_SCOPE_TEXT(Axelera_Runtime, QVTrace::Level::Detailed,
                        "Axelera_Runtime::Axelera_DeviceHandler::modelLoad", "%s -> [%d]",
                        stem.c_str(), static_cast<int>(deviceIndex));
    // A failed earlier load of this very model left `currentModelPath` set: release its remains
    // (instance before context) before trying again.
    if (!currentModelPath.empty() || model.context != nullptr || model.instance != nullptr) {
        pipelineStop();
    }
    modelReady = false;
    model.loadModelInstance(task.modelPath, deviceIndex);
    modelReady = true;
}

void Axelera_DeviceHandler::createOutputTensors(QV::AsyncTask& task) {
    QV_TRACE_SCOPE(Axelera_Runtime, QVTrace::Level::Full,
                   "Axelera_Runtime::Axelera_DeviceHandler::create_output_tensors");
    QV::BasicTensorVector tensors(model.numOutputs);
    for (size_t i = 0; i < model.numOutputs; ++i) {
        const TensorDescriptor& descriptor = model.outputs[i];
        // The device writes every byte of its outputs, so they need no zero-fill. The buffers
        // come back to the pool when `postprocess` has de-padded them.
        bufferPool.allocUninitialized<int8_t>(tensors[i], static_cast<int32_t>(i),
                                              "axelera_inference_output", descriptor.shape,
                                              descriptor.quant);
    }
    task.outputs.tensors = std::move(tensors);
    task.outputs.buffer.reset();
}

void Axelera_DeviceHandler::forwardAsync(std::shared_ptr<QV::AsyncTask> task) {
    const std::string text = taskText(*task);
    QV_TRACE_SCOPE_TEXT(Axelera_Runtime, QVTrace::Level::Detailed,
                        "Axelera_Runtime::Axelera_DeviceHandler::forwardAsync", "%s", text.c_str());
    bool countedIn = false;
    bool busyRaised = false;
    try {
        ensureModelLoaded(*task);
        intakeBusy.store(true, std::memory_order_seq_cst);
        busyRaised = true;
        countIn();
        countedIn = true;
        createOutputTensors(*task);
        preprocess(task->inputs);
        intakeQueue.emplace_back(-1.0, nullptr, std::move(task));
        intakeBusy.store(false, std::memory_order_seq_cst);
        busyRaised = false;
    } catch (const std::exception& error) {
        failTask(task, error.what(), countedIn);
        if (busyRaised) {
            intakeBusy.store(false, std::memory_order_seq_cst);
        }
    }
    deliverOneFinished();
}

void Axelera_DeviceHandler::deliverOneFinished() {
    TaskPointer finished;
    if (completionQueue.pop_front(finished, 0.0) && finished) {
        deliver(finished);
    }
}

void Axelera_DeviceHandler::deliver(TaskPointer& task) {
    try {
        postprocess(task->outputs.tensors);
    } catch (const std::exception& error) {
        failTask(task, error.what(), true);
        return;
    }
    try {
        task->callback(std::move(task->outputs), std::move(task->info));
    } catch (const std::exception& error) {
        // The host's callback threw: it has had its one call, so it is not called again.
        QV::FileLogger::get_FileLogger()->_log("Callback exception: %s\n", error.what());
    }
    countOut();
}

void Axelera_DeviceHandler::failTask(TaskPointer& task, const char* reason, bool countedIn) {
    if (task) {
        task->info.errorMessage = reason;
        try {
            task->callback(QV::RuntimeAgentIf::TensorContainer{}, std::move(task->info));
        } catch (const std::exception& error) {
            QV::FileLogger::get_FileLogger()->_log("Callback exception: %s\n", error.what());
        }
    }
    if (countedIn) {
        countOut();
    }
}

void Axelera_DeviceHandler::pipelineStop() {
    QV_TRACE_SCOPE(Axelera_Runtime, QVTrace::Level::Full,
                   "Axelera_Runtime::Axelera_DeviceHandler::pipelineStop");
    {
        std::unique_lock<std::mutex> lock(inFlightMutex);
        inFlightChanged.wait(lock, [this] { return inFlight == 0; });
    }
    model.unload();
    modelReady = false;
}

void Axelera_DeviceHandler::inferenceLoopCleanup() {
    // Names the scheduling thread in a trace (the loop calls this last, on that thread), also
    // when it never took a task.
    if (QV_TRACE_ENABLED(Axelera_Runtime, QVTrace::Level::Detailed)) {
        QV_TRACE_MESSAGE(Axelera_Runtime, QVTrace::Level::Detailed,
                         "Axelera_Runtime::Axelera_DeviceHandler::inferenceLoopCleanup",
                         "unit=%d, card=%zu, core=%d", static_cast<int>(handlerIndex),
                         static_cast<size_t>(deviceIndex), static_cast<int>(handlerIndex & 3));
    }
    intakeQueue.emplace_back(-1.0, nullptr, TaskPointer());
    if (pipelineThread.joinable()) {
        pipelineThread.join();
    }
    pipelineStop();
}

void Axelera_DeviceHandler::preprocess(QV::BasicTensorVector& inputs) {
    QV_TRACE_SCOPE(Axelera_Runtime, QVTrace::Level::Full,
                   "Axelera_Runtime::Axelera_DeviceHandler::preprocess");
    preprocessInputs(inputs, model.inputs, model.numInputs, &bufferPool);
}

void Axelera_DeviceHandler::postprocess(QV::BasicTensorVector& outputs) {
    QV_TRACE_SCOPE(Axelera_Runtime, QVTrace::Level::Full,
                   "Axelera_Runtime::Axelera_DeviceHandler::postprocess");
    postprocessOutputs(outputs, model.outputs, model.numOutputs, &bufferPool);
}
