// The decoded-instruction cache: code that changes after it ran, whether by
// a write or by a new mapping, runs as it is now.
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "platform/cpu/guest_cpu.h"
#include "platform/cpu/guest_test_machine.h"
#include "platform/cpu/vmcs_fields.h"
#include "platform/cpu/vmx.h"

namespace pc = platform::cpu;
using namespace guest_test;

namespace {

struct code_piece {
    uint32_t at;
    std::vector<uint8_t> bytes;
};

struct changed_code_case {
    const char *name;
    std::vector<code_piece> code;
    uint32_t eax;  // after the HLT
};

// Each runs an instruction once, changes it, and runs it again.
const changed_code_case kWrittenCases[] = {
    {"the opcode, by a store before it",
     {{kCode, {0xB9, 2, 0, 0, 0,                  // mov ecx, 2
               0xB3, 0x40,                        // mov bl, 0x40 (inc eax)
               0x88, 0x1D, 0x0D, 0x00, 0x01, 0x00,  // L: mov [kCode + 13], bl
               0x40,                              // inc eax, then dec eax
               0xB3, 0x48,                        // mov bl, 0x48 (dec eax)
               0x49, 0x75, 0xF4,                  // dec ecx; jnz L
               0xF4}}},
     0},
    {"an immediate, by a store after it",
     {{kCode, {0xB9, 2, 0, 0, 0,                            // mov ecx, 2
               0x83, 0xC0, 0x01,                            // L: add eax, 1, then 0x10
               0xC6, 0x05, 0x07, 0x00, 0x01, 0x00, 0x10,    // mov byte [kCode + 7], 0x10
               0x49, 0x75, 0xF3,                            // dec ecx; jnz L
               0xF4}}},
     0x11},
    {"a two-byte opcode, by a store after it",
     {{kCode, {0xB9, 2, 0, 0, 0,                            // mov ecx, 2
               0xB3, 0x80,                                  // mov bl, 0x80
               0x0F, 0xB6, 0xC3,                            // L: movzx eax, bl, then movsx
               0xC6, 0x05, 0x08, 0x00, 0x01, 0x00, 0xBE,    // mov byte [kCode + 8], 0xBE
               0x49, 0x75, 0xF3,                            // dec ecx; jnz L
               0xF4}}},
     0xFFFFFF80},
    {"a ModRM byte, by a store after it",
     {{kCode, {0xB9, 2, 0, 0, 0,                            // mov ecx, 2
               0xFF, 0xC0,                                  // L: inc eax, then dec eax
               0xC6, 0x05, 0x06, 0x00, 0x01, 0x00, 0xC8,    // mov byte [kCode + 6], 0xC8
               0x49, 0x75, 0xF4,                            // dec ecx; jnz L
               0xF4}}},
     0},
    {"an instruction across the page end, on its second page",
     {{kCode, {0xB9, 2, 0, 0, 0,             // mov ecx, 2
               0xE9, 0xF3, 0x0F, 0, 0}},     // L: jmp 0x10FFD
      {0x10FFD, {0x05, 0x01, 0x00, 0x00, 0x00,                  // add eax, 1, then 0x10001
                 0xC6, 0x05, 0x00, 0x10, 0x01, 0x00, 0x01,      // mov byte [0x11000], 1
                 0x49,                                          // dec ecx
                 0x0F, 0x85, 0xF5, 0xEF, 0xFF, 0xFF,            // jnz L
                 0xF4}}},
     0x10002},
};

TEST(GuestDecodeCache, CodeWrittenAfterItRanRunsAsWritten)
{
    for (const changed_code_case &c : kWrittenCases) {
        SCOPED_TRACE(c.name);
        guest_machine m;
        for (const code_piece &p : c.code)
            m.load(p.at, p.bytes.data(), p.bytes.size());
        EXPECT_EQ(m.enter(0), c.eax);
        EXPECT_EQ(m.get(pc::VM_EXIT_REASON), 12u);
    }
}

// A call into the page at 0x20000, a new mapping of it onto the frame at
// 0x21000 made known by `flush`, and the same call again.
std::vector<uint8_t> remapping_code(uint32_t new_pte, std::initializer_list<uint8_t> flush)
{
    std::vector<uint8_t> code = {0xE8, 0xFB, 0xFF, 0x00, 0x00};  // call 0x20000
    const uint32_t pte_la = kPaeTable + 8 * 0x20;
    code.insert(code.end(), {0xC7, 0x05});  // mov dword [pte], new_pte
    for (uint32_t v : {pte_la, new_pte})
        for (int i = 0; i < 4; i++)
            code.push_back(static_cast<uint8_t>(v >> (8 * i)));
    code.insert(code.end(), flush);
    const uint32_t next = kCode + static_cast<uint32_t>(code.size()) + 5;
    const uint32_t rel = 0x20000 - next;
    code.push_back(0xE8);  // call 0x20000
    for (int i = 0; i < 4; i++)
        code.push_back(static_cast<uint8_t>(rel >> (8 * i)));
    code.push_back(0xF4);
    return code;
}

struct remap_fixture {
    guest_machine m;
    uint32_t new_pte;

