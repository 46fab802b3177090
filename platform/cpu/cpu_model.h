// The processor model: what the core sees of each host CPU, and through the
// core's and the device model's CPUID policies what its guests see. An Intel
// processor with VMX whose other features are those the guest execution
// carries out, the same on every host, with its control, debug and
// model-specific registers kept per virtual CPU.
#pragma once

#include <pthread.h>
#include <stdint.h>

namespace platform::cpu {

// The fault an emulated instruction raises instead of completing.
enum class fault : uint8_t { none, ud, gp };

struct cpuid_regs {
    uint32_t eax, ebx, ecx, edx;
};

// Bits of the model.
constexpr uint32_t kCr0Pe = 1u << 0, kCr0Em = 1u << 2, kCr0Ts = 1u << 3, kCr0Et = 1u << 4,
                   kCr0Ne = 1u << 5, kCr0Wp = 1u << 16, kCr0Nw = 1u << 29, kCr0Cd = 1u << 30, kCr0Pg = 1u << 31;
constexpr uint32_t kCr4De = 1u << 3, kCr4Pae = 1u << 5, kCr4Pge = 1u << 7,
                   kCr4Vmxe = 1u << 13;
constexpr uint32_t kCr4Allowed = 0x27FF;  // VME..OSXMMEXCPT and VMXE
constexpr uint32_t kVmcsRevisionId = 0x0000000D;

// The capability MSRs.
constexpr uint32_t MSR_IA32_FEATURE_CONTROL = 0x3A;
constexpr uint32_t MSR_IA32_VMX_BASIC = 0x480;
constexpr uint32_t MSR_IA32_VMX_PINBASED_CTLS = 0x481;
constexpr uint32_t MSR_IA32_VMX_PROCBASED_CTLS = 0x482;
constexpr uint32_t MSR_IA32_VMX_EXIT_CTLS = 0x483;
constexpr uint32_t MSR_IA32_VMX_ENTRY_CTLS = 0x484;
constexpr uint32_t MSR_IA32_VMX_MISC = 0x485;
constexpr uint32_t MSR_IA32_VMX_CR0_FIXED0 = 0x486;
constexpr uint32_t MSR_IA32_VMX_CR0_FIXED1 = 0x487;
constexpr uint32_t MSR_IA32_VMX_CR4_FIXED0 = 0x488;
constexpr uint32_t MSR_IA32_VMX_CR4_FIXED1 = 0x489;
constexpr uint32_t MSR_IA32_VMX_VMCS_ENUM = 0x48A;
constexpr uint32_t MSR_IA32_VMX_PROCBASED_CTLS2 = 0x48B;
constexpr uint32_t MSR_IA32_VMX_EPT_VPID_CAP = 0x48C;
constexpr uint32_t MSR_IA32_TIME_STAMP_COUNTER = 0x10;
constexpr uint32_t MSR_IA32_BIOS_SIGN_ID = 0x8B;
constexpr uint32_t MSR_IA32_SYSENTER_CS = 0x174;
constexpr uint32_t MSR_IA32_SYSENTER_ESP = 0x175;
constexpr uint32_t MSR_IA32_SYSENTER_EIP = 0x176;
constexpr uint32_t MSR_IA32_MISC_ENABLE = 0x1A0;
constexpr uint32_t MSR_IA32_DEBUGCTL = 0x1D9;
constexpr uint32_t MSR_EFER = 0xC0000080;

constexpr uint64_t kFeatureControlLocked = 1, kFeatureControlVmxOutsideSmx = 4;
constexpr uint64_t kEferSce = 1, kEferLme = 1u << 8, kEferLma = 1u << 10, kEferNxe = 1u << 11;

struct vmcs_region;

// One virtual CPU's registers. Each trapped instruction runs under `lock`,
// so an instruction is atomic with respect to other threads on that CPU;
// VMREAD and VMWRITE of the current VMCS alone go without it (vmx.h).
struct cpu_state {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    uint32_t cr0, cr2, cr3, cr4;
    uint32_t dr[8];
    uint64_t efer, sysenter_cs, sysenter_esp, sysenter_eip;
    uint64_t debugctl, misc_enable, feature_control;
    // VMX operation.
    bool vmx_on;
    uint64_t vmxon_ptr;
    uint64_t current_vmcs;  // kNoVmcs when none
    // Its region while in VMX operation, else null, found in the machine
    // memory of region_epoch (machine_memory.h); set under the lock, read
    // without it.
    vmcs_region *current_region;
    uint32_t region_epoch;
};

constexpr uint64_t kNoVmcs = ~0ull;

// CPU n's registers (n below kMaxHostCpus).
cpu_state &cpu_state_of(unsigned cpu);
// n, for cpu_state_of(n).
unsigned cpu_index(const cpu_state &s);

// Puts CPU n back to its power-on state (the host as the core finds it).
void reset_cpu_state(unsigned cpu);

// CPUID as CPU n answers it.
cpuid_regs model_cpuid(unsigned cpu, uint32_t leaf, uint32_t subleaf);

// The host's descriptor-table registers as SGDT and SIDT store them, and its
// task register: the same on every CPU.
struct pseudo_descriptor {
    uint16_t limit;
    uint32_t base;
} __attribute__((packed));
static_assert(sizeof(pseudo_descriptor) == 6);

pseudo_descriptor model_gdtr();
pseudo_descriptor model_idtr();
uint16_t model_tr();

// Leaf 1 ECX and EDX, and 0x80000001 EDX, as the model reports them.
uint32_t model_features_ecx();
uint32_t model_features_edx();
uint32_t model_ext_features_edx();

// RDMSR/WRMSR on a CPU's state: fault::gp for an MSR this processor does not
// have or a value it refuses. The caller holds s.lock.
fault model_rdmsr(cpu_state &s, uint32_t index, uint64_t *value);
fault model_wrmsr(cpu_state &s, uint32_t index, uint64_t value);

// The value of a capability MSR (those are the same on every CPU), or false.
bool capability_msr(uint32_t index, uint64_t *value);

// MOV to/from CR0, CR2, CR3, CR4 and CLTS.
fault model_read_cr(const cpu_state &s, unsigned cr, uint32_t *value);
fault model_write_cr(cpu_state &s, unsigned cr, uint32_t value);

// MOV to/from DR0-DR7 (DR4/DR5 alias DR6/DR7 unless CR4.DE).
fault model_read_dr(const cpu_state &s, unsigned dr, uint32_t *value);
fault model_write_dr(cpu_state &s, unsigned dr, uint32_t value);

}  // namespace platform::cpu
