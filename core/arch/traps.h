// Trap-side services of the core: what it tells a guest about itself (the
// hypervisor CPUID leaves and MSRs, the hypercall page), register and stack
// dumps, and the trap entries a hosted core does not handle.
#pragma once

#include "core/emulate/cpu_user_regs.h"
#include "core/types.h"

namespace vyr {

struct domain;
struct vcpu;

constexpr u32 MSR_HYPERVISOR_BASE = 0x40000000;
constexpr u32 MSR_HYPERCALL_PAGE = 0x40000200;
constexpr unsigned int debug_stack_lines = 20;

// 1 when the leaf is one of the hypervisor's and was answered, else 0.
int cpuid_hypervisor_leaves(u32 idx, u32 *eax, u32 *ebx, u32 *ecx, u32 *edx);
// 1 when the MSR is one of the hypervisor's and the access was handled.
int rdmsr_hypervisor_regs(u32 idx, u32 *eax, u32 *edx);
int wrmsr_hypervisor_regs(u32 idx, u32 eax, u32 edx);
void hypercall_page_initialise(domain *d, void *page);

void show_execution_state(const cpu_user_regs *regs);
void vcpu_show_execution_state(vcpu *v);
void show_registers(const cpu_user_regs *regs);
void vcpu_show_registers(vcpu *v);
// context: 0 hypervisor, 1 pv guest, 2 hvm guest.
void _show_registers(const cpu_user_regs *regs, const unsigned long crs[8], int context,
                     const vcpu *v);
void show_stack(const cpu_user_regs *regs);
void show_guest_stack(const cpu_user_regs *regs);
void show_trace(const cpu_user_regs *regs);

void do_nmi(const cpu_user_regs *regs);
void do_machine_check(const cpu_user_regs *regs);
[[noreturn]] void propagate_page_fault(unsigned long addr, u16 error_code);

}  // namespace vyr
