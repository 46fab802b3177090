// The HID mouse, tablet and keyboard: standard and HID class requests on
// endpoint 0, input reports on the interrupt endpoint 1, input from the
// runtime's mouse and keyboard sinks.
#include "dm/hw/usb/usb_hid.h"

#include "dm/cutils.h"
#include "dm/hw/usb/usb_desc.h"

#include <string.h>

namespace {

const uint8_t hid_dev_descriptor[] = {
    0x12, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x08, 0x27,
    0x06, 0x01, 0x00, 0x00, 0x00, 0x03, 0x02, 0x01, 0x01,
};

// Configuration, interface, HID and endpoint descriptors of one kind.
#define HID_CONFIG(config_string, protocol, hid_lo, hid_hi, report_len, packet_size) \
    {                                                                                  \
        0x09, 0x02, 0x22, 0x00, 0x01, 0x01, config_string, 0xA0, 0x32,                \
        0x09, 0x04, 0x00, 0x00, 0x01, 0x03, 0x01, protocol, 0x07,                      \
        0x09, 0x21, hid_lo, hid_hi, 0x00, 0x01, 0x22, report_len, 0x00,                \
        0x07, 0x05, 0x81, 0x03, packet_size, 0x00, 0x0A,                              \
    }

// The fifth argument must equal the size of that kind's report descriptor array: 52, 74 and 63. It
// is the length the host is told to fetch. The arrays share one size, which get_descriptor relies
// on.
const uint8_t mouse_config_descriptor[34] = HID_CONFIG(4, 2, 0x01, 0x00, 52, 4);
const uint8_t tablet_config_descriptor[34] = HID_CONFIG(5, 2, 0x01, 0x00, 74, 8);
const uint8_t keyboard_config_descriptor[34] = HID_CONFIG(6, 1, 0x11, 0x01, 63, 8);

}  // namespace

// Sits outside the unnamed namespace because the header declares it extern for use elsewhere.
const uint8_t usb_mouse_report_descriptor[52] = {
    0x05, 0x01, 0x09, 0x02, 0xa1, 0x01, 0x09, 0x01, 0xa1, 0x00, 0x05, 0x09, 0x19,
    0x01, 0x29, 0x03, 0x15, 0x00, 0x25, 0x01, 0x95, 0x03, 0x75, 0x01, 0x81, 0x02,
    0x95, 0x01, 0x75, 0x05, 0x81, 0x01, 0x05, 0x01, 0x09, 0x30, 0x09, 0x31, 0x09,
    0x38, 0x15, 0x81, 0x25, 0x7f, 0x75, 0x08, 0x95, 0x03, 0x81, 0x06, 0xc0, 0xc0,
};

