// The enlightenment interface for guests written for the published
// synthetic-hypervisor interface: its CPUID leaves, synthetic MSRs,
// hypercall page and hypercalls, and the debug keys that tune what it
// recommends to every guest.
#pragma once

#include "core/emulate/cpu_user_regs.h"
#include "core/types.h"

namespace vyr {

// Recommendation bits of leaf 0x40000004; bit 28 is this core's own and
// never reported.
constexpr u32 VIRIDIAN_MASTER_ENABLE = 1u << 28;

// Core-wide, changed only by the debug keys.
extern u32 viridian_recommendations;
extern u32 viridian_long_spin_count;
extern u32 viridian_debug_selector;

struct domain;

// The domain's parameter asks for the interface; nothing of it answers
// otherwise.
bool viridian_enabled(domain *d);

// 1 when answered (all four outputs written), 0 when not.
int cpuid_viridian_leaves(unsigned int leaf, unsigned int *eax, unsigned int *ebx,
                          unsigned int *ecx, unsigned int *edx);
// 1 handled, 0 not handled: the caller goes on to its own MSRs.
int rdmsr_viridian_regs(u32 idx, u32 *eax, u32 *edx);
int wrmsr_viridian_regs(u32 idx, u32 eax, u32 edx);
// HVM_HCALL_completed (result in EDX:EAX) or HVM_HCALL_preempted.
int viridian_hypercall(cpu_user_regs *regs);

const char *viridian_debug_feature_text(u32 bit);
void viridian_debug_key_shift(unsigned char key);
void viridian_debug_key_commit(unsigned char key);
void viridian_debug_spin_count(unsigned char key);
int viridian_register_keyhandlers();

}  // namespace vyr
