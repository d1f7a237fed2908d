#include "qv_task_callback.h"

#include "qv_file_logger.h"
#include "qv_plugin_thread.h"

#include <exception>
#include <utility>

namespace QV {

namespace {

void logCallbackException(const char* text) noexcept {
    try {
        FileLogger::get_FileLogger()->_log("Callback exception: %s\n", text);
    } catch (...) {
        // Only a log folder that cannot be made gets here; the frame has had its call.
    }
}

}  // namespace

void callBack(AsyncTask& task, RuntimeAgentIf::TensorContainer&& outputs) noexcept {
    if (!task.callback) {
        return;
    }
    const char* thrown = nullptr;
    std::string thrownText;
    {
        // The host's code may wait for anything, the process's exit among it.
        const AwayFromPlugin inHost;
        try {
            task.callback(std::move(outputs), std::move(task.info));
        } catch (const std::exception& error) {
            try {
                thrownText = error.what();
                thrown = thrownText.c_str();
            } catch (...) {
                thrown = "exception whose text could not be kept (out of memory)";
            }
        } catch (...) {
            thrown = "unknown exception";
        }
    }
    if (thrown != nullptr) {
        logCallbackException(thrown);
    }
}

void callBackFailed(AsyncTask& task, std::string errorText) noexcept {
    task.info.errorMessage = std::move(errorText);
    callBack(task, RuntimeAgentIf::TensorContainer{});
}

}  // namespace QV
