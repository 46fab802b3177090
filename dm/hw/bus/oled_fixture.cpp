/*
 * Gives the panel tests a display surface held in a vector. The static display callbacks get no
 * fixture pointer, so they reach it through current, which SetUp sets before it installs them.
 */
#include "dm/hw/bus/oled_fixture.h"

#include "dm/ui/console.h"

namespace {

OledTest *current;

}  // namespace

void OledTest::resize(DisplayState *ds, int w, int h)
{
    int bpp = ds->depth == 15 ? 2 : (ds->depth + 7) / 8;
    ds->width = w;
    ds->height = h;
    ds->linesize = w * bpp;
    // The 0x55 fill makes pixels the panel never drew recognisable.
    current->surface.assign(size_t(w * h * bpp), 0x55);
    ds->data = current->surface.data();
}

void OledTest::update(DisplayState *, int, int, int w, int h)
{
    current->updates++;
    current->update_w = w;
    current->update_h = h;
}

void OledTest::SetUp()
{
    harness::device_test::SetUp();
    consoles_clear();
    current = this;
    ds.depth = 32;
    ds.dpy_resize = resize;
    ds.dpy_update = update;
}

void OledTest::use_depth(int depth)
{
    ds.depth = depth;
    // Reallocates the surface, since the new depth changes linesize and size.
    resize(&ds, ds.width, ds.height);
}

std::vector<uint8_t> OledTest::pixel(int x, int y) const
{
    int bpp = ds.depth == 15 ? 2 : (ds.depth + 7) / 8;
    const uint8_t *p = ds.data + y * ds.linesize + x * bpp;
    return std::vector<uint8_t>(p, p + bpp);
}
