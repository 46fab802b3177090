// The translator against the interpreter: random instruction streams over
// the subset blocks cover, with memory operands on mapped, unmapped and
// page-crossing addresses, run both ways and compared whole (registers,
// flags, EIP, the exit and its fault, memory) at the end of every prefix
// of the stream, which is where each block ends; code that changes
// under translated blocks, by each kind of writer; a host that refuses
// executable memory; a buffer of translations that fills; and returns,
// predicted or not.
#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "platform/cpu/guest_cpu.h"
#include "platform/cpu/guest_test_machine.h"
#include "platform/cpu/host_cpu.h"
#include "platform/cpu/interrupts.h"
#include "platform/cpu/translator.h"
#include "platform/cpu/translator_blocks.h"
#include "platform/cpu/vmcs_fields.h"

namespace pc = platform::cpu;
using namespace guest_test;

namespace {

using bytes = std::vector<uint8_t>;

constexpr uint32_t kDataSpan = 0x4000;
constexpr uint32_t kStackSpan = 0x1000;

// What a run leaves: the guest's registers, the exit, and memory.
struct outcome {
    vyr::cpu_user_regs regs;
    uint64_t reason, qualification, intr_info, intr_error, rip;
    bytes data, stack;
};

void put32(bytes &b, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        b.push_back(uint8_t(v >> (8 * i)));
}

// A guest: the program at `at`, random data; exceptions exit.
outcome run(const bytes &program, uint32_t data_seed, bool translate, uint64_t *translated = nullptr,
            uint32_t at = kCode)
{
    const bool was_on = pc::translator_on();
    pc::set_translator(translate);
    guest_machine m;
    std::mt19937 fill(data_seed);
    for (uint32_t i = 0; i < kDataSpan; i++)
        *m.host(kData + i) = uint8_t(fill());
    m.load(at, program.data(), program.size());
    m.set(pc::GUEST_RIP, at);
    for (unsigned v : {0, 6, 13, 14})
        m.add_exception(v);
    // FS and GS with a base (GS's wraps around), FS not always 4 GB.
    m.set(pc::GUEST_FS_BASE, 0x800);
    m.set(pc::GUEST_GS_BASE, 0xFFFFF000);
    if (data_seed & 1)
        m.set(pc::GUEST_FS_LIMIT, 0xFFFFF);
    const uint64_t before = pc::translator_insns(kCpu);
    m.enter();
    if (translated)
        *translated += pc::translator_insns(kCpu) - before;
    pc::set_translator(was_on);
    outcome o{};
    o.regs = pc::guest_cpu_of(kCpu).regs;
    o.reason = m.get(pc::VM_EXIT_REASON);
    o.qualification = m.get(pc::EXIT_QUALIFICATION);
    o.intr_info = m.get(pc::VM_EXIT_INTR_INFO);
    o.intr_error = m.get(pc::VM_EXIT_INTR_ERROR_CODE);
    o.rip = m.get(pc::GUEST_RIP);
    o.data.assign(m.host(kData), m.host(kData) + kDataSpan);
    o.stack.assign(m.host(kStackTop - kStackSpan), m.host(kStackTop + 0x100));
    return o;
}

void expect_same(const outcome &t, const outcome &i)
{
    const char *names[] = {"ebx", "ecx", "edx", "esi", "edi", "ebp", "eax"};
    const uint32_t *tr = &t.regs.ebx, *ir = &i.regs.ebx;
    for (int r = 0; r < 7; r++)
        EXPECT_EQ(tr[r], ir[r]) << names[r];
    EXPECT_EQ(t.regs.esp, i.regs.esp);
    EXPECT_EQ(t.regs.eip, i.regs.eip);
    EXPECT_EQ(t.regs.eflags, i.regs.eflags);
    EXPECT_EQ(t.reason, i.reason);
    EXPECT_EQ(t.qualification, i.qualification);
    EXPECT_EQ(t.intr_info, i.intr_info);
    EXPECT_EQ(t.intr_error, i.intr_error);
    EXPECT_EQ(t.rip, i.rip);
    EXPECT_TRUE(t.data == i.data) << "memory";
    EXPECT_TRUE(t.stack == i.stack) << "stack";
}

// Random instructions of the covered subset. EAX-EDX take values; ESI and
// EDI point into the data (kData + 0x100, + 0x1800), and only string
// instructions move them; EBP points near the data's last mapped page end.
class stream_maker {
public:
    explicit stream_maker(uint32_t seed) : r_(seed) {}

    std::vector<bytes> make(unsigned n)
    {
        std::vector<bytes> out;
        while (out.size() < n)
            one(out);
        return out;
    }

private:
    std::mt19937 r_;

    unsigned pick(unsigned n) { return r_() % n; }
    uint8_t value_reg() { return uint8_t(pick(4)); }
    uint8_t byte_reg() { return uint8_t(pick(8)); }  // AL-BL, AH-BH: the value registers'
    uint32_t imm() { return pick(4) == 0 ? uint32_t(pick(3)) - 1 : uint32_t(r_()); }

    // A ModRM operand (reg field `reg`): a value register, or memory.
    void operand(bytes &b, unsigned reg, bool byte_sized)
    {
        if (pick(3) == 0) {
            b.push_back(uint8_t(0xC0 | reg << 3 | (byte_sized ? byte_reg() : value_reg())));
            return;
        }
        memory(b, reg);
    }
    void memory(bytes &b, unsigned reg)
    {
        switch (pick(10)) {
        case 0:  // across a page end, absolute
            b.push_back(uint8_t(0x05 | reg << 3));
            put32(b, kData + 0xFFD + pick(3));
            return;
        case 1:  // unmapped
            b.push_back(uint8_t(0x05 | reg << 3));
            put32(b, kUnmapped + pick(0x2000));
            return;
        case 2:  // EBP based, near the end of the mapped data
            b.push_back(uint8_t(0x85 | reg << 3));
            put32(b, pick(0x120));
            return;
        case 3:  // a value register as index: mostly unmapped
            b.push_back(uint8_t(0x04 | reg << 3));
            b.push_back(uint8_t(pick(4) << 6 | value_reg() << 3 | 6));
            return;
        default: {  // ESI or EDI with a displacement
            const bool far = pick(2);
            b.push_back(uint8_t((far ? 0x86 : 0x46) | reg << 3 | pick(2)));
            if (far)
                put32(b, pick(0x7FF));
            else
                b.push_back(uint8_t(pick(0x80)));
            return;
        }
        }
    }

