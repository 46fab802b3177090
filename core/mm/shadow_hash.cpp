// The shadow hash: 251 chains of shadow pages keyed by guest frame and type.
#include "core/lib.h"
#include "core/mm/shadow.h"
#include "core/mm/shadow_audit.h"
#include "core/perfc.h"
#include "core/xmalloc.h"

namespace vyr {

namespace {

// Chains shadow pages through their own next_shadow fields, so only the array of chain heads needs
// allocating. A link is a frame number, and 0 ends the chain. Lookup, insertion, deletion and
// hash_foreach all need the shadow lock; even a lookup may change a chain, as it moves a hit to
// the front. The hash_walking flag suspends that while hash_foreach visits the chains.
shadow_page_info *next_of(const shadow_page_info *sp)
{
    return sp->next_shadow ? mfn_to_shadow_page(sp->next_shadow) : nullptr;
}

u32 link_to(const shadow_page_info *sp)
{
    return sp ? static_cast<u32>(shadow_page_to_mfn(sp)) : 0;
}

}  // namespace

unsigned int sh_hash(unsigned long n, unsigned int t)
{
    u32 k = t;
    // Each round computes byte + k * 65599, modulo 2^32, over the low four bytes of n. For n =
    // 0x02010000 and t = 0, k goes 0, 0, 1, 65601, and 65601 % 251 is bucket 90.
    for (unsigned int i = 0; i < 4; i++)
        k = static_cast<u32>((n >> (8 * i)) & 0xff) + (k << 6) + (k << 16) - k;
    return k % SHADOW_HASH_BUCKETS;
}

int shadow_hash_alloc(domain *d)
{
    ASSERT(!d->arch.paging.shadow.hash_table);
    auto **table = xmalloc_array<shadow_page_info *>(SHADOW_HASH_BUCKETS);
    if (!table)
        return 1;
    memset(table, 0, SHADOW_HASH_BUCKETS * sizeof(*table));
    d->arch.paging.shadow.hash_table = table;
    return 0;
}

void shadow_hash_teardown(domain *d)
{
    xfree(d->arch.paging.shadow.hash_table);
    // Back to null, which shadow_hash_alloc asserts before it builds a table.
    d->arch.paging.shadow.hash_table = nullptr;
}

mfn_t shadow_hash_lookup(vcpu *v, unsigned long n, unsigned int t)
{
    domain *d = v->domain;
    ASSERT(shadow_locked_by_me(d));
    perfc_incr(shadow_hash_lookups);
    unsigned int key = sh_hash(n, t);
    sh_hash_audit_bucket(d, key);
    shadow_page_info **bucket = &d->arch.paging.shadow.hash_table[key];
    shadow_page_info *prev = nullptr;
    for (shadow_page_info *sp = *bucket; sp; prev = sp, sp = next_of(sp)) {
        if (sp->backpointer != n || sp->type != t)
            continue;
        // A hit at the head needs no move. During a walk the order must stay, because hash_foreach
        // has already read its next page, and moving pages could make it skip some or visit them
        // twice.
        if (!prev) {
            perfc_incr(shadow_hash_lookup_head);
        } else if (!d->arch.paging.shadow.hash_walking) {
            // Move to the front: the latest shadow is the likeliest next.
            prev->next_shadow = sp->next_shadow;
            sp->next_shadow = link_to(*bucket);
            *bucket = sp;
        }
        return _mfn(shadow_page_to_mfn(sp));
    }
    perfc_incr(shadow_hash_lookup_miss);
    return INVALID_MFN;
}

void shadow_hash_insert(vcpu *v, unsigned long n, unsigned int t, mfn_t smfn)
{
    domain *d = v->domain;
    ASSERT(shadow_locked_by_me(d));
    perfc_incr(shadow_hash_inserts);
    unsigned int key = sh_hash(n, t);
    sh_hash_audit_bucket(d, key);
    shadow_page_info **bucket = &d->arch.paging.shadow.hash_table[key];
    shadow_page_info *sp = mfn_to_shadow_page(mfn_x(smfn));
    // Nothing checks for an existing entry with the same key; a second one would hide the first
    // from lookups.
    sp->next_shadow = link_to(*bucket);
    *bucket = sp;
    sh_hash_audit_bucket(d, key);
}

void shadow_hash_delete(vcpu *v, unsigned long n, unsigned int t, mfn_t smfn)
{
    domain *d = v->domain;
    ASSERT(shadow_locked_by_me(d));
    perfc_incr(shadow_hash_deletes);
    unsigned int key = sh_hash(n, t);
    sh_hash_audit_bucket(d, key);
    shadow_page_info **bucket = &d->arch.paging.shadow.hash_table[key];
    shadow_page_info *sp = mfn_to_shadow_page(mfn_x(smfn));
    if (*bucket == sp) {
        *bucket = next_of(sp);
    } else {
        shadow_page_info *x = *bucket;
        while (x && next_of(x) != sp)
            x = next_of(x);
        // The page must be on the chain its key selects, so n and t have to be those it was
        // inserted with.
        BUG_ON(!x);
        x->next_shadow = sp->next_shadow;
    }
    sp->next_shadow = 0;
    sh_hash_audit_bucket(d, key);
}

void hash_foreach(vcpu *v, unsigned int callback_mask, const hash_callback_t callbacks[],
                  mfn_t target)
{
    domain *d = v->domain;
    ASSERT(shadow_locked_by_me(d));
    // Walks cannot nest, since the inner one would clear the flag while the outer one still runs.
    ASSERT(!d->arch.paging.shadow.hash_walking);
    d->arch.paging.shadow.hash_walking = true;
    for (unsigned int i = 0; i < SHADOW_HASH_BUCKETS; i++) {
        for (shadow_page_info *x = d->arch.paging.shadow.hash_table[i]; x;) {
            // A callback may free x; read the link first.
            shadow_page_info *next = next_of(x);
            unsigned int t = x->type;
            // A mask of 0x6 selects types 1 and 2. A nonzero result from a callback ends the whole
            // walk.
            if (t <= 15 && ((callback_mask >> t) & 1) && callbacks[t] &&
                callbacks[t](v, _mfn(shadow_page_to_mfn(x)), target)) {
                // The early exit must clear the flag too, or the next walk would trip the
                // assertion above.
                d->arch.paging.shadow.hash_walking = false;
                return;
            }
            x = next;
        }
    }
    d->arch.paging.shadow.hash_walking = false;
}

}  // namespace vyr
