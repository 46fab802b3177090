// The FTDI single-port USB serial converter: its vendor requests, a
// 384-byte receive ring polled through bulk IN, bulk OUT to a character
// channel.
#include "dm/channel/char_channel.h"
#include "dm/cutils.h"
#include "dm/hw/usb/usb_desc.h"
#include "dm/hw/usb/usb_serial.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

// Emulates an FTDI serial converter between a USB guest and a character channel. Bulk OUT bytes go
// straight to the channel, while bytes from the channel wait in a ring until the guest polls bulk
// IN. Control requests are offered to the standard handler first, then to the descriptor and
// vendor handlers, which store line settings and pass them on by ioctl. One USBSerialState is
// shared by the USB callbacks and the channel callbacks, so the channel is closed before the
// record is freed.
#define DeviceVendorOutRequest ((USB_DIR_OUT | 0x40 | 0x00) << 8)
// The request type sits in the high byte, so the vendor requests start at 0x4000 for OUT and
// 0xC000 for IN, and the FTDI number is or-ed into the low byte.
#define DeviceVendorInRequest ((USB_DIR_IN | 0x40 | 0x00) << 8)

#define FTDI_RESET 0
#define FTDI_SET_MDM_CTRL 1
#define FTDI_SET_FLOW_CTRL 2
#define FTDI_SET_BAUD 3
#define FTDI_SET_DATA 4
#define FTDI_GET_MDM_ST 5
#define FTDI_SET_EVENT_CHR 6
#define FTDI_SET_ERROR_CHR 7
#define FTDI_SET_LATENCY 9
#define FTDI_GET_LATENCY 10

#define FTDI_RESET_SIO 0
#define FTDI_RESET_RX 1

const uint8_t serial_config_descriptor[] = {
    0x09, 0x02, 0x20, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32,
    0x09, 0x04, 0x00, 0x00, 0x02, 0xff, 0xff, 0xff, 0x02,
    0x07, 0x05, 0x81, 0x02, 0x40, 0x00, 0x00,
    0x07, 0x05, 0x02, 0x02, 0x40, 0x00, 0x00,
};

// This works for a USBDevice pointer as well as for the channel's opaque pointer because dev is
// the first member of USBSerialState, and it has to stay there.
USBSerialState *serial(void *opaque)
{
    return static_cast<USBSerialState *>(opaque);
}

// Serves the bus reset, the guest's SIO reset, the channel's reset event and the initial setup. It
// empties the ring and drops the two line bits, but keeps the serial parameters, the latency and
// the error character.
void usb_serial_reset(USBSerialState *s)
{
    s->event_chr = 0x0d;
    s->event_trigger = 0;
    s->recv_ptr = 0;
    s->recv_used = 0;
    s->lines &= ~3;
}

void usb_serial_handle_reset(USBDevice *dev)
{
    usb_serial_reset(serial(dev));
}

// The descriptor is built on each call because the IDs come from the device's options. They go in
// low byte first, so 0x1234 becomes 34 12.
int device_descriptor(const USBSerialState *s, uint8_t *data)
{
    const uint8_t desc[] = {
        0x12, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x08,
        uint8_t(s->vendorid), uint8_t(s->vendorid >> 8),
        uint8_t(s->productid), uint8_t(s->productid >> 8),
        0x00, 0x04, 0x01, 0x02, 0x03, 0x01,
    };
    return usb_desc_copy(data, desc, sizeof desc);
}

int get_descriptor(const USBSerialState *s, int value, uint8_t *data)
{
    // The high byte of value is the descriptor type and the low byte the index: 0x0302 asks for
    // string 2.
    switch (value >> 8) {
    case USB_DT_DEVICE:
        return device_descriptor(s, data);
    case USB_DT_CONFIG:
        return usb_desc_copy(data, serial_config_descriptor, sizeof serial_config_descriptor);
    case USB_DT_STRING: {
        static const char *const strings[] = {nullptr, "GORF 0.9.1", "GORF USB SERIAL", "1"};
        return usb_desc_string(data, strings, 4, value & 0xFF);
    }
    default:
        return USB_RET_STALL;
    }
}

// The whole parameter record goes to the channel each time, so a baud request also resends the
// framing and a framing request the speed.
void set_params(USBSerialState *s)
{
    gorf_chr_ioctl(s->cs, CHR_IOCTL_SERIAL_SET_PARAMS, &s->params);
}

// The rate is 24 MHz over a divisor counted in eighths. Value 0x4138 has divisor 0x138 = 312 and
// table index 1, which gives 4 eighths, so 24000000 / (8 * 312 + 4) = 9600.
void set_baud(USBSerialState *s, int value, int index)
{
    static const int subdivisors8[8] = {0, 4, 2, 1, 3, 5, 6, 7};
    int divisor = value & 0x3FFF;
    // The table index has three bits: bits 14 and 15 of value, with bit 0 of index above them.
    int subdivisor = subdivisors8[((value >> 14) & 3) | ((index & 1) << 2)];
    // Two encodings are special: 1 means 1.5, giving 24000000 / 12 = 2000000, and 0 means 1,
    // giving 3000000. The second also keeps the division below from having a zero divisor.
    if (subdivisor == 0 && divisor == 1)
        subdivisor = 4;
    else if (subdivisor == 0 && divisor == 0)
        divisor = 1;
    s->params.speed = 24000000 / (8 * divisor + subdivisor);
    set_params(s);
}