    // An instruction with the operand-size prefix.
    void word_sized(bytes &b)
    {
        b.push_back(0x66);
        switch (pick(8)) {
        case 0: {  // ALU, both directions
            b.push_back(uint8_t(pick(8) << 3 | (pick(2) ? 1 : 3)));
            operand(b, value_reg(), false);
            break;
        }
        case 1: {  // group 1, shifts
            static const uint8_t ops[] = {0x81, 0x83, 0xC1, 0xD1, 0xD3};
            const uint8_t op = ops[pick(5)];
            b.push_back(op);
            operand(b, pick(8) == 6 ? 4 : pick(8) % 8, false);
            if (op == 0x81)
                b.insert(b.end(), {uint8_t(imm()), uint8_t(imm())});
            else if (op == 0x83 || op == 0xC1)
                b.push_back(uint8_t(pick(3) == 0 ? imm() : pick(20)));
            break;
        }
        case 2: {  // MOV, TEST, XCHG
            static const uint8_t ops[] = {0x85, 0x87, 0x89, 0x8B};
            b.push_back(ops[pick(4)]);
            operand(b, value_reg(), false);
            break;
        }
        case 3:  // MOV immediate
            if (pick(2)) {
                b.insert(b.end(), {0xC7});
                operand(b, 0, false);
            } else {
                b.push_back(uint8_t(0xB8 + value_reg()));
            }
            b.insert(b.end(), {uint8_t(imm()), uint8_t(imm())});
            break;
        case 4:  // INC, DEC, CBW
            b.push_back(pick(3) == 0 ? 0x98 : uint8_t(0x40 + pick(2) * 8 + value_reg()));
            break;
        case 5: {  // group 3 without division
            const unsigned digit = pick(5);
            b.push_back(0xF7);
            operand(b, digit == 1 ? 0 : digit, false);
            if (digit <= 1)
                b.insert(b.end(), {uint8_t(imm()), uint8_t(imm())});
            break;
        }
        case 6:  // IMUL, CMOVcc, double shifts (the interpreter's at this size)
            if (pick(3) == 0) {
                static const uint8_t ops[] = {0xA4, 0xA5, 0xAC, 0xAD};
                const uint8_t op = ops[pick(4)];
                b.insert(b.end(), {0x0F, op});
                operand(b, value_reg(), false);
                if (!(op & 1))
                    b.push_back(uint8_t(pick(40)));
            } else if (pick(2)) {
                b.insert(b.end(), {0x0F, pick(2) ? uint8_t(0xAF) : uint8_t(0x40 + pick(16))});
                operand(b, value_reg(), false);
            } else {
                b.push_back(0x6B);
                operand(b, value_reg(), false);
                b.push_back(uint8_t(imm()));
            }
            break;
        default:  // the accumulator
            b.insert(b.end(), {pick(2) ? uint8_t(pick(8) << 3 | 5) : uint8_t(0xA9),
                               uint8_t(imm()), uint8_t(imm())});
            break;
        }
    }

