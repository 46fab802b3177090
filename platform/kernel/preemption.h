// A processor runs one thread at a time. A thread bound to processor n at
// passive level does not run while another takes n at dispatch level (a DPC,
// or a thread that raised its IRQL): the taker stops each such thread with a
// signal, and the thread waits in the handler until n is given back (as an
// interrupted or preempted thread would). A thread is stopped only
// where it runs registered code (the hypervisor's image, the driver
// module), so it never waits holding a lock of the C library or of this
// layer; a thread
// elsewhere is asked again a little later or stops on its way out of this
// layer's services (preemption_point), and one that stays elsewhere
// (blocked in a wait of this layer, or busy outside that code for about
// 100 ms) is left running.
#pragma once

#include <stdint.h>

namespace platform::kernel {

// The calling thread runs on `cpu` (-1: on none) as far as DPCs are concerned.
void preemption_track(int cpu);

// Around waits that block the thread: a blocked thread is not waited for,
// and one that wakes during a DPC on its processor waits until it ended.
void preemption_block_begin();
void preemption_block_end();

// Called by the thread that takes `cpu` at dispatch level, and when it
// gives it back. Taking returns the number of threads it left running.
int preemption_stop_threads(unsigned cpu);
void preemption_resume_threads(unsigned cpu);

// Where this layer's services return to their caller: a thread that was
// asked to stop while inside one stops here, holding nothing.
void preemption_point();

// Code in which a thread may be stopped: the hypervisor's image and the
// driver module that calls it (null and 0 when gone).
void preemption_set_image(const void *base, uint32_t size);
void preemption_set_driver_code(const void *base, uint32_t size);

}  // namespace platform::kernel