// Bits 8 to 10 select parity, bits 11 and 12 the stop bits and the low byte the character size:
// 0x1207 is even parity, 2 stop bits, 7 data bits. A stall returns before set_params, so the
// channel is not told.
int set_data(USBSerialState *s, int value)
{
    switch (value & 0x700) {
    case 0x000: s->params.parity = 'N'; break;
    case 0x100: s->params.parity = 'O'; break;
    case 0x200: s->params.parity = 'E'; break;
    default: return USB_RET_STALL;
    }
    switch (value & 0x1800) {
    case 0x0000: s->params.stop_bits = 1; break;
    case 0x1000: s->params.stop_bits = 2; break;
    default: return USB_RET_STALL;
    }
    // The guest's character size goes to the channel with the rest.
    s->params.data_bits = value & 0xFF;
    set_params(s);
    return 0;
}

// Returns the number of bytes put in data, 0 for a request that carries none back, or
// USB_RET_STALL for an unknown one.
int vendor_request(USBSerialState *s, int request, int value, int index, uint8_t *data)
{
    switch (request) {
    case DeviceVendorOutRequest | FTDI_RESET:
        if (value == FTDI_RESET_SIO) {
            usb_serial_reset(s);
        } else if (value == FTDI_RESET_RX) {
            // This purge only empties the ring; the lines and the event character stay as they
            // are. Other reset values are accepted and change nothing.
            s->recv_ptr = 0;
            s->recv_used = 0;
        }
        return 0;
    case DeviceVendorOutRequest | FTDI_SET_MDM_CTRL:
        // Only the two low bits are kept, so 0x0303 stores 3.
        s->lines = uint8_t(value & 3);
        return 0;
    case DeviceVendorOutRequest | FTDI_SET_FLOW_CTRL:
        return 0;
    case DeviceVendorOutRequest | FTDI_SET_BAUD:
        set_baud(s, value, index);
        return 0;
    case DeviceVendorOutRequest | FTDI_SET_DATA:
        return set_data(s, value);
    case DeviceVendorOutRequest | FTDI_SET_EVENT_CHR:
        s->event_chr = uint8_t(value);
        return 0;
    case DeviceVendorOutRequest | FTDI_SET_ERROR_CHR:
        s->error_chr = uint8_t(value);
        return 0;
    case DeviceVendorOutRequest | FTDI_SET_LATENCY:
        s->latency = value;
        return 0;
    case DeviceVendorInRequest | FTDI_GET_MDM_ST:
        data[0] = 0;
        return 1;
    case DeviceVendorInRequest | FTDI_GET_LATENCY:
        data[0] = uint8_t(s->latency);
        return 1;
    default:
        return USB_RET_STALL;
    }
}

int usb_serial_handle_control(USBDevice *dev, int request, int value, int index, int,
                              uint8_t *data)
{
    USBSerialState *s = serial(dev);
    // Only USB_REQ_NOT_STANDARD lets a request reach the cases below; any other result, a stall
    // included, is already the answer.
    int ret = usb_std_control(dev, {0x00, false, false}, request, value, index, data);
    if (ret != USB_REQ_NOT_STANDARD)
        return ret;
    switch (request) {
    case InterfaceOutRequest | USB_REQ_SET_INTERFACE:
    case EndpointOutRequest | USB_REQ_CLEAR_FEATURE:
        return 0;
    case DeviceRequest | USB_REQ_GET_DESCRIPTOR:
        return get_descriptor(s, value, data);
    default:
        return vendor_request(s, request, value, index, data);
    }
}

// Puts two zero status bytes before the data and returns the total. With 100 bytes waiting, a
// 64-byte packet takes 62 and returns 64, and the next takes 38 and returns 40.
int read_ring(USBSerialState *s, USBPacket *p)
{
    // A packet without room beyond the status bytes could carry no data, so it is answered like an
    // empty ring.
    if (p->len <= 2)
        return USB_RET_NAK;
    int n = p->len - 2 < s->recv_used ? p->len - 2 : s->recv_used;
    if (n == 0)
        return USB_RET_NAK;
    p->data[0] = 0;
    p->data[1] = 0;
    // The copy is split where the ring ends. With recv_ptr at 380 and n at 10, 4 bytes come from
    // the end and 6 from the start, and recv_ptr becomes 390 % 384 = 6.
    int first = RECV_BUF - s->recv_ptr < n ? RECV_BUF - s->recv_ptr : n;
    memcpy(p->data + 2, s->recv_buf + s->recv_ptr, size_t(first));
    memcpy(p->data + 2 + first, s->recv_buf, size_t(n - first));
    s->recv_used = uint16_t(s->recv_used - n);
    s->recv_ptr = uint16_t((s->recv_ptr + n) % RECV_BUF);
    return n + 2;
}

