// Processors as the kernel layer sees them: the active set, thread affinity
// and the interrupt level (IRQL) of each thread.
//
// A thread bound to processor n runs "on" n (its FS selects n's control
// region, see platform/cpu/host_cpu.h). Raising to dispatch level takes the
// processor: one thread at a time is at dispatch level on a processor, and
// that processor's DPCs wait until it lowers.
#pragma once

#include <stdint.h>

namespace platform::kernel {

// The active-processor mask: the host CPUs, narrowed by the environment
// variable ZALT_ACTIVE_PROCESSORS (a mask, such as 0x5) or by
// set_active_processors (tests). A mask without any existing CPU is ignored.
uint32_t active_processors();
void set_active_processors(uint32_t mask);   // 0: back to every host CPU

// The processor the calling thread is bound to, or -1.
int current_processor();

// Takes / gives back processor n's dispatch level for the calling thread
// (used for DPCs; raising and lowering do it for threads).
void enter_dispatch(unsigned cpu);
void leave_dispatch(unsigned cpu);

// After an exception unwound a thread: lowers it to `irql` (giving back a
// processor it took) so that nothing stays blocked.
void restore_irql_after_exception(uint8_t irql);

}  // namespace platform::kernel
