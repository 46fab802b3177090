// Operations of subsystems that build on this runtime and are not part of the
// image yet. The runtime calls them at the points where those subsystems
// plug in; until a subsystem provides its own, the image carries the
// placeholder of pending_ops.cpp with the result noted there. This header
// declares those operations only.
#pragma once

#include "core/emulate/cpu_user_regs.h"
#include "core/emulate/x86_emulate.h"
#include "core/hvm/mtrr.h"    // MTRR and PAT, for the callers of these
#include "core/hvm/vlapic.h"  // the local APIC, likewise
#include "core/mm.h"
#include "core/mm/p2m.h"
#include "core/mm/paging.h"
#include "core/types.h"

namespace vyr {

struct domain;
struct vcpu;

void hvm_cpu_down();

// --- Calls of the HVM layer into the subsystems that are not in the image
// yet. Until they are, each placeholder says what it stands in for. ---

// VGA cache, Viridian (issue 18).
void stdvga_init(domain *d);
void stdvga_deinit(domain *d);
int cpuid_viridian_leaves(unsigned int leaf, unsigned int *eax, unsigned int *ebx,
                          unsigned int *ecx, unsigned int *edx);
int rdmsr_viridian_regs(u32 idx, u32 *eax, u32 *edx);
int wrmsr_viridian_regs(u32 idx, u32 eax, u32 edx);
int viridian_hypercall(cpu_user_regs *regs);
// --- end of the HVM layer's calls ---


}  // namespace vyr