namespace {

const uint8_t tablet_report_descriptor[74] = {
    0x05, 0x01, 0x09, 0x01, 0xa1, 0x01, 0x09, 0x01, 0xa1, 0x00, 0x05, 0x09, 0x19, 0x01, 0x29,
    0x03, 0x15, 0x00, 0x25, 0x01, 0x95, 0x03, 0x75, 0x01, 0x81, 0x02, 0x95, 0x01, 0x75, 0x05,
    0x81, 0x01, 0x05, 0x01, 0x09, 0x30, 0x09, 0x31, 0x15, 0x00, 0x26, 0xfe, 0x7f, 0x35, 0x00,
    0x46, 0xfe, 0x7f, 0x75, 0x10, 0x95, 0x02, 0x81, 0x02, 0x05, 0x01, 0x09, 0x38, 0x15, 0x81,
    0x25, 0x7f, 0x35, 0x00, 0x45, 0x00, 0x75, 0x08, 0x95, 0x01, 0x81, 0x06, 0xc0, 0xc0,
};

const uint8_t keyboard_report_descriptor[63] = {
    0x05, 0x01, 0x09, 0x06, 0xa1, 0x01, 0x75, 0x01, 0x95, 0x08, 0x05, 0x07, 0x19, 0xe0,
    0x29, 0xe7, 0x15, 0x00, 0x25, 0x01, 0x81, 0x02, 0x95, 0x01, 0x75, 0x08, 0x81, 0x01,
    0x95, 0x05, 0x75, 0x01, 0x05, 0x08, 0x19, 0x01, 0x29, 0x05, 0x91, 0x02, 0x95, 0x01,
    0x75, 0x03, 0x91, 0x01, 0x95, 0x06, 0x75, 0x08, 0x15, 0x00, 0x25, 0xff, 0x05, 0x07,
    0x19, 0x00, 0x29, 0xff, 0x81, 0x00, 0xc0,
};

// PC scan code (with 0x80 for the E0 half) to HID usage.
constexpr auto make_usage_table()
{
    struct table {
        uint8_t code[256];
    } t{};
    // Indexed by the plain scan code. An entry of 0 means no usage, and usb_keyboard_event ignores
    // such a key. The entries 0xe8 and 0xe9 at 0x60 and 0x61 are not keys: they mark the prefixes
    // E0 and E1 with their top bit cut off.
    const uint8_t low[0x70] = {
        0x00, 0x29, 0x1e, 0x1f, 0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x2d, 0x2e, 0x2a, 0x2b,
        0x14, 0x1a, 0x08, 0x15, 0x17, 0x1c, 0x18, 0x0c, 0x12, 0x13, 0x2f, 0x30, 0x28, 0xe0, 0x04, 0x16,
        0x07, 0x09, 0x0a, 0x0b, 0x0d, 0x0e, 0x0f, 0x33, 0x34, 0x35, 0xe1, 0x31, 0x1d, 0x1b, 0x06, 0x19,
        0x05, 0x11, 0x10, 0x36, 0x37, 0x38, 0xe5, 0x55, 0xe2, 0x2c, 0x32, 0x3a, 0x3b, 0x3c, 0x3d, 0x3e,
        0x3f, 0x40, 0x41, 0x42, 0x43, 0x53, 0x47, 0x5f, 0x60, 0x61, 0x56, 0x5c, 0x5d, 0x5e, 0x57, 0x59,
        0x5a, 0x5b, 0x62, 0x63, 0x00, 0x00, 0x00, 0x44, 0x45, 0x68, 0x69, 0x6a, 0x6b, 0x6c, 0x6d, 0x6e,
        0xe8, 0xe9, 0x71, 0x72, 0x73, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x85, 0x00, 0x00, 0x00, 0x00,
    };
    for (int i = 0; i < 0x70; i++)
        t.code[i] = low[i];
    t.code[0x7d] = 0xe3;
    t.code[0x7e] = 0xe7;
    t.code[0x7f] = 0x65;
    // Keys that follow an E0 prefix, stored at the scan code plus 0x80. Scan code 0x48 alone gives
    // usage 0x60, while E0 48 is looked up at 0xc8 and gives 0x52.
    const uint8_t e0[][2] = {
        {0x9c, 0x58}, {0x9d, 0xe4}, {0xb5, 0x54}, {0xb7, 0x46}, {0xb8, 0xe6}, {0xc5, 0x48},
        {0xc7, 0x4a}, {0xc8, 0x52}, {0xc9, 0x4b}, {0xcb, 0x50}, {0xcd, 0x4f}, {0xcf, 0x4d},
        {0xd0, 0x51}, {0xd1, 0x4e}, {0xd2, 0x49}, {0xd3, 0x4c},
    };
    for (const auto &e : e0)
        t.code[e[0]] = e[1];
    return t;
}

constexpr auto usb_hid_usage_keys = make_usage_table();

// Takes either the opaque pointer of an input sink or a USBDevice pointer. The second works
// because `dev` is the first member of USBHIDState, so it must stay there.
USBHIDState *hid(void *opaque)
{
    return static_cast<USBHIDState *>(opaque);
}

int clamp127(int v)
{
    return v > 127 ? 127 : v < -127 ? -127 : v;
}

// Relative movement adds up until it is reported, while an absolute position replaces the earlier
// one. Wheel steps add up in both modes.
void take_input(USBPointerState *s, USBPointerEvent *e, int x1, int y1, int z1)
{
    if (s->xyrel) {
        e->xdx += x1;
        e->ydy += y1;
    } else {
        e->xdx = x1;
        e->ydy = y1;
    }
    e->dz += z1;
}

// At a full queue the oldest event goes, its movement kept in the next.
void drop_oldest(USBPointerState *s)
{
    // Needs at least two queued events, as the movement is handed to the one after the oldest. The
    // caller meets this by calling it with a full queue. An absolute position is not carried over,
    // since the next event has its own.
    USBPointerEvent *oldest = &s->queue[s->head];
    s->head = (s->head + 1) & QUEUE_MASK;
    USBPointerEvent *next = &s->queue[s->head];
    if (s->xyrel) {
        next->xdx += oldest->xdx;
        next->ydy += oldest->ydy;
    }
    next->dz += oldest->dz;
}

// Input sink of the mouse and tablet. It either adds the input to the newest event or starts a new
// one. The queue is a ring in which head equal to tail means empty, so it holds at most 15 events
// in its 16 slots.
void usb_pointer_event(void *opaque, int x1, int y1, int z1, int buttons_state)
{
    USBPointerState *s = &hid(opaque)->ptr;
    // The mask wraps negative indexes too: with tail at 0, the newest event is in slot 15.
    int newest = (s->tail - 1) & QUEUE_MASK;
    int before = (s->tail - 2) & QUEUE_MASK;
    bool empty = s->head == s->tail;
    // Merging needs two queued events with the same buttons as the new input. The head is left
    // alone because a poll may have reported part of it. An event that brings a button change is
    // also left alone, so later movement cannot be mixed into the press or release itself.
    bool merge = !empty && newest != s->head &&
                 s->queue[newest].buttons_state == buttons_state &&
                 s->queue[before].buttons_state == buttons_state;
    if (!merge) {
        if (!empty && ((s->tail + 1) & QUEUE_MASK) == s->head)
            drop_oldest(s);
        newest = s->tail;
        s->queue[newest] = {0, 0, 0, buttons_state};
        s->tail = (s->tail + 1) & QUEUE_MASK;
    }
    take_input(s, &s->queue[newest], x1, y1, z1);
}

// Reports the event at the head of the queue and removes it once nothing of it is left to send.
// Both the interrupt endpoint and GET_REPORT come here, so either one consumes events.
int usb_pointer_poll(USBHIDState *hs, uint8_t *buf, int len)
{
    USBPointerState *s = &hs->ptr;
    // The sink is added at the first poll, so input that arrives earlier does not reach this
    // device. The flag prevents a second registration and tells usb_hid_handle_destroy that there
    // is one to remove.
    if (!s->mouse_grabbed) {
        s->eh_entry = gorf_add_mouse_event_handler(usb_pointer_event, hs, !s->xyrel,
                                                   "GORF USB Pointer");
        s->mouse_grabbed = 1;
    }
    if (s->head == s->tail) {
        if (hs->idle == 0)
            return USB_RET_NAK;
        // With an idle rate set, an empty queue repeats the last event by stepping back onto its
        // slot. Its relative movement has already been sent and is zero, while a tablet's position
        // is still there. The head moves forward again below.
        s->head = (s->head - 1) & QUEUE_MASK;
    }
    USBPointerEvent *e = &s->queue[s->head];
    // One report byte carries at most 127 steps either way, and the rest stays in the event for
    // later polls. A movement of 300 goes out as 127, 127 and 46.
    int dz = clamp127(e->dz);
    e->dz -= dz;
    int dx = e->xdx, dy = e->ydy;
    if (s->xyrel) {
        dx = clamp127(dx);
        dy = clamp127(dy);
        e->xdx -= dx;
        e->ydy -= dy;
    }
    // A tablet's position never runs down to zero, so only leftover wheel movement keeps its event
    // in the queue.
    if (e->dz == 0 && (!s->xyrel || (e->xdx == 0 && e->ydy == 0)))
        s->head = (s->head + 1) & QUEUE_MASK;
    int b = e->buttons_state & 7;
    // The report's wheel direction is the reverse of the sink's: a step of +1 is sent as 0xff. The
    // negation comes after the remainder is taken, so the queue keeps the sink's sign.
    dz = -dz;
    if (hs->kind == USB_TABLET) {
        const uint8_t report[6] = {uint8_t(b), uint8_t(dx), uint8_t(dx >> 8),
                                   uint8_t(dy), uint8_t(dy >> 8), uint8_t(dz)};
        // A short buffer takes what fits; the whole length tells of babble.
        usb_desc_copy(buf, report, size_t(len < 0 ? 0 : len < 6 ? len : 6));
        return int(sizeof report);
    }
    const uint8_t report[4] = {uint8_t(b), uint8_t(dx), uint8_t(dy), uint8_t(dz)};
    // The mouse returns the shortened length, so a host that reads 3 bytes gets the buttons, X and
    // Y without the wheel.
    int l = len < 4 ? len : 4;
    return usb_desc_copy(buf, report, size_t(l < 0 ? 0 : l));
}

// Keeps the held keys packed at the front of `key`, with zeros behind them, because
// usb_keyboard_poll copies the array straight into the report.
void keyboard_key(USBKeyboardState *s, int hid_code, bool release)
{
    if (release) {
        for (int i = s->keys - 1; i >= 0; i--)
            if (s->key[i] == hid_code) {
                // The last key fills the gap, so the order of presses is not kept. With 04 05
                // held, releasing 04 leaves 05 in the first slot.
                s->key[i] = s->key[--s->keys];
                s->key[s->keys] = 0;
                return;
            }
        return;
    }
    for (int i = s->keys - 1; i >= 0; i--)
        if (s->key[i] == hid_code)
            return;
    // Up to 16 keys are tracked though a report shows six, so the right ones reappear when the
    // count falls back to six. A key beyond the sixteenth is dropped.
    if (s->keys < int(sizeof s->key))
        s->key[s->keys++] = uint8_t(hid_code);
}

// Keyboard sink, called once per scan code byte. Bits 0 to 7 of `modifiers` are the report's
// modifier byte. Bits 8 and 9 remember that an E0 or E1 prefix came just before, so prefix state
// survives between calls.
void usb_keyboard_event(void *opaque, int keycode)
{
    USBKeyboardState *s = &hid(opaque)->kbd;
    int index = (keycode & 0x7F) | ((s->modifiers & (1 << 8)) ? 0x80 : 0);
    int hid_code = usb_hid_usage_keys.code[index];
    // The E0 prefix applies to one code, so it is cleared before any return, even when that code
    // has no usage.
    s->modifiers &= ~(1 << 8);
    // Set for each byte received, including prefixes and unknown codes, so the next poll answers
    // with a report even if no held key changed.
    s->changed = 1;
    if (hid_code == 0)
        return;
    // Pause arrives as E1 1D 45. The E1 has set bit 9, and flipping both bits at 1D turns it into
    // a pending E0. The 45 is then looked up at 0xc5 and gives usage 0x48. Without this step, 1D
    // would register as a ctrl key.
    if (hid_code == 0xE0 && (s->modifiers & (1 << 9))) {
        s->modifiers ^= 3 << 8;
        return;
    }
    bool release = keycode & 0x80;
    // The low digit of the usage is the modifier's bit: 0xe1 sets or clears 0x02.
    if (hid_code >= 0xE0 && hid_code <= 0xE7) {
        if (release)
            s->modifiers &= uint16_t(~(1 << (hid_code & 0x0F)));
        else
            s->modifiers |= uint16_t(1 << (hid_code & 0x0F));
        return;
    }
    // Prefixes end up here: E0 sets bit 8 and E1 sets bit 9. Their own top bit is set and would
    // look like a release, so `release` is not consulted.
    if (hid_code >= 0xE8 && hid_code <= 0xEF) {
        s->modifiers |= uint16_t(1 << (hid_code & 0x0F));
        return;
    }
    keyboard_key(s, hid_code, release);
}

int usb_keyboard_poll(USBHIDState *hs, uint8_t *buf, int len)
{
    USBKeyboardState *s = &hs->kbd;
    if (!s->changed && hs->idle == 0)
        return USB_RET_NAK;
    s->changed = 0;
    // The change has been marked as seen by now, so a poll this short still uses it up.
    if (len < 2)
        return 0;
    int n = len < 8 ? len : 8;
    // The cast drops the two prefix bits, which must not reach the host.
    buf[0] = uint8_t(s->modifiers);
    buf[1] = 0;
    // More than six keys do not fit, so each key slot carries 0x01, the HID code for rollover,
    // while the modifiers stay valid.
    if (s->keys > 6)
        memset(buf + 2, 0x01, size_t(n - 2));
    else
        memcpy(buf + 2, s->key, size_t(n - 2));
    return n;
}

int usb_hid_poll(USBHIDState *s, uint8_t *buf, int len)
{
    return s->kind == USB_KEYBOARD ? usb_keyboard_poll(s, buf, len) : usb_pointer_poll(s, buf, len);
}

// Drops queued input but leaves the mouse sink registered, so `mouse_grabbed` keeps its value.
void usb_pointer_handle_reset(USBDevice *dev)
{
    USBHIDState *s = hid(dev);
    s->ptr.head = 0;
    s->ptr.tail = 0;
    s->protocol = 1;
}

// Takes over the keyboard sink, remembering the previous owner so that keyboard_gone can put it
// back.
void usb_keyboard_handle_reset(USBDevice *dev)
{
    USBHIDState *s = hid(dev);
    // A repeated reset finds this keyboard already installed. Saving the sink then would make the
    // keyboard its own predecessor, and its removal would reinstall a freed record. The save must
    // also come before the new handler is added.
    if (gorf_put_kbd_event_opaque != s) {
        s->prev_kbd_event = gorf_put_kbd_event;
        s->prev_kbd_opaque = gorf_put_kbd_event_opaque;
    }
    gorf_add_kbd_event_handler(usb_keyboard_event, s);
    s->protocol = 1;
}

int get_descriptor(USBHIDState *s, int value, uint8_t *data)
{
    switch (value >> 8) {
    case USB_DT_DEVICE:
        return usb_desc_copy(data, hid_dev_descriptor, sizeof hid_dev_descriptor);
    case USB_DT_CONFIG: {
        const uint8_t *config = s->kind == USB_MOUSE    ? mouse_config_descriptor
                                : s->kind == USB_TABLET ? tablet_config_descriptor
                                                        : keyboard_config_descriptor;
        return usb_desc_copy(data, config, sizeof mouse_config_descriptor);
    }
    case USB_DT_STRING: {
        // Built on each call because entry 2 is this device's own name.
        const char *const strings[] = {nullptr,     "1",          s->dev.devname,
                                       "GORF 0.9.1", "HID Mouse",  "HID Tablet",
                                       "HID Keyboard", "Endpoint1 Interrupt Pipe"};
        return usb_desc_string(data, strings, 8, value & 0xFF);
    }
    default:
        return USB_RET_STALL;
    }
}

int get_report_descriptor(USBHIDState *s, int value, uint8_t *data)
{
    if ((value >> 8) != 0x22)
        return USB_RET_STALL;
    switch (s->kind) {
    case USB_MOUSE:
        return usb_desc_copy(data, usb_mouse_report_descriptor, sizeof usb_mouse_report_descriptor);
    case USB_TABLET:
        return usb_desc_copy(data, tablet_report_descriptor, sizeof tablet_report_descriptor);
    default:
        return usb_desc_copy(data, keyboard_report_descriptor, sizeof keyboard_report_descriptor);
    }
}

int keyboard_request(USBHIDState *s, int request, int value, int length, uint8_t *data)
{
    if (s->kind != USB_KEYBOARD)
        return USB_RET_STALL;
    switch (request) {
    case ClassInterfaceRequest | 0x03:  // GET_PROTOCOL
        data[0] = uint8_t(s->protocol);
        return 1;
    case ClassInterfaceOutRequest | 0x09:  // SET_REPORT
        // With no data stage, the buffer holds nothing from the host, so the LEDs stay as they
        // are.
        if (length > 0)
            s->kbd.leds = data[0];
        return 0;
    case ClassInterfaceOutRequest | 0x0B:  // SET_PROTOCOL
        s->protocol = value;
        return 0;
    default:
        return USB_RET_STALL;
    }
}

int usb_hid_handle_control(USBDevice *dev, int request, int value, int, int length, uint8_t *data)
{
    USBHIDState *s = hid(dev);
    // Standard requests are answered first. Endpoint halts are declined here, so clearing one
    // falls through to keyboard_request and stalls. As that is the one case that reads the index,
    // 0 is passed for it.
    int ret = usb_std_control(dev, {0x01, true, false}, request, value, 0, data);
    if (ret != USB_REQ_NOT_STANDARD)
        return ret;
    switch (request) {
    case DeviceRequest | USB_REQ_GET_DESCRIPTOR:
        return get_descriptor(s, value, data);
    case InterfaceRequest | USB_REQ_GET_DESCRIPTOR:
        return get_report_descriptor(s, value, data);
    case ClassInterfaceRequest | 0x01:  // GET_REPORT
        return usb_hid_poll(s, data, length);
    case ClassInterfaceRequest | 0x02:  // GET_IDLE
        data[0] = uint8_t(s->idle);
        return 1;
    case ClassInterfaceOutRequest | 0x0A:  // SET_IDLE
        s->idle = value;
        return 0;
    default:
        return keyboard_request(s, request, value, length, data);
    }
}

int usb_hid_handle_data(USBDevice *dev, USBPacket *p)
{
    if (p->pid != USB_TOKEN_IN || p->devep != 1)
        return USB_RET_STALL;
    return usb_hid_poll(hid(dev), p->data, p->len);
}

// Head of the list of keyboards, from usb_keyboard_init until their destruction, whether or not
// they have taken the sink.
USBHIDState *keyboards;

// Takes a keyboard out of the chain of saved sinks before its memory is freed. Suppose A took the
// sink from the PS/2 keyboard and B took it from A. When A goes first, B inherits A's saved PS/2
// sink, and B's own removal then restores that one.
void keyboard_gone(USBHIDState *s)
{
    for (USBHIDState **link = &keyboards; *link; link = &(*link)->next_keyboard)
        if (*link == s) {
            *link = s->next_keyboard;
            break;
        }
    for (USBHIDState *k = keyboards; k; k = k->next_keyboard)
        if (k->prev_kbd_opaque == s) {
            k->prev_kbd_event = s->prev_kbd_event;
            k->prev_kbd_opaque = s->prev_kbd_opaque;
        }
    // If another keyboard holds the sink, it stays in place and only the saved pointers change.
    if (gorf_put_kbd_event_opaque == s)
        gorf_add_kbd_event_handler(s->prev_kbd_event, s->prev_kbd_opaque);
}

void usb_hid_handle_destroy(USBDevice *dev)
{
    // The pointer and keyboard states share a union, so `kind` has to be checked before
    // `mouse_grabbed` is read. The sinks hold this record as their opaque pointer, so they are
    // detached before it is freed.
    USBHIDState *s = hid(dev);
    if (s->kind == USB_KEYBOARD) {
        keyboard_gone(s);
    } else if (s->ptr.mouse_grabbed) {
        gorf_remove_mouse_event_handler(s->ptr.eh_entry);
    }
    gorf_free(s);
}

// The memory comes zeroed, which gives an idle rate of 0, an empty queue and no held keys. The
// caller still has to set handle_reset, which differs between pointers and keyboards.
USBHIDState *usb_hid_new(int kind, const char *name)
{
    USBHIDState *s = static_cast<USBHIDState *>(gorf_mallocz(sizeof(USBHIDState)));
    if (!s)
        return nullptr;
    s->kind = kind;
    s->dev.speed = USB_SPEED_FULL;
    s->dev.handle_packet = usb_generic_handle_packet;
    s->dev.handle_control = usb_hid_handle_control;
    s->dev.handle_data = usb_hid_handle_data;
    s->dev.handle_destroy = usb_hid_handle_destroy;
    pstrcpy(s->dev.devname, sizeof s->dev.devname, name);
    return s;
}

USBDevice *usb_pointer_init(int kind, int xyrel, const char *name)
{
    USBHIDState *s = usb_hid_new(kind, name);
    if (!s)
        return nullptr;
    s->ptr.xyrel = xyrel;
    s->dev.handle_reset = usb_pointer_handle_reset;
    // Must run before the tail is set, because a reset empties the queue. The reset a port sends
    // on plugging therefore removes the starting event as well.
    usb_pointer_handle_reset(&s->dev);
    // The one empty event a new pointer starts with.
    s->ptr.tail = 1;
    return &s->dev;
}

}  // namespace

USBDevice *usb_mouse_init(void)
{
    return usb_pointer_init(USB_MOUSE, 1, "GORF USB Mouse");
}

USBDevice *usb_tablet_init(void)
{
    return usb_pointer_init(USB_TABLET, 0, "GORF USB Tablet");
}

USBDevice *usb_keyboard_init(void)
{
    USBHIDState *s = usb_hid_new(USB_KEYBOARD, "GORF USB Keyboard");
    if (!s)
        return nullptr;
    // The sink is not taken here but at the reset, so a keyboard that was never reset receives no
    // input.
    s->dev.handle_reset = usb_keyboard_handle_reset;
    s->next_keyboard = keyboards;
    keyboards = s;
    return &s->dev;
}
