#pragma once
// The simulator's compiled-model file: tensors, what each output computes, device time, the time
// placing the model on a core takes, and injected faults.

#include "axruntime.h"
#include "axsim_faults.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace axsim {

/// What an output's bytes are made of in a run.
enum class Operation {
    Copy,      ///< bytes of one input from an offset, zero beyond its end
    Checksum,  ///< the 64-bit mix of the listed inputs, repeated
    Fill,      ///< one constant byte
    Ramp,      ///< start + index * step, modulo 256
};

/// The parameters of one output's operation.
struct OutputCompute {
    Operation op = Operation::Checksum;
    std::uint64_t input = 0;            ///< Copy: source input
    std::uint64_t offset = 0;           ///< Copy: first source byte
    std::vector<std::uint64_t> inputs;  ///< Checksum: inputs mixed, in this order
    std::uint8_t value = 0;             ///< Fill: the byte
    std::uint8_t start = 0;             ///< Ramp: first byte
    std::uint8_t step = 1;              ///< Ramp: increment
};

/// One model input or output as the device sees it.
struct TensorSpec {
    std::string name;
    std::vector<std::uint64_t> shape;  ///< at most eight dimension sizes
    std::uint64_t bits = 8;            ///< element width
    std::uint64_t kind = AXR_KIND_SIGNED;
    std::uint64_t byteSize = 0;  ///< elements * bits / 8, rounded up
    OutputCompute compute;       ///< outputs only
};

/// A parsed model file.
struct ModelSpec {
    std::string name;
    std::vector<TensorSpec> inputs;
    std::vector<TensorSpec> outputs;
    std::chrono::microseconds deviceTime{1250};  ///< one run on one core
    std::chrono::microseconds loadTime{0};       ///< one `axr_load_model_instance`
    FaultSpec faults;
};

/// Largest tensor the simulator accepts, in bytes.
inline constexpr std::uint64_t maxTensorBytes = std::uint64_t{1} << 30;

/// Reads and validates the model file at `path`; throws SimError naming the file and the
/// offending member.
ModelSpec loadModelSpec(const std::string& path);

/// The description record of `tensor` (reserved tail zero).
axrTensorInfo describeTensor(const TensorSpec& tensor);

}  // namespace axsim
