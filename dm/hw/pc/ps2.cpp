/*
 * Models a PS/2 keyboard and mouse that turn host input and guest commands into bytes, each device
 * filling its own ring for the controller to read. Both device structs begin with a PS2State, so
 * the queue, read and reset functions accept either one through a plain pointer. Queueing a byte
 * raises the device's line through update_irq, and reading the last one leaves it low. A command
 * that takes a parameter waits in write_cmd, and the next byte from the guest completes it. The
 * callback has to be stored before the first reset, which already calls it.
 */
#include "dm/hw/pc/ps2.h"

#include "dm/cpu_record.h"
#include "dm/cutils.h"
#include "dm/input.h"
#include "dm/run_state.h"
#include "dm/savevm.h"

#include <initializer_list>

namespace {

// Keyboard commands.
enum {
    KBD_CMD_SET_LEDS = 0xED,
    KBD_CMD_ECHO = 0xEE,
    KBD_CMD_SCANCODE = 0xF0,
    KBD_CMD_GET_ID = 0xF2,
    KBD_CMD_SET_RATE = 0xF3,
    KBD_CMD_ENABLE = 0xF4,
    KBD_CMD_RESET_DISABLE = 0xF5,
    KBD_CMD_RESET_ENABLE = 0xF6,
    KBD_CMD_RESET = 0xFF,
};

// Keyboard replies.
enum { KBD_REPLY_POR = 0xAA, KBD_REPLY_ID = 0xAB, KBD_REPLY_ACK = 0xFA, KBD_REPLY_RESEND = 0xFE };

// Mouse commands.
enum {
    AUX_SET_SCALE11 = 0xE6,
    AUX_SET_SCALE21 = 0xE7,
    AUX_SET_RES = 0xE8,
    AUX_GET_SCALE = 0xE9,
    AUX_SET_STREAM = 0xEA,
    AUX_POLL = 0xEB,
    AUX_RESET_WRAP = 0xEC,
    AUX_SET_WRAP = 0xEE,
    AUX_SET_REMOTE = 0xF0,
    AUX_GET_TYPE = 0xF2,
    AUX_SET_SAMPLE = 0xF3,
    AUX_ENABLE_DEV = 0xF4,
    AUX_DISABLE_DEV = 0xF5,
    AUX_SET_DEFAULT = 0xF6,
    AUX_RESET = 0xFF,
    AUX_ACK = 0xFA,
};

// These bits are sent to the guest unchanged in the AUX_GET_SCALE answer and also saved, so their
// positions are fixed. All three set read as 0x70.
constexpr uint8_t MOUSE_STATUS_REMOTE = 0x40;
constexpr uint8_t MOUSE_STATUS_ENABLED = 0x20;
constexpr uint8_t MOUSE_STATUS_SCALE21 = 0x10;

// Set-1 to set-2 translation, indexed by the set-1 code.
constexpr uint8_t ps2_raw_keycode[128] = {
    0x00, 0x76, 0x16, 0x1e, 0x26, 0x25, 0x2e, 0x36, 0x3d, 0x3e, 0x46, 0x45, 0x4e, 0x55, 0x66, 0x0d,
    0x15, 0x1d, 0x24, 0x2d, 0x2c, 0x35, 0x3c, 0x43, 0x44, 0x4d, 0x54, 0x5b, 0x5a, 0x14, 0x1c, 0x1b,
    0x23, 0x2b, 0x34, 0x33, 0x3b, 0x42, 0x4b, 0x4c, 0x52, 0x0e, 0x12, 0x5d, 0x1a, 0x22, 0x21, 0x2a,
    0x32, 0x31, 0x3a, 0x41, 0x49, 0x4a, 0x59, 0x7c, 0x11, 0x29, 0x58, 0x05, 0x06, 0x04, 0x0c, 0x03,
    0x0b, 0x02, 0x0a, 0x01, 0x09, 0x77, 0x7e, 0x6c, 0x75, 0x7d, 0x7b, 0x6b, 0x73, 0x74, 0x79, 0x69,
    0x72, 0x7a, 0x70, 0x71, 0x7f, 0x60, 0x61, 0x78, 0x07, 0x0f, 0x17, 0x1f, 0x27, 0x2f, 0x37, 0x3f,
    0x47, 0x4f, 0x56, 0x5e, 0x08, 0x10, 0x18, 0x20, 0x28, 0x30, 0x38, 0x40, 0x48, 0x50, 0x57, 0x6f,
    0x13, 0x19, 0x39, 0x51, 0x53, 0x5c, 0x5f, 0x62, 0x63, 0x64, 0x65, 0x67, 0x68, 0x6a, 0x6d, 0x6e,
};

int clamp(int v, int low, int high)
{
    return v < low ? low : v > high ? high : v;
}

// Restores these two settings only; queued bytes, a waiting command and the translation mode stay
// as they are.
void ps2_reset_keyboard(PS2KbdState *s)
{
    s->scan_enabled = 1;
    s->scancode_set = 2;
}

// Sends one packet and subtracts just what it carried, so larger movement stays in the sums for
// the next call. It does not check for space itself: ps2_queue drops single bytes when full, which
// is why ps2_mouse_event keeps a margin free.
void ps2_mouse_send_packet(PS2MouseState *s)
{
    int dx1 = clamp(s->mouse_dx, -127, 127);
    int dy1 = clamp(s->mouse_dy, -127, 127);
    // Bit 3 is set in every packet, bits 4 and 5 are the signs of x and y, and the low three bits
    // are the buttons. Movement of -3 and -5 with the left button gives 0x39.
    int b = 0x08 | ((dx1 < 0) << 4) | ((dy1 < 0) << 5) | (s->mouse_buttons & 0x07);
    ps2_queue(&s->common, b);
    ps2_queue(&s->common, dx1 & 0xFF);
    ps2_queue(&s->common, dy1 & 0xFF);
    int dz1 = 0;
    switch (s->mouse_type) {
    default:
        break;
    case 3:
        dz1 = clamp(s->mouse_dz, -127, 127);
        ps2_queue(&s->common, dz1 & 0xFF);
        break;
    case 4:
        // The wheel shares its byte with two buttons and has four signed bits, hence the limit of
        // 7. Buttons in bits 3 and 4 move up to bits 4 and 5: -7 with both pressed is 0x09 | 0x30
        // = 0x39.
        dz1 = clamp(s->mouse_dz, -7, 7);
        b = (dz1 & 0x0F) | ((s->mouse_buttons & 0x18) << 1);
        ps2_queue(&s->common, b);
        break;
    }
    s->mouse_dx -= dx1;
    s->mouse_dy -= dy1;
    // A type 0 mouse has no wheel byte, so its wheel movement is discarded. If it were kept, the
    // loop in ps2_mouse_event would go on sending packets until the queue reached its limit.
    s->mouse_dz = s->mouse_type ? s->mouse_dz - dz1 : 0;
}

// Takes the shared PS2State, not the whole device, so scan code set, mouse type and similar
// settings survive. The line is lowered because the queue is now empty.
void ps2_reset(void *opaque)
{
    PS2State *s = static_cast<PS2State *>(opaque);
    s->write_cmd = -1;
    s->queue.rptr = s->queue.wptr = s->queue.count = 0;
    s->update_irq(s->update_arg, 0);
}

// The order and widths are the saved format, 16 bytes of fields and then the ring, and
// ps2_common_load must read them the same way.
void ps2_common_save(GORFFile *f, PS2State *s)
{
    gorf_put_be32(f, unsigned(s->write_cmd));
    gorf_put_be32(f, unsigned(s->queue.rptr));
    gorf_put_be32(f, unsigned(s->queue.wptr));
    gorf_put_be32(f, unsigned(s->queue.count));
    gorf_put_buffer(f, s->queue.data, PS2_QUEUE_SIZE);
}

void ps2_common_load(GORFFile *f, PS2State *s)
{
    s->write_cmd = int32_t(gorf_get_be32(f));
    // Queue positions index the 256-byte ring, whatever the file holds.
    s->queue.rptr = int(gorf_get_be32(f) % PS2_QUEUE_SIZE);
    s->queue.wptr = int(gorf_get_be32(f) % PS2_QUEUE_SIZE);
    s->queue.count = int(gorf_get_be32(f));
    // A count outside the ring means an empty queue. The ring bytes are still read below, so that
    // the fields after them stay aligned.
    if (s->queue.count < 0 || s->queue.count > PS2_QUEUE_SIZE)
        s->queue.count = 0;
    gorf_get_buffer(f, s->queue.data, PS2_QUEUE_SIZE);
}

void ps2_kbd_save(GORFFile *f, void *opaque)
{
    PS2KbdState *s = static_cast<PS2KbdState *>(opaque);
    ps2_common_save(f, &s->common);
    gorf_put_be32(f, unsigned(s->scan_enabled));
    gorf_put_be32(f, unsigned(s->translate));
    gorf_put_be32(f, unsigned(s->scancode_set));
}

int ps2_kbd_load(GORFFile *f, void *opaque, int version_id)
{
    PS2KbdState *s = static_cast<PS2KbdState *>(opaque);
    // Refused before any field is changed.
    if (version_id != 2 && version_id != 3)
        return -22;
    ps2_common_load(f, &s->common);
    s->scan_enabled = int(gorf_get_be32(f));
    s->translate = int(gorf_get_be32(f));
    // Version 2 data ends before this field, so set 2 is assumed and nothing more is read.
    s->scancode_set = version_id == 3 ? int(gorf_get_be32(f)) : 2;
    return 0;
}

void ps2_mouse_save(GORFFile *f, void *opaque)
{
    PS2MouseState *s = static_cast<PS2MouseState *>(opaque);
    ps2_common_save(f, &s->common);
    // The order of this list is part of the saved format and must match the list in
    // ps2_mouse_load.
    for (uint8_t v : {s->mouse_status, s->mouse_resolution, s->mouse_sample_rate, s->mouse_wrap,
                      s->mouse_type, s->mouse_detect_state})
        gorf_put_byte(f, v);
    gorf_put_be32(f, unsigned(s->mouse_dx));
    gorf_put_be32(f, unsigned(s->mouse_dy));
    gorf_put_be32(f, unsigned(s->mouse_dz));
    gorf_put_byte(f, s->mouse_buttons);
}

int ps2_mouse_load(GORFFile *f, void *opaque, int version_id)
{
    PS2MouseState *s = static_cast<PS2MouseState *>(opaque);
    if (version_id != 2)
        return -22;
    ps2_common_load(f, &s->common);
    for (uint8_t *v : {&s->mouse_status, &s->mouse_resolution, &s->mouse_sample_rate,
                       &s->mouse_wrap, &s->mouse_type, &s->mouse_detect_state})
        *v = uint8_t(gorf_get_byte(f));
    s->mouse_dx = int(gorf_get_be32(f));
    s->mouse_dy = int(gorf_get_be32(f));
    s->mouse_dz = int(gorf_get_be32(f));
    s->mouse_buttons = uint8_t(gorf_get_byte(f));
    return 0;
}

// The callback and its argument must be in place first, because ps2_reset calls update_irq.
void init_common(PS2State *s, void (*update_irq)(void *, int), void *update_arg)
{
    s->update_irq = update_irq;
    s->update_arg = update_arg;
    ps2_reset(s);
}

}  // namespace

