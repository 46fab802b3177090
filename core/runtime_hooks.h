// The services of the core runtime that the console, the heaps, the frame
// table and the flush clock need: CPU numbering, host preemption, interrupt
// context, soft interrupts, remote TLB flushes and the system time. They are
// reached only through this small interface, so the foundations do not
// depend on how the runtime keeps its per-CPU records.
#pragma once

#include "core/types.h"

namespace vyr {
struct domain;
}

namespace vyr::rt {

constexpr unsigned int NR_CPUS = 32;

// Core number of the executing CPU.
unsigned int cpu();

// The host's number of the executing CPU.
unsigned int host_cpu();

// Bit n set: core CPU n is online.
u32 online_cpus();

// True while this CPU runs an inter-processor handler.
bool in_irq();

// Host preemption in the save-and-restore form: save() stops it and returns
// the previous state, restore() puts that state back.
unsigned long preempt_save();
void preempt_restore(unsigned long flags);
bool preempt_enabled();

// Marks a soft interrupt pending on this CPU.
void raise_softirq(unsigned int nr);
u32 pending_softirqs();

// Flushes the TLBs of the CPUs in mask (this CPU included).
void flush_tlb_mask(u32 mask);

// Flushes the guest TLBs of hardware virtualisation when it is enabled.
void hvm_flush_guest_tlbs();

// The current virtual CPU's domain (null before any), and the id that guest
// messages name.
domain *current_domain();
int current_domid();

// Whether a domain has I/O-port ranges or assigned devices.
bool domain_has_ioports_or_devices(const domain *d);

// System time in nanoseconds.
s64 now();

}  // namespace vyr::rt
