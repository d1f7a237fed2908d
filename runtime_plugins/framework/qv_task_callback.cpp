#include "qv_task_callback.h"

#include "qv_file_logger.h"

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

void callBackFailed(AsyncTask& task, std::string errorText) noexcept {
    if (!task.callback) {
        return;
    }
    try {
        task.info.errorMessage = std::move(errorText);
        task.callback(RuntimeAgentIf::TensorContainer{}, std::move(task.info));
    } catch (const std::exception& error) {
        logCallbackException(error.what());
    } catch (...) {
        logCallbackException("unknown exception");
    }
}

}  // namespace QV
