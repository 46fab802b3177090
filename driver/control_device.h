// The control device "\\.\zalt" that programs open: made by the driver at
// load and gone at unload. The stand-in driver of the control library's
// tests makes the same device.
#pragma once

#include "platform/kernel/kernel_services.h"

// The device with extension_size bytes of extension, and its DOS link.
[[nodiscard]] NTSTATUS create_control_device(DRIVER_OBJECT *driver, ULONG extension_size,
                                             DEVICE_OBJECT **device);
void delete_control_device(DEVICE_OBJECT *device);
