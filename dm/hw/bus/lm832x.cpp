/*
 * Models a keypad controller as an I2C slave. The first byte written in a transfer selects a
 * command in reg and later bytes are its parameters; a read transfer then returns that command's
 * answer, with i2c_cycle counting the position. Key events from the board enter a ring buffer and
 * set status bits, and the interrupt line is low while the status is non-zero. Write commands put
 * reg back to -1 when complete, so a surplus byte raises a parameter error.
 */
#include "dm/hw/bus/lm832x.h"

#include "dm/run_state.h"
#include "dm/savevm.h"
#include "dm/timers.h"

#include <stdio.h>

#include <initializer_list>

namespace {

enum {
    STATUS_KEY = 0x01,
    STATUS_ERROR = 0x08,
    STATUS_NOT_INIT = 0x10,
};
enum {
    ERR_BADPAR = 0x01,
    ERR_CMDUNK = 0x02,
    ERR_FIFOOVR = 0x40,
};
enum {
    CMD_READ_ID = 0x80,
    CMD_WRITE_CFG = 0x81,
    CMD_READ_INT = 0x82,
    CMD_RESET = 0x83,
    CMD_WRITE_PULL_DOWN = 0x84,
    CMD_WRITE_PORT_SEL = 0x85,
    CMD_WRITE_PORT_STATE = 0x86,
    CMD_READ_PORT_SEL = 0x87,
    CMD_READ_PORT_STATE = 0x88,
    CMD_READ_FIFO = 0x89,
    CMD_RPT_READ_FIFO = 0x8A,
    CMD_SET_ACTIVE = 0x8B,
    CMD_READ_ERROR = 0x8C,
    CMD_READ_ROTATOR = 0x8E,
    CMD_SET_DEBOUNCE = 0x8F,
    CMD_SET_KEY_SIZE = 0x90,
    CMD_READ_KEY_SIZE = 0x91,
    CMD_READ_CFG = 0x92,
    CMD_WRITE_CLOCK = 0x93,
    CMD_READ_CLOCK = 0x94,
    CMD_PWM_WRITE = 0x95,
    CMD_PWM_START = 0x96,
    CMD_PWM_STOP = 0x97,
};

// Wraps positions in the 16-entry ring: (15 + 1) & 15 is 0.
constexpr int FIFO_MASK = 15;

// Numbers the saved sections, so that several controllers can be told apart.
int instances;

// Valid because i2c is the first member of lm_kbd_s.
lm_kbd_s *kbd_of(i2c_slave *i2c)
{
    return reinterpret_cast<lm_kbd_s *>(i2c);
}

// The line is active low: a zero status drives it to 1, any set bit to 0. Code that changes status
// has to call this afterwards, or the line goes stale.
void lm_kbd_irq_update(lm_kbd_s *s)
{
    gorf_set_irq(s->nirq, !s->status);
}

// Error bits accumulate in error, while the status bit is what asserts the line.
void lm_kbd_error(lm_kbd_s *s, int err)
{
    s->error |= uint8_t(err);
    s->status |= STATUS_ERROR;
    lm_kbd_irq_update(s);
}

// Takes a void pointer because it also serves as the registered reset handler. NOT_INIT is a
// status bit like the others, so a reset asserts the interrupt line until write_config clears it.
void lm_kbd_reset(void *opaque)
{
    lm_kbd_s *s = static_cast<lm_kbd_s *>(opaque);
    s->config = 0x80;
    s->status = STATUS_NOT_INIT;
    s->acttime = 125;
    s->kbd.dbnctime = 3;
    s->kbd.size = 0x33;
    s->clock = 0x08;
    lm_kbd_irq_update(s);
}

// Does nothing: PWM words are stored but not run. The timers exist for CMD_PWM_STOP and for the
// saved section.
void lm_kbd_pwm_tick(void *) {}

// The byte of a multi-byte register value that byte index `byte` reads.
uint8_t byte_of(int value, int byte)
{
    // The bound keeps the shift below 32, since a master may go on reading. For 0x0400 the bytes
    // read are 0x00, 0x04, then 0x00.
    return byte < 4 ? uint8_t(value >> (byte * 8)) : 0;
}

// Cases that break hand a multi-byte value to byte_of, low byte first. Cases that return directly
// give a whole answer per byte read, and CMD_RPT_READ_FIFO uses the byte index as a queue
// position.
int lm_kbd_read(lm_kbd_s *s, int reg, int byte)
{
    int ret;
    switch (reg) {
    case CMD_READ_ID:
        ret = 0x0400;
        break;
    case CMD_READ_INT:
        ret = s->status;
        // Reading acknowledges the interrupt: ret already holds the old bits when the status is
        // cleared and the line released. NOT_INIT blocks this, so an unconfigured controller keeps
        // reporting it.
        if (!(s->status & STATUS_NOT_INIT)) {
            s->status = 0;
            lm_kbd_irq_update(s);
        }
        break;
    case CMD_READ_PORT_SEL:
        ret = s->gpio.dir;
        break;
    case CMD_READ_PORT_STATE:
        ret = s->gpio.mask;
        break;
    case CMD_READ_FIFO:
        if (s->kbd.len <= 1)
            return 0x00;
        s->kbd.start = (s->kbd.start + 1) & FIFO_MASK;
        s->kbd.len--;
        return s->kbd.fifo[s->kbd.start];
    case CMD_RPT_READ_FIFO:
        // Looks into the queue without consuming it, and reads 0 past the last event. With start
        // 14, byte 3 comes from entry 17 & 15 = 1.
        if (byte >= s->kbd.len)
            return 0x00;
        return s->kbd.fifo[(s->kbd.start + byte) & FIFO_MASK];
    case CMD_READ_ERROR:
        return s->error;
    case CMD_READ_ROTATOR:
        return 0;
    case CMD_READ_KEY_SIZE:
        return s->kbd.size;
    case CMD_READ_CFG:
        return s->config & 0x0F;
    case CMD_READ_CLOCK:
        // The low two bits read as 2 whatever was written: a stored 0x08 gives 0x0A, and so does
        // 0x0B.
        return (s->clock & 0xFC) | 2;
    default:
        lm_kbd_error(s, ERR_CMDUNK);
        fprintf(stderr, "%s: unknown command %02x\n", "lm_kbd_read", reg & 0xFF);
        return 0x00;
    }
    return byte_of(ret, byte);
}

// A 16-bit GPIO register written low byte first; the high byte ends it.
void write_gpio_word(lm_kbd_s *s, uint16_t *field, int byte, uint8_t value)
{
    // The low byte overwrites the whole word, clearing the old high byte so that the later OR is
    // enough: 0x34 then 0x12 gives 0x1234.
    if (!byte) {
        *field = value;
    } else {
        *field |= uint16_t(value << 8);
        s->reg = -1;
    }
}

// The low two bits number a channel from 1 to 3, with 0 naming none, so after this check (value &
// 3) - 1 is an index from 0 to 2.
int pwm_address_valid(uint8_t value)
{
    return (value & 3) && value < 0xF0;
}

void write_config(lm_kbd_s *s, uint8_t value)
{
    s->config = value;
    // Bit 1 enables the first multiplexer and bit 0 picks its input; bits 3 and 2 do the same for
    // the second. For 0x0C, out[1] gets in[1][1] and out[0] is left as it was.
    if (value & (1 << 1))
        gorf_set_irq(s->mux.out[0], s->mux.in[0][value & 1]);
    if (value & (1 << 3))
        gorf_set_irq(s->mux.out[1], s->mux.in[1][(value >> 2) & 1]);
    // Configuring ends the NOT_INIT state. It also drops pending status bits and empties the
    // queue, so events not yet read are lost.
    s->status = 0;
    lm_kbd_irq_update(s);
    s->kbd.len = 0;
    s->kbd.start = 0;
    s->reg = -1;
}

// Takes an address, then the word's high byte, then its low byte: 0x01, 0xBE, 0xEF sets file[1] to
// 0xBEEF. The address byte zeroes the word, which the two ORs rely on. A refused address ends the
// command, and the data bytes that follow meet reg -1.
void write_pwm(lm_kbd_s *s, int byte, uint8_t value)
{
    if (byte == 0) {
        if (!pwm_address_valid(value)) {
            lm_kbd_error(s, ERR_BADPAR);
            s->reg = -1;
            return;
        }
        s->pwm.faddr = value;
        s->pwm.file[s->pwm.faddr] = 0;
    } else if (byte == 1) {
        s->pwm.file[s->pwm.faddr] |= uint16_t(value << 8);
    } else if (byte == 2) {
        s->pwm.file[s->pwm.faddr] |= value;
        s->reg = -1;
    }
}

void lm_kbd_write(lm_kbd_s *s, int reg, int byte, uint8_t value)
{
    switch (reg) {
    case CMD_WRITE_CFG:
        write_config(s, value);
        break;
    case CMD_RESET:
        if (value == 0xAA)
            lm_kbd_reset(s);
        else
            lm_kbd_error(s, ERR_BADPAR);
        s->reg = -1;
        break;
    case CMD_WRITE_PULL_DOWN:
        write_gpio_word(s, &s->gpio.pull, byte, value);
        break;
    case CMD_WRITE_PORT_SEL:
        write_gpio_word(s, &s->gpio.dir, byte, value);
        break;
    case CMD_WRITE_PORT_STATE:
        write_gpio_word(s, &s->gpio.mask, byte, value);
        break;
    case CMD_SET_ACTIVE:
        s->acttime = value;
        s->reg = -1;
        break;
    case CMD_SET_DEBOUNCE:
        s->kbd.dbnctime = value;
        s->reg = -1;
        // The value is stored even when it is flagged as bad; key size and clock below behave the
        // same way.
        if (!value)
            lm_kbd_error(s, ERR_BADPAR);
        break;
    case CMD_SET_KEY_SIZE:
        s->kbd.size = value;
        s->reg = -1;
        // The low nibble may be 3 to 12 and the high nibble 3 to 8: 0x8C passes, 0x93 fails
        // because of its 9.
        if ((value & 0x0F) < 3 || (value & 0x0F) > 12 || (value >> 4) < 3 || (value >> 4) > 8)
            lm_kbd_error(s, ERR_BADPAR);
        break;
    case CMD_WRITE_CLOCK:
        s->clock = value;
        s->reg = -1;
        // The low two bits may be 0 or 3; 1 and 2 are flagged.
        if ((value & 3) && (value & 3) != 3) {
            lm_kbd_error(s, ERR_BADPAR);
            fprintf(stderr, "%s: invalid clock setting in RCPWM\n", "lm_kbd_write");
        }
        break;
    case CMD_PWM_WRITE:
        write_pwm(s, byte, value);
        break;
    case CMD_PWM_START:
        s->reg = -1;
        if (!pwm_address_valid(value)) {
            lm_kbd_error(s, ERR_BADPAR);
            break;
        }
        // 0x0B selects channel 3, index 2, and stores address 0x0B >> 2 = 2.
        s->pwm.addr[(value & 3) - 1] = uint8_t(value >> 2);
        break;
    case CMD_PWM_STOP:
        s->reg = -1;
        // Without this check channel 0 would index tm[-1].
        if (!(value & 3)) {
            lm_kbd_error(s, ERR_BADPAR);
            break;
        }
        gorf_del_timer(s->pwm.tm[(value & 3) - 1]);
        break;
    // A parameter byte arrived after its command had ended.
    case -1:
        lm_kbd_error(s, ERR_BADPAR);
        break;
    default:
        lm_kbd_error(s, ERR_CMDUNK);
        fprintf(stderr, "%s: unknown command %02x\n", "lm_kbd_write", reg & 0xFF);
        break;
    }
}

// A start rewinds the byte count but keeps reg. That lets a master write a command, start again
// for reading and get that command's answer.
void lm_i2c_event(i2c_slave *i2c, i2c_event event)
{
    lm_kbd_s *s = kbd_of(i2c);
    if (event == I2C_START_RECV || event == I2C_START_SEND) {
        s->i2c_cycle = 0;
        s->i2c_dir = event == I2C_START_SEND;
    }
}

int lm_i2c_rx(i2c_slave *i2c)
{
    lm_kbd_s *s = kbd_of(i2c);
    return lm_kbd_read(s, s->reg, s->i2c_cycle++);
}

int lm_i2c_tx(i2c_slave *i2c, uint8_t data)
{
    lm_kbd_s *s = kbd_of(i2c);
    // Byte 0 is the command, so parameters are numbered from i2c_cycle - 1. The byte is
    // acknowledged in either case; errors show in the status, not as a NACK.
    if (!s->i2c_cycle)
        s->reg = data;
    else
        lm_kbd_write(s, s->reg, s->i2c_cycle - 1, data);
    s->i2c_cycle++;
    return 0;
}

// The section has no field tags, so lm_kbd_load must read the same fields in the same order and
// widths.
void lm_kbd_save(GORFFile *f, void *opaque)
{
    lm_kbd_s *s = static_cast<lm_kbd_s *>(opaque);
    i2c_slave_save(f, &s->i2c);
    gorf_put_byte(f, s->i2c_dir);
    gorf_put_byte(f, s->i2c_cycle);
    gorf_put_byte(f, s->reg);
    for (uint8_t v : {s->config, s->status, s->acttime, s->error, s->clock})
        gorf_put_byte(f, v);
    for (uint16_t v : {s->gpio.pull, s->gpio.mask, s->gpio.dir, s->gpio.level})
        gorf_put_be16(f, v);
    gorf_put_byte(f, s->kbd.dbnctime);
    gorf_put_byte(f, s->kbd.size);
    gorf_put_byte(f, s->kbd.start);
    gorf_put_byte(f, s->kbd.len);
    gorf_put_buffer(f, s->kbd.fifo, sizeof s->kbd.fifo);
    for (uint16_t w : s->pwm.file)
        gorf_put_be16(f, w);
    gorf_put_byte(f, s->pwm.faddr);
    gorf_put_buffer(f, s->pwm.addr, sizeof s->pwm.addr);
    for (GORFTimer *t : s->pwm.tm)
        gorf_put_timer(f, t);
}

int lm_kbd_load(GORFFile *f, void *opaque, int version_id)
{
    lm_kbd_s *s = static_cast<lm_kbd_s *>(opaque);
    if (version_id != 0)
        return -22;
    i2c_slave_load(f, &s->i2c);
    s->i2c_dir = gorf_get_byte(f);
    s->i2c_cycle = gorf_get_byte(f);
    s->reg = int8_t(gorf_get_byte(f));
    for (uint8_t *v : {&s->config, &s->status, &s->acttime, &s->error, &s->clock})
        *v = uint8_t(gorf_get_byte(f));
    for (uint16_t *v : {&s->gpio.pull, &s->gpio.mask, &s->gpio.dir, &s->gpio.level})
        *v = uint16_t(gorf_get_be16(f));
    s->kbd.dbnctime = uint8_t(gorf_get_byte(f));
    s->kbd.size = uint8_t(gorf_get_byte(f));
    // The FIFO position and count come back inside the 16 entries.
    s->kbd.start = gorf_get_byte(f) & FIFO_MASK;
    int len = gorf_get_byte(f);
    s->kbd.len = len > 16 ? 16 : len;
    gorf_get_buffer(f, s->kbd.fifo, sizeof s->kbd.fifo);
    for (uint16_t &w : s->pwm.file)
        w = uint16_t(gorf_get_be16(f));
    s->pwm.faddr = uint8_t(gorf_get_byte(f));
    gorf_get_buffer(f, s->pwm.addr, sizeof s->pwm.addr);
    for (GORFTimer *t : s->pwm.tm)
        gorf_get_timer(f, t);
    // The line level is not in the section; it is derived again from the loaded status.
    lm_kbd_irq_update(s);
    return 0;
}

const i2c_slave_ops lm_kbd_ops = {lm_i2c_event, lm_i2c_rx, lm_i2c_tx};

}  // namespace

