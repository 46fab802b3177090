// Driver modules, the object namespace (devices and symbolic links) and the
// requests user mode sends to devices.
#include "platform/kernel/io_manager.h"
#include "platform/kernel/exceptions.h"
#include "platform/kernel/kernel_services.h"
#include "platform/kernel/debug_output.h"
#include "platform/kernel/preemption.h"

#include <dlfcn.h>
#include <link.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <cwctype>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace platform::kernel {

// Shared by the namespace map and the open handles, so it outlives its removal from the map until
// the last handle is closed. The object inside it is what the driver sees, and its address
// identifies the device.
struct device_state {
    DEVICE_OBJECT object{};
    std::wstring name;   // lower case
    std::wstring sddl;
    bool exclusive = false;
    // Set when the device leaves the namespace and never cleared; from then on driver_call admits
    // nobody.
    std::atomic<bool> deleted{false};
    // Changed only under namespace_lock; open_device tests it for exclusive devices.
    unsigned open_handles = 0;
    unsigned calls_in_driver = 0;   // under driver_calls_lock
};

// Allocated on the heap and never moved: devices point to its object, and DriverName points into
// its name.
struct loaded_driver {
    void *module = nullptr;
    DRIVER_OBJECT object{};
    std::wstring name;
    std::string path;
};

// Keeps the device state alive even after the driver has deleted the device. The driver gets the
// address of the same file in every request made through this handle.
struct device_handle {
    std::shared_ptr<device_state> device;
    FILE_OBJECT file{};
};

