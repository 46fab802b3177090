/*
 * Models a serial analogue converter. max111x_write takes a control byte, converts at once and
 * splits the 8-bit result over rb2 and rb3; max111x_read then hands them out, with cycle counting
 * the reads since the last start. Both models share one record, where inputs sets how channels
 * decode and how many values the saved section holds.
 */
#include "dm/hw/bus/max111x.h"

#include "dm/cpu_record.h"
#include "dm/cutils.h"
#include "dm/savevm.h"

#include <stdio.h>

namespace {

enum {
    CB_PD0 = 0x02,    // powered
    CB_SGL = 0x04,    // single-ended
    CB_UNI = 0x08,    // unipolar
    CB_START = 0x80,
};

int instances;

// With 8 inputs, bits 5, 4 and 6 weigh 4, 2 and 1, so 0x9E is channel 2. With 4 inputs bit 4 is
// ignored and bit 5 weighs 2.
int channel_of(const max111x_s *s, uint32_t value)
{
    int bit4 = (value >> 4) & 1, bit5 = (value >> 5) & 1, bit6 = (value >> 6) & 1;
    if (s->inputs == 8)
        return bit5 * 4 + bit4 * 2 + bit6;
    return bit5 * 2 + bit6;
}

void max111x_save(GORFFile *f, void *opaque)
{
    max111x_s *s = static_cast<max111x_s *>(opaque);
    gorf_put_byte(f, s->tb1);
    gorf_put_byte(f, s->rb2);
    gorf_put_byte(f, s->rb3);
    gorf_put_be32(f, uint32_t(s->inputs));
    gorf_put_be32(f, uint32_t(s->com));
    for (int i = 0; i < s->inputs; i++)
        gorf_put_byte(f, s->input[i]);
}

int max111x_load(GORFFile *f, void *opaque, int version_id)
{
    max111x_s *s = static_cast<max111x_s *>(opaque);
    if (version_id != 0)
        return -22;
    uint8_t tb1 = uint8_t(gorf_get_byte(f));
    uint8_t rb2 = uint8_t(gorf_get_byte(f));
    uint8_t rb3 = uint8_t(gorf_get_byte(f));
    // A section from the other model is refused before the record changes, which is why the first
    // bytes wait in locals.
    if (int(gorf_get_be32(f)) != s->inputs)
        return -22;
    s->tb1 = tb1;
    s->rb2 = rb2;
    s->rb3 = rb3;
    s->com = int(gorf_get_be32(f));
    for (int i = 0; i < s->inputs; i++)
        s->input[i] = gorf_get_byte(f);
    return 0;
}

max111x_s *max111x_init(gorf_irq cb, int inputs)
{
    max111x_s *s = static_cast<max111x_s *>(gorf_mallocz(sizeof(max111x_s)));
    if (!s)
        hw_error("max111x: out of memory");
    s->interrupt = cb;
    s->inputs = inputs;
    for (int i = 0; i < 8; i++)
        s->input[i] = 0xF0 - 0x10 * i;
    s->com = 0;
    register_savevm("max111x", instances++, 0, max111x_save, max111x_load, s);
    return s;
}

}  // namespace

max111x_s *max1110_init(gorf_irq cb)
{
    return max111x_init(cb, 8);
}

max111x_s *max1111_init(gorf_irq cb)
{
    return max111x_init(cb, 4);
}

void max111x_write(void *opaque, uint32_t value)
{
    max111x_s *s = static_cast<max111x_s *>(opaque);
    if (!(value & CB_START))
        return;
    s->cycle = 0;
    // A zero tb1 makes max111x_read answer 0.
    if (!(value & CB_PD0)) {
        s->tb1 = 0;
        return;
    }
    s->tb1 = uint8_t(value);
    int channel = channel_of(s, value);
    uint8_t measure;
    if (value & CB_SGL)
        measure = uint8_t(s->input[channel] - s->com);
    else
        measure = uint8_t(s->input[channel] - s->input[channel ^ 1]);
    if (!(value & CB_UNI))
        measure ^= 0x80;
    // The upper six bits go in rb2 and the lower two at the top of rb3: 0x42 becomes 0x10 and
    // 0x80.
    s->rb2 = uint8_t((measure >> 2) & 0x3F);
    s->rb3 = uint8_t((measure << 6) & 0xC0);
    if (s->interrupt)
        gorf_irq_raise(s->interrupt);
}

uint32_t max111x_read(void *opaque)
{
    max111x_s *s = static_cast<max111x_s *>(opaque);
    if (!s->tb1)
        return 0;
    // The first read after a start returns 0; the result bytes come second and third.
    switch (s->cycle++) {
    case 1:
        return s->rb2;
    case 2:
        return s->rb3;
    default:
        return 0;
    }
}

void max111x_set_input(max111x_s *s, int line, uint8_t value)
{
    // Checked against the model's count, not the array's 8 entries.
    if (line < 0 || line >= s->inputs) {
        printf("%s: There's no input %i\n", "max111x_set_input", line);
        return;
    }
    s->input[line] = value;
}
