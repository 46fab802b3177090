// The local APIC of an HVM virtual CPU.
#include "core/hvm/vlapic.h"

#include "core/arch/div64.h"
#include "core/bitops.h"
#include "core/bug.h"
#include "core/console.h"
#include "core/domain.h"
#include "core/emulate/x86_emulate.h"
#include "core/hvm/guest_time.h"
#include "core/hvm/io.h"
#include "core/hvm/support.h"
#include "core/hvm/vioapic.h"
#include "core/hvm/vmx_ops.h"
#include "core/keyhandler.h"
#include "core/lib.h"
#include "core/mm.h"
#include "core/page_alloc.h"
#include "core/perfc.h"
#include "core/sched.h"

namespace vyr {

namespace {

// Bits 16 to 23 give the number of the highest LVT entry, 5, which agrees with the six entries of
// lvt_mask.
constexpr u32 APIC_VERSION = 0x00050014;
constexpr u64 APIC_DEFAULT_BASE_MSR = 0xFEE00000ull | MSR_IA32_APICBASE_ENABLE;
constexpr u32 APIC_PAGE_USED = 0x3E3;  // offsets above read 0
constexpr u32 APIC_SPIV_ENABLED = 1u << 8;
// Length of one timer cycle before division; load_timer and current_count must both use it, or the
// count read back would drift from the timer.
constexpr u32 BUS_CYCLE_NS = 10;

// Writable bits of the six LVT entries, from 0x320 in steps of 16.
constexpr u32 lvt_mask[6] = {0x000310FF, 0x000117FF, 0x000117FF,
                             0x0001F7FF, 0x0001F7FF, 0x000110FF};

// Delivery modes of the ICR and the LVT entries.
enum : u32 {
    APIC_DM_FIXED = 0x000,
    APIC_DM_LOWEST = 0x100,
    APIC_DM_SMI = 0x200,
    APIC_DM_REMRD = 0x300,
    APIC_DM_NMI = 0x400,
    APIC_DM_INIT = 0x500,
    APIC_DM_STARTUP = 0x600,
    APIC_DM_EXTINT = 0x700,
};

// Set by the first vlapic_init that gets its page, so the 'l' key handler is registered once for
// all vCPUs.
bool keys_registered;

vlapic &lapic(vcpu *v)
{
    return v->arch.hvm_vcpu.vlapic;
}

u32 *reg_ptr(vcpu *v, u32 reg)
{
    return reinterpret_cast<u32 *>(lapic(v).regs + reg);
}

// Other vCPUs and devices change words of this page at the same time, so a word is loaded whole;
// the relaxed order promises nothing about neighbouring registers.
u32 reg(vcpu *v, u32 r)
{
    return __atomic_load_n(reg_ptr(v, r), __ATOMIC_RELAXED);
}

void set_reg(vcpu *v, u32 r, u32 value)
{
    __atomic_store_n(reg_ptr(v, r), value, __ATOMIC_RELAXED);
}

// The word of a 256-bit register (ISR, TMR, IRR) holding vector.
u32 *vector_word(vcpu *v, u32 base, u8 vector)
{
    return reg_ptr(v, base + (vector / 32u) * 16u);
}

// The 256 bits lie in eight words, 16 bytes apart. Vector 81 is bit 17 of the word at base + 0x20.
bool test_vector(vcpu *v, u32 base, u8 vector)
{
    return (__atomic_load_n(vector_word(v, base, vector), __ATOMIC_RELAXED) >> (vector % 32)) & 1;
}

// Atomic: the IOAPIC, the timers and other vCPUs set bits concurrently.
bool test_and_set_vector(vcpu *v, u32 base, u8 vector)
{
    u32 bit = 1u << (vector % 32);
    return __atomic_fetch_or(vector_word(v, base, vector), bit, __ATOMIC_SEQ_CST) & bit;
}

bool test_and_clear_vector(vcpu *v, u32 base, u8 vector)
{
    u32 bit = 1u << (vector % 32);
    return __atomic_fetch_and(vector_word(v, base, vector), ~bit, __ATOMIC_SEQ_CST) & bit;
}

// Scans from the top word down, so the first non-zero word holds the answer; -1 means no bit is
// set. The zero test is also needed because __builtin_clz is undefined for 0. If word 1 is the
// highest non-zero one and holds 0x12, the result is 32 + (31 - 27) = 36.
int highest_vector(vcpu *v, u32 base)
{
    for (int word = 7; word >= 0; word--) {
        u32 w = __atomic_load_n(reg_ptr(v, base + static_cast<u32>(word) * 16u), __ATOMIC_RELAXED);
        if (w != 0)
            return word * 32 + (31 - __builtin_clz(w));
    }
    return -1;
}

// The higher priority class, bits 4 to 7, wins, and a tie goes to the task priority with its low
// bits kept. TPR 0x20 with vector 0x51 in service gives 0x50; TPR 0x35 with vector 0x31 in service
// gives 0x35.
u32 processor_priority(vcpu *v)
{
    u32 tpr = reg(v, APIC_TASKPRI);
    int isr = highest_vector(v, APIC_ISR);
    u32 isrv = isr < 0 ? 0 : static_cast<u32>(isr);
    return (tpr & 0xF0) >= (isrv & 0xF0) ? tpr & 0xFF : isrv & 0xF0;
}

bool sw_disabled(vcpu *v)
{
    return lapic(v).hw.disabled & VLAPIC_SW_DISABLED;
}

// The count is derived from guest time instead of being decremented in the page. With an initial
// count of 1000 and divisor 2 a step lasts 20 ns, so 4000 ns after timer_last_update the guest
// reads 800. do_div leaves the quotient in passed, and the divisor must not be 0, which
// set_divisor ensures.
u32 current_count(vcpu *v)
{
    vlapic &l = lapic(v);
    u64 passed = hvm_get_guest_time(v) - static_cast<u64>(l.timer_last_update);
    (void)do_div(passed, BUS_CYCLE_NS * l.hw.timer_divisor);
    return reg(v, APIC_TMICT) - static_cast<u32>(passed);
}

// Callback that load_timer gives to create_periodic_time. It moves the starting point of
// current_count to now, so a periodic timer counts down from the initial count again.
void timer_tick(vcpu *v, void *)
{
    lapic(v).timer_last_update = static_cast<s_time_t>(hvm_get_guest_time(v));
}

void set_divisor(vcpu *v, u32 value)
{
    value &= 0xB;
    set_reg(v, APIC_TDCR, value);
    // Bits 0, 1 and 3 form a three-bit code, and the addition wraps so that code 7 means divide by
    // 1. Value 0 gives shift 1 and divisor 2; 0xA gives code 6 and divisor 128; 0xB gives code 7,
    // shift 0 and divisor 1.
    u32 shift = ((((value & 8) >> 1) | (value & 3)) + 1) & 7;
    lapic(v).hw.timer_divisor = 1u << shift;
}

// Arms the timer with the mode, vector and divisor in force at this moment, so LVTT and TDCR have
// to be programmed before the initial count.
void load_timer(vcpu *v, u32 count)
{
    vlapic &l = lapic(v);
    set_reg(v, APIC_TMICT, count);
    // Widened to 64 bits first: the largest count times 128 times 10 ns does not fit in 32 bits. A
    // count of 1000 with divisor 2 gives 20000 ns.
    u64 period = static_cast<u64>(count) * l.hw.timer_divisor * BUS_CYCLE_NS;
    bool periodic = reg(v, APIC_LVTT) & APIC_LVT_TIMER_PERIODIC;
    // A repeat period of 0 makes the timer one-shot.
    create_periodic_time(v, &l.pt, period, periodic ? period : 0, l.pt.irq, timer_tick, nullptr);
    // Taken from the timer just created, so that current_count measures from the same instant as
    // the timer itself.
    l.timer_last_update = static_cast<s_time_t>(l.pt.last_plt_gtime);
}

// Only the mask bit is added; vector and delivery mode stay readable. Enabling the APIC again does
// not undo this, so the guest has to rewrite the entries.
void mask_all_lvt(vcpu *v)
{
    for (u32 i = 0; i < 6; i++)
        set_reg(v, APIC_LVTT + i * 16, reg(v, APIC_LVTT + i * 16) | APIC_LVT_MASKED);
}

// Decides whether target is addressed by an IPI from source. A non-zero shorthand (self, all, all
// but self) overrides dest; otherwise dest is a physical ID, with 0xFF as broadcast, or a logical
// address.
bool match_dest(vcpu *target, vcpu *source, u32 shorthand, u8 dest, bool logical)
{
    switch (shorthand) {
    case 0x00000:
        if (!logical)
            return dest == 0xFF || (reg(target, APIC_ID) >> 24) == dest;
        return vlapic_match_logical_addr(target, dest);
    case 0x40000:
        return target == source;
    case 0x80000:
        return true;
    case 0xC0000:
        return target != source;
    }
    guest_printk(GLOG_WARNING, source->domain->domain_id, "Bad dest shorthand value %x\n",
                 shorthand);
    return false;
}

// Delivers one IPI to v. X86EMUL_RC_AGAIN travels back through vlapic_ipi to the ICR write, which
// is then repeated, so each case must tolerate being run again for the same target.
int accept_irq(vcpu *v, u32 mode, u8 vector, bool level, bool trig)
{
    domain *d = v->domain;
    switch (mode) {
    case APIC_DM_FIXED:
    case APIC_DM_LOWEST:
        if (!vlapic_enabled(v))
            return X86EMUL_RC_OK;
        // A bit that is already set means the earlier request has not been taken yet, and the two
        // merge into one. A level request ends here, while an edge request still goes on to the
        // kick.
        if (test_and_set_vector(v, APIC_IRR, vector)) {
            if (trig)
                return X86EMUL_RC_OK;
            vcpu_pause_self_deferred(v);
        }
        // The TMR bit makes vlapic_EOI_set report the end of this interrupt to the IOAPIC.
        if (trig)
            (void)test_and_set_vector(v, APIC_TMR, vector);
        vcpu_kick(v);
        return X86EMUL_RC_OK;
    case APIC_DM_SMI:
        guest_printk(GLOG_WARNING, d->domain_id, "Ignoring guest SMI\n");
        return X86EMUL_RC_OK;
    case APIC_DM_REMRD:
        guest_printk(GLOG_WARNING, d->domain_id, "Ignoring delivery mode 3\n");
        return X86EMUL_RC_OK;
    case APIC_DM_NMI:
        // NMIs do not queue: the exchange lets just the sender that changes the flag from false to
        // true kick the vCPU.
        if (!__atomic_exchange_n(&v->nmi_pending, true, __ATOMIC_SEQ_CST))
            vcpu_kick(v);
        return X86EMUL_RC_OK;
    case APIC_DM_INIT:
        // Level-triggered with the level bit clear is the INIT de-assert message, which resets
        // nothing.
        if (trig && !level)
            return X86EMUL_RC_OK;
        // Ends the repetition: once vlapic_init_action has cleared is_initialised, the repeated
        // ICR write comes through here and succeeds.
        if (!v->is_initialised)
            return X86EMUL_RC_OK;
        // The flag follows hvm_vcpu_down because vlapic_init_action drops a pending INIT when it
        // finds PAUSEF_down clear. Testing it first keeps a repeated write from taking the vCPU
        // down twice.
        if (!lapic(v).init_pending) {
            hvm_vcpu_down(v);
            lapic(v).init_pending = true;
        }
        // A vCPU cannot be reset while it runs, so one that sends INIT to itself leaves the reset
        // pending.
        if (v != current)
            (void)vlapic_init_action(v);
        return X86EMUL_RC_AGAIN;
    case APIC_DM_STARTUP:
        // A start-up IPI counts only for a vCPU that is down; others ignore it.
        if (!test_bit(PAUSEF_down, &v->pause_flags))
            return X86EMUL_RC_OK;
        // The deferred reset has to finish first, or it would wipe out the state that the start-up
        // sets below.
        if (lapic(v).init_pending && !vlapic_init_action(v))
            return X86EMUL_RC_AGAIN;
        vcpu_pause_nosync(v);
        // The pause does not wait, so the vCPU may still be on a processor and its state must not
        // be touched. The pause is undone and the sender tries again.
        if (v->is_running) {
            vcpu_unpause(v);
            return X86EMUL_RC_AGAIN;
        }
        // The vector selects the start page: 0x9F becomes code segment 0x9F00 with offset 0, which
        // is address 0x9F000.
        hvm_vcpu_reset_state(v, static_cast<u16>(vector << 8), 0);
        vcpu_unpause(v);
        return X86EMUL_RC_OK;
    default:
        guest_printk(GLOG_ERR, d->domain_id, "TODO: unsupported delivery mode %x\n", mode);
        domain_crash(d);
        return X86EMUL_RC_OK;
    }
}

void ipi_statistics(unsigned char)
{
    for_each_domain (d) {
        if (!is_hvm_domain(d))
            continue;
        printk("-- domain %d --\n", d->domain_id);
        for_each_vcpu (d, v)
            printk("   vcpu %d self wait %u, woke %u, remote wake %u, waiting for me %08x\n",
                   v->vcpu_id, v->pause_self_count, v->pause_self_woken, v->deferred_wake,
                   v->paused_dependent);
    }
}

// --- MMIO ---

u32 offset_of(vcpu *v, unsigned long addr)
{
    // An address just below the base wraps round to a very large offset, so the single upper bound
    // in vlapic_range rejects it too.
    return static_cast<u32>(addr - (lapic(v).hw.apic_base_msr & 0xFFFFF000ull));
}

int vlapic_range(vcpu *v, unsigned long addr)
{
    return !vlapic_hw_disabled(v) && offset_of(v, addr) <= 0xFFF;
}

// Returns the whole word that contains offset; callers shift out the bytes they want. Processor
// priority and current count are worked out on each read, as the page holds no up-to-date value
// for them.
u32 read_aligned(vcpu *v, u32 offset)
{
    if (offset > APIC_PAGE_USED)
        return 0;
    switch (offset & ~3u) {
    case APIC_PROCPRI:
        return processor_priority(v);
    case APIC_TMCCT:
        return current_count(v);
    default:
        return reg(v, offset & ~3u);
    }
}

int vlapic_read(vcpu *v, unsigned long addr, unsigned long len, unsigned long *val)
{
    perfc_incr(vlapic_read);
    domain *d = v->domain;
    u32 offset = offset_of(v, addr);
    u32 word = read_aligned(v, offset);
    u32 shift = (offset & 3) * 8;
    *val = 0;
    switch (len) {
    case 1:
        *val = (word >> shift) & 0xFF;
        return X86EMUL_RC_OK;
    case 2:
        // Two bytes may start at byte 0, 1 or 2 of a word; from byte 3 they would run into the
        // next register, so the domain is crashed. The caller still gets a value of 0.
        if ((offset & 3) == 3)
            break;
        *val = (word >> shift) & 0xFFFF;
        return X86EMUL_RC_OK;
    case 4:
        if ((offset & 3) != 0)
            break;
        *val = word;
        return X86EMUL_RC_OK;
    default:
        guest_printk(GLOG_ERR, d->domain_id, "Local APIC read with len=0x%lx, should be 4 instead.\n",
                     len);
        domain_crash(d);
        return X86EMUL_RC_OK;
    }
    guest_printk(GLOG_ERR, d->domain_id, "Unaligned LAPIC read len=0x%lx at offset=0x%x.\n", len,
                 offset);
    domain_crash(d);
    return X86EMUL_RC_OK;
}

// Applies a full 32-bit write and its side effects; offset must be a multiple of 4. Only the ICR
// case can return something other than X86EMUL_RC_OK.
int write_register(vcpu *v, u32 offset, u32 value)
{
    switch (offset) {
    case APIC_TASKPRI:
        set_reg(v, APIC_TASKPRI, value & 0xFF);
        break;
    case APIC_EOI:
        vlapic_EOI_set(v);
        break;
    case APIC_LDR:
        set_reg(v, APIC_LDR, value & 0xFF000000);
        break;
    case APIC_DFR:
        // Only the top four bits are writable, so a guest that writes 0 there gets 0x0FFFFFFF, one
        // of the two exact values vlapic_match_logical_addr compares with.
        set_reg(v, APIC_DFR, value | 0x0FFFFFFF);
        break;
    case APIC_SPIV:
        set_reg(v, APIC_SPIV, value & 0x3FF);
        // The enable bit is mirrored in hw.disabled, which the delivery paths test instead of the
        // register. Both must change together.
        if (!(value & APIC_SPIV_ENABLED)) {
            lapic(v).hw.disabled |= VLAPIC_SW_DISABLED;
            mask_all_lvt(v);
        } else {
            lapic(v).hw.disabled &= ~VLAPIC_SW_DISABLED;
        }
        break;
    case APIC_ESR:
        break;
    case APIC_ICR: {
        // Bit 12 is the delivery status, which is read-only; kept clear, it tells a guest polling
        // it that the IPI has gone out.
        value &= ~(1u << 12);
        int rc = vlapic_ipi(v, value, reg(v, APIC_ICR2));
        // The register changes only once the IPI is accepted; after X86EMUL_RC_AGAIN the whole
        // write is repeated with the same value.
        if (rc == X86EMUL_RC_OK)
            set_reg(v, APIC_ICR, value);
        return rc;
    }
    case APIC_ICR2:
        set_reg(v, APIC_ICR2, value & 0xFF000000);
        break;
    case APIC_LVTT:
    case APIC_LVTTHMR:
    case APIC_LVTPC:
    case APIC_LVT0:
    case APIC_LVT1:
    case APIC_LVTERR:
        // The timer takes its vector from pt.irq and not from the page, so the copy has to follow
        // each write of this entry.
        if (offset == APIC_LVTT)
            lapic(v).pt.irq = static_cast<u8>(value & 0xFF);
        // While the APIC is software-disabled the mask bit cannot be cleared. The mask index
        // follows from the spacing: LVT0 at 0x350 is entry 3.
        if (sw_disabled(v))
            value |= APIC_LVT_MASKED;
        set_reg(v, offset, value & lvt_mask[(offset - APIC_LVTT) / 16]);
        break;
    case APIC_TMICT:
        load_timer(v, value);
        break;
    case APIC_TDCR:
        set_divisor(v, value);
        break;
    // APIC_ID, the version register and gaps such as 0x324 end up here. The write is logged and
    // dropped, and the guest runs on.
    default:
        guest_printk(GLOG_DEBUG, v->domain->domain_id,
                     "Local APIC Write to read-only register 0x%x\n", offset);
        break;
    }
    return X86EMUL_RC_OK;
}

int vlapic_write(vcpu *v, unsigned long addr, unsigned long len, unsigned long val)
{
    domain *d = v->domain;
    u32 offset = offset_of(v, addr);
    u32 value = static_cast<u32>(val);
    if (len == 1 || len == 2) {
        guest_printk(GLOG_INFO, d->domain_id, "Notice: Local APIC write with len = %lx\n", len);
        if (len == 2 && (offset & 1)) {
            guest_printk(GLOG_ERR, d->domain_id, "Unaligned LAPIC write len=0x%lx at offset=0x%x.\n",
                         len, offset);
            domain_crash(d);
            return X86EMUL_RC_OK;
        }
        // A narrow write is merged into the current word, since write_register takes whole
        // registers. Byte 0x02 written at offset 0x313 gives shift 24 and mask 0xFF000000, so ICR2
        // receives 0x02 in its top byte.
        u32 shift = (offset & 3) * 8;
        u32 mask = (len == 1 ? 0xFFu : 0xFFFFu) << shift;
        u32 old = read_aligned(v, offset & ~3u);
        value = (old & ~mask) | ((value << shift) & mask);
    } else if (len != 4) {
        guest_printk(GLOG_ERR, d->domain_id, "Local APIC write with len = %lx, should be 4 instead\n",
                     len);
        domain_crash(d);
        return X86EMUL_RC_OK;
    } else if (offset & 3) {
        guest_printk(GLOG_ERR, d->domain_id, "Unaligned LAPIC write len=0x%lx at offset=0x%x.\n", len,
                     offset);
        domain_crash(d);
        return X86EMUL_RC_OK;
    }
    perfc_incr(vlapic_write);
    return write_register(v, offset & ~3u, value);
}

}  // namespace

const hvm_mmio_handler vlapic_mmio_handler = {vlapic_range, vlapic_read, vlapic_write};

// --- life cycle ---

void vlapic_reset(vcpu *v)
{
    // Needs an allocated register page. The base MSR, VLAPIC_HW_DISABLED and init_pending are left
    // alone, because INIT keeps the first two; callers that want them changed do it themselves.
    vlapic &l = lapic(v);
    memset(l.regs, 0, PAGE_SIZE);
    // The ID is twice the vCPU number, held in the top byte: vCPU 3 gets 0x06000000.
    set_reg(v, APIC_ID, static_cast<u32>(v->vcpu_id * 2) << 24);
    set_reg(v, APIC_LVR, APIC_VERSION);
    set_reg(v, APIC_DFR, 0xFFFFFFFF);
    for (u32 i = 0; i < 6; i++)
        set_reg(v, APIC_LVTT + i * 16, APIC_LVT_MASKED);
    // The boot processor's LINT0 starts as the PIC's virtual wire (ExtINT):
    // firmware that enables its local APIC without programming LINT0 still
    // takes the PIC's interrupts, as the board wires them.
    if (v->vcpu_id == 0)
        set_reg(v, APIC_LVT0, APIC_DM_EXTINT);
    // The enable bit is clear in this value, which matches VLAPIC_SW_DISABLED set below.
    set_reg(v, APIC_SPIV, 0xFF);
    set_divisor(v, 0);
    l.hw.disabled |= VLAPIC_SW_DISABLED;
    destroy_periodic_time(&l.pt);
}

void vlapic_power_on(vcpu *v)
{
    vlapic &l = lapic(v);
    vlapic_reset(v);
    l.hw.apic_base_msr = APIC_DEFAULT_BASE_MSR | (v->vcpu_id == 0 ? MSR_IA32_APICBASE_BSP : 0);
    // Together with the reset this leaves the APIC present but software-disabled until the guest
    // sets the enable bit in SPIV.
    l.hw.disabled &= ~VLAPIC_HW_DISABLED;
    l.init_pending = false;
    vmx_vlapic_msr_changed(v);
}

int vlapic_init(vcpu *v)
{
    vlapic &l = lapic(v);
    l.pt.source = pt_source_lapic;
    void *page = alloc_vyrheap_page();
    zalt_printk("alloc_vyrheap_page(%s:%d) => %p\n", __FILE__, __LINE__, page);
    if (page == nullptr) {
        printk("<0>%s:%d: alloc vlapic regs error: %d/%d\n", __FILE__, __LINE__,
               v->domain->domain_id, v->vcpu_id);
        return -12;
    }
    l.regs = static_cast<u8 *>(page);
    // Cleared before it is shared, so the guest cannot see what the page held earlier.
    memset(l.regs, 0, PAGE_SIZE);
    share_vyr_page_with_guest(vlapic_regs_page(v), v->domain, 0);
    vlapic_reset(v);
    l.hw.apic_base_msr = APIC_DEFAULT_BASE_MSR | (v->vcpu_id == 0 ? MSR_IA32_APICBASE_BSP : 0);
    l.init_pending = false;
    if (!__atomic_exchange_n(&keys_registered, true, __ATOMIC_SEQ_CST))
        register_keyhandler('l', ipi_statistics, "IPI statistics");
    return 0;
}

void vlapic_destroy(vcpu *v)
{
    vlapic &l = lapic(v);
    l.init_pending = false;
    destroy_periodic_time(&l.pt);
    if (l.regs != nullptr)
        free_vyrheap_page(l.regs);
    l.regs = nullptr;
}

bool vlapic_init_action(vcpu *v)
{
    vlapic &l = lapic(v);
    if (!l.init_pending)
        return true;
    // The vCPU has been brought up since the INIT, and a reset now would destroy its running
    // state, so the request is dropped.
    if (!test_bit(PAUSEF_down, &v->pause_flags)) {
        l.init_pending = false;
        return true;
    }
    // Pausing keeps the vCPU from being scheduled during the reset. If it is still running the
    // answer is false, init_pending stays set and the caller has to try again.
    vcpu_pause_nosync(v);
    if (v->is_running) {
        vcpu_unpause(v);
        return false;
    }
    // The vCPU starts again only from a start-up IPI; until then a repeated
    // INIT finds it uninitialised and is done.
    spin_lock(&v->domain->domain_lock);
    v->is_initialised = false;
    vlapic_reset(v);
    l.init_pending = false;
    spin_unlock(&v->domain->domain_lock);
    vcpu_unpause(v);
    return true;
}

// --- state ---

bool vlapic_hw_disabled(vcpu *v)
{
    return lapic(v).hw.disabled & VLAPIC_HW_DISABLED;
}

bool vlapic_enabled(vcpu *v)
{
    return lapic(v).hw.disabled == 0;
}

unsigned long vlapic_base_address(vcpu *v)
{
    return static_cast<unsigned long>(lapic(v).hw.apic_base_msr & 0xFFFFF000ull);
}

u64 vlapic_base_msr(vcpu *v)
{
    return lapic(v).hw.apic_base_msr;
}

void vlapic_msr_set(vcpu *v, u64 value)
{
    vlapic &l = lapic(v);
    // Only a change of the enable bit matters here. Switching on starts from reset registers;
    // switching off keeps the page but makes vlapic_range refuse its addresses. A new base alone
    // leaves the registers as they are.
    if ((l.hw.apic_base_msr ^ value) & MSR_IA32_APICBASE_ENABLE) {
        if (value & MSR_IA32_APICBASE_ENABLE) {
            vlapic_reset(v);
            l.hw.disabled &= ~VLAPIC_HW_DISABLED;
        } else {
            l.hw.disabled |= VLAPIC_HW_DISABLED;
        }
    }
    l.hw.apic_base_msr = value;
    vmx_vlapic_msr_changed(v);
}

page_info *vlapic_regs_page(vcpu *v)
{
    u8 *regs = lapic(v).regs;
    if (regs == nullptr)
        return nullptr;
    return heap_index_to_page(va_to_heap_index(reinterpret_cast<unsigned long>(regs)));
}

// Gives the stored word, so unlike a guest read it does not compute processor priority or current
// count. The mask aligns the offset and keeps it inside the page.
u32 vlapic_get_reg(vcpu *v, u32 r)
{
    return reg(v, r & 0xFFC);
}

// Stores the word without the side effects of write_register: a new SPIV does not change
// hw.disabled, and a new LVTT does not change pt.irq.
void vlapic_set_reg(vcpu *v, u32 r, u32 value)
{
    set_reg(v, r & 0xFFC, value);
}

u32 vlapic_get_tpr(vcpu *v)
{
    return reg(v, APIC_TASKPRI) & 0xFF;
}

void vlapic_set_tpr(vcpu *v, u32 tpr)
{
    set_reg(v, APIC_TASKPRI, tpr & 0xFF);
}

// --- interrupts ---

int vlapic_set_irq(vcpu *v, u8 vector, u8 trig)
{
    // Unlike accept_irq this neither checks that the APIC is enabled nor kicks the vCPU; both are
    // left to the caller.
    bool was_set = test_and_set_vector(v, APIC_IRR, vector);
    if (trig)
        (void)test_and_set_vector(v, APIC_TMR, vector);
    return !was_set;
}

int vlapic_has_pending_irq(vcpu *v)
{
    if (!vlapic_enabled(v))
        return -1;
    int irr = highest_vector(v, APIC_IRR);
    if (irr < 0)
        return -1;
    int isr = highest_vector(v, APIC_ISR);
    u32 isr_class = isr < 0 ? 0 : static_cast<u32>(isr) & 0xF0;
    // A request must be of a strictly higher class than the highest vector in service: 0x45 waits
    // while 0x41 is in service, but 0x51 is returned. The task priority plays no part here.
    return (static_cast<u32>(irr) & 0xF0) > isr_class ? irr : -1;
}

// The ISR bit is set before the IRR bit is cleared, so the vector is visible in at least one of
// them throughout.
int vlapic_ack_pending_irq(vcpu *v, u8 vector)
{
    (void)test_and_set_vector(v, APIC_ISR, vector);
    (void)test_and_clear_vector(v, APIC_IRR, vector);
    return 1;
}

bool vlapic_accept_pic_intr(vcpu *v)
{
    if (v->vcpu_id != 0)
        return false;
    // PIC interrupts pass if the APIC is off in its base MSR, or if LINT0 is unmasked and in
    // ExtINT mode. The reset value 0x700 passes; 0x10700 is masked and does not.
    return vlapic_hw_disabled(v) || (reg(v, APIC_LVT0) & 0x10700) == 0x700;
}

bool vlapic_match_logical_addr(vcpu *v, u8 mda)
{
    u8 logical_id = static_cast<u8>(reg(v, APIC_LDR) >> 24);
    u32 dfr = reg(v, APIC_DFR);
    // Flat model: each bit of the ID is one CPU, so mda 0x06 reaches ID 0x04.
    if (dfr == 0xFFFFFFFF)
        return (mda & logical_id) != 0;
    // Cluster model: the high nibbles must be equal and the low ones share a bit. An mda of 0x23
    // reaches ID 0x21 but not 0x31.
    if (dfr == 0x0FFFFFFF)
        return (mda >> 4) == (logical_id >> 4) && (mda & logical_id & 0xF) != 0;
    guest_printk(GLOG_WARNING, v->domain->domain_id, "Bad DFR value for lapic of vcpu %d: %08x\n",
                 v->vcpu_id, dfr);
    return false;
}

vcpu *apic_round_robin(domain *d, u8, u32 bitmap)
{
    u8 &prev = d->arch.hvm_domain.irq.round_robin_prev_vcpu;
    unsigned int slot = prev;
    vcpu *found = nullptr;
    // The search starts after the previous choice and tries that one last. With prev 1 and bitmap
    // 0x5 it picks vCPU 2, then vCPU 0 on the next call. If none fits, 32 steps lead back to the
    // old slot, so prev keeps its value.
    for (unsigned int i = 0; i < 32; i++) {
        slot = (slot + 1) & 31;
        vcpu *v = slot < MAX_VIRT_CPUS ? d->vcpu[slot] : nullptr;
        if (v != nullptr && (bitmap & (1u << slot)) && vlapic_enabled(v)) {
            found = v;
            break;
        }
    }
    prev = static_cast<u8>(slot);
    return found;
}

void vlapic_EOI_set(vcpu *v)
{
    // The EOI write names no vector; it ends the highest one in service, which is the most
    // recently accepted when interrupts nest.
    int vector = highest_vector(v, APIC_ISR);
    if (vector < 0)
        return;
    u8 vec = static_cast<u8>(vector);
    (void)test_and_clear_vector(v, APIC_ISR, vec);
    if (test_and_clear_vector(v, APIC_TMR, vec))
        vioapic_update_EOI(v->domain, vector);
}

int vlapic_ipi(vcpu *v, u32 icr_low, u32 icr_high)
{
    u8 dest = static_cast<u8>(icr_high >> 24);
    u32 shorthand = icr_low & 0xC0000;
    bool trig = icr_low & 0x8000;
    bool level = icr_low & 0x4000;
    bool logical = icr_low & 0x800;
    u32 mode = icr_low & 0x700;
    u8 vector = static_cast<u8>(icr_low & 0xFF);

    u32 lowest = 0;
    int rc = X86EMUL_RC_OK;
    // Lowest-priority targets are only collected here, as a single one of them gets the interrupt
    // after the loop. Other modes deliver to each match, and the first result other than OK ends
    // the walk; the repeated write then starts again from the first vCPU.
    for_each_vcpu (v->domain, t) {
        if (!match_dest(t, v, shorthand, dest, logical))
            continue;
        if (mode == APIC_DM_LOWEST) {
            // The bitmap has 32 bits, so vCPUs from 32 up cannot be candidates.
            if (t->vcpu_id < 32)
                lowest |= 1u << t->vcpu_id;
            continue;
        }
        rc = accept_irq(t, mode, vector, level, trig);
        if (rc != X86EMUL_RC_OK)
            return rc;
    }
    if (mode == APIC_DM_LOWEST && lowest != 0) {
        vcpu *t = apic_round_robin(v->domain, vector, lowest);
        if (t != nullptr)
            rc = accept_irq(t, mode, vector, level, trig);
    }
    return rc;
}

}  // namespace vyr
