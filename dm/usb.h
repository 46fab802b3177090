// The USB records every controller and device model shares: the device at
// the head of each model's record, the packet a controller hands a device
// for one transaction, and the port that joins them.
#pragma once

#include <stdint.h>

#define USB_SPEED_LOW 0
#define USB_SPEED_FULL 1
#define USB_SPEED_HIGH 2

#define USB_STATE_NOTATTACHED 0
#define USB_STATE_ATTACHED 1
#define USB_STATE_POWERED 2
#define USB_STATE_DEFAULT 3
#define USB_STATE_ADDRESS 4
#define USB_STATE_CONFIGURED 5
#define USB_STATE_SUSPENDED 6

#define USB_TOKEN_SETUP 0x2d
#define USB_TOKEN_IN 0x69
#define USB_TOKEN_OUT 0xe1

#define USB_MSG_ATTACH 0x100
#define USB_MSG_DETACH 0x101
#define USB_MSG_RESET 0x102

// Packet results besides a byte count.
#define USB_RET_NODEV (-1)
#define USB_RET_NAK (-2)
#define USB_RET_STALL (-3)
#define USB_RET_BABBLE (-4)
#define USB_RET_ASYNC (-5)

#define SETUP_STATE_IDLE 0
#define SETUP_STATE_DATA 1
#define SETUP_STATE_ACK 2

#define USB_DIR_IN 0x80
#define USB_DIR_OUT 0

// Control requests as handle_control sees them: (bmRequestType << 8) | bRequest.
#define DeviceRequest ((USB_DIR_IN | 0x00 | 0x00) << 8)
#define DeviceOutRequest ((USB_DIR_OUT | 0x00 | 0x00) << 8)
#define InterfaceRequest ((USB_DIR_IN | 0x00 | 0x01) << 8)
#define InterfaceOutRequest ((USB_DIR_OUT | 0x00 | 0x01) << 8)
#define EndpointOutRequest ((USB_DIR_OUT | 0x00 | 0x02) << 8)
#define ClassInterfaceRequest ((USB_DIR_IN | 0x20 | 0x01) << 8)
#define ClassInterfaceOutRequest ((USB_DIR_OUT | 0x20 | 0x01) << 8)

#define USB_REQ_GET_STATUS 0x00
#define USB_REQ_CLEAR_FEATURE 0x01
#define USB_REQ_SET_FEATURE 0x03
#define USB_REQ_SET_ADDRESS 0x05
#define USB_REQ_GET_DESCRIPTOR 0x06
#define USB_REQ_GET_CONFIGURATION 0x08
#define USB_REQ_SET_CONFIGURATION 0x09
#define USB_REQ_GET_INTERFACE 0x0A
#define USB_REQ_SET_INTERFACE 0x0B

#define USB_DEVICE_REMOTE_WAKEUP 1

#define USB_DT_DEVICE 0x01
#define USB_DT_CONFIG 0x02
#define USB_DT_STRING 0x03

struct USBDevice;
struct USBPacket;
struct USBPort;

typedef void USBCallback(USBPacket *packet, void *opaque);
typedef void usb_attachfn(USBPort *port, USBDevice *dev);

struct USBDevice {
    void *opaque;
    int (*handle_packet)(USBDevice *dev, USBPacket *p);
    void (*handle_destroy)(USBDevice *dev);
    int speed;
    void (*handle_reset)(USBDevice *dev);
    int (*handle_control)(USBDevice *dev, int request, int value, int index, int length,
                          uint8_t *data);
    int (*handle_data)(USBDevice *dev, USBPacket *p);
    uint8_t addr;
    char devname[32];
    int state;
    uint8_t setup_buf[8];
    uint8_t data_buf[1024];
    int remote_wakeup;
    int setup_state;
    int setup_len;
    int setup_index;
};

struct USBPacket {
    int pid;
    uint8_t devaddr;
    uint8_t devep;
    uint8_t *data;
    int len;
    USBCallback *complete_cb;
    void *complete_opaque;
    USBCallback *cancel_cb;
    void *cancel_opaque;
};

struct USBPort {
    USBDevice *dev;
    usb_attachfn *attach;
    void *opaque;
    int index;
    USBPort *next;
};

struct BlockDriver;

// The device models and the hub; null when the model cannot be made.
USBDevice *usb_mouse_init(void);
USBDevice *usb_tablet_init(void);
USBDevice *usb_keyboard_init(void);
USBDevice *usb_wacom_init(void);
USBDevice *usb_msd_init(const char *filename, BlockDriver *drv);
USBDevice *usb_serial_init(const char *params);
USBDevice *usb_host_device_open(const char *devname);
USBDevice *usb_hub_init(int nb_ports);
// Attaches the device through the port's operation; null detaches.
void usb_attach(USBPort *port, USBDevice *dev);
void usb_host_info(void);

// The default control pipe on top of a device's handle_control and
// handle_data; every model's handle_packet but the hub's.
int usb_generic_handle_packet(USBDevice *s, USBPacket *p);
// Hands the device an attach, detach or reset message.
void usb_send_msg(USBDevice *dev, int msg);
// A string descriptor for an ASCII text; its length.
int set_usb_string(uint8_t *buf, const char *str);
