// The driver's side of the host-services block: ZALTINIT fills it and
// starts the core, ZALTSHUTDOWN stops the per-CPU objects, and the callbacks
// the core calls.
#include "driver/zalt.h"

#include <string.h>

int64_t zalt_hold_until;
volatile uint8_t zalt_idle_stop;
volatile uint8_t zalt_core_faulted;

namespace {

constexpr uint32_t kMaxPage = 0x100000;
constexpr uint32_t kHeapPages = 4096;
constexpr uint32_t kHeapBytes = kHeapPages * 4096;

struct zalt_percpu {
    KDPC ipi_dpc;
    KEVENT idle_event;
    void *idle_thread;
    KTIMER timer;
    KDPC timer_dpc;
    KIRQL saved_irql;
    // Vectors kicked while the DPC was queued: each reaches the core once.
    volatile uint32_t pending_vectors[8];
};

zalt_percpu percpu[MAXIMUM_PROCESSORS];

uint8_t *heap;
uint32_t *heap_frames;
void *vmap_table;
uint32_t vmap_table_bytes;
void *frame_table;
// Set when the image's core has been started; a started image is not
// started again (its state lives in the image).
bool image_started;

uint32_t round_up_page(uint64_t bytes)
{
    return uint32_t((bytes + 4095) & ~uint64_t(4095));
}

struct zalt_devext *devext_of(vm_info *vm)
{
    return reinterpret_cast<struct zalt_devext *>(reinterpret_cast<uint8_t *>(vm) -
                                           offsetof(struct zalt_devext, vm_info));
}

// Timers and soft interrupts stop with zi_running, and for good after a
// fault stopped the core. Inter-processor calls are served as long as the
// core's memory lasts: a sender on another CPU spins until its call is
// served, while the core winds down and after a fault alike (a fault
// unwinds the faulting thread, not the others, and requests still enter
// the core).
bool core_running(void)
{
    return zalt_bound.info && zalt_bound.info->zi_running && !zalt_core_faulted;
}

bool core_takes_calls(void)
{
    return zalt_bound.info && heap;
}

void dispatch_ipi(void *vector)
{
    zalt_bound.dispatch_ipi(uint32_t(uintptr_t(vector)));
}

void timer_interrupt(void *)
{
    zalt_bound.info->zi_timer_interrupt();
}

void do_softirq(void *)
{
    zalt_bound.do_softirq();
}

// The DPCs and idle threads call into the core under the core-exception
// policy: these threads have no request to fail, so a fault stops the core
// and the thread goes on.
void zalt_ipi_dpc(KDPC *dpc, void *context, void *argument1, void *argument2)
{
    (void)dpc;
    (void)context;
    (void)argument1;
    (void)argument2;
    zalt_percpu &c = percpu[zalt_current_cpu() % MAXIMUM_PROCESSORS];
    for (uint32_t word = 0; word < 8; ++word) {
        uint32_t bits = __atomic_exchange_n(&c.pending_vectors[word], 0, __ATOMIC_ACQ_REL);
        while (bits) {
            uint32_t bit = uint32_t(__builtin_ctz(bits));
            bits &= bits - 1;
            uint32_t vector = word * 32 + bit;
            if (vector && core_takes_calls())
                (void)zalt_call_core(dispatch_ipi, reinterpret_cast<void *>(uintptr_t(vector)));
        }
    }
}

void zalt_timer_dpc(KDPC *dpc, void *context, void *argument1, void *argument2)
{
    (void)dpc;
    (void)context;
    (void)argument1;
    (void)argument2;
    if (core_running() && zalt_bound.info->zi_timer_interrupt)
        (void)zalt_call_core(timer_interrupt, nullptr);
}

void zalt_idle_thread(void *context)
{
    uint32_t cpu = uint32_t(uintptr_t(context));
    zalt_bind_to_cpu(cpu);
    zalt_printf("zalt_idle_thread on cpu %d\n", int(cpu));
    while (!zalt_idle_stop) {
        KeWaitForSingleObject(&percpu[cpu].idle_event, Executive, KernelMode, 1, nullptr);
        KeResetEvent(&percpu[cpu].idle_event);
        if (zalt_idle_stop)
            break;
        if (core_running())
            (void)zalt_call_core(do_softirq, nullptr);
    }
    zalt_unbind_cpu();
}

// Wakes and ends every idle thread, cancels the timers.
void stop_idle_threads(void)
{
    zalt_idle_stop = 1;
    for (uint32_t cpu = 0; cpu < MAXIMUM_PROCESSORS; ++cpu) {
        zalt_percpu &c = percpu[cpu];
        if (!c.idle_thread)
            continue;
        KeSetEvent(&c.idle_event, 0, 0);
        KeCancelTimer(&c.timer);
        KeWaitForSingleObject(c.idle_thread, Executive, KernelMode, 0, nullptr);
        ObDereferenceObject(c.idle_thread);
        c.idle_thread = nullptr;
    }
}

bool allocate_host_memory(zalt_info_t *info)
{
    heap = static_cast<uint8_t *>(ExAllocatePoolWithTag(NonPagedPool, kHeapBytes, ZALT_POOL_TAG));
    heap_frames = static_cast<uint32_t *>(
        ExAllocatePoolWithTag(NonPagedPool, kHeapPages * sizeof(uint32_t), ZALT_POOL_TAG));
    if (!heap || !heap_frames)
        return false;
    MDL *mdl = IoAllocateMdl(heap, kHeapBytes, 0, 0, nullptr);
    if (!mdl)
        return false;
    MmBuildMdlForNonPagedPool(mdl);
    PFN_NUMBER *pfns = MmGetMdlPfnArray(mdl);
    for (uint32_t i = 0; i < kHeapPages; ++i) {
        if (pfns[i] >= kMaxPage) {
            zalt_warn("zalt: kernel_get_mfn_list: mfn %x >= max_page %x\n", pfns[i], kMaxPage);
            IoFreeMdl(mdl);
            return false;
        }
        heap_frames[i] = pfns[i];
    }
    IoFreeMdl(mdl);

    vmap_table_bytes = round_up_page(uint64_t(kMaxPage) * sizeof(zalt_vmap));
    vmap_table = ExAllocatePoolWithTag(NonPagedPool, vmap_table_bytes, ZALT_POOL_TAG);
    if (!vmap_table)
        return false;
    memset(vmap_table, 0, vmap_table_bytes);
    // A frame-table entry larger than a page is no image of ours.
    if (zalt_bound.sizeof_page_info == 0 || zalt_bound.sizeof_page_info > 4096)
        return false;
    frame_table = ExAllocatePoolWithTag(
        NonPagedPool, round_up_page(uint64_t(kMaxPage) * zalt_bound.sizeof_page_info),
        ZALT_POOL_TAG);
    if (!frame_table)
        return false;

    info->zi_vyrheap_page_count = kHeapPages;
    info->zi_vyrheap_pages = heap_frames;
    info->zi_vyrheap_va = heap;
    info->zi_frametable = frame_table;
    info->zi_vmaptable = vmap_table;
    return true;
}

void start_core(void *arg)
{
    (void)arg;
    zalt_bound.start_vyr();
}

}  // namespace

