// FPU state: initialisation and restore for the VMX layer's lazy switching.
#include "core/arch/i387.h"

#include "core/arch/cpufeature.h"
#include "core/arch/extable.h"
#include "core/arch/processor.h"
#include "core/domain.h"
#include "core/lib.h"

namespace vyr {

namespace {

void fninit()
{
    asm volatile("fninit");
}

void load_mxcsr(u32 value)
{
    asm volatile("ldmxcsr %0" : : "m"(value));
}

// False when the area made FXRSTOR fault.
bool fxrstor_checked(const void *area)
{
    int ok = 1;
    asm volatile("1: fxrstor (%1)\n"
                 "2:\n\t"
                 ".pushsection .text.fixup, \"ax\"\n"
                 "3: movl $0, %0\n\t"
                 "jmp 2b\n\t"
                 ".popsection\n\t" EXTABLE_ENTRY("1b", "3b")
                 : "+r"(ok)
                 : "r"(area)
                 : "memory");
    return ok;
}

void frstor(const void *area)
{
    asm volatile("frstor (%0)" : : "r"(area) : "memory");
}

}  // namespace

void init_fpu()
{
    fninit();
    if (cpu_has_xmm)
        load_mxcsr(MXCSR_DEFAULT);
    current->fpu_initialised = true;
}

void restore_fpu_area(void *area)
{
    if (!cpu_has_fxsr) {
        frstor(area);
        return;
    }
    if (!fxrstor_checked(area)) {
        // Bad saved state: start again from a clean one.
        memset(area, 0, 512);
        fxrstor_checked(area);
    }
}

void restore_fpu(vcpu *v)
{
    restore_fpu_area(v->arch.guest_context.fpu_ctxt);
}

}  // namespace vyr
