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

// Host address of [maddr, maddr + len), or null when that range is not
// backed or crosses a page.
void *machine_to_host(uint64_t maddr, size_t len);

}  // namespace platform::cpu
