#include "dm/hw/usb/usb_fixture.h"

#include <stdlib.h>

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
    if (pid == USB_TOKEN_IN && ret >= 0 && ret <= int(data.size()))
        data.resize(size_t(ret));
    return ret;
}

reply control(USBDevice *dev, int request, int value, int index, int length, const bytes &out)
{
    bytes setup = {uint8_t(request >> 8), uint8_t(request), uint8_t(value), uint8_t(value >> 8),
                   uint8_t(index),        uint8_t(index >> 8), uint8_t(length),
                   uint8_t(length >> 8)};
    int ret = packet(dev, USB_TOKEN_SETUP, 0, setup);
    if (ret < 0)
        return {ret, {}};
    reply r{0, {}};
    if (request & 0x8000) {
        while (int(r.data.size()) < length) {
            bytes chunk(8);
            ret = packet(dev, USB_TOKEN_IN, 0, chunk);
            if (ret < 0)
                return {ret, r.data};
            r.data.insert(r.data.end(), chunk.begin(), chunk.end());
            if (chunk.size() < 8)
                break;
        }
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

void plug(USBDevice *dev)
{
    usb_send_msg(dev, USB_MSG_ATTACH);
    usb_send_msg(dev, USB_MSG_RESET);
}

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
