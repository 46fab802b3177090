// Device handles and device-control requests: a handle opened on "\\.\name"
// names the host kernel's device behind that symbolic link; requests reach
// the driver in the caller's thread with the caller's buffers in place.
#include "platform/kernel/io_manager.h"
#include "platform/user/handle_table.h"
#include "platform/user/service_manager.h"
#include "platform/user/win32.h"

#include <cstring>

namespace kernel = platform::kernel;

namespace {

class device_file : public platform::user::host_object {
public:
    explicit device_file(kernel::device_handle *handle) : handle_(handle) {}
    ~device_file() override { kernel::close_device(handle_); }
    device_file(const device_file &) = delete;
    device_file &operator=(const device_file &) = delete;

    kernel::device_handle *handle() const { return handle_; }

private:
    kernel::device_handle *handle_;
};

bool is_device_name(const char *name)
{
    return std::strncmp(name, "\\\\.\\", 4) == 0 && name[4] != '\0';
}

}  // namespace

// Sharing, disposition and the overlapped flag change nothing for a device
// here: requests always complete before the call returns.
HANDLE CreateFileA(LPCSTR name, DWORD, DWORD, SECURITY_ATTRIBUTES *, DWORD, DWORD, HANDLE)
{
    if (name == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    if (!is_device_name(name)) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return INVALID_HANDLE_VALUE;
    }
    kernel::device_handle *handle = nullptr;
    kernel::ntstatus status = kernel::open_device(name, &handle);
    // The device of a service that an earlier process started appears once
    // this process has its own instance of the driver, which it gets only
    // when it may open the device.
    if (status == kernel::status_object_name_not_found) {
        kernel::ntstatus loaded = platform::user::load_driver_of_device(name);
        status = kernel::nt_success(loaded) ? kernel::open_device(name, &handle) : loaded;
    }
    if (!kernel::nt_success(status)) {
        SetLastError(kernel::win32_error_from_status(status));
        return INVALID_HANDLE_VALUE;
    }
    return platform::user::insert_handle(std::make_shared<device_file>(handle));
}

BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD in_size, LPVOID out,
                     DWORD out_size, LPDWORD bytes_returned, OVERLAPPED *)
{
    auto file = platform::user::lookup_handle_as<device_file>(device);
    if (!file) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    uint32_t count = 0;
    kernel::ntstatus status =
        kernel::device_io_control(file->handle(), code, in, in_size, out, out_size, &count);
    if (!kernel::nt_success(status)) {
        // A failed request delivers no byte count.
        if (bytes_returned != nullptr)
            *bytes_returned = 0;
        SetLastError(kernel::win32_error_from_status(status));
        return FALSE;
    }
    if (bytes_returned != nullptr)
        *bytes_returned = count;
    return TRUE;
}
