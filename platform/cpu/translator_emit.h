// Host code as bytes: the few encodings translated blocks are made of. The
// guest's frame (vyr::cpu_user_regs) is at EBP in them; ESI, EDI, EAX, ECX,
// EDX and EBX are scratch.
#pragma once

#include <stdint.h>
#include <string.h>

namespace platform::cpu {

enum host_reg : uint8_t { H_EAX, H_ECX, H_EDX, H_EBX, H_ESP, H_EBP, H_ESI, H_EDI };

struct emitter {
    uint8_t *p;

    void b(uint8_t x) { *p++ = x; }
    template <typename... T>
    void bs(T... x) { (b(static_cast<uint8_t>(x)), ...); }
    void d(uint32_t x)
    {
        memcpy(p, &x, 4);
        p += 4;
    }
    void imm(uint32_t x, unsigned n)
    {
        for (unsigned i = 0; i < n; i++)
            b(static_cast<uint8_t>(x >> (8 * i)));
    }
    // A ModRM operand [EBP + disp8] with `reg` in its reg field.
    void at_frame(unsigned reg, uint8_t disp) { bs(0x45 | reg << 3, disp); }
    // mov r32, [ebp + disp8] / mov [ebp + disp8], r32, and their byte forms.
    void load(host_reg r, uint8_t disp, unsigned size = 4)
    {
        if (size == 2)
            b(0x66);
        b(size == 1 ? 0x8A : 0x8B);
        at_frame(r, disp);
    }
    void store(uint8_t disp, host_reg r, unsigned size = 4)
    {
        if (size == 2)
            b(0x66);
        b(size == 1 ? 0x88 : 0x89);
        at_frame(r, disp);
    }
    // A jump (Jcc when cc >= 0) whose rel32 is patched later: returns it.
    uint8_t *jump(int cc = -1)
    {
        if (cc >= 0)
            bs(0x0F, 0x80 | cc);
        else
            b(0xE9);
        d(0);
        return p - 4;
    }
    static void patch(uint8_t *rel32, const uint8_t *target)
    {
        const int32_t r = static_cast<int32_t>(target - (rel32 + 4));
        memcpy(rel32, &r, 4);
    }
};

// Condition codes of Jcc/SETcc/CMOVcc.
enum : uint8_t { CC_B = 2, CC_AE = 3, CC_E = 4, CC_NE = 5, CC_BE = 6, CC_A = 7, CC_LE = 14, CC_G = 15 };

}  // namespace platform::cpu
