// The Intel vendor record: model names, cores and siblings, errata, the
// synthetic feature flags, and hardware virtualisation switched on last.
#include "core/arch/cpu_dev.h"
#include "core/arch/current.h"
#include "core/arch/processor.h"
#include "core/console.h"
#include "core/lib.h"

namespace vyr {

namespace {

// Smallest k with 2^k >= n.
int get_count_order(unsigned int n)
{
    // For n = 6 the powers 1, 2 and 4 fall short and 8 does not, so the result is 3. Both 0 and 1
    // give 0.
    int order = 0;
    while ((1u << order) < n)
        order++;
    return order;
}

// Sets up one Intel CPU in a fixed order: the L2 size must be known before the model name is
// chosen, and the core count before detect_ht divides by it.
void init_intel(cpuinfo_x86 *c)
{
    unsigned int l2 = init_intel_cacheinfo(c);

    // SEP is unusable before family 6 model 3 stepping 3.
    if ((c->x86 << 8 | c->x86_model << 4 | c->x86_mask) < 0x633)
        clear_bit_cap(c, X86_FEATURE_SEP);

    // Parts told apart only by their cache size.
    const char *p = nullptr;
    if (c->x86 == 6) {
        switch (c->x86_model) {
        case 5:
            if (c->x86_mask == 0) {
                if (l2 == 0)
                    p = "Celeron (Covington)";
                else if (l2 == 256)
                    p = "Mobile Pentium II (Dixon)";
            }
            break;
        case 6:
            // The cache size is tested before the stepping, so a part with 128 KB is named
            // Mendocino even at stepping 0 or 5.
            if (l2 == 128)
                p = "Celeron (Mendocino)";
            else if (c->x86_mask == 0 || c->x86_mask == 5)
                p = "Celeron-A";
            break;
        case 8:
            if (l2 == 128)
                p = "Celeron (Coppermine)";
            break;
        }
    }
    // With no match the name already in x86_model_id stays.
    if (p)
        strlcpy(c->x86_model_id, p, sizeof(c->x86_model_id));

    c->x86_max_cores = num_cpu_cores(c);
    detect_ht(c);
    set_cpuidmask();
    Intel_errata_workarounds(c);

    if (c->x86 == 15)
        set_bit_cap(c, X86_FEATURE_P4);
    if (c->x86 == 6)
        set_bit_cap(c, X86_FEATURE_P3);
    // Holds from model 3 on in family 15 and from model 14 on in family 6.
    if ((c->x86 == 15 && c->x86_model > 2) || (c->x86 == 6 && c->x86_model > 13))
        set_bit_cap(c, X86_FEATURE_CONSTANT_TSC);

    start_vmx();
}

}  // namespace

// Each name list is indexed by model number, with null where a model has no name here: in family
// 6, entry 8 is the Coppermine Pentium III and entry 11 the Tualatin.
cpu_dev intel_cpu_dev = {
    "Intel",
    {"GenuineIntel", nullptr},
    {
        {X86_VENDOR_INTEL,
         4,
         {"486 DX-25/33", "486 DX-50", "486 SX", "486 DX/2", "486 SL", "486 SX/2", nullptr, "486 DX/2-WB",
          "486 DX/4", "486 DX/4-WB", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}},
        {X86_VENDOR_INTEL,
         5,
         {"Pentium 60/66 A-step", "Pentium 60/66", "Pentium 75 - 200", "OverDrive PODP5V83", "Pentium MMX",
          nullptr, nullptr, "Mobile Pentium 75 - 200", "Mobile Pentium MMX", nullptr, nullptr, nullptr,
          nullptr, nullptr, nullptr, nullptr}},
        {X86_VENDOR_INTEL,
         6,
         {"Pentium Pro A-step", "Pentium Pro", nullptr, "Pentium II (Klamath)", "Pentium II (Deschutes)",
          "Pentium II (Deschutes)", "Mobile Pentium II", "Pentium III (Katmai)", "Pentium III (Coppermine)",
          nullptr, "Pentium III (Cascades)", "Pentium III (Tualatin)", nullptr, nullptr, nullptr, nullptr}},
        {X86_VENDOR_INTEL,
         15,
         {"Pentium 4 (Unknown)", "Pentium 4 (Willamette)", "Pentium 4 (Northwood)", nullptr,
          "Pentium 4 (Foster)", "Pentium 4 (Foster)", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
          nullptr, nullptr, nullptr, nullptr}},
    },
    init_intel,
    generic_identify,
    intel_size_cache,
};

unsigned int intel_size_cache(cpuinfo_x86 *c, unsigned int size)
{
    // Tualatin reports no L2 in its descriptors.
    if (c->x86 == 6 && c->x86_model == 11 && size == 0)
        size = 256;
    return size;
}

unsigned int num_cpu_cores(cpuinfo_x86 *c)
{
    if (c->cpuid_level < 4)
        return 1;
    // The top six bits of EAX hold the number of core IDs in the package minus one, so 3 there
    // means 4. A cache type of 0 in the low bits means the sub-leaf is empty, and one core is
    // assumed.
    u32 eax = cpuid_count(4, 0).eax;
    if (eax & 0x1f)
        return (eax >> 26) + 1;
    return 1;
}

// Splits the CPU number into package, core and thread fields, from high bits to low. With 4
// logical CPUs per package and 2 cores, number 6 (binary 110) gives package 6 >> 2 = 1; 4 / 2
// leaves 2 threads per core, and the core is (6 >> 1) & 1 = 1.
void detect_ht(cpuinfo_x86 *c)
{
    unsigned int cpu = smp_processor_id();
    // Set before the early returns, so it is filled in on CPUs without Hyper-Threading too.
    c->apicid = host_cpu_number();
    if (!cpu_has(c, X86_FEATURE_HT) || cpu_has(c, X86_FEATURE_CMP_LEGACY))
        return;

    // Bits 16 to 23 of EBX count the logical CPUs of the whole package, not of one core.
    smp_num_siblings = (cpuid_ebx(1) & 0xff0000) >> 16;
    if (smp_num_siblings == 1) {
        printk("<2>CPU: Hyper-Threading is disabled\n");
        return;
    }
    if (smp_num_siblings > 32) {
        printk("<1>CPU: Unsupported number of the siblings %d", smp_num_siblings);
        smp_num_siblings = 1;
        return;
    }
    if (smp_num_siblings <= 1)
        return;

    int index_msb = get_count_order(smp_num_siblings);
    phys_proc_id[cpu] = static_cast<int>(host_cpu_number() >> index_msb);
    printk("<2>CPU: Physical Processor ID: %d\n", phys_proc_id[cpu]);

    // From here on the count means threads per core. The package ID above needed the undivided
    // count, so this cannot move up.
    smp_num_siblings = smp_num_siblings / static_cast<int>(c->x86_max_cores);
    index_msb = get_count_order(smp_num_siblings);
    int core_bits = get_count_order(c->x86_max_cores);
    cpu_core_id[cpu] = static_cast<int>((host_cpu_number() >> index_msb) & ((1u << core_bits) - 1));
    if (c->x86_max_cores > 1)
        printk("<2>CPU: Processor Core ID: %d\n", cpu_core_id[cpu]);
}

void set_cpuidmask()
{
    // A mask option of 0 means it was not given. If just one is given, the other register's mask
    // becomes all ones and hides nothing.
    if (!opt_cpuid_mask_ecx && !opt_cpuid_mask_edx)
        return;
    u32 eax = cpuid_eax(1) & 0xfff0ff0;
    u32 ecx = opt_cpuid_mask_ecx ? opt_cpuid_mask_ecx : ~0u;
    u32 edx = opt_cpuid_mask_edx ? opt_cpuid_mask_edx : ~0u;
    // Extended model and model in one number.
    unsigned int model = ((eax >> 12) & 0xf0) | ((eax >> 4) & 0xf);
    // Read again because the mask above cleared the stepping bits. A signature of 0x10676 gives
    // model 0x17 and stepping 6, which passes the test below.
    unsigned int stepping = cpuid_eax(1) & 0xf;
    if (model == 0x1d || (model == 0x17 && stepping > 3))
        wrmsr(0x478, (static_cast<u64>(edx) << 32) | ecx);
    else
        printk("<0>Cannot set CPU feature mask on CPU#%d\n", smp_processor_id());
}

void Intel_errata_workarounds(cpuinfo_x86 *c)
{
    if (c->x86 == 15 && c->x86_model == 1 && c->x86_mask == 1) {
        u64 misc = rdmsr(0x1A0);
        // The register is written just when the bit is still clear, and its other bits are kept.
        if (!(misc & (1u << 9))) {
            printk("<2>CPU: C0 stepping P4 Xeon detected.\n");
            printk("<2>CPU: Disabling hardware prefetching (Errata 037)\n");
            wrmsr(0x1A0, misc | (1u << 9));
        }
    }
}

}  // namespace vyr
