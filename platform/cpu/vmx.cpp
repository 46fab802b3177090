// VMX operation: VMXON/VMXOFF, VMCS pointer instructions, VMREAD/VMWRITE,
// the TLB invalidations and the first steps of VM entry.
#include "platform/cpu/vmx.h"

#include <stdio.h>

#include "platform/cpu/guest_cpu.h"
#include "platform/cpu/machine_memory.h"
#include "platform/cpu/vm_entry_checks.h"

namespace platform::cpu {
namespace {

constexpr uint32_t kStatusFlags = 0x8D5;  // CF PF AF ZF SF OF
constexpr uint32_t kCf = 0x1, kZf = 0x40;

vmx_outcome ok() { return {vmx_outcome::succeed, fault::none, 0}; }
vmx_outcome raise(fault f) { return {vmx_outcome::faulted, f, 0}; }
vmx_outcome fail_invalid() { return {vmx_outcome::fail_invalid, fault::none, 0}; }

// VMfailValid when there is a current VMCS to hold the error number,
// VMfailInvalid otherwise.
vmx_outcome fail(cpu_state &s, uint32_t error)
{
    vmcs_region *v = current_vmcs_region(s);
    if (!v)
        return fail_invalid();
    vmcs_set(v, VM_INSTRUCTION_ERROR, error);
    return {vmx_outcome::fail_valid, fault::none, error};
}

bool bad_region_address(uint64_t ptr)
{
    return (ptr & 0xFFF) || (ptr >> kPhysAddrBits);
}

vmcs_region *region_at(uint64_t ptr)
{
    return static_cast<vmcs_region *>(machine_to_host(ptr, kVmcsRegionSize));
}

// How VMCLEAR and VMPTRLD fail on a pointer operand that names no region,
// or names the VMXON region.
struct pointer_errors {
    uint32_t invalid_address;
    uint32_t vmxon_pointer;
};

// The VMCS region a pointer operand names; nullptr, with *error set, when
// the operand is refused.
vmcs_region *operand_region(const cpu_state &s, uint64_t ptr, pointer_errors e, uint32_t *error)
{
    *error = e.invalid_address;
    if (bad_region_address(ptr))
        return nullptr;
    if (ptr == s.vmxon_ptr) {
        *error = e.vmxon_pointer;
        return nullptr;
    }
    return region_at(ptr);
}

// The current VMCS, and the region VMREAD and VMWRITE reach without the
// lock.
void make_current(cpu_state &s, uint64_t ptr)
{
    s.current_vmcs = ptr;
    s.region_epoch = machine_memory_epoch();
    vmcs_region *r = s.vmx_on && ptr != kNoVmcs ? region_at(ptr) : nullptr;
    __atomic_store_n(&s.current_region, r, __ATOMIC_RELEASE);
}

// The current region, when VMREAD and VMWRITE may use it without the lock.
vmcs_region *unlocked_region(const cpu_state &s)
{
    vmcs_region *v = __atomic_load_n(&s.current_region, __ATOMIC_ACQUIRE);
    if (!v || s.region_epoch != machine_memory_epoch() || !(s.cr4 & kCr4Vmxe))
        return nullptr;
    return v;
}

// Every VMX instruction but VMXON needs VMX operation (and so CR4.VMXE).
bool outside_vmx(const cpu_state &s)
{
    return !s.vmx_on || !(s.cr4 & kCr4Vmxe);
}

}  // namespace

uint32_t vmx_status_flags(uint32_t eflags, const vmx_outcome &o)
{
    eflags &= ~kStatusFlags;
    if (o.what == vmx_outcome::fail_invalid)
        eflags |= kCf;
    else if (o.what == vmx_outcome::fail_valid)
        eflags |= kZf;
    return eflags;
}

vmcs_region *current_vmcs_region(const cpu_state &s)
{
    if (s.current_vmcs == kNoVmcs)
        return nullptr;
    return region_at(s.current_vmcs);
}

vmx_outcome vmx_vmxon(cpu_state &s, uint64_t ptr)
{
    if (!(s.cr4 & kCr4Vmxe))
        return raise(fault::ud);
    if (s.vmx_on)
        return fail(s, VMXERR_VMXON_IN_VMX_ROOT);
    constexpr uint32_t fixed0 = kCr0Pe | kCr0Ne | kCr0Pg;
    if ((s.cr0 & fixed0) != fixed0)
        return raise(fault::gp);
    if ((s.feature_control & (kFeatureControlLocked | kFeatureControlVmxOutsideSmx)) !=
        (kFeatureControlLocked | kFeatureControlVmxOutsideSmx))
        return raise(fault::gp);
    if (bad_region_address(ptr))
        return fail_invalid();
    vmcs_region *r = region_at(ptr);
    if (!r || r->revision_id != kVmcsRevisionId)
        return fail_invalid();
    s.vmx_on = true;
    s.vmxon_ptr = ptr;
    make_current(s, kNoVmcs);
    return ok();
}

vmx_outcome vmx_vmxoff(cpu_state &s)
{
    if (outside_vmx(s))
        return raise(fault::ud);
    s.vmx_on = false;
    make_current(s, kNoVmcs);
    return ok();
}

vmx_outcome vmx_vmclear(cpu_state &s, uint64_t ptr)
{
    if (outside_vmx(s))
        return raise(fault::ud);
    uint32_t error;
    vmcs_region *r = operand_region(
        s, ptr, {VMXERR_VMCLEAR_INVALID_ADDRESS, VMXERR_VMCLEAR_VMXON_POINTER}, &error);
    if (!r)
        return fail(s, error);
    r->launch_state = kLaunchClear;
    r->active_cpu_plus1 = 0;
    if (s.current_vmcs == ptr)
        make_current(s, kNoVmcs);
    return ok();
}

vmx_outcome vmx_vmptrld(cpu_state &s, unsigned cpu, uint64_t ptr)
{
    if (outside_vmx(s))
        return raise(fault::ud);
    uint32_t error;
    vmcs_region *r = operand_region(
        s, ptr, {VMXERR_VMPTRLD_INVALID_ADDRESS, VMXERR_VMPTRLD_VMXON_POINTER}, &error);
    if (!r)
        return fail(s, error);
    if (r->revision_id != kVmcsRevisionId)
        return fail(s, VMXERR_VMPTRLD_INCORRECT_REVISION);
    // A VMCS active on two processors is undefined on hardware: a core bug.
    if (r->active_cpu_plus1 != 0 && r->active_cpu_plus1 != cpu + 1)
        fprintf(stderr, "platform/cpu: VMPTRLD of VMCS %#llx on CPU%u while it is active on CPU%u\n",
                static_cast<unsigned long long>(ptr), cpu, r->active_cpu_plus1 - 1);
    r->active_cpu_plus1 = cpu + 1;
    make_current(s, ptr);
    return ok();
}

vmx_outcome vmx_vmptrst(cpu_state &s, uint64_t *ptr)
{
    if (outside_vmx(s))
        return raise(fault::ud);
    *ptr = s.current_vmcs;
    return ok();
}

vmx_outcome vmx_vmread(cpu_state &s, uint32_t encoding, uint32_t *value)
{
    if (outside_vmx(s))
        return raise(fault::ud);
    vmcs_region *v = current_vmcs_region(s);
    if (!v)
        return fail_invalid();
    bool high = false;
    const vmcs_field_info *f = find_vmcs_field(encoding, &high);
    if (!f)
        return fail(s, VMXERR_UNSUPPORTED_VMCS_COMPONENT);
    *value = vmcs_read32(v, *f, high);
    return ok();
}

vmx_outcome vmx_vmwrite(cpu_state &s, uint32_t encoding, uint32_t value)
{
    if (outside_vmx(s))
        return raise(fault::ud);
    vmcs_region *v = current_vmcs_region(s);
    if (!v)
        return fail_invalid();
    bool high = false;
    const vmcs_field_info *f = find_vmcs_field(encoding, &high);
    if (!f)
        return fail(s, VMXERR_UNSUPPORTED_VMCS_COMPONENT);
    if (f->read_only)
        return fail(s, VMXERR_VMWRITE_READ_ONLY_COMPONENT);
    vmcs_write32(v, *f, high, value);
    return ok();
}

bool vmx_vmread_current(const cpu_state &s, uint32_t encoding, uint32_t *value)
{
    const vmcs_region *v = unlocked_region(s);
    bool high = false;
    const vmcs_field_info *f = find_vmcs_field(encoding, &high);
    if (!v || !f)
        return false;
    *value = vmcs_read32(v, *f, high);
    return true;
}

bool vmx_vmwrite_current(cpu_state &s, uint32_t encoding, uint32_t value)
{
    vmcs_region *v = unlocked_region(s);
    bool high = false;
    const vmcs_field_info *f = find_vmcs_field(encoding, &high);
    if (!v || !f || f->read_only)
        return false;
    vmcs_write32(v, *f, high, value);
    return true;
}

vmx_outcome vmx_invvpid(cpu_state &s, uint32_t type, const uint64_t descriptor[2])
{
    if (outside_vmx(s))
        return raise(fault::ud);
    // Types 0 (individual address), 1 (single context), 2 (all contexts)
    // and 3 (single context but globals) are supported; only 2 takes VPID 0.
    uint64_t vpid = descriptor[0] & 0xFFFF;
    if (type > 3 || (descriptor[0] >> 16) != 0 || (type != 2 && vpid == 0))
        return fail(s, VMXERR_INVALID_INVEPT_INVVPID_OPERAND);
    guest_tlb_invalidate(cpu_index(s));
    return ok();
}

vmx_outcome vmx_invept(cpu_state &s, uint32_t, const uint64_t *)
{
    // This processor offers no EPT, so INVEPT does not exist.
    (void)s;
    return raise(fault::ud);
}

vmx_outcome vmx_vmcall(cpu_state &s)
{
    if (outside_vmx(s))
        return raise(fault::ud);
    return fail(s, VMXERR_VMCALL_IN_ROOT);
}

vmx_outcome vmx_vmentry(cpu_state &s, bool launch)
{
    if (outside_vmx(s))
        return raise(fault::ud);
    vmcs_region *v = current_vmcs_region(s);
    if (!v)
        return fail_invalid();
    if (launch && v->launch_state != kLaunchClear)
        return fail(s, VMXERR_VMLAUNCH_NONCLEAR_VMCS);
    if (!launch && v->launch_state != kLaunched)
        return fail(s, VMXERR_VMRESUME_NONLAUNCHED_VMCS);
    if (!entry_controls_valid(v))
        return fail(s, VMXERR_ENTRY_INVALID_CONTROL_FIELD);
    if (!entry_host_state_valid(v))
        return fail(s, VMXERR_ENTRY_INVALID_HOST_STATE_FIELD);
    return {vmx_outcome::enter, fault::none, 0};
}

}  // namespace platform::cpu
