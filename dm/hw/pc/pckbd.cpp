/*
 * Emulates the PC's 8042 keyboard controller, sitting between the guest's data and command
 * registers and the two PS/2 devices. A command acts at once or is held until the next data byte
 * brings its operand. Bytes for the guest, the controller's own replies included, wait in the PS/2
 * queues, whose callbacks set pending bits; the status flags and both interrupt lines are worked
 * out from those bits and the mode. The port and memory-mapped setups share the same handlers and
 * a single static state, so they cannot serve two controllers at once.
 */
#include "dm/hw/pc/pckbd.h"

#include "dm/cpu_record.h"
#include "dm/guest_memory.h"
#include "dm/hw/pc/pc.h"
#include "dm/hw/pc/ps2.h"
#include "dm/ioport.h"
#include "dm/run_state.h"
#include "dm/savevm.h"

#include <stdio.h>

namespace {

// Controller commands.
enum {
    KBD_CCMD_READ_MODE = 0x20,
    KBD_CCMD_WRITE_MODE = 0x60,
    KBD_CCMD_MOUSE_DISABLE = 0xA7,
    KBD_CCMD_MOUSE_ENABLE = 0xA8,
    KBD_CCMD_TEST_MOUSE = 0xA9,
    KBD_CCMD_SELF_TEST = 0xAA,
    KBD_CCMD_KBD_TEST = 0xAB,
    KBD_CCMD_KBD_DISABLE = 0xAD,
    KBD_CCMD_KBD_ENABLE = 0xAE,
    KBD_CCMD_READ_INPORT = 0xC0,
    KBD_CCMD_READ_OUTPORT = 0xD0,
    KBD_CCMD_WRITE_OUTPORT = 0xD1,
    KBD_CCMD_WRITE_OBUF = 0xD2,
    KBD_CCMD_WRITE_AUX_OBUF = 0xD3,
    KBD_CCMD_WRITE_MOUSE = 0xD4,
    KBD_CCMD_DISABLE_A20 = 0xDD,
    KBD_CCMD_ENABLE_A20 = 0xDF,
    KBD_CCMD_RESET = 0xFE,
    KBD_CCMD_NO_OP = 0xFF,
};

constexpr uint8_t KBD_STAT_OBF = 0x01;
constexpr uint8_t KBD_STAT_SELFTEST = 0x04;
constexpr uint8_t KBD_STAT_CMD = 0x08;
constexpr uint8_t KBD_STAT_UNLOCKED = 0x10;
constexpr uint8_t KBD_STAT_MOUSE_OBF = 0x20;

constexpr uint8_t KBD_MODE_KBD_INT = 0x01;
constexpr uint8_t KBD_MODE_MOUSE_INT = 0x02;
constexpr uint8_t KBD_MODE_DISABLE_KBD = 0x10;
constexpr uint8_t KBD_MODE_DISABLE_MOUSE = 0x20;

constexpr uint8_t KBD_PENDING_KBD = 1;
constexpr uint8_t KBD_PENDING_AUX = 2;

struct KBDState {
    // The command still waiting for its operand, or 0 when the next data byte is meant for the
    // keyboard.
    uint8_t write_cmd;
    uint8_t status;
    uint8_t mode;
    // Which devices have data waiting, as KBD_PENDING bits.
    uint8_t pending;
    void *kbd;
    void *mouse;
    gorf_irq irq_kbd;
    gorf_irq irq_mouse;
    // Set only by i8042_mm_init; the two registers lie 1 << it_shift bytes apart.
    uint64_t base;
    int it_shift;
};

KBDState kbd_state;

// Works everything out afresh from pending and mode, so it has to run after either changes in a
// way that affects the lines. Both lines are driven on every call.
void kbd_update_irq(KBDState *s)
{
    int irq_kbd_level = 0;
    int irq_mouse_level = 0;
    s->status &= uint8_t(~(KBD_STAT_OBF | KBD_STAT_MOUSE_OBF));
    if (s->pending) {
        s->status |= KBD_STAT_OBF;
        // Keyboard data takes priority over mouse data.
        if (s->pending == KBD_PENDING_AUX) {
            // Reached only when the mouse bit stands alone. With both bits set (3) the guest sees
            // keyboard data, and the mouse gets its turn when the keyboard bit clears.
            s->status |= KBD_STAT_MOUSE_OBF;
            if (s->mode & KBD_MODE_MOUSE_INT)
                irq_mouse_level = 1;
        } else if ((s->mode & KBD_MODE_KBD_INT) && !(s->mode & KBD_MODE_DISABLE_KBD)) {
            // Disabling the keyboard holds back its interrupt, but the data flag in status stays
            // set.
            irq_kbd_level = 1;
        }
    }
    gorf_set_irq(s->irq_kbd, irq_kbd_level);
    gorf_set_irq(s->irq_mouse, irq_mouse_level);
}

void set_pending(KBDState *s, uint8_t bit, int level)
{
    if (level)
        s->pending |= bit;
    else
        s->pending &= uint8_t(~bit);
    kbd_update_irq(s);
}

void kbd_update_kbd_irq(void *opaque, int level)
{
    set_pending(static_cast<KBDState *>(opaque), KBD_PENDING_KBD, level);
}

void kbd_update_aux_irq(void *opaque, int level)
{
    set_pending(static_cast<KBDState *>(opaque), KBD_PENDING_AUX, level);
}

uint32_t kbd_read_status(void *opaque, uint32_t)
{
    return static_cast<KBDState *>(opaque)->status;
}

// Replies go through a device's queue rather than straight to the guest, so they set pending and
// interrupt as that device's data would.
void kbd_queue(KBDState *s, int b, int aux)
{
    if (aux)
        ps2_queue(s->mouse, b);
    else
        ps2_queue(s->kbd, b);
}

void kbd_write_command(void *opaque, uint32_t, uint32_t val)
{
    KBDState *s = static_cast<KBDState *>(opaque);
    switch (val) {
    case KBD_CCMD_READ_MODE:
        kbd_queue(s, s->mode, 1);
        break;
    case KBD_CCMD_WRITE_MODE:
    case KBD_CCMD_WRITE_OBUF:
    case KBD_CCMD_WRITE_AUX_OBUF:
    case KBD_CCMD_WRITE_MOUSE:
    case KBD_CCMD_WRITE_OUTPORT:
        // Nothing happens until kbd_write_data gets the operand; another command of this group
        // sent first replaces this one.
        s->write_cmd = uint8_t(val);
        break;
    case KBD_CCMD_MOUSE_DISABLE:
        s->mode |= KBD_MODE_DISABLE_MOUSE;
        break;
    case KBD_CCMD_MOUSE_ENABLE:
        s->mode &= uint8_t(~KBD_MODE_DISABLE_MOUSE);
        break;
    case KBD_CCMD_TEST_MOUSE:
    case KBD_CCMD_KBD_TEST:
    case KBD_CCMD_READ_INPORT:
        // 0x00 is the passing result for both interface tests.
        kbd_queue(s, 0x00, 0);
        break;
    case KBD_CCMD_SELF_TEST:
        // Stays set until kbd_reset, since kbd_update_irq touches only the two data flags.
        s->status |= KBD_STAT_SELFTEST;
        kbd_queue(s, 0x55, 0);
        break;
    case KBD_CCMD_KBD_DISABLE:
        s->mode |= KBD_MODE_DISABLE_KBD;
        // The keyboard line depends on this mode bit, so waiting data drops the line here and
        // raises it again when the keyboard is enabled.
        kbd_update_irq(s);
        break;
    case KBD_CCMD_KBD_ENABLE:
        s->mode &= uint8_t(~KBD_MODE_DISABLE_KBD);
        kbd_update_irq(s);
        break;
    case KBD_CCMD_READ_OUTPORT:
        // The value is built before it is queued, so its flags show the buffer as it was before
        // this reply. With A20 on and nothing waiting it is 0x01 | 0x02 = 0x03.
        kbd_queue(s,
                  0x01 | (ioport_get_a20() << 1) | ((s->status & KBD_STAT_OBF) ? 0x10 : 0) |
                      ((s->status & KBD_STAT_MOUSE_OBF) ? 0x20 : 0),
                  0);
        break;
    case KBD_CCMD_ENABLE_A20:
        ioport_set_a20(1);
        break;
    case KBD_CCMD_DISABLE_A20:
        ioport_set_a20(0);
        break;
    case KBD_CCMD_RESET:
        gorf_system_reset_request();
        break;
    case KBD_CCMD_NO_OP:
        break;
    default:
        fprintf(stderr, "gorf: unsupported keyboard cmd=0x%02x\n", val);
        break;
    }
}

uint32_t kbd_read_data(void *opaque, uint32_t)
{
    KBDState *s = static_cast<KBDState *>(opaque);
    // The same test as in kbd_update_irq, so the byte comes from the device that status named.
    // With nothing pending the keyboard is read.
    if (s->pending == KBD_PENDING_AUX)
        return ps2_read_data(s->mouse);
    return ps2_read_data(s->kbd);
}

void kbd_write_data(void *opaque, uint32_t, uint32_t val)
{
    KBDState *s = static_cast<KBDState *>(opaque);
    switch (s->write_cmd) {
    case 0:
        ps2_write_keyboard(s->kbd, int(val));
        break;
    case KBD_CCMD_WRITE_MODE:
        s->mode = uint8_t(val);
        // Bit 0x40 of the mode turns on scan code translation: 0x47 enables it together with both
        // interrupts.
        ps2_keyboard_set_translation(s->kbd, (s->mode & 0x40) != 0);
        kbd_update_irq(s);
        break;
    case KBD_CCMD_WRITE_OBUF:
        kbd_queue(s, int(val), 0);
        break;
    case KBD_CCMD_WRITE_AUX_OBUF:
        kbd_queue(s, int(val), 1);
        break;
    case KBD_CCMD_WRITE_OUTPORT:
        ioport_set_a20((val >> 1) & 1);
        // Bit 0 is the active-low reset line: 0x03 only turns A20 on, while 0x02 also asks for a
        // reset.
        if (!(val & 1))
            gorf_system_reset_request();
        break;
    case KBD_CCMD_WRITE_MOUSE:
        ps2_write_mouse(s->mouse, int(val));
        break;
    default:
        break;
    }
    // An operand is used once; the next data byte goes to the keyboard again.
    s->write_cmd = 0;
}

// Assigns status whole, which also drops the self-test and data flags.
void kbd_reset(void *opaque)
{
    KBDState *s = static_cast<KBDState *>(opaque);
    s->mode = KBD_MODE_KBD_INT | KBD_MODE_MOUSE_INT;
    s->status = KBD_STAT_CMD | KBD_STAT_UNLOCKED;
}

// kbd_load reads these bytes in the same order, so a change here needs one there and a new version
// number.
void kbd_save(GORFFile *f, void *opaque)
{
    KBDState *s = static_cast<KBDState *>(opaque);
    gorf_put_byte(f, s->write_cmd);
    gorf_put_byte(f, s->status);
    gorf_put_byte(f, s->mode);
    gorf_put_byte(f, s->pending);
}

int kbd_load(GORFFile *f, void *opaque, int version_id)
{
    KBDState *s = static_cast<KBDState *>(opaque);
    // Refuses other versions before reading a byte, leaving the state as it was.
    if (version_id != 3)
        return -22;
    s->write_cmd = uint8_t(gorf_get_byte(f));
    s->status = uint8_t(gorf_get_byte(f));
    s->mode = uint8_t(gorf_get_byte(f));
    s->pending = uint8_t(gorf_get_byte(f));
    return 0;
}

// Runs before kbd_create_devices, so the interrupt lines are in place before a PS/2 callback can
// drive them.
void kbd_create(KBDState *s, gorf_irq kbd_irq, gorf_irq mouse_irq)
{
    s->irq_kbd = kbd_irq;
    s->irq_mouse = mouse_irq;
    kbd_reset(s);
    register_savevm("pckbd", 0, 3, kbd_save, kbd_load, s);
}

void kbd_create_devices(KBDState *s)
{
    s->kbd = ps2_kbd_init(kbd_update_kbd_irq, s);
    s->mouse = ps2_mouse_init(kbd_update_aux_irq, s);
    // Needs the mouse handle, so it follows ps2_mouse_init.
    vmmouse_init(s->mouse);
    gorf_register_reset(kbd_reset, s);
}

// The memory-mapped variant: register 0 data, 1 status and command.
uint32_t kbd_mm_readb(void *opaque, uint64_t addr)
{
    KBDState *s = static_cast<KBDState *>(opaque);
    // With it_shift 2, base + 4 gives register 1; offsets past the second register read as 0xFF.
    switch ((addr - s->base) >> s->it_shift) {
    case 0:
        return kbd_read_data(s, 0) & 0xFF;
    case 1:
        return kbd_read_status(s, 0) & 0xFF;
    }
    return 0xFF;
}

void kbd_mm_writeb(void *opaque, uint64_t addr, uint32_t value)
{
    KBDState *s = static_cast<KBDState *>(opaque);
    switch ((addr - s->base) >> s->it_shift) {
    case 0:
        kbd_write_data(s, 0, value & 0xFF);
        break;
    case 1:
        kbd_write_command(s, 0, value & 0xFF);
        break;
    }
}

// One entry each for byte, word and long accesses; all three transfer a single byte.
CPUReadMemoryFunc *kbd_mm_read[3] = {kbd_mm_readb, kbd_mm_readb, kbd_mm_readb};
CPUWriteMemoryFunc *kbd_mm_write[3] = {kbd_mm_writeb, kbd_mm_writeb, kbd_mm_writeb};

}  // namespace

