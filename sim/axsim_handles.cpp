// The objects behind the library's handles and their registry.
#include "axsim_handles.h"

#include <cstring>

namespace axsim {

void ErrorSlot::set(std::string text) {
    std::lock_guard lock(mutex_);
    text_ = std::move(text);
}

std::string ErrorSlot::get() const {
    std::lock_guard lock(mutex_);
    // The copy is made while the lock is held, so a later set() from another thread cannot change
    // the text the caller is reading.
    return text_;
}

ContextObject::ContextObject(SimConfig simConfig)
    : SimObject(handleKind, nullptr, std::make_shared<ErrorSlot>()), config(std::move(simConfig)) {
    // Sizes come from the member config, because the parameter simConfig has already been moved
    // from.
    devices.resize(config.cards.size());
    for (std::size_t index = 0; index < devices.size(); ++index) {
        axrDeviceInfo& record = devices[index];
        // Clears the reserved bytes and whatever follows each terminator, so callers see zeros
        // there.
        std::memset(&record, 0, sizeof record);
        const CardSpec& card = config.cards[index];
        // Lengths were checked against the fields when the configuration was read.
        std::memcpy(record.name, card.name.c_str(), card.name.size() + 1);
        std::memcpy(record.sdkVersion, card.sdkVersion.c_str(), card.sdkVersion.size() + 1);
    }
}

HandleRegistry& HandleRegistry::instance() {
    static HandleRegistry registry;
    return registry;
}

void* HandleRegistry::add(const std::shared_ptr<SimObject>& object) {
    std::lock_guard lock(mutex_);
    // Spaced like aligned addresses; callers only compare and pass them back.
    void* handle = reinterpret_cast<void*>(nextHandle_);
    // The parent is checked under the same lock that remove() takes, so an object cannot slip in
    // under a context that is being destroyed, where no later context removal would release it.
    if (object->kind != HandleKind::Context) {
        auto parent = objects_.find(object->context);
        if (parent == objects_.end() || parent->second->kind != HandleKind::Context) {
            return nullptr;
        }
        static_cast<ContextObject&>(*parent->second).children.insert(handle);
    }
    // Advanced only on success, so a refused object uses up no number. The first handle is 0x1000,
    // the next 0x1010.
    nextHandle_ += 0x10;
    objects_.emplace(handle, object);
    return handle;
}

std::shared_ptr<SimObject> HandleRegistry::findAny(const void* handle) const {
    std::lock_guard lock(mutex_);
    auto found = objects_.find(handle);
    // The shared pointer is copied under the lock, which keeps the object alive for the caller
    // even if remove() runs right afterwards.
    return found == objects_.end() ? nullptr : found->second;
}

bool HandleRegistry::remove(const void* handle) {
    // Objects are released after the lock is dropped, so no destructor runs under it.
    std::vector<std::shared_ptr<SimObject>> released;
    {
        std::lock_guard lock(mutex_);
        auto found = objects_.find(handle);
        if (found == objects_.end()) {
            return false;
        }
        // Taken out of the map before the erase, which destroys the entry and would otherwise drop
        // the registry's reference here.
        std::shared_ptr<SimObject> object = std::move(found->second);
        objects_.erase(found);
        if (object->kind == HandleKind::Context) {
            for (const void* child : static_cast<ContextObject&>(*object).children) {
                auto entry = objects_.find(child);
                if (entry != objects_.end()) {
                    released.push_back(std::move(entry->second));
                    objects_.erase(entry);
                }
            }
            // A call in progress may still hold the context, so its set must not go on listing
            // handles that are gone.
            static_cast<ContextObject&>(*object).children.clear();
        } else {
            // Keeps the context's set in step with the map; otherwise it would grow with each
            // object made and destroyed under a long-lived context.
            auto parent = objects_.find(object->context);
            if (parent != objects_.end()) {
                static_cast<ContextObject&>(*parent->second).children.erase(handle);
            }
        }
        // Left in the local variable, this reference would be dropped at the end of the block
        // before the mutex is unlocked, because locals are destroyed in reverse order of
        // declaration.
        released.push_back(std::move(object));
    }
    return true;
}

}  // namespace axsim