void ps2_queue(void *opaque, int b)
{
    PS2State *s = static_cast<PS2State *>(opaque);
    PS2Queue *q = &s->queue;
    // A full queue drops the new byte and keeps the older ones; the writer is not told.
    if (q->count >= PS2_QUEUE_SIZE)
        return;
    q->data[q->wptr] = uint8_t(b);
    if (++q->wptr == PS2_QUEUE_SIZE)
        q->wptr = 0;
    q->count++;
    s->update_irq(s->update_arg, 1);
}

uint32_t ps2_read_data(void *opaque)
{
    PS2State *s = static_cast<PS2State *>(opaque);
    PS2Queue *q = &s->queue;
    if (q->count == 0) {
        // An empty queue gives the last byte again.
        int index = q->rptr - 1;
        // After 256 reads rptr has wrapped to 0, so the last byte lies in slot 255.
        if (index < 0)
            index = PS2_QUEUE_SIZE - 1;
        return q->data[index];
    }
    uint32_t val = q->data[q->rptr];
    if (++q->rptr == PS2_QUEUE_SIZE)
        q->rptr = 0;
    q->count--;
    // The line drops before it is raised again, so an edge-triggered interrupt controller sees a
    // new edge for each byte left. With two bytes queued, the first read signals 0 then 1 and the
    // second 0 then 0.
    s->update_irq(s->update_arg, 0);
    s->update_irq(s->update_arg, q->count != 0);
    return val;
}

