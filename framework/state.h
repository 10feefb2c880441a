#pragma once
// Managed state by type: the application owns one object per type for its whole life;
// command bodies and threads borrow it by type.
#include <any>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>

namespace fw {

class StateRegistry {
public:
    // Registers a state. Returns false (and keeps the first) when one of that type exists.
    template <class T, class... Args>
    bool manage(Args&&... args) {
        std::lock_guard lock(mutex_);
        auto key = std::type_index(typeid(T));
        if (states_.contains(key)) return false;
        states_.emplace(key, std::static_pointer_cast<void>(std::make_shared<T>(std::forward<Args>(args)...)));
        return true;
    }

    // The state of type T, or nullptr when none is registered.
    template <class T>
    std::shared_ptr<T> state() const {
        std::lock_guard lock(mutex_);
        auto it = states_.find(std::type_index(typeid(T)));
        if (it == states_.end()) return nullptr;
        return std::static_pointer_cast<T>(it->second);
    }

    template <class T>
    bool has() const {
        std::lock_guard lock(mutex_);
        return states_.contains(std::type_index(typeid(T)));
    }

private:
    mutable std::mutex mutex_;
    std::map<std::type_index, std::shared_ptr<void>> states_;
};

}  // namespace fw
