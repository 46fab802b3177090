// Video memory in guest RAM: the guest hands a range of its RAM to the
// adapter, the adapter views those frames, places them at the linear frame
// buffer so the guest writes them without exits, and asks the core which of
// them were written before each graphic refresh.
#include "dm/cpu_record.h"
#include "dm/cutils.h"
#include "dm/guest_memory.h"
#include "dm/hw/display/vga_state.h"
#include "dm/neighbour_services.h"
#include "dm/settings.h"
#include "dm/zalt_win.h"
#include "include/shared/memory.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

namespace {

// Steps a page at a time from the first offset, with the end exclusive; callers pass page-aligned
// offsets, and an empty range marks nothing.
void mark_pages_dirty(VGAState *s, uint64_t from, uint64_t to)
{
    for (uint64_t o = from; o < to; o += 4096)
        vga_mark_dirty(s, uint32_t(o));
}

// A guest that keeps giving bad addresses must not fill the log.
int refusals_logged;
constexpr int max_refusals_logged = 5;

// One counter serves every refusal reason for the life of the process, so after five lines later
// refusals leave no trace in the log.
void refuse(const char *why, uint64_t vram_addr)
{
    if (refusals_logged >= max_refusals_logged)
        return;
    ++refusals_logged;
    fprintf(logfile, "video memory at %llx refused: %s\n", (unsigned long long)vram_addr, why);
}

// Video memory lies in whole pages of the guest's RAM below 4 GB.
bool in_low_guest_ram(uint64_t vram_addr)
{
    uint64_t low_ram = ram_size < 0xE0000000u ? ram_size : 0xE0000000u;
    uint64_t size = unsigned(video_ram_size);
    // The order of the tests matters: the address is known to be below low_ram before the
    // subtraction, which is unsigned and would otherwise wrap. With 64 MB of RAM and 8 MB of video
    // memory the highest address accepted is 0x3800000.
    return vram_addr % 4096 == 0 && vram_addr < low_ram && low_ram - vram_addr >= size;
}

}  // namespace

// Builds the new view and its frame list completely before touching the old memory, so each
// failure return leaves the adapter state unchanged. The address is not checked here;
// vyr_vga_stolen_vram_addr does that first.
bool vyr_vga_vram_map(uint64_t vram_addr, int copy)
{
    VGAState *s = vyr_vga_state;
    fprintf(logfile, "mapping video RAM from %llx\n", (unsigned long long)vram_addr);
    unsigned long nr_pfn = unsigned(video_ram_size) >> 12;
    uint32_t *pfn_list = static_cast<uint32_t *>(malloc(nr_pfn * sizeof *pfn_list));
    if (!pfn_list)
        err(1, "vyr_vga_vram_map pfn_list alloc failed\n");
    for (unsigned long i = 0; i < nr_pfn; i++)
        pfn_list[i] = uint32_t((vram_addr >> 12) + i);

    // Mapping takes guest frame numbers, so it has to come before the translation below overwrites
    // the same array.
    void *vram = hv_map_foreign_pages(hv_handle, domid, PROT_READ | PROT_WRITE, pfn_list,
                                      int(nr_pfn));
    // The adapter keeps the memory it has when the new one cannot be had.
    if (!vram) {
        refuse(strerror(errno), vram_addr);
        free(pfn_list);
        return false;
    }
    // Translates in place: afterwards pfn_list holds machine frame numbers, which set_vram_mapping
    // needs as its source. A nonzero result is a failure, and the new view is undone.
    if (hv_domain_memory_translate_gpfn_list(hv_handle, domid, nr_pfn, pfn_list, pfn_list)) {
        refuse("no translation", vram_addr);
        hv_munmap(vram, video_ram_size);
        free(pfn_list);
        return false;
    }
    // The old memory must still be mapped here, so the copy comes before the release below.
    // Without the copy the screen shows whatever the guest's pages held.
    if (copy)
        memcpy(vram, s->vram_ptr, unsigned(video_ram_size));
    // A frame list means the current memory is a mapped view to unmap; no list means it came from
    // the allocator and goes back there.
    if (s->vram_mfns) {
        free(s->vram_mfns);
        hv_munmap(s->vram_ptr, video_ram_size);
    } else {
        gorf_free(s->vram_ptr);
    }
    s->vram_ptr = static_cast<uint8_t *>(vram);
    s->vram_mfns = pfn_list;
    return true;
}

void vyr_vga_stolen_vram_addr(uint64_t stolen_vram_addr)
{
    VGAState *s = vyr_vga_state;
    if (!s)
        return;
    if (!in_low_guest_ram(stolen_vram_addr)) {
        refuse("not in guest RAM", stolen_vram_addr);
        return;
    }
    // The address is recorded only on success, because unset_vram_mapping later moves the current
    // frames back to it.
    if (vyr_vga_vram_map(stolen_vram_addr, 1))
        s->stolen_vram_addr = stolen_vram_addr;
}

