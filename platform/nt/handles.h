// Per-machine handle table: kernel handles name objects owned by the table until closed.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "platform/nt/ntdef.h"

namespace platform {

// Anything a handle can name (an open key, an open file, a thread object reference).
struct HandleObject {
    virtual ~HandleObject() = default;
};

class HandleTable {
public:
    HANDLE Insert(std::unique_ptr<HandleObject> object) {
        const std::uintptr_t value = nextValue_;
        nextValue_ += 4;  // handles are multiples of four, never zero
        objects_.emplace(value, std::move(object));
        return reinterpret_cast<HANDLE>(value);
    }

    template <class T>
    T* Lookup(HANDLE handle) const {
        auto it = objects_.find(reinterpret_cast<std::uintptr_t>(handle));
        if (it == objects_.end()) return nullptr;
        return dynamic_cast<T*>(it->second.get());
    }

    NTSTATUS Close(HANDLE handle) {
        auto it = objects_.find(reinterpret_cast<std::uintptr_t>(handle));
        if (it == objects_.end()) return STATUS_INVALID_HANDLE;
        objects_.erase(it);
        return STATUS_SUCCESS;
    }

    std::size_t OpenCount() const { return objects_.size(); }

private:
    std::uintptr_t nextValue_ = 4;
    std::map<std::uintptr_t, std::unique_ptr<HandleObject>> objects_;
};

}  // namespace platform
