// Registers the group at plug-in load. This file belongs to the plug-in's own objects, not to a
// static library, so that the linker cannot drop the registration.

#include "axelera_trace_group.h"

#include "qv_trace_config.h"

QV_TRACE_GROUP_REGISTER(Axelera_Runtime);
