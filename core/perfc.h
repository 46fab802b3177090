// Performance counters: a fixed array of 32-bit counters per core CPU,
// printed and reset by debug keys. A diagnostic aid only: nothing reads
// them to make a decision.
#pragma once

#include "core/arch/current.h"
#include "core/types.h"

namespace vyr {

enum perfcounter : unsigned int {
#define PERFCOUNTER(var, name) PERFC_##var,
#define PERFCOUNTER_ARRAY(var, name, size) PERFC_##var, PERFC_LAST_##var = PERFC_##var + (size) - 1,
#define PERFSTATUS(var, name) PERFC_##var,
#include "core/perfc_defn.h"
#undef PERFCOUNTER
#undef PERFCOUNTER_ARRAY
#undef PERFSTATUS
    NUM_PERFCOUNTERS
};
static_assert(NUM_PERFCOUNTERS == 426);

enum perfc_type : unsigned int { TYPE_SINGLE = 0, TYPE_ARRAY = 1, TYPE_S_SINGLE = 2, TYPE_S_ARRAY = 3 };

struct perfc_desc {
    const char *name;
    perfc_type type;
    unsigned int nr_elements;
};
constexpr unsigned int NR_PERFC_DESCS = 117;
extern const perfc_desc perfc_info[NR_PERFC_DESCS];

extern u32 perfcounters[NR_CPUS][NUM_PERFCOUNTERS];

// Plain, non-atomic increments of the executing CPU's counter.
#define perfc_incr(x) (++::vyr::perfcounters[::vyr::smp_processor_id()][::vyr::PERFC_##x])
#define perfc_incra(x, i)                                                            \
    do {                                                                             \
        unsigned int _i = (i);                                                       \
        if (_i <= ::vyr::PERFC_LAST_##x - ::vyr::PERFC_##x)                          \
            ++::vyr::perfcounters[::vyr::smp_processor_id()][::vyr::PERFC_##x + _i]; \
    } while (0)
#define perfc_add(x, v) (::vyr::perfcounters[::vyr::smp_processor_id()][::vyr::PERFC_##x] += (v))
#define perfc_value(x) (::vyr::perfcounters[::vyr::smp_processor_id()][::vyr::PERFC_##x])

// Debug keys 'p' and 'P'; a key of 0 resets silently.
void perfc_printall(unsigned char key);
void perfc_reset(unsigned char key);

// Control-side copy of the descriptors and values: operation 1 copies and
// resets, 2 copies, anything else is -22. Nothing calls it.
struct perfc_desc_out {
    char name[80];
    u32 nr_vals;
};
[[nodiscard]] int perfc_control(unsigned int op, perfc_desc_out *desc, u32 *vals,
                                unsigned int *nr_counters, unsigned int *nr_vals);

// Trace points: trace buffers are never set up, so they record nothing.
extern int tb_init_done;
void __trace_var(u32 event, int cycles, int extra, const unsigned char *extra_data);
int trace_will_trace_event(u32 event);

}  // namespace vyr
