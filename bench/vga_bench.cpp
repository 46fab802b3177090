// The VGA refresh: a 640x480x32 VBE screen redrawn in full every frame, and
// an 80x25 text screen redrawn in full.
#include "dm/display_state.h"
#include "dm/guest_memory.h"
#include "dm/hw/display/vga_state.h"
#include "dm/hw/pc/pc.h"
#include "dm/settings.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

#include <vector>

namespace {

// Holds the pixels that ds->data points to; resize sets that pointer again because assign may move
// the storage.
std::vector<uint8_t> surface;

// Presents nothing, so the figures cover drawing into the surface alone.
void no_update(DisplayState *, int, int, int, int) {}

// Four bytes a pixel, matching the depth of 32 set in main: 640x480 gives a linesize of 2560 and
// 1228800 bytes.
void resize(DisplayState *ds, int w, int h)
{
    ds->width = w;
    ds->height = h;
    ds->linesize = w * 4;
    surface.assign(size_t(ds->linesize) * h, 0);
    ds->data = surface.data();
}

double now()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// The index write selects the register that the following data write sets, so the two must stay in
// this order.
void vbe(int index, int value)
{
    vbe_ioport_write_index(vyr_vga_state, 0x1ce, uint32_t(index));
    vbe_ioport_write_data(vyr_vga_state, 0x1cf, uint32_t(value));
}

}  // namespace

int main()
{
    static DisplayState ds;
    ds.depth = 32;
    ds.dpy_update = no_update;
    ds.dpy_resize = resize;
    std::vector<uint8_t> dirty(unsigned(video_ram_size) / 4096, 0xff);
    phys_ram_dirty = dirty.data();
    phys_ram_size = unsigned(video_ram_size);
    if (isa_vga_init(&ds, nullptr, 0, video_ram_size) != 0)
        return 1;
    VGAState *s = vyr_vga_state;

    // Text: every cell written, then the font marked changed before each
    // refresh so that all 2000 cells are drawn.
    for (int i = 0; i < 2000; i++) {
        // Video memory interleaves four planes byte by byte: characters lie in plane 0, attributes
        // in plane 1 and the font in plane 2.
        s->vram_ptr[4 * i] = uint8_t('A' + i % 26);
        s->vram_ptr[4 * i + 1] = uint8_t(i);
    }
    for (int i = 0; i < 256 * 32; i++)
        s->vram_ptr[4 * i + 2] = uint8_t(i * 37);
    int text_runs = 2000;
    // Bit 2 stands for plane 2, the font. This first refresh is untimed, so setting up the text
    // surface stays out of the figure.
    s->plane_updated = 4;
    ds.hw_update(s);
    double t0 = now();
    for (int i = 0; i < text_runs; i++) {
        s->plane_updated = 4;
        ds.hw_update(s);
    }
    double text_us = (now() - t0) * 1e6 / text_runs;

    vbe(VBE_DISPI_INDEX_XRES, 640);
    vbe(VBE_DISPI_INDEX_YRES, 480);
    vbe(VBE_DISPI_INDEX_BPP, 32);
    vbe(VBE_DISPI_INDEX_ENABLE, VBE_DISPI_ENABLED);
    // Written once only: the timed loop redraws this same picture because the dirty flags are set
    // again, not because the pixels change.
    for (unsigned i = 0; i < 640 * 480 * 4; i++)
        s->vram_ptr[i] = uint8_t(i * 7);
    // Takes the switch to 640x480 before the clock starts.
    ds.hw_update(s);
    int frames = 2000;
    t0 = now();
    for (int i = 0; i < frames; i++) {
        memset(dirty.data(), 0xff, dirty.size());  // every page written
        ds.hw_update(s);
    }
    double fps = frames / (now() - t0);

    printf("vga_refresh_fps: %.0f fps\n", fps);
    printf("vga_text_refresh_us: %.1f us\n", text_us);
    return 0;
}
