// Decoder of the privileged and VMX instructions the core executes: finds the
// instruction, its length and its operands (32-bit code, 32-bit addressing).
#pragma once

#include <stdint.h>

namespace platform::cpu {

enum class insn : uint8_t {
    none,
    cli, sti, rdmsr, wrmsr,
    mov_from_cr, mov_to_cr, mov_from_dr, mov_to_dr, clts,
    invlpg, wbinvd, invd,
    vmcall, vmlaunch, vmresume, vmxoff,
    vmxon, vmclear, vmptrld, vmptrst,
    vmread, vmwrite, invept, invvpid,
};

enum gpr : uint8_t { EAX, ECX, EDX, EBX, ESP, EBP, ESI, EDI };
enum segment_reg : uint8_t { SEG_ES, SEG_CS, SEG_SS, SEG_DS, SEG_FS, SEG_GS };

// What the decoder needs of the interrupted context.
struct insn_context {
    uint32_t gpr[8];        // EAX ECX EDX EBX ESP EBP ESI EDI
    uint32_t seg_base[6];   // ES CS SS DS FS GS
};

struct decoded_insn {
    insn kind = insn::none;
    uint8_t length = 0;
    uint8_t reg = 0;          // ModRM.reg: a GPR, CR or DR number
    bool rm_is_reg = false;   // the r/m operand is a register ...
    uint8_t rm_reg = 0;       // ... this one
    uint32_t rm_addr = 0;     // ... else a memory operand at this linear address
};

// Decodes the instruction at `code`. Reads only the bytes the instruction
// has. Returns false (kind none) for anything else.
bool decode_insn(const uint8_t *code, const insn_context &ctx, decoded_insn *out);

}  // namespace platform::cpu
