/*
 * Models a temperature sensor as an I2C slave with an alert line. A written transfer starts with
 * the register pointer, and the data bytes after it go through a two-byte buffer into the
 * register; the start of a read fills the same buffer from the register. Temperatures come from
 * the board through tmp105_set(). New temperatures, configuration writes and limit writes lead to
 * the same alarm comparison, which drives the line.
 */
#include "dm/hw/bus/tmp105.h"

#include "dm/savevm.h"

#include <stdio.h>
#include <stdlib.h>

#include <initializer_list>

namespace {

enum { REG_TEMPERATURE = 0, REG_CONFIG = 1, REG_T_LOW = 2, REG_T_HIGH = 3 };
enum {
    CFG_SHUTDOWN = 1 << 0,
    CFG_INTERRUPT_MODE = 1 << 1,
    CFG_POLARITY = 1 << 2,
    CFG_ONE_SHOT = 1 << 7,
};

// Indexed by configuration bits 3 and 4: 0x18 selects the last entry, 6.
const int faults_of_queue[4] = {1, 2, 4, 6};

int instances;

// The cast holds because `i2c` is the first member of tmp105_s; it has to stay there.
tmp105_s *sensor_of(i2c_slave *i2c)
{
    return reinterpret_cast<tmp105_s *>(i2c);
}

void tmp105_interrupt_update(tmp105_s *s)
{
    // With the polarity bit clear the alarm is inverted, so the line is low on alarm; with it set
    // the line equals the alarm.
    gorf_set_irq(s->pin, s->alarm ^ ((~s->config >> 2) & 1));
}

void tmp105_alarm_update(tmp105_s *s)
{
    // In shutdown the alarm and the line stay as they are, unless the one-shot bit asks for a
    // single comparison. The bit is used up by it: 0x81 becomes 0x01.
    if (s->config & CFG_SHUTDOWN) {
        if (!(s->config & CFG_ONE_SHOT))
            return;
        s->config &= uint8_t(~CFG_ONE_SHOT);
    }
    // In interrupt mode crossing either limit sets the alarm, and this function doesn't clear it;
    // a read does. In comparator mode the alarm sets at T_high, clears below T_low and holds its
    // value in between.
    if (s->config & CFG_INTERRUPT_MODE) {
        if (s->temperature >= s->limit[1] || s->temperature < s->limit[0])
            s->alarm = 1;
    } else {
        if (s->temperature >= s->limit[1])
            s->alarm = 1;
        else if (s->temperature < s->limit[0])
            s->alarm = 0;
    }
    tmp105_interrupt_update(s);
}

void tmp105_read(tmp105_s *s)
{
    s->len = 0;
    // Starting a read clears the alarm whichever register is selected.
    if (s->config & CFG_INTERRUPT_MODE) {
        s->alarm = 0;
        tmp105_interrupt_update(s);
    }
    switch (s->pointer & 3) {
    case REG_TEMPERATURE: {
        int resolution = (s->config >> 5) & 3;
        s->buf[0] = uint8_t(uint16_t(s->temperature) >> 8);
        // Resolution 0 to 3 keeps 1 to 4 of the top bits in the low byte. For 0x19F0, resolution 0
        // masks with 0x80 and gives 0x19, 0x80; resolution 3 gives 0x19, 0xF0.
        s->buf[1] = uint8_t(s->temperature & (0xF0 << (3 - resolution)));
        break;
    }
    case REG_CONFIG:
        s->buf[0] = s->config;
        break;
    case REG_T_LOW:
    case REG_T_HIGH:
        s->buf[0] = uint8_t(uint16_t(s->limit[s->pointer & 1]) >> 8);
        s->buf[1] = uint8_t(s->limit[s->pointer & 1]);
        break;
    }
}

void tmp105_write(tmp105_s *s)
{
    switch (s->pointer & 3) {
    case REG_TEMPERATURE:
        break;
    case REG_CONFIG:
        if ((s->buf[0] & ~s->config) & CFG_SHUTDOWN)
            printf("%s: TMP105 shutdown\n", "tmp105_write");
        s->config = s->buf[0];
        s->faults = faults_of_queue[(s->config >> 3) & 3];
        tmp105_alarm_update(s);
        break;
    case REG_T_LOW:
    case REG_T_HIGH:
        // `len` counts the pointer byte too, so 3 means both data bytes have arrived and a
        // half-written limit isn't stored.
        if (s->len >= 3)
            s->limit[s->pointer & 1] = int16_t((s->buf[0] << 8) | s->buf[1]);
        tmp105_alarm_update(s);
        break;
    }
}

int tmp105_rx(i2c_slave *i2c)
{
    tmp105_s *s = sensor_of(i2c);
    if (s->len < 2)
        return s->buf[s->len++];
    return 0xFF;
}

int tmp105_tx(i2c_slave *i2c, uint8_t data)
{
    tmp105_s *s = sensor_of(i2c);
    if (!s->len++) {
        s->pointer = data;
        return 0;
    }
    // The first data byte arrives with `len` at 2 and goes to buf[0], the second to buf[1]. Later
    // bytes are accepted but not stored.
    if (s->len <= 3)
        s->buf[s->len - 2] = data;
    tmp105_write(s);
    return 0;
}

void tmp105_event(i2c_slave *i2c, i2c_event event)
{
    tmp105_s *s = sensor_of(i2c);
    if (event == I2C_START_RECV)
        tmp105_read(s);
    // Both directions count from 0, so a transfer doesn't inherit the position of the one before.
    s->len = 0;
}

void tmp105_save(GORFFile *f, void *opaque)
{
    tmp105_s *s = static_cast<tmp105_s *>(opaque);
    s->faults = faults_of_queue[(s->config >> 3) & 3];
    for (int v : {s->len, int(s->buf[0]), int(s->buf[1]), int(s->pointer), int(s->config)})
        gorf_put_byte(f, v);
    for (int16_t v : {s->temperature, s->limit[0], s->limit[1]})
        gorf_put_be16(f, uint16_t(v));
    gorf_put_byte(f, s->alarm);
    i2c_slave_save(f, &s->i2c);
}

int tmp105_load(GORFFile *f, void *opaque, int version_id)
{
    tmp105_s *s = static_cast<tmp105_s *>(opaque);
    if (version_id != 0)
        return -22;
    // The transfer position stays inside the two-byte buffer.
    s->len = gorf_get_byte(f) & 3;
    s->buf[0] = uint8_t(gorf_get_byte(f));
    s->buf[1] = uint8_t(gorf_get_byte(f));
    s->pointer = uint8_t(gorf_get_byte(f));
    s->config = uint8_t(gorf_get_byte(f));
    for (int16_t *v : {&s->temperature, &s->limit[0], &s->limit[1]})
        *v = int16_t(gorf_get_be16(f));
    s->alarm = gorf_get_byte(f) & 1;
    i2c_slave_load(f, &s->i2c);
    // The line follows from the restored alarm and polarity, with no new comparison.
    tmp105_interrupt_update(s);
    return 0;
}

const i2c_slave_ops tmp105_ops = {tmp105_event, tmp105_rx, tmp105_tx};

}  // namespace

