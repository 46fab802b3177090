// The driver's shell: entry and unload, the control device, create/close/
// cleanup, debug printing, and the request dispatcher with the load state.
#include "driver/zalt.h"

#include "driver/control_device.h"

#include <string.h>

struct zalt_devext *zalt_devext;

namespace {

DEVICE_OBJECT *zalt_devobj;
const bool debug_output = true;   // on from the start, never turned off

// 0 empty, 1 image loaded, 2 hypervisor running.
int zalt_state;
// Requests that change the load state or enter the core's control paths
// hold this for their whole run: they never interleave.
KEVENT request_lock;
// ZALTEXECUTE calls inside the core, and an event set while there are none.
volatile int32_t runs;
KEVENT no_runs;
bool hold_done;

// request_lock is a synchronization event that starts signalled: a wait takes it, and each set
// lets one waiter in. It has no owner, so a handler that called this while its own request holds
// the lock would wait for itself.
void lock_requests() { KeWaitForSingleObject(&request_lock, Executive, KernelMode, 0, nullptr); }
void unlock_requests() { KeSetEvent(&request_lock, 0, 0); }

enum binding { bind_none, bind_first, bind_cpu0 };

struct request;
typedef int (*handler_fn)(const request *r, void *in, uint32_t in_len, void *out, uint32_t out_len);

// A row of the dispatch table. zalt_state must lie between state_min and state_max, both included,
// so 1, 1 admits a request only while an image is loaded and the hypervisor is not running.
struct request {
    uint32_t code;
    const char *name;
    int state_min, state_max;
    uint32_t in_min;        // 0: no input record checked
    uint32_t out_min;       // 0: no output record checked
    binding cpu;
    bool caller_memory;     // runs under the plain exception handler
    bool serialised;
    handler_fn handler;
};

int do_unload(const request *, void *, uint32_t, void *, uint32_t) { return zalt_unload(); }
int do_init(const request *, void *, uint32_t, void *, uint32_t) { return zalt_init(); }
int do_shutdown(const request *, void *, uint32_t, void *, uint32_t) { return zalt_shutdown(); }

int do_reset(const request *, void *, uint32_t, void *, uint32_t)
{
    // Leaving VMX operation and faulting with an empty interrupt table
    // resets the machine; the host's reset primitive does all of it.
    HalResetMachine();
}

int do_version(const request *, void *, uint32_t, void *out, uint32_t)
{
    auto *v = static_cast<zalt_version_desc *>(out);
    v->zvd_driver_version_major = 0;
    v->zvd_driver_version_minor = 0;
    memset(v->zvd_driver_version_tag, 0, sizeof v->zvd_driver_version_tag);
    strncpy(v->zvd_driver_version_tag, "preview", sizeof v->zvd_driver_version_tag);
    return 0;
}

int do_load(const request *, void *in, uint32_t, void *, uint32_t)
{
    return zalt_load(static_cast<zalt_load_desc *>(in));
}

// The table's in_min of 1 guarantees at least one byte. Each byte goes to the core as its own
// keypress, in buffer order.
int do_keys(const request *, void *in, uint32_t in_len, void *, uint32_t)
{
    const uint8_t *keys = static_cast<const uint8_t *>(in);
    for (uint32_t i = 0; i < in_len; ++i)
        zalt_bound.handle_keypress(keys[i]);
    return 0;
}

// The length needs no test here or in the record handlers below, because admissible has already
// refused a buffer shorter than the record. The value the core returns becomes the request's
// result unchanged.
int do_hypercall(const request *, void *in, uint32_t, void *, uint32_t)
{
    return zalt_bound.do_hypercall(static_cast<zalt_hypercall_desc *>(in));
}

int do_memop(const request *, void *in, uint32_t, void *, uint32_t)
{
    return zalt_bound.do_memop(static_cast<zalt_memop_desc *>(in));
}

int do_hvmop(const request *, void *in, uint32_t, void *, uint32_t)
{
    return zalt_bound.do_hvmop(static_cast<zalt_hvmop_desc *>(in));
}

int do_domctl(const request *, void *in, uint32_t, void *, uint32_t)
{
    return zalt_bound.do_domctl(static_cast<zalt_domctl_desc *>(in));
}

int do_mmapbatch(const request *, void *in, uint32_t, void *, uint32_t)
{
    return zalt_mmapbatch(static_cast<zalt_mmapbatch_desc *>(in));
}

int do_munmap(const request *, void *in, uint32_t, void *, uint32_t)
{
    return zalt_munmap(static_cast<zalt_munmap_desc *>(in));
}

int do_vmappings(const request *, void *in, uint32_t, void *, uint32_t)
{
    return zalt_create_vmappings(static_cast<zalt_vmappings_desc *>(in));
}

struct run_call {
    int result;
};

void run_guest(void *p)
{
    static_cast<run_call *>(p)->result = zalt_bound.run_vm(&zalt_devext->vm_info);
}

// ZALTEXECUTE holds no lock while in the core; it is counted instead, so
// that shutdown can wait for it.
int do_execute(const request *, void *, uint32_t, void *, uint32_t)
{
    // The delay belongs to the first run after the driver loads: zalt_driver_load clears
    // hold_done, a new ZALTLOAD does not. Runs that arrive before it is set wait too.
    // KeDelayExecutionThread takes a positive value as an absolute time and a negative one as an
    // interval.
    if (!hold_done) {
        LARGE_INTEGER until;
        until.QuadPart = zalt_hold_until;
        KeDelayExecutionThread(KernelMode, 0, &until);
        hold_done = true;
    }
    run_call call{-1};
    // The CPU is chosen here and not in the table, because binding has no value for
    // zalt_guest_cpu. The unbind below has to follow whether or not the call into the core
    // succeeded.
    zalt_bind_to_cpu(zalt_guest_cpu);
    if (!zalt_call_core(run_guest, &call))
        call.result = -1;
    zalt_unbind_cpu();
    return call.result;
}

// A request that changes zalt_state must have serialised set, since zalt_ioctl writes the state
// relying on the lock already being held. find_request takes the first row with a matching code.
const request requests[] = {
    {ZALTUNLOAD, "ZALTUNLOAD", 1, 2, 0, 0, bind_none, false, true, do_unload},
    {ZALTINIT, "ZALTINIT", 1, 1, 0, 0, bind_none, false, true, do_init},
    {ZALTSHUTDOWN, "ZALTSHUTDOWN", 2, 2, 0, 0, bind_none, false, true, do_shutdown},
    {ZALTRESET, "ZALTRESET", 0, 2, 0, 0, bind_cpu0, false, false, do_reset},
    {ZALTEXECUTE, "ZALTEXECUTE", 2, 2, 0, 0, bind_none, false, false, do_execute},
    {ZALTVERSION, "ZALTVERSION", 0, 2, 0, sizeof(zalt_version_desc), bind_none, true, false,
     do_version},
    // The load record is read whole: it must be there.
    {ZALTLOAD, "ZALTLOAD", 0, 0, sizeof(zalt_load_desc), 0, bind_none, true, true, do_load},
    {ZALTKEYHANDLER, "ZALTKEYHANDLER", 2, 2, 1, 0, bind_first, true, true, do_keys},
    {ZALTHYPERCALL, "ZALTHYPERCALL", 2, 2, sizeof(zalt_hypercall_desc), 0, bind_first, true, true,
     do_hypercall},
    {ZALTMEMOP, "ZALTMEMOP", 2, 2, sizeof(zalt_memop_desc), 0, bind_first, true, true, do_memop},
    {ZALTHVMOP, "ZALTHVMOP", 2, 2, sizeof(zalt_hvmop_desc), 0, bind_first, true, true, do_hvmop},
    {ZALTDOMCTL, "ZALTDOMCTL", 2, 2, sizeof(zalt_domctl_desc), 0, bind_first, true, true,
     do_domctl},
    {ZALTMMAPBATCH, "ZALTMMAPBATCH", 2, 2, sizeof(zalt_mmapbatch_desc), 0, bind_first, true, true,
     do_mmapbatch},
    {ZALTMUNMAP, "ZALTMUNMAP", 2, 2, sizeof(zalt_munmap_desc), 0, bind_first, true, true,
     do_munmap},
    {ZALTVMAPPINGS, "ZALTVMAPPINGS", 2, 2, sizeof(zalt_vmappings_desc), 0, bind_first, true, true,
     do_vmappings},
};

const request *find_request(uint32_t code)
{
    for (const request &r : requests)
        if (r.code == code)
            return &r;
    return nullptr;
}

struct handler_call {
    const request *r;
    void *in;
    uint32_t in_len;
    void *out;
    uint32_t out_len;
    int result;
};

void call_handler(void *p)
{
    auto *c = static_cast<handler_call *>(p);
    c->result = c->r->handler(c->r, c->in, c->in_len, c->out, c->out_len);
}

// Accepts each exception whatever its code, so KeTryExcept hands it to zalt_ioctl, which reports
// it in Status.
long take_exception(NTSTATUS, EXCEPTION_POINTERS *, void *)
{
    return EXCEPTION_EXECUTE_HANDLER;
}

// The state check and the record check; false refuses the request.
bool admissible(const request *r, void *in, uint32_t in_len, void *out, uint32_t out_len)
{
    if (zalt_state < r->state_min || zalt_state > r->state_max) {
        zalt_warn("zalt: zalt_ioctl(%s) invalid sequence\n", r->name);
        return false;
    }
    if (r->in_min && (!in || in_len < r->in_min)) {
        zalt_warn("zalt: zalt_ioctl(%s) input arguments\n", r->name);
        return false;
    }
    if (r->out_min && (!out || out_len < r->out_min)) {
        zalt_warn("zalt: zalt_ioctl(%s) output arguments\n", r->name);
        return false;
    }
    return true;
}

BOOLEAN zalt_ioctl(FILE_OBJECT *file, BOOLEAN wait, void *in, ULONG in_len, void *out,
                   ULONG out_len, ULONG code, IO_STATUS_BLOCK *status, DEVICE_OBJECT *device)
{
    (void)file;
    (void)wait;
    (void)device;
    memset(status, 0, sizeof *status);
    int result = 22;
    BOOLEAN completed = 1;

    const request *r = find_request(code);
    if (!r) {
        zalt_warn("zalt: zalt_ioctl(%lx) not implemented\n", (unsigned long)code);
        status->Status = STATUS_NOT_IMPLEMENTED;
        status->Information = 22;
        return 0;
    }
    // Taken before admissible reads zalt_state, so the state cannot change between the check and a
    // serialised handler. The refusal path below must release the lock under this same condition.
    if (r->serialised || r->code == ZALTEXECUTE)
        lock_requests();
    if (!admissible(r, in, in_len, out, out_len)) {
        if (r->serialised || r->code == ZALTEXECUTE)
            unlock_requests();
        status->Status = STATUS_UNSUCCESSFUL;
        status->Information = 22;
        return 0;
    }
    if (r->code == ZALTEXECUTE) {
        if (__atomic_fetch_add(&runs, 1, __ATOMIC_ACQ_REL) == 0)
            KeResetEvent(&no_runs);
        // Released only after the count is raised, so a request that gets the lock next finds this
        // run in runs for as long as it lasts. Keeping the lock would shut out ZALTSHUTDOWN until
        // the guest run returned.
        unlock_requests();
    }

    if (r->cpu == bind_first)
        zalt_bind_to_first_cpu();
    else if (r->cpu == bind_cpu0)
        zalt_bind_to_cpu(0);

    // The 22 stands until call_handler stores a result, so a handler cut short by an exception
    // leaves 22 for Information beside the exception code in Status.
    handler_call call{r, in, in_len, out, out_len, 22};
    NTSTATUS exception;
    if (r->caller_memory) {
        if (KeTryExcept(call_handler, &call, take_exception, nullptr, &exception)) {
            status->Status = exception;
            zalt_warn("zalt: zalt_ioctl(%s) exception: 0x%08X\n", r->name, exception);
            completed = 0;
        }
    } else {
        call_handler(&call);
    }
    result = call.result;
    if (r->cpu != bind_none)
        zalt_unbind_cpu();

    // A ZALTINIT that returns an error leaves the state at 1, so it can be tried again. The four
    // requests listed here are all serialised, so the lock is still held while the state is
    // written.
    if (completed && result == 0) {
        switch (r->code) {
        case ZALTLOAD: zalt_state = 1; break;
        case ZALTINIT: zalt_state = 2; break;
        case ZALTSHUTDOWN: zalt_state = 1; break;
        case ZALTUNLOAD: zalt_state = 0; break;
        default: break;
        }
    }
    // zalt_end_runs signals vm_event, and a notification event stays signalled until it is reset,
    // so ZALTINIT starts it afresh. Doing this before the lock is released puts it ahead of any
    // ZALTEXECUTE that could find state 2.
    if (r->code == ZALTINIT)
        KeInitializeEvent(&zalt_devext->vm_event, NotificationEvent, 0);
    if (r->code == ZALTEXECUTE) {
        if (__atomic_sub_fetch(&runs, 1, __ATOMIC_ACQ_REL) == 0)
            KeSetEvent(&no_runs, 0, 0);
    } else if (r->serialised) {
        unlock_requests();
    }
    // A handler that merely returns an error leaves Status at 0; its result travels here. Going
    // through uint32_t prevents sign extension, so -1 arrives as 0xFFFFFFFF and not as a 64-bit
    // value with all bits set.
    status->Information = uintptr_t(uint32_t(result));
    return completed;
}

NTSTATUS zalt_create_close(DEVICE_OBJECT *device, IRP *irp)
{
    (void)device;
    NTSTATUS status = STATUS_SUCCESS;
    zalt_printf("zalt_create_close\n");
    IO_STACK_LOCATION *stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->MajorFunction == IRP_MJ_CREATE) {
        zalt_printf("zalt_create_close: create\n");
    } else if (stack->MajorFunction == IRP_MJ_CLOSE) {
        zalt_printf("zalt_create_close: close\n");
    } else {
        zalt_warn("zalt: zalt_create_close: invalid irp function %x\n\n", stack->MajorFunction);
        status = STATUS_INVALID_PARAMETER;
    }
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    // The packet is no longer the driver's after this call and may already be freed, so the
    // function returns its local status and does not read irp again.
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    zalt_printf("zalt_create_close done\n");
    return status;
}

