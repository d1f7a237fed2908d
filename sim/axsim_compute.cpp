// The deterministic operations of a simulated run.
#include "axsim_compute.h"

#include <bit>
#include <cstring>
#include <vector>

namespace axsim {

namespace {

// Derives a run's output bytes from the model description and the input bytes alone, so equal
// inputs give equal outputs. computeOutputs handles each output by its own operation, and checksum
// feeds whole buffers through mixWord and finish. Nothing is checked here: buffer counts,
// addresses and the input indices in the description must already be valid.
static_assert(std::endian::native == std::endian::little, "words are read little-endian");

constexpr std::uint64_t offsetBasis = 0xcbf29ce484222325ULL;
constexpr std::uint64_t prime = 0x100000001b3ULL;

std::uint64_t mixWord(std::uint64_t hash, std::uint64_t word) {
    hash = (hash ^ word) * prime;
    // Folding the high half back keeps every input bit reaching every output byte.
    return hash ^ (hash >> 32);
}

// Each step is reversible in 64 bits, since the multipliers are odd, so different hashes stay
// different.
std::uint64_t finish(std::uint64_t hash) {
    hash ^= hash >> 33;
    hash *= 0xff51afd7ed558ccdULL;
    hash ^= hash >> 33;
    hash *= 0xc4ceb9fe1a85ec53ULL;
    return hash ^ (hash >> 33);
}

}  // namespace

std::uint64_t checksum(std::span<const std::span<const std::uint8_t>> buffers) {
    std::uint64_t hash = offsetBasis;
    for (const auto& buffer : buffers) {
        const std::size_t whole = buffer.size() / 8 * 8;
        for (std::size_t position = 0; position < whole; position += 8) {
            std::uint64_t word;
            std::memcpy(&word, buffer.data() + position, 8);
            hash = mixWord(hash, word);
        }
        // A 13-byte buffer gives one whole word and a 5-byte tail, which is padded with zeros to a
        // full word.
        if (whole < buffer.size()) {
            std::uint64_t word = 0;
            std::memcpy(&word, buffer.data() + whole, buffer.size() - whole);
            hash = mixWord(hash, word);
        }
        // The length separates buffers that the padding makes alike: the bytes 01 and 01 00 both
        // give the word 1.
        hash = mixWord(hash, buffer.size());
    }
    return finish(hash);
}

void computeOutputs(const ModelSpec& model, std::span<const std::uint8_t* const> inputs,
                    std::span<std::uint8_t* const> outputs) {
    for (std::size_t index = 0; index < model.outputs.size(); ++index) {
        const TensorSpec& tensor = model.outputs[index];
        const OutputCompute& compute = tensor.compute;
        std::uint8_t* out = outputs[index];
        const std::uint64_t size = tensor.byteSize;
        // Such an output may come with a null address.
        if (size == 0) {
            continue;
        }
        switch (compute.op) {
            case Operation::Copy: {
                // Copying 8 bytes from offset 6 of a 10-byte input takes 4 and zeroes the other 4.
                // Testing the offset first keeps the unsigned subtraction from wrapping.
                const std::uint64_t available = model.inputs[compute.input].byteSize;
                const std::uint64_t copied =
                    compute.offset >= available ? 0 : std::min(size, available - compute.offset);
                if (copied != 0) {
                    std::memcpy(out, inputs[compute.input] + compute.offset, copied);
                }
                std::memset(out + copied, 0, size - copied);
                break;
            }
            case Operation::Checksum: {
                std::vector<std::span<const std::uint8_t>> buffers;
                buffers.reserve(compute.inputs.size());
                for (std::uint64_t input : compute.inputs) {
                    buffers.emplace_back(inputs[input], model.inputs[input].byteSize);
                }
                const std::uint64_t hash = checksum(buffers);
                // The hash is written low byte first and repeats after 8 bytes.
                for (std::uint64_t position = 0; position < size; ++position) {
                    out[position] = static_cast<std::uint8_t>(hash >> (8 * (position % 8)));
                }
                break;
            }
            case Operation::Fill:
                std::memset(out, compute.value, size);
                break;
            case Operation::Ramp:
                // Values wrap at 256: start 250 with step 3 gives 250, 253, 0, 3.
                for (std::uint64_t position = 0; position < size; ++position) {
                    out[position] =
                        static_cast<std::uint8_t>(compute.start + position * compute.step);
                }
                break;
        }
    }
}

}  // namespace axsim
