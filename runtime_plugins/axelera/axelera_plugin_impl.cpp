// The chief source of the Axelera back end: the plug-in's entry points over `Axelera_Runtime`.
#include "axelera_runtime.h"

#include "qv_plugin_exports_impl.h"

QV_DEFINE_PLUGIN_EXPORTS(Axelera_Runtime)
