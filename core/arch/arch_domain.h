// The x86 halves of the domain and virtual-CPU records. Only what the
// domain life cycle and the context switch use lives here so far; the HVM
// and paging states join as those subsystems arrive.
#pragma once

#include "core/arch/current.h"
#include "core/hvm/hvm_domain.h"
#include "core/list.h"
#include "core/mm/paging_types.h"
#include "core/spinlock.h"
#include "include/shared/domctl.h"

namespace vyr {

struct vcpu;
struct rangeset;
struct p2m_domain;

// --- x86 domain and virtual-CPU state (creation, CPUID table, kill) ---

struct domain;
[[nodiscard]] int arch_domain_create(domain *d, unsigned int flags);
void arch_domain_destroy(domain *d);
[[nodiscard]] int vcpu_initialise(vcpu *v);

constexpr unsigned int MAX_CPUID_INPUT = 40;

// Progress of a kill through the domain's memory.
enum relmem_t : int {
    RELMEM_not_started = 0,
    RELMEM_vyr = 1,
    RELMEM_l4 = 2,
    RELMEM_l3 = 3,
    RELMEM_l2 = 4,
    RELMEM_done = 5,
};

struct mapcache {
    spinlock_t lock;
};

struct e820entry {
    u64 addr;
    u64 size;
    u32 type;
} __attribute__((packed));

// --- end of the x86 state block ---

struct arch_domain {
    struct hvm_domain hvm_domain;

    // --- x86 domain state ---
    u64 *mm_perdomain_pt;
    struct mapcache mapcache;
    rangeset *ioport_caps;
    u32 pci_cf8;
    list_head pdev_list;
    paging_domain paging;
    p2m_domain *p2m;
    unsigned long phys_table;
    spinlock_t irq_lock;
    int vector_pirq[256];
    int pirq_vector[256];
    e820entry e820[3];
    unsigned int nr_e820;
    unsigned int physaddr_bitsize;
    bool is_32bit_pv;
    bool has_32bit_shinfo;
    bool suppress_spurious_page_faults;
    relmem_t relmem;
    list_head relmem_list;
    vyr_domctl_cpuid cpuids[MAX_CPUID_INPUT];
    // --- end of the x86 domain state ---
};

struct vcpu_guest_context {
    // FPU state (FXSAVE format); FXSAVE and FXRSTOR need 16-byte alignment.
    alignas(16) u8 fpu_ctxt[512];
    cpu_user_regs user_regs;
    unsigned long ctrlreg[8];  // saved control registers
};

struct arch_vcpu {
    vcpu_guest_context guest_context;
    unsigned long flags;
    void (*schedule_tail)(vcpu *);
    void (*ctxt_switch_from)(vcpu *);
    void (*ctxt_switch_to)(vcpu *);
    unsigned long cr3;  // page-table root the hardware uses for this virtual CPU
    struct hvm_vcpu hvm_vcpu;

    // --- x86 virtual-CPU state ---
    struct {
        spinlock_t lock;
        unsigned int high_mfn;
        unsigned int inuse_idx;
    } pae_l3_cache;
    unsigned long continue_info;
    unsigned int iopl;
    u64 *perdomain_ptes;
    unsigned long guest_table;
    unsigned long shadow_table[4];
    unsigned long monitor_table;
    unsigned int shadow_ldt_mapcnt;
    paging_vcpu paging;
    unsigned long vcpu_info_mfn;  // INVALID: none
    struct mapcache mapcache;
    // --- end of the x86 virtual-CPU state ---
};

// Bit 0 of arch_vcpu::flags: the virtual CPU runs its guest kernel.
constexpr unsigned long TF_kernel_mode = 1;

}  // namespace vyr
