// Every trapped instruction form, executed on a virtual CPU: registers,
// flags, faults through the exception table, and the model state after.
#include <string.h>
#include <sys/mman.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/cpu/cpu_model.h"
#include "platform/cpu/cpu_test_support.h"
#include "platform/cpu/host_cpu.h"
#include "platform/cpu/interrupts.h"
#include "platform/cpu/processor.h"
#include "platform/cpu/vmcs.h"
#include "platform/cpu/vmx.h"
#include "tests/support/stack_overflow.h"

namespace pc = platform::cpu;
using namespace cpu_test;

namespace {

// Stand-ins in a case's input registers.
constexpr uint32_t OP = 0xA0A0A0A0;   // address of the 16-byte memory operand
// place() swaps this value for the address of env::mem just before a case runs. The table is built
// once, while each test allocates a new env, so the real address cannot stand in the table itself.
constexpr uint32_t MEM = 0xB0B0B0B0;  // address of a 64-byte scratch buffer
constexpr uint32_t BAD = 0xC0C0C0C0;  // an address with no memory behind it
constexpr uint32_t EDGE = 0xD0D0D0D0; // 4 readable bytes, then no memory

// Each level includes the ones before it: plain is the reset state, vmxe adds CR4.VMXE, root adds
// a completed VMXON, and current adds a current VMCS. prepare() climbs this ladder and stops at
// the requested step.
enum class level { plain, vmxe, root, current };
// succeed, fail_invalid and fail_valid are judged by CF and ZF after the run. none and faults
// check no flags, so a faulting case has to ask for kFaultMarker in EAX through its check_mask.
enum class status { none, succeed, fail_invalid, fail_valid, faults };

// The bit number of each mask is the index of that register in the got and want arrays of
// EveryInstructionForm: rEDX = 8 is bit 3, and got[3] is EDX. Reordering one side means reordering
// the other.
enum : uint32_t { rEAX = 1, rEBX = 2, rECX = 4, rEDX = 8, rESI = 16, rEDI = 32, rEBP = 64 };

// A readable page followed by an inaccessible one.
struct guarded_pages {
    // The two pages come from a single mapping, which keeps them adjacent. This initializer runs
    // before the constructor's body, so base is set by the time mprotect uses it.
    uint8_t *base = static_cast<uint8_t *>(
        mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    guarded_pages() { mprotect(base + 4096, 4096, PROT_NONE); }
    ~guarded_pages() { munmap(base, 8192); }
    // Eight bytes into the inaccessible page, so even the first byte of an operand placed here
    // faults.
    uint32_t bad() const { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(base)) + 4096 + 8; }
    // Offset 4092 leaves bytes 4092 to 4095 readable. An 8-byte VMCS pointer or a 16-byte INVVPID
    // descriptor starting here begins in valid memory and runs into the inaccessible page.
    uint32_t edge() const { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(base)) + 4092; }
};

// Everything a test's instructions can touch in memory. The fixture makes a new one for each test,
// and prepare() puts the pages and the scratch buffer back between the cases of one test.
struct env {
    machine m;
    guarded_pages guard;
    // Machine addresses of pages 1 and 2, set by prepare(). The table writes them as the literals
    // 0x1000 and 0x2000, so the page numbers used in prepare() and those literals have to agree.
    uint64_t vmxon = 0, vmcs = 0;
    alignas(16) uint64_t operand[2] = {};
    alignas(16) uint8_t mem[64] = {};
};
// Global because the before and after hooks are plain function pointers: their lambdas can capture
// nothing and reach the test's memory only through this.
env *E;

pc::cpu_state &S() { return pc::cpu_state_of(kCpu); }
// Host view of page 2, the region that prepare() makes current at level::current. It stays
// reachable after an instruction has cleared the current-VMCS pointer.
pc::vmcs_region *V() { return static_cast<pc::vmcs_region *>(E->m.page(2)); }

// One row of the table. Rows are filled by position, so a new field belongs at the end with a
// default; inserted earlier, it would shift the values of the existing rows.
struct trap_case {
    const char *name;
    level setup;
    std::vector<uint8_t> bytes;
    cpu_test_regs in;
    // The 16-byte memory operand as two quadwords. VMX pointer operands use the first; an INVVPID
    // descriptor uses both, with the VPID in the low bits of the first.
    uint64_t operand0 = 0, operand1 = 0;
    // Registers to compare with out, as a mask of the r... bits. At 0 no register is compared and
    // the row rests on its status and its after hook.
    uint32_t check_mask = 0;
    cpu_test_regs out{};
    status st = status::none;
    // Expected VM-instruction error number, compared only when st is fail_valid.
    uint32_t vm_error = 0;
    bool (*after)() = nullptr;
    // Runs after prepare() and after the operands are stored, so it can fill E->mem or VMCS fields
    // without having them wiped.
    void (*before)() = nullptr;
};

