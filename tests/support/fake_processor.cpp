#include "tests/support/fake_processor.h"

#include <algorithm>
#include <cstring>

#include "core/hvm/hvm.h"
#include "core/hvm/vmx.h"

namespace fake_processor {

namespace {

state the_cpu;
bool initialised;

void ensure()
{
    if (!initialised)
        reset();
}

}  // namespace

state &cpu()
{
    ensure();
    return the_cpu;
}

void clear_cpuid()
{
    ensure();
    the_cpu.cpuid.clear();
}

void set_cpuid(uint32_t leaf, regs r, int64_t subleaf)
{
    ensure();
    the_cpu.cpuid[{leaf, subleaf}] = r;
}

void set_brand(const char *brand)
{
    char buf[48] = {};
    std::memcpy(buf, brand, std::min(std::strlen(brand), sizeof(buf)));
    for (uint32_t i = 0; i < 3; i++) {
        regs r;
        std::memcpy(&r, buf + 16 * i, 16);
        set_cpuid(0x80000002 + i, r);
    }
}

void reset()
{
    initialised = true;
    the_cpu = state{};
    // "GenuineIntel": EBX, EDX, ECX.
    set_cpuid(0, {5, 0x756e6547, 0x6c65746e, 0x49656e69});
    // Family 6, model 0x1A, stepping 5; CLFLUSH line 8 x 8 bytes.
    const uint32_t edx = (1u << 0) | (1u << 4) | (1u << 5) | (1u << 6) | (1u << 8) | (1u << 11) |
                         (1u << 13) | (1u << 15) | (1u << 19) | (1u << 23) | (1u << 24) | (1u << 25) |
                         (1u << 26);
    set_cpuid(1, {0x000106A5, 0x00000800, 1u << 5, edx});
    // Leaf 4: L1 data 32K, L1 instruction 32K, L2 256K, L3 8M.
    set_cpuid(4, {0x0c004121, 0x01c0003f, 0x0000003f, 0}, 0);
    set_cpuid(4, {0x0c004122, 0x01c0003f, 0x0000003f, 0}, 1);
    set_cpuid(4, {0x0c004143, 0x01c0003f, 0x000001ff, 0}, 2);
    set_cpuid(4, {0x0c03c163, 0x03c0003f, 0x00001fff, 0}, 3);
    set_cpuid(4, {0, 0, 0, 0}, 4);
    set_cpuid(0x80000000, {0x80000008, 0, 0, 0});
    set_cpuid(0x80000001, {0, 0, 0, 1u << 20});
    set_brand("Intel(R) Core(TM) i7 CPU         920  @ 2.67GHz");
    set_cpuid(0x80000007, {0, 0, 0, 1u << 8});
    set_cpuid(0x80000008, {36, 0, 0, 0});
}

}  // namespace fake_processor

using fake_processor::the_cpu;

extern "C" {

struct cpuid_out {
    uint32_t eax, ebx, ecx, edx;
};

void zalt_fake_cpuid(uint32_t leaf, uint32_t subleaf, cpuid_out *out)
{
    auto &c = fake_processor::cpu();
    auto it = c.cpuid.find({leaf, subleaf});
    if (it == c.cpuid.end())
        it = c.cpuid.find({leaf, -1});
    fake_processor::regs r = it == c.cpuid.end() ? fake_processor::regs{0, 0, 0, 0} : it->second;
    *out = {r.eax, r.ebx, r.ecx, r.edx};
}

int zalt_fake_flag_is_changeable(unsigned long flag)
{
    auto &c = fake_processor::cpu();
    if (flag == (1ul << 21))
        return c.cpuid_present;
    if (flag == (1ul << 18))
        return c.ac_flag;
    return 1;
}

unsigned long zalt_fake_read_cr(int cr)
{
    auto &c = fake_processor::cpu();
    return cr == 3 ? c.cr3 : cr == 4 ? c.cr4 : 0;
}

void zalt_fake_write_cr(int cr, unsigned long value)
{
    auto &c = fake_processor::cpu();
    if (cr == 3) {
        c.cr3 = value;
        c.cr3_loads++;
    } else if (cr == 4) {
        c.cr4 = value;
        c.cr4_writes.push_back(value);
    }
}

void zalt_fake_invlpg(const void *va)
{
    fake_processor::cpu().invlpgs.push_back(va);
}

void zalt_fake_wbinvd(void)
{
    fake_processor::cpu().wbinvds++;
}

void zalt_fake_clflush(const void *va)
{
    fake_processor::cpu().clflushes.push_back(va);
}

uint64_t zalt_fake_rdmsr(uint32_t msr)
{
    return fake_processor::cpu().msrs[msr];
}

void zalt_fake_wrmsr(uint32_t msr, uint64_t value)
{
    auto &c = fake_processor::cpu();
    c.msrs[msr] = value;
    c.msr_writes.push_back({msr, value});
}

void zalt_fake_fninit(void)
{
    fake_processor::cpu().fninits++;
}

void zalt_fake_ldmxcsr(uint32_t value)
{
    fake_processor::cpu().mxcsr_loads.push_back(value);
}

// FXRSTOR faults on an MXCSR with reserved bits set.
int zalt_fake_fxrstor(const void *area)
{
    auto &c = fake_processor::cpu();
    c.fxrstors++;
    uint32_t mxcsr;
    std::memcpy(&mxcsr, static_cast<const char *>(area) + 24, 4);
    if (mxcsr & 0xFFFF0000u) {
        c.fxrstor_faults++;
        return 0;
    }
    return 1;
}

void zalt_fake_frstor(const void *)
{
    fake_processor::cpu().frstors++;
}

}  // extern "C"

// VMX enablement ends the identification of an Intel CPU; host builds of
// the core have no VMX, and a test that counts the calls defines its own.
namespace vyr {
__attribute__((weak)) void start_vmx() {}

// HVM enablement state, which host builds never enable: no HAP, no local
// APIC page mapping.
__attribute__((weak)) bool hvm_enabled;
__attribute__((weak)) hvm_function_table hvm_funcs;
__attribute__((weak)) u32 hvm_vlapic_mapfail;
}  // namespace vyr
