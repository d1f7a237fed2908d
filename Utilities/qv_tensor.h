#pragma once
/// The tensor record exchanged with the host, its element types and quantisation parameters.
///
/// Host and plug-in hand these records to each other by reference and by move across the plug-in
/// boundary, so the field order and widths are fixed: hosts are compiled against this definition.

#include "qv_export.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <typeinfo>
#include <variant>
#include <vector>

namespace QV {

/// Element types of tensors; the values are part of the host interface.
enum class QVType : int32_t {
    Float32 = 0,
    UInt8 = 1,
    Int8 = 2,
    UInt16 = 3,
    Int16 = 4,
    Int32 = 5,
    Int64 = 6,
    Float64 = 7,
    UInt32 = 8,
    UInt64 = 9,
};

/// The C type name of an element type ("float32_t", "uint8_t", ...); "void" for any other value.
/// Never fails.
QV_EXPORT const char* Type2CTypeString(QVType type) noexcept;

/// Size of a tensor buffer: `elements` is the product of the shape's entries (1 for an empty
/// shape), `bytes` that many elements of the given size.
struct TensorBufferSize {
    size_t elements = 0;
    size_t bytes = 0;
};

/// The buffer size of a tensor of `shape` with elements of `elementSize` bytes. Throws
/// `std::bad_array_new_length` when either count does not fit in `size_t` (a wrapped count would
/// give a buffer smaller than the tensor claims).
QV_EXPORT TensorBufferSize tensorBufferSize(const std::vector<size_t>& shape, size_t elementSize);

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
/// Deleter of buffers that came from an aligned C allocation. The owner keeps the deleter (and
/// with it the virtual table) beside the pointer, so a buffer is always returned through the
/// `_free` of the side that allocated it.
class QV_EXPORT _AlignedDeleter {
  public:
    /// Returns `memory` to the C library with `free`.
    virtual void _free(void* memory) const { std::free(memory); }

    /// Releases `memory` through the virtual `_free` unless it is null.
    void operator()(uint8_t* memory) const {
        if (memory != nullptr) {
            _free(memory);
        }
    }
    /// As above, for owners that keep the block as an untyped pointer.
    void operator()(void* memory) const {
        if (memory != nullptr) {
            _free(memory);
        }
    }
};
#pragma GCC diagnostic pop

/// One tensor: shape, element type, quantisation parameters and an element buffer that the tensor
/// either owns (`external` false, released with array delete) or merely refers to.
class QV_EXPORT BasicTensor {
  public:
    /// Quantisation parameters: a real value is `scale` x (code - `zero_point`).
    struct quant_params_t {
        /// One set of parameters.
        struct scale_t {
            double scale = 1.0;
            int64_t zero_point = 0;
        };
        /// The axis the sets run along; -1: one set for the whole tensor.
        int32_t axis = -1;
        /// The sets, by default exactly one {1.0, 0}.
        std::vector<scale_t> scales{scale_t{}};
    };

    /// Never used by the plug-in; carried along by moves and destroyed with the tensor.
    using storage_t =
        std::variant<std::monostate, std::string, std::vector<uint8_t>, std::vector<int8_t>,
                     std::vector<uint16_t>, std::vector<int16_t>, std::vector<uint32_t>,
                     std::vector<int32_t>, std::vector<uint64_t>, std::vector<int64_t>,
                     std::vector<float>, std::vector<double>>;

    /// Identifier; -1 when empty. Tensors the back end creates are numbered in model order.
    int32_t id = -1;
    /// Tensor name.
    std::string name;
    /// Dimension sizes.
    std::vector<size_t> shape;
    /// Quantisation parameters; they travel with the tensor, nothing computes with them here.
    quant_params_t quant_params;
    /// The element buffer of `element_count` x `element_size` bytes; null when empty.
    void* data = nullptr;
    /// True: `data` belongs to someone else and is never released by the tensor.
    bool external = false;
    /// Number of elements.
    size_t element_count = 0;
    /// Bytes per element.
    size_t element_size = 0;
    /// Identity of the element type; null when empty.
    const std::type_info* element_type = nullptr;
    /// See `storage_t`.
    storage_t storage;