int usb_serial_handle_data(USBDevice *dev, USBPacket *p)
{
    USBSerialState *s = serial(dev);
    if (p->pid == USB_TOKEN_OUT && p->devep == 2) {
        gorf_chr_write(s->cs, p->data, p->len);
        return 0;
    }
    if (p->pid == USB_TOKEN_IN && p->devep == 1)
        return read_ring(s, p);
    return USB_RET_STALL;
}

void usb_serial_handle_destroy(USBDevice *dev)
{
    USBSerialState *s = serial(dev);
    // The channel holds this record as its callback argument, so it is closed while the record
    // still exists.
    gorf_chr_close(s->cs);
    gorf_free(s);
}

// Tells the channel how many bytes the ring can still take, from 384 when empty down to 0 when
// full.
int usb_serial_can_read(void *opaque)
{
    return RECV_BUF - serial(opaque)->recv_used;
}

void usb_serial_read(void *opaque, const uint8_t *buf, int size)
{
    USBSerialState *s = serial(opaque);
    // The start is fixed before the loop because recv_used grows with each byte; working it out
    // again inside would count i twice. Bytes beyond a full ring are dropped.
    int start = (s->recv_ptr + s->recv_used) % RECV_BUF;
    for (int i = 0; i < size && s->recv_used < RECV_BUF; i++) {
        s->recv_buf[(start + i) % RECV_BUF] = buf[i];
        s->recv_used++;
    }
}

void usb_serial_event(void *opaque, int event)
{
    if (event == CHR_EVENT_RESET)
        usb_serial_reset(serial(opaque));
}

// An option's hexadecimal number: its low 16 bits, or false after saying
// what was wrong.
bool parse_id(const char **p, const char *message, uint16_t *id)
{
    char *end;
    long value = strtol(*p, &end, 16);
    // The number must be followed by the end, a comma or a colon, so "12g" is refused although
    // strtol reads 12 from it. The message is a printf format and needs exactly one %s.
    if (end == *p || (*end && *end != ',' && *end != ':')) {
        printf(message, *p);
        return false;
    }
    *id = uint16_t(value);
    *p = end;
    return true;
}

bool starts(const char *p, const char *prefix, const char **rest)
{
    size_t n = strlen(prefix);
    if (strncmp(p, prefix, n))
        return false;
    *rest = p + n;
    return true;
}

// The options before the ':'; the channel description after it, or null.
const char *parse_params(const char *p, uint16_t *vendorid, uint16_t *productid)
{
    while (*p && *p != ':') {
        const char *rest;
        if (starts(p, "vendorid=", &rest)) {
            if (!parse_id(&rest, "bogus vendor ID %s\n", vendorid))
                return nullptr;
        } else if (starts(p, "productid=", &rest)) {
            if (!parse_id(&rest, "bogus product ID %s\n", productid))
                return nullptr;
        } else {
            printf("unrecognized serial USB option %s\n", p);
            return nullptr;
        }
        p = rest;
        // Any run of commas is skipped, so "productid=abcd,,:null" is accepted.
        while (*p == ',')
            p++;
    }
    if (!*p) {
        printf("character device specification needed\n");
        return nullptr;
    }
    // The result points into the caller's string and is not a copy.
    return p + 1;
}

}  // namespace

USBDevice *usb_serial_init(const char *params)
{
    // These IDs stand unless an option replaces them.
    uint16_t vendorid = 0x0403, productid = 0x6001;
    const char *channel = parse_params(params, &vendorid, &productid);
    if (!channel)
        return nullptr;
    USBSerialState *s = static_cast<USBSerialState *>(gorf_mallocz(sizeof(USBSerialState)));
    if (!s)
        return nullptr;
    s->cs = gorf_chr_open(channel);
    if (!s->cs) {
        gorf_free(s);
        return nullptr;
    }
    // From here the channel can call back with s, so the record must not be freed before the
    // channel is closed.
    gorf_chr_add_handlers(s->cs, usb_serial_can_read, usb_serial_read, usb_serial_event, s);
    s->dev.speed = USB_SPEED_FULL;
    s->dev.handle_packet = usb_generic_handle_packet;
    s->dev.handle_reset = usb_serial_handle_reset;
    s->dev.handle_control = usb_serial_handle_control;
    s->dev.handle_data = usb_serial_handle_data;
    s->dev.handle_destroy = usb_serial_handle_destroy;
    s->vendorid = vendorid;
    s->productid = productid;
    // The name is cut to the record's 32 characters.
    char name[64];
    // At most 16 characters of the channel are used, so the text has no more than 33 characters
    // and fits in name.
    snprintf(name, sizeof name, "GORF USB Serial(%.16s)", channel);
    pstrcpy(s->dev.devname, sizeof s->dev.devname, name);
    usb_serial_reset(s);
    // The caller gets the address of the first member, which the callbacks turn back into the
    // whole record.
    return &s->dev;
}
