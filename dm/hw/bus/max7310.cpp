/*
 * Emulates an eight-line port expander as an I2C slave. A start for sending makes the next byte
 * the register number and the one after it that register's value, while reads return the selected
 * register. Host writes and board inputs share one level byte, split by direction: write_output
 * changes output bits and signals the handlers, max7310_gpio_set changes input bits. Handlers
 * should be connected before the host drives outputs, as write_output calls them directly.
 */
#include "dm/hw/bus/max7310.h"

#include "dm/cpu_record.h"
#include "dm/savevm.h"

#include <initializer_list>

namespace {

enum { REG_INPUT = 0, REG_OUTPUT = 1, REG_POLARITY = 2, REG_CONFIG = 3, REG_TIMEOUT = 4 };

int instances;

max7310_s *expander_of(i2c_slave *i2c)
{
    // Valid because the slave is the first member of max7310_s, so both have the same address.
    return reinterpret_cast<max7310_s *>(i2c);
}

int max7310_rx(i2c_slave *i2c)
{
    max7310_s *s = expander_of(i2c);
    switch (s->command) {
    case REG_INPUT:
        // A set polarity bit inverts its line: level 0x81 with polarity 0xF0 reads as 0x71.
        return s->level ^ s->polarity;
    case REG_OUTPUT:
        return s->level & ~s->direction & 0xFF;
    case REG_POLARITY:
        return s->polarity;
    case REG_CONFIG:
        return s->direction;
    case REG_TIMEOUT:
        return s->status;
    default:
        return 0xFF;
    }
}

void write_output(max7310_s *s, uint8_t data)
{
    // Taken before level is overwritten, so only outputs that really change are signalled. With
    // direction 0xFE, level 0x00 and data 0xFF, diff is 0x01 and handler[0] alone is called.
    uint8_t diff = (data ^ s->level) & ~s->direction;
    s->level = uint8_t((s->level & s->direction) | (data & ~s->direction));
    for (int line = 0; line < 8; line++)
        if ((diff >> line) & 1)
            gorf_set_irq(s->handler[line], (data >> line) & 1);
}

int max7310_tx(i2c_slave *i2c, uint8_t data)
{
    max7310_s *s = expander_of(i2c);
    // Byte 0 is the register number and byte 1 its value; a third byte is refused.
    if (s->len++ > 1)
        return 1;
    if (s->i2c_command_byte) {
        s->command = data;
        s->i2c_command_byte = 0;
        return 0;
    }
    switch (s->command) {
    case REG_OUTPUT:
        write_output(s, data);
        break;
    case REG_POLARITY:
        s->polarity = data;
        break;
    case REG_CONFIG:
        // Lines that change direction restart at 0, and no handler is told.
        s->level &= uint8_t(~(data ^ s->direction));
        s->direction = data;
        break;
    case REG_TIMEOUT:
        s->status = data;
        break;
    case REG_INPUT:
        break;
    default:
        return 1;
    }
    return 0;
}

void max7310_event(i2c_slave *i2c, i2c_event event)
{
    max7310_s *s = expander_of(i2c);
    if (event == I2C_START_SEND || event == I2C_START_RECV)
        s->len = 0;
    // A start for receiving keeps command, so the read returns the register selected before it.
    if (event == I2C_START_SEND)
        s->i2c_command_byte = 1;
}

void max7310_gpio_set(void *opaque, int line, int level)
{
    max7310_s *s = static_cast<max7310_s *>(opaque);
    if (line < 0 || line > 7)
        hw_error("bad GPIO line");
    if (!((s->direction >> line) & 1))
        return;
    if (level)
        s->level |= uint8_t(1 << line);
    else
        s->level &= uint8_t(~(1 << line));
}

void max7310_save(GORFFile *f, void *opaque)
{
    max7310_s *s = static_cast<max7310_s *>(opaque);
    // max7310_load must read the fields in this same order.
    gorf_put_be32(f, uint32_t(s->i2c_command_byte));
    gorf_put_be32(f, uint32_t(s->len));
    for (uint8_t v : {s->level, s->direction, s->polarity, s->status, s->command})
        gorf_put_byte(f, v);
    i2c_slave_save(f, &s->i2c);
}

int max7310_load(GORFFile *f, void *opaque, int version_id)
{
    max7310_s *s = static_cast<max7310_s *>(opaque);
    if (version_id != 0)
        return -22;
    s->i2c_command_byte = int(gorf_get_be32(f));
    s->len = int(gorf_get_be32(f));
    for (uint8_t *v : {&s->level, &s->direction, &s->polarity, &s->status, &s->command})
        *v = uint8_t(gorf_get_byte(f));
    i2c_slave_load(f, &s->i2c);
    return 0;
}

const i2c_slave_ops max7310_ops = {max7310_event, max7310_rx, max7310_tx};

}  // namespace

void max7310_reset(i2c_slave *i2c)
{
    max7310_s *s = expander_of(i2c);
    // Uses the old direction, so it must precede the next line: output levels drop, input levels
    // stay.
    s->level &= s->direction;
    s->direction = 0xFF;
    s->polarity = 0xF0;
    s->status = 0x01;
    s->command = 0x00;
}

i2c_slave *max7310_init(i2c_bus *bus)
{
    max7310_s *s = expander_of(i2c_slave_init_ops(bus, 0, sizeof(max7310_s), max7310_ops));
    s->gpio_in = gorf_allocate_irqs(max7310_gpio_set, s, 8);
    max7310_reset(&s->i2c);
    register_savevm("max7310", instances++, 0, max7310_save, max7310_load, s);
    return &s->i2c;
}

gorf_irq *max7310_gpio_in_get(i2c_slave *i2c)
{
    return expander_of(i2c)->gpio_in;
}

void max7310_gpio_out_set(i2c_slave *i2c, int line, gorf_irq handler)
{
    if (line < 0 || line > 7)
        hw_error("bad GPIO line");
    expander_of(i2c)->handler[line] = handler;
}
