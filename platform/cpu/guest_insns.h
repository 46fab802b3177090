// The instructions of the guest's processor: each one either exits, or is
// carried out by the emulator's execution functions through the callbacks
// of this processor (guest_exec.cpp), or, for what the emulator leaves to
// its caller (protected-mode IRET, far transfers through gates and RETF to
// an outer level (guest_far_transfers.h), the task and LDT registers, HLT
// and the VMX instructions), here.
#pragma once

#include <stdint.h>

#include "platform/cpu/guest_cpu.h"

namespace platform::cpu {

// The first bytes of the instruction at the guest's EIP, as far as they can
// be fetched without a fault, and its prefixes and opcode.
struct insn_peek {
    const uint8_t *code; // the host address of the first byte
    unsigned avail;      // bytes there that may be read
    uint8_t bytes[24];   // a copy, zero past avail (so a decoder may look a
                         // little ahead), for the opcodes this file decodes
    unsigned prefixes;   // count
    bool opsize, adsize, rep, repne, lock;
    int seg;             // override, or -1
    uint8_t op;          // opcode byte after the prefixes (0x0F: see op2)
    uint8_t op2;         // the byte after 0F, if available
};

void peek_decode(insn_peek &p);

// Whether p.bytes holds the instruction (the opcodes decoded here).
inline bool peek_needs_copy(const insn_peek &p)
{
    return p.op == 0x0F || p.op == 0xF4 || p.op == 0xCF || p.op == 0xD9 || p.op == 0xDD ||
           p.op == 0xDF || p.op == 0xFF;
}

// Length of the ModRM operand bytes (ModRM, SIB, displacement) at b.
unsigned modrm_length(const uint8_t *b, bool adsize16);

// The ModRM operand at p.bytes[at]: a register, or a segment and offset.
struct modrm_operand {
    bool is_reg;
    unsigned reg;   // ModRM reg field
    unsigned rm;    // register number for register forms
    vyr::x86_segment seg;
    uint32_t off;
    unsigned length;  // ModRM, SIB and displacement bytes
};

// False when the operand's bytes are not all available.
bool decode_operand(const guest_cpu &g, const insn_peek &p, unsigned at, modrm_operand *o);

// The x87 state instructions and EMMS, which the emulator leaves to the
// processor (guest_x87.cpp); as guest_special_insn.
int guest_x87_insn(guest_cpu &g, const insn_peek &p, int *rc);

// Whether guest_special_insn may run the instruction: its opcode is one of
// this file's, whatever the state.
bool guest_special_opcode(const insn_peek &p);

// The end of every IRET: with virtual NMIs, NMIs are unblocked.
void iret_unblocks_nmis(guest_cpu &g);

// Says on standard error that the guest enters virtual-8086 mode (`how`),
// which this processor does not run: the run ends in a failure the core
// reports.
void report_virtual_8086(const guest_cpu &g, const char *how);

// Whether guest_special_insn may run this instruction in some state: its
// decode is then never kept.
bool guest_special_form(const insn_peek &p);

// Runs the instruction if it is one of this file's: 1 when handled (the
// result in *rc: 0, kGuestEvent or kGuestExit), 0 to leave it to the
// emulator.
int guest_special_insn(guest_cpu &g, const insn_peek &p, int *rc);

}  // namespace platform::cpu