// Rebuilds the CPU state and both VMX regions from scratch, so that no case depends on what ran
// before it.
void prepare(level l)
{
    pc::reset_cpu_state(kCpu);
    E->vmxon = E->m.vmcs_page(1);
    // A region left from an earlier case would carry its field values and launch state along.
    // "unwritten fields read 0" and "vmresume of a clear VMCS" both need a fresh one.
    E->vmcs = E->m.vmcs_page(2);
    memset(E->mem, 0, sizeof E->mem);
    if (l == level::plain)
        return;
    // VMXON is undefined while CR4.VMXE is clear, so this has to come before the vmx_vmxon call
    // below.
    S().cr4 |= pc::kCr4Vmxe;
    if (l == level::vmxe)
        return;
    // Setup calls the model directly rather than executing a trapped VMXON, so a broken trap path
    // shows up in the rows that test it and not in the setup of the others.
    ASSERT_EQ(pc::vmx_vmxon(S(), E->vmxon).what, pc::vmx_outcome::succeed);
    if (l == level::root)
        return;
    ASSERT_EQ(pc::vmx_vmptrld(S(), kCpu, E->vmcs).what, pc::vmx_outcome::succeed);
}

uint32_t place(uint32_t v)
{
    if (v == OP)
        return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(E->operand));
    if (v == MEM)
        return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(E->mem));
    if (v == BAD)
        return E->guard.bad();
    if (v == EDGE)
        return E->guard.edge();
    return v;
}

// Reads four bytes of the scratch buffer at a byte offset; memcpy keeps this valid for any offset
// and avoids aliasing the byte array as uint32_t.
uint32_t mem32(unsigned off)
{
    uint32_t v;
    memcpy(&v, E->mem + off, 4);
    return v;
}

// kStatus is the six arithmetic status flags: CF 0x1, PF 0x4, AF 0x10, ZF 0x40, SF 0x80 and OF
// 0x800 add up to 0x8D5.
constexpr uint32_t kCf = 1, kZf = 0x40, kStatus = 0x8D5;

