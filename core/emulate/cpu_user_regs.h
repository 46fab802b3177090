// The guest register frame that the VM-exit path fills and the emulator
// works on.
#pragma once

#include "core/types.h"

namespace vyr {

struct cpu_user_regs {
    u32 ebx;
    u32 ecx;
    u32 edx;
    u32 esi;
    u32 edi;
    u32 ebp;
    u32 eax;
    u16 error_code;
    u16 entry_vector;
    u32 eip;
    u16 cs;
    u8 saved_upcall_mask;
    u8 pad0;
    u32 eflags;
    u32 esp;
    u16 ss, pad1;
    u16 es, pad2;
    u16 ds, pad3;
    u16 fs, pad4;
    u16 gs, pad5;
};

// The exit stub stores into this frame by offset.
static_assert(sizeof(cpu_user_regs) == 68);
static_assert(__builtin_offsetof(cpu_user_regs, eax) == 24);
static_assert(__builtin_offsetof(cpu_user_regs, error_code) == 28);
static_assert(__builtin_offsetof(cpu_user_regs, eip) == 32);
static_assert(__builtin_offsetof(cpu_user_regs, cs) == 36);
static_assert(__builtin_offsetof(cpu_user_regs, eflags) == 40);
static_assert(__builtin_offsetof(cpu_user_regs, esp) == 44);
static_assert(__builtin_offsetof(cpu_user_regs, ss) == 48);
static_assert(__builtin_offsetof(cpu_user_regs, gs) == 64);

}  // namespace vyr
