// Handle values are multiples of 4 counting up from 4, not reused, so a stale
// handle never names a newer object.
#include "platform/user/handle_table.h"

#include <map>
#include <mutex>

namespace platform::user {

namespace {

std::mutex table_lock;
// Never destroyed: objects still open at exit must not be closed while the
// process tears down the services they would call.
auto &table = *new std::map<uintptr_t, std::shared_ptr<host_object>>;
uintptr_t next_value = 4;

}  // namespace

HANDLE insert_handle(std::shared_ptr<host_object> object)
{
    std::lock_guard<std::mutex> guard(table_lock);
    uintptr_t value = next_value;
    next_value += 4;
    table.emplace(value, std::move(object));
    return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<host_object> lookup_handle(HANDLE handle)
{
    std::lock_guard<std::mutex> guard(table_lock);
    auto it = table.find(reinterpret_cast<uintptr_t>(handle));
    return it == table.end() ? nullptr : it->second;
}

bool remove_handle(HANDLE handle)
{
    std::shared_ptr<host_object> object;
    {
        std::lock_guard<std::mutex> guard(table_lock);
        auto it = table.find(reinterpret_cast<uintptr_t>(handle));
        if (it == table.end())
            return false;
        object = std::move(it->second);
        table.erase(it);
    }
    // The object goes (outside the lock) once no request holds it.
    return true;
}

}  // namespace platform::user

BOOL CloseHandle(HANDLE handle)
{
    if (!platform::user::remove_handle(handle)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}
