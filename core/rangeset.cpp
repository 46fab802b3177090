// Range sets of the core.
#include "core/rangeset.h"

#include "core/bug.h"
#include "core/console.h"
#include "core/domain.h"
#include "core/lib.h"
#include "core/xmalloc.h"

namespace vyr {

namespace {

constexpr int ENOMEM = 12;

// The list is kept sorted by s, and at least one missing number separates neighbours, since
// overlapping or adjacent ranges are merged on insertion.
struct range {
    list_head list;
    unsigned long s, e;  // inclusive, s <= e
};

range *first_range(rangeset *r)
{
    return list_empty(&r->range_list) ? nullptr : list_first_entry(&r->range_list, range, list);
}

range *next_range(rangeset *r, range *x)
{
    // The list is circular, so reaching the head again marks the end.
    return x->list.next == &r->range_list ? nullptr : list_entry(x->list.next, range, list);
}

// The last range that starts at or below s, or NULL.
range *find_range(rangeset *r, unsigned long s)
{
    // The sorted order lets the walk stop early. With 2-4 and 8-9 in the set, 5 finds 2-4 and 1
    // finds nothing.
    range *found = nullptr, *x;
    list_for_each_entry(x, &r->range_list, list) {
        if (x->s > s)
            break;
        found = x;
    }
    return found;
}

// Inserts y after x, or first when x is NULL.
void insert_range(rangeset *r, range *x, range *y)
{
    // The caller picks x with find_range under the lock; a wrong x would break the sorted order.
    list_add(&y->list, x ? &x->list : &r->range_list);
}

range *alloc_range(unsigned long s, unsigned long e)
{
    range *x = xmalloc<range>();
    if (x) {
        x->s = s;
        x->e = e;
    }
    return x;
}

void destroy_range(range *x)
{
    list_del(&x->list);
    xfree(x);
}

bool touches(const range *x, unsigned long s)
{
    // Expects x to start at or below s. The range 2-4 touches 5 but not 6. If x->e is the largest
    // value, the first test already holds, so the wrapped sum does no harm.
    return x->e >= s || x->e + 1 == s;
}

// Folds the ranges after x that it now reaches into it.
void merge_following(rangeset *r, range *x)
{
    // Adding 4-7 to 1-3 and 8-9 first stretches 1-3 to 1-7, then this loop absorbs 8-9 and leaves
    // 1-9.
    for (range *y; (y = next_range(r, x)) && (y->s <= x->e || y->s == x->e + 1);) {
        if (y->e > x->e)
            x->e = y->e;
        destroy_range(y);
    }
}

void print_limit(rangeset *r, unsigned long s)
{
    printk((r->flags & RANGESETF_prettyprint_hex) ? "%lx" : "%lu", s);
}

}  // namespace

int rangeset_add_range(rangeset *r, unsigned long s, unsigned long e)
{
    ASSERT(s <= e);
    int rc = 0;
    spin_lock(&r->lock);
    range *x = find_range(r, s);
    if (x && touches(x, s)) {
        if (x->e < e)
            x->e = e;
    } else {
        // A new range needs memory. If none is left, the set stays as it was and the caller gets
        // -ENOMEM.
        range *before = x;
        x = alloc_range(s, e);
        if (!x)
            rc = -ENOMEM;
        else
            insert_range(r, before, x);
    }
    if (x)
        merge_following(r, x);
    spin_unlock(&r->lock);
    return rc;
}

int rangeset_remove_range(rangeset *r, unsigned long s, unsigned long e)
{
    ASSERT(s <= e);
    int rc = 0;
    spin_lock(&r->lock);
    range *x = find_range(r, s);
    // This is the one removal that allocates and can fail. Taking 4-6 out of 1-9 leaves 1-3 and
    // 7-9. The tail is allocated before x is cut, so a failure changes nothing, and the strict
    // comparisons keep s - 1 and e + 1 from wrapping.
    if (x && x->s < s && x->e > e) {
        // Removing from the middle splits one range in two.
        range *tail = alloc_range(e + 1, x->e);
        if (!tail) {
            rc = -ENOMEM;
        } else {
            x->e = s - 1;
            insert_range(r, x, tail);
        }
    } else {
        // A range that begins before s keeps its front part: removing 4-8 from 1-5 leaves 1-3.
        if (x && x->s < s) {
            if (x->e >= s)
                x->e = s - 1;
            x = next_range(r, x);
        } else if (!x) {
            x = first_range(r);
        }
        // x is now the first range that starts at or above s.
        while (x && x->s <= e) {
            // The successor is fetched first because x may be freed below. A range reaching past e
            // loses only its front part.
            range *next = next_range(r, x);
            if (x->e <= e)
                destroy_range(x);
            else
                x->s = e + 1;
            x = next;
        }
    }
    spin_unlock(&r->lock);
    return rc;
}

bool rangeset_contains_range(rangeset *r, unsigned long s, unsigned long e)
{
    ASSERT(s <= e);
    spin_lock(&r->lock);
    range *x = find_range(r, s);
    // One range is enough to look at, because adjacent ranges are merged and a covered span cannot
    // be split over two.
    bool contains = x && x->e >= e;
    spin_unlock(&r->lock);
    return contains;
}

int rangeset_add_singleton(rangeset *r, unsigned long s)
{
    return rangeset_add_range(r, s, s);
}

int rangeset_remove_singleton(rangeset *r, unsigned long s)
{
    return rangeset_remove_range(r, s, s);
}

bool rangeset_contains_singleton(rangeset *r, unsigned long s)
{
    return rangeset_contains_range(r, s, s);
}

bool rangeset_is_empty(rangeset *r)
{
    // The list is read without the lock, so the answer may be outdated once another CPU changes
    // the set.
    return !r || list_empty(&r->range_list);
}

// A set given a domain is also freed by rangeset_domain_destroy; one created without a domain must
// be destroyed by its creator.
rangeset *rangeset_new(domain *d, const char *name, unsigned flags)
{
    rangeset *r = xmalloc<rangeset>();
    if (!r)
        return nullptr;
    spin_lock_init(&r->lock);
    INIT_LIST_HEAD(&r->range_list);
    BUG_ON(flags & ~RANGESETF_prettyprint_hex);
    r->flags = flags;
    strlcpy(r->name, name ? name : "(no name)", sizeof(r->name));
    r->domain = d;
    // Linking comes last, since other CPUs can find the set through the domain from then on.
    if (d) {
        spin_lock(&d->rangesets_lock);
        list_add_tail(&r->rangeset_list, &d->rangesets);
        spin_unlock(&d->rangesets_lock);
    }
    return r;
}

void rangeset_destroy(rangeset *r)
{
    if (!r)
        return;
    // The set leaves the domain's list before its ranges are freed, so a walk of that list cannot
    // meet it half destroyed. Its own lock is not taken, so nobody may still be using it.
    if (r->domain) {
        spin_lock(&r->domain->rangesets_lock);
        list_del(&r->rangeset_list);
        spin_unlock(&r->domain->rangesets_lock);
    }
    while (range *x = first_range(r))
        destroy_range(x);
    xfree(r);
}

void rangeset_domain_initialise(domain *d)
{
    // Must run before the first rangeset_new for this domain, which takes this lock and appends to
    // this list.
    INIT_LIST_HEAD(&d->rangesets);
    spin_lock_init(&d->rangesets_lock);
}

void rangeset_domain_destroy(domain *d)
{
    // rangeset_destroy unlinks the set, which moves the loop forward. It also takes
    // rangesets_lock, so the caller must not hold it.
    while (!list_empty(&d->rangesets))
        rangeset_destroy(list_first_entry(&d->rangesets, rangeset, rangeset_list));
}

void rangeset_printk(rangeset *r)
{
    spin_lock(&r->lock);
    printk("%-10s {", r->name);
    const char *sep = " ";
    range *x;
    list_for_each_entry(x, &r->range_list, list) {
        printk("%s", sep);
        print_limit(r, x->s);
        // A single number prints without a dash, so 1-3 and 7 appear as { 1-3, 7 }.
        if (x->s != x->e) {
            printk("-");
            print_limit(r, x->e);
        }
        sep = ", ";
    }
    printk(" }");
    spin_unlock(&r->lock);
}

void rangeset_domain_printk(domain *d)
{
    printk("Rangesets belonging to domain %u:\n", d->domain_id);
    // The domain's lock is taken outside the lock of each set; code that needs both must keep this
    // order to avoid a deadlock.
    spin_lock(&d->rangesets_lock);
    if (list_empty(&d->rangesets))
        printk("    None\n");
    rangeset *r;
    list_for_each_entry(r, &d->rangesets, rangeset_list) {
        printk("    ");
        rangeset_printk(r);
        printk("\n");
    }
    spin_unlock(&d->rangesets_lock);
}

}  // namespace vyr
