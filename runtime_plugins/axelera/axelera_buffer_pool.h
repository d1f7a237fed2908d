#pragma once
/// A bounded store of released tensor buffers, so that one core's per-frame device tensors (its
/// device outputs and padded inputs) reuse memory instead of asking the C library for fresh
/// blocks of hundreds of kilobytes every frame.
///
/// Why: a frame allocates a few large blocks and frees them in another order, often on another
/// thread. glibc serves such blocks from the top of an arena and gives the top back to the kernel
/// once two neighbouring blocks are free (its trim threshold follows the largest block seen), so
/// each frame mapped and faulted in its blocks anew: about 240 page faults per 1x80x80x88 output.
///
/// Ownership stays that of the tensor record: a tensor given a buffer here owns it exactly as
/// `BasicTensor::alloc` makes it own one (an array allocation, `external` false, released with
/// array delete), so a tensor that never comes back (a failed frame, a tensor handed on) simply
/// frees its buffer as any other. Only a tensor given to `recycle` loses its buffer to the pool.
/// The pool never holds a buffer that a tensor still refers to.
///
/// Threads: any thread may call any operation; one mutex (`blocksMutex`) guards the held blocks
/// and is held only for the length of a list update (and while `release` frees), never while
/// allocating or calling out, and never together with another lock of the system.

#include "qv_tensor.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <typeinfo>
#include <vector>

class AxeleraBufferPool {
  public:
    /// Blocks held at most: enough for every buffer of three frames in flight on a core with a
    /// few inputs and outputs; beyond that the oldest held block is freed.
    static constexpr size_t kDefaultCapacity = 16;

    /// A pool that holds at most `maxBlocks` released blocks (0 holds none: every buffer is then
    /// allocated and freed as by the tensor itself).
    explicit AxeleraBufferPool(size_t maxBlocks = kDefaultCapacity);
    /// Frees every held block.
    ~AxeleraBufferPool();

    AxeleraBufferPool(const AxeleraBufferPool&) = delete;
    AxeleraBufferPool& operator=(const AxeleraBufferPool&) = delete;

    /// As `tensor.allocUninitialized<T>(...)`: the tensor's old owned buffer is recycled here,
    /// then it gets an owned buffer of `product(shape)` elements of T whose bytes are unset (a
    /// held block of exactly that byte size when there is one). Throws `std::bad_alloc`, or
    /// `std::bad_array_new_length` when the byte count does not fit `size_t`; the tensor is then
    /// left empty.
    template <typename T>
    void allocUninitialized(QV::BasicTensor& tensor, int32_t id, const std::string& name,
                            const std::vector<size_t>& shape,
                            const QV::BasicTensor::quant_params_t& quantParams) {
        allocate(tensor, id, name, shape, quantParams, sizeof(T), typeid(T));
    }

    /// A buffer of `bytes` bytes whose bytes are unset, for a tensor to own as its own array
    /// allocation (released with array delete, or given back through `recycle`): a held block
    /// of exactly that size when there is one, else a new one. Throws `std::bad_alloc`.
    uint8_t* acquire(size_t bytes);

    /// Takes the owned buffer of `tensor` for later reuse and leaves `tensor` without a buffer
    /// (`data` null, every other field as it was). A tensor whose buffer is external, null or
    /// empty is left alone. Never throws; when the pool is full the oldest held block is freed.
    void recycle(QV::BasicTensor& tensor) noexcept;

    /// `recycle` for each tensor of `tensors`, for instance a frame's padded inputs once the
    /// device run that reads them has ended.
    void recycle(QV::BasicTensorVector& tensors) noexcept;

    /// Frees every held block.
    void release() noexcept;

    /// Number of blocks held now.
    size_t heldBlocks() const;

  private:
    struct Block {
        uint8_t* memory = nullptr;
        size_t bytes = 0;
    };

    void allocate(QV::BasicTensor& tensor, int32_t id, const std::string& name,
                  const std::vector<size_t>& shape,
                  const QV::BasicTensor::quant_params_t& quantParams, size_t elementSize,
                  const std::type_info& elementType);
    // A held block of exactly `bytes` bytes, or null.
    uint8_t* take(size_t bytes) noexcept;

    const size_t capacity;
    mutable std::mutex blocksMutex;
    /// `capacity` slots, the first `held` of them the released blocks, oldest first. Sized once,
    /// so that recycling never allocates. Guarded by `blocksMutex`.
    std::vector<Block> blocks;
    /// Guarded by `blocksMutex`.
    size_t held = 0;
};
