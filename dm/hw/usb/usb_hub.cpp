// The 8-port full-speed hub: standard and hub class requests, port changes
// on its status endpoint, packets for other addresses passed downstream.
#include "dm/cutils.h"
#include "dm/hw/usb/usb_desc.h"
#include "dm/usb_ports.h"

#include <string.h>

namespace {

// Sizes the port array in each hub record, so usb_hub_init must refuse a larger count before it
// registers ports.
#define MAX_PORTS 8

#define PORT_STAT_CONNECTION 0x0001
#define PORT_STAT_ENABLE 0x0002
#define PORT_STAT_SUSPEND 0x0004
#define PORT_STAT_POWER 0x0100
#define PORT_STAT_LOW_SPEED 0x0200

#define PORT_STAT_C_CONNECTION 0x0001
#define PORT_STAT_C_ENABLE 0x0002
#define PORT_STAT_C_RESET 0x0010

#define PORT_ENABLE 1
#define PORT_SUSPEND 2
#define PORT_RESET 4
#define PORT_POWER 8
// Change selectors start at 16 and map onto the bits of wPortChange: 16 is bit 0 (0x0001) and 20
// is bit 4 (0x0010).
#define PORT_C_CONNECTION 16
#define PORT_C_RESET 20

// The request type sits in the high byte so that OR-ing in a USB_REQ_ code gives the whole
// request: a port status read is 0x80 | 0x20 | 0x03 = 0xA3, shifted to 0xA300.
#define ClassDeviceRequest ((USB_DIR_IN | 0x20 | 0x00) << 8)
#define ClassDeviceOutRequest ((USB_DIR_OUT | 0x20 | 0x00) << 8)
#define ClassPortRequest ((USB_DIR_IN | 0x20 | 0x03) << 8)
#define ClassPortOutRequest ((USB_DIR_OUT | 0x20 | 0x03) << 8)

struct USBHubPort {
    USBPort port;
    uint16_t wPortStatus;
    uint16_t wPortChange;
};

struct USBHubState {
    // Must stay the first member: hub() casts a USBDevice pointer straight to the whole record.
    USBDevice dev;
    int nb_ports;
    USBHubPort ports[MAX_PORTS];
};

const uint8_t hub_dev_descriptor[] = {
    0x12, 0x01, 0x10, 0x01, 0x09, 0x00, 0x00, 0x08, 0x00,
    0x00, 0x00, 0x00, 0x01, 0x01, 0x03, 0x02, 0x01, 0x01,
};

const uint8_t hub_config_descriptor[] = {
    0x09, 0x02, 0x19, 0x00, 0x01, 0x01, 0x00, 0xc0, 0x00,
    0x09, 0x04, 0x00, 0x00, 0x01, 0x09, 0x00, 0x00, 0x00,
    0x07, 0x05, 0x81, 0x03, 0x02, 0x00, 0xff,
};

// Takes either the device pointer or the opaque value of a downstream port; both hold the address
// of the same record.
USBHubState *hub(void *opaque)
{
    return static_cast<USBHubState *>(opaque);
}

// One bit per port plus bit 0, which no port uses, rounded up to bytes: 7 ports give 15 / 8 = 1
// and 8 ports give 16 / 8 = 2.
int bitmap_bytes(const USBHubState *s)
{
    return (s->nb_ports + 8) / 8;
}

// The length is known only after both per-port bitmaps are written, so byte 0 is filled last. With
// 8 ports that is 7 fixed bytes + 2 + 1 = 10, with 7 ports 7 + 1 + 1 = 9.
int hub_descriptor(const USBHubState *s, uint8_t *data)
{
    uint8_t *q = data;
    *q++ = 0;
    *q++ = 0x29;
    *q++ = uint8_t(s->nb_ports);
    *q++ = 0x0A;
    *q++ = 0x00;
    *q++ = 0x01;
    *q++ = 0x00;
    for (int i = 0; i < bitmap_bytes(s); i++)
        *q++ = 0x00;
    for (int i = 0; i < (s->nb_ports + 7) / 8; i++)
        *q++ = 0xFF;
    data[0] = uint8_t(q - data);
    return data[0];
}

int get_descriptor(const USBHubState *s, int value, uint8_t *data)
{
    switch (value >> 8) {
    case USB_DT_DEVICE:
        return usb_desc_copy(data, hub_dev_descriptor, sizeof hub_dev_descriptor);
    case USB_DT_CONFIG:
        usb_desc_copy(data, hub_config_descriptor, sizeof hub_config_descriptor);
        // The shared table stays constant and only the copy is patched, so the reply agrees with
        // the byte count usb_hub_handle_data returns for a full read.
        data[22] = uint8_t(bitmap_bytes(s));
        return sizeof hub_config_descriptor;
    case USB_DT_STRING: {
        static const char *const strings[] = {nullptr, "314159", "GORF USB Hub", "GORF 0.9.1"};
        return usb_desc_string(data, strings, 4, value & 0xFF);
    }
    default:
        return USB_RET_STALL;
    }
}

// Reset is what enables a port: until then usb_hub_broadcast_packet skips it. On an empty port
// nothing changes, yet set_port_feature still reports success.
void send_port_reset(USBHubPort *port)
{
    if (!port->port.dev)
        return;
    usb_send_msg(port->port.dev, USB_MSG_RESET);
    port->wPortChange |= PORT_STAT_C_RESET;
    port->wPortStatus |= PORT_STAT_ENABLE;
}

int set_port_feature(USBHubPort *port, int value)
{
    switch (value) {
    case PORT_SUSPEND:
        port->wPortStatus |= PORT_STAT_SUSPEND;
        return 0;
    case PORT_RESET:
        send_port_reset(port);
        return 0;
    case PORT_POWER:
        return 0;
    default:
        return USB_RET_STALL;
    }
}

int clear_port_feature(USBHubPort *port, int value)
{
    switch (value) {
    case PORT_ENABLE:
        port->wPortStatus &= ~PORT_STAT_ENABLE;
        return 0;
    case PORT_SUSPEND:
        port->wPortStatus &= ~PORT_STAT_SUSPEND;
        return 0;
    default:
        if (value < PORT_C_CONNECTION || value > PORT_C_RESET)
            return USB_RET_STALL;
        // Clears one change bit and leaves the others: value 20 gives 1 << 4, so the mask is
        // 0xFFEF. Once every port's change word is zero, the status endpoint goes back to NAK.
        port->wPortChange &= uint16_t(~(1 << (value - PORT_C_CONNECTION)));
        return 0;
    }
}

// The downstream port a port request names, or null outside 1..nb_ports.
USBHubPort *named_port(USBHubState *s, int index)
{
    return index >= 1 && index <= s->nb_ports ? &s->ports[index - 1] : nullptr;
}

int port_request(USBHubState *s, int request, int value, int index, uint8_t *data)
{
    USBHubPort *port = named_port(s, index);
    if (!port)
        return USB_RET_STALL;
    switch (request) {
    case ClassPortRequest | USB_REQ_GET_STATUS:
        data[0] = uint8_t(port->wPortStatus);
        data[1] = uint8_t(port->wPortStatus >> 8);
        data[2] = uint8_t(port->wPortChange);
        data[3] = uint8_t(port->wPortChange >> 8);
        return 4;
    case ClassPortOutRequest | USB_REQ_SET_FEATURE:
        return set_port_feature(port, value);
    // Only a clear-feature request gets here, since usb_hub_handle_control passes on just three
    // port requests and the other two are handled above.
    default:
        return clear_port_feature(port, value);
    }
}

int usb_hub_handle_control(USBDevice *dev, int request, int value, int index, int, uint8_t *data)
{
    USBHubState *s = hub(dev);
    // The shared handler goes first; only a request it returns as USB_REQ_NOT_STANDARD reaches the
    // hub's own switch.
    int ret = usb_std_control(dev, {0x01, true, true}, request, value, index, data);
    if (ret != USB_REQ_NOT_STANDARD)
        return ret;
    switch (request) {
    case DeviceRequest | USB_REQ_GET_DESCRIPTOR:
        return get_descriptor(s, value, data);
    case ClassDeviceRequest | USB_REQ_GET_STATUS:
        memset(data, 0, 4);
        return 4;
    case ClassDeviceRequest | USB_REQ_GET_DESCRIPTOR:
        return hub_descriptor(s, data);
    case ClassDeviceOutRequest | USB_REQ_CLEAR_FEATURE:
    case ClassDeviceOutRequest | USB_REQ_SET_FEATURE:
        return value == 0 || value == 1 ? 0 : USB_RET_STALL;
    case ClassPortRequest | USB_REQ_GET_STATUS:
    case ClassPortOutRequest | USB_REQ_SET_FEATURE:
    case ClassPortOutRequest | USB_REQ_CLEAR_FEATURE:
        return port_request(s, request, value, index, data);
    default:
        return USB_RET_STALL;
    }
}

int usb_hub_handle_data(USBDevice *dev, USBPacket *p)
{
    USBHubState *s = hub(dev);
    if (p->pid != USB_TOKEN_IN || p->devep != 1)
        return USB_RET_STALL;
    // A one-byte read is accepted at any hub size and gets the low byte of the bitmap; any other
    // length must have room for all of it.
    int n = p->len == 1 ? 1 : bitmap_bytes(s);
    if (p->len < n)
        return USB_RET_BABBLE;
    // Port index i reports in bit i + 1. A change on index 2 gives 1 << 3 = 0x0008, sent low byte
    // first as 08 00. Reading clears nothing, so the bit comes back until the guest clears the
    // port's change bits.
    unsigned status = 0;
    for (int i = 0; i < s->nb_ports; i++)
        if (s->ports[i].wPortChange)
            status |= 1u << (i + 1);
    if (!status)
        return USB_RET_NAK;
    for (int i = 0; i < n; i++)
        p->data[i] = uint8_t(status >> (8 * i));
    return n;
}

// Offers the packet to each enabled port in index order. USB_RET_NODEV means the device did not
// take it, so the search goes on; any other result, a NAK or stall included, is the answer and
// ends it.
int usb_hub_broadcast_packet(USBHubState *s, USBPacket *p)
{
    for (int i = 0; i < s->nb_ports; i++) {
        USBHubPort *port = &s->ports[i];
        USBDevice *dev = port->port.dev;
        if (dev && (port->wPortStatus & PORT_STAT_ENABLE)) {
            int ret = dev->handle_packet(dev, p);
            if (ret != USB_RET_NODEV)
                return ret;
        }
    }
    return USB_RET_NODEV;
}

int usb_hub_handle_packet(USBDevice *dev, USBPacket *p)
{
    USBHubState *s = hub(dev);
    bool token = p->pid == USB_TOKEN_SETUP || p->pid == USB_TOKEN_IN || p->pid == USB_TOKEN_OUT;
    // Goes downstream only once the hub has an address of its own and the packet names another.
    // While its address is 0 the hub answers for itself, so it can be configured before the
    // devices behind it. Messages such as attach and reset are not tokens and stay with the hub.
    if (token && dev->state == USB_STATE_DEFAULT && dev->addr != 0 && p->devaddr != dev->addr)
        return usb_hub_broadcast_packet(s, p);
    return usb_generic_handle_packet(dev, p);
}

void usb_hub_handle_reset(USBDevice *) {}

// Plugs dev in, or unplugs the present device when dev is null. Plugging sets the connection but
// not the enable bit, so the device stays unreachable until the guest resets the port.
void usb_hub_attach(USBPort *port1, USBDevice *dev)
{
    USBHubState *s = hub(port1->opaque);
    USBHubPort *port = &s->ports[port1->index];
    if (dev) {
        // An occupied port is emptied first, so the old device gets its detach message before its
        // pointer is overwritten.
        if (port->port.dev)
            usb_attach(port1, nullptr);
        port->wPortStatus |= PORT_STAT_CONNECTION;
        port->wPortChange |= PORT_STAT_C_CONNECTION;
        if (dev->speed == USB_SPEED_LOW)
            port->wPortStatus |= PORT_STAT_LOW_SPEED;
        else
            port->wPortStatus &= ~PORT_STAT_LOW_SPEED;
        port->port.dev = dev;
        usb_send_msg(dev, USB_MSG_ATTACH);
    } else if (port->port.dev) {
        port->wPortStatus &= ~PORT_STAT_CONNECTION;
        port->wPortChange |= PORT_STAT_C_CONNECTION;
        // The enable change is reported only if the port was enabled: unplugging from an enabled
        // port adds change bits 0x0003, from a disabled one just 0x0001.
        if (port->wPortStatus & PORT_STAT_ENABLE) {
            port->wPortStatus &= ~PORT_STAT_ENABLE;
            port->wPortChange |= PORT_STAT_C_ENABLE;
        }
        usb_send_msg(port->port.dev, USB_MSG_DETACH);
        port->port.dev = nullptr;
    }
}

// The hub's ports leave the runtime's lists with it, and the devices
// behind them go too.
void usb_hub_handle_destroy(USBDevice *dev)
{
    USBHubState *s = hub(dev);
    // The USBPort records lie inside the hub's own allocation, so each must be off the lists
    // before the memory is freed.
    for (int i = 0; i < s->nb_ports; i++)
        gorf_unregister_usb_port(&s->ports[i].port);
    gorf_free(s);
}

}  // namespace

USBDevice *usb_hub_init(int nb_ports)
{
    if (nb_ports > MAX_PORTS)
        return nullptr;
    USBHubState *s = static_cast<USBHubState *>(gorf_mallocz(sizeof(USBHubState)));
    if (!s)
        return nullptr;
    s->dev.speed = USB_SPEED_FULL;
    s->dev.opaque = s;
    s->dev.handle_packet = usb_hub_handle_packet;
    s->dev.handle_reset = usb_hub_handle_reset;
    s->dev.handle_control = usb_hub_handle_control;
    s->dev.handle_data = usb_hub_handle_data;
    s->dev.handle_destroy = usb_hub_handle_destroy;
    pstrcpy(s->dev.devname, sizeof s->dev.devname, "GORF USB Hub");
    s->nb_ports = nb_ports;
    for (int i = 0; i < nb_ports; i++) {
        USBHubPort *port = &s->ports[i];
        // Passes the hub as opaque and i as index, the two values usb_hub_attach uses to find the
        // port again. The record was zeroed, so every port starts without a device.
        gorf_register_usb_port(&port->port, s, i, usb_hub_attach);
        port->wPortStatus = PORT_STAT_POWER;
        port->wPortChange = 0;
    }
    return &s->dev;
}
