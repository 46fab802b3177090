// The guest's hypercalls through VMCALL: memory_op and version only, and the
// hypercall page the guest asks for.
#include "core/bitops.h"
#include "core/domain.h"
#include "core/hvm/hvm.h"
#include "core/hvm/support.h"
#include "core/hvm/viridian.h"
#include "core/memory.h"
#include "core/pending_ops.h"
#include "core/perfc.h"
#include "core/time.h"
#include "core/version.h"

namespace vyr {

namespace {

constexpr long EPERM = 1, ENOSYS = 38;
constexpr unsigned int NR_hypercalls = 64;
constexpr unsigned long VYRMEM_decrease_reservation = 1;

// Set by a hypercall that stopped part-way and must run again. Nothing in
// this core stops part-way, so it stays clear.
DEFINE_PER_CPU(bool, hc_preempted);

long hvm_memory_op(unsigned long cmd, unsigned long arg, unsigned long, unsigned long,
                   unsigned long)
{
    long rc = do_memory_op(cmd, reinterpret_cast<void *>(arg));
    // Memory given back: the device model must drop its mappings of it.
    if ((cmd & 0xF) == VYRMEM_decrease_reservation)
        __atomic_store_n(&current->domain->arch.hvm_domain.gorf_mapcache_invalidate, true,
                         __ATOMIC_SEQ_CST);
    return rc;
}

long hvm_version_op(unsigned long cmd, unsigned long arg, unsigned long, unsigned long,
                    unsigned long)
{
    return do_vyr_version(static_cast<int>(cmd), reinterpret_cast<void *>(arg));
}

using hvm_hypercall_t = long (*)(unsigned long, unsigned long, unsigned long, unsigned long,
                                 unsigned long);

constexpr hvm_hypercall_t make_table_entry(unsigned int nr)
{
    return nr == 12 ? hvm_memory_op : nr == 17 ? hvm_version_op : nullptr;
}

struct hypercall_table {
    hvm_hypercall_t slot[NR_hypercalls];
};

constexpr hypercall_table make_table()
{
    hypercall_table t{};
    for (unsigned int i = 0; i < NR_hypercalls; i++)
        t.slot[i] = make_table_entry(i);
    return t;
}

constexpr hypercall_table hvm_hypercall32_table = make_table();

}  // namespace

int hvm_do_hypercall(cpu_user_regs *regs)
{
    vcpu *curr = current;
    int mode = hvm_guest_x86_mode(curr);
    u32 eax = regs->eax;

    segment_register ss;
    hvm_get_segment_register(curr, x86_seg_ss, &ss);
    if (mode == 1 || ((mode == 2 || mode == 4) && ss.attr.fields.dpl == 3)) {
        regs->eax = static_cast<u32>(-EPERM);
        return HVM_HCALL_completed;
    }
    // Without the enlightenment interface such a number is no hypercall.
    if ((eax & 0x80000000u) && viridian_enabled(curr->domain))
        return viridian_hypercall(regs);
    if (eax >= NR_hypercalls || hvm_hypercall32_table.slot[eax] == nullptr) {
        regs->eax = static_cast<u32>(-ENOSYS);
        return HVM_HCALL_completed;
    }

    this_cpu(hc_preempted) = false;
    perfc_incra(hypercalls, eax);
    regs->eax = static_cast<u32>(
        hvm_hypercall32_table.slot[eax](regs->ebx, regs->ecx, regs->edx, regs->esi, regs->edi));

    if (this_cpu(hc_preempted))
        return HVM_HCALL_preempted;
    if (__atomic_exchange_n(&curr->domain->arch.hvm_domain.gorf_mapcache_invalidate, false,
                            __ATOMIC_SEQ_CST))
        return HVM_HCALL_invalidate;
    return HVM_HCALL_completed;
}

void hvm_hypercall_page_initialise(domain *d, void *page)
{
    hvm_latch_shinfo_size(d);
    hvm_funcs.init_hypercall_page(d, page);
}

// The 32-bit shared-info layout holds on a 32-bit core; only a change of it
// would update the wall clock.
void hvm_latch_shinfo_size(domain *d)
{
    if (current->domain != d)
        return;
    if (!d->arch.has_32bit_shinfo) {
        d->arch.has_32bit_shinfo = true;
        update_domain_wallclock_time(d);
    }
}

}  // namespace vyr
