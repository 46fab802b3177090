// The version hypercall: the core's version numbers, build strings,
// capabilities and the few platform facts a caller may ask for.
#include "core/domain.h"
#include "core/hvm/hvm.h"
#include "core/lib.h"
#include "core/memory.h"
#include "core/version.h"
#include "include/shared/version.h"

namespace vyr {

namespace {

// Handed back negated, so a caller sees -14, -22 or -38.
constexpr long EFAULT = 14, EINVAL = 22, ENOSYS = 38;

// The caller's view of the core's address space starts here.
constexpr u32 HYPERVISOR_VIRT_START = 0xF5800000u;

// Feature bits of submap 0.
constexpr u32 VYRFEAT_writable_page_tables = 1u << 0;
constexpr u32 VYRFEAT_auto_translated_physmap = 1u << 2;
constexpr u32 VYRFEAT_supervisor_mode_kernel = 1u << 4;
constexpr u32 VYRFEAT_pae_pgdir_above_4gb = 1u << 5;
constexpr u32 VYRFEAT_highmem_assist = 1u << 7;

// vm_assist bit that asks for a kernel running in ring 0.
constexpr unsigned long VMASST_TYPE_supervisor_mode_kernel = 3;

// Copies the string, cut to size - 1 characters and zero-padded, out to the
// caller. A guest's argument is a guest address, never one of the host's.
long copy_padded_string(void *arg, const char *s, unsigned long size)
{
    // The buffer has one fixed length for both callers, so size must not exceed VYR_CHANGESET_LEN:
    // strlcpy and the copy out both go by size.
    char buf[VYR_CHANGESET_LEN];
    // The whole field is copied out, not just the string. Without this, old stack bytes behind the
    // terminator would reach the caller.
    memset(buf, 0, sizeof(buf));
    strlcpy(buf, s, size);
    return copy_to_caller(arg, buf, size) ? -EFAULT : 0;
}

}  // namespace

void arch_get_vyr_caps(char info[VYR_CAPABILITIES_LEN])
{
    memset(info, 0, VYR_CAPABILITIES_LEN);
    // n is the offset at which the next name is appended: 16 after this one, then 31 after the
    // first hvm name. Each name ends in a blank that separates it from the next. The numbers are
    // the literals 3 and 0, independent of vyr_minor_version().
    int n = snprintf(info, VYR_CAPABILITIES_LEN, "vyr-%d.%d-x86_32p ", 3, 0);
    if (hvm_enabled) {
        n += snprintf(info + n, VYR_CAPABILITIES_LEN - n, "hvm-%d.%d-x86_32 ", 3, 0);
        snprintf(info + n, VYR_CAPABILITIES_LEN - n, "hvm-%d.%d-x86_32p ", 3, 0);
    }
}

long do_vyr_version(int cmd, void *arg)
{
    switch (cmd) {
    case VYRVER_version:
        // The major number sits above the low 16 bits: 3 and 3 give 0x30003.
        return static_cast<long>((vyr_major_version() << 16) | vyr_minor_version());

    case VYRVER_extraversion:
        return copy_padded_string(arg, vyr_extra_version(), VYR_EXTRAVERSION_LEN);

    case VYRVER_compile_info: {
        vyr_compile_info info;
        memset(&info, 0, sizeof(info));
        strlcpy(info.compiler, vyr_compiler(), sizeof(info.compiler));
        strlcpy(info.compile_by, vyr_compile_by(), sizeof(info.compile_by));
        strlcpy(info.compile_domain, vyr_compile_domain(), sizeof(info.compile_domain));
        strlcpy(info.compile_date, vyr_compile_date(), sizeof(info.compile_date));
        return copy_to_caller(arg, &info, sizeof(info)) ? -EFAULT : 0;
    }

    case VYRVER_capabilities: {
        char info[VYR_CAPABILITIES_LEN];
        arch_get_vyr_caps(info);
        return copy_to_caller(arg, info, sizeof(info)) ? -EFAULT : 0;
    }

    case VYRVER_changeset:
        return copy_padded_string(arg, vyr_changeset(), VYR_CHANGESET_LEN);

    case VYRVER_platform_parameters: {
        vyr_platform_parameters params = {HYPERVISOR_VIRT_START};
        return copy_to_caller(arg, &params, sizeof(params)) ? -EFAULT : 0;
    }

    case VYRVER_get_features: {
        vyr_feature_info fi;
        // The structure is both input and output: submap_idx is read from it first. Both refusals
        // return before the copy out, so the caller's submap keeps its old value.
        if (copy_from_caller(&fi, arg, sizeof(fi)))
            return -EFAULT;
        if (fi.submap_idx != 0)
            return -EINVAL;
        domain *d = current->domain;
        fi.submap = 0;
        if (d->vm_assist & (1ul << VMASST_TYPE_supervisor_mode_kernel))
            fi.submap |= VYRFEAT_supervisor_mode_kernel;
        if (d->arch.paging.mode & PG_translate)
            fi.submap |= VYRFEAT_writable_page_tables | VYRFEAT_auto_translated_physmap;
        // A domain that is neither translated nor HVM, without the assist bit, ends up with bits 5
        // and 7, which is 0xA0.
        if (!is_hvm_domain(d))
            fi.submap |= VYRFEAT_pae_pgdir_above_4gb | VYRFEAT_highmem_assist;
        return copy_to_caller(arg, &fi, sizeof(fi)) ? -EFAULT : 0;
    }

    case VYRVER_pagesize:
        // The answer is the return value itself, so there is no buffer to fill and a non-null
        // argument is refused.
        return arg == nullptr ? 4096 : -EINVAL;

    case VYRVER_guest_handle:
        return copy_to_caller(arg, current->domain->handle, VYR_DOMAIN_HANDLE_LEN) ? -EFAULT : 0;

    default:
        return -ENOSYS;
    }
}

long do_ni_hypercall()
{
    return -ENOSYS;
}

extern "C" long zalt_do_vyr_version(int cmd, void *arg)
{
    // The command code reads current->domain, so the call borrows the first vcpu of dom0 and gives
    // the previous one back afterwards. dom0 and that vcpu must exist by then. The result is kept
    // in rc so that the switch back comes before the return.
    vcpu *prev = current;
    zalt_context_switch(prev, dom0->vcpu[0]);
    long rc = do_vyr_version(cmd, arg);
    zalt_context_switch(current, prev);
    return rc;
}

}  // namespace vyr
