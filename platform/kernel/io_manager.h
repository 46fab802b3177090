// The in-process I/O manager: what user-mode stand-ins (service manager,
// CreateFileA, DeviceIoControl, CloseHandle) call to reach a driver module
// that lives in the same process.
//
// A program that uses this links the kernel layer whole, with its symbols
// exported, so that a driver module's imports resolve against it: link the
// CMake target `zalt_kernel_host` (not the bare static library).
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace platform::kernel {

using ntstatus = int32_t;

// Statuses the I/O manager reports (the driver may return others).
constexpr ntstatus status_success = 0;
constexpr ntstatus status_unsuccessful = (ntstatus)0xC0000001;
constexpr ntstatus status_not_implemented = (ntstatus)0xC0000002;
constexpr ntstatus status_invalid_parameter = (ntstatus)0xC000000D;
constexpr ntstatus status_invalid_device_request = (ntstatus)0xC0000010;
constexpr ntstatus status_access_denied = (ntstatus)0xC0000022;
constexpr ntstatus status_object_name_not_found = (ntstatus)0xC0000034;
constexpr ntstatus status_object_name_collision = (ntstatus)0xC0000035;
constexpr ntstatus status_invalid_image_format = (ntstatus)0xC000007B;
constexpr ntstatus status_insufficient_resources = (ntstatus)0xC000009A;
constexpr ntstatus status_image_already_loaded = (ntstatus)0xC000010E;
constexpr ntstatus status_device_busy = (ntstatus)0xC00000AE;

constexpr bool nt_success(ntstatus s) { return s >= 0; }

// The Win32 error number a user-mode call reports for a status
// (access denied 5, file not found 2, invalid function 1, ...).
uint32_t win32_error_from_status(ntstatus status);

struct loaded_driver;

// Loads a driver module (a 32-bit shared object such as "zalt.sys") from
// `path` and runs its entry with a fresh driver object. `service_name` names
// the driver object ("\Driver\<name>"). On failure nothing stays loaded:
// status_object_name_not_found (no such file), status_invalid_image_format
// (not a loadable module or no "DriverEntry"), status_image_already_loaded
// (this module is already loaded in the process), or the entry's own status.
[[nodiscard]] ntstatus load_driver(const char *path, const char *service_name,
                                   loaded_driver **out);

// Calls the driver's unload routine, then unloads the module and frees
// `driver`. Handles still open on its devices stay valid to close; requests
// on them fail with status_invalid_device_request. A driver without an
// unload routine cannot be stopped: status_invalid_device_request, and it
// stays loaded.
ntstatus unload_driver(loaded_driver *driver);

struct device_handle;

// Opens a device by its user-mode name ("\\.\zalt" resolves the symbolic link
// "\DosDevices\zalt"). The caller's credentials (effective uid) are checked
// against the device's security descriptor: a descriptor granting only the
// local system and administrators admits root only; anyone else gets
// status_access_denied. An unknown name gives status_object_name_not_found.
// The driver's create routine runs in the caller's thread.
[[nodiscard]] ntstatus open_device(const char *user_name, device_handle **out);

// A device a driver's symbolic link names, with its security descriptor:
// what a process needs to know to decide, before the driver is loaded into
// it, whether it may open the device.
struct published_device {
    std::string link;   // "zalt" for "\\.\zalt", lower case
    std::string sddl;
};
std::vector<published_device> published_devices(const loaded_driver *driver);
// The link a user-mode device name opens, or empty.
std::string device_link(const char *user_name);
// Whether the calling process passes a device's security descriptor.
bool may_open(const std::string &sddl);

// A device-control request, dispatched to the device's fast-I/O device-control
// routine in the caller's thread with the caller's buffers in place. On
// success *bytes_returned is the request's byte count. A request the routine
// declines falls back to the IRP path: without a device-control routine it
// fails with status_invalid_device_request and *bytes_returned is untouched.
[[nodiscard]] ntstatus device_io_control(device_handle *handle, uint32_t code,
                                         void *in, uint32_t in_len,
                                         void *out, uint32_t out_len,
                                         uint32_t *bytes_returned);

// Runs the driver's cleanup and close routines and frees the handle.
void close_device(device_handle *handle);

}  // namespace platform::kernel
