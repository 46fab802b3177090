/*
 * Makes the driver's named control device together with the DOS link that programs open it by, and
 * removes both. The device comes first and the link second, and removal goes the other way, so the
 * link does not outlive the device it names. A failed link takes the device away again, so the
 * caller gets both or neither.
 */
#include "driver/control_device.h"

namespace {

const wchar_t device_name[] = L"\\Device\\zalt";
const wchar_t link_name[] = L"\\DosDevices\\zalt";
// Only the system and administrators open the device.
const wchar_t device_sddl[] = L"D:P(A;;GA;;;SY)(A;;GA;;;BA)";
const GUID device_class = {0xC87B189A, 0xB648, 0x4B80,
                           {0xB4, 0xB6, 0x26, 0x9E, 0x73, 0xB2, 0x56, 0x4C}};

}  // namespace

NTSTATUS create_control_device(DRIVER_OBJECT *driver, ULONG extension_size,
                               DEVICE_OBJECT **device)
{
    UNICODE_STRING name, link, sddl;
    RtlInitUnicodeString(&name, device_name);
    RtlInitUnicodeString(&link, link_name);
    RtlInitUnicodeString(&sddl, device_sddl);
    *device = nullptr;
    // FILE_DEVICE_SECURE_OPEN applies the descriptor also to opens of names below the device.
    NTSTATUS status = IoCreateDeviceSecure(driver, extension_size, &name, FILE_DEVICE_UNKNOWN,
                                           FILE_DEVICE_SECURE_OPEN, 0, &sddl, &device_class,
                                           device);
    if (!NT_SUCCESS(status))
        return status;
    status = IoCreateSymbolicLink(&link, &name);
    if (!NT_SUCCESS(status)) {
        IoDeleteDevice(*device);
        *device = nullptr;
    }
    return status;
}

void delete_control_device(DEVICE_OBJECT *device)
{
    UNICODE_STRING link;
    RtlInitUnicodeString(&link, link_name);
    IoDeleteSymbolicLink(&link);
    IoDeleteDevice(device);
}
