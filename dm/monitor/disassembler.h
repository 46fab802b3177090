// The monitor's x86 disassembler: one instruction of 16- or 32-bit code as
// text, in Intel syntax.
#pragma once

#include <stdint.h>

#include <string>

namespace disassembler {

// Decodes the instruction at `code`, of which `avail` bytes can be read,
// found at offset `ip` of its code segment. Returns its length with its text
// in *text, or 0 when the bytes end inside it. Bytes that form no
// instruction it knows come out as one ".byte" of length 1.
unsigned disassemble(const uint8_t *code, unsigned avail, bool code32, uint32_t ip,
                     std::string *text);

}  // namespace disassembler
