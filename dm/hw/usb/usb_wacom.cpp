// The PenPartner pen tablet: a boot-mouse mode with relative reports and
// the tablet's own mode with absolute 7-byte reports, chosen by the guest
// with SET_REPORT.
#include "dm/cutils.h"
#include "dm/hw/usb/usb_desc.h"
#include "dm/hw/usb/usb_hid.h"
#include "dm/input.h"

#include <string.h>

namespace {

// Emulates a pen tablet that reports either as a relative mouse or with absolute coordinates.
// Input events update one USBWacomState, and a report is built from it when the guest polls
// endpoint 1 or asks by control request. The input handler is registered by the first poll in a
// mode, not at creation. SET_REPORT removes it before changing the mode, so that the next poll
// registers the handler that suits the new one.
#define WACOM_MODE_HID 1
#define WACOM_MODE_WACOM 2

#define WACOM_SET_REPORT 0x2109
#define WACOM_GET_REPORT 0xA101
#define HID_GET_REPORT 0x2101
#define HID_SET_IDLE 0x210A

// dev must stay first, because wacom() casts device pointers straight to this record. The mouse
// mode uses dx and dy, the tablet mode uses x and y, and both share the buttons.
struct USBWacomState {
    USBDevice dev;
    GORFPutMouseEntry *eh_entry;
    int dx, dy, dz, buttons_state;
    int x, y;
    int mouse_grabbed;
    int mode;
};

const uint8_t wacom_dev_descriptor[] = {
    0x12, 0x01, 0x10, 0x10, 0x00, 0x00, 0x00, 0x08, 0x6a,
    0x05, 0x00, 0x00, 0x10, 0x42, 0x01, 0x02, 0x00, 0x01,
};

// The HID descriptor announces the report descriptor served below: the
// boot mouse's, which describes the reports of the mouse mode.
const uint8_t wacom_config_descriptor[] = {
    0x09, 0x02, 0x22, 0x00, 0x01, 0x01, 0x00, 0x80, 0x28,
    0x09, 0x04, 0x00, 0x00, 0x01, 0x03, 0x01, 0x02, 0x00,
    0x09, 0x21, 0x01, 0x10, 0x00, 0x01, 0x22, sizeof usb_mouse_report_descriptor, 0x00,
    0x07, 0x05, 0x81, 0x03, 0x08, 0x00, 0x0a,
};

USBWacomState *wacom(void *opaque)
{
    return static_cast<USBWacomState *>(opaque);
}

// Motion adds up between polls so that none is lost when events come faster than reports, while
// the buttons simply take their latest state.
void usb_mouse_event(void *opaque, int dx1, int dy1, int dz1, int buttons_state)
{
    USBWacomState *s = wacom(opaque);
    s->dx += dx1;
    s->dy += dy1;
    s->dz += dz1;
    s->buttons_state = buttons_state;
}

// The position is absolute, so a new one replaces the old.
void usb_wacom_event(void *opaque, int x, int y, int dz, int buttons_state)
{
    USBWacomState *s = wacom(opaque);
    s->x = x;
    s->y = y;
    s->dz += dz;
    s->buttons_state = buttons_state;
}

// Does nothing while a handler is registered, whichever sink it has, so changing the sink needs
// ungrab() first.
void grab(USBWacomState *s, GORFPutMouseEvent *sink, int absolute)
{
    if (s->mouse_grabbed)
        return;
    s->eh_entry = gorf_add_mouse_event_handler(sink, s, absolute, "GORF PenPartner tablet");
    s->mouse_grabbed = 1;
}

// May be called with nothing registered, as happens when the guest sets a mode before its first
// poll.
void ungrab(USBWacomState *s)
{
    if (s->eh_entry)
        gorf_remove_mouse_event_handler(s->eh_entry);
    s->eh_entry = nullptr;
    s->mouse_grabbed = 0;
}

// The clamped part of an accumulator, taken off it.
int take(int *acc)
{
    // A report holds each movement in a signed byte, so the rest stays for later polls: 300 is
    // sent as 127, 127 and 46.
    int v = *acc > 127 ? 127 : *acc < -128 ? -128 : *acc;
    *acc -= v;
    return v;
}

// The report is 4 bytes, or 3 without the last movement byte when the buffer has room for 3 or
// fewer. With len 2, two bytes are copied and 3 is returned.
int usb_mouse_poll(USBWacomState *s, uint8_t *buf, int len)
{
    grab(s, usb_mouse_event, 0);
    int dx = take(&s->dx);
    int dy = take(&s->dy);
    int dz = take(&s->dz);
    const uint8_t report[4] = {uint8_t(s->buttons_state & 7), uint8_t(dx), uint8_t(dy),
                               uint8_t(dz)};
    int n = len <= 3 ? 3 : 4;
    // A short buffer takes what fits; the whole length tells of babble.
    memcpy(buf, report, size_t(len < 0 ? 0 : len < n ? len : n));
    return n;
}

int usb_wacom_poll(USBWacomState *s, uint8_t *buf, int len)
{
    // Registration comes before the length check, so even a poll too short for a report starts the
    // tracking.
    grab(s, usb_wacom_event, 1);
    if (len < 7)
        return 0;
    // The position is sent only while one of the three buttons is down, low byte first: x = 0x1234
    // becomes 34 12. Otherwise the coordinates are zero and the last byte is 0x81.
    bool down = s->buttons_state & 7;
    buf[0] = uint8_t(s->mode);
    buf[1] = down ? uint8_t(s->x) : 0;
    buf[2] = down ? uint8_t(s->x >> 8) : 0;
    buf[3] = down ? uint8_t(s->y) : 0;
    buf[4] = down ? uint8_t(s->y >> 8) : 0;
    buf[5] = 0;
    buf[6] = down ? 0 : 0x81;
    return 7;
}

// Serves both the interrupt endpoint and the control request. The guest may set any byte as the
// mode, and those other than the two known ones give an empty report.
int report(USBWacomState *s, uint8_t *buf, int len)
{
    switch (s->mode) {
    case WACOM_MODE_HID: return usb_mouse_poll(s, buf, len);
    case WACOM_MODE_WACOM: return usb_wacom_poll(s, buf, len);
    default: return 0;
    }
}

int get_descriptor(int value, uint8_t *data)
{
    switch (value >> 8) {
    case USB_DT_DEVICE:
        return usb_desc_copy(data, wacom_dev_descriptor, sizeof wacom_dev_descriptor);
    case USB_DT_CONFIG:
        return usb_desc_copy(data, wacom_config_descriptor, sizeof wacom_config_descriptor);
    case USB_DT_STRING: {
        static const char *const strings[] = {nullptr,        "1",
                                              "Wacom PenPartner", "GORF 0.9.1",
                                              "Wacom Tablet",  "Endpoint1 Interrupt Pipe"};
        return usb_desc_string(data, strings, 6, value & 0xFF);
    }
    default:
        return USB_RET_STALL;
    }
}

int usb_wacom_handle_control(USBDevice *dev, int request, int value, int, int length,
                             uint8_t *data)
{
    USBWacomState *s = wacom(dev);
    int ret = usb_std_control(dev, {0x01, true, false}, request, value, 0, data);
    if (ret != USB_REQ_NOT_STANDARD)
        return ret;
    switch (request) {
    case DeviceRequest | USB_REQ_GET_DESCRIPTOR:
        return get_descriptor(value, data);
    case InterfaceRequest | USB_REQ_GET_DESCRIPTOR:
        // Only the report descriptor, type 0x22, is served here, and it is the mouse's in either
        // mode.
        if ((value >> 8) != 0x22)
            return USB_RET_STALL;
        return usb_desc_copy(data, usb_mouse_report_descriptor, sizeof usb_mouse_report_descriptor);
    case WACOM_SET_REPORT:
        // Without this, grab() would return early and the old mode's handler would go on feeding
        // the record.
        ungrab(s);
        s->mode = data[0];
        return 0;
    case HID_GET_REPORT:
        data[0] = 0;
        // The mode set by SET_REPORT is read back in the second byte, after a zero.
        data[1] = uint8_t(s->mode);
        return 2;
    case WACOM_GET_REPORT:
        return report(s, data, length);
    case HID_SET_IDLE:
        return 0;
    default:
        return USB_RET_STALL;
    }
}

int usb_wacom_handle_data(USBDevice *dev, USBPacket *p)
{
    if (p->pid != USB_TOKEN_IN || p->devep != 1)
        return USB_RET_STALL;
    return report(wacom(dev), p->data, p->len);
}

void usb_wacom_handle_reset(USBDevice *dev)
{
    USBWacomState *s = wacom(dev);
    s->dx = s->dy = s->dz = 0;
    s->x = s->y = 0;
    s->buttons_state = 0;
    // The record is created with mode 0, for which report() gives nothing, so polls stay empty
    // until a reset or a SET_REPORT chooses a mode.
    s->mode = WACOM_MODE_HID;
}

void usb_wacom_handle_destroy(USBDevice *dev)
{
    USBWacomState *s = wacom(dev);
    // The input handler holds a pointer to the record, so it is removed before the record is
    // freed.
    ungrab(s);
    gorf_free(s);
}

}  // namespace

USBDevice *usb_wacom_init(void)
{
    // Zeroed memory matters here: it leaves mouse_grabbed at 0 and eh_entry null, the state that
    // grab() and ungrab() take to mean that no handler is registered.
    USBWacomState *s = static_cast<USBWacomState *>(gorf_mallocz(sizeof(USBWacomState)));
    if (!s)
        return nullptr;
    s->dev.speed = USB_SPEED_FULL;
    s->dev.handle_packet = usb_generic_handle_packet;
    s->dev.handle_reset = usb_wacom_handle_reset;
    s->dev.handle_control = usb_wacom_handle_control;
    s->dev.handle_data = usb_wacom_handle_data;
    s->dev.handle_destroy = usb_wacom_handle_destroy;
    pstrcpy(s->dev.devname, sizeof s->dev.devname, "GORF PenPartner Tablet");
    return &s->dev;
}