    void one(std::vector<bytes> &out)
    {
        bytes b;
        const unsigned kind = pick(31);
        switch (kind) {
        case 0: case 1: case 2: {  // ALU, all four directions and sizes
            const unsigned row = pick(8), dir = pick(4);
            b.push_back(uint8_t(row << 3 | dir));
            const bool byte_sized = !(dir & 1);
            if (dir >= 2 || pick(2))
                operand(b, byte_sized ? byte_reg() : value_reg(), byte_sized);
            else
                b.push_back(uint8_t(0xC0 | value_reg() << 3 | value_reg()));
            break;
        }
        case 3: {  // group 1 with an immediate
            const uint8_t op = uint8_t(0x80 + (pick(3) == 0 ? 0 : pick(2) ? 1 : 3));
            b.push_back(op);
            operand(b, pick(8), op == 0x80);
            if (op == 0x81)
                put32(b, imm());
            else
                b.push_back(uint8_t(imm()));
            break;
        }
        case 4:  // the accumulator with an immediate
            if (pick(2)) {
                b.push_back(uint8_t(pick(8) << 3 | 4));
                b.push_back(uint8_t(imm()));
            } else {
                b.push_back(uint8_t(pick(8) << 3 | 5));
                put32(b, imm());
            }
            break;
        case 5:  // MOV, TEST, XCHG
            b.push_back(uint8_t(0x84 + pick(8)));
            operand(b, (b[0] & 1) ? value_reg() : byte_reg(), !(b[0] & 1));
            break;
        case 6:
            if (pick(2)) {
                b.push_back(uint8_t(0xB8 + value_reg()));
                put32(b, imm());
            } else {
                b = {uint8_t(0xB0 + byte_reg()), uint8_t(imm())};
            }
            break;
        case 7: {  // shifts and rotates, all counts
            static const uint8_t ops[] = {0xC0, 0xC1, 0xD0, 0xD1, 0xD2, 0xD3};
            static const uint8_t digits[] = {0, 1, 2, 3, 4, 5, 7};
            const uint8_t op = ops[pick(6)];
            b.push_back(op);
            operand(b, digits[pick(7)], !(op & 1));
            if (op <= 0xC1)
                b.push_back(uint8_t(pick(3) == 0 ? pick(3) * 16 : pick(40)));
            break;
        }
        case 8: {  // group 3 (/1 is TEST's other encoding: not taken)
            const bool byte_sized = pick(3) == 0;
            const unsigned digit = pick(8) == 1 ? 0 : pick(8) % 8;
            b.push_back(byte_sized ? 0xF6 : 0xF7);
            operand(b, digit == 1 ? 0 : digit, byte_sized);
            if (digit <= 1 && byte_sized)
                b.push_back(uint8_t(imm()));
            else if (digit <= 1)
                put32(b, imm());
            break;
        }
        case 9:  // INC, DEC
            if (pick(2)) {
                b.push_back(uint8_t(0x40 + pick(2) * 8 + value_reg()));
            } else {
                b.push_back(pick(2) ? 0xFF : 0xFE);
                operand(b, pick(2), b[0] == 0xFE);
            }
            break;
        case 10:  // MUL forms
            if (pick(2)) {
                b = {0x0F, 0xAF};
                operand(b, value_reg(), false);
            } else {
                b.push_back(pick(2) ? 0x69 : 0x6B);
                operand(b, value_reg(), false);
                if (b[0] == 0x69)
                    put32(b, imm());
                else
                    b.push_back(uint8_t(imm()));
            }
            break;
        case 11: {  // MOVZX, MOVSX
            static const uint8_t ops[] = {0xB6, 0xB7, 0xBE, 0xBF};
            b = {0x0F, ops[pick(4)]};
            operand(b, value_reg(), !(b[1] & 1));
            break;
        }
        case 12:  // CMOVcc, SETcc
            if (pick(2)) {
                b = {0x0F, uint8_t(0x40 + pick(16))};
                operand(b, value_reg(), false);
            } else {
                b = {0x0F, uint8_t(0x90 + pick(16))};
                operand(b, 0, true);
            }
            break;
        case 13: {  // bit tests, double shifts
            static const uint8_t ops[] = {0xA3, 0xAB, 0xB3, 0xBB, 0xBA, 0xA4, 0xA5, 0xAC, 0xAD};
            const uint8_t op = ops[pick(9)];
            b = {0x0F, op};
            if (op == 0xBA) {
                operand(b, 4 + pick(4), false);
                b.push_back(uint8_t(pick(64)));
            } else {
                operand(b, value_reg(), false);  // a bit string in memory for BT reg
            }
            if (op == 0xA4 || op == 0xAC)
                b.push_back(uint8_t(pick(40)));
            break;
        }
        case 14: {  // one-byte odds and ends
            static const uint8_t ops[] = {0x90, 0x98, 0x99, 0xFC, 0xFD, 0x91, 0x92, 0x93};
            b.push_back(ops[pick(8)]);
            if (pick(3) == 0)
                b = {0x0F, uint8_t(0xC8 + value_reg())};
            break;
        }
        case 15:  // the stack
            switch (pick(4)) {
            case 0: b.push_back(uint8_t(0x50 + pick(8))); break;
            case 1: b.push_back(uint8_t(0x58 + value_reg())); break;
            case 2: b.push_back(0x68); put32(b, imm()); break;
            default: b = {0x6A, uint8_t(imm())}; break;
            }
            break;
        case 16:  // LEA
            b.push_back(0x8D);
            memory(b, value_reg());
            break;
        case 17: case 18: {  // a forward branch over the next instructions
            std::vector<bytes> over;
            const unsigned skip = pick(3);
            for (unsigned k = 0; k < skip; k++)
                one(over);
            size_t span = 0;
            for (auto &o : over)
                span += o.size();
            if (kind == 17)
                b = {uint8_t(0x70 + pick(16)), uint8_t(span)};
            else
                b = {0xEB, uint8_t(span)};
            out.push_back(b);
            out.insert(out.end(), over.begin(), over.end());
            return;
        }
        case 19: {  // CALL to a routine that returns, past which a JMP leads
            std::vector<bytes> body;
            for (unsigned k = 0, n = 1 + pick(3); k < n; k++)
                one(body);
            size_t span = 1;  // the RET
            for (auto &o : body)
                span += o.size();
            bytes call = {0xE8};
            put32(call, 2);
            out.push_back(call);
            out.push_back({0xEB, uint8_t(span)});
            out.insert(out.end(), body.begin(), body.end());
            out.push_back({0xC3});
            return;
        }
        case 20:
            word_sized(b);
            break;
        case 21: {  // MOV with a memory offset, LEAVE, flat segment overrides
            const unsigned what = pick(4);
            if (what == 0) {
                b.push_back(0xC9);
            } else if (what == 1) {
                static const uint8_t flat[] = {0x26, 0x36, 0x3E};
                b = {flat[pick(3)], uint8_t(0x88 + pick(4))};
                memory(b, (b[1] & 1) ? value_reg() : 0);
            } else {
                b.push_back(uint8_t(0xA0 + pick(4)));
                static const uint32_t at[] = {kData + 0x10, kData + 0xFFE, kUnmapped};
                put32(b, at[pick(3)] + pick(2));
            }
            break;
        }
        case 22: {  // REP MOVS, REP STOS of a few elements, either way
            bytes count = {0xB9};
            put32(count, pick(4) == 0 ? 0x500 + pick(0x400) : pick(40));
            out.push_back(count);
            if (pick(4) == 0)
                out.push_back({pick(2) ? uint8_t(0xFC) : uint8_t(0xFD)});
            static const uint8_t ops[] = {0xA4, 0xA5, 0xAA, 0xAB, 0xA6, 0xAE};
            const uint8_t op = ops[pick(6)];
            b = {op == 0xA6 || op == 0xAE ? uint8_t(0xF2 + pick(2)) : uint8_t(0xF3), op};
            break;
        }
        case 27: {  // read-modify-writes of memory: LOCK'ed, under DS or as they are
            static const uint8_t prefixes[] = {0xF0, 0x3E, 0xF0, 0x00};
            const uint8_t prefix = prefixes[pick(4)];
            const unsigned what = pick(7);
            switch (what) {
            case 0:  // ADD-XOR r/m, reg
                b.push_back(uint8_t(pick(7) << 3 | pick(2)));
                memory(b, value_reg());
                break;
            case 1:  // group 1 but CMP
                b.push_back(0x83);
                memory(b, pick(7));
                b.push_back(uint8_t(imm()));
                break;
            case 2: {  // NOT, NEG, INC, DEC
                const bool unary = pick(2);
                b.push_back(unary ? 0xF7 : 0xFF);
                memory(b, unary ? 2 + pick(2) : pick(2));
                break;
            }
            case 3: {  // BTS, BTR, BTC by a register or an immediate
                static const uint8_t ops[] = {0xAB, 0xB3, 0xBB, 0xBA};
                const uint8_t op = ops[pick(4)];
                b = {0x0F, op};
                memory(b, op == 0xBA ? 5 + pick(3) : value_reg());
                if (op == 0xBA)
                    b.push_back(uint8_t(pick(64)));
                break;
            }
            case 6:  // CMPXCHG8B
                b = {0x0F, 0xC7};
                memory(b, 1);
                break;
            default:  // XADD, CMPXCHG
                b = {0x0F, uint8_t((pick(2) ? 0xC0 : 0xB0) + pick(2))};
                memory(b, (b[1] & 1) ? value_reg() : byte_reg());
                break;
            }
            if (what != 3 && pick(4) == 0)
                b.insert(b.begin(), 0x66);
            if (prefix)
                b.insert(b.begin(), prefix);
            break;
        }
        case 28:  // PUSH r/m, PUSHF, PAUSE
            switch (pick(4)) {
            case 0: case 1: b.push_back(0xFF); operand(b, 6, false); break;
            case 2: b.push_back(0x9C); break;
            default: b = {0xF3, 0x90}; break;
            }
            break;
        case 29: {  // BSF, BSR, also under REP and at word size
            if (pick(3) == 0)
                b.push_back(0x66);
            if (pick(2))
                b.push_back(0xF3);
            b.insert(b.end(), {0x0F, uint8_t(0xBC + pick(2))});
            operand(b, value_reg(), false);
            break;
        }
        case 30: {  // one element of MOVS, STOS, LODS, SCAS, either way, at each size
            if (pick(4) == 0)
                out.push_back({pick(2) ? uint8_t(0xFC) : uint8_t(0xFD)});
            static const uint8_t ops[] = {0xA4, 0xA5, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};
            if (pick(4) == 0)
                b.push_back(0x66);
            b.push_back(ops[pick(8)]);
            break;
        }
        default: {  // DIV, IDIV; MOV to and from memory
            if (kind == 23) {
                b.push_back(0xF7);
                operand(b, 6 + pick(2), false);
            } else {
                b.push_back(uint8_t(0x88 + pick(4)));
                memory(b, (b[0] & 1) ? value_reg() : byte_reg());
            }
            break;
        }
        }
        if (pick(10) == 0)
            b.insert(b.begin(), pick(2) ? 0x64 : 0x65);  // FS, GS
        out.push_back(b);
    }
};

// The translator on, whatever the run's switch says.
class Translator : public testing::Test {
protected:
    void SetUp() override
    {
        was_on_ = pc::translator_on();
        pc::set_translator(true);
    }
    void TearDown() override { pc::set_translator(was_on_); }

private:
    bool was_on_ = true;
};

// The prologue: the data and stack pages in the TLB (the interpreter fills
// it where a block misses), the registers and the status flags set.
bytes prologue(std::mt19937 &r)
{
    bytes p;
    for (uint32_t page = kData; page < kData + 0x3000; page += 0x1000) {
        p.insert(p.end(), {0x83, 0x05});  // add dword [page], 0
        put32(p, page);
        p.push_back(0);
    }
    p.insert(p.end(), {0x50, 0x58});  // push eax; pop eax
    for (uint8_t reg = 0; reg < 4; reg++) {
        p.push_back(uint8_t(0xB8 + reg));
        put32(p, r());
    }
    const uint32_t pointers[] = {kData + 0x100, kData + 0x1800, kData + 0x2F00};
    const uint8_t movs[] = {0xBE, 0xBF, 0xBD};  // mov esi, edi, ebp
    for (int k = 0; k < 3; k++) {
        p.push_back(movs[k]);
        put32(p, pointers[k]);
    }
    p.push_back(0x68);  // push flags; popf
    put32(p, (r() & 0x8D5) | 2);
    p.push_back(0x9D);
    return p;
}

TEST_F(Translator, RandomStreamsEndWhereTheInterpreterEndsThem)
{
    constexpr unsigned kSeeds = 200, kLength = 24;
    uint64_t translated = 0;
    for (uint32_t seed = 1; seed <= kSeeds; seed++) {
        std::mt19937 r(seed);
        const bytes head = prologue(r);
        const std::vector<bytes> stream = stream_maker(seed).make(kLength);
        for (size_t cut = 0; cut <= stream.size(); cut++) {
            // The stream with a HLT at instruction `cut` (the bytes after it
            // stay: branches over it land where they did).
            bytes program = head;
            for (size_t k = 0; k < stream.size(); k++) {
                bytes insn = stream[k];
                if (k == cut)
                    insn[0] = 0xF4;
                program.insert(program.end(), insn.begin(), insn.end());
            }
            program.push_back(0xF4);
            SCOPED_TRACE(testing::Message() << "seed " << seed << ", HLT at " << cut);
            const outcome t = run(program, seed, true, &translated);
            const outcome i = run(program, seed, false);
            expect_same(t, i);
            if (HasFailure())
                return;
        }
    }
    EXPECT_GT(translated, 10000u) << "the streams ran translated";
}

// Setting up a case: a register, a dword of memory, the status flags.
bytes mov_reg(uint8_t reg, uint32_t v)
{
    bytes b = {uint8_t(0xB8 + reg)};
    put32(b, v);
    return b;
}
bytes mov_mem(uint32_t at, uint32_t v)
{
    bytes b = {0xC7, 0x05};
    put32(b, at);
    put32(b, v);
    return b;
}
bytes set_flags(uint32_t v)
{
    bytes b = {0x68};  // push v; popf
    put32(b, v);
    b.push_back(0x9D);
    return b;
}
bytes cat(std::initializer_list<bytes> parts)
{
    bytes out;
    for (const bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}
// An instruction with a 32-bit absolute address (or other dword) after
// its first bytes, and any bytes after that.
bytes with32(bytes head, uint32_t v, bytes tail = {})
{
    put32(head, v);
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

enum : uint8_t { EAX, ECX, EDX, EBX, ESP, EBP, ESI, EDI };
constexpr uint32_t kCf = 1, kZf = 0x40, kAllStatus = 0x8D5;
constexpr uint32_t kCell = kData + 0x20;         // in a page the prologue leaves out of the TLB
constexpr uint32_t kColdCell = kData + 0x3010;   // mapped, never touched before
const bytes kNops = {0x90, 0x90, 0x90, 0x90};    // rewritten into INC EBX x 4
constexpr uint32_t kClearBytes = 7 * 5;           // a case's registers cleared first

struct form_case {
    const char *name;
    bytes setup, insn;  // the case, then the instructions under test; HLT follows
    unsigned translated;  // how many of them run translated
};

// The cases with their programs at `base`: a case of its own, where no
// block of another case was kept.
std::vector<form_case> form_cases(uint32_t base)
{
    // The address of the bytes that follow `setup` and `before` in a
    // case's program: where a store into the block's own code lands.
    auto after = [base](const bytes &setup, unsigned before) {
        return base + kClearBytes + uint32_t(setup.size()) + before;
    };
    std::vector<form_case> c;
    const bytes cell = mov_mem(kCell, 0x81234560);
    // PUSH r/m
    c.push_back({"push [mem]", cell, with32({0xFF, 0x35}, kCell), 1});
    c.push_back({"push [esp + 4]: the address before the push", {}, {0xFF, 0x74, 0x24, 0x04}, 1});
    c.push_back({"push ebx by FF /6", mov_reg(EBX, 77), {0xFF, 0xF3}, 1});
    c.push_back({"push esp by FF /6: its value before", {}, {0xFF, 0xF4}, 1});
    c.push_back({"push [mem] the TLB lacks", {}, with32({0xFF, 0x35}, kColdCell), 1});
    c.push_back({"push [mem] across a page end", {}, with32({0xFF, 0x35}, kData + 0xFFE), 1});
    c.push_back({"push [unmapped]", {}, with32({0xFF, 0x35}, kUnmapped + 8), 0});
    c.push_back({"push [mem] onto an unmapped stack commits nothing",
                 mov_reg(ESP, kUnmapped + 0x100), with32({0xFF, 0x35}, kCell), 0});
    c.push_back({"push fs:[mem]", {}, with32({0x64, 0xFF, 0x35}, kCell - 0x800), 1});
    c.push_back({"push word [mem] is the interpreter's", {}, with32({0x66, 0xFF, 0x35}, kCell), 0});
    {
        bytes setup = cat({mov_mem(kCell, 0x43434343), mov_reg(ESP, 0)});
        const uint32_t code = after(setup, 6);
        setup = cat({mov_mem(kCell, 0x43434343), mov_reg(ESP, code + 4)});
        c.push_back({"push [mem] into its own block's code", setup,
                     with32({0xFF, 0x35}, kCell, kNops), 5});
    }
    // PUSHF
    c.push_back({"pushf", set_flags(kAllStatus | 0x400), {0x9C}, 1});
    c.push_back({"pushf of the flags an ADD left", mov_reg(EAX, 0x7FFFFFFF),
                 {0x83, 0xC0, 0x01, 0x9C}, 2});
    c.push_back({"pushf onto an unmapped stack", mov_reg(ESP, kUnmapped + 0x100), {0x9C}, 0});
    c.push_back({"pushf of a word is the interpreter's", {}, {0x66, 0x9C}, 0});
    // CMPXCHG
    const bytes swap_regs = cat({cell, mov_reg(EAX, 0x81234560), mov_reg(ECX, 0x1111)});
    c.push_back({"lock cmpxchg [mem], ecx: equal", swap_regs,
                 with32({0xF0, 0x0F, 0xB1, 0x0D}, kCell), 1});
    c.push_back({"ds cmpxchg [mem], ecx: not equal",
                 cat({swap_regs, mov_reg(EAX, 0x81234561)}),
                 with32({0x3E, 0x0F, 0xB1, 0x0D}, kCell), 1});
    c.push_back({"cmpxchg byte [mem], ah: equal", cat({swap_regs, mov_reg(EAX, 0x7F60)}),
                 with32({0x0F, 0xB0, 0x25}, kCell), 1});
    c.push_back({"cmpxchg word [mem], cx: not equal", swap_regs,
                 with32({0x66, 0x0F, 0xB1, 0x0D}, kCell + 1), 1});
    c.push_back({"cmpxchg [mem] the TLB lacks", swap_regs,
                 with32({0x0F, 0xB1, 0x0D}, kColdCell), 1});
    c.push_back({"cmpxchg [unmapped]", swap_regs, with32({0x0F, 0xB1, 0x0D}, kUnmapped), 0});
    c.push_back({"cmpxchg to a register is the interpreter's", swap_regs, {0x0F, 0xB1, 0xCA}, 0});
    // CMPXCHG8B
    const bytes pair = cat({cell, mov_mem(kCell + 4, 0x55), mov_reg(EAX, 0x81234560),
                            mov_reg(EDX, 0x55), mov_reg(EBX, 0x1234), mov_reg(ECX, 0x5678),
                            set_flags(kAllStatus & ~kZf)});
    c.push_back({"cmpxchg8b [mem]: equal", pair, with32({0x0F, 0xC7, 0x0D}, kCell), 1});
    c.push_back({"lock cmpxchg8b [mem]: not equal, ZF clear", cat({pair, set_flags(kAllStatus)}),
                 with32({0xF0, 0x0F, 0xC7, 0x0D}, kCell + 1), 1});
    c.push_back({"fs cmpxchg8b [mem]", pair, with32({0x64, 0x0F, 0xC7, 0x0D}, kCell - 0x800), 1});
    c.push_back({"ds cmpxchg8b [mem] the TLB lacks", pair,
                 with32({0x3E, 0x0F, 0xC7, 0x0D}, kColdCell), 1});
    c.push_back({"cmpxchg8b across a page end is the interpreter's", pair,
                 with32({0x0F, 0xC7, 0x0D}, kData + 0xFFC), 0});
    c.push_back({"cmpxchg8b [unmapped]", pair, with32({0x0F, 0xC7, 0x0D}, kUnmapped), 0});
    c.push_back({"cmpxchg8b of a register is the interpreter's", pair, {0x0F, 0xC7, 0xC9}, 0});
    {
        const bytes regs = cat({mov_reg(EAX, 0x90909090), mov_reg(ECX, 0x43434343)});
        c.push_back({"lock cmpxchg into its own block's code", regs,
                     with32({0xF0, 0x0F, 0xB1, 0x0D}, after(regs, 8), kNops), 5});
    }
    // XADD
    c.push_back({"ds xadd [mem], ecx", swap_regs, with32({0x3E, 0x0F, 0xC1, 0x0D}, kCell), 1});
    c.push_back({"lock xadd byte [mem], dh", cat({swap_regs, mov_reg(EDX, 0xC000)}),
                 with32({0xF0, 0x0F, 0xC0, 0x35}, kCell), 1});
    c.push_back({"xadd word [mem], cx", swap_regs, with32({0x66, 0x0F, 0xC1, 0x0D}, kCell), 1});
    c.push_back({"xadd ecx, edx", cat({mov_reg(ECX, 5), mov_reg(EDX, 0xFFFFFFFF)}),
                 {0x0F, 0xC1, 0xD1}, 1});
    c.push_back({"xadd ecx, ecx is the interpreter's", mov_reg(ECX, 5), {0x0F, 0xC1, 0xC9}, 0});
    c.push_back({"lock xadd on a register is the interpreter's", {}, {0xF0, 0x0F, 0xC1, 0xD1}, 0});
    // BT, BTS, BTR, BTC on a bit string
    c.push_back({"bt [mem], ecx: an offset past the dword", cat({cell, mov_reg(ECX, 100)}),
                 with32({0x0F, 0xA3, 0x0D}, kCell - 8), 1});
    c.push_back({"bts [mem], ecx: a negative offset", mov_reg(ECX, uint32_t(-37)),
                 with32({0x0F, 0xAB, 0x0D}, kCell), 1});
    c.push_back({"lock btr [mem], ecx", cat({cell, mov_reg(ECX, 5)}),
                 with32({0xF0, 0x0F, 0xB3, 0x0D}, kCell), 1});
    c.push_back({"ds btc [mem], ecx: offset 31", cat({cell, mov_reg(ECX, 31)}),
                 with32({0x3E, 0x0F, 0xBB, 0x0D}, kCell), 1});
    c.push_back({"lock bts [mem], 3", cell, with32({0xF0, 0x0F, 0xBA, 0x2D}, kCell, {3}), 1});
    c.push_back({"bt [mem], ecx: the offset leads to a page the TLB lacks",
                 mov_reg(ECX, (kColdCell - kCell) * 8 + 3), with32({0x0F, 0xA3, 0x0D}, kCell), 1});
    c.push_back({"bts [mem], ecx: the offset leads to an unmapped page",
                 mov_reg(ECX, (kUnmapped - kData) * 8), with32({0x0F, 0xAB, 0x0D}, kData), 0});
    {
        const bytes regs = mov_reg(ECX, 0);  // 0x90 becomes 0x91: XCHG ECX, EAX
        c.push_back({"bts into its own block's code", regs,
                     with32({0x0F, 0xAB, 0x0D}, after(regs, 7), kNops), 5});
    }
    c.push_back({"lock bt is the interpreter's", {}, with32({0xF0, 0x0F, 0xA3, 0x0D}, kCell), 0});
    // BSF, BSR; F3 0F BC/BD run as they are
    const bytes scan_regs = cat({cell, mov_reg(ECX, 0x55), mov_reg(EDX, 0x00800100)});
    c.push_back({"bsf ecx, edx", scan_regs, {0x0F, 0xBC, 0xCA}, 1});
    c.push_back({"bsr ecx, [mem]", scan_regs, with32({0x0F, 0xBD, 0x0D}, kCell), 1});
    c.push_back({"bsf of 0: ZF, the destination and the other flags stay",
                 cat({scan_regs, mov_reg(EDX, 0), set_flags(kCf | 0x800)}), {0x0F, 0xBC, 0xCA}, 1});
    c.push_back({"bsr clears ZF and keeps the others",
                 cat({scan_regs, set_flags(kAllStatus)}), {0x0F, 0xBD, 0xCA}, 1});
    c.push_back({"rep bsf of 0 is BSF's", cat({scan_regs, mov_reg(EDX, 0), set_flags(0)}),
                 {0xF3, 0x0F, 0xBC, 0xCA}, 1});
    c.push_back({"rep bsr [mem]", scan_regs, with32({0xF3, 0x0F, 0xBD, 0x0D}, kCell), 1});
    c.push_back({"bsf cx, dx of a zero low word", scan_regs, {0x66, 0x0F, 0xBC, 0xCA}, 1});
    c.push_back({"bsr cx, [mem]", scan_regs, with32({0x66, 0x0F, 0xBD, 0x0D}, kCell), 1});
    c.push_back({"bsf [unmapped]", scan_regs, with32({0x0F, 0xBC, 0x0D}, kUnmapped), 0});
    // LOCK on the arithmetic
    c.push_back({"lock add [mem], eax", cat({cell, mov_reg(EAX, 0x7EDCBAA0)}),
                 with32({0xF0, 0x01, 0x05}, kCell), 1});
    c.push_back({"lock add [esp], 0", {}, {0xF0, 0x83, 0x04, 0x24, 0x00}, 1});
    c.push_back({"lock dec byte [mem]", cell, with32({0xF0, 0xFE, 0x0D}, kCell), 1});
    c.push_back({"lock neg word [mem]", cell, with32({0xF0, 0x66, 0xF7, 0x1D}, kCell), 1});
    c.push_back({"lock sbb [mem] the TLB lacks", set_flags(kCf),
                 with32({0xF0, 0x19, 0x0D}, kColdCell), 1});
    c.push_back({"lock on a register is the interpreter's", {}, {0xF0, 0x01, 0xC0}, 0});
    c.push_back({"lock cmp is the interpreter's", {}, with32({0xF0, 0x39, 0x05}, kCell), 0});
    c.push_back({"lock mov is the interpreter's", {}, with32({0xF0, 0x89, 0x05}, kCell), 0});
    // One element of a string instruction
    const bytes strings = cat({cell, mov_reg(ESI, kCell), mov_reg(EDI, kCell + 0x100),
                               mov_reg(EAX, 0x81234560)});
    const bytes down = cat({strings, {0xFD}});  // std
    c.push_back({"lodsb", strings, {0xAC}, 1});
    c.push_back({"ds lodsd down", down, {0x3E, 0xAD}, 1});
    c.push_back({"scasb: equal", cat({strings, mov_reg(EDI, kCell)}), {0xAE}, 1});
    c.push_back({"scasd down: not equal", down, {0xAF}, 1});
    c.push_back({"scasw of a page the TLB lacks", cat({strings, mov_reg(EDI, kColdCell)}),
                 {0x66, 0xAF}, 1});
    c.push_back({"movsw", strings, {0x66, 0xA5}, 1});
    c.push_back({"movsb down, across a page end", cat({down, mov_reg(ESI, kData + 0xFFF)}),
                 {0xA4}, 1});
    c.push_back({"movsd from across a page end", cat({strings, mov_reg(ESI, kData + 0xFFE)}),
                 {0xA5}, 1});
    c.push_back({"movsd to across a page end is the interpreter's",
                 cat({strings, mov_reg(EDI, kData + 0xFFE)}), {0xA5}, 0});
    c.push_back({"movsd from unmapped memory commits nothing",
                 cat({strings, mov_reg(ESI, kUnmapped)}), {0xA5}, 0});
    c.push_back({"movsd to unmapped memory commits nothing",
                 cat({strings, mov_reg(EDI, kUnmapped)}), {0xA5}, 0});
    c.push_back({"stosd down", down, {0xAB}, 1});
    c.push_back({"fs lodsb is the interpreter's", strings, {0x64, 0xAC}, 0});
    {
        bytes regs = cat({mov_reg(EAX, 0x43434343), mov_reg(EDI, 0)});
        regs = cat({mov_reg(EAX, 0x43434343), mov_reg(EDI, after(regs, 1))});
        c.push_back({"stosd into its own block's code", regs, cat({{0xAB}, kNops}), 5});
    }
    // REPE and REPNE CMPSB and SCASB
    const bytes text = cat({mov_mem(kCell, 0x00636261), mov_mem(kCell + 0x100, 0x00646261),
                            mov_reg(EDI, kCell), mov_reg(ESI, kCell + 0x100),
                            mov_reg(ECX, 0xFFFFFFFF), mov_reg(EAX, 0x100)});
    const bytes page_end = cat({mov_mem(kData + 0xFFC, 0x00010101), mov_reg(EDI, kData + 0xFFC)});
    c.push_back({"repne scasb finds the byte", text, {0xF2, 0xAE}, 1});
    c.push_back({"repne scasb: the count ends first", cat({text, mov_reg(ECX, 2)}), {0xF2, 0xAE}, 1});
    c.push_back({"repne scasb: a count of 0 keeps the flags",
                 cat({text, mov_reg(ECX, 0), set_flags(kAllStatus)}), {0xF2, 0xAE}, 1});
    c.push_back({"repne scasb stops on its page's last byte", cat({text, page_end}),
                 {0xF2, 0xAE}, 1});
    c.push_back({"repne scasb that the page end would stop: the interpreter steps to it",
                 cat({text, page_end, mov_reg(EAX, 0x7F)}), {0xF2, 0xAE}, 1});
    c.push_back({"repe scasb", cat({text, mov_reg(EAX, 0x61)}), {0xF3, 0xAE}, 1});
    c.push_back({"repne scasb down is the interpreter's", cat({text, {0xFD}}), {0xF2, 0xAE}, 0});
    c.push_back({"repne scasb of a page the TLB lacks", cat({text, mov_reg(EDI, kColdCell)}),
                 {0xF2, 0xAE}, 1});
    c.push_back({"repne scasb of unmapped memory", cat({text, mov_reg(EDI, kUnmapped)}),
                 {0xF2, 0xAE}, 0});
    c.push_back({"repe cmpsb stops at the difference", text, {0xF3, 0xA6}, 1});
    c.push_back({"repe cmpsb: the count ends first", cat({text, mov_reg(ECX, 2)}),
                 {0xF3, 0xA6}, 1});
    c.push_back({"repne cmpsb", text, {0xF2, 0xA6}, 1});
    c.push_back({"repe cmpsb that the source's page end would stop: the interpreter steps on",
                 cat({text, mov_mem(kData + 0xFFC, 0x00646261), mov_mem(kCell, 0x00646261),
                      mov_reg(ESI, kData + 0xFFE), mov_reg(EDI, kCell + 2)}),
                 {0xF3, 0xA6}, 1});
    c.push_back({"rep cmpsd is the interpreter's", text, {0xF3, 0xA7}, 0});
    c.push_back({"pause", {}, {0xF3, 0x90}, 1});
    return c;
}

// Each form case by case, the instructions under test compared with the
// interpreter's, and counted translated where the translator should have
// run them: the program's translated count less that of the program
// without them.
TEST_F(Translator, FormsRunAsTheInterpreterRunsThem)
{
    const size_t n = form_cases(kCode).size();
    for (size_t k = 0; k < n; k++) {
        const uint32_t base = kCode + uint32_t(k) * 0x200;
        const form_case fc = form_cases(base)[k];
        SCOPED_TRACE(fc.name);
        // The registers a run leaves stay for the next one's.
        bytes clear;
        for (uint8_t reg : {EAX, ECX, EDX, EBX, EBP, ESI, EDI})
            clear = cat({clear, mov_reg(reg, 0)});
        const bytes program = cat({clear, fc.setup, fc.insn, {0xF4}});
        const bytes without = cat({clear, fc.setup, {0xF4}});
        uint64_t with_count = 0, without_count = 0;
        const outcome t = run(program, 2, true, &with_count, base);
        const outcome i = run(program, 2, false, nullptr, base);
        run(without, 2, true, &without_count, base + 0x100);
        expect_same(t, i);
        EXPECT_EQ(with_count - without_count, fc.translated) << "instructions run translated";
    }
}

// VM entry empties the TLB: the first block's fetch fills it, and code runs
// translated from the first instruction on; a fetch that faults is the
// interpreter's, raised as it raises it.
TEST_F(Translator, CodeRunsTranslatedFromTheFirstInstructionAfterVmEntry)
{
    uint64_t translated = 0;
    const bytes count = cat({mov_reg(EBX, 0), {0x43, 0x43, 0x43, 0xF4}});  // inc ebx x 3; hlt
    const outcome t = run(count, 2, true, &translated, kCode + 0x8000);
    EXPECT_EQ(translated, 4u);
    EXPECT_EQ(t.regs.ebx, 3u);

    const bytes jump = with32({0xB8}, kUnmapped, {0xFF, 0xE0});  // mov eax, unmapped; jmp eax
    expect_same(run(jump, 2, true, nullptr, kCode + 0x9000), run(jump, 2, false, nullptr, kCode + 0x9000));
}

// A block entered from a block of another page, without the dispatcher,
// links its jumps within its own page: the routine's JLE is first taken on
// the third call, when its block is found from the caller's, and taken
// again through the link on the fourth. The caller's page holds other code
// where the JLE leads in the routine's.
TEST_F(Translator, BlocksReachedFromAnotherPageLinkInTheirOwn)
{
    const uint8_t caller[] = {0x31, 0xDB,                    // xor ebx, ebx
                              0xB9, 3, 0, 0, 0,              // mov ecx, 3
                              0xE8, 0xF4, 0x10, 0, 0,        // call kCode + 0x1100
                              0xE8, 0xEF, 0x10, 0, 0,        // call kCode + 0x1100
                              0xE8, 0xEA, 0x10, 0, 0,        // call kCode + 0x1100
                              0xE8, 0xE5, 0x10, 0, 0,        // call kCode + 0x1100
                              0xF4};                         // hlt
    const uint8_t routine[] = {0x49, 0x7E, 0x01, 0xC3,       // dec ecx; jle +1; ret
                               0x83, 0xC3, 0x07, 0xC3};      // add ebx, 7; ret
    const uint8_t elsewhere[] = {0x83, 0xC3, 0x64, 0xC3};   // add ebx, 100; ret
    guest_machine m;
    m.load(kCode, caller, sizeof caller);
    m.load(kCode + 0x104, elsewhere, sizeof elsewhere);
    m.load(kCode + 0x1100, routine, sizeof routine);
    m.enter();
    EXPECT_EQ(m.get(pc::VM_EXIT_REASON), 12u);
    EXPECT_EQ(pc::guest_cpu_of(kCpu).regs.ebx, 14u);
}

// Code that the guest rewrites as it runs: each pass of a loop stores the
// pass's count into the immediate of an ADD that follows, in the same block
// or in the next one, so EBX sums the counts only where no stale
// translation ran. The TLB holds the code page for writes after the first
// pass, so the later stores run translated.
TEST_F(Translator, CodeTheGuestRewritesRunsAsWritten)
{
    const struct {
        const char *name;
        bytes code;
    } cases[] = {
        {"a store into its own block",
         {0x31, 0xDB,                    // xor ebx, ebx
          0xB9, 5, 0, 0, 0,              // mov ecx, 5
          0x88, 0x0D, 0x0F, 0, 1, 0,     // again: mov [kCode + 15], cl
          0x83, 0xC3, 0,                 // add ebx, 0: its immediate at kCode + 15
          0x49, 0x75, 0xF4, 0xF4}},      // dec ecx; jnz again; hlt
        {"a store into the next block",
         {0x31, 0xDB, 0xB9, 5, 0, 0, 0,
          0x88, 0x0D, 0x11, 0, 1, 0,     // again: mov [kCode + 17], cl
          0xEB, 0x00,                    // jmp next: the block ends
          0x83, 0xC3, 0,                 // next: add ebx, 0 (immediate at kCode + 17)
          0x49, 0x75, 0xF2, 0xF4}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        guest_machine m;
        m.load(kCode, c.code.data(), c.code.size());
        const uint64_t before = pc::translator_insns(kCpu);
        m.enter();
        EXPECT_EQ(m.get(pc::VM_EXIT_REASON), 12u);
        EXPECT_EQ(pc::guest_cpu_of(kCpu).regs.ebx, 5u + 4 + 3 + 2 + 1);
        EXPECT_GT(pc::translator_insns(kCpu), before);
    }
}

// The same code changed by a writer outside the guest, between two runs of
// it (the core's writes and a device's DMA reach guest memory so), and
// while it runs (another virtual CPU).
TEST_F(Translator, CodeOthersRewriteRunsAsWritten)
{
    const uint8_t sum[] = {0x31, 0xDB, 0xB9, 100, 0, 0, 0,  // xor ebx, ebx; mov ecx, 100
                           0x83, 0xC3, 1,                    // again: add ebx, 1
                           0x49, 0x75, 0xFA, 0xF4};          // dec ecx; jnz again; hlt
    guest_machine m;
    m.load(kCode, sum, sizeof sum);
    m.enter();
    EXPECT_EQ(pc::guest_cpu_of(kCpu).regs.ebx, 100u);
    *m.host(kCode + 9) = 3;
    m.set(pc::GUEST_RIP, kCode);
    m.enter();
    EXPECT_EQ(pc::guest_cpu_of(kCpu).regs.ebx, 300u) << "between runs";

    // mov eax, 0; test eax, eax; jz back; hlt: spins until the immediate is 1.
    const uint8_t spin[] = {0xB8, 0, 0, 0, 0, 0x85, 0xC0, 0x74, 0xF7, 0xF4};
    m.load(kCode, spin, sizeof spin);
    m.set(pc::GUEST_RIP, kCode);
    std::atomic<bool> finished{false};
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        __atomic_store_n(m.host(kCode + 1), uint8_t(1), __ATOMIC_RELEASE);
        for (int i = 0; i < 2000 && !finished; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (!finished) {  // a stale block spins on: end the run
            pc::interrupt_begin(kCpu);
            pc::interrupt_end(kCpu);
        }
    });
    const uint64_t before = pc::translator_insns(kCpu);
    pc::cli_on(kCpu);  // as the core's entry path: an interrupt waits for the exit
    m.enter();
    finished = true;
    writer.join();
    EXPECT_EQ(m.get(pc::VM_EXIT_REASON), 12u) << "while it runs";
    EXPECT_GT(pc::translator_insns(kCpu), before + 1000);
}

// A program at kProgram, behind code that clears the registers it leaves
// alone (they come from the run before); HLTs between.
constexpr uint32_t kProgram = kCode + 0x10;

struct code_image {
    bytes b;

    explicit code_image(uint32_t size) : b(kProgram - kCode + size, 0xF4)
    {
        const bytes clear = {0x31, 0xC0, 0x31, 0xD2, 0x31, 0xF6,  // xor eax, eax; edx; esi
                             0x31, 0xFF, 0x31, 0xED, 0xEB, 4};    // edi; ebp; jmp kProgram
        std::copy(clear.begin(), clear.end(), b.begin());
    }
    // At kProgram + at.
    void put(uint32_t at, const bytes &code)
    {
        std::copy(code.begin(), code.end(), b.begin() + (kProgram - kCode) + at);
    }
    // CALL rel32 at `at` to `to`.
    void call(uint32_t at, uint32_t to)
    {
        bytes c = {0xE8};
        put32(c, to - (at + 5));
        put(at, c);
    }
};

constexpr uint32_t kPairs = 1000;

// again: call f; dec ecx; jnz again. f: add ebx, 3; ret.
bytes call_in_a_loop()
{
    code_image c(0x104);
    c.put(0, {0x31, 0xDB, 0xB9, kPairs & 0xFF, kPairs >> 8, 0, 0});  // xor ebx, ebx; mov ecx, pairs
    c.call(7, 0x100);
    c.put(12, {0x49, 0x75, 0xF8});        // dec ecx; jnz again
    c.put(0x100, {0x83, 0xC3, 3, 0xC3});  // f: add ebx, 3; ret
    return c.b;
}

// The same through CALL EAX.
bytes call_through_a_register()
{
    code_image c(0x104);
    bytes start = {0x31, 0xDB, 0xB8};  // xor ebx, ebx; mov eax, f
    put32(start, kProgram + 0x100);
    c.put(0, start);
    c.put(7, {0xB9, kPairs & 0xFF, kPairs >> 8, 0, 0});      // mov ecx, pairs
    c.put(12, {0xFF, 0xD0, 0x49, 0x75, 0xFB});               // again: call eax; dec ecx; jnz again
    c.put(0x100, {0x83, 0xC3, 3, 0xC3});
    return c.b;
}

// f adds 3 to its return address: the ADD after the CALL never runs.
bytes return_address_moved()
{
    code_image c(0x108);
    c.put(0, {0x31, 0xDB, 0xB9, kPairs & 0xFF, kPairs >> 8, 0, 0});
    c.call(7, 0x100);
    c.put(12, {0x83, 0xC3, 100, 0x49, 0x75, 0xF5});  // add ebx, 100; dec ecx; jnz again
    c.put(0x100, {0x83, 0x04, 0x24, 3,                // f: add dword [esp], 3
                  0x83, 0xC3, 1, 0xC3});               // add ebx, 1; ret
    return c.b;
}

// f stores the pass's count into the immediate of the ADD it returns to.
bytes return_site_rewritten()
{
    code_image c(0x107);
    c.put(0, {0x31, 0xDB, 0xB9, 100, 0, 0, 0});
    c.call(7, 0x100);
    c.put(12, {0x83, 0xC3, 0, 0x49, 0x75, 0xF5});       // add ebx, 0; dec ecx; jnz again
    bytes f = {0x88, 0x0D};  // f: mov [the immediate], cl; ret
    put32(f, kProgram + 14);
    f.push_back(0xC3);
    c.put(0x100, f);
    return c.b;
}

// g's CALL of f is a page's last bytes: f's return site is in the next
// page, and is not predicted; g's own return still is.
bytes return_site_in_the_next_page()
{
    constexpr uint32_t kPageEnd = kCode + 0x1000 - kProgram;
    code_image c(0x2004);
    c.put(0, {0x31, 0xDB, 0xB9, kPairs & 0xFF, kPairs >> 8, 0, 0});
    c.call(7, kPageEnd - 5);
    c.put(12, {0x49, 0x75, 0xF8});
    c.call(kPageEnd - 5, 0x2000);          // g: call f
    c.put(kPageEnd, {0xC3});               // ret
    c.put(0x2000, {0x83, 0xC3, 1, 0xC3});  // f: add ebx, 1; ret
    return c.b;
}

constexpr uint32_t kRounds = 50;

// f calls itself while ECX is not 0: `depth` returns to one return site.
bytes recursion(uint32_t depth)
{
    code_image c(0x10C);
    c.put(0, {0x31, 0xDB, 0xBF, kRounds, 0, 0, 0});  // xor ebx, ebx; mov edi, rounds
    c.put(7, {0xB9, uint8_t(depth), 0, 0, 0});       // again: mov ecx, depth
    c.call(12, 0x100);
    c.put(17, {0x4F, 0x75, 0xF3});                   // dec edi; jnz again
    c.put(0x100, {0x85, 0xC9, 0x74, 7, 0x49});       // f: test ecx, ecx; jz done; dec ecx
    c.call(0x105, 0x100);                            // call f
    c.put(0x10A, {0x43, 0xC3});                      // inc ebx; done: ret
    return c.b;
}

// A chain of `depth` routines, each calling the next: as many return
// sites, the first ones lost from a ring they outnumber.
bytes chain(uint32_t depth)
{
    code_image c(0x100 + 8 * depth);
    c.put(0, {0x31, 0xDB, 0xBF, kRounds, 0, 0, 0});
    c.call(7, 0x100);
    c.put(12, {0x4F, 0x75, 0xF8});  // dec edi; jnz again
    for (uint32_t k = 0; k + 1 < depth; k++) {
        c.call(0x100 + 8 * k, 0x108 + 8 * k);
        c.put(0x105 + 8 * k, {0x43, 0xC3});  // inc ebx; ret
    }
    c.put(0x100 + 8 * (depth - 1), {0x43, 0xC3});
    return c.b;
}

// The caller pushes two arguments, f adds the first and returns with RET 8.
bytes return_with_an_immediate()
{
    code_image c(0x108);
    c.put(0, {0x31, 0xDB, 0xB9, kPairs & 0xFF, kPairs >> 8, 0, 0});
    c.put(7, {0x6A, 5, 0x6A, 7});  // again: push 5; push 7
    c.call(11, 0x100);
    c.put(16, {0x49, 0x75, 0xF4});  // dec ecx; jnz again
    c.put(0x100, {0x03, 0x5C, 0x24, 4, 0xC2, 8, 0});  // f: add ebx, [esp + 4]; ret 8
    return c.b;
}

// Returns run translated as the interpreter runs them, and those whose
// target is the last call's return site go on to it without the table:
// every other goes through it (counted). A prediction is a hint only: a
// return elsewhere, or to code that changed, goes where the stack says
// and runs what is there.
TEST_F(Translator, ReturnsGoToTheirCallsReturnSiteWhenTheStackSaysSo)
{
    // A return that ends a run of blocks (their budget spent) leaves
    // without a look, and is not counted: a tenth at most.
    const uint32_t lost = kRounds * 8;  // of a chain 8 longer than the ring, each round
    const struct {
        const char *name;
        bytes program;
        uint32_t min_unpredicted, max_unpredicted;
    } cases[] = {
        {"a call and its return, in a loop", call_in_a_loop(), 0, 2},
        {"a call through a register", call_through_a_register(), 0, 2},
        {"a return address the guest moved", return_address_moved(), kPairs * 9 / 10, kPairs},
        {"a return site the guest rewrote", return_site_rewritten(), 0, 2},
        {"a return site in the next page", return_site_in_the_next_page(), kPairs * 9 / 10,
         kPairs},
        {"a recursion", recursion(10), 0, 2},
        {"calls nested deeper than the ring", chain(pc::kPredictions + 8), lost * 9 / 10, lost},
        {"RET imm16", return_with_an_immediate(), 0, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        uint64_t translated = 0;
        const unsigned before = pc::translator_unpredicted_returns(kCpu);
        const outcome t = run(c.program, 1, true, &translated);
        const unsigned unpredicted = pc::translator_unpredicted_returns(kCpu) - before;
        expect_same(t, run(c.program, 1, false));
        EXPECT_EQ(t.reason, 12u);
        EXPECT_GT(translated, 400u);
        EXPECT_GE(unpredicted, c.min_unpredicted);
        EXPECT_LE(unpredicted, c.max_unpredicted);
    }
}

// The calling thread's requests for executable memory fail from now on,
// as under a host policy that refuses it.
bool refuse_executable_memory()
{
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_I386, 0, 5),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_mmap2, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, PROT_EXEC, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program = {sizeof filter / sizeof filter[0], filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// A host that refuses executable memory: the guest runs interpreted, with
// the same result, and the refusal is said once. In a process of its own,
// where no translation buffer exists yet; a first run with the translator
// off maps what entering the guest needs before the refusal begins.
TEST_F(Translator, RefusedExecutableMemoryLeavesGuestCodeInterpreted)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const uint8_t sum[] = {0x31, 0xDB, 0xB9, 100, 0, 0, 0,  // xor ebx, ebx; mov ecx, 100
                           0x83, 0xC3, 3,                    // again: add ebx, 3
                           0x49, 0x75, 0xFA, 0xF4};          // dec ecx; jnz again; hlt
    EXPECT_EXIT(
        {
            guest_machine m;
            m.load(kCode, sum, sizeof sum);
            pc::set_translator(false);
            m.enter();
            bool ok = refuse_executable_memory();
            pc::set_translator(true);
            for (int run = 0; run < 2 && ok; run++) {
                m.set(pc::GUEST_RIP, kCode);
                m.enter();
                ok = m.get(pc::VM_EXIT_REASON) == 12 && pc::guest_cpu_of(kCpu).regs.ebx == 300;
            }
            exit(ok && pc::translator_insns(kCpu) == 0 ? 0 : 1);
        },
        testing::ExitedWithCode(0),
        "^zalt: the host refuses executable memory: guest code runs interpreted\n$");
}

// A buffer of translations that fills starts over empty and goes on, and
// no block from before runs after: a loop stores each pass's count into the
// immediate of an ADD in the next block, so each pass translates that
// block anew until the buffer has filled more than once, and EBX sums the
// counts only if every pass ran the bytes as they were then.
// A loop at kCode + at that stores each pass's count into the immediate of
// an ADD in the next block, so each pass translates that block anew, and
// ends with `last` (HLT or RET): EBX sums the counts (rewritten_sum).
constexpr unsigned kRewritingFillers = 28;  // ADD EAX, 1: the block's host code grows

bytes rewriting_loop(uint32_t at, uint32_t passes, uint8_t last)
{
    bytes code = {0x31, 0xDB, 0x31, 0xC0, 0xB9};  // xor ebx, ebx; xor eax, eax; mov ecx, passes
    put32(code, passes);
    const uint32_t start = kCode + at;
    const uint32_t again = start + uint32_t(code.size());
    code.insert(code.end(), {0x88, 0x0D});  // again: mov [the immediate], cl
    put32(code, again + 10);
    code.insert(code.end(), {0xEB, 0x00, 0x83, 0xC3, 0x00});  // jmp next; next: add ebx, 0
    for (unsigned k = 0; k < kRewritingFillers; k++)
        code.insert(code.end(), {0x83, 0xC0, 0x01});
    code.push_back(0x49);  // dec ecx
    code.insert(code.end(), {0x75, uint8_t(again - (start + code.size() + 2))});  // jnz again
    code.push_back(last);
    return code;
}

uint32_t rewritten_sum(uint32_t passes)
{
    uint32_t sum = 0;
    for (uint32_t c = 1; c <= passes; c++)
        sum += uint32_t(int32_t(int8_t(c)));  // the immediate is sign-extended
    return sum;
}

// A buffer of translations that fills starts over empty and goes on, and
// no block from before runs after: the rewriting loop's passes fill the
// buffer more than once, and EBX sums the counts only if every pass ran
// the bytes as they were then.
TEST_F(Translator, AFullBufferStartsOverWithNoStaleBlock)
{
    constexpr uint32_t kPasses = 150000;
    const bytes code = rewriting_loop(0, kPasses, 0xF4);
    guest_machine m;
    m.load(kCode, code.data(), code.size());
    const unsigned before = pc::translator_restarts(kCpu);
    m.enter();
    EXPECT_EQ(m.get(pc::VM_EXIT_REASON), 12u);
    EXPECT_EQ(pc::guest_cpu_of(kCpu).regs.ebx, rewritten_sum(kPasses));
    EXPECT_EQ(pc::guest_cpu_of(kCpu).regs.eax, kPasses * kRewritingFillers);
    EXPECT_GE(pc::translator_restarts(kCpu), before + 2);
}

// Nor does a prediction from before: a routine that fills the buffer
// returns to a return site its call predicted, through the table.
TEST_F(Translator, AFullBufferForgetsThePredictedReturns)
{
    constexpr uint32_t kPasses = 80000, kCalls = 2;
    code_image c(0x100);
    c.put(0, {0x31, 0xD2, 0xBF, kCalls, 0, 0, 0});  // xor edx, edx; mov edi, calls
    c.call(7, 0x100);
    c.put(12, {0x01, 0xDA, 0x4F, 0x75, 0xF6});      // add edx, ebx; dec edi; jnz again
    bytes code = c.b;
    const bytes f = rewriting_loop(uint32_t(code.size()), kPasses, 0xC3);
    code.insert(code.end(), f.begin(), f.end());
    guest_machine m;
    m.load(kCode, code.data(), code.size());
    const unsigned restarts = pc::translator_restarts(kCpu);
    const unsigned unpredicted = pc::translator_unpredicted_returns(kCpu);
    m.enter();
    EXPECT_EQ(m.get(pc::VM_EXIT_REASON), 12u);
    EXPECT_EQ(pc::guest_cpu_of(kCpu).regs.edx, kCalls * rewritten_sum(kPasses));
    EXPECT_GE(pc::translator_restarts(kCpu), restarts + 1);
    EXPECT_GE(pc::translator_unpredicted_returns(kCpu), unpredicted + 1);
}

}  // namespace
