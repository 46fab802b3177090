// CPU identification: vendor, family, model, brand string and feature words
// from CPUID, once per CPU as it comes up.
#include "core/arch/cpu_dev.h"
#include "core/arch/current.h"
#include "core/arch/processor.h"
#include "core/console.h"
#include "core/lib.h"

namespace vyr {

// Fills a cpuinfo_x86 record from CPUID and picks the vendor record whose hooks complete it.
// early_cpu_init registers the Intel record and reads the basics into boot_cpu_data; identify_cpu
// later does the full work through generic_identify and the hooks of this_cpu. Registration has to
// come first, because get_cpu_vendor searches cpu_devs. Each further CPU's record also narrows the
// capability words of boot_cpu_data.
cpuinfo_x86 boot_cpu_data;
cpuinfo_x86 cpu_data[32];
int phys_proc_id[32];
int cpu_core_id[32];
int smp_num_siblings = 1;
unsigned int num_cache_leaves;

unsigned int opt_cpuid_mask_ecx, opt_cpuid_mask_edx;
int disable_x86_fxsr, disable_x86_serial_nr;

cpu_dev *cpu_devs[X86_VENDOR_NUM];

namespace {

void default_init(cpuinfo_x86 *c)
{
    // Without CPUID only the family is known.
    if (c->cpuid_level == -1) {
        if (c->x86 == 4)
            strlcpy(c->x86_model_id, "486", sizeof(c->x86_model_id));
        else if (c->x86 == 3)
            strlcpy(c->x86_model_id, "386", sizeof(c->x86_model_id));
    }
}

void get_model_name(cpuinfo_x86 *c)
{
    // Three leaves of four registers give 48 bytes, so the terminator goes at index 48 and the
    // buffer needs at least 49.
    u32 *v = reinterpret_cast<u32 *>(c->x86_model_id);
    for (u32 leaf = 0x80000002; leaf <= 0x80000004; leaf++) {
        cpuid_regs r = cpuid(leaf);
        *v++ = r.eax;
        *v++ = r.ebx;
        *v++ = r.ecx;
        *v++ = r.edx;
    }
    c->x86_model_id[48] = 0;

    // Some brand strings are right-aligned: move the text to the front.
    char *p = c->x86_model_id, *q = p;
    while (*p == ' ')
        p++;
    if (p != q) {
        while (*p)
            *q++ = *p++;
        // The shifted text leaves its old tail behind, so the rest of the buffer is zeroed up to
        // index 48.
        while (q <= &c->x86_model_id[48])
            *q++ = '\0';
    }
}

const char *table_lookup_model(const cpuinfo_x86 *c)
{
    // model_names has 16 entries and cpu_devs may have empty slots, so both are checked before
    // indexing. A null result makes identify_cpu print numbers instead.
    if (c->x86 > 15 || c->x86_model >= 16 || c->x86_vendor >= X86_VENDOR_NUM || !cpu_devs[c->x86_vendor])
        return nullptr;
    const cpu_model_info *info = cpu_devs[c->x86_vendor]->c_models;
    for (int i = 0; i < 4; i++, info++)
        if (info->vendor == c->x86_vendor && info->family == c->x86)
            return info->model_names[c->x86_model];
    return nullptr;
}

void early_intel_workaround(cpuinfo_x86 *c)
{
    if (c->x86_vendor != X86_VENDOR_INTEL)
        return;
    // Netburst reports a 64-byte line but fetches 128.
    if (c->x86 == 15 && c->x86_cache_alignment == 64)
        c->x86_cache_alignment = 128;
}

void read_vendor(cpuinfo_x86 *c)
{
    // The vendor string comes in the order EBX, EDX, ECX: "Genu", "ineI", "ntel".
    cpuid_regs r = cpuid(0);
    c->cpuid_level = static_cast<int>(r.eax);
    memcpy(&c->x86_vendor_id[0], &r.ebx, 4);
    memcpy(&c->x86_vendor_id[4], &r.edx, 4);
    memcpy(&c->x86_vendor_id[8], &r.ecx, 4);
    c->x86_vendor_id[12] = 0;
}

// The extended family is added only when the base family is 15, and the extended model only from
// family 6 up. For 0x106A5 the family is 6, the model 0xA + (1 << 4) = 0x1A and the stepping 5.
void decode_signature(cpuinfo_x86 *c, u32 tfms)
{
    c->x86 = (tfms >> 8) & 15;
    c->x86_model = (tfms >> 4) & 15;
    if (c->x86 == 0xf)
        c->x86 += (tfms >> 20) & 0xff;
    if (c->x86 >= 0x6)
        c->x86_model += ((tfms >> 16) & 0xf) << 4;
    c->x86_mask = tfms & 15;
}

}  // namespace

cpu_dev default_cpu = {
    "Unknown", {nullptr, nullptr}, {}, default_init, nullptr, nullptr,
};
cpu_dev *this_cpu = &default_cpu;

// An early call records the vendor but leaves this_cpu alone when it finds a match. An unknown
// vendor selects default_cpu either way, and the warning is printed once.
void get_cpu_vendor(cpuinfo_x86 *c, int early)
{
    for (unsigned int i = 0; i < X86_VENDOR_NUM; i++) {
        if (!cpu_devs[i])
            continue;
        const char *const *ident = cpu_devs[i]->c_ident;
        if (!strcmp(c->x86_vendor_id, ident[0]) || (ident[1] && !strcmp(c->x86_vendor_id, ident[1]))) {
            c->x86_vendor = static_cast<u8>(i);
            if (!early)
                this_cpu = cpu_devs[i];
            return;
        }
    }
    static bool printed;
    if (!printed) {
        printed = true;
        printk("<0>CPU: Vendor unknown, using generic init.\n");
        printk("<0>CPU: Your system may be unstable.\n");
    }
    c->x86_vendor = X86_VENDOR_UNKNOWN;
    this_cpu = &default_cpu;
}

void early_cpu_detect()
{
    cpuinfo_x86 *c = &boot_cpu_data;
    // 32 bytes is the fallback when CPUID or CLFLUSH is absent. identify_cpu does not reset this
    // field, so the value found here lasts.
    c->x86_cache_alignment = 32;
    if (!have_cpuid_p())
        return;
    read_vendor(c);
    get_cpu_vendor(c, 1);
    c->x86 = 4;
    if (c->cpuid_level >= 1) {
        cpuid_regs r = cpuid(1);
        decode_signature(c, r.eax);
        // CLFLUSH size is reported in units of 8 bytes: a field of 8 means a 64-byte line.
        if (r.edx & (1u << X86_FEATURE_CLFLSH))
            c->x86_cache_alignment = ((r.ebx >> 8) & 0xff) * 8;
        c->x86_capability[0] = r.edx;
    }
}

void early_cpu_init()
{
    cpu_devs[X86_VENDOR_INTEL] = &intel_cpu_dev;
    early_cpu_detect();
}

void generic_identify(cpuinfo_x86 *c)
{
    if (!have_cpuid_p())
        return;
    read_vendor(c);
    get_cpu_vendor(c, 0);
    if (c->cpuid_level >= 1) {
        cpuid_regs r = cpuid(1);
        c->x86_capability[0] = r.edx;
        c->x86_capability[4] = r.ecx;
        decode_signature(c, r.eax);
        if (cpu_has(c, X86_FEATURE_CLFLSH))
            c->x86_clflush_size = static_cast<u16>(((r.ebx >> 8) & 0xff) * 8);
    } else {
        c->x86 = 4;
    }

    u32 xlvl = cpuid_eax(0x80000000);
    // A CPU without extended leaves may return unrelated data, so the upper half must be 0x8000
    // before the value counts as a maximum leaf.
    if ((xlvl & 0xffff0000) == 0x80000000) {
        if (xlvl >= 0x80000001) {
            c->x86_capability[1] = cpuid_edx(0x80000001);
            c->x86_capability[6] = cpuid_ecx(0x80000001);
        }
        if (xlvl >= 0x80000004)
            get_model_name(c);
    }
    // Needs the vendor and family decoded above.
    early_intel_workaround(c);
    // The top byte of EBX in leaf 1 is the initial APIC ID of the CPU running this, so the
    // function must run on the CPU it describes.
    phys_proc_id[smp_processor_id()] = (cpuid_ebx(1) >> 24) & 0xff;
}

void identify_cpu(cpuinfo_x86 *c)
{
    zalt_printk("identify_cpu %d\n", smp_processor_id());

    // Defaults come first because later steps test them: a cpuid_level of -1 means no CPUID, and
    // an empty x86_model_id asks for a fallback name.
    c->x86_cache_size = -1;
    c->x86_vendor = X86_VENDOR_UNKNOWN;
    c->cpuid_level = -1;
    c->x86_model = c->x86_mask = 0;
    c->x86_vendor_id[0] = '\0';
    c->x86_model_id[0] = '\0';
    c->x86_max_cores = 1;
    c->x86_clflush_size = 0;
    memset(c->x86_capability, 0, sizeof(c->x86_capability));

    // Without CPUID the family is told by the AC flag, which a 486 can toggle and a 386 cannot.
    if (!have_cpuid_p())
        c->x86 = flag_is_changeable_p(X86_EFLAGS_AC) ? 4 : 3;

    generic_identify(c);
    // Both hooks are optional. They run after generic_identify, which has chosen this_cpu and
    // filled the record they receive.
    if (this_cpu->c_identify)
        this_cpu->c_identify(c);
    if (this_cpu->c_init)
        this_cpu->c_init(c);

    if (cpu_has(c, X86_FEATURE_PN) && disable_x86_serial_nr) {
        wrmsr(0x119, rdmsr(0x119) | 0x200000);
        printk("<2>CPU serial number disabled.\n");
        clear_bit_cap(c, X86_FEATURE_PN);
        // Turning off the serial number can lower the highest CPUID leaf, so it is read again.
        c->cpuid_level = static_cast<int>(cpuid_eax(0));
    }

    // Clearing the bits after the hooks have run keeps a hook from setting them again; XMM goes
    // too because SSE state is saved with FXSAVE.
    if (disable_x86_fxsr) {
        clear_bit_cap(c, X86_FEATURE_FXSR);
        clear_bit_cap(c, X86_FEATURE_XMM);
    }

    if (!c->x86_model_id[0]) {
        const char *p = table_lookup_model(c);
        if (p)
            strlcpy(c->x86_model_id, p, sizeof(c->x86_model_id));
        else
            snprintf(c->x86_model_id, sizeof(c->x86_model_id), "%02x/%02x", c->x86_vendor, c->x86_model);
    }

    // The boot CPU's record keeps only what every CPU has.
    if (c != &boot_cpu_data)
        for (unsigned int i = 0; i < NCAPINTS; i++)
            boot_cpu_data.x86_capability[i] &= c->x86_capability[i];
}

void print_cpu_info(const cpuinfo_x86 *c)
{
    const char *vendor = nullptr;
    if (c->x86_vendor < X86_VENDOR_NUM && cpu_devs[c->x86_vendor])
        vendor = cpu_devs[c->x86_vendor]->c_vendor;
    else if (c->cpuid_level >= 0)
        vendor = c->x86_vendor_id;

    // The vendor is left out when the model name already begins with it, so "Intel" is not printed
    // twice.
    if (vendor && strncmp(c->x86_model_id, vendor, strlen(vendor)))
        printk("%s ", vendor);
    if (!c->x86_model_id[0])
        printk("%d86", c->x86);
    else
        printk("%s", c->x86_model_id);
    if (c->x86_mask || c->cpuid_level >= 0)
        printk(" stepping %02x\n", c->x86_mask);
    else
        printk("\n");
}

}  // namespace vyr
