// The processor model: CPUID leaves, MSRs, control and debug registers.
#include "platform/cpu/cpu_model.h"

#include <string.h>
#include <x86intrin.h>

#include "platform/cpu/host_cpu.h"

namespace platform::cpu {
namespace {

// The model is the same on every host: what the core and its guests see of
// the processor never depends on the machine underneath. Every x86-64
// processor has the features it offers natively (the core runs its FPU
// instructions and reads the TSC itself).
//
// Leaf 1 EDX: FPU DE PSE TSC MSR PAE MCE CX8 APIC SEP MTRR PGE CMOV PAT FXSR.
// The guest's CPUID is this one, masked, so the model offers no more than the
// guest execution carries out: no CLFLUSH, no MMX (only MOVQ and EMMS
// execute), no SSE or SSE2.
constexpr uint32_t kFeaturesEdx = 1u << 0 | 1u << 2 | 1u << 3 | 1u << 4 | 1u << 5 | 1u << 6 |
                                  1u << 7 | 1u << 8 | 1u << 9 | 1u << 11 | 1u << 12 |
                                  1u << 13 | 1u << 15 | 1u << 16 | 1u << 24;

constexpr uint32_t kVmxEcx = 1u << 5;
constexpr uint32_t kNxEdx = 1u << 20;
// Every virtual CPU reads one host clock, whichever host processor its
// thread runs on: an invariant TSC.
constexpr uint32_t kInvariantTsc = 1u << 8;

// Family 6, model 0x1A, stepping 5.
constexpr uint32_t kSignature = 0x000106A5;
constexpr char kBrand[48] = "Intel(R) Core(TM) CPU with VMX";

uint32_t brand_word(unsigned i)
{
    uint32_t w;
    memcpy(&w, kBrand + 4 * i, 4);
    return w;
}

cpuid_regs cache_leaf(uint32_t sub)
{
    // L1 data 32 KB, L1 instruction 32 KB, L2 2 MB: 8 ways of 64-byte lines.
    switch (sub) {
    case 0: return {0x121, 0x01C0003F, 63, 0};
    case 1: return {0x122, 0x01C0003F, 63, 0};
    case 2: return {0x143, 0x01C0003F, 4095, 0};
    default: return {0, 0, 0, 0};
    }
}

cpu_state g_cpus[kMaxHostCpus];

constexpr uint32_t kPowerOnCr0 = kCr0Pg | kCr0Wp | kCr0Ne | kCr0Et | 2 /* MP */ | kCr0Pe;
constexpr uint32_t kPowerOnCr4 = 0x6F0;  // PSE PAE MCE PGE OSFXSR OSXMMEXCPT
constexpr uint32_t kHostCr3 = 0x00039000;
constexpr uint32_t kDr6Fixed = 0xFFFF0FF0, kDr7Fixed = 0x400;

// The debug register a MOV names: DR4 and DR5 stand for DR6 and DR7 unless
// CR4.DE makes them undefined.
fault debug_register(const cpu_state &s, unsigned *dr)
{
    if (*dr == 4 || *dr == 5) {
        if (s.cr4 & kCr4De)
            return fault::ud;
        *dr += 2;
    }
    return *dr > 7 ? fault::ud : fault::none;
}

}  // namespace

uint32_t model_features_edx() { return kFeaturesEdx; }
uint32_t model_features_ecx() { return kVmxEcx; }
uint32_t model_ext_features_edx() { return kNxEdx; }

cpuid_regs model_cpuid(unsigned cpu, uint32_t leaf, uint32_t sub)
{
    // Leaves past the highest report the highest basic leaf, as Intel's do.
    if ((leaf > 4 && leaf < 0x80000000) || leaf > 0x80000008)
        leaf = 4;
    switch (leaf) {
    case 0:
        return {4, 0x756E6547, 0x6C65746E, 0x49656E69};  // "GenuineIntel"
    case 1:
        // EBX: the APIC ID, one logical processor, and no CLFLUSH line
        // size, as there is no CLFLUSH.
        return {kSignature, (cpu & 0xFF) << 24 | 1u << 16, model_features_ecx(),
                model_features_edx()};
    case 2:
        return {0x7D2C3001, 0, 0, 0};  // L1i 32K, L1d 32K, L2 2M
    case 3:
        return {0, 0, 0, 0};
    case 4:
        return cache_leaf(sub);
    case 0x80000000:
        return {0x80000008, 0, 0, 0};
    case 0x80000001:
        return {0, 0, 0, model_ext_features_edx()};
    case 0x80000002:
    case 0x80000003:
    case 0x80000004: {
        unsigned b = (leaf - 0x80000002) * 4;
        return {brand_word(b), brand_word(b + 1), brand_word(b + 2), brand_word(b + 3)};
    }
    case 0x80000006:
        return {0, 0, 2048u << 16 | 6u << 12 | 64, 0};
    case 0x80000007:
        return {0, 0, 0, kInvariantTsc};
    case 0x80000008:
        return {0x2024, 0, 0, 0};  // 36 physical, 32 linear address bits
    default:
        return {0, 0, 0, 0};
    }
}

cpu_state &cpu_state_of(unsigned cpu)
{
    // Every fast-path instruction comes here: after the first call the
    // initialisation costs one test.
    static const bool reset = [] {
        for (unsigned i = 0; i < kMaxHostCpus; i++)
            reset_cpu_state(i);
        return true;
    }();
    (void)reset;
    return g_cpus[cpu < kMaxHostCpus ? cpu : 0];
}

unsigned cpu_index(const cpu_state &s)
{
    return static_cast<unsigned>(&s - g_cpus);
}

void reset_cpu_state(unsigned cpu)
{
    cpu_state &s = g_cpus[cpu];
    s.cr0 = kPowerOnCr0;
    s.cr2 = 0;
    s.cr3 = kHostCr3;
    s.cr4 = kPowerOnCr4;
    memset(s.dr, 0, sizeof s.dr);
    s.dr[6] = kDr6Fixed;
    s.dr[7] = kDr7Fixed;
    s.efer = (model_ext_features_edx() & kNxEdx) ? kEferNxe : 0;
    s.sysenter_cs = s.sysenter_esp = s.sysenter_eip = 0;
    s.debugctl = 0;
    s.misc_enable = 1 | 1u << 11 | 1u << 12;  // fast strings; no BTS, no PEBS
    s.feature_control = kFeatureControlLocked | kFeatureControlVmxOutsideSmx;
    s.vmx_on = false;
    s.vmxon_ptr = 0;
    s.current_vmcs = kNoVmcs;
    __atomic_store_n(&s.current_region, nullptr, __ATOMIC_RELEASE);
}

namespace {

// One table of zeros is the host's GDT and IDT: the core finds null
// descriptors wherever it looks (base 0 for the host's TR, and for its FS,
// whose real base lies in the LDT), and no gate, as it takes no interrupt
// through a table.
const uint64_t g_null_descriptors[8192] = {};

uint32_t null_table()
{
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(g_null_descriptors));
}

}  // namespace

