#pragma once
// The objects behind the library's opaque handles and the process-wide registry that validates
// every handle a caller passes in.

#include "axruntime.h"
#include "axsim_config.h"
#include "axsim_model_description.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace axsim {

/// Which of the four handle types an object is.
enum class HandleKind { Context, Model, Connection, Instance };

/// The last error text of one context, shared by everything made under it.
class ErrorSlot {
  public:
    /// Replaces the text; thread-safe.
    void set(std::string text);
    /// A copy of the text; thread-safe.
    std::string get() const;

  private:
    mutable std::mutex mutex_;
    std::string text_;  // guarded by mutex_
};

/// Common part of every handle object.
class SimObject {
  public:
    /// `context` is the owning context's handle (null for a context itself).
    SimObject(HandleKind objectKind, const void* owner, std::shared_ptr<ErrorSlot> slot)
        : kind(objectKind), context(owner), lastError(std::move(slot)) {}
    virtual ~SimObject() = default;
    SimObject(const SimObject&) = delete;
    SimObject& operator=(const SimObject&) = delete;

    const HandleKind kind;
    const void* const context;
    const std::shared_ptr<ErrorSlot> lastError;
};

/// A context: its cards, fixed when it is created, and the handles made under it.
class ContextObject final : public SimObject {
  public:
    static constexpr HandleKind handleKind = HandleKind::Context;
    /// Builds the device records of `config`'s cards.
    explicit ContextObject(SimConfig simConfig);

    const SimConfig config;
    /// Never resized after construction, so the records' addresses stay valid for its life.
    std::vector<axrDeviceInfo> devices;
    /// Handles made under this context; guarded by the HandleRegistry mutex.
    std::unordered_set<const void*> children;
};

/// A loaded model file.
class ModelObject final : public SimObject {
  public:
    static constexpr HandleKind handleKind = HandleKind::Model;
    ModelObject(const void* owner, std::shared_ptr<ErrorSlot> slot,
                std::shared_ptr<const ModelSpec> modelSpec)
        : SimObject(handleKind, owner, std::move(slot)), spec(std::move(modelSpec)) {}

    const std::shared_ptr<const ModelSpec> spec;
};

/// A connection to one card of its context.
class ConnectionObject final : public SimObject {
  public:
    static constexpr HandleKind handleKind = HandleKind::Connection;
    ConnectionObject(const void* owner, std::shared_ptr<ErrorSlot> slot, CardSpec cardSpec,
                     double timeScale, double loadScale)
        : SimObject(handleKind, owner, std::move(slot)),
          card(std::move(cardSpec)),
          deviceTimeScale(timeScale),
          loadTimeScale(loadScale) {}

    const CardSpec card;
    const double deviceTimeScale;  ///< of runs, loads and connects
    const double loadTimeScale;    ///< of loads and connects, on top of `deviceTimeScale`
};

/// A model placed on one core: runs are serialised and each lasts the device time.
class InstanceObject final : public SimObject {
  public:
    static constexpr HandleKind handleKind = HandleKind::Instance;
    InstanceObject(const void* owner, std::shared_ptr<ErrorSlot> slot,
                   std::shared_ptr<const ModelSpec> modelSpec, FaultSpec faults,
                   std::int64_t runNanos)
        : SimObject(handleKind, owner, std::move(slot)),
          model(std::move(modelSpec)),
          cardFaults(std::move(faults)),
          deviceTimeNanos(runNanos) {}

    const std::shared_ptr<const ModelSpec> model;
    const FaultSpec cardFaults;
    const std::int64_t deviceTimeNanos;
    /// Held for the whole of a run, device time included: one core runs one thing at a time.
    std::mutex runMutex;
    std::uint64_t runCount = 0;  // guarded by runMutex
    /// Monotonic deadline of the latest successful run; 0 before the first.
    std::int64_t lastDeadline = 0;  // guarded by runMutex
    /// How late the latest run's wait woke up, not yet credited to a later run.
    std::int64_t wakeLateness = 0;  // guarded by runMutex
};

/// Every live handle of the process. Handles are numbers that are never reused, so a stale handle
/// is always recognised; a lookup hands out a shared reference, so an object stays alive for a
/// call in progress even if it is destroyed meanwhile.
class HandleRegistry {
  public:
    /// The process-wide registry.
    static HandleRegistry& instance();

    /// Registers `object`; a context registers alone, anything else as a child of its context.
    /// Returns the handle, or null when the context is no longer registered.
    void* add(const std::shared_ptr<SimObject>& object);

    /// The object behind `handle` when it is live and of type T; null otherwise.
    template <class T>
    std::shared_ptr<T> find(const void* handle) const {
        std::shared_ptr<SimObject> object = findAny(handle);
        if (!object || object->kind != T::handleKind) {
            return nullptr;
        }
        return std::static_pointer_cast<T>(object);
    }

    /// Unregisters `handle` and, for a context, every handle made under it; false when unknown.
    bool remove(const void* handle);

  private:
    std::shared_ptr<SimObject> findAny(const void* handle) const;

    mutable std::mutex mutex_;
    std::unordered_map<const void*, std::shared_ptr<SimObject>> objects_;  // guarded by mutex_
    std::uintptr_t nextHandle_ = 0x1000;                                   // guarded by mutex_
};

}  // namespace axsim
