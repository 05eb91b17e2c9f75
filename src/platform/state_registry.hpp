#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <typeindex>

namespace kestrune {

// The shell's registry of shared application state: at most one value per type for the life of the process.
// Registering a type that is already present keeps the first value and discards the new one.
class StateRegistry {
public:
    template <class T> bool manage(std::shared_ptr<T> value)
    {
        std::lock_guard lock(m_mutex);
        return m_values.try_emplace(std::type_index(typeid(T)), std::move(value)).second;
    }

    template <class T> std::shared_ptr<T> get() const
    {
        std::lock_guard lock(m_mutex);
        auto it = m_values.find(std::type_index(typeid(T)));
        if (it == m_values.end())
            return nullptr;
        return std::static_pointer_cast<T>(it->second);
    }

private:
    mutable std::mutex m_mutex;
    std::map<std::type_index, std::shared_ptr<void>> m_values;
};

} // namespace kestrune
