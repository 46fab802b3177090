// The guest execution: small guest programs entered through VMLAUNCH on a
// VMCS set up as the core sets it, each ending in an exit whose fields are
// checked; the guest's paging; an endless guest ended by a host interrupt;
// and a workload run both natively and as a guest.
#include <string.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "platform/cpu/cpu_model.h"
#include "platform/cpu/cpu_test_support.h"
#include "platform/cpu/guest_cpu.h"
#include "platform/cpu/guest_test_machine.h"
#include "platform/cpu/host_cpu.h"
#include "platform/cpu/interrupts.h"
#include "platform/cpu/vm_entry_checks.h"
#include "platform/cpu/vmcs_fields.h"

namespace pc = platform::cpu;
using namespace guest_test;

namespace {

// Rows use it for the exit's instruction length alone; the other columns are compared as given. A
// row sets it where the exit is not tied to an executed instruction's length, such as a #PF, a #GP
// or an open interrupt window.
constexpr uint32_t kAny = 0xFFFFFFFF;  // a field the case does not check

// One row of the table. The initializers are positional, so a new field belongs at the end with a
// default, or every row shifts. A row that stops after rip expects no event: the zero defaults of
// intr_info and idt_vectoring are compared too, not skipped.
struct exit_case {
    const char *name;
    std::vector<uint8_t> code;
    // Runs after the code is loaded and before the entry, so it can override any default of the
    // machine, including bytes of the loaded program. Null leaves the machine as constructed.
    void (*setup)(guest_machine &);
    // rip is the full value of the saved instruction pointer, not an offset into the code. For a
    // fault or an instruction that exits it is that instruction's own address: a HLT after a
    // one-byte NOP gives kCode + 1.
    uint32_t reason, qualification, insn_len, rip;
    // The two error codes are compared only when the matching information word has its
    // deliver-code bit (0x800) set. A value given beside a word without that bit has no effect.
    uint32_t intr_info = 0, intr_error = 0, idt_vectoring = 0, idt_error = 0;
    // Gets the machine after the exit and the EAX that enter() returned, for results the columns
    // cannot express: memory, stack words, descriptor bits or other VMCS fields.
    void (*check)(guest_machine &, uint32_t eax) = nullptr;
    // Selects 2-level paging instead of PAE. A setup must edit the tables of the mode chosen here:
    // pte32 or kDirectory32 when true, pae_pte or kPaeDirectory when false.
    bool two_level = false;
};

// An interrupt gate of DPL 0 to sel:offset.
uint64_t interrupt_gate(uint16_t sel, uint32_t offset)
{
    // The offset is split around the selector and the type. For sel 0x30 and offset 0x10000 the
    // low dword is 0x00300000 and the high dword 0x00018E00, where 0x8E means present, DPL 0,
    // 32-bit interrupt gate.
    return (offset & 0xFFFF) | uint64_t(sel) << 16 | uint64_t((offset & 0xFFFF0000) | 0x8E00) << 32;
}

// The TSS's ring-0 stack becomes a data segment (selector 0x30) whose limit
// leaves 8 bytes below kInnerStackTop.
void small_inner_stack(guest_machine &m)
{
    // With flags 0x4 the limit counts bytes, so the last usable byte is kInnerStackTop - 9. The
    // first push of a frame writes kInnerStackTop - 4 to kInnerStackTop - 1, past that limit, so
    // delivery fails before anything is stored.
    m.add_gdt_entry(6, segment_descriptor(0, kInnerStackTop - 9, 0x93, 0x4));
    // Dword 2 of a 32-bit TSS is SS0. ESP0, in dword 1, stays, so a switch to ring 0 still starts
    // at kInnerStackTop but through the short segment.
    reinterpret_cast<uint32_t *>(m.host(kTss))[2] = 0x30;
}

// A data segment (selector 0x30) with base 0 and a 64 KB limit.
void small_data_segment(guest_machine &m)
{
    // Loading the selector succeeds; the fault comes with the first access above 0xFFFF. Both
    // kData (0x40000) and a stack pointer near kStackTop lie beyond it.
    m.add_gdt_entry(6, segment_descriptor(0, 0xFFFF, 0x93, 0x4));
}

constexpr uint32_t kRf = 1u << 16, kTf = 1u << 8;

const uint8_t kLoadUnmapped[] = {0xA1, 0x00, 0x00, 0x18, 0x00};      // mov eax, [0x180000]
const uint8_t kLoadData[] = {0xA1, 0x00, 0x00, 0x04, 0x00};          // mov eax, [0x40000]
const uint8_t kStoreData[] = {0xC7, 0x05, 0x00, 0x00, 0x04, 0x00, 1, 0, 0, 0};  // mov dword [0x40000], 1

// mov ax, ss; push 0x102; popf; mov ss, ax: TF is set for MOV SS.
const uint8_t kSetTfThenMovSs[] = {0x8C, 0xD0, 0x68, 0x02, 0x01, 0, 0, 0x9D, 0x8E, 0xD0};

// Joins a shared instruction prefix with a row's own ending, so that one store can be followed by
// HLT in one row and by nothing in another. n has to match the array: 5 for the two loads, 10 for
// the store and for kSetTfThenMovSs.
std::vector<uint8_t> of(const uint8_t *p, size_t n, std::initializer_list<uint8_t> tail = {})
{
    std::vector<uint8_t> v(p, p + n);
    v.insert(v.end(), tail.begin(), tail.end());
    return v;
}

// Event words are the valid bit 31, deliver-code 0x800, the type in bits 10:8 and the vector:
// 0x80000B0E is a hardware exception (3) with error code, vector 14. I/O qualifications hold size
// minus 1, 8 for IN, 16 for string, 32 for REP, 0x40 for an immediate port, and the port in the
// upper half: OUT to 0x71 gives 0x40 | 0x71 << 16. Control-register ones hold the register number,
// the access type from bit 4, the general register from bit 8 and LMSW's source from bit 16.
const exit_case kExitCases[] = {
    {"CPUID", {0x0F, 0xA2}, nullptr, 10, 0, 2, kCode},
    {"HLT after a NOP", {0x90, 0xF4}, nullptr, 12, 0, 1, kCode + 1},
    {"OUT to an immediate port", {0xB0, 0x12, 0xE6, 0x71}, nullptr, 30, 0x40 | 0x71u << 16, 2,
     kCode + 2},
    {"IN AX from DX, with an operand-size prefix", {0x66, 0xBA, 0xF0, 0x01, 0x66, 0xED}, nullptr,
     30, 1 | 8 | 0x1F0u << 16, 2, kCode + 4},
    {"REP OUTSB",
     {0xBA, 0xF8, 0x03, 0, 0, 0xBE, 0, 0, 4, 0, 0xB9, 4, 0, 0, 0, 0xF3, 0x6E}, nullptr, 30,
     16 | 32 | 0x3F8u << 16, 2, kCode + 15},
    {"INSW with a segment prefix", {0xBA, 0x70, 0, 0, 0, 0xBF, 0, 0, 4, 0, 0x66, 0x26, 0x6D},
     nullptr, 30, 1 | 8 | 16 | 0x70u << 16, 3, kCode + 10},
    {"port 0x80 passes the bitmap: writes vanish, reads float high",
     {0xE6, 0x80, 0x31, 0xC0, 0xE4, 0x80, 0xF4}, nullptr, 12, 0, 1, kCode + 6, 0, 0, 0, 0,
     [](guest_machine &, uint32_t eax) { EXPECT_EQ(eax, 0xFFu); }},
    {"MOV to CR0 with a masked difference (TS)",
     {0x0F, 0x20, 0xC0, 0x83, 0xC8, 0x08, 0x0F, 0x22, 0xC0}, nullptr, 28, 0, 3, kCode + 6, 0, 0,
     0, 0, [](guest_machine &, uint32_t eax) { EXPECT_EQ(eax, 0x80000019u) << "read the shadow"; }},
    {"MOV to CR0 from EBX", {0x0F, 0x20, 0xC3, 0x83, 0xCB, 0x08, 0x0F, 0x22, 0xC3}, nullptr, 28,
     3u << 8, 3, kCode + 6},
    {"MOV to CR0 without a masked difference",
     {0x0F, 0x20, 0xC0, 0x83, 0xC8, 0x08, 0x0F, 0x22, 0xC0, 0xF4},
     [](guest_machine &m) { m.set(pc::CR0_GUEST_HOST_MASK, ~8u); }, 12, 0, 1, kCode + 9, 0, 0, 0,
     0, [](guest_machine &m, uint32_t) { EXPECT_EQ(m.get(pc::GUEST_CR0), 0x80010039u); }},
    {"MOV to CR3", {0x0F, 0x22, 0xD8}, nullptr, 28, 3, 3, kCode},
    {"MOV from CR3 into EDX", {0x0F, 0x20, 0xDA}, nullptr, 28, 3 | 1u << 4 | 2u << 8, 3, kCode},
    {"MOV to CR4 with a masked difference", {0x31, 0xC0, 0xB0, 0x80, 0x0F, 0x22, 0xE0}, nullptr,
     28, 4, 3, kCode + 4},
    {"CLTS with TS owned and set in the shadow", {0x0F, 0x06},
     [](guest_machine &m) { m.set(pc::CR0_READ_SHADOW, 0x80000019); }, 28, 2u << 4, 2, kCode},
    {"CLTS with TS owned and clear in the shadow does nothing", {0x0F, 0x06, 0xF4},
     [](guest_machine &m) { m.set(pc::GUEST_CR0, 0x80010039); }, 12, 0, 1, kCode + 2, 0, 0, 0, 0,
     [](guest_machine &m, uint32_t) { EXPECT_EQ(m.get(pc::GUEST_CR0), 0x80010039u); }},
    {"LMSW setting MP", {0xB8, 0x13, 0, 0, 0, 0x0F, 0x01, 0xF0}, nullptr, 28,
     3u << 4 | 0x3u << 16, 3, kCode + 5},
    {"INVLPG", {0x0F, 0x01, 0x3D, 0x45, 0x23, 0x01, 0x00}, nullptr, 14, 0x12345, 7, kCode},
    {"RDMSR of an MSR the bitmap covers", {0xB9, 0x10, 0, 0, 0, 0x0F, 0x32}, nullptr, 31, 0, 2,
     kCode + 5},
    {"WRMSR", {0xB9, 0x3A, 0, 0, 0, 0x0F, 0x30}, nullptr, 32, 0, 2, kCode + 5},
    {"RDMSR of SYSENTER_CS passes the bitmap", {0xB9, 0x74, 0x01, 0, 0, 0x0F, 0x32, 0xF4},
     [](guest_machine &m) { m.set(pc::GUEST_SYSENTER_CS, 0x77); }, 12, 0, 1, kCode + 7, 0, 0, 0,
     0, [](guest_machine &, uint32_t eax) { EXPECT_EQ(eax, 0x77u); }},
    {"VMCALL", {0x0F, 0x01, 0xC1}, nullptr, 18, 0, 3, kCode},
    {"VMREAD to memory", {0x0F, 0x78, 0x05, 0, 0, 4, 0}, nullptr, 23, 0, 7, kCode},
    {"VMPTRLD", {0x0F, 0xC7, 0x35, 0, 0, 4, 0}, nullptr, 21, 0, 7, kCode},
    {"INVVPID", {0x66, 0x0F, 0x38, 0x81, 0x05, 0, 0, 4, 0}, nullptr, 53, 0, 9, kCode},
    {"#PF: not present", of(kLoadUnmapped, 5), nullptr, 0, 0x180000, kAny, kCode, 0x80000B0E, 0},
    {"#PF: a write to a read-only page under WP", of(kStoreData, 10),
     [](guest_machine &m) { m.pae_pte(kData) &= ~2ull; }, 0, kData, kAny, kCode, 0x80000B0E, 3},
    {"#PF: a reserved bit in the PTE", of(kLoadData, 5),
     [](guest_machine &m) { m.pae_pte(kData) |= 1ull << 40; }, 0, kData, kAny, kCode, 0x80000B0E,
     9},
    {"#PF: a user read of a supervisor page", {0xA1, 0, 0, 5, 0},
     [](guest_machine &m) { m.user_mode(); }, 0, kSupervisorData, kAny, kCode, 0x80000B0E, 5},
    {"#PF: a table outside machine memory reads as all ones", {0xA1, 0, 0, 0x20, 0},
     [](guest_machine &m) {
         // Directory entry 1 covers 0x200000 to 0x3FFFFF, so the load from 0x200000 takes its PTE
         // from this table. All ones has the present bit and reserved bits set, hence error code 9
         // (present 1, reserved 8) rather than 0.
         reinterpret_cast<uint64_t *>(m.host(kPaeDirectory))[1] = 0x7FFFF000 | 1;
     },
     0, 0x200000, kAny, kCode, 0x80000B0E, 9},
    {"a supervisor write to a read-only page passes without WP", of(kStoreData, 10, {0xF4}),
     [](guest_machine &m) {
         // Bit 1 of a PTE is the write permission. The CR0 value set next lacks bit 16 (WP), so at
         // CPL 0 the store ignores that permission and the run reaches the HLT at kCode + 10.
         m.pae_pte(kData) &= ~2ull;
         m.set(pc::GUEST_CR0, 0x80000031);
     },
     12, 0, 1, kCode + 10},
    {"INVLPG drops the translation it names",
     {0xA1, 0, 0, 4, 0, 0xC7, 0x05, 0x00, 0x92, 0, 0, 0x07, 0x10, 0x04, 0x00, 0x0F, 0x01, 0x3D,
      0, 0, 4, 0, 0xA1, 0, 0, 4, 0, 0xF4},
     [](guest_machine &m) {
         // Bit 9 is INVLPG exiting. It has to be off here, or the run would end at the INVLPG with
         // reason 14 before the second load.
         m.set(pc::CPU_BASED_VM_EXEC_CONTROL, m.get(pc::CPU_BASED_VM_EXEC_CONTROL) & ~(1u << 9));
         // The guest loads from 0x40000, stores 0x00041007 into that page's PTE at 0x9200,
         // executes INVLPG and loads again. These words tell the two frames apart: a stale
         // translation would return 0x11111111, the new one 0xCAFEBABE from kData + 0x1000.
         memcpy(m.host(kData), "\x11\x11\x11\x11", 4);
         memcpy(m.host(kData + 0x1000), "\xBE\xBA\xFE\xCA", 4);
     },
     12, 0, 1, kCode + 27, 0, 0, 0, 0,
     [](guest_machine &, uint32_t eax) { EXPECT_EQ(eax, 0xCAFEBABEu); }},
    // Each first access below caches its translation; the same access after
    // the change may not take it as it was.
    {"a data segment with a small limit: the read past it is #GP(0)",
     of(kLoadData, 5, {0x66, 0xB8, 0x30, 0x00, 0x8E, 0xD8, 0xA1, 0, 0, 4, 0}),
     [](guest_machine &m) {
         // The first load from 0x40000 passes under the original DS and caches the page. The
         // second has the same address but a limit of 0xFFFF, so a hit on the cached page must not
         // skip the limit check. It stands at 5 + 4 + 2 = 11 bytes into the code.
         small_data_segment(m);
         m.add_exception(13);
     },
     0, 0, kAny, kCode + 11, 0x80000B0D, 0},
    {"a stack segment with a small limit: the push past it is #SS(0)",
     {0x50, 0x66, 0xB8, 0x30, 0x00, 0x8E, 0xD0, 0x50},
     [](guest_machine &m) {
         // MOV SS changes the segment and leaves ESP as it was, near kStackTop, so the second PUSH
         // is far past the 64 KB limit although the first one used the same page.
         small_data_segment(m);
         m.add_exception(12);
     },
     0, 0, kAny, kCode + 7, 0x80000B0C, 0},
    {"a data segment with a base: the read goes to base + offset",
     {0xA1, 0, 0xF0, 3, 0, 0x66, 0xB8, 0x30, 0x00, 0x8E, 0xD8, 0xA1, 0, 0xF0, 3, 0, 0xF4},
     [](guest_machine &m) {
         // Limit 0xFFFFF with flags 0xC is in 4 KB units, the full 4 GB, so the base alone
         // differs. Offset 0x3F000 reads kData - 0x1000 at first and 0x1000 + 0x3F000 = 0x40000
         // after the load of DS.
         m.add_gdt_entry(6, segment_descriptor(0x1000, 0xFFFFF, 0x93, 0xC));
         memcpy(m.host(kData - 0x1000), "\x11\x11\x11\x11", 4);
         memcpy(m.host(kData), "\x78\x56\x34\x12", 4);
     },
     12, 0, 1, kCode + 16, 0, 0, 0, 0,
     [](guest_machine &, uint32_t eax) { EXPECT_EQ(eax, 0x12345678u); }},
    {"a user read of a supervisor page the supervisor read before is #PF",
     {0xA1, 0, 0, 5, 0,                // mov eax, [kSupervisorData]
      0x6A, 0x23, 0x68, 0, 0, 8, 0,    // push kUserDs; push kStackTop
      0x6A, 0x02, 0x6A, 0x1B,          // push 2; push kUserCs
      0x68, 0x16, 0, 1, 0, 0xCF,       // push kCode + 22; iret
      0x36, 0xA1, 0, 0, 5, 0},         // mov eax, ss:[kSupervisorData]
     nullptr, 0, kSupervisorData, kAny, kCode + 22, 0x80000B0E, 5, 0, 0,
     [](guest_machine &m, uint32_t) { EXPECT_EQ(m.get(pc::GUEST_CS_SELECTOR), kUserCs); }},
    {"#PF: not present, 2-level", of(kLoadUnmapped, 5), nullptr, 0, 0x180000, kAny, kCode,
     0x80000B0E, 0, 0, 0, nullptr, true},
    {"#PF: read-only under WP, 2-level", of(kStoreData, 10),
     [](guest_machine &m) { m.pte32(kData) &= ~2u; }, 0, kData, kAny, kCode, 0x80000B0E, 3, 0, 0,
     nullptr, true},
    {"a write sets accessed and dirty", of(kStoreData, 10, {0xF4}), nullptr, 12, 0, 1, kCode + 10,
     0, 0, 0, 0,
     [](guest_machine &m, uint32_t) { EXPECT_EQ(m.pae_pte(kData) & 0x60, 0x60u); }},
    {"a 4 MB page, 2-level", {0xA1, 0x10, 0x00, 0x44, 0x00, 0xF4},
     [](guest_machine &m) {
         // Directory entry 1 covers 0x400000 to 0x7FFFFF. 0x83 is present, writable and the
         // page-size bit with frame 0, so linear 0x440010 becomes physical 0x40010, where the test
         // word lies.
         reinterpret_cast<uint32_t *>(m.host(kDirectory32))[1] = 0x83;  // 4 MB at 0
         // Bit 4 is PSE, without which the page-size bit of the entry has no effect. Bit 13 is
         // VMXE, which VM entry requires to be set.
         m.set(pc::GUEST_CR4, 0x2010);
         memcpy(m.host(0x40010), "\x44\x33\x22\x11", 4);
     },
     12, 0, 1, kCode + 5, 0, 0, 0, 0,
     [](guest_machine &, uint32_t eax) { EXPECT_EQ(eax, 0x11223344u); }, true},
    {"a #PF the bitmap leaves to the guest reaches its handler", of(kLoadUnmapped, 5),
     [](guest_machine &m) { m.set(pc::EXCEPTION_BITMAP, 0); }, 12, 0, 1, kHandlers + 4 * 14, 0, 0,
     0, 0,
     [](guest_machine &m, uint32_t) {
         // CR2 has no guest field in the VMCS, so it is read from the CPU state. stack_word counts
         // down from the top in push order: without a stack change, word 0 is EFLAGS, 1 is CS, 2
         // is EIP and 3 the error code.
         EXPECT_EQ(pc::cpu_state_of(kCpu).cr2, 0x180000u);
         EXPECT_EQ(m.stack_word(kStackTop, 3), 0u) << "error code";
         EXPECT_EQ(m.stack_word(kStackTop, 2), kCode) << "the faulting instruction";
         EXPECT_EQ(m.stack_word(kStackTop, 1), kKernelCs);
     }},
    {"#NM with CR0.TS", {0xD9, 0xE8}, [](guest_machine &m) { m.set(pc::GUEST_CR0, 0x80010039); },
     0, 0, kAny, kCode, 0x80000307},
    {"INT3 exits by the #BP bit with its length", {0xCC},
     [](guest_machine &m) { m.add_exception(3); }, 0, 0, 1, kCode, 0x80000603},
    {"#GP during delivery of INT n", {0xCD, 0x30},
     [](guest_machine &m) {
         // Gate 0x30 occupies bytes 0x180 to 0x187 of the IDT, and this limit of 0x186 cuts off
         // its last byte. The error code is the gate's offset plus 2, the IDT flag: 0x182. EXT
         // stays clear because the event was an INT n.
         m.set(pc::GUEST_IDTR_LIMIT, 0x30 * 8 + 6);
         m.add_exception(13);
     },
     0, 0, 2, kCode, 0x80000B0D, 0x30 * 8 + 2, 0x80000430, 0},
    {"a #PF while delivering a #PF exits by the bitmap, not as #DF", {0xF4},
     [](guest_machine &m) {
         // The first #PF is injected by the entry, so no guest instruction runs and RIP stays at
         // kCode. Its delivery pushes EFLAGS at kStackTop - 4 first, and that page is made not
         // present below.
         m.set(pc::VM_ENTRY_INTR_INFO, 0x80000B0E);
         m.set(pc::VM_ENTRY_EXCEPTION_ERROR_CODE, 0);
         m.pae_pte(kStackTop - 4) &= ~1ull;
         // Vectors 14 and 8 both exit here, so the reported vector shows the order: the second #PF
         // is held against the bitmap before the pair is turned into a #DF.
         m.add_exception(14);
         m.add_exception(8);
     },
     0, kStackTop - 4, kAny, kCode, 0x80000B0E, 2, 0x80000B0E, 0},  // EFLAGS goes first
    {"#DF when the #GP gate is missing", {0x2E, 0xC7, 0x05, 0, 0, 4, 0, 1, 0, 0, 0},
     [](guest_machine &m) {
         // The program writes through a CS override, which no code segment permits, so it raises
         // #GP(0). The zeroed gate is not present, and a #GP followed by a fault on its own gate
         // makes a #DF, with the #GP kept as the vectoring event.
         m.set_gate(13, 0);
         m.add_exception(8);
     },
     0, 0, kAny, kCode, 0x80000B08, 0, 0x80000B0D, 0},
    {"triple fault when the #DF gate is missing too", {0x2E, 0xC7, 0x05, 0, 0, 4, 0, 1, 0, 0, 0},
     [](guest_machine &m) {
         // Neither #GP nor #DF can be delivered, and neither is added to the exception bitmap, so
         // the failure while delivering the #DF ends the run with reason 2.
         m.set_gate(13, 0);
         m.set_gate(8, 0);
     },
     2, 0, kAny, kCode},
    {"a task gate exits as a task switch", {0xCD, 0x40},
     [](guest_machine &m) { m.set_gate(0x40, uint64_t(0x30) << 16 | uint64_t(0xE500) << 32); },
     9, 0x30 | 3u << 30, 2, kCode, 0, 0, 0x80000440, 0},
    {"IRET with NT exits as a task switch", {0xCF},
     [](guest_machine &m) {
         // 0x4002 is NT (bit 14) plus the fixed bit 1. With NT set, IRET returns to the task whose
         // selector is in the first word of the TSS, written next as 0x38. The qualification is
         // that selector with source 1 (IRET) in bits 31:30.
         m.set(pc::GUEST_RFLAGS, 0x4002);
         memcpy(m.host(kTss), "\x38\x00", 2);
     },
     9, 0x38 | 1u << 30, 1, kCode},
    {"interrupt window at once", {0xF4},
     [](guest_machine &m) {
         // Bit 2 is interrupt-window exiting. With IF already set by the next line and nothing
         // blocking, the exit comes before the HLT executes.
         m.set(pc::CPU_BASED_VM_EXEC_CONTROL, m.get(pc::CPU_BASED_VM_EXEC_CONTROL) | 4);
         m.set(pc::GUEST_RFLAGS, 0x202);
     },
     7, 0, kAny, kCode},
    {"interrupt window after the STI shadow", {0xFB, 0x90, 0xF4},
     [](guest_machine &m) {
         // IF is clear at entry. STI sets it but blocks interrupts for one more instruction, so
         // the window opens after the NOP, at kCode + 2, not at kCode + 1.
         m.set(pc::CPU_BASED_VM_EXEC_CONTROL, m.get(pc::CPU_BASED_VM_EXEC_CONTROL) | 4);
     },
     7, 0, kAny, kCode + 2},
    // No shadow: the window opens at the next boundary, though the loop
    // looks at it only when IF or the blocking changes.
    {"interrupt window once POPF sets IF", {0x68, 0x02, 0x02, 0, 0, 0x9D, 0x90, 0xF4},
     [](guest_machine &m) {
         // PUSH and POPF take 5 + 1 = 6 bytes, so the exit at kCode + 6 comes before the NOP.
         m.set(pc::CPU_BASED_VM_EXEC_CONTROL, m.get(pc::CPU_BASED_VM_EXEC_CONTROL) | 4);
     },
     7, 0, kAny, kCode + 6},
    {"interrupt window after STI and then the MOV SS shadow",
     {0x8C, 0xD0, 0xFB, 0x8E, 0xD0, 0x90, 0xF4},
     [](guest_machine &m) {
         // STI's shadow covers the MOV SS, and MOV SS starts a shadow of its own that covers the
         // NOP. The window therefore opens at the HLT, 2 + 1 + 2 + 1 = 6 bytes in.
         m.set(pc::CPU_BASED_VM_EXEC_CONTROL, m.get(pc::CPU_BASED_VM_EXEC_CONTROL) | 4);
     },
     7, 0, kAny, kCode + 6},
    {"NMI window", {0xF4},
     [](guest_machine &m) {
         // 0x3F includes NMI exiting (bit 3) and virtual NMIs (bit 5). VM entry refuses NMI-window
         // exiting, the bit 22 set next, without virtual NMIs.
         m.set(pc::PIN_BASED_VM_EXEC_CONTROL, 0x3F);
         m.set(pc::CPU_BASED_VM_EXEC_CONTROL, m.get(pc::CPU_BASED_VM_EXEC_CONTROL) | 1u << 22);
     },
     8, 0, kAny, kCode},
    {"an injected interrupt goes through the IDT", {0xF4},
     [](guest_machine &m) {
         // Type 0 is an external interrupt, here with vector 0x30. VM entry demands IF set in the
         // guest's flags for this type, which is why the setup also writes 0x202.
         m.set(pc::VM_ENTRY_INTR_INFO, 0x80000030);
         m.set(pc::GUEST_RFLAGS, 0x202);
     },
     12, 0, 1, kHandlers + 4 * 0x30, 0, 0, 0, 0,
     [](guest_machine &m, uint32_t) {
         // The exit clears the valid bit so that a following entry does not inject the same event
         // again.
         EXPECT_EQ(m.get(pc::VM_ENTRY_INTR_INFO) >> 31, 0u) << "valid bit cleared";
         EXPECT_EQ(m.get(pc::GUEST_RFLAGS) & 0x200, 0u) << "an interrupt gate clears IF";
         EXPECT_EQ(m.stack_word(kStackTop, 2), kCode);
         EXPECT_EQ(m.stack_word(kStackTop, 0), 0x202u);
     }},
    {"an injected interrupt at CPL 3 switches to the TSS's stack", {0xF4},
     [](guest_machine &m) {
         m.user_mode();
         m.set(pc::VM_ENTRY_INTR_INFO, 0x80000030);
         m.set(pc::GUEST_RFLAGS, 0x202);
     },
     12, 0, 1, kHandlers + 4 * 0x30, 0, 0, 0, 0,
     [](guest_machine &m, uint32_t) {
         EXPECT_EQ(m.get(pc::GUEST_SS_SELECTOR), kKernelDs);
         EXPECT_EQ(m.get(pc::GUEST_CS_SELECTOR), kKernelCs);
         // The frame of a stack change is five dwords, 20 bytes: SS, ESP, EFLAGS, CS and EIP, at
         // words 0 to 4 below kInnerStackTop. An external interrupt pushes no error code.
         EXPECT_EQ(m.get(pc::GUEST_RSP), kInnerStackTop - 20);
         EXPECT_EQ(m.stack_word(kInnerStackTop, 0), kUserDs);
         EXPECT_EQ(m.stack_word(kInnerStackTop, 1), kStackTop);
         EXPECT_EQ(m.stack_word(kInnerStackTop, 3), kUserCs);
         EXPECT_EQ(m.stack_word(kInnerStackTop, 4), kCode);
     }},
    {"INT n at CPL 3, IRET back, then HLT faults at CPL 3", {0xCD, 0x31, 0xF4},
     [](guest_machine &m) {
         m.user_mode();
         // Replaces the first byte of the vector's handler with IRET. The HLT after the INT then
         // shows the privilege level: at CPL 0 it would exit with reason 12, at CPL 3 it raises
         // #GP(0).
         m.host(kHandlers + 4 * 0x31)[0] = 0xCF;
         m.add_exception(13);
     },
     0, 0, kAny, kCode + 2, 0x80000B0D, 0, 0, 0,
     [](guest_machine &m, uint32_t) {
         EXPECT_EQ(m.get(pc::GUEST_CS_SELECTOR), kUserCs);
         EXPECT_EQ(m.get(pc::GUEST_RSP), kStackTop);
         EXPECT_EQ(m.get(pc::GUEST_DS_SELECTOR), kUserDs);
     }},
    {"IRET to CPL 3 loads CS and SS with the accessed bits it sets", {0xCD, 0x31, 0xF4},
     [](guest_machine &m) {
         m.user_mode();
         m.host(kHandlers + 4 * 0x31)[0] = 0xCF;
         // Entries 3 and 4 are the user code and data segments, selectors 0x1B and 0x23. Bit 40 is
         // the accessed bit, cleared here so that the IRET is what has to set it.
         auto *gdt = reinterpret_cast<uint64_t *>(m.host(kGdt));
         gdt[3] &= ~(1ull << 40);
         gdt[4] &= ~(1ull << 40);
         m.add_exception(13);
     },
     0, 0, kAny, kCode + 2, 0x80000B0D, 0, 0, 0,
     [](guest_machine &m, uint32_t) {
         auto *gdt = reinterpret_cast<uint64_t *>(m.host(kGdt));
         // Both copies must agree: the low type bit in the saved access rights (0xFB and 0xF3, not
         // 0xFA and 0xF2) and bit 40 in the table in memory.
         EXPECT_EQ(m.get(pc::GUEST_CS_AR_BYTES), 0xC0FBu);
         EXPECT_EQ(m.get(pc::GUEST_SS_AR_BYTES), 0xC0F3u);
         EXPECT_EQ(gdt[3] >> 40 & 1, 1u);
         EXPECT_EQ(gdt[4] >> 40 & 1, 1u);
     }},
    {"LTR at CPL 3 faults", {0x0F, 0x00, 0xD8},
     [](guest_machine &m) {
         m.user_mode();
         m.add_exception(13);
     },
     0, 0, kAny, kCode, 0x80000B0D, 0},
    {"a far jump may not raise the privilege level", {0xEA, 0, 0, 1, 0, 0x08, 0x00},
     [](guest_machine &m) {
         // The target selector 0x08 has DPL 0, and a direct far jump from CPL 3 may not enter it,
         // so the error code names that selector. RIP stays at the jump because nothing was
         // loaded.
         m.user_mode();
         m.add_exception(13);
     },
     0, 0, kAny, kCode, 0x80000B0D, 0x08},
    {"SYSENTER from CPL 3", {0x0F, 0x34},
     [](guest_machine &m) {
         m.user_mode();
         // SYSENTER takes CS, ESP and EIP from these three fields and derives SS as CS + 8. The
         // target is a handler's HLT, which exits with reason 12 only at CPL 0, so the exit itself
         // confirms the privilege change.
         m.set(pc::GUEST_SYSENTER_CS, kKernelCs);
         m.set(pc::GUEST_SYSENTER_ESP, 0x7F000);
         m.set(pc::GUEST_SYSENTER_EIP, kHandlers + 4 * 0x50);
     },
     12, 0, 1, kHandlers + 4 * 0x50, 0, 0, 0, 0,
     [](guest_machine &m, uint32_t) {
         EXPECT_EQ(m.get(pc::GUEST_CS_SELECTOR), kKernelCs);
         EXPECT_EQ(m.get(pc::GUEST_SS_SELECTOR), kKernelDs);
         EXPECT_EQ(m.get(pc::GUEST_RSP), 0x7F000u);
     }},
    {"SYSEXIT at CPL 3 faults", {0x0F, 0x35},
     [](guest_machine &m) {
         m.user_mode();
         // A null SYSENTER_CS would raise the same #GP(0). With a valid one, CPL 3 is the
         // remaining cause of the fault.
         m.set(pc::GUEST_SYSENTER_CS, kKernelCs);
         m.add_exception(13);
     },
     0, 0, kAny, kCode, 0x80000B0D, 0},
    {"PUSH DS with a 32-bit operand writes the selector alone",
     {0x68, 0xEF, 0xBE, 0xAD, 0xDE, 0x58, 0x1E, 0x58, 0xF4}, nullptr, 12, 0, 1, kCode + 8, 0, 0,
     0, 0, [](guest_machine &, uint32_t eax) { EXPECT_EQ(eax, 0xDEAD0000u | kKernelDs); }},
    {"FNSAVE and FRSTOR keep the stack; the image holds no host pointers",
     {0xD9, 0xE8, 0xDD, 0x35, 0, 0, 4, 0, 0xDD, 0x25, 0, 0, 4, 0, 0xDB, 0x1D, 0, 1, 4, 0, 0xA1,
      0, 1, 4, 0, 0xF4},
     nullptr, 12, 0, 1, kCode + 25, 0, 0, 0, 0,
     [](guest_machine &m, uint32_t eax) {
         // FNSAVE resets the FPU after writing its image, so the 1 stored by FISTP can come only
         // from what FRSTOR loaded.
         EXPECT_EQ(eax, 1u) << "ST(0) = 1.0 after the restore";
         static const uint8_t zeros[16] = {};
         // Bytes 12 to 27 of the 32-bit FNSAVE image hold the last instruction and operand
         // pointers.
         EXPECT_EQ(memcmp(m.host(kData + 12), zeros, 16), 0);
     }},
    {"FXSAVE to an unaligned operand faults", {0x0F, 0xAE, 0x05, 0x08, 0, 4, 0},
     [](guest_machine &m) { m.add_exception(13); }, 0, 0, kAny, kCode, 0x80000B0D, 0},
    {"FXSAVE and FXRSTOR", {0xD9, 0xE8, 0x0F, 0xAE, 0x05, 0, 0, 4, 0, 0xDB, 0xE3, 0x0F, 0xAE,
                            0x0D, 0, 0, 4, 0, 0xDB, 0x1D, 0, 1, 4, 0, 0xA1, 0, 1, 4, 0, 0xF4},
     nullptr, 12, 0, 1, kCode + 29, 0, 0, 0, 0,
     [](guest_machine &, uint32_t eax) { EXPECT_EQ(eax, 1u); }},
    {"EMMS with CR0.TS is #NM", {0x0F, 0x77},
     [](guest_machine &m) { m.set(pc::GUEST_CR0, 0x80010039); }, 0, 0, kAny, kCode, 0x80000307},
    {"FUCOMIP on ST(1)",
     {0xD9, 0xE8, 0xD9, 0xEE, 0xDF, 0xE9, 0xB8, 0, 0, 0, 0, 0x0F, 0x92, 0xC0, 0xDB, 0xE3, 0xF4},
     nullptr, 12, 0, 1, kCode + 16, 0, 0, 0, 0,
     [](guest_machine &, uint32_t eax) { EXPECT_EQ(eax, 1u) << "0.0 below 1.0: CF"; }},
    {"a far JMP to a TSS exits as a task switch", {0xEA, 0, 0, 0, 0, 0x30, 0x00},
     [](guest_machine &m) { m.add_gdt_entry(6, 0x0000890000000067ull | uint64_t(kTss) << 16); },
     9, 0x30 | 2u << 30, 7, kCode},
    {"a far CALL through a task gate exits as a task switch", {0x9A, 0, 0, 0, 0, 0x38, 0x00},
     [](guest_machine &m) { m.add_gdt_entry(7, 0x0000850000300000ull); }, 9, 0x38, 7, kCode},
    {"INT n onto a stack short of room is #SS(0)", {0xCD, 0x30},
     [](guest_machine &m) {
         // The limit set next, kStackTop - 9, does not end in twelve one bits, so VM entry accepts
         // it only with byte granularity; 0x4093 has the granularity bit clear. The first push at
         // kStackTop - 4 is past the limit, and a fault on the current stack gives error code 0.
         m.set(pc::GUEST_SS_AR_BYTES, 0x4093);
         m.set(pc::GUEST_SS_LIMIT, kStackTop - 9);
         m.add_exception(12);
     },
     0, 0, 2, kCode, 0x80000B0C, 0, 0x80000430, 0},
    {"an injected interrupt below an expand-down stack's limit is #SS(EXT)", {0xF4},
     [](guest_machine &m) {
         // In an expand-down segment the valid offsets lie above the limit, here from kStackTop -
         // 7 up. The push at kStackTop - 4 fits, the next at kStackTop - 8 does not. The error
         // code is 1, EXT, because the event came from outside the program.
         m.set(pc::GUEST_SS_AR_BYTES, 0x4097);
         m.set(pc::GUEST_SS_LIMIT, kStackTop - 8);
         m.set(pc::GUEST_RFLAGS, 0x202);
         m.set(pc::VM_ENTRY_INTR_INFO, 0x80000030);
         m.add_exception(12);
     },
     0, 0, kAny, kCode, 0x80000B0C, 1, 0x80000030, 0},
    {"an inner stack short of room is #SS(its selector)", {0xCD, 0x30},
     [](guest_machine &m) {
         // From CPL 3 the frame goes to the stack the TSS names. A limit fault on that new stack
         // reports its selector, 0x30, where the same fault on the current stack reports 0.
         m.user_mode();
         small_inner_stack(m);
         m.add_exception(12);
     },
     0, 0, 2, kCode, 0x80000B0C, 0x30, 0x80000430, 0},
    {"a handler past its code segment's limit is #GP(EXT)", {0xF4},
     [](guest_machine &m) {
         // The handler's offset, kCode = 0x10000, is one byte past the limit 0xFFFF. Delivery
         // finds this before the handler runs, so RIP is still the interrupted address.
         m.add_gdt_entry(6, segment_descriptor(0, 0xFFFF, 0x9B, 0x4));
         m.set_gate(0x30, interrupt_gate(0x30, kCode));
         m.set(pc::GUEST_RFLAGS, 0x202);
         m.set(pc::VM_ENTRY_INTR_INFO, 0x80000030);
         m.add_exception(13);
     },
     0, 0, kAny, kCode, 0x80000B0D, 1, 0x80000030, 0},
    {"#SS pushing a #GP's frame is #DF", {0xF4},
     [](guest_machine &m) {
         // HLT at CPL 3 raises the #GP, and pushing its frame on the short inner stack raises #SS.
         // Those two combine into a #DF, the one vector of this chain that the setup adds to the
         // bitmap.
         m.user_mode();
         small_inner_stack(m);
         m.add_exception(8);
     },
     0, 0, kAny, kCode, 0x80000B08, 0, 0x80000B0D, 0},
    {"#SS pushing that #DF's frame too is a triple fault", {0xF4},
     [](guest_machine &m) {
         // Here #DF is not made to exit, so it is delivered to the guest, and its frame goes to
         // the same short stack. That third failure ends the run with reason 2.
         m.user_mode();
         small_inner_stack(m);
     },
     2, 0, kAny, kCode},
    {"#PF pushing a #GP's frame is a #PF", {0xF4},
     [](guest_machine &m) {
         m.user_mode();
         // Unlike #SS, a #PF during the delivery of a #GP does not combine into a #DF. Error code
         // 2 is a supervisor write to a missing page: the pushes count as supervisor accesses
         // although the guest was at CPL 3.
         m.pae_pte(kInnerStackTop - 4) &= ~1ull;
     },
     0, kInnerStackTop - 4, kAny, kCode, 0x80000B0E, 2, 0x80000B0D, 0},
    {"a fault's frame holds RF", {0xF4},
     [](guest_machine &m) { m.user_mode(); }, 12, 0, 1, kHandlers + 4 * 13, 0, 0, 0, 0,
     [](guest_machine &m, uint32_t) {
         // Word 2 is EFLAGS because the stack changed and SS and ESP came first. RF (bit 16) is
         // set in a fault's frame so that returning to the instruction does not hit an instruction
         // breakpoint on it again.
         EXPECT_EQ(m.stack_word(kInnerStackTop, 2), 0x10002u);
         EXPECT_EQ(m.stack_word(kInnerStackTop, 4), kCode);
     }},
    {"INT n's frame holds RF clear, whatever RF was", {0xCD, 0x30},
     [](guest_machine &m) { m.set(pc::GUEST_RFLAGS, 0x10002); }, 12, 0, 1, kHandlers + 4 * 0x30,
     0, 0, 0, 0,
     [](guest_machine &m, uint32_t) { EXPECT_EQ(m.stack_word(kStackTop, 0), 2u); }},
    {"a fault's exit saves RF set", {0x0F, 0x0B},
     [](guest_machine &m) { m.add_exception(6); }, 0, 0, kAny, kCode, 0x80000306, 0, 0, 0,
     [](guest_machine &m, uint32_t) { EXPECT_EQ(m.get(pc::GUEST_RFLAGS), 0x10002u); }},
    {"an instruction's exit saves RF clear", {0x0F, 0xA2},
     [](guest_machine &m) { m.set(pc::GUEST_RFLAGS, 0x10002); }, 10, 0, 2, kCode, 0, 0, 0, 0,
     [](guest_machine &m, uint32_t) { EXPECT_EQ(m.get(pc::GUEST_RFLAGS), 2u); }},
    {"PUSHF pushes RF clear: the instruction started", {0x9C, 0x58, 0xF4},
     [](guest_machine &m) { m.set(pc::GUEST_RFLAGS, 0x10002); }, 12, 0, 1, kCode + 2, 0, 0, 0, 0,
     [](guest_machine &, uint32_t eax) { EXPECT_EQ(eax, 2u); }},
    {"IRET loads RF",
     {0x68, 0x02, 0x02, 0x01, 0x00, 0x6A, 0x08, 0x68, 0x0D, 0x00, 0x01, 0x00, 0xCF, 0xF4},
     [](guest_machine &m) {
         // Interrupt-window exiting stops the guest right after the IRET has loaded 0x10202, which
         // also sets IF. If the HLT at kCode + 13 ran first, RF would already be clear again.
         m.set(pc::CPU_BASED_VM_EXEC_CONTROL, m.get(pc::CPU_BASED_VM_EXEC_CONTROL) | 4);
     },
     7, 0, kAny, kCode + 13, 0, 0, 0, 0,
     [](guest_machine &m, uint32_t) { EXPECT_EQ(m.get(pc::GUEST_RFLAGS), 0x10202u); }},
    {"TF: #DB after an emulated instruction", {0x90, 0xF4},
     [](guest_machine &m) {
         // 0x102 is TF plus the fixed bit 1. Qualification 0x4000 is the single-step bit, BS, and
         // the trap reports the address after the NOP.
         m.set(pc::GUEST_RFLAGS, 0x102);
         m.add_exception(1);
     },
     0, 0x4000, kAny, kCode + 1, 0x80000301, 0, 0, 0,
     [](guest_machine &m, uint32_t) {
         EXPECT_EQ(m.get(pc::GUEST_PENDING_DBG_EXCEPTIONS), 0u);
         // An exit is not a delivery, so TF stays set, and a trap, unlike a fault, leaves RF
         // clear.
         EXPECT_EQ(m.get(pc::GUEST_RFLAGS), 0x102u);
     }},
    {"TF: #DB after one of the processor's own instructions (LAR)", {0x0F, 0x02, 0xC1, 0xF4},
     [](guest_machine &m) {
         // LAR takes three bytes, and its trap must be reported like that of an emulated
         // instruction, at kCode + 3.
         m.set(pc::GUEST_RFLAGS, 0x102);
         m.add_exception(1);
     },
     0, 0x4000, kAny, kCode + 3, 0x80000301},
    {"TF: #DB after REP MOVSB with a count of 0",
     {0x31, 0xC9, 0x68, 0x02, 0x01, 0, 0, 0x9D, 0xF3, 0xA4, 0xF4},
     [](guest_machine &m) { m.add_exception(1); }, 0, 0x4000, kAny, kCode + 10, 0x80000301},
    {"TF: REP MOVSB traps after each element, with RF in the saved flags",
     {0xBE, 0, 0, 4, 0, 0xBF, 0, 1, 4, 0, 0xB9, 3, 0, 0, 0, 0x68, 0x02, 0x01, 0, 0, 0x9D, 0xF3,
      0xA4, 0xF4},
     [](guest_machine &m) {
         // The second source byte is nonzero so that a second copied element would show at kData +
         // 0x101, which has to stay 0.
         memcpy(m.host(kData), "\xAB\xCD", 2);
         m.add_exception(1);
     },
     0, 0x4000, kAny, kCode + 21, 0x80000301, 0, 0, 0,
     [](guest_machine &m, uint32_t) {
         // Two elements remain, so RIP points at the REP MOVSB itself, 21 bytes in, and RF marks
         // an instruction stopped midway: 0x102 with bit 16 gives 0x10102.
         EXPECT_EQ(m.get(pc::GUEST_RFLAGS), 0x10102u);
         EXPECT_EQ(m.host(kData + 0x100)[0], 0xAB);
         EXPECT_EQ(m.host(kData + 0x101)[0], 0) << "one element";
     }},
    {"TF: REP STOSB traps after each element",
     {0xBF, 0, 1, 4, 0, 0xB9, 3, 0, 0, 0, 0xB0, 0xAB, 0x68, 0x02, 0x01, 0, 0, 0x9D, 0xF3, 0xAA,
      0xF4},
     [](guest_machine &m) { m.add_exception(1); }, 0, 0x4000, kAny, kCode + 18, 0x80000301, 0,
     0, 0,
     [](guest_machine &m, uint32_t) {
         EXPECT_EQ(m.host(kData + 0x100)[0], 0xAB);
         EXPECT_EQ(m.host(kData + 0x101)[0], 0) << "one element";
     }},
    {"TF: HLT steps and wakes", {0xF4, 0x90},
     [](guest_machine &m) {
         // Bit 7 is HLT exiting. With it off, HLT executes in the guest, and the single-step trap
         // ends the halt with RIP after the HLT.
         m.set(pc::CPU_BASED_VM_EXEC_CONTROL, m.get(pc::CPU_BASED_VM_EXEC_CONTROL) & ~(1u << 7));
         m.set(pc::GUEST_RFLAGS, 0x102);
         m.add_exception(1);
     },
     0, 0x4000, kAny, kCode + 1, 0x80000301},
    {"TF: POPF that sets TF traps after the next instruction",
     {0x68, 0x02, 0x01, 0, 0, 0x9D, 0x90, 0xF4},
     [](guest_machine &m) { m.add_exception(1); }, 0, 0x4000, kAny, kCode + 7, 0x80000301},
    {"TF: STI traps at once", {0xFB, 0x90, 0xF4},
     [](guest_machine &m) {
         // STI's shadow holds back interrupts, not the single-step trap, so the trap arrives at
         // kCode + 1, before the NOP. Compare the MOV SS cases, where it waits one instruction
         // longer.
         m.set(pc::GUEST_RFLAGS, 0x102);
         m.add_exception(1);
     },
     0, 0x4000, kAny, kCode + 1, 0x80000301},
    {"TF: MOV SS holds the trap past the next instruction",
     of(kSetTfThenMovSs, sizeof kSetTfThenMovSs, {0x90, 0xF4}),
     [](guest_machine &m) { m.add_exception(1); }, 0, 0x4000, kAny, kCode + 11, 0x80000301},
    {"TF: an exit in the MOV SS shadow leaves the trap pending",
     of(kSetTfThenMovSs, sizeof kSetTfThenMovSs, {0x0F, 0xA2}), nullptr, 10, 0, 2, kCode + 10, 0,
     0, 0, 0,
     [](guest_machine &m, uint32_t) {
         // The trap earned by MOV SS had not been delivered when CPUID exited. It is saved as BS
         // (0x4000) together with the MOV SS blocking bit (2), so a later entry can take it up
         // where it stopped.
         EXPECT_EQ(m.get(pc::GUEST_PENDING_DBG_EXCEPTIONS), 0x4000u);
         EXPECT_EQ(m.get(pc::GUEST_INTERRUPTIBILITY_INFO), 2u);
     }},
    {"a pending single step VM entry finds is taken at once", {0x90, 0xF4},
     [](guest_machine &m) {
         // TF itself is not needed here: the pending bit alone makes the entry deliver the #DB
         // before the NOP, so RIP is still kCode.
         m.set(pc::GUEST_PENDING_DBG_EXCEPTIONS, 0x4000);
         m.add_exception(1);
     },
     0, 0x4000, kAny, kCode, 0x80000301, 0, 0, 0,
     [](guest_machine &m, uint32_t) {
         EXPECT_EQ(m.get(pc::GUEST_PENDING_DBG_EXCEPTIONS), 0u);
     }},
    {"a pending single step in the MOV SS shadow waits for the next instruction", {0x90, 0xF4},
     [](guest_machine &m) {
         m.set(pc::GUEST_PENDING_DBG_EXCEPTIONS, 0x4000);
         m.set(pc::GUEST_INTERRUPTIBILITY_INFO, 2);
         // VM entry checks that, under MOV SS blocking, a pending BS agrees with TF, so TF must be
         // set here or the entry would fail as invalid guest state.
         m.set(pc::GUEST_RFLAGS, 0x102);
         m.add_exception(1);
     },
     0, 0x4000, kAny, kCode + 1, 0x80000301},
    {"an injected event takes the place of pending debug traps", {0xF4},
     [](guest_machine &m) {
         m.set(pc::GUEST_PENDING_DBG_EXCEPTIONS, 0x4000);
         m.set(pc::VM_ENTRY_INTR_INFO, 0x80000030);
         m.set(pc::GUEST_RFLAGS, 0x202);
         // Makes a wrongly kept trap visible: it would end the run with reason 0 instead of at the
         // HLT of handler 0x30.
         m.add_exception(1);
     },
     12, 0, 1, kHandlers + 4 * 0x30, 0, 0, 0, 0,
     [](guest_machine &m, uint32_t) {
         EXPECT_EQ(m.get(pc::GUEST_PENDING_DBG_EXCEPTIONS), 0u);
     }},
    {"TF: the guest's own #DB handler sees DR6.BS", {0x90, 0xF4},
     [](guest_machine &m) {
         m.set(pc::GUEST_RFLAGS, 0x102);
         // A DR6 value with no trap recorded. The delivered step has to add bit 14, giving
         // 0xFFFF4FF0. Vector 1 is not in the bitmap here, so the guest's own handler runs.
         pc::cpu_state_of(kCpu).dr[6] = 0xFFFF0FF0;
     },
     12, 0, 1, kHandlers + 4 * 1, 0, 0, 0, 0,
     [](guest_machine &m, uint32_t) {
         EXPECT_EQ(pc::cpu_state_of(kCpu).dr[6], 0xFFFF4FF0u);
         EXPECT_EQ(m.stack_word(kStackTop, 0), 0x102u) << "TF in the frame";
         EXPECT_EQ(m.stack_word(kStackTop, 2), kCode + 1);
         // Delivery clears TF after saving it in the frame; otherwise the handler would be stepped
         // too.
         EXPECT_EQ(m.get(pc::GUEST_RFLAGS) & kTf, 0u);
     }},
    {"IRET to virtual-8086 mode with CR4.VME ends the run as a triple fault",
     {0x68, 0x02, 0x00, 0x02, 0x00, 0x6A, 0x08, 0x6A, 0x00, 0xCF},
     [](guest_machine &m) { m.set(pc::GUEST_CR4, 0x2021); }, 2, 0, kAny, kCode + 9},
    {"VM entry into virtual-8086 mode with CR4.VME fails as invalid guest state", {0xF4},
     [](guest_machine &m) {
         // The segment fields of ES, CS, SS, DS, FS and GS follow each other at steps of 2.
         // Virtual-8086 mode requires base = selector * 16 (0x1000 * 16 = 0x10000), limit 0xFFFF
         // and access rights 0xF3, so these checks pass and CR4.VME is left as the cause of the
         // failure.
         for (unsigned i = 0; i < 6; i++) {
             m.set(pc::GUEST_ES_SELECTOR + 2 * i, 0x1000);
             m.set(pc::GUEST_ES_BASE + 2 * i, 0x10000);
             m.set(pc::GUEST_ES_LIMIT + 2 * i, 0xFFFF);
             m.set(pc::GUEST_ES_AR_BYTES + 2 * i, 0xF3);
         }
         m.set(pc::GUEST_RIP, 0);
         m.set(pc::GUEST_RFLAGS, 0x20002);
         // 0x2021 is VMXE (bit 13), PAE (bit 5) and VME (bit 0). The expected reason is 33,
         // invalid guest state, with bit 31 marking a failed entry.
         m.set(pc::GUEST_CR4, 0x2021);
     },
     0x80000021, 0, kAny, 0},
    {"MOV DS with a selector past the GDT's limit is #GP(selector)",
     {0x66, 0xB8, 0x40, 0x00, 0x8E, 0xD8},
     [](guest_machine &m) { m.add_exception(13); }, 0, 0, kAny, kCode + 4, 0x80000B0D, 0x40},
    {"MOV SS of a segment that is not present is #SS(selector)",
     {0x66, 0xB8, 0x30, 0x00, 0x8E, 0xD0},
     [](guest_machine &m) {
         // 0x13 is the usual 0x93 without the present bit. For SS a missing segment raises vector
         // 12; the row after this loads the same descriptor into DS and expects vector 11.
         m.add_gdt_entry(6, segment_descriptor(0, 0xFFFFF, 0x13, 0xC));
         m.add_exception(12);
     },
     0, 0, kAny, kCode + 4, 0x80000B0C, 0x30},
    {"MOV DS of a segment that is not present is #NP(selector)",
     {0x66, 0xB8, 0x30, 0x00, 0x8E, 0xD8},
     [](guest_machine &m) {
         m.add_gdt_entry(6, segment_descriptor(0, 0xFFFFF, 0x13, 0xC));
         m.add_exception(11);
     },
     0, 0, kAny, kCode + 4, 0x80000B0B, 0x30},
    {"the MSR areas: loaded at entry, stored and loaded at exit",
     {0xB9, 0x74, 0x01, 0, 0, 0x0F, 0x32, 0xF4},
     [](guest_machine &m) {
         // An entry is four dwords: MSR index, reserved, value low, value high. The first sets
         // 0x174 to 0x55 at entry, the second, at kData + 16, receives 0x174 at exit, and the
         // third, at kData + 32, supplies 1 for 0x1D9, the debug control MSR.
         const uint32_t area[12] = {0x174, 0, 0x55, 0, 0x174, 0, 0, 0, 0x1D9, 0, 1, 0};
         m.load(kData, area, sizeof area);
         m.set(pc::VM_ENTRY_MSR_LOAD_ADDR, kData);
         m.set(pc::VM_ENTRY_MSR_LOAD_COUNT, 1);
         m.set(pc::VM_EXIT_MSR_STORE_ADDR, kData + 16);
         m.set(pc::VM_EXIT_MSR_STORE_COUNT, 1);
         m.set(pc::VM_EXIT_MSR_LOAD_ADDR, kData + 32);
         m.set(pc::VM_EXIT_MSR_LOAD_COUNT, 1);
     },
     12, 0, 1, kCode + 7, 0, 0, 0, 0,
     [](guest_machine &m, uint32_t eax) {
         EXPECT_EQ(eax, 0x55u);
         EXPECT_EQ(m.host(kData + 24)[0], 0x55) << "stored at exit";
         EXPECT_EQ(pc::cpu_state_of(kCpu).debugctl, 1u) << "the host's, loaded at exit";
     }},
    {"an MSR the processor lacks fails the entry", {0xF4},
     [](guest_machine &m) {
         // The first entry is valid and the second names the missing MSR. The failed entry reports
         // reason 34 with bit 31, and the qualification is the position of the bad entry counted
         // from 1, thus 2.
         const uint32_t area[8] = {0x174, 0, 0, 0, 0x1234, 0, 0, 0};
         m.load(kData, area, sizeof area);
         m.set(pc::VM_ENTRY_MSR_LOAD_ADDR, kData);
         m.set(pc::VM_ENTRY_MSR_LOAD_COUNT, 2);
     },
     0x80000022, 2, kAny, kCode},
    {"an injected NMI blocks NMIs", {0xF4},
     [](guest_machine &m) {
         // Virtual NMIs are among these bits, so the injected NMI (type 2, vector 2) sets the
         // guest's own blocking state, read back as bit 3 of the interruptibility field.
         m.set(pc::PIN_BASED_VM_EXEC_CONTROL, 0x3F);
         m.set(pc::VM_ENTRY_INTR_INFO, 0x80000202);
     },
     12, 0, 1, kHandlers + 4 * 2, 0, 0, 0, 0,
     [](guest_machine &m, uint32_t) {
         EXPECT_EQ(m.get(pc::GUEST_INTERRUPTIBILITY_INFO), 8u);
     }},
    {"IRET from the NMI handler unblocks NMIs", {0xF4},
     [](guest_machine &m) {
         m.set(pc::PIN_BASED_VM_EXEC_CONTROL, 0x3F);
         m.set(pc::VM_ENTRY_INTR_INFO, 0x80000202);
         // With IRET as the handler, the guest returns to the HLT at kCode, and the blocking that
         // the injection set must be gone by then.
         m.host(kHandlers + 4 * 2)[0] = 0xCF;
     },
     12, 0, 1, kCode, 0, 0, 0, 0,
     [](guest_machine &m, uint32_t) {
         EXPECT_EQ(m.get(pc::GUEST_INTERRUPTIBILITY_INFO), 0u);
     }},
    {"LAR of the kernel's code segment", {0xB9, 0x08, 0, 0, 0, 0x0F, 0x02, 0xC1, 0xF4}, nullptr,
     12, 0, 1, kCode + 8, 0, 0, 0, 0,
     [](guest_machine &m, uint32_t eax) {
         // LAR returns the descriptor's upper dword without the base bytes: access byte 0x9B and
         // the nibbles C (flags) and F (limit bits 19:16).
         EXPECT_EQ(eax, 0x00CF9B00u);
         EXPECT_TRUE(m.get(pc::GUEST_RFLAGS) & 0x40) << "ZF";
     }},
    {"LSL of the TSS", {0xB9, 0x28, 0, 0, 0, 0x0F, 0x03, 0xC1, 0xF4}, nullptr, 12, 0, 1,
     kCode + 8, 0, 0, 0, 0, [](guest_machine &, uint32_t eax) { EXPECT_EQ(eax, 0x67u); }},
    {"LAR at CPL 3 does not see a DPL 0 segment",
     {0xB9, 0x08, 0, 0, 0, 0xB8, 0x34, 0x12, 0, 0, 0x0F, 0x02, 0xC1, 0xF4},
     [](guest_machine &m) {
         m.user_mode();
         // 0x42 has ZF set beforehand, so finding it clear proves that LAR cleared it. EAX is
         // preloaded with 0x1234 to show that a refused LAR leaves its destination alone. The
         // HLT's #GP at CPL 3 ends the run.
         m.set(pc::GUEST_RFLAGS, 0x42);
         m.add_exception(13);
     },
     0, 0, kAny, kCode + 13, 0x80000B0D, 0, 0, 0,
     [](guest_machine &m, uint32_t eax) {
         EXPECT_EQ(eax, 0x1234u);
         EXPECT_FALSE(m.get(pc::GUEST_RFLAGS) & 0x40) << "ZF";
     }},
    {"VERW of the user data segment at CPL 3", {0xB9, 0x23, 0, 0, 0, 0x0F, 0x00, 0xE9, 0xF4},
     [](guest_machine &m) {
         m.user_mode();
         m.add_exception(13);
     },
     0, 0, kAny, kCode + 8, 0x80000B0D, 0, 0, 0,
     [](guest_machine &m, uint32_t) { EXPECT_TRUE(m.get(pc::GUEST_RFLAGS) & 0x40) << "ZF"; }},
    {"16-bit code: operand size and EIP", {0xB8, 0x34, 0x12, 0x66, 0xB8, 0x78, 0x56, 0x34, 0x12,
                                           0xB8, 0x11, 0x11, 0x0F, 0xA2},
     [](guest_machine &m) {
         // 0x809B has the default-size bit clear, which makes the segment 16-bit. With the base at
         // kCode, RIP counts from 0, so CPUID is found at 3 + 6 + 3 = 12. The prefixed MOV sets
         // EAX to 0x12345678 and the last one replaces its low half: 0x12341111.
         m.set(pc::GUEST_CS_AR_BYTES, 0x809B);
         m.set(pc::GUEST_CS_BASE, kCode);
         m.set(pc::GUEST_RIP, 0);
     },
     10, 0, 2, 12, 0, 0, 0, 0,
     [](guest_machine &, uint32_t eax) { EXPECT_EQ(eax, 0x12341111u); }},
    {"an undefined opcode is #UD", {0x0F, 0x0B},
     [](guest_machine &m) { m.add_exception(6); }, 0, 0, kAny, kCode, 0x80000306},
};

// Builds a fresh machine for each row, so page tables, descriptors and VMCS fields changed by one
// setup do not reach the next. The order is load, setup, entry, then the comparison of the exit's
// fields.
TEST(GuestExecution, ExitTable)
{
    for (const exit_case &c : kExitCases) {
        SCOPED_TRACE(c.name);
        guest_machine m(!c.two_level);
        m.load(kCode, c.code.data(), c.code.size());
        if (c.setup)
            c.setup(m);
        uint32_t eax = m.enter();
        // If execution fell through the VM entry, there was no exit and the fields below would
        // mean nothing, so the test stops here and prints the instruction error.
        ASSERT_FALSE(m.fell_through) << "error " << m.get(pc::VM_INSTRUCTION_ERROR);
        EXPECT_EQ(m.get(pc::VM_EXIT_REASON), c.reason);
        EXPECT_EQ(m.get(pc::EXIT_QUALIFICATION), c.qualification);
        EXPECT_EQ(m.get(pc::GUEST_RIP), c.rip);
        if (c.insn_len != kAny) {
            EXPECT_EQ(m.get(pc::VM_EXIT_INSTRUCTION_LEN), c.insn_len);
        }
        EXPECT_EQ(m.get(pc::VM_EXIT_INTR_INFO), c.intr_info);
        // The error-code field is defined only when the information word says a code was
        // delivered, so a #DB or #UD row does not look at it.
        if (c.intr_info & pc::INTR_INFO_DELIVER_CODE) {
            EXPECT_EQ(m.get(pc::VM_EXIT_INTR_ERROR_CODE), c.intr_error) << "error code";
        }
        EXPECT_EQ(m.get(pc::IDT_VECTORING_INFO), c.idt_vectoring);
        if (c.idt_vectoring & pc::INTR_INFO_DELIVER_CODE) {
            EXPECT_EQ(m.get(pc::IDT_VECTORING_ERROR_CODE), c.idt_error);
        }
        if (c.check)
            c.check(m, eax);
    }
}

TEST(GuestExecution, AFetchFromANoExecutePageFaults)
{
    guest_machine m;
    // Without EFER.NXE bit 63 of a PTE is a reserved bit, and the fetch would fault with a
    // different error code.
    if (!(pc::cpu_state_of(kCpu).efer & pc::kEferNxe))
        GTEST_SKIP() << "the processor has no NX";
    const uint8_t hlt = 0xF4;
    m.load(kCode, &hlt, 1);
    m.pae_pte(kCode) |= 1ull << 63;
    m.enter();
    EXPECT_EQ(m.get(pc::VM_EXIT_REASON), 0u);
    EXPECT_EQ(m.get(pc::VM_EXIT_INTR_INFO), 0x80000B0Eu);
    EXPECT_EQ(m.get(pc::VM_EXIT_INTR_ERROR_CODE), 0x11u) << "present, instruction fetch";
    EXPECT_EQ(m.get(pc::EXIT_QUALIFICATION), kCode);
}

// An x87 error is recorded by the instruction that causes it and raised by the next waiting one.
// FDIVP divides 1.0 by 0.0 without a fault, and FWAIT, after 9 + 6 + 2 + 2 + 2 = 21 bytes, raises
// vector 16, which carries no error code.
TEST(GuestExecution, AnUnmaskedFpuExceptionIsMfInTheGuest)
{
    guest_machine m;
    const uint8_t code[] = {
        0x66, 0xC7, 0x05, 0, 0, 4, 0, 0x7B, 0x03,  // mov word [0x40000], 0x037B (ZE unmasked)
        0xD9, 0x2D, 0, 0, 4, 0,                    // fldcw [0x40000]
        0xD9, 0xE8, 0xD9, 0xEE, 0xDE, 0xF9,        // fld1; fldz; fdivp
        0x9B, 0xF4,                                // fwait; hlt
    };
    m.load(kCode, code, sizeof code);
    m.add_exception(16);
    m.enter();
    EXPECT_EQ(m.get(pc::VM_EXIT_REASON), 0u);
    EXPECT_EQ(m.get(pc::VM_EXIT_INTR_INFO), 0x80000310u);
    EXPECT_EQ(m.get(pc::GUEST_RIP), kCode + 21) << "taken at the next waiting instruction";
    // Without the reset, the pending unmasked exception would hit the next waiting x87 instruction
    // of the test program itself.
    asm volatile("fninit");  // the guest's state was this thread's
}

TEST(GuestExecution, GeneralRegistersCrossTheEntryAndTheExit)
{
    guest_machine m;
    const uint8_t code[] = {0x40, 0x0F, 0xA2};  // inc eax; cpuid
    m.load(kCode, code, sizeof code);
    // EAX goes in as 41 and comes back as 42: CPUID exits before it executes, so it has not
    // overwritten the register that INC changed.
    EXPECT_EQ(m.enter(41), 42u);
    EXPECT_EQ(m.get(pc::VM_EXIT_REASON), 10u);
    EXPECT_EQ(m.get(pc::GUEST_RIP), kCode + 1);
    // The handler advances past CPUID and resumes.
    m.set(pc::GUEST_RIP, kCode + 3);
    const uint8_t more[] = {0x48, 0xF4};  // dec eax; hlt
    m.load(kCode + 3, more, sizeof more);
    EXPECT_EQ(m.enter(42), 41u);
    EXPECT_EQ(m.get(pc::VM_EXIT_REASON), 12u);
}

// The first run leaves 1.0 on the FPU stack and exits at CPUID; the second run resumes behind it
// and stores that value. Had the exit or the second entry reset the FPU, FISTP would find an empty
// stack and not store 1.
TEST(GuestExecution, TheFpuStateLastsAcrossExits)
{
    guest_machine m;
    const uint8_t code[] = {0xD9, 0xE8, 0x0F, 0xA2,              // fld1; cpuid
                            0xDB, 0x1D, 0, 1, 4, 0,              // fistp [0x40100]
                            0xA1, 0, 1, 4, 0, 0xF4};             // mov eax, [0x40100]; hlt
    m.load(kCode, code, sizeof code);
    m.enter();
    ASSERT_EQ(m.get(pc::VM_EXIT_REASON), 10u);
    m.set(pc::GUEST_RIP, kCode + 4);
    EXPECT_EQ(m.enter(), 1u);
    EXPECT_EQ(m.get(pc::VM_EXIT_REASON), 12u);
}

// Random instruction streams, at CPL 0 and 3, with random registers and
// partly random descriptor and page tables: each run ends in an exit (a host
// interrupt ends one that loops), never in a fault of the host.
TEST(GuestExecution, RandomCodeEndsInAnExit)
{
    // The low five bits of the run number select the variations: CPL 3, a random IDT, a random
    // GDT, garbage data PTEs and garbage stack PTEs. 600 runs go through all 32 combinations at
    // least 18 times.
    constexpr int kRuns = 600;
    // The fixed seed, drawn from by this thread alone, makes the programs and tables of a given
    // run number the same in each execution.
    std::mt19937 random(12);
    for (int run = 0; run < kRuns; run++) {
        SCOPED_TRACE(run);
        guest_machine m;
        std::vector<uint8_t> code(4096);
        for (auto &b : code)
            b = uint8_t(random());
        m.load(kCode, code.data(), code.size());
        if (run & 1)
            m.user_mode();
        m.set(pc::GUEST_RSP, kStackTop - (random() & 0xFFC));
        // Exceptions go to the guest, through tables that may be garbage.
        m.set(pc::EXCEPTION_BITMAP, 0);
        // The base is 8-byte aligned and at most 0x7F8 bytes into the 4096 random bytes, so all
        // 256 gates (2048 bytes) are random data.
        if (run & 2)
            m.set(pc::GUEST_IDTR_BASE, kCode + (random() & 0x7F8));
        if (run & 4) {
            m.set(pc::GUEST_GDTR_BASE, kCode + (random() & 0x7F8));
            m.set(pc::GUEST_GDTR_LIMIT, 0xFFFF);
        }
        auto garbage = [&] { return uint64_t(random()) << 32 | random(); };
        // These 64 pages run from kData (0x40000) up to kStackTop (0x80000), so they include the
        // 16 stack pages that bit 4 of the run number fills on its own.
        for (int k = 0; (run & 8) && k < 64; k++)
            m.pae_pte(kData + k * 4096) = garbage();
        for (int k = 0; (run & 16) && k < 16; k++)
            m.pae_pte(kStackTop - 4096 * (k + 1)) = garbage();
        std::mutex lock;
        std::condition_variable changed;
        bool done = false;
        // Comes before the thread starts, so an interrupt raised early stays pending until the
        // guest runs instead of arriving in this test's own code.
        pc::cli_on(kCpu);
        std::thread kicker([&] {
            std::unique_lock<std::mutex> hold(lock);
            // Waits at most 20 ms for the guest to end by itself and raises no interrupt if it
            // did. The predicate also covers a run that ended before this thread got to wait.
            if (changed.wait_for(hold, std::chrono::milliseconds(20), [&] { return done; }))
                return;
            // Releases the lock before raising the interrupt, so the main thread can set done even
            // while the interrupt is being handled.
            hold.unlock();
            pc::interrupt_begin(kCpu);  // pending until the exit's STI
            pc::interrupt_end(kCpu);
        });
        m.enter(random());
        EXPECT_FALSE(m.fell_through);
        {
            std::lock_guard<std::mutex> hold(lock);
            done = true;
        }
        changed.notify_all();
        // The thread uses lock, changed and done by reference, so it must finish before they go
        // out of scope at the end of the run.
        kicker.join();
        const uint32_t reason = uint32_t(m.get(pc::VM_EXIT_REASON));
        // Values below 64 are ordinary exit reasons. 0x80000021 is allowed as well: an entry that
        // rejects the guest state.
        EXPECT_TRUE(reason < 64 || reason == 0x80000021) << reason;
    }
    // Random code can leave any control word or pending exception in this thread's FPU.
    asm volatile("fninit");
}

TEST(GuestExecution, APendingHostInterruptEndsAnEndlessGuest)
{
    guest_machine m;
    const uint8_t loop[] = {0xEB, 0xFE};  // jmp $
    m.load(kCode, loop, sizeof loop);
    pc::cli_on(kCpu);  // as the core's entry path; an interrupt now waits
    std::thread dpc([] {
        pc::interrupt_begin(kCpu);
        pc::interrupt_end(kCpu);
    });
    // Entering only once the interrupt is pending fixes the case under test: the interrupt is
    // there before the guest's first instruction, not somewhere in its loop.
    while (!pc::interrupt_pending(kCpu))
        std::this_thread::yield();
    m.enter();  // its STI lets the interrupt in
    dpc.join();
    // Reason 1 is an external interrupt. The jump targets itself, so RIP is kCode however often it
    // ran.
    EXPECT_EQ(m.get(pc::VM_EXIT_REASON), 1u);
    EXPECT_EQ(m.get(pc::GUEST_RIP), kCode);
}

// The guest copies 768 KB with REP MOVSD over and over; a host interrupt
// ends the run, most often between two iterations.
TEST(GuestExecution, AnInterruptBetweenStringIterationsExitsWithRf)
{
    // Source and destination are the same address, so the copy leaves memory as it is, whatever
    // lies between 0x20000 and 0xDFFFF. The code at kCode is below that range. The final jump goes
    // back 19 bytes, from offset 19 to 0.
    const uint8_t loop[] = {0xBE, 0, 0, 2, 0,           // mov esi, 0x20000
                            0xBF, 0, 0, 2, 0,           // mov edi, 0x20000
                            0xB9, 0, 0, 3, 0,           // mov ecx, 0x30000
                            0xF3, 0xA5,                 // rep movsd
                            0xEB, 0xED};                // jmp to the start
    constexpr uint32_t kRepMovs = kCode + 15;
    bool seen_between = false;
    // Where the interrupt lands depends on timing, so up to 20 runs are tried until one stops
    // inside the REP MOVSD. The RF check below applies to the other runs as well.
    for (int run = 0; run < 20 && !seen_between; run++) {
        guest_machine m;
        m.load(kCode, loop, sizeof loop);
        pc::cli_on(kCpu);
        std::thread kicker([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            pc::interrupt_begin(kCpu);
            pc::interrupt_end(kCpu);
        });
        m.enter();
        kicker.join();
        ASSERT_EQ(m.get(pc::VM_EXIT_REASON), 1u);
        // At the REP MOVSD with some of it done (before its first move, RF
        // stays clear).
        const bool between = m.get(pc::GUEST_RIP) == kRepMovs &&
                             pc::guest_cpu_of(kCpu).regs.ecx != 0x30000;
        // RF is expected exactly when the instruction was stopped partway; an exit at one of the
        // MOVs, at the jump or before the first move must save it clear.
        EXPECT_EQ(m.get(pc::GUEST_RFLAGS) & kRf, between ? kRf : 0u) << m.get(pc::GUEST_RIP);
        seen_between |= between;
    }
    EXPECT_TRUE(seen_between) << "no exit fell between two iterations";
}

// Reduces a buffer to one number, so a mismatch prints two hashes instead of 8 KB of bytes. For n
// = 0 it returns the starting constant.
uint64_t fnv1a(const uint8_t *p, size_t n)
{
    uint64_t h = 0xCBF29CE484222325ull;
    for (size_t i = 0; i < n; i++)
        h = (h ^ p[i]) * 0x100000001B3ull;
    return h;
}

TEST(GuestExecution, AWorkloadGivesTheResultsItGivesOnTheHost)
{
    constexpr uint32_t kIterations = 3000, kBufferSize = 8192;
    std::vector<uint8_t> initial(kBufferSize);
    for (size_t i = 0; i < initial.size(); i++)
        initial[i] = uint8_t(i * 7 + (i >> 8));

    // The workload runs on a copy, so the initial bytes stay available for both guest runs.
    std::vector<uint8_t> native = initial;
    cpu_test_regs r{};
    // The register is 32 bits wide, so the buffer's address must fit in 32 bits.
    r.esi = uint32_t(reinterpret_cast<uintptr_t>(native.data()));
    r.ecx = kIterations;
    r.eflags = 0x202;
    cpu_test_run(&r, guest_workload_start);
    // Folds three result registers into one value, since enter() hands back EAX alone; the guest's
    // program has to end with the same fold for the comparison to hold.
    const uint32_t native_hash = r.eax ^ r.ebx ^ r.edx;

    for (bool pae : {true, false}) {
        SCOPED_TRACE(pae ? "PAE paging" : "2-level paging");
        guest_machine m(pae);
        memcpy(m.host(kData), initial.data(), kBufferSize);
        m.load_workload(kData, kIterations);
        uint32_t eax = m.enter();
        ASSERT_EQ(m.get(pc::VM_EXIT_REASON), 12u);
        EXPECT_EQ(m.get(pc::GUEST_RIP), kWorkloadHlt);
        EXPECT_EQ(eax, native_hash);
        // Compares the buffers as well, which catches a wrong store that did not influence the
        // result registers.
        EXPECT_EQ(fnv1a(m.host(kData), kBufferSize), fnv1a(native.data(), kBufferSize));
    }
}

// REP MOVS and REP STOS against a model that moves or stores one element
// after the other: overlap, both directions, and runs across page ends of
// the source and destination.
TEST(GuestExecution, RepeatedMovesMoveElementByElement)
{
    constexpr uint32_t kFill = 0x11223344;
    const struct {
        const char *name;
        // src and dst are offsets from kData, and count is in elements, not bytes. For backward
        // cases they name the highest element, where the copy starts.
        uint32_t src, dst, count;
        unsigned width;
        bool backward, store;
    } cases[] = {
        {"bytes onto the next byte", 0x100, 0x101, 64, 1, false, false},
        {"dwords across both page ends", 0xFF0, 0x1FF8, 32, 4, false, false},
        {"dwords over several pages", 0x2000, 0x10, 0x500, 4, false, false},
        {"dwords backward onto an overlap", 0x200, 0x208, 16, 4, true, false},
        {"dwords backward across a page start", 0x1100, 0x2010, 20, 4, true, false},
        {"stored bytes across a page end", 0, 0xFF3, 29, 1, false, true},
        {"stored dwords over several pages", 0, 0x10, 0x500, 4, false, true},
        {"stored dwords backward across a page start", 0, 0x1008, 8, 4, true, true},
    };
    // The guest writes its final ESI, EDI and ECX just past the compared area, so that these
    // stores do not disturb the memory comparison.
    constexpr uint32_t kSize = 0x4000, kResults = kData + kSize;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        guest_machine m;
        std::vector<uint8_t> model(kSize);
        // The i >> 8 term shifts the pattern from one 256-byte block to the next, so data taken
        // from the wrong page does not match by chance of position.
        for (uint32_t i = 0; i < kSize; i++)
            model[i] = uint8_t(i * 13 + (i >> 8));
        memcpy(m.host(kData), model.data(), kSize);
        std::vector<uint8_t> code;
        auto imm32 = [&](uint32_t v) {
            for (int i = 0; i < 4; i++)
                code.push_back(uint8_t(v >> (8 * i)));
        };
        code.push_back(0xBE), imm32(kData + c.src);  // mov esi
        code.push_back(0xBF), imm32(kData + c.dst);  // mov edi
        code.push_back(0xB9), imm32(c.count);        // mov ecx
        code.push_back(0xB8), imm32(kFill);          // mov eax
        if (c.backward)
            code.push_back(0xFD);                    // std
        // The low opcode bit selects dwords: A4 and AA handle bytes, A5 and AB dwords.
        const uint8_t op = uint8_t((c.store ? 0xAA : 0xA4) | (c.width == 1 ? 0 : 1));
        code.insert(code.end(), {0xF3, op});         // rep movs / rep stos
        const uint8_t stores[3] = {0x35, 0x3D, 0x0D};  // mov [kResults + 4 n], esi / edi / ecx
        for (unsigned n = 0; n < 3; n++) {
            code.insert(code.end(), {0x89, stores[n]});
            imm32(kResults + 4 * n);
        }
        code.push_back(0xF4);
        m.load(kCode, code.data(), code.size());
        m.enter();
        ASSERT_EQ(m.get(pc::VM_EXIT_REASON), 12u);

        const long step = c.backward ? -long(c.width) : long(c.width);
        // For a backward case the product may wrap in 32-bit unsigned arithmetic, and adding the
        // offset wraps it back: 0x208 + 1 * -4 is 0x204.
        for (uint32_t i = 0; i < c.count; i++) {
            // One element per step makes overlaps behave as the instruction does. With src 0x100,
            // dst 0x101 and width 1, the first byte spreads over all 64 destinations, which a
            // single block move would not do.
            if (c.store)
                memcpy(&model[c.dst + i * step], &kFill, c.width);
            else
                memmove(&model[c.dst + i * step], &model[c.src + i * step], c.width);
        }
        // Covers the whole 16 KB, so stray writes outside the destination are found too.
        EXPECT_EQ(memcmp(m.host(kData), model.data(), kSize), 0);
        uint32_t regs[3];
        memcpy(regs, m.host(kResults), sizeof regs);
        // STOS does not use ESI, so it keeps its start value; EDI moves by count * step in both
        // kinds, downward when the direction flag is set.
        EXPECT_EQ(regs[0], kData + c.src + (c.store ? 0 : c.count * step));
        EXPECT_EQ(regs[1], kData + c.dst + c.count * step);
        EXPECT_EQ(regs[2], 0u);
    }
}

}  // namespace

