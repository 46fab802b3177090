// The host processor layer as the driver and the kernel layer see it: start
// it, tell it where the loaded core is, and take the faults it does not
// handle itself.
//
// Once started, the privileged and VMX instructions that the core executes
// and does not bind (fast_path.h) trap (as #GP or #UD) and are carried out on
// the virtual CPU of the executing thread (host_cpu.h) by the processor
// model; execution resumes after the instruction. A fault the
// model raises (an unknown MSR, VMXON refused, a VMX instruction outside VMX
// operation) resumes at the fix-up of the faulting address if a registered
// exception table has one.
#pragma once

#include <signal.h>
#include <stdint.h>
#include <ucontext.h>

#include "include/shared/zalt_info.h"
#include "platform/cpu/cpu_model.h"

namespace platform::cpu {

// Checks what the layer needs of the host (host_requirements.h), sets up the
// virtual CPUs and installs the trap handlers. Idempotent. Returns 0, or
// -ENODEV after printing one line when the host cannot run the core.
[[nodiscard]] int processor_start();
bool processor_started();

// CPUID as the processor answers on the calling thread: the processor model
// for the virtual CPU the thread is bound to, CPU 0 for any other thread.
// Code of the system asks here, never the host's own processor.
cpuid_regs host_cpuid(uint32_t leaf, uint32_t subleaf);

// Exception tables: arrays of {faulting instruction, fix-up} pairs of 32-bit
// addresses (core/arch/extable.h). Up to 8 may be registered at once.
[[nodiscard]] int register_exception_table(const void *start, const void *end);
void unregister_exception_table(const void *start);

// The loaded core: its block, its __ex_table section (from the section
// headers, after relocation) and its host-services block, whose vmap table
// resolves the machine addresses the core gives the processor.
struct core_image {
    const void *base;
    uint32_t size;
    const void *ex_table;
    const void *ex_table_end;
    const zalt_info_t *info;
};

// Starts the layer (as processor_start) and registers the image. Call it
// after loading and relocating, before the core's first instruction runs.
[[nodiscard]] int register_core_image(const core_image &image);
void unregister_core_image();

// A fault that is neither an instruction of the model nor fixed up by an
// exception table: the hook may change the context and return true to
// resume it (the kernel layer's exception handling); false leaves the fault
// unhandled: the process ends with a line naming it. Without a hook such a
// fault goes to the handler that was installed before this layer. A memory
// operand of a trapped instruction that cannot be accessed is a page fault
// of that instruction (SIGSEGV at the operand), fixed up or hooked alike.
using fault_hook = bool (*)(int signo, siginfo_t *info, ucontext_t *context);
void set_fault_hook(fault_hook hook);

// How many instructions the layer has carried out by trapping them on the
// calling thread: those the image's binding table did not bind.
unsigned long instructions_trapped_here();

}  // namespace platform::cpu
