// The FTDI serial converter's record: the receive ring the channel fills
// and the guest's line settings.
#pragma once

#include "dm/channel/char_channel.h"
#include "dm/usb.h"

#define RECV_BUF 384

struct USBSerialState {
    USBDevice dev;
    uint16_t vendorid;
    uint16_t productid;
    uint8_t recv_buf[RECV_BUF];
    uint16_t recv_ptr;
    uint16_t recv_used;
    uint8_t event_chr;
    uint8_t error_chr;
    uint8_t event_trigger;
    uint8_t lines;
    GORFSerialSetParams params;
    int latency;
    CharDriverState *cs;
};