// Registers are listed as EAX, EBX, ECX, EDX, ESI, EDI, EBP, EFLAGS; the final 2 is the EFLAGS bit
// that always reads as one. A row may hold several instructions. In the 64-bit VMWRITE row, 0x40
// and 0x41 increment EAX and ECX between two writes, so the high half goes to encoding TSC_OFFSET
// + 1 with the value 0x11111112, giving 0x1111111211111111.
const std::vector<trap_case> &cases()
{
    using B = std::vector<uint8_t>;
    const uint32_t vmcs_field_cr0 = pc::GUEST_CR0;
    // The address in the SIB row works out as EBX + ESI * 4 + 0x10. With EBX at the scratch buffer
    // and ESI = 2 that is offset 8 + 0x10 = 0x18, the offset its after hook reads. Rows using
    // operand 0x3000 name a page that prepare() never turns into a VMCS, hence the wrong revision.
    static const std::vector<trap_case> t = {
        // MSRs.
        {"rdmsr VMX_BASIC", level::plain, B{0x0F, 0x32}, {0, 0, 0x480, 0, 0, 0, 0, 2}, 0, 0,
         rEAX | rEDX, {pc::kVmcsRevisionId, 0, 0, 0x00581000}},
        {"rdmsr feature control locked with VMX", level::plain, B{0x0F, 0x32},
         {0, 0, 0x3A, 0, 0, 0, 0, 2}, 0, 0, rEAX | rEDX, {5, 0, 0, 0}},
        {"rdmsr microcode revision", level::plain, B{0x0F, 0x32},
         {0xFFFFFFFF, 0, 0x8B, 0xFFFFFFFF, 0, 0, 0, 2}, 0, 0, rEAX | rEDX, {0, 0, 0, 0}},
        {"rdmsr unknown MSR faults", level::plain, B{0x0F, 0x32},
         {0, 0, 0x12345, 0, 0, 0, 0, 2}, 0, 0, rEAX, {kFaultMarker}, status::faults},
        {"wrmsr SYSENTER_EIP", level::plain, B{0x0F, 0x30},
         {0xC0DE0000, 0, 0x176, 0, 0, 0, 0, 2}, 0, 0, rEAX, {0xC0DE0000}, status::none, 0,
         [] { return S().sysenter_eip == 0xC0DE0000; }},
        {"wrmsr EFER.SCE", level::plain, B{0x0F, 0x30}, {0x801, 0, 0xC0000080, 0, 0, 0, 0, 2},
         0, 0, 0, {}, status::none, 0, [] { return (S().efer & 1) == 1; }},
        {"wrmsr EFER.LME faults", level::plain, B{0x0F, 0x30},
         {0x100, 0, 0xC0000080, 0, 0, 0, 0, 2}, 0, 0, rEAX, {kFaultMarker}, status::faults},
        {"wrmsr capability MSR faults", level::plain, B{0x0F, 0x30},
         {0, 0, 0x481, 0, 0, 0, 0, 2}, 0, 0, rEAX, {kFaultMarker}, status::faults},
        {"wrmsr locked feature control faults", level::plain, B{0x0F, 0x30},
         {5, 0, 0x3A, 0, 0, 0, 0, 2}, 0, 0, rEAX, {kFaultMarker}, status::faults},
        // Control registers.
        {"mov eax, cr4", level::plain, B{0x0F, 0x20, 0xE0}, {0, 0, 0, 0, 0, 0, 0, 2}, 0, 0,
         rEAX, {0x6F0}},
        {"mov cr4, eax sets VMXE", level::plain, B{0x0F, 0x22, 0xE0},
         {0x26F0, 0, 0, 0, 0, 0, 0, 2}, 0, 0, 0, {}, status::none, 0,
         [] { return S().cr4 == 0x26F0; }},
        {"mov cr4, eax with a reserved bit faults", level::plain, B{0x0F, 0x22, 0xE0},
         {0x46F0, 0, 0, 0, 0, 0, 0, 2}, 0, 0, rEAX, {kFaultMarker}, status::faults},
        {"mov cr4 clearing VMXE in VMX operation faults", level::root, B{0x0F, 0x22, 0xE0},
         {0x6F0, 0, 0, 0, 0, 0, 0, 2}, 0, 0, rEAX, {kFaultMarker}, status::faults},
        {"mov eax, cr0", level::plain, B{0x0F, 0x20, 0xC0}, {0, 0, 0, 0, 0, 0, 0, 2}, 0, 0,
         rEAX, {0x80010033}},
        {"mov ecx, cr3 then mov cr3, ecx", level::plain, B{0x0F, 0x20, 0xD9, 0x0F, 0x22, 0xD9},
         {0, 0, 0, 0, 0, 0, 0, 2}, 0, 0, rECX, {0, 0, 0x00039000}},
        {"mov cr2, edx and mov ebx, cr2", level::plain, B{0x0F, 0x22, 0xD2, 0x0F, 0x20, 0xD3},
         {0, 0, 0, 0xBADF00D, 0, 0, 0, 2}, 0, 0, rEBX, {0, 0xBADF00D}},
        {"mov eax, cr5 is undefined", level::plain, B{0x0F, 0x20, 0xE8},
         {0, 0, 0, 0, 0, 0, 0, 2}, 0, 0, rEAX, {kFaultMarker}, status::faults},
        {"clts", level::plain, B{0x0F, 0x06}, {0, 0, 0, 0, 0, 0, 0, 2}, 0, 0, 0, {},
         status::none, 0, [] { return (S().cr0 & pc::kCr0Ts) == 0; }},
        // Debug registers.
        {"mov dr0, eax", level::plain, B{0x0F, 0x23, 0xC0}, {0x1234, 0, 0, 0, 0, 0, 0, 2}, 0,
         0, 0, {}, status::none, 0, [] { return S().dr[0] == 0x1234; }},
        {"mov ebx, dr7", level::plain, B{0x0F, 0x21, 0xFB}, {0, 0, 0, 0, 0, 0, 0, 2}, 0, 0,
         rEBX, {0, 0x400}},
        {"mov eax, dr4 reads DR6", level::plain, B{0x0F, 0x21, 0xE0}, {0, 0, 0, 0, 0, 0, 0, 2},
         0, 0, rEAX, {0xFFFF0FF0}},
        // TLB, caches, interrupt flag.
        {"invlpg [eax]", level::plain, B{0x0F, 0x01, 0x38}, {MEM, 0, 0, 0, 0, 0, 0, 2}, 0, 0,
         rEBX, {0, 0}},
        {"wbinvd", level::plain, B{0x0F, 0x09}, {7, 0, 0, 0, 0, 0, 0, 2}, 0, 0, rEAX, {7}},
        {"cli", level::plain, B{0xFA}, {0, 0, 0, 0, 0, 0, 0, 2}, 0, 0, 0, {}, status::none, 0,
         [] { return !pc::interrupts_enabled(kCpu); }},
        {"sti", level::plain, B{0xFB}, {0, 0, 0, 0, 0, 0, 0, 2}, 0, 0, 0, {}, status::none, 0,
         [] { return pc::interrupts_enabled(kCpu); }},
        // VMXON.
        {"vmxon without CR4.VMXE is undefined", level::plain, B{0xF3, 0x0F, 0xC7, 0x30},
         {OP, 0, 0, 0, 0, 0, 0, 2}, 0x1000, 0, rEAX, {kFaultMarker}, status::faults},
        {"vmxon", level::vmxe, B{0xF3, 0x0F, 0xC7, 0x30}, {OP, 0, 0, 0, 0, 0, 0, 2 | kStatus},
         0x1000, 0, 0, {}, status::succeed, 0,
         [] { return S().vmx_on && S().vmxon_ptr == 0x1000; }},
        {"vmxon with a wrong revision fails invalid", level::vmxe, B{0xF3, 0x0F, 0xC7, 0x30},
         {OP, 0, 0, 0, 0, 0, 0, 2}, 0x3000, 0, 0, {}, status::fail_invalid, 0,
         [] { return !S().vmx_on; }},
        {"vmxon of an unaligned region fails invalid", level::vmxe,
         B{0xF3, 0x0F, 0xC7, 0x30}, {OP, 0, 0, 0, 0, 0, 0, 2}, 0x1008, 0, 0, {},
         status::fail_invalid},
        {"vmxon in VMX root fails", level::current, B{0xF3, 0x0F, 0xC7, 0x30},
         {OP, 0, 0, 0, 0, 0, 0, 2}, 0x1000, 0, 0, {}, status::fail_valid, 15},
        // VMCS pointers.
        {"vmclear", level::root, B{0x66, 0x0F, 0xC7, 0x30}, {OP, 0, 0, 0, 0, 0, 0, 2}, 0x2000,
         0, 0, {}, status::succeed, 0, [] { return V()->launch_state == pc::kLaunchClear; }},
        {"vmclear of the current VMCS leaves none current", level::current,
         B{0x66, 0x0F, 0xC7, 0x30}, {OP, 0, 0, 0, 0, 0, 0, 2}, 0x2000, 0, 0, {},
         status::succeed, 0, [] { return S().current_vmcs == pc::kNoVmcs; }},
        {"vmclear of the VMXON region", level::current, B{0x66, 0x0F, 0xC7, 0x30},
         {OP, 0, 0, 0, 0, 0, 0, 2}, 0x1000, 0, 0, {}, status::fail_valid, 3},
        {"vmclear of unbacked memory", level::current, B{0x66, 0x0F, 0xC7, 0x30},
         {OP, 0, 0, 0, 0, 0, 0, 2}, 0x0, 0, 0, {}, status::fail_valid, 2},
        {"vmclear without VMX operation is undefined", level::vmxe, B{0x66, 0x0F, 0xC7, 0x30},
         {OP, 0, 0, 0, 0, 0, 0, 2}, 0x2000, 0, rEAX, {kFaultMarker}, status::faults},
        {"vmptrld", level::root, B{0x0F, 0xC7, 0x30}, {OP, 0, 0, 0, 0, 0, 0, 2}, 0x2000, 0, 0,
         {}, status::succeed, 0, [] { return S().current_vmcs == 0x2000; }},
        {"vmptrld of a wrong revision", level::current, B{0x0F, 0xC7, 0x30},
         {OP, 0, 0, 0, 0, 0, 0, 2}, 0x3000, 0, 0, {}, status::fail_valid, 11},
        {"vmptrld of the VMXON region", level::current, B{0x0F, 0xC7, 0x30},
         {OP, 0, 0, 0, 0, 0, 0, 2}, 0x1000, 0, 0, {}, status::fail_valid, 10},
        {"vmptrld beyond the physical address width", level::current, B{0x0F, 0xC7, 0x30},
         {OP, 0, 0, 0, 0, 0, 0, 2}, 1ull << 40, 0, 0, {}, status::fail_valid, 9},
        {"vmptrld with no current VMCS fails invalid", level::root, B{0x0F, 0xC7, 0x30},
         {OP, 0, 0, 0, 0, 0, 0, 2}, 0x3000, 0, 0, {}, status::fail_invalid},
        {"vmptrst", level::current, B{0x0F, 0xC7, 0x38}, {OP, 0, 0, 0, 0, 0, 0, 2}, 0, 0, 0,
         {}, status::succeed, 0, [] { return E->operand[0] == 0x2000; }},
        // VMREAD and VMWRITE in their operand forms.
        {"vmwrite reg, reg then vmread reg, reg", level::current,
         B{0x0F, 0x79, 0xC1, 0x0F, 0x78, 0xC2}, {vmcs_field_cr0, 0, 0x80000031, 0, 0, 0, 0, 2},
         0, 0, rEDX, {0, 0, 0, 0x80000031}, status::succeed},
        {"vmwrite from memory", level::current, B{0x0F, 0x79, 0x03},
         {pc::GUEST_RIP, MEM, 0, 0, 0, 0, 0, 2}, 0, 0, 0, {}, status::succeed, 0,
         [] { return pc::vmcs_get(V(), pc::GUEST_RIP) == 0xFEEDF00D; },
         [] { uint32_t v = 0xFEEDF00D; memcpy(E->mem, &v, 4); }},
        {"vmread to memory", level::current, B{0x0F, 0x78, 0x0B},
         {0, MEM, pc::VMCS_LINK_POINTER + 1, 0, 0, 0, 0, 2}, 0, 0, 0, {}, status::succeed, 0,
         [] { return mem32(0) == 0xFFFFFFFF; },
         [] { pc::vmcs_set(V(), pc::VMCS_LINK_POINTER, ~0ull); }},
        {"vmread to memory through SIB and disp8", level::current,
         B{0x0F, 0x78, 0x4C, 0xB3, 0x10}, {0, MEM, pc::GUEST_CR0, 0, 2, 0, 0, 2}, 0, 0, 0,
         {}, status::succeed, 0, [] { return mem32(0x18) == 0x80000031; },
         [] { pc::vmcs_set(V(), pc::GUEST_CR0, 0x80000031); }},
        {"vmwrite of a 16-bit field keeps 16 bits", level::current,
         B{0x0F, 0x79, 0xC1, 0x0F, 0x78, 0xC2},
         {pc::GUEST_CS_SELECTOR, 0, 0x12345, 0, 0, 0, 0, 2}, 0, 0, rEDX,
         {0, 0, 0, 0x2345}, status::succeed},
        {"vmwrite of a 64-bit field by halves", level::current,
         B{0x0F, 0x79, 0xC1, 0x40, 0x41, 0x0F, 0x79, 0xC1},
         {pc::TSC_OFFSET, 0, 0x11111111, 0, 0, 0, 0, 2}, 0, 0, 0, {}, status::succeed, 0,
         [] { return pc::vmcs_get(V(), pc::TSC_OFFSET) == 0x1111111211111111ull; }},
        {"vmread of an unsupported field", level::current, B{0x0F, 0x78, 0xC8},
         {0, 0, 0x6C18, 0, 0, 0, 0, 2}, 0, 0, 0, {}, status::fail_valid, 12},
        {"vmwrite of a read-only field", level::current, B{0x0F, 0x79, 0xC1},
         {pc::VM_EXIT_REASON, 1, 0, 0, 0, 0, 0, 2}, 0, 0, 0, {}, status::fail_valid, 13},
        {"vmread with no current VMCS fails invalid", level::root, B{0x0F, 0x78, 0xC8},
         {0, 0, pc::GUEST_CR0, 0, 0, 0, 0, 2}, 0, 0, 0, {}, status::fail_invalid},
        {"unwritten fields read 0", level::current, B{0x0F, 0x78, 0xC8},
         {0x55, 0, pc::GUEST_CS_SELECTOR, 0, 0, 0, 0, 2}, 0, 0, rEAX, {0},
         status::succeed},
        // TLB invalidation.
        {"invvpid all contexts", level::current, B{0x66, 0x0F, 0x38, 0x81, 0x03},
         {2, OP, 0, 0, 0, 0, 0, 2}, 0, 0, 0, {}, status::succeed},
        {"invvpid single context of VPID 0", level::current, B{0x66, 0x0F, 0x38, 0x81, 0x03},
         {1, OP, 0, 0, 0, 0, 0, 2}, 0, 0, 0, {}, status::fail_valid, 28},
        {"invvpid of an unknown type", level::current, B{0x66, 0x0F, 0x38, 0x81, 0x03},
         {5, OP, 0, 0, 0, 0, 0, 2}, 1, 0, 0, {}, status::fail_valid, 28},
        {"invept is undefined without EPT", level::current, B{0x66, 0x0F, 0x38, 0x80, 0x03},
         {1, OP, 0, 0, 0, 0, 0, 2}, 0, 0, rEAX, {kFaultMarker}, status::faults},
        // The rest of VMX operation.
        {"vmcall in VMX root", level::current, B{0x0F, 0x01, 0xC1}, {0, 0, 0, 0, 0, 0, 0, 2},
         0, 0, 0, {}, status::fail_valid, 1},
        {"vmlaunch with no current VMCS", level::root, B{0x0F, 0x01, 0xC2},
         {0, 0, 0, 0, 0, 0, 0, 2}, 0, 0, 0, {}, status::fail_invalid},
        {"vmresume of a clear VMCS", level::current, B{0x0F, 0x01, 0xC3},
         {0, 0, 0, 0, 0, 0, 0, 2}, 0, 0, 0, {}, status::fail_valid, 5},
        {"vmlaunch with controls the processor refuses", level::current, B{0x0F, 0x01, 0xC2},
         {0, 0, 0, 0, 0, 0, 0, 2}, 0, 0, 0, {}, status::fail_valid, 7},
        {"vmxoff", level::current, B{0x0F, 0x01, 0xC4}, {0, 0, 0, 0, 0, 0, 0, 2}, 0, 0, 0, {},
         status::succeed, 0, [] { return !S().vmx_on; }},
        {"vmxoff outside VMX operation is undefined", level::vmxe, B{0x0F, 0x01, 0xC4},
         {0, 0, 0, 0, 0, 0, 0, 2}, 0, 0, rEAX, {kFaultMarker}, status::faults},
        // Memory operands that fault: the instruction faults, through its fix-up.
        {"vmxon of an unmapped operand", level::vmxe, B{0xF3, 0x0F, 0xC7, 0x30},
         {BAD, 0, 0, 0, 0, 0, 0, 2}, 0, 0, rEAX, {kFaultMarker}, status::faults, 0,
         [] { return !S().vmx_on; }},
        {"vmptrld of an operand ending in unmapped memory", level::root, B{0x0F, 0xC7, 0x30},
         {EDGE, 0, 0, 0, 0, 0, 0, 2}, 0, 0, rEAX, {kFaultMarker}, status::faults, 0,
         [] { return S().current_vmcs == pc::kNoVmcs; }},
        {"vmclear of an unmapped operand", level::current, B{0x66, 0x0F, 0xC7, 0x30},
         {BAD, 0, 0, 0, 0, 0, 0, 2}, 0, 0, rEAX, {kFaultMarker}, status::faults, 0,
         [] { return S().current_vmcs == 0x2000; }},
        {"vmptrst to an unmapped operand", level::current, B{0x0F, 0xC7, 0x38},
         {BAD, 0, 0, 0, 0, 0, 0, 2}, 0, 0, rEAX, {kFaultMarker}, status::faults},
        {"vmread to an unmapped operand", level::current, B{0x0F, 0x78, 0x0B},
         {0, BAD, pc::GUEST_CR0, 0, 0, 0, 0, 2}, 0, 0, rEAX, {kFaultMarker}, status::faults},
        {"vmwrite from an unmapped operand", level::current, B{0x0F, 0x79, 0x03},
         {pc::GUEST_RIP, BAD, 0, 0, 0, 0, 0, 2}, 0, 0, rEAX, {kFaultMarker}, status::faults,
         0, [] { return pc::vmcs_get(V(), pc::GUEST_RIP) == 0; }},
        {"invvpid of a descriptor ending in unmapped memory", level::current,
         B{0x66, 0x0F, 0x38, 0x81, 0x03}, {2, EDGE, 0, 0, 0, 0, 0, 2}, 0, 0, rEAX,
         {kFaultMarker}, status::faults},
    };
    return t;
}