i2c_slave *lm8323_init(i2c_bus *bus, gorf_irq nirq)
{
    // Asks for the full record size: the bus allocates the block and i2c_slave is just its head.
    lm_kbd_s *s = kbd_of(i2c_slave_init_ops(bus, 0, sizeof(lm_kbd_s), lm_kbd_ops));
    s->model = 0x8323;
    s->nirq = nirq;
    s->reg = -1;
    // The reference is needed to store each new timer in the array.
    for (GORFTimer *&t : s->pwm.tm)
        t = gorf_new_timer(vm_clock, lm_kbd_pwm_tick, s);
    // Must come after nirq is set, because the reset drives that line.
    lm_kbd_reset(s);
    gorf_register_reset(lm_kbd_reset, s);
    register_savevm("LM8323", instances++, 0, lm_kbd_save, lm_kbd_load, s);
    return &s->i2c;
}

void lm832x_key_event(i2c_slave *i2c, int key, int state)
{
    lm_kbd_s *s = kbd_of(i2c);
    // Later events are dropped while an overflow is pending. CMD_READ_INT clears the status bit
    // but leaves error as it is, so testing error alone would keep blocking keys after the read.
    if ((s->status & STATUS_ERROR) && (s->error & ERR_FIFOOVR))
        return;
    if (s->kbd.len >= 16) {
        lm_kbd_error(s, ERR_FIFOOVR);
        return;
    }
    // The free slot lies len entries after start. Bit 7 marks a press: key 0x3C is queued as 0xBC
    // when pressed and as 0x3C when released.
    s->kbd.fifo[(s->kbd.start + s->kbd.len++) & FIFO_MASK] = uint8_t(key | (state ? 1 << 7 : 0));
    s->status |= STATUS_KEY;
    lm_kbd_irq_update(s);
}
