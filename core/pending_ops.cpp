// Placeholders, in the image only, for the operations of subsystems that are
// not part of it yet (see pending_ops.h). Each gives the plainest result that
// keeps the runtime going and is removed when its subsystem arrives. Where
// that result leaves out something the caller relies on, the placeholder says
// so in one line the first time it runs:
//   paging_domain_init      the guest-physical map is one flat table of the
//                           guest's RAM; no shadow paging
#include "core/pending_ops.h"

#include "core/bitops.h"
#include "core/bug.h"
#include "core/console.h"
#include "core/domain.h"
#include "core/hvm/hvm.h"
#include "core/hvm/io.h"
#include "core/hvm/support.h"
#include "core/lib.h"
#include "core/mm.h"
#include "core/xmalloc.h"

namespace vyr {

namespace {

// The one line of a placeholder that cannot do all its caller asks.
void announce(unsigned long *told, const char *name, const char *what)
{
    if (!test_and_set_bit(0, told))
        printk("%s: %s\n", name, what);
}

}  // namespace

void hvm_cpu_down()
{
}

void shadow_init_allocation(domain *, unsigned int)
{
}

// Guest-physical map (issue 15): until the paging layer is in the image, one
// flat table of the guest's RAM frames, made at its first page, so that guest
// RAM can be reached; every other frame reads as device-model MMIO.
namespace {
domain *flat_p2m_owner;
unsigned long *flat_p2m;
unsigned long flat_p2m_frames;
}  // namespace

int guest_physmap_add_page(domain *d, unsigned long gfn, unsigned long mfn, unsigned int order)
{
    if (flat_p2m_owner == nullptr && d->max_pages != 0) {
        flat_p2m = xmalloc_array<unsigned long>(d->max_pages);
        if (flat_p2m == nullptr)
            return -12;
        for (unsigned long i = 0; i < d->max_pages; i++)
            flat_p2m[i] = mfn_x(INVALID_MFN);
        flat_p2m_frames = d->max_pages;
        flat_p2m_owner = d;
    }
    if (d != flat_p2m_owner)
        return 0;
    for (unsigned long i = 0; i < (1ul << order); i++)
        if (gfn + i < flat_p2m_frames)
            flat_p2m[gfn + i] = mfn + i;
    return 0;
}

page_info *vlapic_regs_page(vcpu *)
{
    return nullptr;
}

// Paging set-up and teardown: nothing to set up.
int paging_domain_init(domain *d)
{
    if (is_hvm_domain(d)) {
        static unsigned long told;
        announce(&told, __func__, "no shadow paging in this image yet: the guest-physical map is "
                                  "a flat table of the guest's RAM");
    }
    return 0;
}

void paging_vcpu_init(vcpu *)
{
}

void paging_teardown(domain *)
{
}

void paging_final_teardown(domain *)
{
}

mfn_t gfn_to_mfn(domain *d, unsigned long gfn, p2m_type_t *t)
{
    if (d == flat_p2m_owner && gfn < flat_p2m_frames && flat_p2m[gfn] != mfn_x(INVALID_MFN)) {
        *t = p2m_ram_rw;
        return mfn_t{flat_p2m[gfn]};
    }
    *t = p2m_mmio_dm;
    return INVALID_MFN;
}

void guest_physmap_remove_page(domain *d, unsigned long gfn, unsigned long, unsigned int order)
{
    for (unsigned long i = 0; i < (1ul << order); i++)
        if (d == flat_p2m_owner && gfn + i < flat_p2m_frames)
            flat_p2m[gfn + i] = mfn_x(INVALID_MFN);
}

// --- The HVM layer's calls into subsystems not in the image yet (see
// pending_ops.h). ---

// Guest paging (issue 15, issue 16).
void paging_update_paging_modes(vcpu *)
{
}

int paging_enable(domain *, u32)
{
    return 0;
}

int paging_fault(unsigned long, cpu_user_regs *)
{
    return 0;
}

int paging_invlpg(vcpu *, unsigned long)
{
    return 0;
}

unsigned long paging_gva_to_gfn(vcpu *v, unsigned long va, u32 *)
{
    return (v->arch.hvm_vcpu.guest_cr[0] & 0x80000000ul) ? INVALID_GFN : va >> PAGE_SHIFT;
}

void paging_update_cr3(vcpu *)
{
}

void paging_mark_dirty(domain *, unsigned long)
{
}

// The highest frame the guest's RAM was given.
unsigned long domain_get_maximum_gpfn(domain *d)
{
    return d->max_pages != 0 ? d->max_pages - 1 : 0;
}

p2m_type_t p2m_change_type(domain *d, unsigned long gfn, p2m_type_t, p2m_type_t)
{
    static unsigned long told;
    announce(&told, __func__, "no typed guest map in this image yet: types stay");
    p2m_type_t t;
    (void)gfn_to_mfn(d, gfn, &t);
    return t;
}

void paging_process_dying(vcpu *)
{
}

void sh_remove_shadows(vcpu *, mfn_t, int, int)
{
}

int shadow_track_dirty_vram(domain *, unsigned long, unsigned long, void *)
{
    static unsigned long told;
    announce(&told, __func__, "no shadow paging in this image yet");
    return -22;
}

namespace {
int no_mmio_device(vcpu *, unsigned long)
{
    return 0;
}
}  // namespace

// Local APIC, RTC, HPET, PM timer, VGA cache, MTRR and PAT, Viridian
// (issue 18): the local APIC reads as enabled at its default base with TPR
// 0, the guest has no MTRRs to read, no Viridian leaf or MSR exists.
int vlapic_init(vcpu *)
{
    return 0;
}

void vlapic_destroy(vcpu *)
{
}

bool vlapic_enabled(vcpu *)
{
    return true;
}

bool vlapic_hw_disabled(vcpu *)
{
    return false;
}

unsigned long vlapic_base_address(vcpu *)
{
    return 0xFEE00000;
}

u64 vlapic_base_msr(vcpu *v)
{
    return 0xFEE00800ull | (v->vcpu_id == 0 ? 0x100 : 0);
}

void vlapic_msr_set(vcpu *, u64)
{
}

namespace {
u32 placeholder_tpr;
}  // namespace

u32 vlapic_get_tpr(vcpu *)
{
    return placeholder_tpr;
}

void vlapic_set_tpr(vcpu *, u32 tpr)
{
    placeholder_tpr = tpr & 0xFF;
}

const hvm_mmio_handler vlapic_mmio_handler = {no_mmio_device, nullptr, nullptr};

// Until the local APIC exists, interrupts reach the guest through the PIC
// only: vCPU 0 takes PIC interrupts (virtual-wire mode), IDs are the reset
// ones, the LAPIC timer is masked and a vector sent to a LAPIC is dropped,
// which the first drop says.
u32 vlapic_get_reg(vcpu *v, u32 reg)
{
    if (reg == APIC_ID)
        return static_cast<u32>(v->vcpu_id * 2) << 24;
    if (reg == APIC_LVTT)
        return APIC_LVT_MASKED;
    return 0;
}

bool vlapic_accept_pic_intr(vcpu *v)
{
    return v->vcpu_id == 0;
}

int vlapic_set_irq(vcpu *, u8, u8)
{
    static unsigned long told;
    announce(&told, __func__, "no local APIC in this image yet: vectors for it are dropped");
    return 0;
}

int vlapic_has_pending_irq(vcpu *)
{
    return -1;
}

int vlapic_ack_pending_irq(vcpu *, u8)
{
    return 0;
}

bool vlapic_match_logical_addr(vcpu *, u8)
{
    return false;
}

vcpu *apic_round_robin(domain *, u8, u32)
{
    return nullptr;
}

void rtc_migrate_timers(vcpu *)
{
}

void rtc_init(domain *)
{
}

void rtc_deinit(domain *)
{
}

void stdvga_init(domain *)
{
}

void stdvga_deinit(domain *)
{
}

void pmtimer_init(vcpu *)
{
}

void pmtimer_deinit(domain *)
{
}

void hpet_init(vcpu *)
{
}

void hpet_deinit(domain *)
{
}

void hvm_init_cacheattr_region_list(domain *)
{
}

void hvm_destroy_cacheattr_region_list(domain *)
{
}

int hvm_vcpu_cacheattr_init(vcpu *)
{
    return 0;
}

void hvm_vcpu_cacheattr_destroy(vcpu *)
{
}

u64 hvm_pat_cr(vcpu *)
{
    return 0x0007040600070406ull;
}

u64 hvm_mtrr_msr(vcpu *, u32)
{
    return 0;
}

int cpuid_viridian_leaves(unsigned int, unsigned int *, unsigned int *, unsigned int *,
                          unsigned int *)
{
    return 0;
}

int rdmsr_viridian_regs(u32, u32 *, u32 *)
{
    return 0;
}

int wrmsr_viridian_regs(u32, u32, u32)
{
    return 0;
}

int viridian_hypercall(cpu_user_regs *regs)
{
    regs->eax = static_cast<u32>(-38);
    return HVM_HCALL_completed;
}
// --- end of the HVM layer's calls ---


}  // namespace vyr