class TrapTest : public ::testing::Test {
protected:
    // The environment has to exist before enter(), and the reverse order in TearDown keeps it
    // alive until leave() has returned.
    void SetUp() override
    {
        E = new env;
        enter();
    }
    void TearDown() override
    {
        leave();
        delete E;
        E = nullptr;
    }
};

// Each row goes through the same steps: prepare the level, store the operands, run the before
// hook, execute the bytes, then compare registers, flags, error number and model state. Checks use
// EXPECT, so one failing row does not stop the rest.
TEST_F(TrapTest, EveryInstructionForm)
{
    for (const trap_case &c : cases()) {
        // Adds the row's name to each failure message, which would otherwise show only a line
        // shared by the whole table.
        SCOPED_TRACE(c.name);
        // Comes before the operands and the before hook because it clears E->mem and replaces the
        // VMCS page that the hook may write to.
        prepare(c.setup);
        E->operand[0] = c.operand0;
        E->operand[1] = c.operand1;
        if (c.before)
            c.before();
        cpu_test_regs r = c.in;
        // EFLAGS is left out: it is data in each row and never an address.
        for (uint32_t *p : {&r.eax, &r.ebx, &r.ecx, &r.edx, &r.esi, &r.edi, &r.ebp})
            *p = place(*p);
        run(c.bytes, &r);
        const uint32_t got[] = {r.eax, r.ebx, r.ecx, r.edx, r.esi, r.edi, r.ebp};
        const uint32_t want[] = {c.out.eax, c.out.ebx, c.out.ecx, c.out.edx,
                                 c.out.esi, c.out.edi, c.out.ebp};
        for (int i = 0; i < 7; i++) {
            // For check_mask = rEAX | rEDX = 9, only indexes 0 and 3 are compared. Registers
            // outside the mask may hold anything, so a row lists only the results it cares about.
            if (c.check_mask & (1u << i)) {
                EXPECT_EQ(got[i], want[i]) << "register " << i;
            }
        }
        // Rules out a fault before the flags are trusted. Most rows start with EFLAGS = 2, where
        // CF and ZF are already clear, so an instruction that faulted without touching the flags
        // could otherwise pass for one that succeeded.
        if (c.st != status::faults && c.st != status::none) {
            EXPECT_NE(r.eax, kFaultMarker);
        }
        switch (c.st) {
        case status::succeed:
            EXPECT_EQ(r.eflags & (kCf | kZf), 0u);
            // Covers PF, AF, SF and OF. The "vmxon" row gives this check its force by starting
            // with all six status flags set; a handler that cleared only CF and ZF would fail
            // there.
            EXPECT_EQ(r.eflags & kStatus & ~(kCf | kZf), 0u) << "status flags cleared";
            break;
        // CF alone means failure with no current VMCS, so there is no region to hold an error
        // number and none is compared.
        case status::fail_invalid:
            EXPECT_EQ(r.eflags & (kCf | kZf), kCf);
            break;
        case status::fail_valid:
            EXPECT_EQ(r.eflags & (kCf | kZf), kZf);
            // The number is read from page 2, which works because the rows expecting fail_valid
            // all run at level::current, where that page is the current VMCS.
            EXPECT_EQ(pc::vmcs_get(V(), pc::VM_INSTRUCTION_ERROR), c.vm_error);
            break;
        case status::faults:
        case status::none:
            break;
        }
        // Runs while the state the instruction left is still in place; the next prepare() wipes
        // it.
        if (c.after) {
            EXPECT_TRUE(c.after());
        }
        // The "cli" row ends with virtual interrupts off. Turning them on after each row gives the
        // next one the same starting point.
        pc::sti_on(kCpu);
    }
}

