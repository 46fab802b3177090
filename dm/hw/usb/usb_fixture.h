// Plays a USB host against a device model: whole control transfers through
// the device's packet handler, single packets, and the plugging a port does.
#pragma once

#include "dm/hw/testing/device_harness.h"
#include "dm/usb.h"

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

namespace usb_test {

using bytes = std::vector<uint8_t>;

// A control transfer's outcome: the first negative packet result, or the
// bytes moved, with the data that came in.
struct reply {
    int status;
    bytes data;
};

// Setup, data stage in packets of 8 bytes, status stage, at the device's
// current address.
reply control(USBDevice *dev, int request, int value, int index, int length,
              const bytes &out = {});
// One packet to the device's current address; the result, with `data`
// resized to what came in for an IN.
int packet(USBDevice *dev, int pid, int ep, bytes &data);
// The attach and reset messages a port sends before enumeration.
void plug(USBDevice *dev);
// A device that answers every packet as told and keeps what it was given;
// an asynchronous answer leaves the packet with it and counts cancels.
struct scripted_device {
    scripted_device();
    USBDevice dev{};
    int answer = USB_RET_NAK;
    bytes reply;
    int offers = 0;
    int last_len = -1;
    USBPacket *pending = nullptr;
    int cancels = 0;
};

// A host controller's test: 16 MB of guest RAM, the function's
// configuration space through 0xCF8/0xCFC, and the runtime's port lists
// emptied afterwards.
class controller_test : public harness::device_test {
protected:
    void SetUp() override;
    void TearDown() override;
    void config(int offset, uint32_t value);
    uint32_t read_config(int offset);
    void put32(uint32_t at, uint32_t v);
    uint32_t get32(uint32_t at);
    std::unique_ptr<harness::guest_ram> ram;
    int devfn = 0;
};

// "12 01 00 ..." to bytes.
bytes hex(const std::string &text);

}  // namespace usb_test
