// A display surface of a chosen depth for the OLED panels: it takes the
// panel's resize and records its updates.
#pragma once

#include "dm/display_state.h"
#include "dm/hw/testing/device_harness.h"

#include <stdint.h>

#include <vector>

class OledTest : public harness::device_test {
protected:
    void SetUp() override;
    void use_depth(int depth);
    // The bytes of surface pixel (x, y).
    std::vector<uint8_t> pixel(int x, int y) const;
    void refresh() { ds.hw_update(ds.hw_opaque); }
    DisplayState ds{};
    std::vector<uint8_t> surface;
    int updates = 0;
    int update_w = 0, update_h = 0;

private:
    static void resize(DisplayState *ds, int w, int h);
    static void update(DisplayState *ds, int x, int y, int w, int h);
};