pseudo_descriptor model_gdtr()
{
    return {sizeof g_null_descriptors - 1, null_table()};
}

pseudo_descriptor model_idtr()
{
    return {256 * 8 - 1, null_table()};
}

uint16_t model_tr()
{
    return 0x40;  // any selector but 0 passes the host-state checks
}

bool capability_msr(uint32_t index, uint64_t *value)
{
    // Pin-based: external-interrupt and NMI exiting, virtual NMIs.
    constexpr uint64_t pin = 0x16 | uint64_t(0x3F) << 32;
    // Primary: the must-be-one bits, plus interrupt window, TSC offsetting,
    // HLT/INVLPG/MWAIT/RDTSC... as the core asks for them, NMI window, MSR
    // bitmaps and the secondary controls.
    constexpr uint32_t proc_low = 0x0401E172;
    constexpr uint32_t proc_high = proc_low | 0x22818688 | 1u << 2 | 1u << 22 | 1u << 28 |
                                   1u << 31;
    switch (index) {
    case MSR_IA32_VMX_BASIC:
        // Revision, 4 KB regions, write-back, INS/OUTS information.
        *value = kVmcsRevisionId | uint64_t(0x1000) << 32 | uint64_t(6) << 50 | 1ull << 54;
        return true;
    case MSR_IA32_VMX_PINBASED_CTLS: *value = pin; return true;
    case MSR_IA32_VMX_PROCBASED_CTLS: *value = proc_low | uint64_t(proc_high) << 32; return true;
    case MSR_IA32_VMX_EXIT_CTLS: *value = 0x00036DFF | uint64_t(0x00036DFF) << 32; return true;
    case MSR_IA32_VMX_ENTRY_CTLS: *value = 0x000011FF | uint64_t(0x000011FF) << 32; return true;
    case MSR_IA32_VMX_MISC: *value = 4u << 16; return true;  // 4 CR3 targets, 512 MSRs
    case MSR_IA32_VMX_CR0_FIXED0: *value = kCr0Pg | kCr0Ne | kCr0Pe; return true;
    case MSR_IA32_VMX_CR0_FIXED1: *value = 0xFFFFFFFF; return true;
    case MSR_IA32_VMX_CR4_FIXED0: *value = kCr4Vmxe; return true;
    case MSR_IA32_VMX_CR4_FIXED1: *value = kCr4Allowed; return true;
    case MSR_IA32_VMX_VMCS_ENUM: *value = 0x2C; return true;
    case MSR_IA32_VMX_PROCBASED_CTLS2: *value = uint64_t(0x20) << 32; return true;  // VPID
    case MSR_IA32_VMX_EPT_VPID_CAP:
        // INVVPID with the individual-address, single-context and all-context
        // types; no EPT.
        *value = 1ull << 32 | 1ull << 40 | 1ull << 41 | 1ull << 42 | 1ull << 43;
        return true;
    default:
        return false;
    }
}

