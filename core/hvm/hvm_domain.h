// HVM state of a domain and of a virtual CPU.
#pragma once

#include "core/emulate/cpu_user_regs.h"
#include "core/hvm/guest_time.h"
#include "core/hvm/irq.h"
#include "core/hvm/mtrr.h"
#include "core/hvm/stdvga.h"
#include "core/hvm/vlapic.h"
#include "core/hvm/vmcs.h"
#include "core/hvm/vpic.h"
#include "core/list.h"
#include "core/spinlock.h"
#include "core/types.h"
#include "include/shared/hvm_op.h"
#include "include/shared/ioreq.h"

namespace vyr {

struct page_info;

// One MMIO read of an instruction that has to wait for another: its answer
// serves the instruction again when it runs once more. ENTER with nesting
// level 31 reads 30 items, POPA 8.
struct mmio_read_record {
    u64 pa;
    u32 data;
    u32 size;
};
constexpr unsigned int MMIO_READS_PER_INSN = 32;

struct hvm_ioreq_page {
    spinlock_t lock;
    page_info *page;
    void *va;
};

// In-core port and buffered-write handlers of a domain.
using portio_action_t = int (*)(int dir, u32 port, u32 bytes, u32 *val);
using mmio_action_t = int (*)(::ioreq *p);
constexpr int IO_HANDLER_PORT = 0;
constexpr int IO_HANDLER_BUFFERED = 2;
constexpr unsigned int MAX_IO_HANDLER = 16;
struct io_handler {
    int type;
    unsigned long addr;
    unsigned long size;
    union {
        portio_action_t portio;
        mmio_action_t mmio;
        void *ptr;
    } action;
};
struct hvm_io_handler {
    int num_slot;
    io_handler hdl_list[MAX_IO_HANDLER];
};

// HVM parameters read inside the core (indexes of include/shared/hvm_op.h).
constexpr unsigned int HVM_PARAM_CALLBACK_IRQ = HVMP_CALLBACK_IRQ;
constexpr unsigned int HVM_PARAM_PAE_ENABLED = HVMP_PAE_ENABLED;
constexpr unsigned int HVM_PARAM_NX_ENABLED = HVMP_NX_ENABLED;
constexpr unsigned int HVM_PARAM_VIRIDIAN = HVMP_VIRIDIAN;
constexpr unsigned int HVM_PARAM_TIMER_MODE = HVMP_TIMER_MODE;
constexpr unsigned int HVM_PARAM_HPET_ENABLED = HVMP_HPET_ENABLED;
constexpr unsigned int HVM_PARAM_IDENT_PT = HVMP_IDENT_PT;
constexpr unsigned int HVM_PARAM_VM86_TSS = HVMP_VM86_TSS;
constexpr unsigned int HVM_PARAM_ACPI_PM_BASE = HVMP_ACPI_PM_BASE;
constexpr unsigned int HVM_NR_PARAMS = HVMP_NR;

struct hvm_domain {
    hvm_ioreq_page ioreq;
    hvm_ioreq_page buf_ioreq;
    u64 tsc_frequency;
    struct pl_time pl_time;
    hvm_io_handler io_handler;
    // Over irq, both 8259s and the IOAPIC.
    spinlock_t irq_lock;
    struct hvm_irq irq;
    hvm_hw_vpic vpic[2];  // master, slave
    hvm_vioapic *vioapic;
    hvm_hw_stdvga stdvga;
    // The debug port's line buffer.
    char pbuf[80];
    int pbuf_idx;
    spinlock_t pbuf_lock;
    spinlock_t uc_lock;
    bool hap_enabled;  // chosen at creation (x86 domain state)
    bool gorf_mapcache_invalidate;  // an invalidate request is due
    bool is_s3_suspended;
    bool restart_pending;  // the device model asked for a restart from the firmware
    list_head pinned_cacheattr_ranges;  // nothing adds to it

    // --- VMX engine: parameters and the VMX part ---
    u64 params[HVM_NR_PARAMS];
    struct vmx_domain vmx;
    // --- end of the VMX engine block ---
};

// Progress of an I/O request handed to the device model.
enum hvm_io_state : int {
    HVMIO_none = 0,
    HVMIO_dispatched = 1,
    HVMIO_awaiting_completion = 2,
    HVMIO_handle_mmio_awaiting_completion = 3,
    HVMIO_completed = 4,
};

// HVM state of a virtual CPU.
struct hvm_vcpu {
    // --- VMX engine: control registers, TSC, debug state, the VMX part ---
    unsigned long guest_cr[5];  // as the guest sees them
    u64 guest_efer;
    unsigned long hw_cr[5];  // as loaded into the hardware
    u64 cache_tsc_offset;    // guest TSC minus host TSC
    unsigned long debugreg[8];  // the guest's DR0-DR3, DR6, DR7 while not loaded
    bool flag_dr_dirty;         // the guest's debug registers are loaded
    bool debug_state_latch;  // the domain's debugger flag as last applied
    union {
        struct arch_vmx_struct vmx;
    } u;
    // --- end of the VMX engine block ---

    int vyr_port;  // event-channel port for the device model

    // Timer sources of this vCPU (newest first) and its guest time.
    list_head tm_list;
    spinlock_t tm_lock;
    u64 guest_time;    // saved while frozen; 0: none
    s64 stime_offset;  // added to the domain's platform time

    struct vlapic vlapic;
    mtrr_state mtrr;
    u64 pat_cr;

    // The I/O request in flight, the last MMIO fault, and the caches that
    // merge the accesses of one instruction to consecutive MMIO bytes.
    hvm_io_state io_state;
    unsigned long io_data;
    unsigned long mmio_gva;
    unsigned long mmio_gpfn;
    mmio_read_record mmio_reads[MMIO_READS_PER_INSN];
    unsigned int mmio_read_count;
    u64 mmio_large_write_pa;
    unsigned int mmio_large_write_bytes;

    // The emulator's FPU exception hook while it runs an FPU instruction.
    void (*fpu_exception_callback)(void *, cpu_user_regs *);
    void *fpu_exception_callback_arg;
};

}  // namespace vyr
