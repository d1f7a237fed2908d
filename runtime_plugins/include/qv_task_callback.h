#pragma once
/// Calling a task's host callback the one time it is called, from a plug-in thread.

#include "qv_async_task.h"

#include <string>

namespace QV {

/// Calls `task`'s callback once with `outputs` and `task.info`, away from the plug-in (see
/// qv_plugin_thread.h). Whatever the callback throws has had its one call: it is written to the
/// log file as "Callback exception: <text>" and goes no further. A task without a callback is
/// passed over. Never throws.
void callBack(AsyncTask& task, RuntimeAgentIf::TensorContainer&& outputs) noexcept;

/// `callBack` with an empty container, `task.info.errorMessage` becoming `errorText`.
void callBackFailed(AsyncTask& task, std::string errorText) noexcept;

}  // namespace QV
