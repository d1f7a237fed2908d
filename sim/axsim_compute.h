#pragma once
// The deterministic operations that produce a simulated run's output bytes.

#include "axsim_model_description.h"

#include <cstdint>
#include <span>

namespace axsim {

/// The 64-bit mix of the given buffers in order, as the checksum operation defines it.
std::uint64_t checksum(std::span<const std::span<const std::uint8_t>> buffers);

/// Writes every output of `model`; `inputs` and `outputs` hold one buffer per model tensor, each
/// of the tensor's byte size. Does not throw except for allocation failure.
void computeOutputs(const ModelSpec& model, std::span<const std::uint8_t* const> inputs,
                    std::span<std::uint8_t* const> outputs);

}  // namespace axsim
