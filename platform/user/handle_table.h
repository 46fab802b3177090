// The process's handle table: a HANDLE names one host object until
// CloseHandle. Objects are shared, so a request running on one thread keeps
// its object alive while another thread closes the handle.
#pragma once

#include "platform/user/win32.h"

#include <memory>

namespace platform::user {

class host_object {
public:
    virtual ~host_object() = default;
};

// A new handle for the object (never null nor INVALID_HANDLE_VALUE).
HANDLE insert_handle(std::shared_ptr<host_object> object);

// The object of a live handle, or null.
std::shared_ptr<host_object> lookup_handle(HANDLE handle);

// Removes the handle; false when it is not live.
bool remove_handle(HANDLE handle);

template <typename T>
std::shared_ptr<T> lookup_handle_as(HANDLE handle)
{
    return std::dynamic_pointer_cast<T>(lookup_handle(handle));
}

}  // namespace platform::user