void i8042_init(gorf_irq kbd_irq, gorf_irq mouse_irq, uint32_t io_base)
{
    KBDState *s = &kbd_state;
    kbd_create(s, kbd_irq, mouse_irq);
    register_ioport_read(int(io_base), 1, 1, kbd_read_data, s);
    register_ioport_write(int(io_base), 1, 1, kbd_write_data, s);
    // With io_base 0x60, status and command are at port 0x64.
    register_ioport_read(int(io_base) + 4, 1, 1, kbd_read_status, s);
    register_ioport_write(int(io_base) + 4, 1, 1, kbd_write_command, s);
    kbd_create_devices(s);
}

void i8042_mm_init(gorf_irq kbd_irq, gorf_irq mouse_irq, uint64_t base, int it_shift)
{
    KBDState *s = &kbd_state;
    kbd_create(s, kbd_irq, mouse_irq);
    // The handlers compute the register from base and it_shift, so both are set before the range
    // is registered.
    s->base = base;
    s->it_shift = it_shift;
    int io_memory = cpu_register_io_memory(0, kbd_mm_read, kbd_mm_write, s);
    // Covers both registers: 2 << 2 is 8 bytes when it_shift is 2.
    cpu_register_physical_memory(base, 2u << it_shift, uint32_t(io_memory));
    kbd_create_devices(s);
}
