// Far transfers through call gates and far returns to an outer level:
// guest programs that call through a gate, each ending in an exit whose
// state and stack are checked.
#include <string.h>

#include <gtest/gtest.h>

#include <vector>

#include "platform/cpu/cpu_model.h"
#include "platform/cpu/guest_exit_expect.h"

namespace pc = platform::cpu;
using namespace guest_test;

namespace {

constexpr uint32_t kTarget = kCode + 0x100;  // where the gates lead
constexpr uint32_t kTarget16 = kHandlers + 0x800;  // and the 16-bit one, below 64 KB
// Bits 3 and up of a selector are its GDT index and the low two its RPL: 0x33, 0x3B and 0x4B are
// entries 6, 7 and 9 with RPL 3, and 0x40 is entry 8 with RPL 0. They have to agree with the
// indexes in add_gates.
constexpr uint16_t kGate32 = 0x33, kGate16 = 0x3B, kKernelGate = 0x40, kMissingGate = 0x4B;
constexpr uint32_t kUserEsp = kStackTop - 8;  // after pushing two parameters

// The offset is split: its low 16 bits open the low half, its high 16 bits close the high half. A
// present 32-bit gate of DPL 3 with two parameters has 0x8000 | 0x6000 | 0xC00 | 2 = 0xEC02 in the
// low word of `hi`.
uint64_t call_gate(uint16_t sel, uint32_t offset, unsigned dpl, unsigned params, bool gate32)
{
    uint64_t hi = (offset & 0xFFFF0000) | 0x8000 | dpl << 13 | (gate32 ? 0xC00 : 0x400) | params;
    return (offset & 0xFFFF) | uint64_t(sel) << 16 | hi << 32;
}

// GDT entries 6-9: a 32-bit gate of DPL 3 with two parameters, a 16-bit one
// with one, a gate of DPL 0, and one that is not present.
void add_gates(guest_machine &m)
{
    m.add_gdt_entry(6, call_gate(kKernelCs, kTarget, 3, 2, true));
    m.add_gdt_entry(7, call_gate(kKernelCs, kTarget16, 3, 1, false));
    m.add_gdt_entry(8, call_gate(kKernelCs, kTarget, 0, 0, true));
    // Bit 47 is the present bit, the 0x8000 that call_gate puts in the high half.
    m.add_gdt_entry(9, call_gate(kKernelCs, kTarget, 3, 0, true) & ~(1ull << 47));
}

// push 0x11111111; push 0x22222222; call far sel:0; hlt
std::vector<uint8_t> call_far(uint16_t sel)
{
    // The far pointer's offset stays zero, since the entry point comes from the gate.
    return {0x68, 0x11, 0x11, 0x11, 0x11, 0x68, 0x22, 0x22, 0x22, 0x22,
            0x9A, 0, 0, 0, 0, uint8_t(sel), uint8_t(sel >> 8), 0xF4};
}
// Two 5-byte pushes and a 7-byte CALL. The CALL itself starts at kCode + 10, which is the EIP the
// cases that fault on it expect.
constexpr uint32_t kAfterCall = kCode + 17;

// One guest program and the exit it must end in. `setup` and `check` may be null, and `intr_error`
// counts only when `intr_info` says that an error code was delivered.
struct gate_case {
    const char *name;
    std::vector<uint8_t> code;
    std::vector<uint8_t> target;  // at kTarget
    bool user;
    void (*setup)(guest_machine &);
    uint32_t reason, rip, intr_info, intr_error;
    void (*check)(guest_machine &);
};

// In the interruption information, 0x80000B0D is the valid bit, 0x800 for an error code, type 3
// (hardware exception) and vector 13.
const gate_case kGateCases[] = {
    {"CALL through a 32-bit gate to CPL 0: the TSS's stack, the parameters copied",
     call_far(kGate32), {0xF4}, true, nullptr, 12, kTarget, 0, 0,
     [](guest_machine &m) {
         EXPECT_EQ(m.get(pc::GUEST_CS_SELECTOR), kKernelCs);
         EXPECT_EQ(m.get(pc::GUEST_SS_SELECTOR), kKernelDs);
         // Six dwords: SS, ESP, two parameters, CS and EIP. Word 0 of the frame is the one pushed
         // first, at the highest address.
         EXPECT_EQ(m.get(pc::GUEST_RSP), kInnerStackTop - 24);
         const uint32_t frame[6] = {kUserDs, kUserEsp, 0x11111111, 0x22222222, kUserCs,
                                    kAfterCall};
         for (unsigned i = 0; i < 6; i++)
             EXPECT_EQ(m.stack_word(kInnerStackTop, i), frame[i]) << i;
     }},
    {"RETF 8 from there returns to CPL 3 past the parameters, nulling DS of DPL 0",
     call_far(kGate32), {0xCA, 0x08, 0x00}, true,
     [](guest_machine &m) {
         // DS gets a DPL 0 segment that CPL 3 may not keep, so the return has to null it, while
         // ES, still of DPL 3, must survive.
         m.set(pc::GUEST_DS_SELECTOR, kKernelDs);
         m.set(pc::GUEST_DS_AR_BYTES, 0xC093);
         m.add_exception(13);
     },
     0, kAfterCall, 0x80000B0D, 0,
     [](guest_machine &m) {
         EXPECT_EQ(m.get(pc::GUEST_CS_SELECTOR), kUserCs);
         EXPECT_EQ(m.get(pc::GUEST_SS_SELECTOR), kUserDs);
         // The outer ESP popped is kStackTop - 8, and RETF's 8 bytes are released there too. The
         // HLT that follows then faults at CPL 3 with #GP(0).
         EXPECT_EQ(m.get(pc::GUEST_RSP), kStackTop);
         EXPECT_EQ(m.get(pc::GUEST_DS_SELECTOR), 0u);
         EXPECT_EQ(m.get(pc::GUEST_ES_SELECTOR), kUserDs);
     }},
    {"CALL through a 16-bit gate pushes words", call_far(kGate16), {0xF4}, true, nullptr, 12,
     kTarget16, 0, 0,
     [](guest_machine &m) {
         // Five words: SS, SP, one parameter, CS and IP. The array is read upwards from the new
         // SP, so IP comes first.
         EXPECT_EQ(m.get(pc::GUEST_RSP), kInnerStackTop - 10);
         uint16_t frame[5];
         memcpy(frame, m.host(kInnerStackTop - 10), sizeof frame);
         EXPECT_EQ(frame[0], uint16_t(kAfterCall));
         EXPECT_EQ(frame[1], kUserCs);
         EXPECT_EQ(frame[2], 0x2222) << "one parameter";
         EXPECT_EQ(frame[3], uint16_t(kUserEsp));
         EXPECT_EQ(frame[4], kUserDs);
     }},
    {"CALL through a gate at CPL 0 stays on its stack", call_far(kKernelGate), {0xF4}, false,
     nullptr, 12, kTarget, 0, 0,
     [](guest_machine &m) {
         // No stack switch, so only CS and EIP are pushed, below the two dwords the program
         // pushed.
         EXPECT_EQ(m.get(pc::GUEST_RSP), kUserEsp - 8);
         EXPECT_EQ(m.stack_word(kUserEsp, 0), kKernelCs);
         EXPECT_EQ(m.stack_word(kUserEsp, 1), kAfterCall);
     }},
    {"JMP through a gate at CPL 0", {0xEA, 0, 0, 0, 0, kKernelGate, 0}, {0xF4}, false, nullptr,
     12, kTarget, 0, 0,
     [](guest_machine &m) {
         EXPECT_EQ(m.get(pc::GUEST_CS_SELECTOR), kKernelCs);
         EXPECT_EQ(m.get(pc::GUEST_RSP), kStackTop);
     }},
    {"JMP may not go inward through a gate", {0xEA, 0, 0, 0, 0, kGate32, 0}, {0xF4}, true,
     [](guest_machine &m) { m.add_exception(13); }, 0, kCode, 0x80000B0D, kKernelCs},
    {"a gate of DPL 0 from CPL 3 is #GP(gate)", call_far(kKernelGate | 3), {0xF4}, true,
     [](guest_machine &m) { m.add_exception(13); }, 0, kCode + 10, 0x80000B0D, kKernelGate},
    {"a gate that is not present is #NP(gate)", call_far(kMissingGate), {0xF4}, true,
     [](guest_machine &m) { m.add_exception(11); }, 0, kCode + 10, 0x80000B0B,
     kMissingGate & ~3},
    {"an inner stack short of room is #SS(its selector)", call_far(kGate32), {0xF4}, true,
     [](guest_machine &m) {
         // The segment ends at kInnerStackTop - 22, but the 24-byte frame reaches up to
         // kInnerStackTop - 1. Dword 2 of the TSS is SS0, and 0x50 selects GDT entry 10.
         m.add_gdt_entry(10, segment_descriptor(0, kInnerStackTop - 22, 0x93, 0x4));
         reinterpret_cast<uint32_t *>(m.host(kTss))[2] = 0x50;
         m.add_exception(12);
     },
     0, kCode + 10, 0x80000B0C, 0x50},
    {"TF set for the CALL alone: the step traps at the gate's target",
     {0x68, 0x11, 0x11, 0x11, 0x11, 0x68, 0x22, 0x22, 0x22, 0x22, 0x68, 0x02, 0x01, 0, 0, 0x9D,
      0x9A, 0, 0, 0, 0, kGate32, 0},
     {0xF4}, true, [](guest_machine &m) { m.add_exception(1); }, 0, kTarget, 0x80000301, 0,
     [](guest_machine &m) {
         EXPECT_EQ(m.get(pc::GUEST_CS_SELECTOR), kKernelCs);
         // Bit 14 is the single-step flag. POPF loads TF, so the trap comes after the next
         // instruction, the CALL, and before the target's HLT.
         EXPECT_EQ(m.get(pc::EXIT_QUALIFICATION), 0x4000u);
     }},
};

TEST(GuestFarTransfers, CallGatesAndOuterReturns)
{
    for (const gate_case &c : kGateCases) {
        SCOPED_TRACE(c.name);
        guest_machine m;
        add_gates(m);
        m.load(kCode, c.code.data(), c.code.size());
        // The target code goes to both addresses, so a case need not say which gate it uses.
        m.load(kTarget, c.target.data(), c.target.size());
        m.load(kTarget16, c.target.data(), c.target.size());
        if (c.user)
            m.user_mode();
        // Runs after user_mode so that a case can replace the segments which that call sets up.
        if (c.setup)
            c.setup(m);
        m.enter();
        expect_exit(m, c.reason, c.rip, c.intr_info, c.intr_error);
        if (c.check)
            c.check(m);
    }
}

}  // namespace
