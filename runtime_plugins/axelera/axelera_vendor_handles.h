#pragma once
/// Owners of the runtime library's handles: each releases its handle with `axr_destroy` when it is
/// destroyed or reset, so no path, a throwing one included, leaves a handle behind.

#include "axelera_runtime_library.h"

#include <cstddef>
#include <utility>

/// Owns one handle of type `Handle` (a context or a model instance) made by the library. Moves
/// hand the handle on; copies are refused. The library's release result is ignored, and nothing
/// is released while the binding has no `axr_destroy` (a library never loaded).
///
/// Order: destroying a context releases everything made under it, so an instance goes before its
/// context. Holders declare the context owner before the instance owner (members are destroyed
/// in reverse order) and reset them instance first.
template <class Handle>
class AxeleraHandle {
  public:
    AxeleraHandle() = default;
    /// Takes `handle` (null allowed).
    explicit AxeleraHandle(Handle* handle) noexcept : handle_(handle) {}
    ~AxeleraHandle() { reset(); }
    AxeleraHandle(const AxeleraHandle&) = delete;
    AxeleraHandle& operator=(const AxeleraHandle&) = delete;
    AxeleraHandle(AxeleraHandle&& other) noexcept
        : handle_(std::exchange(other.handle_, nullptr)) {}
    AxeleraHandle& operator=(AxeleraHandle&& other) noexcept {
        if (this != &other) {
            reset(std::exchange(other.handle_, nullptr));
        }
        return *this;
    }

    /// The handle, still owned; null when none is held.
    Handle* get() const noexcept { return handle_; }
    /// Releases the handle held, if any, and takes `handle`.
    void reset(Handle* handle = nullptr) noexcept {
        Handle* const released = std::exchange(handle_, handle);
        if (released != nullptr && AX_lib.axr_destroy != nullptr) {
            AXR_CALL(axr_destroy, released);
        }
    }

    friend bool operator==(const AxeleraHandle& owner, std::nullptr_t) noexcept {
        return owner.handle_ == nullptr;
    }

  private:
    Handle* handle_ = nullptr;
};

/// A library context: the cards listed under it and every model, connection and instance made
/// under it live until it is released.
using AxeleraContextHandle = AxeleraHandle<axrContext>;
/// A model placed on one core; released before the context it was made under.
using AxeleraInstanceHandle = AxeleraHandle<axrModelInstance>;