NTSTATUS zalt_cleanup(DEVICE_OBJECT *device, IRP *irp)
{
    (void)device;
    zalt_printf("zalt_cleanup\n");
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    zalt_printf("zalt_cleanup done\n");
    return STATUS_SUCCESS;
}

void zalt_driver_unload(DRIVER_OBJECT *driver)
{
    (void)driver;
    zalt_printf("zalt_driver_unload\n");
    // The image is unloaded while the device extension, with vm_info and vm_event, still exists.
    // Deleting the device takes the extension with it, which is why both global pointers are
    // cleared afterwards.
    lock_requests();
    (void)zalt_unload();
    zalt_state = 0;
    unlock_requests();
    DEVICE_OBJECT *devobj = zalt_devobj;
    zalt_assert(!devobj->AttachedDevice);
    delete_control_device(devobj);
    zalt_devobj = nullptr;
    zalt_devext = nullptr;
    zalt_printf("zalt_driver_unload done\n");
}

}  // namespace

void zalt_end_runs(void)
{
    // The pointer is null until zalt_driver_load has created the device and again once
    // zalt_driver_unload has deleted it.
    if (zalt_devext)
        KeSetEvent(&zalt_devext->vm_event, 0, 0);
    if (__atomic_load_n(&runs, __ATOMIC_ACQUIRE) > 0)
        KeWaitForSingleObject(&no_runs, Executive, KernelMode, 0, nullptr);
}