// Takes set-1 codes, where bit 7 marks a release. Without translation and in set 2, 0x9E is queued
// as 0xF0, 0x1C. Codes from 0xE0 up are prefixes and pass unchanged, as does everything in the
// other modes.
void ps2_put_keycode(void *opaque, int keycode)
{
    PS2KbdState *s = static_cast<PS2KbdState *>(opaque);
    if (!s->translate && keycode < 0xE0 && s->scancode_set == 2) {
        if (keycode & 0x80)
            ps2_queue(&s->common, 0xF0);
        keycode = ps2_raw_keycode[keycode & 0x7F];
    }
    ps2_queue(&s->common, keycode);
}

// write_cmd decides what the byte means: at -1 it is a new command, otherwise the parameter of the
// stored one. Each parameter branch sets write_cmd back to -1, or the next command would be taken
// for another parameter.
void ps2_write_keyboard(void *opaque, int val)
{
    PS2KbdState *s = static_cast<PS2KbdState *>(opaque);
    switch (s->common.write_cmd) {
    default:
    case -1:
        switch (val) {
        case 0x00:
            ps2_queue(&s->common, KBD_REPLY_ACK);
            break;
        case 0x05:
            ps2_queue(&s->common, KBD_REPLY_RESEND);
            break;
        case KBD_CMD_GET_ID:
            ps2_queue(&s->common, KBD_REPLY_ACK);
            ps2_queue(&s->common, KBD_REPLY_ID);
            // The ID is queued directly and not through ps2_put_keycode, so the translated form of
            // its second byte is chosen here.
            ps2_queue(&s->common, s->translate ? 0x41 : 0x83);
            break;
        case KBD_CMD_ECHO:
            ps2_queue(&s->common, KBD_CMD_ECHO);
            break;
        case KBD_CMD_ENABLE:
            s->scan_enabled = 1;
            ps2_queue(&s->common, KBD_REPLY_ACK);
            break;
        case KBD_CMD_SCANCODE:
        case KBD_CMD_SET_LEDS:
        case KBD_CMD_SET_RATE:
            // The command is acknowledged now and its parameter separately, so 0xED, 0x07 yields
            // 0xFA twice.
            s->common.write_cmd = val;
            ps2_queue(&s->common, KBD_REPLY_ACK);
            break;
        case KBD_CMD_RESET_DISABLE:
            ps2_reset_keyboard(s);
            s->scan_enabled = 0;
            ps2_queue(&s->common, KBD_REPLY_ACK);
            break;
        case KBD_CMD_RESET_ENABLE:
            ps2_reset_keyboard(s);
            s->scan_enabled = 1;
            ps2_queue(&s->common, KBD_REPLY_ACK);
            break;
        case KBD_CMD_RESET:
            ps2_reset_keyboard(s);
            ps2_queue(&s->common, KBD_REPLY_ACK);
            ps2_queue(&s->common, KBD_REPLY_POR);
            break;
        default:
            ps2_queue(&s->common, KBD_REPLY_ACK);
            break;
        }
        break;
    case KBD_CMD_SCANCODE:
        // Parameter 0 asks for the current set; other values select one.
        if (val == 0) {
            static const int report[4] = {0, 0x43, 0x41, 0x3F};
            // The range check protects the array index, since a loaded state can hold any set
            // number. The report is sent like a key: in set 2 without translation, 0x41 reaches
            // the guest as 0x02.
            ps2_put_keycode(s, s->scancode_set >= 1 && s->scancode_set <= 3
                                   ? report[s->scancode_set] : 0x41);
        } else {
            // An unknown set is acknowledged too, but the current one stays.
            if (val >= 1 && val <= 3)
                s->scancode_set = val;
            ps2_queue(&s->common, KBD_REPLY_ACK);
        }
        s->common.write_cmd = -1;
        break;
    case KBD_CMD_SET_LEDS:
    case KBD_CMD_SET_RATE:
        // The LED and rate values are accepted and not stored.
        ps2_queue(&s->common, KBD_REPLY_ACK);
        s->common.write_cmd = -1;
        break;
    }
}