// Callbacks of the host-services block.

extern "C" void zalt_kick_cpu(uint32_t host_cpu, uint32_t vector)
{
    if (host_cpu >= MAXIMUM_PROCESSORS)
        return;
    zalt_percpu &c = percpu[host_cpu];
    __atomic_fetch_or(&c.pending_vectors[(vector & 0xFF) / 32], 1u << (vector % 32),
                      __ATOMIC_ACQ_REL);
    KeInsertQueueDpc(&c.ipi_dpc, reinterpret_cast<void *>(uintptr_t(vector)), nullptr);
}

extern "C" void zalt_signal_idle_thread(uint32_t host_cpu)
{
    if (host_cpu >= MAXIMUM_PROCESSORS || !percpu[host_cpu].idle_thread)
        return;
    KeSetEvent(&percpu[host_cpu].idle_event, 0, 0);
}

extern "C" void zalt_set_host_preemption(uint32_t disable)
{
    if (disable) {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        percpu[zalt_current_cpu() % MAXIMUM_PROCESSORS].saved_irql = old;
    } else {
        KeLowerIrql(percpu[zalt_current_cpu() % MAXIMUM_PROCESSORS].saved_irql);
    }
}

extern "C" void zalt_set_timer(uint32_t host_cpu, uint64_t nanoseconds)
{
    // Once shutdown has begun no timer is armed again.
    if (host_cpu >= MAXIMUM_PROCESSORS || !percpu[host_cpu].idle_thread || zalt_idle_stop)
        return;
    LARGE_INTEGER due;
    due.QuadPart = -(int64_t(nanoseconds) / 100);
    KeSetTimer(&percpu[host_cpu].timer, due, &percpu[host_cpu].timer_dpc);
}