    remap_fixture()
    {
        const uint8_t old_page[] = {0x40, 0xC3};              // inc eax; ret
        const uint8_t new_page[] = {0x83, 0xC0, 0x10, 0xC3};  // add eax, 0x10; ret
        m.load(0x20000, old_page, sizeof old_page);
        m.load(0x21000, new_page, sizeof new_page);
        new_pte = static_cast<uint32_t>((m.pae_pte(0x20000) & 0xFFF) | 0x21000);
    }
};

TEST(GuestDecodeCache, CodeMappedAnewByInvlpgRunsFromTheNewPage)
{
    remap_fixture f;
    guest_machine &m = f.m;
    m.set(pc::CPU_BASED_VM_EXEC_CONTROL,
          m.get(pc::CPU_BASED_VM_EXEC_CONTROL) & ~pc::CPU_INVLPG_EXITING);
    const std::vector<uint8_t> code =
        remapping_code(f.new_pte, {0x0F, 0x01, 0x3D, 0x00, 0x00, 0x02, 0x00});  // invlpg [0x20000]
    m.load(kCode, code.data(), code.size());
    EXPECT_EQ(m.enter(0), 0x11u);
    EXPECT_EQ(m.get(pc::VM_EXIT_REASON), 12u);
}

// A call into the page at 0x20000, an exit, and the same call again.
const uint8_t kCallExitCall[] = {0xE8, 0xFB, 0xFF, 0x00, 0x00,  // call 0x20000
                                 0x0F, 0xA2,                    // cpuid
                                 0xE8, 0xF4, 0xFF, 0x00, 0x00,  // call 0x20000
                                 0xF4};

// The page is written while the guest is out, as a device's DMA or the
// device model writes guest memory: through the host's mapping.
TEST(GuestDecodeCache, CodeRewrittenByTheHostAcrossAnEntryRunsAsRewritten)
{
    remap_fixture f;
    guest_machine &m = f.m;
    m.load(kCode, kCallExitCall, sizeof kCallExitCall);
    EXPECT_EQ(m.enter(0), 1u);
    ASSERT_EQ(m.get(pc::VM_EXIT_REASON), 10u);
    memcpy(m.host(0x20000), m.host(0x21000), 4);
    m.set(pc::GUEST_RIP, kCode + 7);
    EXPECT_EQ(m.enter(1), 0x11u);
    EXPECT_EQ(m.get(pc::VM_EXIT_REASON), 12u);
}

// The guest switches CR3 to tables that map the page onto the other frame:
// the load exits, and the core enters again with the new CR3 (its shadow).
TEST(GuestDecodeCache, CodeMappedAnewByACr3SwitchRunsFromTheNewPage)
{
    remap_fixture f;
    guest_machine &m = f.m;
    constexpr uint32_t kPdpt2 = 0x100000, kDirectory2 = 0x101000, kTable2 = 0x102000;
    memcpy(m.host(kDirectory2), m.host(kPaeDirectory), 4096);
    memcpy(m.host(kTable2), m.host(kPaeTable), 4096);
    reinterpret_cast<uint64_t *>(m.host(kPdpt2))[0] = kDirectory2 | 1;
    reinterpret_cast<uint64_t *>(m.host(kDirectory2))[0] = kTable2 | 7;
    reinterpret_cast<uint64_t *>(m.host(kTable2))[0x20] = f.new_pte;
    const uint8_t code[] = {0xE8, 0xFB, 0xFF, 0x00, 0x00,  // call 0x20000
                            0x0F, 0x22, 0xDB,              // mov cr3, ebx
                            0xE8, 0xF3, 0xFF, 0x00, 0x00,  // call 0x20000
                            0xF4};
    m.load(kCode, code, sizeof code);
    const uint32_t eax = m.enter(0);
    EXPECT_EQ(eax, 1u);
    ASSERT_EQ(m.get(pc::VM_EXIT_REASON), 28u);
    m.set(pc::GUEST_CR3, kPdpt2);
    m.set(pc::GUEST_RIP, kCode + 8);
    EXPECT_EQ(m.enter(eax), 0x11u);
    EXPECT_EQ(m.get(pc::VM_EXIT_REASON), 12u);
}

// The mapping of the page called changes while the guest is out. Under a
// VPID the old translation outlives the exit, as on the processor, until
// INVVPID drops it (as the core does after each change of a mapping);
// without one the entry drops it.
TEST(GuestDecodeCache, CodeMappedAnewAcrossAnEntryRunsFromThePageTheTlbHolds)
{
    struct remap_case {
        const char *name;
        bool vpid;
        int invvpid_type;  // -1: none
        uint32_t eax;      // 0x11: the new page ran, 2: the old one again
    } cases[] = {
        {"no VPID: the entry flushes", false, -1, 0x11},
        {"VPID, no INVVPID: the old translation stays", true, -1, 2},
        {"VPID, INVVPID of the address", true, 0, 0x11},
        {"VPID, INVVPID of the context", true, 1, 0x11},
        {"VPID, INVVPID of all contexts", true, 2, 0x11},
    };
    for (const remap_case &c : cases) {
        SCOPED_TRACE(c.name);
        remap_fixture f;
        guest_machine &m = f.m;
        if (!c.vpid)
            m.set(pc::SECONDARY_VM_EXEC_CONTROL, 0);
        m.load(kCode, kCallExitCall, sizeof kCallExitCall);
        EXPECT_EQ(m.enter(0), 1u);
        ASSERT_EQ(m.get(pc::VM_EXIT_REASON), 10u);
        m.pae_pte(0x20000) = f.new_pte;
        if (c.invvpid_type >= 0) {
            const uint64_t descriptor[2] = {c.invvpid_type == 2 ? 0u : 1u, 0x20000};
            pc::cpu_state &s = pc::cpu_state_of(kCpu);
            pthread_mutex_lock(&s.lock);
            const auto done = pc::vmx_invvpid(s, uint32_t(c.invvpid_type), descriptor);
            pthread_mutex_unlock(&s.lock);
            ASSERT_EQ(done.what, pc::vmx_outcome::succeed);
        }
        m.set(pc::GUEST_RIP, kCode + 7);
        EXPECT_EQ(m.enter(1), c.eax);
        EXPECT_EQ(m.get(pc::VM_EXIT_REASON), 12u);
    }
}

// The page the guest runs in is mapped anew by the instructions in it, and
// the ones after the INVLPG come from the new frame: falling through within
// a page keeps no translation a flush dropped.
TEST(GuestDecodeCache, ThePageRunningRemapsItselfAndRunsOnFromTheNewFrame)
{
    remap_fixture f;
    guest_machine &m = f.m;
    m.set(pc::CPU_BASED_VM_EXEC_CONTROL,
          m.get(pc::CPU_BASED_VM_EXEC_CONTROL) & ~pc::CPU_INVLPG_EXITING);
    std::vector<uint8_t> code = {0xC7, 0x05};  // mov dword [pte], new_pte
    for (uint32_t v : {kPaeTable + 8 * 0x20, f.new_pte})
        for (int i = 0; i < 4; i++)
            code.push_back(static_cast<uint8_t>(v >> (8 * i)));
    code.insert(code.end(), {0x0F, 0x01, 0x3D, 0x00, 0x00, 0x02, 0x00});  // invlpg [0x20000]
    const uint32_t tail = static_cast<uint32_t>(code.size());
    m.load(0x21000, code.data(), code.size());
    code.insert(code.end(), {0x40, 0xF4});  // inc eax; hlt
    m.load(0x20000, code.data(), code.size());
    const uint8_t new_tail[] = {0x83, 0xC0, 0x10, 0xF4};  // add eax, 0x10; hlt
    m.load(0x21000 + tail, new_tail, sizeof new_tail);
    m.set(pc::GUEST_RIP, 0x20000);
    EXPECT_EQ(m.enter(0), 0x10u);
    EXPECT_EQ(m.get(pc::VM_EXIT_REASON), 12u);
}

// A far jump to the next offset under a CS with another base runs the
// bytes at the new linear address, though the offset lies in the page the
// jump came from.
TEST(GuestDecodeCache, AFarJumpToTheNextOffsetUnderAnotherBaseRunsTheNewAddress)
{
    guest_machine m;
    m.add_gdt_entry(6, segment_descriptor(0x1000, 0xFFFFF, 0x9B, 0xC));
    const uint8_t jump[] = {0xEA, 0x07, 0x00, 0x01, 0x00, 0x30, 0x00,  // jmp 0x30:kCode + 7
                            0x40, 0xF4};                               // inc eax; hlt
    const uint8_t moved[] = {0x83, 0xC0, 0x10, 0xF4};                  // add eax, 0x10; hlt
    m.load(kCode, jump, sizeof jump);
    m.load(kCode + 0x1000 + 7, moved, sizeof moved);
    EXPECT_EQ(m.enter(0), 0x10u);
    EXPECT_EQ(m.get(pc::VM_EXIT_REASON), 12u);
}

// The same bytes run as 32-bit code and then, through a far jump to a
// 16-bit code segment over them, as 16-bit code: the decode of one size
// does not serve the other, though the code page stays the same.
TEST(GuestDecodeCache, BytesRunAsCodeOfEitherSizeDecodeForEach)
{
    guest_machine m;
    m.add_gdt_entry(6, segment_descriptor(kCode, 0xFFFF, 0x9B, 0));  // 16-bit code at kCode
    const uint8_t code[] = {
        0x90, 0x90,                                // nop; nop (16-bit code only)
        0x68, 0x34, 0x12, 0xEB, 0x07,              // push 0x07EB1234 | push 0x1234; jmp +7
        0xEA, 0xFE, 0x00, 0x00, 0x00, 0x30, 0x00,  // jmp 0x30:0xFE (32-bit code only)
        0xF4};                                      // hlt (16-bit code only)
    m.load(kCode + 0xFE, code, sizeof code);
    m.set(pc::GUEST_RIP, kCode + 0x100);
    m.enter(0);
    EXPECT_EQ(m.get(pc::VM_EXIT_REASON), 12u);
    EXPECT_EQ(m.get(pc::GUEST_RIP), 0x10Cu);
    EXPECT_EQ(m.get(pc::GUEST_RSP), kStackTop - 4 - 2);
}

}  // namespace