// Places the frames at guest addresses begin up to, not including, end. The range is cut to the
// size of video memory, since vram_mfns has no entries beyond that.
void set_vram_mapping(VGAState *s, unsigned long begin, unsigned long end)
{
    uint32_t b = uint32_t(begin);
    uint32_t e = uint32_t(end);
    if (e > b + uint32_t(video_ram_size))
        e = b + uint32_t(video_ram_size);
    fprintf(logfile, "mapping vram to %lx - %lx\n", (unsigned long)b, (unsigned long)e);
    // Until the guest has handed over RAM there are no frames to place.
    if (!s->vram_mfns)
        return;
    // Only whole pages count: a length of 0xfff gives no page, 0x2000 gives two.
    for (uint32_t i = 0; i < (e - b) >> 12; i++) {
        vyr_add_to_physmap xatp = {};
        xatp.domid = uint16_t(domid);
        xatp.space = 2;
        xatp.idx = s->vram_mfns[i];
        xatp.gpfn = (b >> 12) + i;
        int rc = zalt_hv_memop(VYRMEM_add_to_physmap, &xatp);
        if (rc) {
            fprintf(stderr, "add_to_physmap MFN %lx to PFN %lx failed: %d\n",
                    (unsigned long)xatp.idx, (unsigned long)xatp.gpfn, rc);
            // Pages placed before the failure stay where they are; nothing is rolled back.
            return;
        }
    }
}

void unset_vram_mapping(VGAState *s, unsigned long begin, unsigned long end)
{
    // With a home address recorded, the frames return there and begin and end are ignored, so the
    // guest gets its RAM back at the old place instead of a hole.
    if (s->stolen_vram_addr) {
        uint32_t home = uint32_t(s->stolen_vram_addr);
        set_vram_mapping(s, home, home + uint32_t(video_ram_size));
        return;
    }
    uint32_t b = uint32_t(begin);
    uint32_t e = uint32_t(end);
    if (e > b + uint32_t(video_ram_size))
        e = b + uint32_t(video_ram_size);
    fprintf(logfile, "unmapping vram from %lx - %lx\n", (unsigned long)b, (unsigned long)e);
    for (uint32_t i = 0; i < (e - b) >> 12; i++) {
        vyr_remove_from_physmap xrfp = {};
        xrfp.domid = uint16_t(domid);
        xrfp.gpfn = (b >> 12) + i;
        int rc = zalt_hv_memop(VYRMEM_remove_from_physmap, &xrfp);
        if (rc) {
            fprintf(stderr, "remove_from_physmap PFN %lx failed: %d\n", (unsigned long)xrfp.gpfn,
                    rc);
            return;
        }
    }
}

void vga_sync_dirty_vram(VGAState *s, uint32_t start_addr, int height, uint32_t line_offset,
                         int multi_scan)
{
    uint64_t begin = 0, end = s->vram_size;
    // Only a display that is one linear run of memory can be narrowed to a range. A split screen,
    // doubled scan lines or the CRTC's remapped address modes make the code track all of video
    // memory.
    if (!(height - 1 > int64_t(s->line_compare) || multi_scan || (s->cr[0x17] & 3) != 3)) {
        // The start address counts units of four bytes, and both ends widen to whole pages. For
        // 640 x 480 at 32 bits the line offset is 2560, so 1228800 bytes make 300 pages.
        begin = (uint64_t(start_addr) * 4) & ~uint64_t(0xfff);
        end = (uint64_t(start_addr) * 4 + uint64_t(height) * line_offset + 0xfff) &
              ~uint64_t(0xfff);
        // A display placed past video memory tracks only what exists.
        if (end > s->vram_size)
            end = s->vram_size;
        if (begin > end)
            begin = end;
    }
    // Pages outside the tracked range have no bits in the bitmap, so they are marked without
    // asking.
    mark_pages_dirty(s, 0, begin);

    uint64_t npages = (end - begin) >> 12;
    uint64_t words = (npages + 31) / 32;
    // At most vram_size / 4096 pages: 64 words per 8 MB.
    unsigned long bitmap[(16u << 20) / 4096 / 32 + 1] = {};
    static_assert(sizeof(unsigned long) == 4, "one word per 32 pages");
    // The bitmap has 129 words, enough for 4128 pages. A longer range would overrun it, so
    // everything is redrawn instead.
    if (words > sizeof bitmap / sizeof bitmap[0]) {
        mark_pages_dirty(s, begin, s->vram_size);
        return;
    }
    // Tracking goes by guest address at the linear frame buffer, so it sees writes made through
    // the frames placed there.
    int rc = hv_hvm_track_dirty_vram(hv_handle, domid, (s->lfb_addr + begin) >> 12, npages,
                                     bitmap);
    if (rc == 0) {
        for (uint64_t i = 0; i < npages; i++)
            if (bitmap[i / 32] & (1ul << (i % 32)))
                vga_mark_dirty(s, uint32_t(begin + 4096 * i));
        mark_pages_dirty(s, begin + (npages << 12), s->vram_size);
        return;
    }
    // One error number passes without a message. After any failure the whole range is marked, so
    // the refresh draws too much rather than leaving stale pixels.
    if (errno != 61)
        term_printf("track_dirty_vram(%x, %lx) failed (%d, %d)\n", unsigned(s->lfb_addr + begin),
                    (unsigned long)npages, rc, errno);
    mark_pages_dirty(s, begin, s->vram_size);
}

void vga_stop_dirty_tracking(void)
{
    // A range of zero pages with no bitmap is the request that ends tracking.
    hv_hvm_track_dirty_vram(hv_handle, domid, 0, 0, nullptr);
}
