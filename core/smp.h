// Inter-processor signals: call a function on other CPUs, make a CPU notice
// pending soft interrupts, and flush other CPUs' TLBs.
#pragma once

#include "core/cpumask.h"
#include "core/types.h"

namespace vyr {

constexpr unsigned int CALL_FUNCTION_VECTOR = 0xFB;
constexpr unsigned int EVENT_CHECK_VECTOR = 0xFC;
constexpr unsigned int INVALIDATE_TLB_VECTOR = 0xFD;

extern "C" {
void zalt_ipi(unsigned int cpu, unsigned int vector);
void zalt_ipi_mask(cpumask_t mask, unsigned int vector);
void zalt_dispatch_ipi(unsigned int vector);
}

int on_selected_cpus(cpumask_t mask, void (*func)(void *), void *info, int retry, int wait);
int smp_call_function(void (*func)(void *), void *info, int retry, int wait);
void smp_send_event_check_mask(cpumask_t mask);
void flush_area_mask(cpumask_t mask, const void *va, unsigned int flags);
void smp_send_stop();

}  // namespace vyr
