// A fake host for unit tests of core code: it provides the host-services
// block the core reads and records what the core asks of the host.
#pragma once

#include <cstdint>
#include <string>

#include "include/shared/zalt_info.h"

extern "C" zalt_info_t zalt_info;

namespace fake_host {

// Everything the core printed through zi_printf since the last reset.
std::string &printed();

// Clears the record and points zalt_info at the fake's services.
void reset();

// Host preemption as the core set it through zi_set_host_preemption: the
// last value and the number of calls since the last reset.
bool preemption_disabled();
int preemption_calls();

// Also copy printed text to stderr (for death tests, whose child's record
// is lost).
void echo_to_stderr(bool on);

// A host heap block for heap and frame-table tests: pages page-aligned,
// machine frames as given (or first_mfn upwards), frame and vmap tables
// sized for max_page frames. The next reset frees it: build the core's heaps
// on it again (fake_heap::install) after a reset.
void make_heap(uint32_t nr_pages, uint32_t max_page, uint32_t first_mfn = 0,
               const uint32_t *mfns = nullptr);

}  // namespace fake_host