extern "C" uint32_t zalt_get_unixtime(void)
{
    LARGE_INTEGER t;
    KeQuerySystemTime(&t);
    return uint32_t((t.QuadPart - 116444736000000000LL) / 10000000);
}

extern "C" uint64_t zalt_get_hostime(void)
{
    LARGE_INTEGER t;
    KeQuerySystemTime(&t);
    return uint64_t(t.QuadPart);
}

extern "C" void zalt_halt_vm(vm_info *vm)
{
    struct zalt_devext *ext = devext_of(vm);
    KeWaitForSingleObject(&ext->vm_event, Executive, KernelMode, 1, nullptr);
    KeResetEvent(&ext->vm_event);
}

extern "C" void zalt_wake_vm(vm_info *vm)
{
    KeSetEvent(&devext_of(vm)->vm_event, 0, 0);
}

void zalt_free_host_memory(void)
{
    // Nothing follows the block's pointers into freed memory.
    if (zalt_info_t *info = zalt_bound.info) {
        info->zi_vyrheap_page_count = 0;
        info->zi_vyrheap_pages = nullptr;
        info->zi_vyrheap_va = nullptr;
        info->zi_frametable = nullptr;
        info->zi_vmaptable = nullptr;
    }
    if (vmap_table)
        ExFreePoolWithTag(vmap_table, ZALT_POOL_TAG);
    if (frame_table)
        ExFreePoolWithTag(frame_table, ZALT_POOL_TAG);
    if (heap_frames)
        ExFreePoolWithTag(heap_frames, ZALT_POOL_TAG);
    if (heap)
        ExFreePoolWithTag(heap, ZALT_POOL_TAG);
    vmap_table = nullptr;
    frame_table = nullptr;
    heap_frames = nullptr;
    heap = nullptr;
}

void zalt_image_loaded(void)
{
    image_started = false;
}

