#pragma once
/// Calling a task's host callback the one time it is called, from a framework thread.

#include "qv_async_task.h"

#include <string>

namespace QV {

/// Calls `task`'s callback once with an empty container and `task.info`, whose `errorMessage`
/// becomes `errorText`. Whatever the callback throws has had its one call: it is written to the
/// log file as "Callback exception: <text>" and goes no further. A task without a callback is
/// passed over. Never throws.
void callBackFailed(AsyncTask& task, std::string errorText) noexcept;

}  // namespace QV