extern "C" int zalt_printf(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int r = zalt_vprintf(fmt, args);
    va_end(args);
    return r;
}

// Messages and warnings both go out at error level, so zalt_printf and zalt_warn differ only in
// what they return. The caller still has to end args.
int zalt_vprintf(const char *fmt, va_list args)
{
    if (!debug_output)
        return 0;
    return int(vDbgPrintEx(DPFLTR_IHVDRIVER_ID, DPFLTR_ERROR_LEVEL, fmt, args));
}

int zalt_warn(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    (void)zalt_vprintf(fmt, args);
    va_end(args);
    return 0;
}

static NTSTATUS zalt_driver_load(DRIVER_OBJECT *driver, UNICODE_STRING *registry_path)
{
    (void)registry_path;
    zalt_printf("zalt_driver_load\n");

    DEVICE_OBJECT *device = nullptr;
    NTSTATUS status = create_control_device(driver, sizeof(struct zalt_devext), &device);
    if (!NT_SUCCESS(status))
        return status;
    zalt_devobj = device;
    zalt_devext = static_cast<struct zalt_devext *>(device->DeviceExtension);
    // fast_io lies inside the extension, so the clearing must come before it is filled in. Entries
    // left null tell the I/O manager that the driver offers no such fast path.
    memset(zalt_devext, 0, sizeof *zalt_devext);

    zalt_state = 0;
    runs = 0;
    hold_done = false;
    // Both events are set up before the entry points below are installed, so no request can wait
    // on an uninitialised one. The final 1 makes them start signalled: the lock is free and no run
    // is in progress.
    KeInitializeEvent(&request_lock, SynchronizationEvent, 1);
    KeInitializeEvent(&no_runs, NotificationEvent, 1);

    driver->MajorFunction[IRP_MJ_CREATE] = zalt_create_close;
    driver->MajorFunction[IRP_MJ_CLOSE] = zalt_create_close;
    driver->MajorFunction[IRP_MJ_CLEANUP] = zalt_cleanup;
    zalt_devext->fast_io.SizeOfFastIoDispatch = sizeof zalt_devext->fast_io;
    zalt_devext->fast_io.FastIoDeviceControl = zalt_ioctl;
    driver->FastIoDispatch = &zalt_devext->fast_io;
    driver->DriverUnload = zalt_driver_unload;

    zalt_printf("zalt_driver_load\n");
    return STATUS_SUCCESS;
}

// The host enters the driver by this name.
extern "C" __attribute__((visibility("default"))) NTSTATUS
DriverEntry(DRIVER_OBJECT *driver, UNICODE_STRING *registry_path)
{
    return zalt_driver_load(driver, registry_path);
}
