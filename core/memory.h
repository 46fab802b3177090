// memory_op: the machine frame count, guest-frame translation, and adding
// and removing single frames of a guest's physical map. Also the copies of
// the caller's records that every control operation makes.
#pragma once

#include "core/arch/usercopy.h"
#include "core/domain.h"
#include "core/hvm/hvm.h"
#include "core/mm.h"
#include "core/pending_ops.h"

namespace vyr {

long do_memory_op(unsigned long op, void *arg);
long arch_memory_op(unsigned long cmd, void *arg);
[[nodiscard]] long translate_gpfn_list(void *arg, unsigned long progress);

// The machine frame behind a guest frame when the map holds a valid type
// there (a domain without translation names machine frames directly), else
// the invalid frame.
inline unsigned long gmfn_to_mfn(domain *d, unsigned long gfn)
{
    if (!paging_mode_translate(d))
        return gfn;
    p2m_type_t t;
    mfn_t mfn = gfn_to_mfn(d, gfn, &t);
    return t >= p2m_ram_rw && t <= p2m_mmio_direct ? mfn_x(mfn) : mfn_x(INVALID_MFN);
}

// The caller's memory: guest memory for an HVM virtual CPU, else the
// calling process. Both return the bytes not copied.
inline unsigned long copy_from_caller(void *to, const void *from, unsigned long n)
{
    return is_hvm_vcpu(current) ? copy_from_user_hvm(to, from, static_cast<unsigned int>(n))
                                : copy_from_user(to, from, n);
}
inline unsigned long copy_to_caller(void *to, const void *from, unsigned long n)
{
    return is_hvm_vcpu(current) ? copy_to_user_hvm(to, from, static_cast<unsigned int>(n))
                                : copy_to_user(to, from, n);
}

}  // namespace vyr
