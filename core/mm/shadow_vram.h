// Dirty tracking of guest video memory through the shadow l1 entries that
// map it.
#pragma once

#include "core/mm/shadow.h"
#include "core/time.h"

namespace vyr {

struct sh_dirty_vram {
    unsigned long begin_pfn;
    unsigned long end_pfn;  // one past the last tracked frame
    u64 *sl1ma;             // per frame: its one writable shadow entry; all ones when unknown
    u8 *dirty_bitmap;
    s_time_t last_dirty;    // all ones while the range is idle
};

constexpr u64 SL1MA_NONE = ~0ull;
constexpr s_time_t VRAM_IDLE = -1;

inline sh_dirty_vram *dirty_vram_of(const domain *d)
{
    return static_cast<sh_dirty_vram *>(d->dirty_vram);
}

// Propagation's rule for tracked frames while the range is idle.
u32 shadow_vram_propagate_flags(domain *d, unsigned long gfn, unsigned int ft, u32 sflags);
void shadow_vram_get_l1e(u64 new_sl1e, const u64 *sl1e, mfn_t sl1mfn, domain *d);
void shadow_vram_put_l1e(u64 old_sl1e, const u64 *sl1e, mfn_t sl1mfn, domain *d);
// 0, -22, -12, -14, or -61 on the first call for a range.
int shadow_track_dirty_vram(domain *d, unsigned long begin_pfn, unsigned long nr, void *dirty_bitmap);
// Lock held.
void shadow_free_dirty_vram(domain *d);

}  // namespace vyr
