// The virtual host processors.
//
// The core and the driver run in user threads of one 32-bit process, yet the
// core expects to run on numbered processors whose control region it reaches
// through FS (it reads its processor number as the byte at FS:0x51). Each
// virtual CPU n has a 4 KB processor control region (PCR) page with byte 0x51
// = n, described by LDT entry n; a thread "runs on" CPU n while its FS holds
// that entry's selector. glibc keeps its thread pointer in GS, so FS is free.
//
// The set is fixed at first use: two CPUs by default (a guest needs a CPU other
// than the lowest), or ZALT_CPUS=1..32 from the environment.
#pragma once

#include <stdint.h>

namespace platform::cpu {

constexpr unsigned kMaxHostCpus = 32;
constexpr unsigned kDefaultHostCpus = 2;
constexpr unsigned kPcrSize = 4096;
constexpr unsigned kPcrNumberOffset = 0x51;

// Sets the CPUs up (idempotent, thread safe; every other call does it on
// first use). Returns 0, or a negative errno when the LDT cannot be set up.
[[nodiscard]] int host_cpus_init();

// Number of CPUs; they are numbered 0 .. count-1.
unsigned host_cpu_count();

// Bit n set for every CPU n (what the kernel reports as active processors).
uint64_t host_cpu_active_mask();

// CPU n's control region: kPcrSize bytes, byte kPcrNumberOffset is n. The
// kernel layer may keep its own per-processor fields in the rest of the page.
uint8_t *host_cpu_pcr(unsigned cpu);

// The FS selector of CPU n: LDT entry n, RPL 3.
uint16_t host_cpu_selector(unsigned cpu);

// Binds the calling thread to CPU n by loading that CPU's FS selector (and,
// once the processor layer runs, makes CPUID fault on it) and gives it an
// alternate signal stack (signal_stack.h). A thread created by a bound thread
// starts with the same FS, so bound to the same CPU, but with no alternate
// stack until it binds itself.
// Returns 0, or -EINVAL for a CPU that does not exist.
[[nodiscard]] int host_cpu_bind(unsigned cpu);

// Leaves the calling thread bound to no CPU (FS null).
void host_cpu_unbind();

// The CPU the calling thread is bound to, or -1.
int host_cpu_current();

// The CPU a selector value names (for example the FS of a signal frame), or -1.
int host_cpu_from_selector(uint32_t selector);

// ---------------------------------------------------------------------------
// Host interrupts.
//
// The kernel layer delivers DPCs, timers and kicks to CPU n as interrupts.
// An interrupt may run on CPU n only while its (virtual) interrupt flag is
// set: the core's CLI takes CPU n's interrupt flag away and its STI gives it
// back, so no interrupt runs on a CPU between them (on the core's entry path
// that covers the whole guest execution, which starts with IF clear).
// Whether the CPU allows host preemption at all (IRQL) is the kernel layer's
// business: it calls these only for a CPU that is below dispatch level.

// Waits until CPU n accepts an interrupt (IF set, no other interrupt running
// on it), then marks an interrupt as running there until interrupt_end.
// While a caller waits, CPU n sees an external interrupt pending: guest
// execution on it ends with an external-interrupt exit.
// Never call it from a thread that itself holds CPU n's IF clear.
void interrupt_begin(unsigned cpu);

// As interrupt_begin, without waiting: returns false when CPU n does not
// accept an interrupt now. Then an interrupt stays pending on CPU n (guest
// execution ends) and the window hook runs as soon as CPU n accepts
// interrupts again: at its STI, or when the interrupt running there ends.
[[nodiscard]] bool interrupt_try_begin(unsigned cpu);

void interrupt_end(unsigned cpu);

// Called when CPU n accepts interrupts again while one is pending from a
// failed interrupt_try_begin (the pending mark is cleared first), on the
// thread that opened it: after an STI that thread is CPU n's own and the hook
// runs inside a signal handler, at the instruction after the STI. The hook
// may run the interrupt right there or wake another thread to do it.
using interrupt_window_hook = void (*)(unsigned cpu);
void set_interrupt_window_hook(interrupt_window_hook hook);

// True while CPU n has an interrupt waiting (for the guest-execution loop).
bool interrupt_pending(unsigned cpu);

// CPU n's virtual interrupt flag.
bool interrupts_enabled(unsigned cpu);

}  // namespace platform::cpu
