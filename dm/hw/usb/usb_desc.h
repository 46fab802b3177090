// Answers shared by the device models' control requests: a fixed
// descriptor, a string by index from a model's table, and the standard
// device requests every model answers alike.
#pragma once

#include "dm/usb.h"

#include <stddef.h>

// A handle_control result meaning "not a standard request; the model decides".
#define USB_REQ_NOT_STANDARD (-100)

// Copies the descriptor into the data stage; its length.
int usb_desc_copy(uint8_t *data, const uint8_t *desc, size_t len);

// String `index` of a model: 0 the language list (US English), 1..count-1
// from the table; any other index stalls. table[0] is unused.
int usb_desc_string(uint8_t *data, const char *const *table, int count, int index);

struct usb_std_answers {
    uint8_t status;          // GET_STATUS byte 0 besides the remote-wakeup bit
    bool set_interface;      // SET_INTERFACE to the device is accepted
    bool endpoint_halt;      // endpoint CLEAR_FEATURE: stalls only for a halt off 0x81
};

// CLEAR_FEATURE and SET_FEATURE (remote wakeup), SET_ADDRESS,
// SET_CONFIGURATION, SET_INTERFACE, GET_STATUS, GET_CONFIGURATION and
// GET_INTERFACE, with endpoint_halt the endpoint CLEAR_FEATURE;
// USB_REQ_NOT_STANDARD for any other request.
int usb_std_control(USBDevice *dev, const usb_std_answers &answers, int request, int value,
                    int index, uint8_t *data);
