// The Cirrus BitBLT engine at 1024x768 with 16 bits per pixel: solid fills
// and screen-to-screen copies started through its registers, against memset
// and memmove of the same bytes in the same run (ratios above 1 are faster
// than the C library).
#include "dm/display_state.h"
#include "dm/guest_memory.h"
#include "dm/hw/display/cirrus_state.h"
#include "dm/hw/pc/pc.h"
#include "dm/settings.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

#include <vector>

namespace {

// Width is in bytes, not pixels: 1024 pixels of 2 bytes make 2048, which also serves as the pitch.
constexpr int width = 1024 * 2, height = 768;
// One screen takes 2048 * 768 = 0x180000 bytes, so a copy from offset 0 ends below this
// destination and the two never overlap.
constexpr uint32_t copy_dst = 0x200000;
constexpr int runs = 300;

void no_update(DisplayState *, int, int, int, int) {}
void no_resize(DisplayState *, int, int) {}

double now()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Only the low byte is kept, so callers pass a value shifted right by 8 or 16 to reach its higher
// bytes.
void gr(CirrusVGAState *s, unsigned index, uint32_t value)
{
    cirrus_hook_write_gr(s, index, int(value & 0xff));
}

// A 16-bit transfer of the screen's size with the plain source operation.
void program(CirrusVGAState *s, uint32_t dst, uint32_t src, uint8_t mode, uint8_t modeext)
{
    // Width and height are written less one, the pitches as they are: 2047 goes in as 0xff and
    // 0x07, but a pitch of 2048 as 0x00 and 0x08.
    gr(s, 0x20, width - 1), gr(s, 0x21, (width - 1) >> 8);
    gr(s, 0x22, height - 1), gr(s, 0x23, (height - 1) >> 8);
    gr(s, 0x24, width), gr(s, 0x25, width >> 8);
    gr(s, 0x26, width), gr(s, 0x27, width >> 8);
    gr(s, 0x28, dst), gr(s, 0x29, dst >> 8), gr(s, 0x2a, dst >> 16);
    gr(s, 0x2c, src), gr(s, 0x2d, src >> 8), gr(s, 0x2e, src >> 16);
    gr(s, 0x30, mode | 0x10);
    gr(s, 0x32, 0x0d);
    gr(s, 0x33, modeext);
}

// The first call is left out of the timing, so first-touch costs such as page faults don't count;
// the result is the mean of the next 300.
template <typename F>
double seconds_per_run(F run)
{
    run();
    double t0 = now();
    for (int i = 0; i < runs; i++)
        run();
    return (now() - t0) / runs;
}

}  // namespace

int main()
{
    static DisplayState ds;
    ds.depth = 32;
    ds.dpy_update = no_update;
    ds.dpy_resize = no_resize;
    // One byte per 4096-byte page of video memory; phys_ram_dirty only borrows the storage, so the
    // vector has to live as long as the blits run.
    std::vector<uint8_t> dirty(unsigned(video_ram_size) / 4096, 0);
    phys_ram_dirty = dirty.data();
    phys_ram_size = unsigned(video_ram_size);
    PCIDevice *host = nullptr;
    pci_cirrus_vga_init(i440fx_init(&host), &ds, nullptr, 0, video_ram_size);
    CirrusVGAState *s = static_cast<CirrusVGAState *>(vyr_vga_state);
    if (!s)
        return 1;
    uint8_t *vram = s->vram_ptr;
    size_t bytes = size_t(width) * height;

    // The fill colour, low byte then high byte: 0x1234 per pixel. program() doesn't touch these
    // two registers, so setting them once is enough.
    gr(s, 0x01, 0x34), gr(s, 0x11, 0x12);
    double fill = seconds_per_run([&] {
        program(s, 0, 0, CIRRUS_BLTMODE_PATTERNCOPY | CIRRUS_BLTMODE_COLOREXPAND,
                CIRRUS_BLTMODEEXT_SOLIDFILL);
        // The start comes last, once program() has set the whole transfer; the timed figure
        // therefore includes the register writes.
        gr(s, 0x31, CIRRUS_BLT_START);
    });
    double fill_memset = seconds_per_run([&] { memset(vram, 0x34, bytes); });

    double copy = seconds_per_run([&] {
        program(s, copy_dst, 0, 0, 0);
        gr(s, 0x31, CIRRUS_BLT_START);
    });
    double copy_memmove = seconds_per_run([&] { memmove(vram + copy_dst, vram, bytes); });

    // Time is the inverse of speed, so the library's time is the dividend: 200 us against 100 us
    // gives 2.00.
    printf("cirrus_fill_ratio: %.2f x\n", fill_memset / fill);
    printf("cirrus_copy_ratio: %.2f x\n", copy_memmove / copy);
    printf("cirrus_fill_us: %.0f us\n", fill * 1e6);
    printf("cirrus_copy_us: %.0f us\n", copy * 1e6);
    return 0;
}