// Affects codes queued from now on; bytes already in the ring keep their form.
void ps2_keyboard_set_translation(void *opaque, int mode)
{
    static_cast<PS2KbdState *>(opaque)->translate = mode;
}

void ps2_mouse_event(void *opaque, int dx, int dy, int dz, int buttons_state)
{
    PS2MouseState *s = static_cast<PS2MouseState *>(opaque);
    // Movement is not even summed while reporting is off, so enabling the mouse later does not
    // release old movement.
    if (!(s->mouse_status & MOUSE_STATUS_ENABLED))
        return;
    s->mouse_dx += dx;
    // Screen y grows downwards and packet y upwards: a dy of 5 is sent as -5.
    s->mouse_dy -= dy;
    s->mouse_dz += dz;
    if (s->mouse_dx == 0 && s->mouse_dy == 0 && s->mouse_dz == 0 &&
        s->mouse_buttons == buttons_state)
        return;
    s->mouse_buttons = uint8_t(buttons_state);
    // In remote mode the sums and buttons are kept here until AUX_POLL sends them.
    if (s->mouse_status & MOUSE_STATUS_REMOTE)
        return;
    // A packet has at most four bytes, so the margin of 16 keeps it from being cut short. Movement
    // stays in the sums and goes out with a later event.
    if (s->common.queue.count >= PS2_QUEUE_SIZE - 16)
        return;
    // At least one packet, so that a button change alone is reported.
    do {
        // A dx of 1000000 on an empty queue sends 80 three-byte packets, stops at 240 bytes and
        // leaves 989840 in mouse_dx.
        ps2_mouse_send_packet(s);
    } while ((s->mouse_dx || s->mouse_dy || s->mouse_dz) &&
             s->common.queue.count < PS2_QUEUE_SIZE - 16);
}