fault model_rdmsr(cpu_state &s, uint32_t index, uint64_t *value)
{
    if (capability_msr(index, value))
        return fault::none;
    switch (index) {
    case MSR_IA32_TIME_STAMP_COUNTER: *value = __rdtsc(); break;
    // The microcode revision, in the high half: none was ever loaded.
    case MSR_IA32_BIOS_SIGN_ID: *value = 0; break;
    case MSR_IA32_FEATURE_CONTROL: *value = s.feature_control; break;
    case MSR_IA32_SYSENTER_CS: *value = s.sysenter_cs; break;
    case MSR_IA32_SYSENTER_ESP: *value = s.sysenter_esp; break;
    case MSR_IA32_SYSENTER_EIP: *value = s.sysenter_eip; break;
    case MSR_IA32_MISC_ENABLE: *value = s.misc_enable; break;
    case MSR_IA32_DEBUGCTL: *value = s.debugctl; break;
    case MSR_EFER: *value = s.efer; break;
    default: return fault::gp;
    }
    return fault::none;
}

fault model_wrmsr(cpu_state &s, uint32_t index, uint64_t value)
{
    switch (index) {
    case MSR_IA32_FEATURE_CONTROL:
        if ((s.feature_control & kFeatureControlLocked) || (value & ~7ull))
            return fault::gp;
        // No SMX here: VMX inside SMX cannot be enabled.
        if (value & 2)
            return fault::gp;
        s.feature_control = value;
        return fault::none;
    // Software clears the revision before CPUID leaf 1 makes the processor
    // report it; there is no microcode to update.
    case MSR_IA32_BIOS_SIGN_ID: return fault::none;
    case MSR_IA32_SYSENTER_CS: s.sysenter_cs = value & 0xFFFFFFFF; return fault::none;
    case MSR_IA32_SYSENTER_ESP: s.sysenter_esp = value & 0xFFFFFFFF; return fault::none;
    case MSR_IA32_SYSENTER_EIP: s.sysenter_eip = value & 0xFFFFFFFF; return fault::none;
    case MSR_IA32_MISC_ENABLE: s.misc_enable = value; return fault::none;
    case MSR_IA32_DEBUGCTL:
        if (value & ~0x3ull)  // LBR and BTF only
            return fault::gp;
        s.debugctl = value;
        return fault::none;
    case MSR_EFER: {
        uint64_t writable = kEferSce | ((model_ext_features_edx() & kNxEdx) ? kEferNxe : 0);
        if (value & ~(writable | kEferLma))
            return fault::gp;  // no long mode here
        s.efer = (s.efer & kEferLma) | (value & writable);
        return fault::none;
    }
    default:
        // Capability MSRs are read-only; the rest do not exist.
        return fault::gp;
    }
}

fault model_read_cr(const cpu_state &s, unsigned cr, uint32_t *value)
{
    switch (cr) {
    case 0: *value = s.cr0; return fault::none;
    case 2: *value = s.cr2; return fault::none;
    case 3: *value = s.cr3; return fault::none;
    case 4: *value = s.cr4; return fault::none;
    default: return fault::ud;
    }
}

fault model_write_cr(cpu_state &s, unsigned cr, uint32_t value)
{
    switch (cr) {
    case 0:
        if ((value & kCr0Pg) && !(value & kCr0Pe))
            return fault::gp;
        if ((value & kCr0Nw) && !(value & kCr0Cd))
            return fault::gp;
        // In VMX operation the fixed-1 bits stay set.
        if (s.vmx_on && (value & (kCr0Pg | kCr0Ne | kCr0Pe)) != (kCr0Pg | kCr0Ne | kCr0Pe))
            return fault::gp;
        s.cr0 = value | kCr0Et;
        return fault::none;
    case 2: s.cr2 = value; return fault::none;
    case 3: s.cr3 = value; return fault::none;  // no host TLB to flush
    case 4:
        if (value & ~kCr4Allowed)
            return fault::gp;
        if (s.vmx_on && !(value & kCr4Vmxe))
            return fault::gp;
        s.cr4 = value;
        return fault::none;
    default:
        return fault::ud;
    }
}

fault model_read_dr(const cpu_state &s, unsigned dr, uint32_t *value)
{
    if (fault f = debug_register(s, &dr); f != fault::none)
        return f;
    *value = s.dr[dr];
    return fault::none;
}

fault model_write_dr(cpu_state &s, unsigned dr, uint32_t value)
{
    if (fault f = debug_register(s, &dr); f != fault::none)
        return f;
    if (dr == 6)
        value = (value & 0x0000E00F) | kDr6Fixed;
    else if (dr == 7)
        value = (value & ~0xD800u) | kDr7Fixed;  // bits 11, 12, 14, 15 read 0
    s.dr[dr] = value;
    return fault::none;
}

}  // namespace platform::cpu
