// The default control pipe every device model shares: setup, data and
// status stages of endpoint 0 on top of the model's handle_control, other
// endpoints handed to its handle_data.
#include "dm/usb.h"

#include <string.h>

void usb_attach(USBPort *port, USBDevice *dev)
{
    port->attach(port, dev);
}

void usb_send_msg(USBDevice *dev, int msg)
{
    USBPacket p;
    memset(&p, 0, sizeof p);
    p.pid = msg;
    dev->handle_packet(dev, &p);
}

int set_usb_string(uint8_t *buf, const char *str)
{
    int len = int(strlen(str));
    uint8_t *q = buf;
    *q++ = uint8_t(2 * len + 2);
    *q++ = 3;
    for (int i = 0; i < len; i++) {
        *q++ = uint8_t(str[i]);
        *q++ = 0;
    }
    return int(q - buf);
}

static bool device_to_host(const USBDevice *s)
{
    return s->setup_buf[0] & USB_DIR_IN;
}

static int call_control(USBDevice *s, uint8_t *data)
{
    int request = (s->setup_buf[0] << 8) | s->setup_buf[1];
    int value = (s->setup_buf[3] << 8) | s->setup_buf[2];
    int index = (s->setup_buf[5] << 8) | s->setup_buf[4];
    return s->handle_control(s, request, value, index, s->setup_len, data);
}

static int do_token_setup(USBDevice *s, USBPacket *p)
{
    if (p->len != 8)
        return USB_RET_STALL;
    memcpy(s->setup_buf, p->data, 8);
    s->setup_len = (s->setup_buf[7] << 8) | s->setup_buf[6];
    s->setup_index = 0;
    if (device_to_host(s)) {
        int ret = call_control(s, s->data_buf);
        if (ret < 0)
            return ret;
        if (ret < s->setup_len)
            s->setup_len = ret;
        s->setup_state = SETUP_STATE_DATA;
    } else if (s->setup_len > int(sizeof s->data_buf)) {
        // A data stage larger than the buffer cannot be taken in.
        s->setup_state = SETUP_STATE_IDLE;
        return USB_RET_STALL;
    } else {
        s->setup_state = s->setup_len == 0 ? SETUP_STATE_ACK : SETUP_STATE_DATA;
    }
    return 0;
}

// A data stage moves at most what is left of the request, and only in the
// request's own direction.
static int data_stage(USBDevice *s, USBPacket *p, bool in)
{
    if (device_to_host(s) != in) {
        s->setup_state = SETUP_STATE_IDLE;
        return USB_RET_STALL;
    }
    int len = s->setup_len - s->setup_index;
    if (len > p->len)
        len = p->len;
    if (in)
        memcpy(p->data, s->data_buf + s->setup_index, size_t(len));
    else
        memcpy(s->data_buf + s->setup_index, p->data, size_t(len));
    s->setup_index += len;
    if (s->setup_index >= s->setup_len)
        s->setup_state = SETUP_STATE_ACK;
    return len;
}

// The status stage: an IN ends a host-to-device request by executing it,
// an OUT ends a device-to-host one.
static int status_stage(USBDevice *s, bool in)
{
    if (in && !device_to_host(s)) {
        s->setup_state = SETUP_STATE_IDLE;
        int ret = call_control(s, s->data_buf);
        return ret > 0 ? 0 : ret;
    }
    if (!in && device_to_host(s))
        s->setup_state = SETUP_STATE_IDLE;
    return 0;
}

static int do_token_data(USBDevice *s, USBPacket *p)
{
    bool in = p->pid == USB_TOKEN_IN;
    switch (s->setup_state) {
    case SETUP_STATE_ACK:
        return status_stage(s, in);
    case SETUP_STATE_DATA:
        return data_stage(s, p, in);
    default:
        return USB_RET_STALL;
    }
}

static bool addressed(const USBDevice *s, const USBPacket *p)
{
    return s->state >= USB_STATE_DEFAULT && p->devaddr == s->addr;
}

[[gnu::noinline]] static int handle_other_packet(USBDevice *s, USBPacket *p)
{
    switch (p->pid) {
    case USB_MSG_ATTACH:
        s->state = USB_STATE_ATTACHED;
        return 0;
    case USB_MSG_DETACH:
        s->state = USB_STATE_NOTATTACHED;
        return 0;
    case USB_MSG_RESET:
        s->remote_wakeup = 0;
        s->addr = 0;
        s->state = USB_STATE_DEFAULT;
        s->handle_reset(s);
        return 0;
    case USB_TOKEN_SETUP:
        if (!addressed(s, p))
            return USB_RET_NODEV;
        return do_token_setup(s, p);
    case USB_TOKEN_IN:
    case USB_TOKEN_OUT:
        if (!addressed(s, p))
            return USB_RET_NODEV;
        if (p->devep != 0)
            return s->handle_data(s, p);
        return do_token_data(s, p);
    default:
        return USB_RET_STALL;
    }
}

// Data endpoints carry nearly every packet: they go to the device at once,
// the default pipe and the messages out of line.
int usb_generic_handle_packet(USBDevice *s, USBPacket *p)
{
    if ((p->pid == USB_TOKEN_IN || p->pid == USB_TOKEN_OUT) && p->devep != 0 && addressed(s, p))
        return s->handle_data(s, p);
    return handle_other_packet(s, p);
}
