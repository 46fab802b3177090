// The USB devices and ports the runtime plugs together: a device has an
// address, a speed and a product name; a port attaches one device.
#pragma once

#define USB_SPEED_LOW 0
#define USB_SPEED_FULL 1
#define USB_SPEED_HIGH 2

struct USBDevice {
    int speed;
    int addr;
    char devname[32];
    void (*handle_destroy)(USBDevice *dev);
    void *opaque;
};

struct USBPort;
typedef void usb_attachfn(USBPort *port, USBDevice *dev);

struct USBPort {
    USBDevice *dev;
    usb_attachfn *attach;
    void *opaque;
    int index;
    USBPort *next;
};

struct BlockDriver;

// The device models and the hub; each gives null while its model is not
// built into this device model.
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