    /// The empty tensor.
    BasicTensor() = default;
    /// Releases the owned buffer; never throws.
    ~BasicTensor() { releaseBuffer(); }

    /// Takes over every field of `other`, which is left with id -1 and no buffer, name, shape or
    /// scales (its `storage` moved from).
    BasicTensor(BasicTensor&& other) noexcept { takeOver(other); }
    /// Releases this tensor's buffer (as `dealloc`), then takes over every field of `other`.
    BasicTensor& operator=(BasicTensor&& other) noexcept {
        if (this != &other) {
            dealloc();
            takeOver(other);
        }
        return *this;
    }

    // Tensors are moved between stages, never copied.
    BasicTensor(const BasicTensor&) = delete;
    BasicTensor& operator=(const BasicTensor&) = delete;

    /// Gives the tensor a new owned, zero-filled buffer of `product(shape)` elements of type T
    /// (one element for an empty shape). The arguments may refer to this tensor's own fields.
    /// Throws `std::bad_alloc` when memory runs out and `std::bad_array_new_length` when the byte
    /// count does not fit in `size_t`; the tensor is then left empty.
    template <typename T>
    void alloc(int32_t newId, const std::string& newName, const std::vector<size_t>& newShape,
               const quant_params_t& newQuantParams) {
        allocate(newId, newName, newShape, newQuantParams, sizeof(T), typeid(T), true);
    }

    /// As `alloc`, but leaves the buffer's bytes unset: for callers that overwrite every byte.
    template <typename T>
    void allocUninitialized(int32_t newId, const std::string& newName,
                            const std::vector<size_t>& newShape,
                            const quant_params_t& newQuantParams) {
        allocate(newId, newName, newShape, newQuantParams, sizeof(T), typeid(T), false);
    }

    /// Releases the owned buffer (an external one is left alone) and returns to the empty state;
    /// `storage` is untouched.
    void dealloc() noexcept;

    /// Number of bytes the buffer holds: `element_count` x `element_size`.
    size_t byteSize() const noexcept { return element_count * element_size; }

  private:
    void allocate(int32_t newId, const std::string& newName, const std::vector<size_t>& newShape,
                  const quant_params_t& newQuantParams, size_t elementSize,
                  const std::type_info& elementType, bool zeroFill);
    void releaseBuffer() noexcept;
    void takeOver(BasicTensor& other) noexcept;
};

using BasicTensorVector = std::vector<BasicTensor>;

// Hosts are built against this exact layout (x86-64, libstdc++).
static_assert(sizeof(QVType) == 4);
static_assert(sizeof(_AlignedDeleter) == sizeof(void*), "only the virtual table pointer");
static_assert(sizeof(BasicTensor::quant_params_t::scale_t) == 16);
static_assert(offsetof(BasicTensor::quant_params_t::scale_t, scale) == 0);
static_assert(offsetof(BasicTensor::quant_params_t::scale_t, zero_point) == 8);
static_assert(sizeof(BasicTensor::quant_params_t) == 32);
static_assert(sizeof(BasicTensor::storage_t) == 40);
static_assert(sizeof(BasicTensor) == 176);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(offsetof(BasicTensor, id) == 0);
static_assert(offsetof(BasicTensor, name) == 8);
static_assert(offsetof(BasicTensor, shape) == 40);
static_assert(offsetof(BasicTensor, quant_params) == 64);
static_assert(offsetof(BasicTensor, data) == 96);
static_assert(offsetof(BasicTensor, external) == 104);
static_assert(offsetof(BasicTensor, element_count) == 112);
static_assert(offsetof(BasicTensor, element_size) == 120);
static_assert(offsetof(BasicTensor, element_type) == 128);
static_assert(offsetof(BasicTensor, storage) == 136);
static_assert(offsetof(BasicTensor::quant_params_t, axis) == 0);
static_assert(offsetof(BasicTensor::quant_params_t, scales) == 8);
#pragma GCC diagnostic pop

}  // namespace QV
