/// Fuzz target: input padding and output de-padding of the Metis back end (`pad_tensor`,
/// `depad_tensor`, `preprocessInputs`, `postprocessOutputs`) with fuzzed shapes, padding and
/// contents, checked byte for byte against a plain reference walk. Inconsistent layouts (shapes
/// that do not meet through the padding, padding that wraps around, short or missing buffers,
/// wide elements, missing tensors) must be refused with `QVException` before any byte is touched
/// out of bounds. Conversions take their device buffers from a buffer pool that holds stale
/// bytes, which must not show through.

#include "qv_fuzz_entries.h"
#include "qv_fuzz_support.h"

#include "axelera_buffer_pool.h"
#include "axelera_tensor_padding.h"
#include "padding_reference.h"

#include "qv_error_handling.h"
#include "qv_tensor.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace QVFuzz {

namespace {

using QV::BasicTensor;
using Shape = std::vector<size_t>;

// Largest host tensor and padding per dimension of a consistent case: small enough that a run
// stays fast, large enough for every loop of the copy (several pixels, rows and images).
constexpr size_t maxDimension = 12;
constexpr size_t maxPadding = 5;

struct Layout {
    Shape host;
    Shape device;
    std::vector<size_t> padding;
};

bool product(const Shape& shape, size_t& count) {
    count = 1;
    for (const size_t dimension : shape) {
        if (dimension != 0 && count > SIZE_MAX / dimension) {
            return false;
        }
        count *= dimension;
    }
    return true;
}

// Host and device of rank 4 meet through 8 padding entries in true (non-wrapping) arithmetic,
// and the device tensor's size is representable.
bool consistent(const Layout& layout) {
    if (layout.host.size() != 4 || layout.device.size() != 4 || layout.padding.size() != 8) {
        return false;
    }
    for (size_t d = 0; d < 4; ++d) {
        const size_t before = layout.padding[2 * d];
        const size_t after = layout.padding[2 * d + 1];
        if (before > layout.device[d] || after > layout.device[d] - before ||
            layout.device[d] - before - after != layout.host[d]) {
            return false;
        }
    }
    size_t count = 0;
    return product(layout.device, count);
}

// Reads one layout: host dimensions and padding, small for a consistent case; a fault byte then
// may change the rank, shift one device dimension, or replace a padding entry by one that wraps
// the unsigned arithmetic while still meeting the device shape modulo 2^64.
Layout readLayout(InputReader& input) {
    Layout layout;
    for (int d = 0; d < 4; ++d) {
        layout.host.push_back(input.byte() % (maxDimension + 1));
    }
    for (int i = 0; i < 8; ++i) {
        layout.padding.push_back(input.byte() % (maxPadding + 1));
    }
    for (size_t d = 0; d < 4; ++d) {
        layout.device.push_back(layout.padding[2 * d] + layout.host[d] + layout.padding[2 * d + 1]);
    }
    const uint8_t fault = input.byte();
    const size_t where = (fault >> 4) % 4;
    switch (fault % 16) {
        case 1:
            layout.device[where] += 1;
            break;
        case 2:
            layout.host[where] += 1;
            break;
        case 3:
            layout.host.pop_back();
            break;
        case 4:
            layout.device.push_back(1);
            break;
        case 5: {
            // Before-padding wraps: before + host + after is the device size modulo 2^64 only.
            const size_t wrap = static_cast<size_t>(input.word()) + 1;
            layout.padding[2 * where] += SIZE_MAX - wrap + 1;
            layout.padding[2 * where + 1] += wrap;
            break;
        }
        case 6:
            layout.padding.pop_back();
            break;
        default:
            break;
    }
    return layout;
}

// Bytes for a tensor of `count` bytes: the fuzzed pattern repeated, or a counter when the input
// has none left.
std::vector<uint8_t> contents(const std::string& pattern, size_t count, uint8_t salt) {
    std::vector<uint8_t> bytes(count);
    for (size_t i = 0; i < count; ++i) {
        bytes[i] = pattern.empty() ? static_cast<uint8_t>(i * 31U + salt)
                                   : static_cast<uint8_t>(pattern[i % pattern.size()] + salt);
    }
    return bytes;
}

std::vector<uint8_t> bytesOf(const BasicTensor& tensor) {
    const auto* first = static_cast<const uint8_t*>(tensor.data);
    return first == nullptr ? std::vector<uint8_t>()
                            : std::vector<uint8_t>(first, first + tensor.byteSize());
}

// A tensor of `shape` whose buffer holds `bytes` one-byte elements of T (fewer than the shape
// asks for when `shortBy` is not 0), filled with `fill`.
template <typename T>
BasicTensor makeTensor(const Shape& shape, const std::vector<uint8_t>& fill, size_t shortBy) {
    BasicTensor tensor;
    size_t count = 0;
    product(shape, count);
    const size_t elements = count >= shortBy ? count - shortBy : 0;
    tensor.allocUninitialized<T>(7, "fuzzed", {elements}, BasicTensor::quant_params_t{});
    tensor.shape = shape;
    if (tensor.data != nullptr && !fill.empty()) {
        std::memcpy(tensor.data, fill.data(), std::min(fill.size(), tensor.byteSize()));
    }
    return tensor;
}

TensorDescriptor descriptorOf(const Layout& layout, double scale, int64_t zeroPoint) {
    TensorDescriptor descriptor;
    descriptor.shape = layout.device;
    descriptor.padding = layout.padding;
    descriptor.quant.axis = -1;
    descriptor.quant.scales = {{scale, zeroPoint}};
    return descriptor;
}

// The layouts that the direct calls can take at all: both shapes of rank 4 and of a size the
// fuzzer can allocate.
bool allocatable(const Layout& layout) {
    size_t hostCount = 0;
    size_t deviceCount = 0;
    return product(layout.host, hostCount) && product(layout.device, deviceCount) &&
           hostCount <= (1U << 20) && deviceCount <= (1U << 20);
}

void checkPad(const Layout& layout, const std::string& pattern, size_t shortBy) {
    if (!allocatable(layout)) {
        return;
    }
    size_t hostCount = 0;
    product(layout.host, hostCount);
    const std::vector<uint8_t> hostBytes = contents(pattern, hostCount, 0);
    const BasicTensor host = makeTensor<uint8_t>(layout.host, hostBytes, shortBy);
    size_t deviceCount = 0;
    product(layout.device, deviceCount);
    // The device buffer starts as garbage: the copy must write every byte.
    BasicTensor device = makeTensor<int8_t>(layout.device, contents({}, deviceCount, 0x5a), 0);
    const TensorDescriptor descriptor = descriptorOf(layout, 1.0, 0);
    const bool valid = consistent(layout) && (shortBy == 0 || hostCount == 0);
    try {
        pad_tensor(host, device, descriptor);
        check(valid, "pad_tensor accepted an inconsistent layout or a short buffer");
        check(bytesOf(device) == QVTest::referencePad(hostBytes, layout.host, layout.padding),
              "pad_tensor differs from the reference");
    } catch (const QV::QVException& error) {
        check(!valid, "pad_tensor refused a consistent layout", error.message);
    }
}

void checkDepad(const Layout& layout, const std::string& pattern, size_t shortBy) {
    if (!allocatable(layout)) {
        return;
    }
    size_t deviceCount = 0;
    product(layout.device, deviceCount);
    const std::vector<uint8_t> deviceBytes = contents(pattern, deviceCount, 0x11);
    const BasicTensor device = makeTensor<int8_t>(layout.device, deviceBytes, shortBy);
    size_t hostCount = 0;
    product(layout.host, hostCount);
    BasicTensor host = makeTensor<uint8_t>(layout.host, contents({}, hostCount, 0xa5), 0);
    const TensorDescriptor descriptor = descriptorOf(layout, 1.0, 0);
    const bool valid = consistent(layout) && (shortBy == 0 || deviceCount == 0);
    try {
        depad_tensor(device, host, descriptor);
        check(valid, "depad_tensor accepted an inconsistent layout or a short buffer");
        check(bytesOf(host) == QVTest::referenceDepad(deviceBytes, layout.host, layout.padding),
              "depad_tensor differs from the reference");
    } catch (const QV::QVException& error) {
        check(!valid, "depad_tensor refused a consistent layout", error.message);
    }
}

struct Slot {
    Layout layout;
    size_t shortBy = 0;
    bool wide = false;
    std::vector<uint8_t> bytes;
};

// Several tensors through `preprocessInputs` (`forInputs`) or `postprocessOutputs`: the tensors
// before the first faulty one are converted, that one and the later ones stay as they were.
void checkConversion(InputReader& input, bool forInputs) {
    const size_t count = 1 + input.byte() % 3;
    const bool missingTensor = input.byte() % 8 == 0;
    std::vector<Slot> slots;
    for (size_t i = 0; i < count; ++i) {
        Slot slot;
        slot.layout = readLayout(input);
        if (!forInputs) {
            // An output's host shape follows from its device shape; only the device shape and the
            // padding can be at fault. Wrapping is left in, for `consistent` to see.
            Layout& layout = slot.layout;
            layout.padding.resize(8, 0);
            layout.host.assign(4, 0);
            if (layout.device.size() == 4) {
                for (size_t d = 0; d < 4; ++d) {
                    layout.host[d] =
                        layout.device[d] - layout.padding[2 * d] - layout.padding[2 * d + 1];
                }
            }
        }
        const uint8_t flags = input.byte();
        slot.shortBy = flags % 8 == 1 ? 1 + flags / 8 : 0;
        // Only inputs are checked for their element width; outputs are made by the back end.
        slot.wide = forInputs && flags % 8 == 2;
        slots.push_back(slot);
    }
    const std::string pattern = input.rest();

    std::vector<TensorDescriptor> descriptors;
    QV::BasicTensorVector tensors;
    for (size_t i = 0; i < count; ++i) {
        Slot& slot = slots[i];
        if (!allocatable(slot.layout)) {
            return;
        }
        const Shape& given = forInputs ? slot.layout.host : slot.layout.device;
        size_t givenCount = 0;
        product(given, givenCount);
        slot.bytes = contents(pattern, givenCount, static_cast<uint8_t>(i));
        descriptors.push_back(
            descriptorOf(slot.layout, 0.25 * static_cast<double>(i + 1), static_cast<int64_t>(i)));
        tensors.push_back(slot.wide ? makeTensor<uint16_t>(given, slot.bytes, slot.shortBy)
                                    : makeTensor<uint8_t>(given, slot.bytes, slot.shortBy));
        if (slot.wide) {
            slot.bytes = bytesOf(tensors.back());
        }
    }
    if (missingTensor) {
        tensors.pop_back();
    }

    size_t firstFault = count;
    for (size_t i = 0; i < count && firstFault == count; ++i) {
        const Slot& slot = slots[i];
        const bool valid = consistent(slot.layout) && (slot.shortBy == 0 || slot.bytes.empty()) &&
                           !slot.wide && !(missingTensor && i == count - 1);
        if (!valid) {
            firstFault = i;
        }
    }

    // A pool as a core's: for inputs it holds a block of stale bytes of each device size, which
    // the padding must overwrite entirely; for outputs it takes the device buffers back.
    AxeleraBufferPool pool(4);
    if (forInputs) {
        // Every layout passed `allocatable` above.
        for (const TensorDescriptor& descriptor : descriptors) {
            BasicTensor stale;
            pool.allocUninitialized<int8_t>(stale, 0, "stale", descriptor.shape, {});
            std::memset(stale.data, 0xA5, stale.byteSize());
            pool.recycle(stale);
        }
    }
    bool refused = false;
    std::string message;
    try {
        if (forInputs) {
            preprocessInputs(tensors, descriptors, count, &pool);
        } else {
            postprocessOutputs(tensors, descriptors, count, &pool);
        }
    } catch (const QV::QVException& error) {
        refused = true;
        message = error.message;
    }
    check(refused == (firstFault != count),
          refused ? "a consistent set of tensors was refused" : "a faulty tensor was accepted",
          message);
    for (size_t i = 0; i < tensors.size(); ++i) {
        const Slot& slot = slots[i];
        const BasicTensor& tensor = tensors[i];
        if (i < firstFault) {
            if (forInputs) {
                check(tensor.name == "preprocessed_tensor" && tensor.id == static_cast<int>(i) &&
                          tensor.shape == slot.layout.device && tensor.element_size == 1,
                      "converted input is not the device tensor");
                check(bytesOf(tensor) ==
                          QVTest::referencePad(slot.bytes, slot.layout.host, slot.layout.padding),
                      "preprocessed bytes differ from the reference");
            } else {
                check(tensor.name == "postprocessed_tensor" && tensor.id == static_cast<int>(i) &&
                          tensor.shape == slot.layout.host && tensor.element_size == 1,
                      "converted output is not the host tensor");
                check(
                    tensor.quant_params.axis == -1 && tensor.quant_params.scales.size() == 1 &&
                        tensor.quant_params.scales[0].scale == 0.25 * static_cast<double>(i + 1) &&
                        tensor.quant_params.scales[0].zero_point == static_cast<int64_t>(i),
                    "converted output does not carry its descriptor's quantisation");
                check(bytesOf(tensor) ==
                          QVTest::referenceDepad(slot.bytes, slot.layout.host, slot.layout.padding),
                      "postprocessed bytes differ from the reference");
            }
        } else {
            check(tensor.name == "fuzzed" &&
                      bytesOf(tensor) ==
                          std::vector<uint8_t>(
                              slot.bytes.begin(),
                              slot.bytes.begin() + static_cast<std::ptrdiff_t>(tensor.byteSize())),
                  "a tensor at or after the failing one was changed");
        }
    }
}

}  // namespace

int tensorPaddingEntry(const uint8_t* data, size_t size) {
    InputReader input(data, size);
    const uint8_t operation = input.byte();
    switch (operation % 4) {
        case 0:
        case 1: {
            const Layout layout = readLayout(input);
            const uint8_t flags = input.byte();
            const size_t shortBy = flags % 4 == 1 ? 1 + flags / 4 : 0;
            const std::string pattern = input.rest();
            if (operation % 4 == 0) {
                checkPad(layout, pattern, shortBy);
            } else {
                checkDepad(layout, pattern, shortBy);
            }
            break;
        }
        case 2:
            checkConversion(input, true);
            break;
        default:
            checkConversion(input, false);
            break;
    }
    return 0;
}

}  // namespace QVFuzz
