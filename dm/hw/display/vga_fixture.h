// A standard VGA on the ISA bus drawing into a surface the test owns, with
// a dirty map over its video memory and a record of the updated rectangles.
#pragma once

#include "dm/display_state.h"
#include "dm/hw/display/vga_state.h"
#include "dm/hw/testing/device_harness.h"

#include <stdint.h>

#include <string>
#include <vector>

namespace vga_test {

struct rect {
    int x, y, w, h;
    bool operator==(const rect &) const = default;
};

class vga_fixture : public harness::device_test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Creates the adapter with a surface of this depth (8, 15, 16, 32), on
    // the ISA bus or as a function of the given PCI bus.
    void create(int depth = 32, int bgr = 0, PCIBus *bus = nullptr);
    // The Cirrus adapter instead: GD5446 on the PCI bus, GD5430 without.
    void create_cirrus(int depth = 32, PCIBus *bus = nullptr);
    void refresh();

    // Guest port and memory accesses.
    static void out(uint32_t port, uint32_t v) { harness::out(port, v, 1); }
    static uint32_t in(uint32_t port) { return harness::in(port, 1); }
    static void seq(int i, int v) { out(0x3c4, i), out(0x3c5, v); }
    static void gfx(int i, int v) { out(0x3ce, i), out(0x3cf, v); }
    static void crt(int i, int v) { out(0x3d4, i), out(0x3d5, v); }
    static void attr(int i, int v);
    static void vbe(int index, int v);
    static uint32_t vbe_read(int index);
    static void poke(uint64_t addr, uint32_t v, int size = 1) { harness::mmio_write(addr, v, size); }
    static uint32_t peek(uint64_t addr) { return harness::mmio_read(addr, 1); }

    uint32_t pixel(int x, int y) const;
    // FNV-1a over the visible pixels.
    uint64_t checksum() const;

public:
    // Shared with the surface's callbacks.
    VGAState *s = nullptr;
    DisplayState ds{};
    std::vector<uint8_t> pixels;
    std::vector<rect> updates;
    std::vector<uint8_t> dirty;

private:
    void surface(int depth, int bgr);
    uint8_t *saved_dirty = nullptr;
    uint64_t saved_size = 0;
};

}  // namespace vga_test
