// Host CPU numbers, thread affinity and running a function on every CPU.
#include "driver/zalt.h"

// Chooses host CPUs from the active-processor mask, pins the calling thread to them and runs
// functions there under an exception guard. zalt_on_each_cpu binds to one CPU after another and
// enters zalt_call_core on each; an exception inside goes to the zalt_debug_break filter, which
// flags the core as stopped before the call is abandoned. zalt_get_cpu_mask also sets
// zalt_guest_cpu as a side effect.
uint32_t zalt_guest_cpu;

uint32_t zalt_first_active_cpu(void)
{
    KAFFINITY mask = KeQueryActiveProcessors();
    uint32_t host_cpu = MAXIMUM_PROCESSORS;
    for (uint32_t i = 0; i < MAXIMUM_PROCESSORS; ++i) {
        if (mask & (1u << i)) {
            host_cpu = i;
            break;
        }
    }
    zalt_assert(host_cpu != MAXIMUM_PROCESSORS);
    return host_cpu;
}

void zalt_bind_to_cpu(uint32_t cpu)
{
    // The modulo keeps the shift inside the 32-bit mask, so a "none found" value of 32 selects CPU
    // 0.
    KeSetSystemAffinityThread(KAFFINITY(1u << (cpu % 32)));
}

void zalt_bind_to_first_cpu(void)
{
    zalt_bind_to_cpu(zalt_first_active_cpu());
}

void zalt_unbind_cpu(void)
{
    KeRevertToUserAffinityThread();
}

uint32_t zalt_current_cpu(void)
{
    uint32_t cpu;
    __asm__ volatile("movzbl %%fs:0x51, %0" : "=r"(cpu));
    return cpu;
}

void zalt_get_cpu_mask(void *out, uint32_t mask_size)
{
    KAFFINITY affinity = KeQueryActiveProcessors();
    zalt_assert(sizeof(affinity) <= mask_size);
    if (mask_size >= sizeof(affinity))
        *static_cast<uint32_t *>(out) = affinity;
    // The guest runs on the next active CPU above the lowest.
    uint32_t first = zalt_first_active_cpu();
    uint32_t host_cpu = MAXIMUM_PROCESSORS;
    // With mask 0xD the lowest CPU is 0 and bit 1 is clear, so the guest gets CPU 2.
    for (uint32_t i = first + 1; i < MAXIMUM_PROCESSORS; ++i) {
        if (affinity & (1u << i)) {
            host_cpu = i;
            break;
        }
    }
    zalt_assert(host_cpu != MAXIMUM_PROCESSORS);
    zalt_guest_cpu = host_cpu == MAXIMUM_PROCESSORS ? 0 : host_cpu;
}

long zalt_debug_break(NTSTATUS code, EXCEPTION_POINTERS *pointers, void *context)
{
    (void)context;
    if (zalt_bound.info)
        zalt_bound.info->zi_running = 0;
    zalt_idle_stop = 1;
    zalt_core_faulted = 1;
    void *address = pointers && pointers->ExceptionRecord ? pointers->ExceptionRecord->ExceptionAddress
                                                          : nullptr;
    zalt_printf("zalt: exception 0x%08X at %p in the core on cpu %d\n", code, address,
                int(zalt_current_cpu()));
    zalt_printf("ldzalt 0x%p; gdb zalt\n", zalt_image);
    zalt_printf(".cxr 0x%p\n", pointers ? pointers->ContextRecord : nullptr);
    // With no kernel debugger to take it, a breakpoint would itself be an unhandled exception and
    // stop the host.
    if (KdDebuggerEnabled)
        DbgBreakPoint();
    return EXCEPTION_EXECUTE_HANDLER;
}

bool zalt_call_core(void (*fn)(void *), void *arg)
{
    NTSTATUS code;
    return !KeTryExcept(fn, arg, zalt_debug_break, nullptr, &code);
}

namespace {

struct each_cpu_call {
    void (*fn)(void *);
    void *arg;
};

void call_each(void *p)
{
    auto *c = static_cast<each_cpu_call *>(p);
    c->fn(c->arg);
}

}  // namespace

extern "C" void zalt_on_each_cpu(void (*fn)(void *), void *arg)
{
    KAFFINITY mask = KeQueryActiveProcessors();
    each_cpu_call call{fn, arg};
    // One CPU at a time, highest first: mask 0x5 runs fn on CPU 2, then on CPU 0. An exception on
    // one does not keep the next from being tried.
    for (int cpu = MAXIMUM_PROCESSORS - 1; cpu >= 0; --cpu) {
        if (!(mask & (1u << cpu)))
            continue;
        zalt_bind_to_cpu(uint32_t(cpu));
        zalt_printf("zalt_on_each_cpu on cpu %d: %p(%p)\n", cpu, (void *)fn, arg);
        (void)zalt_call_core(call_each, &call);
    }
    zalt_unbind_cpu();
}
