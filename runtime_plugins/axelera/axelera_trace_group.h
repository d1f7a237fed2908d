#pragma once
/// The trace group `Axelera_Runtime` of the Metis back end: its level variable and, through
/// qv_trace_points.h, the trace-point macros, e.g.
/// QV_TRACE_SCOPE(Axelera_Runtime, QVTrace::Level::Detailed, "Axelera_Runtime::Class::op"); and,
/// through axelera_trace_names.h, the names of the points that hosts read back.

#include "axelera_trace_names.h"
#include "qv_trace_points.h"

/// The group's current level, exported with unique binding (one instance per process even when
/// several loaded libraries define it); 0 until the configuration is read at library load.
QV_TRACE_GROUP_DEFINE(Axelera_Runtime);
