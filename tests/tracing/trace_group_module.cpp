// A loadable library with a trace group of its own, as the plug-in has: its level variable is set
// from "qv_trace.ini" when the library is loaded.

#include "qv_trace_config.h"

QV_TRACE_GROUP_DEFINE(QV_Module_Test);
QV_TRACE_GROUP_REGISTER(QV_Module_Test);
