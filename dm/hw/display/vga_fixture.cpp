/*
 * Runs a display adapter against a surface in the test's own memory, drives it through guest ports
 * and reads back what it drew. The surface is prepared first, because adapter setup installs its
 * hooks in the same DisplayState; refresh then calls the update hook. Rectangles are recorded
 * through a global pointer to the running fixture, so one fixture can be live at a time.
 */
#include "dm/hw/display/vga_fixture.h"

#include "dm/guest_memory.h"
#include "dm/hw/pc/pc.h"
#include "dm/settings.h"

#include <string.h>

namespace vga_test {

namespace {

vga_fixture *current;

void record_update(DisplayState *, int x, int y, int w, int h)
{
    current->updates.push_back({x, y, w, h});
}

void resize(DisplayState *ds, int w, int h)
{
    ds->width = w;
    ds->height = h;
    ds->linesize = w * ((ds->depth + 7) / 8);
    auto *self = static_cast<std::vector<uint8_t> *>(ds->opaque);
    // Refills the surface with 0xee, so pixels left undrawn stand out, and may move the buffer, so
    // ds->data is set afterwards.
    self->assign(size_t(ds->linesize) * h, 0xee);
    ds->data = self->data();
}

}  // namespace

void vga_fixture::SetUp()
{
    harness::device_test::SetUp();
    current = this;
    saved_dirty = phys_ram_dirty;
    saved_size = phys_ram_size;
}

void vga_fixture::TearDown()
{
    // The map belongs to this fixture and must not stay reachable after it.
    phys_ram_dirty = saved_dirty;
    phys_ram_size = saved_size;
    vyr_vga_state = nullptr;
    current = nullptr;
    harness::device_test::TearDown();
}

void vga_fixture::surface(int depth, int bgr)
{
    ds = DisplayState{};
    ds.depth = depth;
    ds.bgr = bgr;
    ds.opaque = &pixels;
    ds.dpy_update = record_update;
    ds.dpy_resize = resize;
    // One byte per 4 KB page, all dirty at first.
    dirty.assign(unsigned(video_ram_size) / 4096, 0xff);
    phys_ram_dirty = dirty.data();
    phys_ram_size = unsigned(video_ram_size);
}

void vga_fixture::create_cirrus(int depth, PCIBus *bus)
{
    surface(depth, 0);
    if (bus)
        pci_cirrus_vga_init(bus, &ds, nullptr, 0, video_ram_size);
    else
        isa_cirrus_vga_init(&ds, nullptr, 0, video_ram_size);
    s = vyr_vga_state;
}

void vga_fixture::create(int depth, int bgr, PCIBus *bus)
{
    surface(depth, bgr);
    if (bus)
        ASSERT_EQ(pci_vga_init(bus, &ds, nullptr, 0, video_ram_size, 0, 0), 0);
    else
        ASSERT_EQ(isa_vga_init(&ds, nullptr, 0, video_ram_size), 0);
    s = vyr_vga_state;
}

void vga_fixture::refresh()
{
    updates.clear();
    ds.hw_update(ds.hw_opaque);
}

void vga_fixture::attr(int i, int v)
{
    // Resets the flip-flop so that the next write is an index.
    in(0x3da);
    out(0x3c0, i);
    out(0x3c0, v);
    out(0x3c0, 0x20);
}

void vga_fixture::vbe(int index, int v)
{
    harness::out(0x1ce, uint32_t(index), 2);
    harness::out(0x1cf, uint32_t(v), 2);
}

uint32_t vga_fixture::vbe_read(int index)
{
    harness::out(0x1ce, uint32_t(index), 2);
    return harness::in(0x1cf, 2);
}

uint32_t vga_fixture::pixel(int x, int y) const
{
    int bpp = (ds.depth + 7) / 8;
    uint32_t v = 0;
    memcpy(&v, ds.data + y * ds.linesize + x * bpp, size_t(bpp));
    return v;
}

uint64_t vga_fixture::checksum() const
{
    uint64_t h = 1469598103934665603ull;
    // Hashes the visible bytes and skips any row padding.
    int bytes = ds.width * ((ds.depth + 7) / 8);
    for (int y = 0; y < ds.height; y++) {
        for (int i = 0; i < bytes; i++) {
            h ^= ds.data[y * ds.linesize + i];
            h *= 1099511628211ull;
        }
    }
    return h;
}

}  // namespace vga_test
