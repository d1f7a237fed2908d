#include "qv_runtime_agent_if.h"

namespace QV {

// Created at load, before anything else of the framework runs.
const std::string RuntimeAgentIf::TAG_INFERENCE_DURATION = "CoreInferenceDuration_ms";

RuntimeAgentIf::~RuntimeAgentIf() = default;

BasicTensorVector RuntimeAgentIf::Forward(BasicTensorVector&& /*tensors*/,
                                          nlohmann::json* /*json*/) {
    return {};
}

}  // namespace QV