namespace {

// A single-stepped REP STOS or MOVS traps after its first element, also
// where the pages' translations are cached (the data was touched first).
TEST(GuestExecution, ASingleSteppedRepeatedStringDoesOneElement)
{
    for (uint8_t op : {uint8_t(0xAB), uint8_t(0xA5)}) {
        SCOPED_TRACE(op == 0xAB ? "rep stosd" : "rep movsd");
        guest_machine m;
        memset(m.host(kData), 0, 64);
        // The source bytes equal the fill value in EAX, so both instructions leave 0x77777777 and
        // share one set of checks.
        memset(m.host(kData + 0x100), 0x77, 64);
        // The load through ESI and the store at EDI + 0x20 put a read and a write translation in
        // place before the string instruction; the store stays clear of the two dwords checked
        // below. TF is set by POPF as the last step, so the first trap falls due after the REP's
        // first element.
        const uint8_t code[] = {0xBF, 0x00, 0x00, 0x04, 0x00,  // mov edi, kData
                                0xBE, 0x00, 0x01, 0x04, 0x00,  // mov esi, kData + 0x100
                                0xB9, 0x04, 0x00, 0x00, 0x00,  // mov ecx, 4
                                0xB8, 0x77, 0x77, 0x77, 0x77,  // mov eax, 0x77777777
                                0x8B, 0x16,                    // mov edx, [esi]
                                0x89, 0x47, 0x20,              // mov [edi + 0x20], eax
                                0x9C,                          // pushf
                                0x81, 0x0C, 0x24, 0x00, 0x01, 0x00, 0x00,  // or dword [esp], TF
                                0x9D,                          // popf
                                0xF3, op,                      // rep stosd / rep movsd
                                0xF4};
        m.load(kCode, code, sizeof code);
        m.enter();
        ASSERT_EQ(m.get(pc::VM_EXIT_REASON), 12u);
        // Vector 1 is not added to the bitmap, so the trap goes to the guest's handler.
        EXPECT_EQ(m.get(pc::GUEST_RIP), kHandlers + 4 * 1) << "the #DB handler's HLT";
        uint32_t stored[2];
        memcpy(stored, m.host(kData), sizeof stored);
        EXPECT_EQ(stored[0], 0x77777777u);
        // Still zero from the memset: a fast path storing several elements at once would have
        // filled this dword as well.
        EXPECT_EQ(stored[1], 0u);
    }
}

}  // namespace