int zalt_init(void)
{
    int result = -1;
    zalt_info_t *info = zalt_bound.info;
    zalt_idle_stop = 0;
    zalt_core_faulted = 0;
    zalt_printf("vvvvvvvvvvvvvvvvv\nldzalt %p; gdb zalt\n^^^^^^^^^^^^^^^^^\n", zalt_image);
    if (image_started) {
        zalt_warn("zalt: zalt_init: core already started once; unload and load it again\n");
        return -1;
    }

    info->zi_printf = zalt_printf;
    info->zi_max_page = kMaxPage;
    info->zi_kick_cpu = zalt_kick_cpu;
    info->zi_cpu_active_mask = 0;
    zalt_get_cpu_mask(&info->zi_cpu_active_mask, sizeof info->zi_cpu_active_mask);
    info->zi_signal_idle_thread = zalt_signal_idle_thread;
    info->zi_set_host_preemption = zalt_set_host_preemption;
    info->zi_set_timer = zalt_set_timer;
    info->zi_get_unixtime = zalt_get_unixtime;
    info->zi_get_hostime = zalt_get_hostime;
    info->zi_hostime_tick_frequency = 10000000;
    info->zi_halt_vm = zalt_halt_vm;
    info->zi_wake_vm = zalt_wake_vm;
    info->zi_on_each_cpu = zalt_on_each_cpu;
    info->zi_map_pages = zalt_map_pages_to_user;
    info->zi_unmap_pages = zalt_unmap_pages_from_user;

    if (!allocate_host_memory(info)) {
        zalt_free_host_memory();
        return -1;
    }

    KAFFINITY active = KeQueryActiveProcessors();
    bool all_set_up = true;
    for (uint32_t cpu = 0; cpu < MAXIMUM_PROCESSORS; ++cpu) {
        zalt_percpu &c = percpu[cpu];
        c.idle_thread = nullptr;
        if (!(active & (1u << cpu)) || !all_set_up)
            continue;
        memset((void *)c.pending_vectors, 0, sizeof c.pending_vectors);
        KeInitializeDpc(&c.ipi_dpc, zalt_ipi_dpc, nullptr);
        KeSetTargetProcessorDpc(&c.ipi_dpc, int8_t(cpu));
        KeSetImportanceDpc(&c.ipi_dpc, HighImportance);
        KeInitializeEvent(&c.idle_event, NotificationEvent, 0);
        HANDLE handle;
        NTSTATUS status = PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr,
                                               nullptr, zalt_idle_thread,
                                               reinterpret_cast<void *>(uintptr_t(cpu)));
        if (!NT_SUCCESS(status)) {
            zalt_warn("zalt: create idle thread failed: %x\n", status);
            all_set_up = false;
            continue;
        }
        status = ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, nullptr, KernelMode,
                                           &c.idle_thread, nullptr);
        ZwClose(handle);
        if (!NT_SUCCESS(status)) {
            zalt_warn("zalt: get reference to idle thread %d faile: %x\n", int(cpu), status);
            c.idle_thread = nullptr;
            all_set_up = false;
            continue;
        }
        KeInitializeTimer(&c.timer);
        KeInitializeDpc(&c.timer_dpc, zalt_timer_dpc, reinterpret_cast<void *>(uintptr_t(cpu)));
        KeSetTargetProcessorDpc(&c.timer_dpc, int8_t(cpu));
        KeSetImportanceDpc(&c.timer_dpc, HighImportance);
    }
    // The core runs on every active CPU: without the objects of each, it
    // does not start.
    if (!all_set_up) {
        stop_idle_threads();
        zalt_free_host_memory();
        return -1;
    }

    NTSTATUS status = KeRegisterCodeImage(zalt_image, zalt_image_size, zalt_fault_table,
                                          zalt_fault_table_end, info);
    if (!NT_SUCCESS(status)) {
        zalt_warn("zalt: zalt_init: the host cannot run the core: %x\n", status);
        stop_idle_threads();
        zalt_free_host_memory();
        return -1;
    }
    info->zi_running = 1;
    image_started = true;
    zalt_bind_to_first_cpu();
    result = zalt_call_core(start_core, nullptr) ? 0 : -1;
    zalt_unbind_cpu();

    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    zalt_hold_until = now.QuadPart + 25000000;
    if (result != 0) {
        // The core stopped: its DPCs, timers and idle threads end before the
        // memory it was given goes, and the host forgets the image.
        (void)zalt_shutdown();
        KeRegisterCodeImage(nullptr, 0, nullptr, nullptr, nullptr);
        zalt_free_host_memory();
    }
    return result;
}

int zalt_shutdown(void)
{
    if (zalt_bound.info)
        zalt_bound.info->zi_running = 0;
    zalt_idle_stop = 1;
    // A run call parked in the core sees the cleared flag once woken; guest
    // RAM goes only after every run call has returned.
    zalt_end_runs();
    stop_idle_threads();
    KeFlushQueuedDpcs();
    // Core code still running on another CPU while the idle threads stopped
    // may have armed a timer again; none can be armed now. Cancel them all
    // and flush what they queued, since the timers and DPCs are the driver's.
    for (zalt_percpu &c : percpu)
        KeCancelTimer(&c.timer);
    KeFlushQueuedDpcs();
    zalt_free_vmappings(zalt_devext);
    return 0;
}
