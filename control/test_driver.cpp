// A stand-in for the zalt driver in the control library's tests: it creates
// the control device as the real driver does and hands every request to the
// test program, which decides the answer.
#include "driver/control_device.h"
#include "platform/kernel/kernel_services.h"

extern "C" {
// Defined by the test program. Returns whether the request completed; fills
// the status block.
BOOLEAN test_driver_request(ULONG code, void *in, ULONG in_length, void *out, ULONG out_length,
                            IO_STATUS_BLOCK *status);
NTSTATUS test_driver_entry_status(void);
}

namespace {

FAST_IO_DISPATCH fast_io;

BOOLEAN fast_io_device_control(FILE_OBJECT *, BOOLEAN, void *in, ULONG in_length, void *out,
                               ULONG out_length, ULONG code, IO_STATUS_BLOCK *status,
                               DEVICE_OBJECT *)
{
    return test_driver_request(code, in, in_length, out, out_length, status);
}

NTSTATUS complete(DEVICE_OBJECT *, IRP *irp)
{
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

void unload(DRIVER_OBJECT *driver)
{
    delete_control_device(driver->DeviceObject);
}

}  // namespace

extern "C" NTSTATUS DriverEntry(DRIVER_OBJECT *driver, UNICODE_STRING *)
{
    NTSTATUS status = test_driver_entry_status();
    if (!NT_SUCCESS(status))
        return status;
    DEVICE_OBJECT *device = nullptr;
    status = create_control_device(driver, 16, &device);
    if (!NT_SUCCESS(status))
        return status;
    driver->MajorFunction[IRP_MJ_CREATE] = complete;
    driver->MajorFunction[IRP_MJ_CLOSE] = complete;
    driver->MajorFunction[IRP_MJ_CLEANUP] = complete;
    fast_io.SizeOfFastIoDispatch = sizeof fast_io;
    fast_io.FastIoDeviceControl = fast_io_device_control;
    driver->FastIoDispatch = &fast_io;
    driver->DriverUnload = unload;
    return STATUS_SUCCESS;
}