void ps2_mouse_fake_event(void *opaque)
{
    // A movement of one unit is enough to get past the check for unchanged state. It also reports
    // all buttons as released.
    ps2_mouse_event(opaque, 1, 0, 0, 0);
}

void ps2_write_mouse(void *opaque, int val)
{
    PS2MouseState *s = static_cast<PS2MouseState *>(opaque);
    switch (s->common.write_cmd) {
    default:
    case -1:
        // Wrap mode is tested only when no parameter is due. It echoes everything except its own
        // end command and AUX_RESET, which runs below and leaves mouse_wrap set.
        if (s->mouse_wrap) {
            if (val == AUX_RESET_WRAP) {
                s->mouse_wrap = 0;
                ps2_queue(&s->common, AUX_ACK);
                return;
            }
            if (val != AUX_RESET) {
                ps2_queue(&s->common, val);
                return;
            }
        }
        switch (val) {
        case AUX_SET_SCALE11:
            s->mouse_status &= uint8_t(~MOUSE_STATUS_SCALE21);
            ps2_queue(&s->common, AUX_ACK);
            break;
        case AUX_SET_SCALE21:
            s->mouse_status |= MOUSE_STATUS_SCALE21;
            ps2_queue(&s->common, AUX_ACK);
            break;
        case AUX_SET_STREAM:
            s->mouse_status &= uint8_t(~MOUSE_STATUS_REMOTE);
            ps2_queue(&s->common, AUX_ACK);
            break;
        case AUX_SET_WRAP:
            s->mouse_wrap = 1;
            ps2_queue(&s->common, AUX_ACK);
            break;
        case AUX_SET_REMOTE:
            s->mouse_status |= MOUSE_STATUS_REMOTE;
            ps2_queue(&s->common, AUX_ACK);
            break;
        case AUX_GET_TYPE:
            ps2_queue(&s->common, AUX_ACK);
            ps2_queue(&s->common, s->mouse_type);
            break;
        case AUX_SET_RES:
        case AUX_SET_SAMPLE:
            s->common.write_cmd = val;
            ps2_queue(&s->common, AUX_ACK);
            break;
        case AUX_GET_SCALE:
            ps2_queue(&s->common, AUX_ACK);
            ps2_queue(&s->common, s->mouse_status);
            ps2_queue(&s->common, s->mouse_resolution);
            ps2_queue(&s->common, s->mouse_sample_rate);
            break;
        case AUX_POLL:
            ps2_queue(&s->common, AUX_ACK);
            // One packet per poll: movement beyond 127 waits for the next.
            ps2_mouse_send_packet(s);
            break;
        case AUX_ENABLE_DEV:
            s->mouse_status |= MOUSE_STATUS_ENABLED;
            ps2_queue(&s->common, AUX_ACK);
            break;
        case AUX_DISABLE_DEV:
            s->mouse_status &= uint8_t(~MOUSE_STATUS_ENABLED);
            ps2_queue(&s->common, AUX_ACK);
            break;
        case AUX_SET_DEFAULT:
            // Unlike AUX_RESET this keeps mouse_type, so a detected wheel stays on. Clearing the
            // status also disables reporting and leaves remote mode.
            s->mouse_sample_rate = 100;
            s->mouse_resolution = 2;
            s->mouse_status = 0;
            ps2_queue(&s->common, AUX_ACK);
            break;
        case AUX_RESET:
            s->mouse_sample_rate = 100;
            s->mouse_resolution = 2;
            s->mouse_status = 0;
            s->mouse_type = 0;
            ps2_queue(&s->common, AUX_ACK);
            ps2_queue(&s->common, 0xAA);
            // The type was just cleared, so the guest reads 0 and has to repeat the detection to
            // get the wheel back.
            ps2_queue(&s->common, s->mouse_type);
            break;
        default:
            break;
        }
        break;
    case AUX_SET_SAMPLE:
        s->mouse_sample_rate = uint8_t(val);
        // The IntelliMouse knock sequences.
        switch (s->mouse_detect_state) {
        default:
        case 0:
            if (val == 200)
                s->mouse_detect_state = 1;
            break;
        case 1:
            // The detection follows the sample rates: 200, 100, 80 ends in type 3 and 200, 200, 80
            // in type 4. A wrong rate returns to state 0, and the guest starts again from the
            // first 200.
            s->mouse_detect_state = val == 100 ? 2 : val == 200 ? 3 : 0;
            break;
        case 2:
            if (val == 80)
                s->mouse_type = 3;
            s->mouse_detect_state = 0;
            break;
        case 3:
            if (val == 80)
                s->mouse_type = 4;
            s->mouse_detect_state = 0;
            break;
        }
        ps2_queue(&s->common, AUX_ACK);
        s->common.write_cmd = -1;
        break;
    case AUX_SET_RES:
        s->mouse_resolution = uint8_t(val);
        ps2_queue(&s->common, AUX_ACK);
        s->common.write_cmd = -1;
        break;
    }
}

