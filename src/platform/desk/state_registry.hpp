// Shared values registered with the application for the rest of the run, found by their type.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <typeindex>

namespace quill::platform::desk {

class StateRegistry {
  public:
    // Registers a value of type T. False when one is registered already (the first one stays).
    template <class T>
    bool manage(T value) {
        std::lock_guard lock(mutex_);
        auto [it, inserted] = items_.try_emplace(std::type_index(typeid(T)));
        if (inserted) it->second = std::make_shared<T>(std::move(value));
        return inserted;
    }

    // The registered value, or null. It lives as long as the registry.
    template <class T>
    T* get() const {
        std::lock_guard lock(mutex_);
        auto it = items_.find(std::type_index(typeid(T)));
        return it == items_.end() ? nullptr : static_cast<T*>(it->second.get());
    }

  private:
    mutable std::mutex mutex_;
    std::map<std::type_index, std::shared_ptr<void>> items_;
};

}  // namespace quill::platform::desk
