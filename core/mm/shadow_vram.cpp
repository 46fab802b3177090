// Dirty tracking of guest video memory: one recorded writable shadow entry
// per frame, whose dirty bit is read and cleared at each request, and
// read-only frames once the range has stayed clean for two seconds.
#include "core/mm/shadow_vram.h"

#include "core/arch/usercopy.h"
#include "core/lib.h"
#include "core/mm/shadow_internal.h"
#include "core/mm/shadow_remove.h"
#include "core/pending_ops.h"
#include "core/xmalloc.h"

namespace vyr {

namespace {

// Two seconds in the nanoseconds that NOW() counts.
constexpr s_time_t IDLE_AFTER_NS = 2000000000;

bool tracked(const sh_dirty_vram *dv, unsigned long gfn)
{
    return dv && gfn >= dv->begin_pfn && gfn < dv->end_pfn;
}

// The number of typed references to the frame. The callers use it to tell whether a writable entry
// is the only one.
unsigned long type_count(unsigned long mfn)
{
    return mfn_to_page(mfn)->u.inuse.type_info & PGT_count_mask;
}

// Frame 10 of the range is bit 2 of byte 1. The new time also ends the idle state, since it
// replaces VRAM_IDLE.
void mark_dirty(sh_dirty_vram *dv, unsigned long i)
{
    dv->dirty_bitmap[i / 8] |= static_cast<u8>(1u << (i % 8));
    dv->last_dirty = NOW();
}

// The guest frame of a writable, non-magic entry in the tracked range, or
// all ones.
unsigned long tracked_gfn(domain *d, u64 e)
{
    sh_dirty_vram *dv = dirty_vram_of(d);
    if (!dv || (e & (_PAGE_PRESENT | _PAGE_RW)) != (_PAGE_PRESENT | _PAGE_RW) || sh_l1e_is_magic(e))
        return ~0ul;
    unsigned long mfn = l1e_get_pfn(e);
    if (!mfn_valid(mfn) || is_heap_mfn(mfn))
        return ~0ul;
    unsigned long gfn = get_gpfn_from_mfn(mfn);
    return tracked(dv, gfn) ? gfn : ~0ul;
}

unsigned long copy_out(void *to, const void *from, unsigned long n)
{
    return is_hvm_vcpu(current) ? copy_to_user_hvm(to, from, static_cast<unsigned int>(n))
                                : copy_to_user(to, from, n);
}

}  // namespace

// Changes flags only for a tracked frame while the range is idle. With bit 0x4 in ft the range
// becomes active again and the entry may stay writable; otherwise write permission is withheld, so
// that a later write faults and is noticed.
u32 shadow_vram_propagate_flags(domain *d, unsigned long gfn, unsigned int ft, u32 sflags)
{
    sh_dirty_vram *dv = dirty_vram_of(d);
    if (!tracked(dv, gfn) || dv->last_dirty != VRAM_IDLE)
        return sflags;
    if (ft & 0x4)
        dv->last_dirty = NOW();
    else
        sflags &= ~_PAGE_RW;
    return sflags;
}

// Records where the new entry lives if it is the frame's sole writable mapping. The count must
// already include this entry when the call is made. A second mapping leaves the record as it was.
void shadow_vram_get_l1e(u64 new_sl1e, const u64 *sl1e, mfn_t sl1mfn, domain *d)
{
    unsigned long gfn = tracked_gfn(d, new_sl1e);
    if (gfn == ~0ul || type_count(l1e_get_pfn(new_sl1e)) != 1)
        return;
    sh_dirty_vram *dv = dirty_vram_of(d);
    dv->sl1ma[gfn - dv->begin_pfn] = sh_entry_pa(mfn_x(sl1mfn), sl1e);
}

// The counterpart of shadow_vram_get_l1e, called while the count still includes the entry being
// dropped. Its dirty bit would be lost with it, so it is saved in the bitmap here. While other
// writable mappings remain, the frame is taken as dirty whatever the bit says.
void shadow_vram_put_l1e(u64 old_sl1e, const u64 *sl1e, mfn_t sl1mfn, domain *d)
{
    unsigned long gfn = tracked_gfn(d, old_sl1e);
    if (gfn == ~0ul)
        return;
    sh_dirty_vram *dv = dirty_vram_of(d);
    unsigned long i = gfn - dv->begin_pfn;
    u64 pa = sh_entry_pa(mfn_x(sl1mfn), sl1e);
    bool dirty = true;
    if (type_count(l1e_get_pfn(old_sl1e)) == 1) {
        // The last writable mapping. Dropped through another entry than
        // the recorded one, the frame is taken as dirty and the record
        // forgotten.
        if (dv->sl1ma[i] == pa)
            dirty = old_sl1e & _PAGE_DIRTY;
        dv->sl1ma[i] = SL1MA_NONE;
    } else if (dv->sl1ma[i] == pa) {
        dv->sl1ma[i] = SL1MA_NONE;
    }
    if (dirty)
        mark_dirty(dv, i);
}

// Does nothing when no tracking is active. It frees both arrays before the record that points to
// them.
void shadow_free_dirty_vram(domain *d)
{
    sh_dirty_vram *dv = dirty_vram_of(d);
    if (!dv)
        return;
    xfree(dv->sl1ma);
    xfree(dv->dirty_bitmap);
    xfree(dv);
    d->dirty_vram = nullptr;
}

// Starts, polls or stops tracking. A changed range drops the old record and starts anew, and nr of
// 0 only stops. The first call for a range returns -61 without writing the caller's bitmap; later
// calls report the frames dirtied since the last successful one.
int shadow_track_dirty_vram(domain *d, unsigned long begin_pfn, unsigned long nr, void *dirty_bitmap)
{
    unsigned long end_pfn = begin_pfn + nr;
    unsigned long max = d->arch.p2m->max_mapped_pfn;
    // The first test catches a sum that wraps past zero.
    if (end_pfn < begin_pfn || begin_pfn > max || end_pfn >= max)
        return -22;
    shadow_lock(d);
    vcpu *v0 = d->vcpu[0];
    sh_dirty_vram *dv = dirty_vram_of(d);
    int rc = 0;
    bool flush = false;
    if (dv && (dv->begin_pfn != begin_pfn || dv->end_pfn != end_pfn || nr == 0)) {
        guest_printk(GLOG_INFO, d->domain_id, "stopping tracking VRAM %lx - %lx\n", dv->begin_pfn,
                     dv->end_pfn);
        shadow_free_dirty_vram(d);
        dv = nullptr;
    }
    if (nr == 0)
        goto out;
    if (!dv) {
        // Existing mappings were made without being recorded. Removing them forces new entries to
        // be built, which shadow_vram_get_l1e can then see.
        for (unsigned long g = begin_pfn; g < end_pfn; g++) {
            p2m_type_t t;
            mfn_t m = gfn_to_mfn(d, g, &t);
            if (m != INVALID_MFN)
                flush |= sh_remove_all_mappings(v0, m) != 0;
        }
        guest_printk(GLOG_INFO, d->domain_id, "tracking VRAM %lx - %lx\n", begin_pfn, end_pfn);
        dv = xmalloc<sh_dirty_vram>();
        u64 *sl1ma = xmalloc_array<u64>(nr);
        u8 *bitmap = xmalloc_array<u8>((nr + 7) / 8);
        // All three pointers are freed together whichever allocation failed. The exit path still
        // flushes for the mappings already removed.
        if (!dv || !sl1ma || !bitmap) {
            xfree(dv);
            xfree(sl1ma);
            xfree(bitmap);
            rc = -12;
            goto out;
        }
        for (unsigned long i = 0; i < nr; i++)
            sl1ma[i] = SL1MA_NONE;
        memset(bitmap, 0, (nr + 7) / 8);
        *dv = sh_dirty_vram{begin_pfn, end_pfn, sl1ma, bitmap, NOW()};
        d->dirty_vram = dv;
        rc = -61;
        goto out;
    }
    // An idle range is not scanned; its bitmap is copied out as it stands.
    if (dv->last_dirty == VRAM_IDLE) {
        if (copy_out(dirty_bitmap, dv->dirty_bitmap, (nr + 7) / 8))
            rc = -14;
        goto out;
    }
    for (unsigned long i = 0; i < nr; i++) {
        p2m_type_t t;
        mfn_t m = gfn_to_mfn(d, begin_pfn + i, &t);
        bool dirty = false;
        if (m == INVALID_MFN) {
            dirty = true;
        } else {
            // A count of 0 adds nothing here, because shadow_vram_put_l1e has already marked what
            // dropped mappings wrote. With more than one mapping a single recorded entry cannot
            // show every write, so the frame is reported dirty.
            unsigned long tc = type_count(mfn_x(m));
            if (tc == 1) {
                // The single mapping's place is unknown, for example after the recorded one of two
                // was dropped. Removing it lets its successor be recorded.
                if (dv->sl1ma[i] == SL1MA_NONE) {
                    dirty = true;
                    flush |= sh_remove_all_mappings(v0, m) != 0;
                } else {
                    // The recorded address splits into frame and entry: 0x12345018 is entry 3 of
                    // frame 0x12345.
                    u64 *e = static_cast<u64 *>(sh_map(static_cast<unsigned long>(dv->sl1ma[i] >> PAGE_SHIFT))) +
                             ((dv->sl1ma[i] & 0xfff) >> 3);
                    volatile u32 *lo = reinterpret_cast<volatile u32 *>(e);
                    if (*lo & _PAGE_DIRTY) {
                        dirty = true;
                        *lo = *lo & ~_PAGE_DIRTY;
                        // A processor that still caches the entry as dirty would not set the bit
                        // again on the next write, so the TLBs must be flushed.
                        flush = true;
                    }
                }
            } else if (tc > 1) {
                dirty = true;
            }
        }
        if (dirty)
            mark_dirty(dv, i);
    }
    // On failure the bitmap is kept: the dirty bits in the entries are already cleared, and only
    // the bitmap can still report those frames next time.
    if (copy_out(dirty_bitmap, dv->dirty_bitmap, (nr + 7) / 8)) {
        rc = -14;
        goto out;
    }
    memset(dv->dirty_bitmap, 0, (nr + 7) / 8);
    if (dv->last_dirty + IDLE_AFTER_NS < NOW()) {
        // Making the frames read-only turns the next write into a fault, which replaces the scan
        // until then.
        for (unsigned long g = begin_pfn; g < end_pfn; g++) {
            p2m_type_t t;
            mfn_t m = gfn_to_mfn(d, g, &t);
            if (m != INVALID_MFN)
                flush |= sh_remove_write_access(v0, m, 1, 0) != 0;
        }
        // Set after the removals, since a mark_dirty during them would overwrite it with a time.
        dv->last_dirty = VRAM_IDLE;
    }
out:
    // Flushed before the lock is released, so nobody else takes it while stale writable
    // translations remain.
    if (flush)
        shadow_flush_domain_tlbs(d);
    shadow_unlock(d);
    return rc;
}

}  // namespace vyr
