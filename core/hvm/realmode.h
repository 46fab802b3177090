// Real-mode guest code: emulated inside the core, or run in virtual-8086
// mode when every segment allows it.
#pragma once

#include "core/emulate/cpu_user_regs.h"

namespace vyr {

// Instead of a VM entry: emulate while the guest cannot be entered.
void vmx_realmode(cpu_user_regs *regs);
// Before a VM entry in real mode with every segment representable.
void vmx_enter_realmode(cpu_user_regs *regs);

}  // namespace vyr
