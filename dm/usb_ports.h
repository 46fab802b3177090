// The registry of free and used USB ports and hot-plug of devices into it:
// start-up (-usbdevice) and the monitor ("usb_add", "usb_del") plug here.
#pragma once

#include "dm/usb.h"

extern USBPort *free_usb_ports;
extern USBPort *used_usb_ports;

void gorf_register_usb_port(USBPort *port, void *opaque, int index, usb_attachfn *attach);
// 0 when a device from the string is plugged, else -1.
int usb_device_add(const char *devname);
// Takes a port that goes away (a hub's) off the lists; a device on it is
// detached and destroyed.
void gorf_unregister_usb_port(USBPort *port);
void do_usb_add(const char *devname);
void do_usb_del(const char *devname);
void usb_info(void);