namespace {

// An instruction that runs once without an exit (its port or MSR passes),
// then exits (its operand register names one that does not).
struct exit_length_case {
    const char *name;
    std::vector<uint8_t> passes, insn, exits;
    uint32_t reason;
};

const exit_length_case kExitLengthCases[] = {
    {"in al, dx", {0xBA, 0x80, 0, 0, 0}, {0xEC}, {0xBA, 0x60, 0, 0, 0}, 30},
    {"out dx, ax", {0xBA, 0x80, 0, 0, 0}, {0x66, 0xEF}, {0xBA, 0x60, 0, 0, 0}, 30},
    {"rdmsr", {0xB9, 0x74, 0x01, 0, 0}, {0x0F, 0x32}, {0xB9, 0x10, 0, 0, 0}, 31},
};

// The exit from an instruction run from its cached decode gives the
// instruction's length: the core moves the guest past it by that length.
TEST(GuestDecodeCache, AnExitFromADecodedInstructionGivesItsLength)
{
    for (const exit_length_case &c : kExitLengthCases) {
        SCOPED_TRACE(c.name);
        guest_machine m;
        std::vector<uint8_t> code = c.passes;
        const uint32_t at = kCode + static_cast<uint32_t>(code.size());
        code.insert(code.end(), c.insn.begin(), c.insn.end());
        code.insert(code.end(), c.exits.begin(), c.exits.end());
        const int back = int(at) - int(kCode + code.size() + 2);
        code.insert(code.end(), {0xEB, static_cast<uint8_t>(back)});  // jmp to the instruction
        m.load(kCode, code.data(), code.size());
        m.enter(0);
        ASSERT_EQ(m.get(pc::VM_EXIT_REASON), c.reason);
        ASSERT_EQ(m.get(pc::GUEST_RIP), at);
        EXPECT_EQ(m.get(pc::VM_EXIT_INSTRUCTION_LEN), c.insn.size());
    }
}

}  // namespace
