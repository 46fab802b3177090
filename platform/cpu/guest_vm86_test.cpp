// Virtual-8086 mode: 16-bit programs with paragraph segments entered by VM
// entry or by IRET, the instructions that need IOPL 3, and the way out
// through an interrupt or exception to the CPL 0 handler and back.
#include <string.h>

#include <gtest/gtest.h>

#include <vector>

#include "platform/cpu/cpu_model.h"
#include "platform/cpu/guest_exit_expect.h"

namespace pc = platform::cpu;
using namespace guest_test;

namespace {

// Paragraph 0x1000 is kCode and 0x4000 is kData; the stack's base is 0x70000, so kSp is linear
// 0x7FFF0.
constexpr uint16_t kCodeSeg = kCode >> 4, kStackSeg = 0x7000, kDataSeg = kData >> 4;
constexpr uint32_t kSp = 0xFFF0;
constexpr uint32_t kVm = 1u << 17;

// The guest starts in virtual-8086 mode at kCodeSeg:0 with IOPL `iopl`.
void vm86(guest_machine &m, unsigned iopl)
{
    // The order is that of the VMCS fields, ES, CS, SS, DS, FS, GS, whose encodings lie 2 apart.
    // VM entry with VM set demands base = selector * 16, limit 0xFFFF and access rights 0xF3 of
    // each.
    const uint16_t sels[6] = {kDataSeg, kCodeSeg, kStackSeg, kDataSeg, kDataSeg, kDataSeg};
    for (unsigned i = 0; i < 6; i++) {
        m.set(pc::GUEST_ES_SELECTOR + 2 * i, sels[i]);
        m.set(pc::GUEST_ES_BASE + 2 * i, uint32_t(sels[i]) << 4);
        m.set(pc::GUEST_ES_LIMIT + 2 * i, 0xFFFF);
        m.set(pc::GUEST_ES_AR_BYTES + 2 * i, 0xF3);
    }
    m.set(pc::GUEST_RIP, 0);
    m.set(pc::GUEST_RSP, kSp);
    m.set(pc::GUEST_RFLAGS, 0x2 | kVm | iopl << 12);
}

// The dword i + 1 below the TSS's ring-0 stack.
uint32_t inner(guest_machine &m, unsigned i)
{
    return m.stack_word(kInnerStackTop, i);
}

// Exit reason 10 is CPUID (bytes 0F A2), 12 the HLT of an IDT handler, and 0 an exception chosen
// with add_exception. In intr_info, 0x80000B0D is a hardware exception of vector 13 with an error
// code, 0x80000306 one of vector 6 without. setup and check may be null.
struct vm86_case {
    const char *name;
    std::vector<uint8_t> code;
    unsigned iopl;
    void (*setup)(guest_machine &);
    uint32_t reason, rip, intr_info;
    void (*check)(guest_machine &);
    uint32_t intr_error = 0;
};

const vm86_case kCases[] = {
    {"paragraph segments: MOV DS, a store through it, a far JMP",
     {0xB8, 0x00, 0x41, 0x8E, 0xD8, 0xC7, 0x06, 0x10, 0x00, 0x34, 0x12, 0xEA, 0x20, 0x00,
      uint8_t(kCodeSeg), uint8_t(kCodeSeg >> 8)},
     0, [](guest_machine &m) { m.load(kCode + 0x20, "\x0F\xA2", 2); }, 10, 0x20, 0,
     [](guest_machine &m) {
         // AX = 0x4100 goes into DS with no descriptor read, so the base is 0x41000 and the store
         // to offset 0x10 lands at 0x41010.
         EXPECT_EQ(m.get(pc::GUEST_DS_SELECTOR), 0x4100u);
         EXPECT_EQ(m.get(pc::GUEST_DS_BASE), 0x41000u);
         EXPECT_EQ(m.get(pc::GUEST_DS_AR_BYTES), 0xF3u);
         EXPECT_EQ(m.get(pc::GUEST_CS_SELECTOR), kCodeSeg);
         uint16_t v;
         memcpy(&v, m.host(0x41010), 2);
         EXPECT_EQ(v, 0x1234);
     }},
    {"a far CALL and RETF", {0x9A, 0x20, 0x00, uint8_t(kCodeSeg), uint8_t(kCodeSeg >> 8), 0x0F,
                             0xA2},
     0, [](guest_machine &m) { m.load(kCode + 0x20, "\xCB", 1); }, 10, 5, 0,
     [](guest_machine &m) { EXPECT_EQ(m.get(pc::GUEST_RSP), kSp); }},
    {"PUSHF needs IOPL 3", {0x9C}, 0, [](guest_machine &m) { m.add_exception(13); }, 0, 0,
     0x80000B0D, nullptr},
    {"INT n needs IOPL 3", {0xCD, 0x30}, 2, [](guest_machine &m) { m.add_exception(13); }, 0, 0,
     0x80000B0D, nullptr},
    {"I/O consults the TSS's bitmap at IOPL 3 too", {0xE4, 0x71}, 3,
     [](guest_machine &m) {
         // Offset 0x66 of the TSS holds the bitmap's offset. IOPL 3 does not exempt IN from the
         // bitmap here, as it would in protected mode.
         const uint16_t map_base = 0x68;  // past the limit: no port may be used
         m.load(kTss + 0x66, &map_base, 2);
         m.add_exception(13);
     },
     0, 0, 0x80000B0D, nullptr},
    {"PUSHFD at IOPL 3 pushes VM clear", {0x66, 0x9C, 0x0F, 0xA2}, 3, nullptr, 10, 2, 0,
     [](guest_machine &m) {
         EXPECT_EQ(m.get(pc::GUEST_RSP), kSp - 4);
         uint32_t image;
         memcpy(&image, m.host((uint32_t(kStackSeg) << 4) + kSp - 4), 4);
         // EFLAGS is 0x23002 in the register; the image loses bit 17 and keeps IOPL 3.
         EXPECT_EQ(image, 0x3002u);
     }},
    {"LAR is undefined", {0x0F, 0x02, 0xC1}, 3, [](guest_machine &m) { m.add_exception(6); }, 0,
     0, 0x80000306, nullptr},
    {"INT n at IOPL 3 leaves the mode for CPL 0, saving the segments", {0xCD, 0x30}, 3, nullptr,
     12, kHandlers + 4 * 0x30, 0,
     [](guest_machine &m) {
         EXPECT_EQ(m.get(pc::GUEST_CS_SELECTOR), kKernelCs);
         EXPECT_EQ(m.get(pc::GUEST_SS_SELECTOR), kKernelDs);
         EXPECT_EQ(m.get(pc::GUEST_RSP), kInnerStackTop - 36);
         EXPECT_EQ(m.get(pc::GUEST_RFLAGS) & kVm, 0u);
         // Paragraph selectors mean nothing to a protected-mode handler, so delivery nulls these
         // registers once they are saved.
         for (uint32_t f : {pc::GUEST_DS_SELECTOR, pc::GUEST_ES_SELECTOR, pc::GUEST_FS_SELECTOR,
                            pc::GUEST_GS_SELECTOR})
             EXPECT_EQ(m.get(f), 0u);
         // From the top down: GS, FS, DS, ES, SS, ESP, EFLAGS, CS, EIP, 36 bytes with no error
         // code. EIP 2 is the instruction after the two-byte INT.
         const uint32_t frame[9] = {kDataSeg, kDataSeg, kDataSeg, kDataSeg, kStackSeg, kSp,
                                    0x2 | kVm | 0x3000, kCodeSeg, 2};
         for (unsigned i = 0; i < 9; i++)
             EXPECT_EQ(inner(m, i), frame[i]) << i;
     }},
    {"IRET from that handler returns into the mode", {0xCD, 0x30, 0x0F, 0xA2}, 3,
     [](guest_machine &m) { m.host(kHandlers + 4 * 0x30)[0] = 0xCF; }, 10, 2, 0,
     [](guest_machine &m) {
         // IRET replaces the handler's HLT, so the frame the INT pushed is popped again and CPUID
         // at IP 2 ends the run.
         EXPECT_EQ(m.get(pc::GUEST_CS_SELECTOR), kCodeSeg);
         EXPECT_EQ(m.get(pc::GUEST_SS_SELECTOR), kStackSeg);
         EXPECT_EQ(m.get(pc::GUEST_DS_BASE), kData);
         EXPECT_EQ(m.get(pc::GUEST_RSP), kSp);
         EXPECT_EQ(m.get(pc::GUEST_RFLAGS), 0x2 | kVm | 0x3000);
     }},
    {"INT n at the end of the code segment returns to IP 0", {0xEB, 0xFE}, 3,
     [](guest_machine &m) {
         // INT fills the last two bytes of the segment, so the saved IP is 0xFFFE + 2 wrapped to
         // 0.
         m.load(kCode + 0xFFFE, "\xCD\x30", 2);
         m.set(pc::GUEST_RIP, 0xFFFE);
     },
     12, kHandlers + 4 * 0x30, 0, [](guest_machine &m) { EXPECT_EQ(inner(m, 8), 0u); }},
    {"an exception leaves the mode: HLT's #GP reaches the kernel's handler", {0xF4}, 0, nullptr,
     12, kHandlers + 4 * 13, 0,
     [](guest_machine &m) {
         // HLT faults, so the saved IP is its own and not the next one; the error code is a tenth
         // dword below the nine.
         EXPECT_EQ(inner(m, 8), 0u) << "the faulting IP";
         EXPECT_EQ(inner(m, 9), 0u) << "error code";
     }},
    {"a gate to CPL 3 code may not take an event out of the mode", {0xCD, 0x30}, 3,
     [](guest_machine &m) {
         // A present 32-bit interrupt gate of DPL 3, so INT 0x30 may use it. The fault comes from
         // its CPL 3 target, and the error code names that selector without its RPL: 0x1B gives
         // 0x18.
         uint64_t gate = 0x1000 | uint64_t(kUserCs) << 16 | uint64_t(0xEE00) << 32;
         m.set_gate(0x30, gate);
         m.add_exception(13);
     },
     0, 0, 0x80000B0D, nullptr, kUserCs & ~3u},
    {"IRET within the mode at IOPL 3 leaves IOPL and VM",
     {0x68, 0x02, 0x02, 0x68, uint8_t(kCodeSeg), uint8_t(kCodeSeg >> 8), 0x68, 0x10, 0x00, 0xCF},
     3, [](guest_machine &m) { m.load(kCode + 0x10, "\x0F\xA2", 2); }, 10, 0x10, 0,
     [](guest_machine &m) {
         // The program pushes FLAGS 0x0202, whose IOPL is 0, yet IOPL 3 remains. Three words
         // pushed and three popped bring SP back to kSp.
         EXPECT_EQ(m.get(pc::GUEST_RFLAGS), 0x202 | kVm | 0x3000);
         EXPECT_EQ(m.get(pc::GUEST_RSP), kSp);
     }},
};

TEST(GuestVm86, ProgramsInTheMode)
{
    for (const vm86_case &c : kCases) {
        SCOPED_TRACE(c.name);
        guest_machine m;
        m.load(kCode, c.code.data(), c.code.size());
        vm86(m, c.iopl);
        // setup runs after vm86 so that it can replace the state set there, as the case starting
        // at IP 0xFFFE does with RIP.
        if (c.setup)
            c.setup(m);
        m.enter();
        expect_exit(m, c.reason, c.rip, c.intr_info, c.intr_error);
        if (c.check)
            c.check(m);
    }
}

TEST(GuestVm86, IretAtCpl0EntersTheMode)
{
    guest_machine m;
    // push GS, FS, DS, ES, SS, ESP, EFLAGS (VM), CS, EIP; iret
    std::vector<uint8_t> code;
    auto push = [&](uint32_t v) {
        code.push_back(0x68);
        for (int i = 0; i < 4; i++)
            code.push_back(uint8_t(v >> (8 * i)));
    };
    // DS has a value of its own, so a frame read in the wrong order shows in the checks. EIP 0x100
    // counts from kCodeSeg's base, which is why CPUID is loaded at kCode + 0x100.
    for (uint32_t v : {uint32_t(kDataSeg), uint32_t(kDataSeg), 0x4100u, uint32_t(kDataSeg),
                       uint32_t(kStackSeg), kSp, 0x2 | kVm, uint32_t(kCodeSeg), 0x100u})
        push(v);
    code.push_back(0xCF);
    m.load(kCode, code.data(), code.size());
    m.load(kCode + 0x100, "\x0F\xA2", 2);
    m.enter();
    EXPECT_EQ(m.get(pc::VM_EXIT_REASON), 10u);
    EXPECT_EQ(m.get(pc::GUEST_RIP), 0x100u);
    EXPECT_EQ(m.get(pc::GUEST_RFLAGS), 0x2 | kVm);
    EXPECT_EQ(m.get(pc::GUEST_CS_BASE), kCode);
    EXPECT_EQ(m.get(pc::GUEST_DS_SELECTOR), 0x4100u);
    EXPECT_EQ(m.get(pc::GUEST_SS_AR_BYTES), 0xF3u);
    EXPECT_EQ(m.get(pc::GUEST_RSP), kSp);
    // The state the exit saved enters again.
    m.set(pc::GUEST_RIP, 0x102);
    m.load(kCode + 0x102, "\x0F\xA2", 2);
    // This entry starts with VM already set, from the segments and flags the first exit wrote
    // back, so they must pass the checks of VM entry.
    m.enter();
    EXPECT_EQ(m.get(pc::VM_EXIT_REASON), 10u);
    EXPECT_EQ(m.get(pc::GUEST_RIP), 0x102u);
}

}  // namespace
