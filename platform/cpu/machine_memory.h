// Machine addresses the core hands to the processor (VMXON region, VMCS, the
// guest's page tables), resolved to host addresses through the core's vmap
// table, as the processor would reach them in physical memory.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "include/shared/zalt_info.h"

namespace platform::cpu {

// Machine addresses are at most this many bits wide (CPUID 0x80000008).
constexpr unsigned kPhysAddrBits = 36;

// The host-services block whose zi_vmaptable and zi_max_page describe
// machine memory; null forgets it.
void set_machine_memory(const zalt_info_t *info);

// Moves on at every set_machine_memory: a host address kept from before
// another one may no longer be machine memory.
uint32_t machine_memory_epoch();

// Host address of [maddr, maddr + len), or null when that range is not
// backed or crosses a page.
void *machine_to_host(uint64_t maddr, size_t len);

// A 64-bit entry of machine memory read whole, as the processor reads a
// page-table entry. The compiler's own 64-bit atomic load would go through
// the x87 stack, which holds the guest's FPU state while the guest runs; the
// halves are read instead until the low half is the same around the high
// (the core rewrites live entries low half first).
inline uint64_t load_entry64(const uint64_t *p)
{
    const auto *half = reinterpret_cast<const uint32_t *>(p);
    for (;;) {
        uint32_t lo = __atomic_load_n(&half[0], __ATOMIC_ACQUIRE);
        uint32_t hi = __atomic_load_n(&half[1], __ATOMIC_ACQUIRE);
        if (__atomic_load_n(&half[0], __ATOMIC_ACQUIRE) == lo)
            return uint64_t(hi) << 32 | lo;
    }
}

}  // namespace platform::cpu
