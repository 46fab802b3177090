// Event delivery in protected mode: interrupts and exceptions through the
// guest's IDT (interrupt and trap gates, with the stack switch from the TSS;
// task gates exit as task switches), the exception bitmap's exits, #DF and
// the triple fault.
#pragma once

#include "platform/cpu/guest_cpu.h"

namespace platform::cpu {

// Delivers an event: an exception the guest raised (`from_guest`: it may
// exit by the exception bitmap) or one injected by VM entry (it does not).
// Faults during delivery nest as the architecture says. Returns 0 when the
// guest goes on at the handler, kGuestExit when a VM exit is recorded.
[[nodiscard]] int guest_take_event(guest_cpu &g, guest_event ev, bool from_guest);

// VM_ENTRY_INTR_INFO / VM_EXIT_INTR_INFO layout of an event.
uint32_t event_info(const guest_event &ev);

}  // namespace platform::cpu
