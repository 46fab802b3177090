/*
 * Builds the CPUID answers a guest gets and stores them in the hypervisor, leaf by leaf. The walk
 * in hv_cpuid_apply_policy reads a leaf through cpuid_host, masks it with the common rules and
 * then the vendor's, and sends it on if any register is still nonzero. Both the leaves and the
 * vendor check use cpuid_host, so replacing that pointer changes the whole policy's view of the
 * processor. The vendor rules only clear bits, so they can narrow the common result but not widen
 * it.
 */
#include "dm/cpuid_policy.h"

#include "dm/zalt_win.h"
#include "include/shared/hvm_op.h"
#include "platform/cpu/processor.h"

#include <string.h>

namespace {

enum { EAX, EBX, ECX, EDX };

// The processor the hypervisor runs on, as every part of the system sees it.
void host_cpuid(uint32_t input, uint32_t subinput, uint32_t *regs)
{
    platform::cpu::cpuid_regs r = platform::cpu::host_cpuid(input, subinput);
    regs[EAX] = r.eax, regs[EBX] = r.ebx, regs[ECX] = r.ecx, regs[EDX] = r.edx;
}

void cpuid(const uint32_t *input, uint32_t *regs)
{
    cpuid_host(input[0], input[1] == CPUID_SUBINPUT_NONE ? 0 : input[1], regs);
}

// The vendor string lies in EBX, EDX, ECX order, which is why the middle copy takes EDX.
bool vendor_is_amd()
{
    uint32_t regs[4];
    cpuid_host(0, 0, regs);
    char vendor[13];
    memcpy(vendor, &regs[EBX], 4);
    memcpy(vendor + 4, &regs[EDX], 4);
    memcpy(vendor + 8, &regs[ECX], 4);
    vendor[12] = '\0';
    return strstr(vendor, "AMD") != nullptr;
}

bool guest_has_pae()
{
    // Starts at zero, so a query that writes nothing counts as no PAE.
    uint32_t value = 0;
    hv_get_hvm_param(-1, 1, HVMP_PAE_ENABLED, &value);
    return value != 0;
}

void clear(uint32_t *regs)
{
    regs[EAX] = regs[EBX] = regs[ECX] = regs[EDX] = 0;
}

void common_rules(uint32_t input, bool pae, uint32_t *regs)
{
    if (input == 0) {
        if (regs[EAX] > 4)
            regs[EAX] = 4;
    } else if (input == 1) {
        // Bit 31, the hypervisor-present bit, is set whatever the host reports; a host value of
        // all ones becomes 0x80982201.
        regs[ECX] = (regs[ECX] & 0x00982201u) | 0x80000000u;
        regs[EDX] = (regs[EDX] & 0x0789FBFFu) | 0x00001000u;
        if (!pae)
            regs[EDX] &= ~(1u << 6);
    } else if (input == 2 || input == 4) {
    } else if (input < 0x80000000u) {
        clear(regs);
    } else if (input == 0x80000000u) {
        if (regs[EAX] > 0x80000008u)
            regs[EAX] = 0x80000008u;
    } else if (input == 0x80000001u) {
        // Bit 20 is no-execute, which needs the PAE page-table format.
        if (!pae)
            regs[EDX] &= ~(1u << 20);
    } else if (input <= 0x80000006u) {
    } else if (input == 0x80000008u) {
        regs[EAX] &= 0xFFFF;
        regs[EBX] = regs[ECX] = regs[EDX] = 0;
    } else {
        clear(regs);
    }
}

void amd_rules(uint32_t input, bool pae, uint32_t *regs)
{
    if (input == 1) {
        regs[ECX] &= 0xFFE7FDFFu;
    } else if (input == 2 || input == 4) {
        regs[EAX] = regs[EBX] = regs[ECX] = 0;
    } else if (input == 0x80000001u) {
        if (!pae)
            regs[EDX] &= ~(1u << 6);
        regs[ECX] &= 0x1F0;
        // The two masks differ in bit 20 alone. All ones end as 0xC3D9FBFF with PAE, and as
        // 0xC3C9FBBF without it, where bit 6 was cleared above.
        regs[EDX] &= 0xFFFDFFFFu & (pae ? 0xC3DBFBFFu : 0xC3CBFBFFu);
    }
}

void other_rules(uint32_t input, bool pae, uint32_t *regs)
{
    if (input == 1) {
        regs[ECX] &= 0xFF7FFFFFu;
    } else if (input == 4) {
        // The low five bits, the cache type, survive this mask; the walk needs them to see whether
        // another descriptor follows.
        regs[EAX] &= 0x3FF;
        regs[EDX] &= 0x3FF;
    } else if (input == 0x80000001u) {
        regs[ECX] = 0;
        regs[EDX] &= pae ? 0x00100000u : 0;
    } else if (input == 0x80000005u) {
        regs[EAX] = regs[EBX] = regs[ECX] = 0;
    }
}

bool all_zero(const uint32_t *regs)
{
    return !(regs[EAX] | regs[EBX] | regs[ECX] | regs[EDX]);
}

}  // namespace

