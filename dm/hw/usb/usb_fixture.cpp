/*
 * Drives a device model the way a USB host would, and supplies the scripted device and guest
 * memory that controller tests need. A control transfer is built from single packets, each sent to
 * the address the device holds at that moment. The scripted device goes the other way: it records
 * what a controller offers it and gives a preset answer.
 */
#include "dm/hw/usb/usb_fixture.h"

#include "dm/usb_ports.h"

#include <stdlib.h>
#include <string.h>

namespace usb_test {

int packet(USBDevice *dev, int pid, int ep, bytes &data)
{
    USBPacket p{};
    p.pid = pid;
    p.devaddr = dev->addr;
    p.devep = uint8_t(ep);
    p.data = data.data();
    p.len = int(data.size());
    int ret = dev->handle_packet(dev, &p);
    // A result larger than the buffer leaves the data at its old size, so the caller can still see
    // the oversized count in the return value.
    if (pid == USB_TOKEN_IN && ret >= 0 && ret <= int(data.size()))
        data.resize(size_t(ret));
    return ret;
}

reply control(USBDevice *dev, int request, int value, int index, int length, const bytes &out)
{
    // The request type is the high byte of `request` and the code the low one, so 0x8006 goes out
    // as 80 06. The 16-bit fields follow low byte first.
    bytes setup = {uint8_t(request >> 8), uint8_t(request), uint8_t(value), uint8_t(value >> 8),
                   uint8_t(index),        uint8_t(index >> 8), uint8_t(length),
                   uint8_t(length >> 8)};
    int ret = packet(dev, USB_TOKEN_SETUP, 0, setup);
    if (ret < 0)
        return {ret, {}};
    reply r{0, {}};
    if (request & 0x8000) {
        // Asks for 8 bytes at a time until `length` is reached or a short packet ends the data: 18
        // bytes arrive as 8, 8 and 2.
        while (int(r.data.size()) < length) {
            bytes chunk(8);
            ret = packet(dev, USB_TOKEN_IN, 0, chunk);
            if (ret < 0)
                return {ret, r.data};
            r.data.insert(r.data.end(), chunk.begin(), chunk.end());
            if (chunk.size() < 8)
                break;
        }
        // The status stage is an empty packet in the direction opposite to the data.
        bytes none;
        ret = packet(dev, USB_TOKEN_OUT, 0, none);
        r.status = ret < 0 ? ret : int(r.data.size());
        return r;
    }
    for (size_t at = 0; at < out.size(); at += 8) {
        bytes chunk(out.begin() + long(at), out.begin() + long(at + 8 < out.size() ? at + 8 : out.size()));
        ret = packet(dev, USB_TOKEN_OUT, 0, chunk);
        if (ret < 0)
            return {ret, {}};
    }
    bytes none;
    ret = packet(dev, USB_TOKEN_IN, 0, none);
    r.status = ret < 0 ? ret : 0;
    return r;
}

namespace {

int scripted_packet(USBDevice *dev, USBPacket *p)
{
    // The cast holds because `dev` is the first member of scripted_device.
    scripted_device *d = reinterpret_cast<scripted_device *>(dev);
    // Attach, reset and other messages are not data offers, so they leave the counters alone.
    if (p->pid >= USB_MSG_ATTACH)
        return 0;
    d->offers++;
    d->last_len = p->len;
    // Like every device, it writes no more than the packet holds, even when
    // its answer is longer.
    size_t n = d->reply.size() < size_t(p->len) ? d->reply.size() : size_t(p->len);
    memcpy(p->data, d->reply.data(), n);
    if (d->answer == USB_RET_ASYNC) {
        d->pending = p;
        p->cancel_cb = [](USBPacket *, void *opaque) {
            static_cast<scripted_device *>(opaque)->cancels++;
        };
        p->cancel_opaque = d;
    }
    return d->answer;
}

}  // namespace

scripted_device::scripted_device()
{
    dev.handle_packet = scripted_packet;
    dev.speed = USB_SPEED_FULL;
}

void controller_test::SetUp()
{
    device_test::SetUp();
    // The port lists outlive a single test, so they are emptied on both sides of it.
    free_usb_ports = used_usb_ports = nullptr;
    ram = std::make_unique<harness::guest_ram>(16 << 20);
}

void controller_test::TearDown()
{
    free_usb_ports = used_usb_ports = nullptr;
    ram.reset();
    device_test::TearDown();
}

void controller_test::config(int offset, uint32_t value)
{
    harness::out(0xCF8, 0x80000000u | uint32_t(devfn) << 8 | uint32_t(offset), 4);
    harness::out(0xCFC, value, 4);
}

uint32_t controller_test::read_config(int offset)
{
    harness::out(0xCF8, 0x80000000u | uint32_t(devfn) << 8 | uint32_t(offset), 4);
    return harness::in(0xCFC, 4);
}

void controller_test::put32(uint32_t at, uint32_t v)
{
    memcpy(ram->at(at), &v, 4);
}

uint32_t controller_test::get32(uint32_t at)
{
    uint32_t v;
    memcpy(&v, ram->at(at), 4);
    return v;
}

void plug(USBDevice *dev)
{
    usb_send_msg(dev, USB_MSG_ATTACH);
    usb_send_msg(dev, USB_MSG_RESET);
}

// strtoul skips the blanks between numbers and leaves `end` at `p` when no digits remain, which
// ends the loop.
bytes hex(const std::string &text)
{
    bytes b;
    const char *p = text.c_str();
    char *end;
    for (;;) {
        unsigned long v = strtoul(p, &end, 16);
        if (end == p)
            return b;
        b.push_back(uint8_t(v));
        p = end;
    }
}

}  // namespace usb_test
