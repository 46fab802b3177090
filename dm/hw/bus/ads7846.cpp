/*
 * Models a touch controller as a table of eight channel readings that one side fills and the other
 * samples. Pointer events compute the panel channels and drive the pen line. A control byte from
 * the host picks a channel and latches its reading, plus a noise term, into output, which reads
 * return until the next conversion. The save handlers carry the table and the conversion state,
 * but not the touch.
 */
#include "dm/hw/bus/ads7846.h"

#include "dm/cutils.h"
#include "dm/cpu_record.h"
#include "dm/input.h"
#include "dm/savevm.h"

namespace {

enum { CB_START = 0x80, CB_MODE_8BIT = 0x08 };
enum { CH_X = 1, CH_Z1 = 3, CH_Z2 = 4, CH_Y = 5 };

int instances;

void ads7846_int_update(ads7846_state *s)
{
    gorf_set_irq(s->interrupt, s->pressure == 0);
}

// Each panel channel mixes the one shared counter with its own mask, so the term stays within 0 to
// 7.
int noisy(const ads7846_state *s, int channel)
{
    switch (channel) {
    case CH_X:
        return s->noise ^ 2;
    case CH_Z1:
        return s->noise;
    case CH_Z2:
        return s->noise ^ 7;
    case CH_Y:
        return s->noise ^ 5;
    default:
        return 0;
    }
}

void ads7846_save(GORFFile *f, void *opaque)
{
    ads7846_state *s = static_cast<ads7846_state *>(opaque);
    for (int v : s->input)
        gorf_put_be32(f, uint32_t(v));
    gorf_put_be32(f, uint32_t(s->noise));
    gorf_put_be32(f, uint32_t(s->cycle));
    gorf_put_be32(f, uint32_t(s->output));
}

int ads7846_load(GORFFile *f, void *opaque, int version_id)
{
    ads7846_state *s = static_cast<ads7846_state *>(opaque);
    if (version_id != 0)
        return -22;
    for (int &v : s->input)
        v = int(gorf_get_be32(f));
    // The noise indexes nothing, but stays the 3-bit value it always is.
    s->noise = int(gorf_get_be32(f)) & 7;
    s->cycle = int(gorf_get_be32(f));
    s->output = int(gorf_get_be32(f));
    // The touch is not in the section, so a load counts as a release and the line must be driven
    // to match.
    s->pressure = 0;
    ads7846_int_update(s);
    return 0;
}

}  // namespace

void ads7846_write(void *opaque, uint32_t value)
{
    ads7846_state *s = static_cast<ads7846_state *>(opaque);
    // Bytes go in pairs: the one after a control byte only returns cycle to 0, whatever its value.
    // An unexpected cycle from a loaded section ends the same way.
    switch (s->cycle++) {
    case 0:
        if (!(value & CB_START)) {
            s->cycle = 0;
            break;
        }
        {
            int channel = int(value >> 4) & 7;
            s->output = s->input[channel];
            s->noise = (s->noise + 3) & 7;
            s->output += noisy(s, channel);
            if (value & CB_MODE_8BIT)
                s->output >>= 4;
        }
        break;
    case 1:
    default:
        s->cycle = 0;
        break;
    }
}

uint32_t ads7846_read(void *opaque)
{
    return uint32_t(static_cast<ads7846_state *>(opaque)->output);
}

void ads7846_ts_event(void *opaque, int x, int y, int, int buttons_state)
{
    ads7846_state *s = static_cast<ads7846_state *>(opaque);
    if (buttons_state) {
        // Held to the sink's range: Z2 divides by the X reading.
        x = x < 0 ? 0 : x > 0x7FFF ? 0x7FFF : x;
        y = y < 0 ? 0 : y > 0x7FFF ? 0x7FFF : y;
        int xr = 0x7FFF - x;
        s->input[CH_X] = 290 + ((3470 * xr) >> 15);
        s->input[CH_Z1] = 600;
        // X runs from 290 at x = 0x7FFF to 3759 at x = 0, so the divisor is never 0 and Z2 stays
        // between 601 and 620.
        s->input[CH_Z2] = 600 + 6000 / s->input[CH_X];
        s->input[CH_Y] = 200 + ((3450 * y) >> 15);
    }
    int touched = buttons_state != 0;
    if (s->pressure != touched) {
        s->pressure = touched;
        ads7846_int_update(s);
    }
}

ads7846_state *ads7846_init(gorf_irq penirq)
{
    ads7846_state *s = static_cast<ads7846_state *>(gorf_mallocz(sizeof(ads7846_state)));
    if (!s)
        hw_error("ads7846: out of memory");
    s->interrupt = penirq;
    s->input[0] = 2000;  // temperature 0
    s->input[2] = 2000;  // battery
    s->input[6] = 2000;  // auxiliary
    s->input[7] = 3000;  // temperature 1
    gorf_add_mouse_event_handler(ads7846_ts_event, s, 1, "GORF ADS7846-driven Touchscreen");
    ads7846_int_update(s);
    register_savevm("ads7846", instances++, 0, ads7846_save, ads7846_load, s);
    return s;
}
