// Range sets: sorted, disjoint, never adjacent inclusive ranges of numbers,
// such as the I/O ports or memory frames a domain may use.
#pragma once

#include "core/list.h"
#include "core/spinlock.h"

namespace vyr {

struct domain;

constexpr unsigned RANGESETF_prettyprint_hex = 1;  // print limits in hexadecimal

struct rangeset {
    list_head rangeset_list;  // links on the owning domain's rangesets list
    struct domain *domain;    // owner, or NULL
    list_head range_list;     // sorted list of range
    spinlock_t lock;
    char name[32];
    unsigned flags;
};

[[nodiscard]] rangeset *rangeset_new(domain *d, const char *name, unsigned flags);
void rangeset_destroy(rangeset *r);

// Both return 0, or -12 when a range record cannot be allocated.
[[nodiscard]] int rangeset_add_range(rangeset *r, unsigned long s, unsigned long e);
[[nodiscard]] int rangeset_remove_range(rangeset *r, unsigned long s, unsigned long e);
bool rangeset_contains_range(rangeset *r, unsigned long s, unsigned long e);
[[nodiscard]] int rangeset_add_singleton(rangeset *r, unsigned long s);
[[nodiscard]] int rangeset_remove_singleton(rangeset *r, unsigned long s);
bool rangeset_contains_singleton(rangeset *r, unsigned long s);
bool rangeset_is_empty(rangeset *r);

void rangeset_domain_initialise(domain *d);
void rangeset_domain_destroy(domain *d);

void rangeset_printk(rangeset *r);
void rangeset_domain_printk(domain *d);

}  // namespace vyr