void tmp105_reset(i2c_slave *i2c)
{
    tmp105_s *s = sensor_of(i2c);
    s->temperature = 0;
    s->pointer = 0;
    s->config = 0;
    s->faults = faults_of_queue[0];
    s->alarm = 0;
    tmp105_interrupt_update(s);
}

i2c_slave *tmp105_init(i2c_bus *bus, gorf_irq alarm)
{
    tmp105_s *s = sensor_of(i2c_slave_init_ops(bus, 0, sizeof(tmp105_s), tmp105_ops));
    // The reset below drives the line, so the pin has to be set first.
    s->pin = alarm;
    tmp105_reset(&s->i2c);
    register_savevm("TMP105", instances++, 0, tmp105_save, tmp105_load, s);
    return &s->i2c;
}

void tmp105_set(i2c_slave *i2c, int temp)
{
    tmp105_s *s = sensor_of(i2c);
    if (temp >= 128000 || temp < -128000) {
        fprintf(stderr, "%s: values is out of range (%i.%03i C)\n", "tmp105_set", temp / 1000,
                abs(temp % 1000));
        exit(-1);
    }
    // The division gives 1/16 degree steps and the shift makes them 1/256 units: 25000 gives 400,
    // then 0x1900; -500 gives -8, then 0xFF80. The range check keeps the result within 16 bits.
    s->temperature = int16_t(((int16_t)((temp * 2048) / 128000)) << 4);
    tmp105_alarm_update(s);
}
