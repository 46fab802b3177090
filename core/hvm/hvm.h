// The hardware-virtualisation operations table and HVM enablement.
#pragma once

#include "core/emulate/cpu_user_regs.h"
#include "core/emulate/x86_emulate.h"
#include "core/types.h"

namespace vyr {

struct domain;
struct vcpu;

// Every hardware-specific operation of the HVM layer goes through this table.
struct hvm_function_table {
    const char *name;
    int hap_supported;

    int (*domain_initialise)(domain *d);
    void (*domain_destroy)(domain *d);
    int (*vcpu_initialise)(vcpu *v);
    void (*vcpu_destroy)(vcpu *v);
    int (*save_cpu_ctxt)(vcpu *v, void *ctxt);
    int (*load_cpu_ctxt)(vcpu *v, void *ctxt);
    unsigned int (*get_interrupt_shadow)(vcpu *v);
    void (*set_interrupt_shadow)(vcpu *v, unsigned int intr_shadow);
    int (*guest_x86_mode)(vcpu *v);
    void (*get_segment_register)(vcpu *v, x86_segment seg, segment_register *reg);
    void (*set_segment_register)(vcpu *v, x86_segment seg, segment_register *reg);
    void (*update_host_cr3)(vcpu *v);
    void (*update_guest_cr)(vcpu *v, unsigned int cr);
    void (*update_guest_efer)(vcpu *v);
    void (*flush_guest_tlbs)();
    void (*set_tsc_offset)(vcpu *v, u64 offset);
    void (*inject_exception)(unsigned int trapnr, int errcode, unsigned long cr2);
    void (*init_hypercall_page)(domain *d, void *hypercall_page);
    int (*event_pending)(vcpu *v);
    int (*do_pmu_interrupt)(cpu_user_regs *regs);
    int (*cpu_up)();
    void (*cpu_down)();
    void (*cpuid_intercept)(unsigned int *eax, unsigned int *ebx, unsigned int *ecx,
                            unsigned int *edx);
    void (*wbinvd_intercept)();
    int (*fpu_dirty_intercept)();
    int (*msr_read_intercept)(cpu_user_regs *regs);
    int (*msr_write_intercept)(cpu_user_regs *regs);
    void (*invlpg_intercept)(unsigned long vaddr);
    int (*set_uc_mode)(vcpu *v);
};

extern hvm_function_table hvm_funcs;
extern hvm_function_table vmx_function_table;
extern bool hvm_enabled;
// The VMX I/O bitmaps A and B: two contiguous heap pages shared by every VMCS.
extern u8 *hvm_io_bitmap;

void hvm_enable(const hvm_function_table *table);

// The guest TLBs of hardware virtualisation, on a local full flush: with
// VPID the guests' translations outlive VM exits, so whatever the flush is
// for (a shadow entry dropped or write-protected) must reach them too.
inline void hvm_flush_guest_tlbs()
{
    if (hvm_enabled)
        hvm_funcs.flush_guest_tlbs();
}

// --- The HVM layer as the core runtime calls it. ---
// Life cycle of HVM domains and virtual CPUs.
[[nodiscard]] int hvm_domain_initialise(domain *d);
void hvm_domain_relinquish_resources(domain *d);
void hvm_domain_destroy(domain *d);
[[nodiscard]] int hvm_vcpu_initialise(vcpu *v);
void hvm_vcpu_destroy(vcpu *v);
// Writes the HVM hypercall stubs over a page already filled with 0xCC.
void hvm_hypercall_page_initialise(domain *d, void *page);
// The guest's control register n (0, 2, 3, 4) as the HVM layer keeps it.
unsigned long hvm_guest_cr(vcpu *v, unsigned int n);
void hvm_get_segment_register(vcpu *v, x86_segment seg, segment_register *reg);
// Guest-memory copies for an HVM caller: 0, or len on any failure.
[[nodiscard]] unsigned long copy_to_user_hvm(void *to, const void *from, unsigned int len);
[[nodiscard]] unsigned long copy_from_user_hvm(void *to, const void *from, unsigned int len);
// One guest entry and exit (the run loop), and the exit stub.
extern "C" void vmx_asm_do_vmentry(void);
extern "C" void vmx_asm_vmexit_handler(void);
// The VMX intercepts behind the operations table.
void vmx_cpuid_intercept(unsigned int *eax, unsigned int *ebx, unsigned int *ecx,
                         unsigned int *edx);
void vmx_wbinvd_intercept();
int vmx_msr_read_intercept(cpu_user_regs *regs);
int vmx_msr_write_intercept(cpu_user_regs *regs);
void vmx_invlpg_intercept(unsigned long vaddr);

}  // namespace vyr
