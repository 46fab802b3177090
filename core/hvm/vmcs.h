// The VMCS of a virtual CPU: field encodings, the VMX state of virtual CPUs
// and domains, residency of a VMCS on a CPU, and the MSR bitmap and areas.
#pragma once

#include "core/emulate/x86_emulate.h"
#include "core/list.h"
#include "core/spinlock.h"
#include "core/types.h"

namespace vyr {

struct vcpu;
struct domain;
struct vmcs_struct;

// Field encodings (the processor's).
enum vmcs_field : unsigned long {
    VIRTUAL_PROCESSOR_ID = 0x00000000,
    GUEST_ES_SELECTOR = 0x00000800,
    GUEST_CS_SELECTOR = 0x00000802,
    GUEST_SS_SELECTOR = 0x00000804,
    GUEST_DS_SELECTOR = 0x00000806,
    GUEST_FS_SELECTOR = 0x00000808,
    GUEST_GS_SELECTOR = 0x0000080a,
    GUEST_LDTR_SELECTOR = 0x0000080c,
    GUEST_TR_SELECTOR = 0x0000080e,
    HOST_ES_SELECTOR = 0x00000c00,
    HOST_CS_SELECTOR = 0x00000c02,
    HOST_SS_SELECTOR = 0x00000c04,
    HOST_DS_SELECTOR = 0x00000c06,
    HOST_FS_SELECTOR = 0x00000c08,
    HOST_GS_SELECTOR = 0x00000c0a,
    HOST_TR_SELECTOR = 0x00000c0c,
    IO_BITMAP_A = 0x00002000,
    IO_BITMAP_A_HIGH = 0x00002001,
    IO_BITMAP_B = 0x00002002,
    IO_BITMAP_B_HIGH = 0x00002003,
    MSR_BITMAP = 0x00002004,
    MSR_BITMAP_HIGH = 0x00002005,
    VM_EXIT_MSR_STORE_ADDR = 0x00002006,
    VM_EXIT_MSR_STORE_ADDR_HIGH = 0x00002007,
    VM_EXIT_MSR_LOAD_ADDR = 0x00002008,
    VM_EXIT_MSR_LOAD_ADDR_HIGH = 0x00002009,
    VM_ENTRY_MSR_LOAD_ADDR = 0x0000200a,
    VM_ENTRY_MSR_LOAD_ADDR_HIGH = 0x0000200b,
    TSC_OFFSET = 0x00002010,
    TSC_OFFSET_HIGH = 0x00002011,
    VIRTUAL_APIC_PAGE_ADDR = 0x00002012,
    VIRTUAL_APIC_PAGE_ADDR_HIGH = 0x00002013,
    APIC_ACCESS_ADDR = 0x00002014,
    APIC_ACCESS_ADDR_HIGH = 0x00002015,
    EPT_POINTER = 0x0000201a,
    EPT_POINTER_HIGH = 0x0000201b,
    GUEST_PHYSICAL_ADDRESS = 0x00002400,
    GUEST_PHYSICAL_ADDRESS_HIGH = 0x00002401,
    VMCS_LINK_POINTER = 0x00002800,
    VMCS_LINK_POINTER_HIGH = 0x00002801,
    GUEST_IA32_DEBUGCTL = 0x00002802,
    GUEST_IA32_DEBUGCTL_HIGH = 0x00002803,
    GUEST_PDPTR0 = 0x0000280a,
    GUEST_PDPTR0_HIGH = 0x0000280b,
    GUEST_PDPTR1 = 0x0000280c,
    GUEST_PDPTR1_HIGH = 0x0000280d,
    GUEST_PDPTR2 = 0x0000280e,
    GUEST_PDPTR2_HIGH = 0x0000280f,
    GUEST_PDPTR3 = 0x00002810,
    GUEST_PDPTR3_HIGH = 0x00002811,
    PIN_BASED_VM_EXEC_CONTROL = 0x00004000,
    CPU_BASED_VM_EXEC_CONTROL = 0x00004002,
    EXCEPTION_BITMAP = 0x00004004,
    PAGE_FAULT_ERROR_CODE_MASK = 0x00004006,
    PAGE_FAULT_ERROR_CODE_MATCH = 0x00004008,
    CR3_TARGET_COUNT = 0x0000400a,
    VM_EXIT_CONTROLS = 0x0000400c,
    VM_EXIT_MSR_STORE_COUNT = 0x0000400e,
    VM_EXIT_MSR_LOAD_COUNT = 0x00004010,
    VM_ENTRY_CONTROLS = 0x00004012,
    VM_ENTRY_MSR_LOAD_COUNT = 0x00004014,
    VM_ENTRY_INTR_INFO = 0x00004016,
    VM_ENTRY_EXCEPTION_ERROR_CODE = 0x00004018,
    VM_ENTRY_INSTRUCTION_LEN = 0x0000401a,
    TPR_THRESHOLD = 0x0000401c,
    SECONDARY_VM_EXEC_CONTROL = 0x0000401e,
    VM_INSTRUCTION_ERROR = 0x00004400,
    VM_EXIT_REASON = 0x00004402,
    VM_EXIT_INTR_INFO = 0x00004404,
    VM_EXIT_INTR_ERROR_CODE = 0x00004406,
    IDT_VECTORING_INFO = 0x00004408,
    IDT_VECTORING_ERROR_CODE = 0x0000440a,
    VM_EXIT_INSTRUCTION_LEN = 0x0000440c,
    VMX_INSTRUCTION_INFO = 0x0000440e,
    GUEST_ES_LIMIT = 0x00004800,
    GUEST_CS_LIMIT = 0x00004802,
    GUEST_SS_LIMIT = 0x00004804,
    GUEST_DS_LIMIT = 0x00004806,
    GUEST_FS_LIMIT = 0x00004808,
    GUEST_GS_LIMIT = 0x0000480a,
    GUEST_LDTR_LIMIT = 0x0000480c,
    GUEST_TR_LIMIT = 0x0000480e,
    GUEST_GDTR_LIMIT = 0x00004810,
    GUEST_IDTR_LIMIT = 0x00004812,
    GUEST_ES_AR_BYTES = 0x00004814,
    GUEST_CS_AR_BYTES = 0x00004816,
    GUEST_SS_AR_BYTES = 0x00004818,
    GUEST_DS_AR_BYTES = 0x0000481a,
    GUEST_FS_AR_BYTES = 0x0000481c,
    GUEST_GS_AR_BYTES = 0x0000481e,
    GUEST_LDTR_AR_BYTES = 0x00004820,
    GUEST_TR_AR_BYTES = 0x00004822,
    GUEST_INTERRUPTIBILITY_INFO = 0x00004824,
    GUEST_ACTIVITY_STATE = 0x00004826,
    GUEST_SYSENTER_CS = 0x0000482a,
    HOST_SYSENTER_CS = 0x00004c00,
    CR0_GUEST_HOST_MASK = 0x00006000,
    CR4_GUEST_HOST_MASK = 0x00006002,
    CR0_READ_SHADOW = 0x00006004,
    CR4_READ_SHADOW = 0x00006006,
    CR3_TARGET_VALUE0 = 0x00006008,
    CR3_TARGET_VALUE1 = 0x0000600a,
    CR3_TARGET_VALUE2 = 0x0000600c,
    CR3_TARGET_VALUE3 = 0x0000600e,
    EXIT_QUALIFICATION = 0x00006400,
    GUEST_LINEAR_ADDRESS = 0x0000640a,
    GUEST_CR0 = 0x00006800,
    GUEST_CR3 = 0x00006802,
    GUEST_CR4 = 0x00006804,
    GUEST_ES_BASE = 0x00006806,
    GUEST_CS_BASE = 0x00006808,
    GUEST_SS_BASE = 0x0000680a,
    GUEST_DS_BASE = 0x0000680c,
    GUEST_FS_BASE = 0x0000680e,
    GUEST_GS_BASE = 0x00006810,
    GUEST_LDTR_BASE = 0x00006812,
    GUEST_TR_BASE = 0x00006814,
    GUEST_GDTR_BASE = 0x00006816,
    GUEST_IDTR_BASE = 0x00006818,
    GUEST_DR7 = 0x0000681a,
    GUEST_RSP = 0x0000681c,
    GUEST_RIP = 0x0000681e,
    GUEST_RFLAGS = 0x00006820,
    GUEST_PENDING_DBG_EXCEPTIONS = 0x00006822,
    GUEST_SYSENTER_ESP = 0x00006824,
    GUEST_SYSENTER_EIP = 0x00006826,
    HOST_CR0 = 0x00006c00,
    HOST_CR3 = 0x00006c02,
    HOST_CR4 = 0x00006c04,
    HOST_FS_BASE = 0x00006c06,
    HOST_GS_BASE = 0x00006c08,
    HOST_TR_BASE = 0x00006c0a,
    HOST_GDTR_BASE = 0x00006c0c,
    HOST_IDTR_BASE = 0x00006c0e,
    HOST_SYSENTER_ESP = 0x00006c10,
    HOST_SYSENTER_EIP = 0x00006c12,
    HOST_RSP = 0x00006c14,
    HOST_RIP = 0x00006c16,
};

// Primary processor-based control bits set and cleared at run time.
constexpr u32 CPU_BASED_VIRTUAL_INTR_PENDING = 0x00000004;
constexpr u32 CPU_BASED_USE_TSC_OFFSETING = 0x00000008;
constexpr u32 CPU_BASED_INVLPG_EXITING = 0x00000200;
constexpr u32 CPU_BASED_CR3_LOAD_EXITING = 0x00008000;
constexpr u32 CPU_BASED_CR3_STORE_EXITING = 0x00010000;
constexpr u32 CPU_BASED_VIRTUAL_NMI_PENDING = 0x00400000;
constexpr u32 CPU_BASED_MOV_DR_EXITING = 0x00800000;

// Exception bitmaps.
constexpr u32 HVM_TRAP_MASK_SHADOW = 0x44080;  // #NM, #PF, #MC
constexpr u32 HVM_TRAP_MASK_HAP = 0x40080;     // #NM, #MC

// Processor format of one entry of an MSR save or load area.
struct vmx_msr_entry {
    u32 index;
    u32 mbz;
    u64 data;
};
static_assert(sizeof(vmx_msr_entry) == 16);
static_assert(__builtin_offsetof(vmx_msr_entry, data) == 8);

// One area is one page.
constexpr unsigned int VMX_MSR_AREA_ENTRIES = 4096 / sizeof(vmx_msr_entry);

// VMX state of a virtual CPU.
struct arch_vmx_struct {
    vmcs_struct *vmcs;
    spinlock_t vmcs_lock;    // held while another CPU borrows this VMCS
    list_head active_list;   // in the active_vmcs_list of active_cpu
    int active_cpu;          // -1: active nowhere
    int launched;            // set by the exit stub
    u32 exec_control;
    u32 secondary_exec_control;
    u16 vpid;
    void *vpmu;              // not used
    unsigned long *msr_bitmap;
    unsigned int msr_count;
    vmx_msr_entry *msr_area;
    unsigned int host_msr_count;
    vmx_msr_entry *host_msr_area;
    unsigned long host_cr0;
    u8 vmx_realmode;
    u8 vmx_emulate;
    u16 vm86_segment_mask;
    segment_register vm86_saved_seg[7];  // CS, SS, DS, ES, FS, GS, TR
    u32 vm86_saved_eflags;
};

// VMX state of a domain.
struct vmx_domain {
    unsigned long apic_access_mfn;
    unsigned long vpid_base;
    union {
        struct {
            u64 etmt : 3;
            u64 gaw : 3;
            u64 rsvd : 6;
            u64 asr : 52;
        };
        u64 eptp;
    } ept_control;
};
static_assert(sizeof(vmx_domain::ept_control) == 8);

// The VMCS a CPU has borrowed from a virtual CPU that is not current there.
struct foreign_vmcs_t {
    vcpu *v;
    unsigned int count;
    int home_cpu;  // where the VMCS was active before the borrow, or -1
};

// VMCS life cycle of a virtual CPU.
[[nodiscard]] int vmx_create_vmcs(vcpu *v);
void vmx_destroy_vmcs(vcpu *v);
void vmx_do_resume(vcpu *v);
// Brackets an access to v's VMCS while another VMCS may be current here.
void vmx_vmcs_enter(vcpu *v);
void vmx_vmcs_exit(vcpu *v);
void vmx_clear_vmcs(vcpu *v);
void vmx_load_vmcs(vcpu *v);
// Clears every VMCS active on this CPU (before VMXOFF).
void vmx_clear_active_vmcs();

// MSR bitmap and areas. The areas belong to the current virtual CPU.
void vmx_disable_intercept_for_msr(vcpu *v, u32 msr);
[[nodiscard]] int vmx_read_guest_msr(u32 msr, u64 *val);
[[nodiscard]] int vmx_write_guest_msr(u32 msr, u64 val);
[[nodiscard]] int vmx_add_guest_msr(u32 msr);
[[nodiscard]] int vmx_add_host_load_msr(u32 msr);
void vmx_free_msr_state(vcpu *v);

// VPID blocks of 32, one per domain.
[[nodiscard]] int vmx_alloc_vpid(domain *d);
void vmx_free_vpid(domain *d);
void vpid_sync_vcpu_all(vcpu *v);
void vpid_sync_vcpu_gva(vcpu *v, unsigned long gva);
void vpid_sync_all();

// The entry path calls these when VMLAUNCH or VMRESUME falls through.
extern "C" void vm_launch_fail();
extern "C" void vm_resume_fail();

// Diagnostics: key 'v' and the dumps of one virtual CPU.
void vmcs_dump(unsigned char key);
void vmcs_dump_vcpu(vcpu *v);
void vmcs_mini_dump_vcpu(vcpu *v, int exit_reason);
void setup_vmcs_dump();

// Machine address of a core heap address.
unsigned long vmx_virt_to_maddr(const void *va);

}  // namespace vyr
