/*
 * Runs CPU identification against a simulated processor and checks the record it fills in, the
 * text it prints and the number of VMX enablements. The fixture resets the shared globals before
 * each test and then detects the boot CPU; a test sets CPUID leaves, calls identify for a fresh
 * record and compares fields. Log text gathers in one shared buffer, so checks on identification
 * output come before printed_info, which empties it.
 */
#include "core/foundation_fixture.h"

#include <string>

#include "core/arch/cpu_dev.h"
#include "core/arch/cpufeature.h"

// Identification of an Intel CPU ends in VMX enablement; count the calls.
static int start_vmx_calls;
void vyr::start_vmx()
{
    start_vmx_calls++;
}

namespace {

using namespace vyr;
using fake_processor::regs;

// Registers stand in the order eax, ebx, ecx, edx, as leaf 0 returns them: eax is the highest
// basic leaf, and the vendor name is spelled by ebx, edx, ecx.
constexpr regs INTEL = {5, 0x756e6547, 0x6c65746e, 0x49656e69};
constexpr regs AMD = {1, 0x68747541, 0x444d4163, 0x69746e65};  // "AuthenticAMD"

// Packs a leaf-1 eax value: family 6, model 0x1A, stepping 5 gives 0x106A5. The stepping is not
// masked, so it must stay below 16.
u32 signature(unsigned family, unsigned model, unsigned stepping)
{
    u32 ext_family = family > 15 ? family - 15 : 0;
    u32 base_family = family > 15 ? 15 : family;
    return (ext_family << 20) | ((model >> 4) << 16) | (base_family << 8) | ((model & 15) << 4) | stepping;
}

class CpuIdentify : public foundation_test::Foundation {
protected:
    void SetUp() override
    {
        Foundation::SetUp();
        start_vmx_calls = 0;
        num_cache_leaves = 0;
        // Cleared before early_cpu_init, which puts the boot CPU's family into this record; the
        // other order would lose it.
        std::memset(&boot_cpu_data, 0, sizeof(boot_cpu_data));
        early_cpu_init();
    }
    cpuinfo_x86 identify()
    {
        cpuinfo_x86 c{};
        // As c is not boot_cpu_data, this counts as a further CPU and also narrows the boot
        // record's features to the common ones.
        identify_cpu(&c);
        return c;
    }
    std::string printed_info(const cpuinfo_x86 &c)
    {
        fake_host::printed().clear();
        print_cpu_info(&c);
        return fake_host::printed();
    }
    // A processor with the given vendor, signature and leaf-1 registers and
    // no extended leaves.
    void plain_cpu(regs vendor, u32 sig, u32 ebx = 0, u32 edx = 0, u32 ecx = 0)
    {
        // Drops the previous processor's leaves, or its brand string would still supply the model
        // name.
        fake_processor::clear_cpuid();
        fake_processor::set_cpuid(0, vendor);
        // The parameters run ebx, edx, ecx, while the register record takes ebx, ecx, edx.
        fake_processor::set_cpuid(1, {sig, ebx, ecx, edx});
    }
};

TEST_F(CpuIdentify, BootCpuFromTheProcessorModel)
{
    EXPECT_EQ(boot_cpu_data.x86, 6);
    EXPECT_EQ(boot_cpu_data.x86_cache_alignment, 32) << "no CLFLUSH line size to take";
    identify_cpu(&boot_cpu_data);
    const cpuinfo_x86 &c = boot_cpu_data;
    EXPECT_EQ(c.x86_vendor, X86_VENDOR_INTEL);
    EXPECT_STREQ(c.x86_vendor_id, "GenuineIntel");
    EXPECT_EQ(c.x86, 6);
    EXPECT_EQ(c.x86_model, 0x1A);
    EXPECT_EQ(c.x86_mask, 5);
    EXPECT_EQ(c.cpuid_level, 4);
    EXPECT_EQ(c.x86_clflush_size, 0);
    EXPECT_EQ(c.x86_cache_size, 2048);  // L2, the last level
    EXPECT_EQ(c.x86_max_cores, 1u);
    // FXSR and NX as the real processor has them; nothing the guest
    // execution does not carry out.
    EXPECT_EQ(cpu_has(&c, X86_FEATURE_FXSR), bool(platform::cpu::model_features_edx() & 1u << 24));
    EXPECT_EQ(cpu_has(&c, X86_FEATURE_NX), bool(platform::cpu::model_ext_features_edx() & 1u << 20));
    EXPECT_TRUE(cpu_has(&c, X86_FEATURE_FPU));
    EXPECT_TRUE(cpu_has(&c, X86_FEATURE_SEP));
    for (unsigned bit : {X86_FEATURE_CLFLSH, X86_FEATURE_MMX, X86_FEATURE_XMM, X86_FEATURE_XMM2})
        EXPECT_FALSE(cpu_has(&c, bit)) << bit;
    EXPECT_TRUE(cpu_has(&c, X86_FEATURE_VMXE));
    EXPECT_TRUE(cpu_has(&c, X86_FEATURE_P3));
    EXPECT_TRUE(cpu_has(&c, X86_FEATURE_CONSTANT_TSC));
    EXPECT_EQ(start_vmx_calls, 1);
    const std::string &out = fake_host::printed();
    EXPECT_NE(out.find("<2>CPU: L1 I cache: 32K, L1 D cache: 32K\n<2>CPU: L2 cache: 2048K\n"),
              std::string::npos) << out;
    EXPECT_EQ(out.find("L3"), std::string::npos);
    // The brand string already names the vendor.
    EXPECT_EQ(printed_info(c), "Intel(R) Core(TM) CPU with VMX stepping 05\n");
}

TEST_F(CpuIdentify, LeadingBlanksOfTheBrandStringAreRemoved)
{
    fake_processor::set_brand("      Genuine Intel(R) CPU 2.00GHz");
    cpuinfo_x86 c = identify();
    EXPECT_STREQ(c.x86_model_id, "Genuine Intel(R) CPU 2.00GHz");
    // The name has 28 characters, so it ends at index 28. Moving it down over six blanks without
    // clearing would leave old characters at 28 to 33.
    for (int i = 28; i <= 48; i++)
        EXPECT_EQ(c.x86_model_id[i], '\0') << i;
}

TEST_F(CpuIdentify, SyntheticFlagsByFamilyAndModel)
{
    // Neighbouring models bracket the limits: constant TSC starts at model 3 in family 15 and at
    // model 14 in family 6.
    struct {
        unsigned family, model;
        bool p3, p4, constant_tsc;
    } cases[] = {
        {15, 3, false, true, true},
        {15, 2, false, true, false},
        {6, 13, true, false, false},
        {6, 14, true, false, true},
        {5, 4, false, false, false},
    };
    for (const auto &t : cases) {
        plain_cpu(INTEL, signature(t.family, t.model, 1));
        cpuinfo_x86 c = identify();
        EXPECT_EQ(c.x86, t.family);
        EXPECT_EQ(c.x86_model, t.model);
        EXPECT_EQ(cpu_has(&c, X86_FEATURE_P3), t.p3) << t.family << "/" << t.model;
        EXPECT_EQ(cpu_has(&c, X86_FEATURE_P4), t.p4) << t.family << "/" << t.model;
        EXPECT_EQ(cpu_has(&c, X86_FEATURE_CONSTANT_TSC), t.constant_tsc) << t.family << "/" << t.model;
    }
}

TEST_F(CpuIdentify, ModelNamesWithoutABrandString)
{
    // Without a table entry the name is vendor number and model in hex: Intel is 0 and model 12 is
    // 0c, so 00/0c.
    struct {
        unsigned family, model, stepping;
        const char *name;
    } cases[] = {
        {5, 4, 3, "Pentium MMX"},
        {6, 8, 1, "Pentium III (Coppermine)"},
        {15, 2, 4, "Pentium 4 (Northwood)"},
        {6, 12, 1, "00/0c"},  // no table entry
    };
    for (const auto &t : cases) {
        plain_cpu(INTEL, signature(t.family, t.model, t.stepping));
        EXPECT_STREQ(identify().x86_model_id, t.name);
    }
    plain_cpu(INTEL, signature(5, 4, 3));
    EXPECT_EQ(printed_info(identify()), "Intel Pentium MMX stepping 03\n");
}

TEST_F(CpuIdentify, HyperThreadingWithOneSibling)
{
    // Bits 16 to 23 of ebx hold the sibling count, here 1, so the HT flag alone does not enable
    // Hyper-Threading.
    plain_cpu(INTEL, signature(15, 2, 4), 0x00010000, 1u << X86_FEATURE_HT);
    cpuinfo_x86 c = identify();
    EXPECT_NE(fake_host::printed().find("<2>CPU: Hyper-Threading is disabled\n"), std::string::npos);
    EXPECT_EQ(smp_num_siblings, 1);
    (void)c;
}

TEST_F(CpuIdentify, SiblingsGiveProcessorAndCoreIds)
{
    // Two siblings, two cores; host CPU 0.
    plain_cpu(INTEL, signature(6, 15, 1), 0x00020000, 1u << X86_FEATURE_HT);
    fake_processor::set_cpuid(0, {4, INTEL.ebx, INTEL.ecx, INTEL.edx});
    // Bits 26 to 31 hold the core count less one: 0x04000121 >> 26 is 1, so two cores. Two
    // siblings over two cores leave one per core.
    fake_processor::set_cpuid(4, {0x04000121, 0, 0, 0}, 0);
    fake_processor::set_cpuid(4, {0, 0, 0, 0}, 1);
    cpuinfo_x86 c = identify();
    EXPECT_EQ(c.x86_max_cores, 2u);
    EXPECT_EQ(smp_num_siblings, 1);  // siblings per core
    const std::string &out = fake_host::printed();
    EXPECT_NE(out.find("<2>CPU: Physical Processor ID: 0\n"), std::string::npos);
    EXPECT_NE(out.find("<2>CPU: Processor Core ID: 0\n"), std::string::npos);
}

TEST_F(CpuIdentify, CacheDescriptorsOfLeafTwo)
{
    // Level 2 only: one round of descriptors L1d 32K, L1i 32K, L2 512K;
    // a register with bit 31 set is ignored.
    plain_cpu(INTEL, signature(6, 8, 3));
    // A highest leaf of 2 puts leaf 4 out of reach, so the cache sizes must come from the
    // descriptors.
    fake_processor::set_cpuid(0, {2, INTEL.ebx, INTEL.ecx, INTEL.edx});
    // The low byte 01 is the round count; 2c, 30 and 43 are the three caches above, in that order.
    // Descriptor 0x22 sits under a set bit 31 and must add nothing.
    fake_processor::set_cpuid(2, {0x43302c01, 0x80000022, 0, 0});
    fake_host::printed().clear();
    cpuinfo_x86 c = identify();
    EXPECT_EQ(c.x86_cache_size, 512);
    EXPECT_NE(fake_host::printed().find("<2>CPU: L1 I cache: 32K, L1 D cache: 32K\n<2>CPU: L2 cache: 512K\n"),
              std::string::npos);
    EXPECT_EQ(fake_host::printed().find("L3"), std::string::npos);
}

TEST_F(CpuIdentify, OtherVendorsGetTheGenericRecord)
{
    plain_cpu(AMD, signature(15, 4, 2));
    cpuinfo_x86 c = identify();
    EXPECT_EQ(c.x86_vendor, X86_VENDOR_UNKNOWN);
    EXPECT_STREQ(c.x86_model_id, "ff/04");
    EXPECT_EQ(start_vmx_calls, 0);
    EXPECT_EQ(printed_info(c), "AuthenticAMD ff/04 stepping 02\n");
}

TEST_F(CpuIdentify, WithoutCpuidOnlyTheFamilyIsKnown)
{
    fake_processor::cpu().cpuid_present = false;
    cpuinfo_x86 c = identify();
    EXPECT_EQ(c.x86, 4);
    EXPECT_EQ(c.cpuid_level, -1);
    EXPECT_STREQ(c.x86_model_id, "486");
    EXPECT_EQ(printed_info(c), "486\n");
    // The AC flag came with the 486, so a processor that cannot toggle it is taken for a 386.
    fake_processor::cpu().ac_flag = false;
    c = identify();
    EXPECT_EQ(c.x86, 3);
    EXPECT_STREQ(c.x86_model_id, "386");
}

TEST_F(CpuIdentify, FurtherCpusKeepOnlyCommonFeaturesInTheBootRecord)
{
    identify_cpu(&boot_cpu_data);
    ASSERT_TRUE(boot_cpu_has(X86_FEATURE_SEP));
    plain_cpu(INTEL, signature(6, 0x1A, 5), 0x800, 1u << X86_FEATURE_FXSR);
    cpuinfo_x86 second = identify();
    EXPECT_TRUE(cpu_has(&second, X86_FEATURE_FXSR));
    EXPECT_TRUE(boot_cpu_has(X86_FEATURE_FXSR));
    // The second CPU reports no SEP and, without extended leaves, no NX, so the boot record loses
    // both.
    EXPECT_FALSE(boot_cpu_has(X86_FEATURE_SEP));
    EXPECT_FALSE(boot_cpu_has(X86_FEATURE_NX));
}

TEST_F(CpuIdentify, OldSteppingsLoseSep)
{
    // The two signatures, 0x632 and 0x633, differ by one stepping and mark the limit below which a
    // reported SEP is dropped.
    plain_cpu(INTEL, signature(6, 3, 2), 0, 1u << X86_FEATURE_SEP);
    cpuinfo_x86 c = identify();
    EXPECT_FALSE(cpu_has(&c, X86_FEATURE_SEP));
    plain_cpu(INTEL, signature(6, 3, 3), 0, 1u << X86_FEATURE_SEP);
    c = identify();
    EXPECT_TRUE(cpu_has(&c, X86_FEATURE_SEP));
}

TEST_F(CpuIdentify, XeonC0ErratumDisablesPrefetching)
{
    plain_cpu(INTEL, signature(15, 1, 1));
    (void)identify();
    // Bit 9 is a disable bit: set means the prefetcher is off.
    EXPECT_EQ(fake_processor::registers().misc_enable & (1u << 9), 1u << 9);
    EXPECT_NE(fake_host::printed().find("<2>CPU: Disabling hardware prefetching (Errata 037)\n"), std::string::npos);
}

}  // namespace