namespace {

// Recursive because load_driver and unload_driver hold it while the driver's entry or unload
// routine runs, and that routine calls IoCreateDeviceSecure, IoDeleteDevice and the link functions
// on the same thread.
std::recursive_mutex namespace_lock;
// Keyed by the lower-case full name. A link stores such a name, not a pointer, so it may exist
// before its device or after it.
std::map<std::wstring, std::shared_ptr<device_state>> devices;   // "\device\zalt"
std::map<std::wstring, std::wstring> links;                       // "\dosdevices\zalt"
std::vector<loaded_driver *> drivers;

// Threads inside a driver's routines: its code stays mapped until they left.
std::mutex driver_calls_lock;
// One condition for all devices: it is signalled whenever one device's count reaches zero, and
// each waiter checks its own device again.
std::condition_variable driver_call_ended;

// Admits one call into the driver of a device not yet deleted.
class driver_call {
public:
    // The test of deleted and the increment share one hold of the lock. A waiter therefore either
    // sees this call in the count, or the call sees the device deleted and stays out.
    explicit driver_call(device_state &dev) : dev_(dev)
    {
        std::lock_guard<std::mutex> g(driver_calls_lock);
        admitted_ = !dev_.deleted;
        if (admitted_)
            ++dev_.calls_in_driver;
    }
    ~driver_call()
    {
        if (!admitted_)
            return;
        std::lock_guard<std::mutex> g(driver_calls_lock);
        if (--dev_.calls_in_driver == 0)
            driver_call_ended.notify_all();
    }
    driver_call(const driver_call &) = delete;
    driver_call &operator=(const driver_call &) = delete;
    bool admitted() const { return admitted_; }

private:
    device_state &dev_;
    bool admitted_;
};

// Each device must be marked deleted before this is called, or new calls could keep its count
// above zero. A thread that is itself inside a call to one of these devices would wait for itself.
void wait_for_calls_to_leave(const std::vector<std::shared_ptr<device_state>> &gone)
{
    std::unique_lock<std::mutex> g(driver_calls_lock);
    for (const auto &dev : gone)
        driver_call_ended.wait(g, [&] { return dev->calls_in_driver == 0; });
}

std::wstring lower(std::wstring s)
{
    for (auto &c : s)
        c = wchar_t(std::towlower(wint_t(c)));
    return s;
}

// Length is in bytes and leaves out the terminator, so the buffer need not end in one.
std::wstring from_unicode(const UNICODE_STRING *s)
{
    if (!s || !s->Buffer)
        return {};
    return std::wstring(s->Buffer, s->Length / sizeof(wchar_t));
}

// Each byte becomes one character, with no UTF-8 decoding. The cast through unsigned char keeps
// byte 0xE9 at 0xE9 instead of sign-extending it.
std::wstring widen(const char *s)
{
    std::wstring w;
    for (; *s; ++s)
        w += wchar_t(static_cast<unsigned char>(*s));
    return w;
}

// Call with namespace_lock held. Only addresses are compared, so a pointer to a device that is
// already gone gives null without being read through.
std::shared_ptr<device_state> device_of(DEVICE_OBJECT *object)
{
    for (auto &[name, dev] : devices)
        if (&dev->object == object)
            return dev;
    return nullptr;
}

// Whether the calling process may open a device with this descriptor. Only
// allow-ACEs are understood: SY and BA admit root, WD, AU and BU everyone.
bool access_allowed(const std::wstring &sddl)
{
    // An empty descriptor admits everyone, while one in which no entry matches falls through to
    // the refusal at the end.
    if (sddl.empty())
        return true;
    bool root = geteuid() == 0;
    size_t pos = 0;
    while ((pos = sddl.find(L'(', pos)) != std::wstring::npos) {
        size_t end = sddl.find(L')', pos);
        if (end == std::wstring::npos)
            break;
        std::wstring ace = sddl.substr(pos + 1, end - pos - 1);
        pos = end;
        if (ace.rfind(L"A;", 0) != 0)
            continue;
        // The trustee is the last field: "(A;;GA;;;WD)" gives the ace "A;;GA;;;WD" and the trustee
        // "WD". The rights in the third field play no part.
        std::wstring trustee = ace.substr(ace.rfind(L';') + 1);
        if (trustee == L"WD" || trustee == L"AU" || trustee == L"BU")
            return true;
        if ((trustee == L"SY" || trustee == L"BA") && root)
            return true;
    }
    return false;
}

// Sends a request without buffers. A deleted device or a missing routine fails a create, but lets
// cleanup and close succeed, since there is nothing to tell the driver. The IRP lives on this
// stack, so the routine must be finished with it when it returns.
NTSTATUS call_major(device_state &dev, uint8_t major, FILE_OBJECT *file)
{
    driver_call call(dev);
    if (!call.admitted())
        return major == IRP_MJ_CREATE ? STATUS_INVALID_DEVICE_REQUEST : STATUS_SUCCESS;
    PDRIVER_DISPATCH routine = dev.object.DriverObject->MajorFunction[major];
    if (!routine)
        return major == IRP_MJ_CREATE ? STATUS_INVALID_DEVICE_REQUEST : STATUS_SUCCESS;
    IO_STACK_LOCATION stack{};
    stack.MajorFunction = major;
    stack.FileObject = file;
    IRP irp{};
    irp.CurrentStackLocation = &stack;
    NTSTATUS status = routine(&dev.object, &irp);
    return status;
}

// Call with namespace_lock held. Open handles keep their device states; only the namespace entries
// go.
void remove_devices_of(loaded_driver *driver)
{
    for (auto it = devices.begin(); it != devices.end();) {
        if (it->second->object.DriverObject == &driver->object) {
            it->second->deleted = true;
            // Links refer to devices by name, so one left behind would lead to any later device of
            // the same name.
            for (auto l = links.begin(); l != links.end();)
                l = l->second == it->first ? links.erase(l) : std::next(l);
            ExFreePool(it->second->object.DeviceExtension);
            it = devices.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace

// The cast makes the signed status comparable with the unsigned constants. 0xC0000022 (access
// denied) becomes 5; a status not listed here, even a success code other than 0, becomes 317.
uint32_t win32_error_from_status(ntstatus status)
{
    switch (uint32_t(status)) {
    case 0: return 0;
    case 0xC0000001: return 31;     // a device attached to the system is not functioning
    case 0xC0000002: return 1;
    case 0xC0000008: return 6;
    case 0xC000000D: return 87;
    case 0xC0000010: return 1;      // incorrect function
    case 0xC0000017: return 8;
    case 0xC0000022: return 5;
    case 0xC0000033: return 123;
    case 0xC0000034: return 2;
    case 0xC0000035: return 183;
    case 0xC000007B: return 193;
    case 0xC000009A: return 1450;
    case 0xC00000AE: return 231;
    case 0xC000010E: return 1056;   // an instance of the service is already running
    case 0xC0000005: return 998;
    default: return 317;            // no text for this status
    }
}

// The span of a loaded module's segments, found through one of its symbols.
struct module_span {
    // Both stay zero when the module was not found, which makes its size zero as well.
    uintptr_t base = 0, end = 0;
};

// dladdr gives the load address, then the walk over the loaded objects finds the one whose lowest
// segment starts there. With a load address of 0xB7000000 and segments at 0 (size 0x1000) and
// 0x2000 (size 0x800), end is 0xB7002800.
module_span span_of_module(const void *symbol)
{
    Dl_info info;
    module_span span;
    if (!dladdr(symbol, &info))
        return span;
    span.base = uintptr_t(info.dli_fbase);
    dl_iterate_phdr(
        [](dl_phdr_info *object, size_t, void *data) {
            auto *s = static_cast<module_span *>(data);
            uintptr_t low = UINTPTR_MAX, high = 0;
            for (int i = 0; i < object->dlpi_phnum; ++i) {
                const ElfW(Phdr) &ph = object->dlpi_phdr[i];
                if (ph.p_type != PT_LOAD)
                    continue;
                low = std::min<uintptr_t>(low, object->dlpi_addr + ph.p_vaddr);
                high = std::max<uintptr_t>(high, object->dlpi_addr + ph.p_vaddr + ph.p_memsz);
            }
            // Returning 0 goes on to the next object, a nonzero value stops the walk.
            if (low != s->base)
                return 0;
            s->end = high;
            return 1;
        },
        &span);
    // Without a match the base must go too, or end minus base would wrap round to a huge size.
    if (!span.end)
        span.base = 0;
    return span;
}

// Holds namespace_lock from the duplicate check to the end of the entry routine, so two threads
// cannot load the same file at once. The out pointer is written only on success.
ntstatus load_driver(const char *path, const char *service_name, loaded_driver **out)
{
    install_fault_handlers();
    std::lock_guard<std::recursive_mutex> g(namespace_lock);
    // Resolves relative paths and file-system links, so that one file reached by two paths is
    // still recognised as already loaded.
    char *real = realpath(path, nullptr);
    if (!real)
        return status_object_name_not_found;
    std::string canonical(real);
    free(real);
    for (loaded_driver *d : drivers)
        if (d->path == canonical)
            return status_image_already_loaded;

    // RTLD_NOW makes a missing symbol fail here and not in the middle of a request. RTLD_LOCAL
    // keeps one driver's symbols from satisfying another's references.
    void *module = dlopen(canonical.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        std::string msg = std::string("kernel: cannot load ") + canonical + ": " + dlerror() + "\n";
        debug_output_write(msg.data(), msg.size());
        return status_invalid_image_format;
    }
    auto entry = reinterpret_cast<PDRIVER_INITIALIZE>(dlsym(module, "DriverEntry"));
    if (!entry) {
        dlclose(module);
        return status_invalid_image_format;
    }
    auto *driver = new loaded_driver;
    driver->module = module;
    driver->path = canonical;
    // Must not be changed after the next line, because DriverName keeps a pointer to its
    // characters.
    driver->name = L"\\Driver\\" + widen(service_name);
    driver->object.DriverName.Buffer = driver->name.c_str();
    driver->object.DriverName.Length = uint16_t(driver->name.size() * sizeof(wchar_t));
    driver->object.DriverName.MaximumLength = driver->object.DriverName.Length;
    // A local string: the registry path passed to the entry routine is valid only during that
    // call, and a driver that needs it later has to copy it.
    std::wstring registry =
        L"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + widen(service_name);
    UNICODE_STRING registry_path;
    RtlInitUnicodeString(&registry_path, registry.c_str());
    drivers.push_back(driver);
    // The driver's code, like the image's, runs as kernel code: a DPC may
    // stop a thread that runs it.
    module_span code = span_of_module(reinterpret_cast<const void *>(entry));
    preemption_set_driver_code(reinterpret_cast<const void *>(code.base),
                               uint32_t(code.end - code.base));

    NTSTATUS status = entry(&driver->object, &registry_path);
    if (!NT_SUCCESS(status)) {
        // A failed entry leaves nothing behind; its unload routine is not run.
        remove_devices_of(driver);
        drivers.pop_back();
        preemption_set_driver_code(nullptr, 0);
        dlclose(module);
        delete driver;
        return status;
    }
    *out = driver;
    return status_success;
}

// A driver without an unload routine cannot be unloaded and stays as it is. On success the driver
// pointer is dead, and the caller must drop it.
ntstatus unload_driver(loaded_driver *driver)
{
    std::lock_guard<std::recursive_mutex> g(namespace_lock);
    if (!driver)
        return status_invalid_parameter;
    if (!driver->object.DriverUnload)
        return status_invalid_device_request;
    std::vector<std::shared_ptr<device_state>> gone;
    // Collected before the unload routine runs: that routine normally deletes its devices, which
    // takes them out of the map, and the wait below would then miss them.
    for (auto &[name, dev] : devices)
        if (dev->object.DriverObject == &driver->object)
            gone.push_back(dev);
    driver->object.DriverUnload(&driver->object);
    // Takes out whatever devices the unload routine left, and marks them deleted so that the wait
    // can end.
    remove_devices_of(driver);
    // A request the unload routine ended may still be on its way out of the
    // driver's code; no new one gets in.
    wait_for_calls_to_leave(gone);
    for (auto it = drivers.begin(); it != drivers.end(); ++it) {
        if (*it == driver) {
            drivers.erase(it);
            break;
        }
    }
    preemption_set_driver_code(nullptr, 0);
    dlclose(driver->module);
    // Handles still open may refer to devices whose DriverObject points into this memory. Their
    // deleted flag turns each later request away before that pointer is read.
    delete driver;
    return status_success;
}

namespace {

// The link a user-mode name opens ("\\.\zalt" and "\\.\zalt\x": "zalt"), or
// empty for a name that is no device's.
std::wstring link_of(const char *user_name)
{
    // The name "\\.\Zalt\x" is lowered to "\\.\zalt\x", loses its first four characters and is cut
    // at the next backslash, leaving "zalt".
    std::wstring name = lower(widen(user_name));
    if (name.rfind(L"\\\\.\\", 0) != 0 && name.rfind(L"\\??\\", 0) != 0)
        return {};
    std::wstring rest = name.substr(4);
    // With no further backslash, find returns npos and substr keeps the whole rest.
    return rest.substr(0, rest.find(L'\\'));
}

// The reverse of widen: only the low byte of each character is kept.
std::string narrow(const std::wstring &w)
{
    std::string s;
    for (wchar_t c : w)
        s += char(c);
    return s;
}

}  // namespace

std::string device_link(const char *user_name)
{
    return narrow(link_of(user_name));
}

// Applies the same test as open_device to a descriptor in narrow text, as published_devices
// returns it. The answer depends on the effective user of the calling process.
bool may_open(const std::string &sddl)
{
    return access_allowed(widen(sddl.c_str()));
}

// Joins links to devices by name. A device with two links appears twice, one without a link not at
// all, and a link whose target does not exist is skipped.
std::vector<published_device> published_devices(const loaded_driver *driver)
{
    std::lock_guard<std::recursive_mutex> g(namespace_lock);
    std::vector<published_device> out;
    // One prefix is enough, because IoCreateSymbolicLink rewrites the other spelling to this one.
    const std::wstring prefix = L"\\dosdevices\\";
    for (auto &[link, target] : links) {
        auto d = devices.find(target);
        if (d != devices.end() && d->second->object.DriverObject == &driver->object &&
            link.rfind(prefix, 0) == 0)
            out.push_back({narrow(link.substr(prefix.size())), narrow(d->second->sddl)});
    }
    return out;
}

// Looks up and counts the open under namespace_lock, then releases it before the driver's create
// routine runs, so a slow create does not hold up the namespace. Each successful open needs one
// close_device.
ntstatus open_device(const char *user_name, device_handle **out)
{
    std::wstring link = link_of(user_name);
    if (link.empty())
        return status_object_name_not_found;

    std::shared_ptr<device_state> dev;
    {
        std::lock_guard<std::recursive_mutex> g(namespace_lock);
        auto l = links.find(L"\\dosdevices\\" + link);
        if (l == links.end())
            return status_object_name_not_found;
        // The link may name a device that was deleted or never created; the caller gets the same
        // status as for an unknown name.
        auto d = devices.find(l->second);
        if (d == devices.end())
            return status_object_name_not_found;
        dev = d->second;
        if (!access_allowed(dev->sddl))
            return status_access_denied;
        if (dev->exclusive && dev->open_handles > 0)
            return status_access_denied;
        // Counted before the create routine is called, so that a second opener of an exclusive
        // device is already refused while the first create is still running.
        ++dev->open_handles;
    }
    auto *handle = new device_handle;
    handle->device = dev;
    handle->file.DeviceObject = &dev->object;
    NTSTATUS status = call_major(*dev, IRP_MJ_CREATE, &handle->file);
    if (!NT_SUCCESS(status)) {
        std::lock_guard<std::recursive_mutex> g(namespace_lock);
        // Takes back the count made above, or a failed create would leave an exclusive device
        // closed to everyone.
        --dev->open_handles;
        delete handle;
        return status;
    }
    *out = handle;
    return status_success;
}

static ntstatus dispatch_io_control(device_handle *handle, uint32_t code, void *in,
                                    uint32_t in_len, void *out, uint32_t out_len,
                                    uint32_t *bytes_returned);

// Wraps dispatch_io_control so that all of its return paths pass through the one IRQL check below.
ntstatus device_io_control(device_handle *handle, uint32_t code, void *in, uint32_t in_len,
                           void *out, uint32_t out_len, uint32_t *bytes_returned)
{
    ntstatus status = dispatch_io_control(handle, code, in, in_len, out, out_len, bytes_returned);
    // A request must come back at passive level; one that left its processor
    // raised would block it for ever. Say so and give it back.
    if (KIRQL irql = KeGetCurrentIrql(); irql != PASSIVE_LEVEL) {
        DbgPrint("kernel: request %x returned at IRQL %u\n", code, unsigned(irql));
        KeLowerIrql(PASSIVE_LEVEL);
    }
    return status;
}

// Tries the driver's fast routine first and builds an IRP only if that declines. The admission
// lasts until this returns, which keeps unload_driver from unmapping the code meanwhile.
static ntstatus dispatch_io_control(device_handle *handle, uint32_t code, void *in,
                                    uint32_t in_len, void *out, uint32_t out_len,
                                    uint32_t *bytes_returned)
{
    if (!handle)
        return STATUS_INVALID_HANDLE;
    device_state &dev = *handle->device;
    driver_call call(dev);
    if (!call.admitted())
        return status_invalid_device_request;
    DRIVER_OBJECT *driver = dev.object.DriverObject;
    FAST_IO_DISPATCH *fast = driver->FastIoDispatch;
    // The size is tested before the routine is read, because a driver may supply a shorter table
    // that lacks this field.
    if (fast && fast->SizeOfFastIoDispatch >= sizeof(FAST_IO_DISPATCH) && fast->FastIoDeviceControl) {
        IO_STATUS_BLOCK status_block{};
        // A zero return means declined. Anything else means the request is finished, even when the
        // status block holds a failure.
        if (fast->FastIoDeviceControl(&handle->file, 1, in, in_len, out, out_len, code,
                                      &status_block, &dev.object)) {
            // The byte count is written only on success; after a failure the caller's variable is
            // left as it was.
            if (NT_SUCCESS(status_block.Status) && bytes_returned)
                *bytes_returned = uint32_t(status_block.Information);
            return status_block.Status;
        }
    }
    // Declined or no fast path: the request goes down as an IRP.
    PDRIVER_DISPATCH routine = driver->MajorFunction[IRP_MJ_DEVICE_CONTROL];
    if (!routine)
        return status_invalid_device_request;
    IO_STACK_LOCATION stack{};
    stack.MajorFunction = IRP_MJ_DEVICE_CONTROL;
    stack.FileObject = &handle->file;
    stack.DeviceIoControl.InputBufferLength = in_len;
    stack.DeviceIoControl.OutputBufferLength = out_len;
    stack.DeviceIoControl.IoControlCode = code;
    // Both buffers reach the driver as the caller's own pointers, whatever transfer method the
    // control code names. Nothing is copied.
    stack.DeviceIoControl.Type3InputBuffer = in;
    IRP irp{};
    irp.UserBuffer = out;
    irp.CurrentStackLocation = &stack;
    // The outcome is taken from IoStatus and not from the return value, so the driver has to fill
    // that in before it returns.
    routine(&dev.object, &irp);
    if (NT_SUCCESS(irp.IoStatus.Status) && bytes_returned)
        *bytes_returned = uint32_t(irp.IoStatus.Information);
    return irp.IoStatus.Status;
}

// Accepts null. The driver gets cleanup and then close, both with the file it saw at create; a
// device already deleted gets neither.
void close_device(device_handle *handle)
{
    if (!handle)
        return;
    std::shared_ptr<device_state> dev = handle->device;
    // Only a shortcut: call_major tests the flag again under driver_calls_lock, which covers a
    // device deleted in between.
    if (!dev->deleted) {
        (void)call_major(*dev, IRP_MJ_CLEANUP, &handle->file);
        (void)call_major(*dev, IRP_MJ_CLOSE, &handle->file);
    }
    {
        std::lock_guard<std::recursive_mutex> g(namespace_lock);
        --dev->open_handles;
    }
    // May release the last reference held by a handle; the local dev keeps the state alive to the
    // end of this function.
    delete handle;
}

}  // namespace platform::kernel

using namespace platform::kernel;

extern "C" {

// Copies nothing: dest points at source, which must stay in place as long as dest is used. Three
// characters give a Length of three wide characters in bytes and a MaximumLength of four; a null
// source gives zero for both.
void RtlInitUnicodeString(UNICODE_STRING *dest, const wchar_t *source)
{
    size_t n = source ? std::wcslen(source) : 0;
    dest->Buffer = source;
    dest->Length = uint16_t(n * sizeof(wchar_t));
    dest->MaximumLength = uint16_t(source ? dest->Length + sizeof(wchar_t) : 0);
}

IO_STACK_LOCATION *IoGetCurrentIrpStackLocation(IRP *irp)
{
    return irp->CurrentStackLocation;
}

// Nothing is left to do here: the dispatcher owns the IRP on its stack and reads IoStatus once the
// driver's routine has returned.
void IoCompleteRequest(IRP *irp, int8_t priority_boost)
{
    (void)irp;
    (void)priority_boost;
}

// The descriptor is required, while the name may be missing. The device becomes visible to others
// only at the end, so a failure before that leaves no trace in the namespace.
NTSTATUS IoCreateDeviceSecure(DRIVER_OBJECT *driver, ULONG extension_size, UNICODE_STRING *name,
                              ULONG type, ULONG characteristics, BOOLEAN exclusive,
                              const UNICODE_STRING *sddl, const GUID *device_class,
                              DEVICE_OBJECT **device)
{
    (void)device_class;
    if (!driver || !device || !sddl || !sddl->Buffer)
        return STATUS_INVALID_PARAMETER;
    std::wstring key = lower(from_unicode(name));
    std::lock_guard<std::recursive_mutex> g(namespace_lock);
    if (!key.empty() && devices.count(key))
        return STATUS_OBJECT_NAME_COLLISION;
    auto dev = std::make_shared<device_state>();
    dev->name = key;
    dev->sddl = from_unicode(sddl);
    dev->exclusive = exclusive != 0;
    if (extension_size) {
        dev->object.DeviceExtension = ExAllocatePoolWithTag(NonPagedPool, extension_size, 0);
        if (!dev->object.DeviceExtension)
            return STATUS_INSUFFICIENT_RESOURCES;
    }
    dev->object.DriverObject = driver;
    dev->object.DeviceType = type;
    dev->object.Characteristics = characteristics;
    // New devices go to the front of the driver's own list, which IoDeleteDevice later walks.
    dev->object.NextDevice = driver->DeviceObject;
    driver->DeviceObject = &dev->object;
    devices[key.empty() ? L"\\device\\<unnamed>" + std::to_wstring(devices.size()) : key] = dev;
    *device = &dev->object;
    return STATUS_SUCCESS;
}

// Does nothing for a device that is not in the namespace. Links to the device stay; opening
// through one then fails with name not found.
void IoDeleteDevice(DEVICE_OBJECT *device)
{
    std::lock_guard<std::recursive_mutex> g(namespace_lock);
    std::shared_ptr<device_state> dev = device_of(device);
    if (!dev)
        return;
    DRIVER_OBJECT *driver = device->DriverObject;
    // Walks the addresses of the links and not the devices, so removing the first device needs no
    // special case.
    for (DEVICE_OBJECT **p = &driver->DeviceObject; *p; p = &(*p)->NextDevice) {
        if (*p == device) {
            *p = device->NextDevice;
            break;
        }
    }
    dev->deleted = true;
    ExFreePool(device->DeviceExtension);
    device->DeviceExtension = nullptr;
    for (auto it = devices.begin(); it != devices.end(); ++it) {
        // Searched by state and not by name, since a device created without a name has a made-up
        // key.
        if (it->second == dev) {
            devices.erase(it);
            break;
        }
    }
}

// The target need not exist yet, and an existing link is never replaced.
NTSTATUS IoCreateSymbolicLink(UNICODE_STRING *link, UNICODE_STRING *target)
{
    std::wstring l = lower(from_unicode(link));
    std::wstring t = lower(from_unicode(target));
    if (l.empty() || t.empty())
        return STATUS_OBJECT_NAME_INVALID;
    if (l.rfind(L"\\??\\", 0) == 0)
        l = L"\\dosdevices\\" + l.substr(4);
    std::lock_guard<std::recursive_mutex> g(namespace_lock);
    if (links.count(l))
        return STATUS_OBJECT_NAME_COLLISION;
    links[l] = t;
    return STATUS_SUCCESS;
}

NTSTATUS IoDeleteSymbolicLink(UNICODE_STRING *link)
{
    std::wstring l = lower(from_unicode(link));
    // Same rewriting as at creation, so a link can be deleted under either spelling.
    if (l.rfind(L"\\??\\", 0) == 0)
        l = L"\\dosdevices\\" + l.substr(4);
    std::lock_guard<std::recursive_mutex> g(namespace_lock);
    return links.erase(l) ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
}

void HalResetMachine(void)
{
    const char text[] = "kernel: processor reset requested; ending the process\n";
    debug_output_write(text, sizeof text - 1);
    // Ends the process at once, without exit handlers or static destructors, so the message has to
    // be written before it.
    _exit(1);
}

}  // extern "C"
