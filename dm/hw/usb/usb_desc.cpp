/*
 * Fills the data stage of control requests: each function writes its answer to the caller's buffer
 * and returns the byte count, 0 for success without data, or USB_RET_STALL. A device model calls
 * usb_std_control first and handles the request itself when that returns USB_REQ_NOT_STANDARD.
 */
#include "dm/hw/usb/usb_desc.h"

#include <string.h>

int usb_desc_copy(uint8_t *data, const uint8_t *desc, size_t len)
{
    memcpy(data, desc, len);
    return int(len);
}

int usb_desc_string(uint8_t *data, const char *const *table, int count, int index)
{
    if (index == 0) {
        static const uint8_t languages[] = {4, 3, 0x09, 0x04};
        return usb_desc_copy(data, languages, sizeof languages);
    }
    if (index < 0 || index >= count)
        return USB_RET_STALL;
    return set_usb_string(data, table[index]);
}

int usb_std_control(USBDevice *dev, const usb_std_answers &answers, int request, int value,
                    int index, uint8_t *data)
{
    switch (request) {
    case DeviceOutRequest | USB_REQ_CLEAR_FEATURE:
    case DeviceOutRequest | USB_REQ_SET_FEATURE:
        if (value != USB_DEVICE_REMOTE_WAKEUP)
            return USB_RET_STALL;
        // The low byte of the request is the request code, so SET_FEATURE turns the flag on and
        // CLEAR_FEATURE turns it off.
        dev->remote_wakeup = (request & 0xFF) == USB_REQ_SET_FEATURE;
        return 0;
    case DeviceOutRequest | USB_REQ_SET_ADDRESS:
        dev->addr = uint8_t(value);
        return 0;
    case DeviceOutRequest | USB_REQ_SET_CONFIGURATION:
        return 0;
    case DeviceOutRequest | USB_REQ_SET_INTERFACE:
        return answers.set_interface ? 0 : USB_RET_STALL;
    case DeviceRequest | USB_REQ_GET_STATUS:
        // Remote wakeup is bit 1 of the status: a status of 0x01 reads 0x03 while wakeup is on.
        data[0] = uint8_t(answers.status | dev->remote_wakeup << 1);
        data[1] = 0;
        return 2;
    case DeviceRequest | USB_REQ_GET_CONFIGURATION:
        data[0] = 1;
        return 1;
    case DeviceRequest | USB_REQ_GET_INTERFACE:
        data[0] = 0;
        return 1;
    case EndpointOutRequest | USB_REQ_CLEAR_FEATURE:
        if (!answers.endpoint_halt)
            return USB_REQ_NOT_STANDARD;
        return value == 0 && index != 0x81 ? USB_RET_STALL : 0;
    default:
        return USB_REQ_NOT_STANDARD;
    }
}
