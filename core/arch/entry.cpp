// Control entries: each runs one operation as virtual CPU 0 of the control
// domain on the CPU of the calling request thread.
#include "core/domain.h"
#include "core/domctl.h"
#include "core/hvm/hvm_op.h"
#include "core/memory.h"
#include "core/pending_ops.h"
#include "core/version.h"
#include "include/shared/zalt_ioctl.h"

namespace vyr {

using hypercall_fn = long (*)(unsigned long, unsigned long, unsigned long, unsigned long,
                              unsigned long);

constexpr unsigned int NR_HYPERCALLS = 64;
constexpr unsigned int HYPERCALL_vyr_version = 17;

struct hypercall_table {
    hypercall_fn slot[NR_HYPERCALLS];
};

namespace {

constexpr long ENOSYS = 38;

long hypercall_vyr_version(unsigned long cmd, unsigned long arg, unsigned long, unsigned long,
                           unsigned long)
{
    return do_vyr_version(static_cast<int>(cmd), reinterpret_cast<void *>(arg));
}

constexpr hypercall_table make_hypercall_table()
{
    hypercall_table t{};
    t.slot[HYPERCALL_vyr_version] = hypercall_vyr_version;
    return t;
}

// Makes the control domain current for the operation and puts back the
// virtual CPU found; each switch runs the CPU's pending soft interrupts.
template <typename Op>
long as_control_domain(Op op)
{
    vcpu *prev = current;
    zalt_context_switch(prev, dom0->vcpu[0]);
    long rc = op();
    zalt_context_switch(current, prev);
    return rc;
}

}  // namespace

extern "C" {

// Every slot is empty except the version operation. A global of the image:
// const alone would keep it local.
extern constinit const hypercall_table zalt_hypercall_table = make_hypercall_table();

long zalt_do_hypercall(zalt_hypercall_desc *desc)
{
    // The whole 64-bit number is checked before anything else happens.
    if (desc->zhd_op >= NR_HYPERCALLS || zalt_hypercall_table.slot[desc->zhd_op] == nullptr)
        return -ENOSYS;
    hypercall_fn fn = zalt_hypercall_table.slot[desc->zhd_op];
    unsigned long a[5];
    for (int i = 0; i < 5; i++)
        a[i] = static_cast<unsigned long>(desc->zhd_arg[i]);
    return as_control_domain([&] { return fn(a[0], a[1], a[2], a[3], a[4]); });
}

long zalt_do_memop(zalt_memop_desc *desc)
{
    return as_control_domain([&] { return do_memory_op(desc->zmd_cmd, desc->zmd_zma); });
}

long zalt_do_hvmop(zalt_hvmop_desc *desc)
{
    return as_control_domain([&] { return do_hvm_op(desc->zhd_cmd, desc->zhd_zha); });
}

long zalt_do_domctl(zalt_domctl_desc *desc)
{
    return as_control_domain([&] { return do_domctl(desc->zdd_vd); });
}

}  // extern "C"

}  // namespace vyr
