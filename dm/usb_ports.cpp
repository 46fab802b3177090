/*
 * Keeps the registered USB ports on two linked lists, free and used, and moves a port between them
 * as devices come and go. Plugging builds the device from its string first, then takes the head of
 * the free list and attaches the device to it. Unplugging finds the port by the device's address,
 * detaches and destroys the device, and puts the port back. Both lists are linked through the
 * port's single next field, so a port can be on only one of them at a time.
 */
#include "dm/usb_ports.h"

#include <stdlib.h>
#include <string.h>

#include "dm/block/block.h"
#include "dm/neighbour_services.h"
#include "dm/settings.h"

USBPort *free_usb_ports;
USBPort *used_usb_ports;

// The port goes to the front, so the one registered last is used first. port->dev is left
// untouched and must already be valid or null, as unregistering reads it.
void gorf_register_usb_port(USBPort *port, void *opaque, int index, usb_attachfn *attach)
{
    port->opaque = opaque;
    port->index = index;
    port->attach = attach;
    port->next = free_usb_ports;
    free_usb_ports = port;
}

static bool unlink_port(USBPort **list, USBPort *port)
{
    // Walks the links rather than the ports, so removing the head needs no special case.
    for (USBPort **link = list; *link; link = &(*link)->next)
        if (*link == port) {
            *link = port->next;
            return true;
        }
    return false;
}

void gorf_unregister_usb_port(USBPort *port)
{
    if (!unlink_port(&free_usb_ports, port))
        unlink_port(&used_usb_ports, port);
    // Kept in a local because the device is still needed after the port has been detached from it.
    USBDevice *dev = port->dev;
    if (!dev)
        return;
    usb_attach(port, nullptr);
    if (dev->handle_destroy)
        dev->handle_destroy(dev);
}

static bool starts_with(const char *s, const char *prefix, const char **rest)
{
    size_t n = strlen(prefix);
    if (strncmp(s, prefix, n))
        return false;
    *rest = s + n;
    return true;
}

static USBDevice *usb_device_from_string(const char *devname)
{
    const char *p;
    if (starts_with(devname, "host:", &p))
        return usb_host_device_open(p);
    if (!strcmp(devname, "mouse"))
        return usb_mouse_init();
    if (!strcmp(devname, "tablet"))
        return usb_tablet_init();
    if (!strcmp(devname, "keyboard"))
        return usb_keyboard_init();
    if (starts_with(devname, "disk:", &p))
        return usb_msd_init(p, &bdrv_raw);
    if (starts_with(devname, "disk-qcow:", &p))
        return usb_msd_init(p, nullptr);
    if (!strcmp(devname, "wacom-tablet"))
        return usb_wacom_init();
    if (starts_with(devname, "serial:", &p))
        return usb_serial_init(p);
    return nullptr;
}

// The port must be the head of the free list: the list is simply advanced past it.
static void move_to_used(USBPort *port)
{
    free_usb_ports = port->next;
    port->next = used_usb_ports;
    used_usb_ports = port;
}

int usb_device_add(const char *devname)
{
    if (!free_usb_ports)
        return -1;
    // Made before any port is moved, so a string that yields no device leaves both lists as they
    // were.
    USBDevice *dev = usb_device_from_string(devname);
    if (!dev)
        return -1;

    // The last free port takes a hub, so that ports never run out.
    // The port leaves the free list before the hub's own ports join it.
    if (!free_usb_ports->next) {
        USBPort *port = free_usb_ports;
        move_to_used(port);
        USBDevice *hub = usb_hub_init(8);
        if (hub) {
            usb_attach(port, hub);
        } else {
            // Without a hub model the device takes the last port itself.
            used_usb_ports = port->next;
            port->next = free_usb_ports;
            free_usb_ports = port;
        }
    }
    // After a hub was plugged, the head is one of the ports it has just registered, so the device
    // ends up behind the hub.
    USBPort *port = free_usb_ports;
    move_to_used(port);
    usb_attach(port, dev);
    return 0;
}

void do_usb_add(const char *devname)
{
    if (usb_device_add(devname) < 0)
        term_printf("Could not add USB device '%s'\n", devname);
}

// Expects "bus.address", where the bus must be 0. Base 0 in strtol also accepts hexadecimal, so
// "0x0.0x1" means address 1.
static int usb_device_del(const char *devname)
{
    if (!used_usb_ports)
        return -1;
    const char *dot = strchr(devname, '.');
    if (!dot)
        return -1;
    long bus = strtol(devname, nullptr, 0);
    long addr = strtol(dot + 1, nullptr, 0);
    if (bus != 0)
        return -1;

    for (USBPort **link = &used_usb_ports; *link; link = &(*link)->next) {
        USBPort *port = *link;
        if (!port->dev || port->dev->addr != addr)
            continue;
        USBDevice *dev = port->dev;
        *link = port->next;
        // The port is on neither list while the device is detached and destroyed, so a destroy
        // handler that unregisters other ports can change both lists freely.
        usb_attach(port, nullptr);
        if (dev->handle_destroy)
            dev->handle_destroy(dev);
        port->next = free_usb_ports;
        free_usb_ports = port;
        return 0;
    }
    return -1;
}

void do_usb_del(const char *devname)
{
    if (usb_device_del(devname) < 0)
        term_printf("Could not remove USB device '%s'\n", devname);
}

static const char *speed_name(int speed)
{
    switch (speed) {
    case USB_SPEED_LOW: return "1.5";
    case USB_SPEED_FULL: return "12";
    case USB_SPEED_HIGH: return "480";
    default: return "?";
    }
}

void usb_info(void)
{
    if (!usb_enabled) {
        term_printf("USB support not enabled\n");
        return;
    }
    // Lists the most recently used port first. The bus is printed as a fixed 0, the one number
    // usb_device_del accepts.
    for (USBPort *port = used_usb_ports; port; port = port->next) {
        USBDevice *dev = port->dev;
        if (dev)
            term_printf("  Device %d.%d, Speed %s Mb/s, Product %s\n", 0, dev->addr,
                        speed_name(dev->speed), dev->devname);
    }
}
