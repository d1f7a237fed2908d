#pragma once
/// The plug-in framework in one include: task record and queue, device runtime core, device
/// handler base with its scheduling loop, and the runtime agents.

#include "qv_async_runtime_agent.h"
#include "qv_async_runtime_base.h"
#include "qv_async_task.h"
#include "qv_device_handler_base.h"
#include "qv_limited_queue.h"
#include "qv_runtime_agent_if.h"
