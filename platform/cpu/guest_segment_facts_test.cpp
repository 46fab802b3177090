// The code and stack sizes the instructions run with after each kind of
// segment load: VM entry, the emulator's far JMP and MOV SS, a call gate, a
// far return and IRET to an outer level, event delivery, SYSENTER, and the
// way into virtual-8086 mode and out. Each program ends in a probe, PUSH
// imm then HLT, whose length gives the code size and whose store the stack
// size; the segment facts at the exit are the ones the registers give.
#include <string.h>

#include <gtest/gtest.h>

#include <vector>

#include "platform/cpu/guest_cpu.h"
#include "platform/cpu/guest_exit_expect.h"

namespace pc = platform::cpu;
using namespace guest_test;

namespace {

// 68 34 12 F4 F4 F4: PUSH 0x1234 and HLT in 16-bit code, PUSH 0xF4F41234
// and HLT in 32-bit code.
const uint8_t kProbe[] = {0x68, 0x34, 0x12, 0xF4, 0xF4, 0xF4};
constexpr uint32_t kProbe16 = 0x100;         // in the 16-bit code segments (base kCode)
constexpr uint32_t kProbe32 = kCode + 0x200;  // in the flat code segment
constexpr uint32_t kSysenterAt = 0x180;      // in the 16-bit code segment

// GDT entries 6-10: 16-bit code at kCode and 16-bit stacks at 0, of DPL 0
// and 3, and a call gate of DPL 3 into the 16-bit code of DPL 0.
constexpr uint16_t kCs16 = 0x30, kSs16 = 0x38, kUserCs16 = 0x43, kUserSs16 = 0x4B, kGate = 0x53;
constexpr uint16_t kVm86Cs = kCode >> 4, kVm86Ss = 0x7000;
constexpr uint32_t kVm = 1u << 17, kIopl3 = 3u << 12;

uint64_t gate(uint16_t sel, uint32_t offset, uint32_t type_byte)
{
    return (offset & 0xFFFF) | uint64_t(sel) << 16 |
           uint64_t((offset & 0xFFFF0000) | type_byte << 8) << 32;
}

void add_segments(guest_machine &m)
{
    m.add_gdt_entry(6, segment_descriptor(kCode, 0xFFFF, 0x9B, 0));
    m.add_gdt_entry(7, segment_descriptor(0, 0xFFFF, 0x93, 0));
    m.add_gdt_entry(8, segment_descriptor(kCode, 0xFFFF, 0xFB, 0));
    m.add_gdt_entry(9, segment_descriptor(0, 0xFFFF, 0xF3, 0));
    m.add_gdt_entry(10, gate(kCs16, kProbe16, 0xEC));  // 32-bit call gate, DPL 3
}

// VM entry at CS16:offset on the 16-bit stack.
void enter_16bit(guest_machine &m, uint32_t offset)
{
    m.set(pc::GUEST_CS_SELECTOR, kCs16);
    m.set(pc::GUEST_CS_BASE, kCode);
    m.set(pc::GUEST_CS_LIMIT, 0xFFFF);
    m.set(pc::GUEST_CS_AR_BYTES, 0x9B);
    m.set(pc::GUEST_SS_SELECTOR, kSs16);
    m.set(pc::GUEST_SS_LIMIT, 0xFFFF);
    m.set(pc::GUEST_SS_AR_BYTES, 0x93);
    m.set(pc::GUEST_RIP, offset);
    m.set(pc::GUEST_RSP, 0x7FF00);
}

// The instruction bytes of PUSH imm32.
void push32(std::vector<uint8_t> &code, uint32_t v)
{
    code.push_back(0x68);
    for (unsigned i = 0; i < 4; i++)
        code.push_back(uint8_t(v >> 8 * i));
}

// A frame for RETF or IRETD that leaves for CS16:kProbe16 at CPL 3 on the
// 16-bit stack at 0x7FF00 (with EFLAGS for IRETD).
std::vector<uint8_t> outward_frame(bool with_flags, uint8_t last)
{
    std::vector<uint8_t> code;
    push32(code, kUserSs16);
    push32(code, 0x7FF00);
    if (with_flags)
        push32(code, 0x2);
    push32(code, kUserCs16);
    push32(code, kProbe16);
    code.push_back(last);
    return code;
}

// The probe's HLT at CPL 3 raises #GP, which exits.
void hlt_exits_at_cpl3(guest_machine &m)
{
    m.add_exception(13);
}

struct size_case {
    const char *name;
    std::vector<uint8_t> code;  // at kCode
    void (*setup)(guest_machine &);
    bool code32, stack32;
    uint32_t rip, rsp;  // at the probe's HLT
    uint32_t reason = 12;  // or 0: its #GP at CPL 3
};

const size_case kCases[] = {
    {"VM entry into 16-bit code on a 16-bit stack", {}, [](guest_machine &m) {
         enter_16bit(m, kProbe16);
     }, false, false, kProbe16 + 3, 0x7FEFE},
    {"the emulator's far JMP into 16-bit code", {0xEA, 0x00, 0x01, 0, 0, kCs16, 0}, nullptr,
     false, true, kProbe16 + 3, kStackTop - 2},
    {"the emulator's MOV SS of a 16-bit stack: SP wraps",
     {0x66, 0xB8, kSs16, 0x00, 0x8E, 0xD0, 0x68, 0x34, 0x12, 0xF4, 0xF4, 0xF4}, nullptr, true,
     false, kCode + 6 + 5, 0x8FFFC},
    {"a call gate from CPL 3 into 16-bit code", {0x9A, 0, 0, 0, 0, kGate, 0},
     [](guest_machine &m) { m.user_mode(); }, false, true, kProbe16 + 3,
     kInnerStackTop - 16 - 2},
    {"RETF to 16-bit code at CPL 3", outward_frame(false, 0xCB), hlt_exits_at_cpl3, false,
     false, kProbe16 + 3, 0x7FEFE, 0},
    {"IRET to 16-bit code at CPL 3", outward_frame(true, 0xCF), hlt_exits_at_cpl3, false,
     false, kProbe16 + 3, 0x7FEFE, 0},
    {"an interrupt gate into 16-bit code", {0xCD, 0x40},
     [](guest_machine &m) { m.set_gate(0x40, gate(kCs16, kProbe16, 0x8E)); }, false, true,
     kProbe16 + 3, kStackTop - 12 - 2},
    {"an interrupt from CPL 3 onto a 16-bit inner stack", {0xCD, 0x41},
     [](guest_machine &m) {
         m.user_mode();
         m.set_gate(0x41, gate(kKernelCs, kProbe32, 0xEE));
         reinterpret_cast<uint32_t *>(m.host(kTss))[2] = kSs16;
     },
     true, false, kProbe32 + 5, 0x6FFEC - 4},
    {"SYSENTER from 16-bit code", {}, [](guest_machine &m) {
         m.load(kCode + kSysenterAt, "\x0F\x34", 2);
         enter_16bit(m, kSysenterAt);
         m.set(pc::GUEST_SYSENTER_CS, kKernelCs);
         m.set(pc::GUEST_SYSENTER_ESP, kStackTop);
         m.set(pc::GUEST_SYSENTER_EIP, kProbe32);
     }, true, true, kProbe32 + 5, kStackTop - 4},
    {"IRET into virtual-8086 mode", [] {
         std::vector<uint8_t> code;
         for (unsigned i = 0; i < 4; i++)
             push32(code, kData >> 4);  // GS, FS, DS, ES
         push32(code, kVm86Ss);
         push32(code, 0xFF00);
         push32(code, kVm | 2);
         push32(code, kVm86Cs);
         push32(code, kProbe16);
         code.push_back(0xCF);
         return code;
     }(), hlt_exits_at_cpl3, false, false, kProbe16 + 3, 0xFEFE, 0},
    {"an interrupt out of virtual-8086 mode", {0xCD, 0x41}, [](guest_machine &m) {
         for (unsigned i = 0; i < 6; i++) {
             const uint16_t sel = i == 1 ? kVm86Cs : kVm86Ss;
             m.set(pc::GUEST_ES_SELECTOR + 2 * i, sel);
             m.set(pc::GUEST_ES_BASE + 2 * i, uint32_t(sel) << 4);
             m.set(pc::GUEST_ES_LIMIT + 2 * i, 0xFFFF);
             m.set(pc::GUEST_ES_AR_BYTES + 2 * i, 0xF3);
         }
         m.set(pc::GUEST_RIP, 0);
         m.set(pc::GUEST_RSP, 0xFF00);
         m.set(pc::GUEST_RFLAGS, 2 | kVm | kIopl3);
         m.set_gate(0x41, gate(kKernelCs, kProbe32, 0xEE));
     }, true, true, kProbe32 + 5, kInnerStackTop - 36 - 4},
};

// The case's program and set-up, with the probes in place.
void load_case(guest_machine &m, const size_case &c)
{
    add_segments(m);
    m.load(kCode, c.code.data(), c.code.size());
    m.load(kCode + kProbe16, kProbe, sizeof kProbe);
    m.load(kProbe32, kProbe, sizeof kProbe);
    if (c.setup)
        c.setup(m);
}

// The probe ran with the case's sizes: its HLT where the code size puts
// it, its push where the stack size does.
void expect_probe_ran(guest_machine &m, const size_case &c)
{
    expect_exit(m, c.reason, c.rip, c.reason == 0 ? 0x80000B0D : 0, 0);
    EXPECT_EQ(m.get(pc::GUEST_CS_AR_BYTES) >> 14 & 1, c.code32 ? 1u : 0u);
    const uint32_t rsp = uint32_t(m.get(pc::GUEST_RSP));
    EXPECT_EQ(rsp, c.rsp);
    const uint32_t at = uint32_t(m.get(pc::GUEST_SS_BASE)) + (c.stack32 ? rsp : rsp & 0xFFFF);
    uint16_t pushed = 0;
    memcpy(&pushed, m.host(at), 2);
    EXPECT_EQ(pushed, 0x1234) << "the push went through the stack's size";
}

TEST(GuestSegmentFacts, CodeAndStackSizesFollowEveryKindOfSegmentLoad)
{
    for (const size_case &c : kCases) {
        SCOPED_TRACE(c.name);
        guest_machine m;
        load_case(m, c);
        m.enter();
        expect_probe_ran(m, c);
        const pc::guest_cpu &g = pc::guest_cpu_of(kCpu);
        pc::guest_cpu derived = g;
        pc::refresh_segment_facts(derived);
        EXPECT_EQ(g.facts, derived.facts) << "facts kept as the registers give them";
    }
}

}  // namespace
