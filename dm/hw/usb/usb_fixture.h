// Plays a USB host against a device model: whole control transfers through
// the device's packet handler, single packets, and the plugging a port does.
#pragma once

#include "dm/usb.h"

#include <stdint.h>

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
// "12 01 00 ..." to bytes.
bytes hex(const std::string &text);

}  // namespace usb_test
