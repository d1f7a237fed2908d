/*
 * Configuration ignores the model parameters and completes through the base class.
 */
#include "axelera_runtime_agent.h"

void AxeleraRuntimeAgent::Configure(const QV::ModelParamsReadAccess& /*params*/) {
    markConfigured();
}
