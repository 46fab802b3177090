// Exception-table entries: an instruction that may fault and the address to
// resume at when it does. The host's exception handling looks the faulting
// address up in the __ex_table section (pairs of 32-bit image addresses).
// The loader relocates the section like any other, so at run time both words
// are addresses inside the loaded image; the driver hands the section to the
// host processor layer after loading. Fix-up code goes in .text.fixup.
#pragma once

#include "core/types.h"

namespace vyr {

struct exception_table_entry {
    u32 insn;
    u32 fixup;
};
static_assert(sizeof(exception_table_entry) == 8);

// Assembler text that records "label insn resumes at label fixup".
#define EXTABLE_ENTRY(insn, fixup)                                           \
    ".pushsection __ex_table, \"a\"\n\t.balign 4\n\t.long " insn ", " fixup  \
    "\n\t.popsection\n\t"

}  // namespace vyr
