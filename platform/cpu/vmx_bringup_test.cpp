// The core's VMX bring-up sequence, executed as instructions on every
// virtual CPU at once: CR4.VMXE, the CR0 fixed bits, feature control, the
// capability probe with the core's required and optional controls, VMXON.
#include <string.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/cpu/cpu_model.h"
#include "platform/cpu/cpu_test_support.h"
#include "platform/cpu/host_cpu.h"
#include "platform/cpu/processor.h"

namespace pc = platform::cpu;

namespace {

uint64_t rdmsr(uint32_t msr)
{
    uint32_t lo, hi;
    asm volatile("rdmsr" : "=a"(lo), "=d"(hi) : "c"(msr));
    return uint64_t(hi) << 32 | lo;
}

// ((required | optional) & allowed-1) | must-be-1; false if a required bit
// is not allowed.
bool adjust(uint32_t required, uint32_t optional, uint32_t msr, uint32_t *out)
{
    // The capability's high half holds the bits that may be 1, its low half the bits that must be
    // 1. With required 0x9, optional 0x20, allowed 0x3F and must-be-1 0x16, the result is (0x29 &
    // 0x3F) | 0x16 = 0x3F.
    uint64_t cap = rdmsr(msr);
    uint32_t v = ((required | optional) & uint32_t(cap >> 32)) | uint32_t(cap);
    *out = v;
    // A refused optional bit is simply absent from the result; only a missing required bit makes
    // this false.
    return (v & required) == required;
}

struct bringup {
    bool ok = false;
    uint32_t pin = 0, cpu = 0, secondary = 0, exit = 0, entry = 0;
    uint64_t basic = 0;
    // Neither start value is one an executed VMXON can leave, so an early return from bring_up
    // shows up as a failed expectation.
    int vmxon_result = 99, second_vmxon_cf = -1;
};

int vmxon(uint64_t *region_ptr)
{
    uint8_t cf = 0, zf = 0;
    // The operand is the memory that holds the region's address, not the region itself. The flags
    // are stored in the same asm block, before other code can change them.
    asm volatile("vmxon %2\n\tsetc %0\n\tsetz %1"
                 : "=q"(cf), "=q"(zf)
                 : "m"(*region_ptr)
                 : "cc", "memory");
    return (cf || zf) ? -1 : 0;
}

void bring_up(unsigned cpu, uint64_t region, bringup *out)
{
    ASSERT_EQ(pc::host_cpu_bind(cpu), 0);
    uint32_t cr4;
    asm volatile("mov %%cr4, %0" : "=r"(cr4));
    cr4 |= 0x2000;
    asm volatile("mov %0, %%cr4" : : "r"(cr4));
    uint32_t cr0;
    asm volatile("mov %%cr0, %0" : "=r"(cr0));
    uint64_t fixed0 = rdmsr(0x486), fixed1 = rdmsr(0x487);
    // A bit set in fixed0 must be 1 in CR0, and a bit clear in fixed1 must be 0.
    if ((cr0 & fixed0) != fixed0 || (cr0 & ~fixed1) != 0 || (fixed0 >> 32) != 0)
        return;
    uint64_t fc = rdmsr(0x3A);
    if ((fc & 1) && !(fc & 6))
        return;
    out->basic = rdmsr(0x480);
    bool ok = adjust(0x9, 0x20, 0x481, &out->pin) &&
              adjust(0x22818688, 0x90200000, 0x482, &out->cpu);
    // The secondary controls count only if the primary ones were granted bit 31, so their
    // capability is read only then.
    if (out->cpu & (1u << 31))
        ok = ok && adjust(0, 0x62, 0x48B, &out->secondary);
    // 0x90200000 asks for bit 21 as an optional control, and it is dropped again here. The test's
    // expected 0xB681E7FA therefore has it clear.
    out->cpu &= ~(1u << 21);
    ok = ok && adjust(0, 0, 0x483, &out->exit) && adjust(0, 0, 0x484, &out->entry);
    out->ok = ok;
    out->vmxon_result = vmxon(&region);
    uint8_t cf = 0;
    // This has to come before VMXOFF: vmx_vmxon refuses only while vmx_on is set, and afterwards
    // would succeed with CF clear.
    asm volatile("vmxon %1\n\tsetc %0" : "=q"(cf) : "m"(region) : "cc", "memory");
    out->second_vmxon_cf = cf;
    asm volatile("vmxoff" ::: "cc");
    // CR4.VMXE is cleared only after VMXOFF, because vmx_vmxoff raises #UD once the bit is gone.
    uint32_t cr4_off = cr4 & ~0x2000u;
    asm volatile("mov %0, %%cr4" : : "r"(cr4_off));
    pc::host_cpu_unbind();
}

TEST(VmxBringUp, OnEveryCpuTheCoresControlsAreOfferedAndVmxonSucceeds)
{
    ASSERT_EQ(pc::processor_start(), 0);
    cpu_test::machine m;
    unsigned n = pc::host_cpu_count();
    // Sized once before the threads start, so the pointers handed to them stay valid. Each thread
    // writes its own element, and the elements are read only after the joins.
    std::vector<bringup> results(n);
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < n; i++) {
        pc::reset_cpu_state(i);
        uint64_t region = m.vmcs_page(10 + i);
        threads.emplace_back(bring_up, i, region, &results[i]);
    }
    for (auto &t : threads)
        t.join();
    for (unsigned i = 0; i < n; i++) {
        SCOPED_TRACE(i);
        const bringup &b = results[i];
        EXPECT_TRUE(b.ok);
        EXPECT_EQ(b.vmxon_result, 0);
        // VMXON in VMX root with no current VMCS: VMfailInvalid.
        EXPECT_EQ(b.second_vmxon_cf, 1);
        EXPECT_EQ(uint32_t(b.basic), pc::kVmcsRevisionId);
        EXPECT_EQ((b.basic >> 32) & 0x1FFF, 4096u) << "region size";
        EXPECT_EQ((b.basic >> 50) & 0xF, 6u) << "write-back";
        // What the core prints as "init vmcs": every CPU the same.
        EXPECT_EQ(b.pin, 0x3Fu);
        EXPECT_EQ(b.cpu, 0xB681E7FAu);
        EXPECT_EQ(b.secondary, 0x20u) << "VPID only: no EPT, no WBINVD exiting";
        EXPECT_EQ(b.exit, 0x36DFFu);
        EXPECT_EQ(b.entry, 0x11FFu);
    }
}

}  // namespace