cpuid_host_fn *cpuid_host = host_cpuid;

void hv_cpuid_policy(int, int, const uint32_t *input, uint32_t *regs)
{
    bool pae = guest_has_pae();
    common_rules(input[0], pae, regs);
    if (vendor_is_amd())
        amd_rules(input[0], pae, regs);
    else
        other_rules(input[0], pae, regs);
}

int hv_cpuid_do_domctl(int, int domain, const uint32_t *input, const uint32_t *regs)
{
    vyr_domctl_t domctl = {};
    domctl.cmd = VYR_DOMCTL_set_cpuid;
    domctl.domain = uint16_t(domain);
    domctl.u.cpuid.input[0] = input[0];
    domctl.u.cpuid.input[1] = input[1];
    domctl.u.cpuid.eax = regs[EAX];
    domctl.u.cpuid.ebx = regs[EBX];
    domctl.u.cpuid.ecx = regs[ECX];
    domctl.u.cpuid.edx = regs[EDX];
    return zalt_hv_domctl(&domctl);
}

int hv_cpuid_apply_policy(int handle, int domain)
{
    uint32_t regs[4];
    cpuid_host(0, 0, regs);
    uint32_t basic_max = regs[EAX] < 4 ? regs[EAX] : 4;
    // A host without extended leaves may report 0 here; the walk then ends on reaching 0x80000000.
    cpuid_host(0x80000000u, 0, regs);
    uint32_t ext_max = regs[EAX] < 0x80000008u ? regs[EAX] : 0x80000008u;

    uint32_t input[2] = {0, CPUID_SUBINPUT_NONE};
    for (;;) {
        cpuid(input, regs);
        hv_cpuid_policy(handle, domain, input, regs);
        // Emptied leaves, such as leaf 3, are not sent.
        if (!all_zero(regs)) {
            int rc = hv_cpuid_do_domctl(handle, domain, input, regs);
            if (rc)
                return rc;
        }
        // Leaf 4 repeats while a cache descriptor follows.
        if (input[0] == 4 && !all_zero(regs) && (regs[EAX] & 0x1F)) {
            // With three caches, sub-leaves 0 to 2 are sent and the empty sub-leaf 3 moves the
            // walk on. Under the AMD rules EAX is already 0, so the walk leaves after sub-leaf 0.
            input[1]++;
            continue;
        }
        input[0]++;
        // Jumps over the gap between the ranges: with basic_max 4, the walk goes from leaf 4 to
        // 0x80000000.
        if (input[0] == basic_max + 1)
            input[0] = 0x80000000u;
        if (input[0] >= 0x80000000u && input[0] > ext_max)
            break;
        input[1] = input[0] == 4 ? 0 : CPUID_SUBINPUT_NONE;
    }
    return 0;
}