// An FS override has to be added to the operand's address. The bytes encode an absolute
// displacement of 0x100 with ECX as the field, and the value is then looked for 0x100 into this
// CPU's PCR.
TEST_F(TrapTest, FsPrefixedOperandReachesTheControlRegion)
{
    prepare(level::current);
    // Written through the model, so the test depends on a single trapped instruction, the VMREAD
    // itself.
    pc::vmcs_set(V(), pc::GUEST_RSP, 0x5EED);
    // vmread %ecx -> fs:0x100
    cpu_test_regs r{0, 0, pc::GUEST_RSP, 0, 0, 0, 0, 2};
    run({0x64, 0x0F, 0x78, 0x0D, 0x00, 0x01, 0x00, 0x00}, &r);
    uint32_t v;
    memcpy(&v, pc::host_cpu_pcr(kCpu) + 0x100, 4);
    EXPECT_EQ(v, 0x5EEDu);
    EXPECT_EQ(r.eflags & (kCf | kZf), 0u);
}

}  // namespace

namespace {

// The hook is a plain function that runs in signal context, so it reports through a global.
bool g_hook_saw_ud2;
// Takes only a SIGILL raised at the bytes 0F 0B. Returning false for anything else keeps an
// unexpected fault from being hidden by the test.
bool skip_ud2(int signo, siginfo_t *, ucontext_t *u)
{
    const auto *code = reinterpret_cast<const uint8_t *>(u->uc_mcontext.gregs[REG_EIP]);
    if (signo != SIGILL || code[0] != 0x0F || code[1] != 0x0B)
        return false;
    g_hook_saw_ud2 = true;
    // UD2 is two bytes long and its fault reports the address of the instruction itself. Without
    // this step the thread would return to the same UD2 and fault again.
    u->uc_mcontext.gregs[REG_EIP] += 2;
    return true;
}

// What the hook saw, kept for the test to check after run() returns.
struct seen_fault {
    int signo;
    uint32_t eip, addr;
    uint8_t opcode;
} g_fault;

// Records the fault and resumes after the 3-byte instruction it reports.
bool skip_faulting_operand(int signo, siginfo_t *si, ucontext_t *u)
{
    const auto *code = reinterpret_cast<const uint8_t *>(u->uc_mcontext.gregs[REG_EIP]);
    // The opcode is taken from code[1] because code[0] is the 0x0F escape byte; for VMREAD the
    // second byte is 0x78.
    g_fault = {signo, static_cast<uint32_t>(u->uc_mcontext.gregs[REG_EIP]),
               static_cast<uint32_t>(reinterpret_cast<uintptr_t>(si->si_addr)), code[1]};
    // Matches the length of 0F 78 0B, the one instruction this hook is used with. A longer
    // encoding would resume in the middle of an instruction.
    u->uc_mcontext.gregs[REG_EIP] += 3;
    return true;
}

// The nop takes the fix-up that run() gives to the first instruction, so the VMREAD's fault has to
// reach the hook. The test then checks that the fault names the VMREAD and its operand, and that
// the CPU still works.
TEST_F(TrapTest, AnOperandFaultIsAFaultOfTheInstructionWithTheCpuLeftUsable)
{
    prepare(level::current);
    pc::set_fault_hook(skip_faulting_operand);
    g_fault = {};
    // nop; vmread %ecx -> (%ebx): no fix-up covers the VMREAD.
    cpu_test_regs r{0, place(BAD), pc::GUEST_CR0, 0, 0, 0, 0, 2};
    run({0x90, 0x0F, 0x78, 0x0B}, &r);
    // Removed before the checks, so a later fault is not skipped by three bytes and lost.
    pc::set_fault_hook(nullptr);
    EXPECT_EQ(g_fault.signo, SIGSEGV);
    EXPECT_EQ(g_fault.opcode, 0x78) << "reported at the core's instruction";
    // The fault address is that of the operand in the guard page, as if the processor itself had
    // made the access.
    EXPECT_EQ(g_fault.addr, place(BAD));
    // The CPU is not left locked: its next instruction completes.
    E->operand[0] = 0x2000;
    // A VMPTRLD needs the CPU's state, so a lock still held from the faulting VMREAD would keep it
    // from finishing. It names the VMCS that is already current, which is valid and succeeds.
    cpu_test_regs next{place(OP), 0, 0, 0, 0, 0, 0, 2};
    run({0x0F, 0xC7, 0x30}, &next);
    EXPECT_EQ(next.eflags & (kCf | kZf), 0u);
}

TEST_F(TrapTest, FaultsWithoutFixUpGoToTheFaultHook)
{
    // A stop trap is no instruction of the model: the kernel layer gets it.
    pc::set_fault_hook(skip_ud2);
    // EAX starts at 1 and the final inc makes it 2, which shows that execution resumed directly
    // after the UD2 and not merely that the hook ran.
    cpu_test_regs r{1, 0, 0, 0, 0, 0, 0, 2};
    // nop; ud2; inc eax: run() gives only the first instruction a fix-up.
    run({0x90, 0x0F, 0x0B, 0x40}, &r);
    pc::set_fault_hook(nullptr);
    EXPECT_TRUE(g_hook_saw_ud2);
    EXPECT_EQ(r.eax, 2u);
}

// A thread of the core that runs out of stack dies of the fault with a line
// naming it, like any fault nothing takes, instead of without a word.
TEST(TrapDeathTest, AStackOverflowOnACpuIsReportedLikeAnyUnhandledFault)
{
    // Started in the test's own process first, so a failure here is reported as an ordinary
    // assertion and not as a wrong exit status.
    ASSERT_EQ(pc::processor_start(), 0);
    // The statement runs in a child process. The thread binds itself to the CPU because it is the
    // one that overflows, and join() keeps the child alive until SIGSEGV kills it. Both the signal
    // and the message on stderr must match.
    EXPECT_EXIT(std::thread([] {
                    ASSERT_EQ(pc::host_cpu_bind(kCpu), 0);
                    test_support::recurse_until_the_stack_ends(0);
                }).join(),
                testing::KilledBySignal(SIGSEGV), "platform/cpu: unhandled SIGSEGV at [0-9a-f]{8}");
}

}  // namespace