void *ps2_kbd_init(void (*update_irq)(void *, int), void *update_arg)
{
    PS2KbdState *s = static_cast<PS2KbdState *>(gorf_mallocz(sizeof *s));
    if (!s)
        hw_error("ps2_kbd_init: out of memory");
    // Set here because the memory is zeroed and ps2_reset does not touch the scan code set.
    s->scancode_set = 2;
    init_common(&s->common, update_irq, update_arg);
    register_savevm("ps2kbd", 0, 3, ps2_kbd_save, ps2_kbd_load, s);
    gorf_add_kbd_event_handler(ps2_put_keycode, s);
    // ps2_reset casts its argument to PS2State, so the shared part is registered.
    gorf_register_reset(ps2_reset, &s->common);
    return s;
}

void *ps2_mouse_init(void (*update_irq)(void *, int), void *update_arg)
{
    PS2MouseState *s = static_cast<PS2MouseState *>(gorf_mallocz(sizeof *s));
    if (!s)
        hw_error("ps2_mouse_init: out of memory");
    // The zeroed state is a standard mouse with reporting off, so host events are ignored until
    // the guest sends AUX_ENABLE_DEV.
    init_common(&s->common, update_irq, update_arg);
    register_savevm("ps2mouse", 0, 2, ps2_mouse_save, ps2_mouse_load, s);
    gorf_add_mouse_event_handler(ps2_mouse_event, s, 0, "GORF PS/2 Mouse");
    gorf_register_reset(ps2_reset, &s->common);
    return s;
}
