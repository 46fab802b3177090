/*
 * Answers the core's processor instructions from a software model and records what was executed.
 * CPUID looks at the test's overrides before the model, while control registers and MSRs go to the
 * model CPU of the calling thread, under that CPU's lock. An access the model refuses aborts the
 * program, so register writes enter the record only when they succeeded. Registers are kept per
 * CPU, but overrides and records are shared by all of them.
 */
#include "tests/support/fake_processor.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/arch/processor.h"
#include "core/hvm/hvm.h"
#include "core/hvm/vmx.h"
#include "platform/cpu/host_cpu.h"

extern "C" unsigned int zalt_fake_host_cpu(void);

namespace fake_processor {

namespace {

state the_cpu;

// The remainder keeps the index in range; host CPU numbers that differ by kMaxHostCpus share one
// set of registers.
unsigned model_cpu()
{
    return zalt_fake_host_cpu() % platform::cpu::kMaxHostCpus;
}

// A fault the core does not expect of the processor: on the real one it
// would be a fault in core code.
[[noreturn]] void faulted(const char *what, uint32_t index)
{
    std::fprintf(stderr, "host processor: %s %#x faults on the processor model\n", what, index);
    std::abort();
}

// The CPU is looked up once, before locking, so the destructor unlocks the same one.
struct locked {
    platform::cpu::cpu_state &s = registers();
    locked() { pthread_mutex_lock(&s.lock); }
    ~locked() { pthread_mutex_unlock(&s.lock); }
};

}  // namespace

state &cpu()
{
    return the_cpu;
}

platform::cpu::cpu_state &registers()
{
    return platform::cpu::cpu_state_of(model_cpu());
}

void clear_cpuid()
{
    the_cpu.cpuid.clear();
    the_cpu.model_leaves = false;
}

void set_cpuid(uint32_t leaf, regs r, int64_t subleaf)
{
    the_cpu.cpuid[{leaf, subleaf}] = r;
}

// Each leaf carries 16 characters in the order eax, ebx, ecx, edx, so 0x80000003 holds characters
// 16 to 31. Shorter brands are padded with zeros, and longer ones are cut at 48 without a
// terminator.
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
    the_cpu = state{};
    for (unsigned n = 0; n < platform::cpu::kMaxHostCpus; n++)
        platform::cpu::reset_cpu_state(n);
}

}  // namespace fake_processor

using fake_processor::the_cpu;

namespace vyr {

// An override for the exact sub-leaf wins over one stored under -1. The key is 64 bits wide, so
// sub-leaf 0xFFFFFFFF stays distinct from -1.
cpuid_regs cpuid_count(u32 leaf, u32 subleaf)
{
    auto &c = the_cpu;
    auto it = c.cpuid.find({leaf, subleaf});
    if (it == c.cpuid.end())
        it = c.cpuid.find({leaf, -1});
    if (it != c.cpuid.end())
        return {it->second.eax, it->second.ebx, it->second.ecx, it->second.edx};
    if (!c.model_leaves)
        return {0, 0, 0, 0};
    platform::cpu::cpuid_regs r = platform::cpu::model_cpuid(fake_processor::model_cpu(), leaf, subleaf);
    return {r.eax, r.ebx, r.ecx, r.edx};
}

// Only the ID and AC flags can be made to look fixed, which is how a test describes a processor
// without CPUID or without AC.
bool flag_is_changeable_p(unsigned long flag)
{
    if (flag == X86_EFLAGS_ID)
        return the_cpu.cpuid_present;
    if (flag == X86_EFLAGS_AC)
        return the_cpu.ac_flag;
    return true;
}

namespace {

unsigned long read_cr(unsigned cr)
{
    fake_processor::locked l;
    uint32_t v = 0;
    if (platform::cpu::model_read_cr(l.s, cr, &v) != platform::cpu::fault::none)
        fake_processor::faulted("MOV from CR", cr);
    return v;
}

void write_cr(unsigned cr, unsigned long v)
{
    fake_processor::locked l;
    if (platform::cpu::model_write_cr(l.s, cr, uint32_t(v)) != platform::cpu::fault::none)
        fake_processor::faulted("MOV to CR", cr);
}

}  // namespace

unsigned long read_cr0()
{
    return read_cr(0);
}

unsigned long read_cr3()
{
    return read_cr(3);
}

void load_cr3(unsigned long v)
{
    write_cr(3, v);
    the_cpu.cr3_loads++;
}

unsigned long read_cr4()
{
    return read_cr(4);
}

void write_cr4(unsigned long v)
{
    write_cr(4, v);
    the_cpu.cr4_writes.push_back(v);
}

// Nothing is flushed, as the model's registers are not involved; the address is only noted, as in
// clflush().
void invlpg(const void *va)
{
    the_cpu.invlpgs.push_back(va);
}

void wbinvd()
{
    the_cpu.wbinvds++;
}

void clflush(const void *va)
{
    the_cpu.clflushes.push_back(va);
}

u64 rdmsr(u32 msr)
{
    fake_processor::locked l;
    uint64_t v = 0;
    if (platform::cpu::model_rdmsr(l.s, msr, &v) != platform::cpu::fault::none)
        fake_processor::faulted("RDMSR", msr);
    return v;
}

void wrmsr(u32 msr, u64 value)
{
    {
        // The inner block releases the CPU's lock before the write is recorded.
        fake_processor::locked l;
        if (platform::cpu::model_wrmsr(l.s, msr, value) != platform::cpu::fault::none)
            fake_processor::faulted("WRMSR", msr);
    }
    the_cpu.msr_writes.push_back({msr, value});
}

// VMX enablement ends the identification of an Intel CPU; host builds of
// the core have no VMX, and a test that counts the calls defines its own.
__attribute__((weak)) void start_vmx() {}

// HVM enablement state, which host builds never enable: no HAP, no local
// APIC page mapping.
__attribute__((weak)) bool hvm_enabled;
// While hvm_enabled is false, hvm_domain_initialise() and its siblings do not call through this
// table; hvm_guest_x86_mode() tests its pointer instead.
__attribute__((weak)) hvm_function_table hvm_funcs;
__attribute__((weak)) u32 hvm_vlapic_mapfail;
}  // namespace vyr
