// The executing CPU as the core sees it: the host's number of the CPU, its
// cpu_info record, the core's own CPU number and the current virtual CPU.
#pragma once

#include "core/emulate/cpu_user_regs.h"
#include "core/types.h"
#include "include/shared/zalt_info.h"

extern "C" zalt_info_t zalt_info;

namespace vyr {

constexpr unsigned int NR_CPUS = 32;       // core CPU numbers 0 to 31
constexpr unsigned int NR_HOST_CPUS = 64;  // host CPU numbers 0 to 63

struct vcpu;

struct cpu_info {
    cpu_user_regs guest_cpu_user_regs;
    unsigned int processor_id;
    vcpu *current_vcpu;
    int host_preemption;  // 1 while the core has host preemption stopped here
};
static_assert(__builtin_offsetof(cpu_info, processor_id) == 68);
static_assert(__builtin_offsetof(cpu_info, current_vcpu) == 72);
static_assert(__builtin_offsetof(cpu_info, host_preemption) == 76);

// One record per host CPU number, each on its own 128 bytes.
union cpu_info_slot {
    cpu_info info;
    u8 pad[128];
};
static_assert(sizeof(cpu_info_slot) == 128);

extern "C" cpu_info_slot cpu_info_space[NR_HOST_CPUS];

// Host number of each core CPU: every host call that names a CPU takes it.
extern u32 x86_cpu_to_apicid[NR_CPUS];

#ifdef ZALT_IMAGE
// An 8-byte placeholder that the driver's loader overwrites with the host's
// code leaving the executing CPU's host number in the named register. The
// site goes on the list of that register.
#define HOST_CPU_SITE(list)                                                  \
    "1: ud2; ud2; ud2; ud2\n2:\n"                                            \
    ".pushsection .os_code_addr." list ", \"\", @progbits\n"                 \
    ".long 1b, 2b\n"                                                         \
    ".popsection\n"

__attribute__((always_inline)) static inline unsigned int host_cpu_number()
{
    unsigned int n;
    asm(HOST_CPU_SITE("cpu.ax") : "=a"(n));
    return n;
}

__attribute__((always_inline)) static inline unsigned int host_cpu_number_bx()
{
    unsigned int n;
    asm(HOST_CPU_SITE("cpu.bx") : "=b"(n));
    return n;
}

__attribute__((always_inline)) static inline unsigned int host_cpu_number_bx1()
{
    unsigned int n;
    asm(HOST_CPU_SITE("cpu.bx.1") : "=b"(n));
    return n;
}

__attribute__((always_inline)) static inline unsigned int host_cpu_number_di()
{
    unsigned int n;
    asm(HOST_CPU_SITE("cpu.di") : "=D"(n));
    return n;
}
#else
// Host builds of the core (unit tests): the test's host says which host CPU
// the calling thread stands for.
extern "C" unsigned int zalt_fake_host_cpu(void);

__attribute__((always_inline)) static inline unsigned int host_cpu_number()
{
    return zalt_fake_host_cpu();
}
__attribute__((always_inline)) static inline unsigned int host_cpu_number_bx()
{
    return zalt_fake_host_cpu();
}
__attribute__((always_inline)) static inline unsigned int host_cpu_number_bx1()
{
    return zalt_fake_host_cpu();
}
__attribute__((always_inline)) static inline unsigned int host_cpu_number_di()
{
    return zalt_fake_host_cpu();
}
#endif

__attribute__((always_inline)) static inline cpu_info *get_cpu_info()
{
    return &cpu_info_space[host_cpu_number()].info;
}

__attribute__((always_inline)) static inline unsigned int smp_processor_id()
{
    return get_cpu_info()->processor_id;
}

__attribute__((always_inline)) static inline vcpu *get_current()
{
    return get_cpu_info()->current_vcpu;
}

__attribute__((always_inline)) static inline void set_current(vcpu *v)
{
    get_cpu_info()->current_vcpu = v;
}

#define current (::vyr::get_current())

__attribute__((always_inline)) static inline cpu_user_regs *guest_cpu_user_regs()
{
    return &get_cpu_info()->guest_cpu_user_regs;
}

// Per-CPU data, one element per core CPU.
#define DECLARE_PER_CPU(type, name) extern type per_cpu__##name[::vyr::NR_CPUS]
#define DEFINE_PER_CPU(type, name) type per_cpu__##name[::vyr::NR_CPUS]
#define per_cpu(name, cpu) (per_cpu__##name[(cpu)])
#define this_cpu(name) per_cpu(name, ::vyr::smp_processor_id())

}  // namespace vyr
