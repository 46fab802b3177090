// Pass-through of the host's USB devices: not supported on this host.
#include "dm/neighbour_services.h"
#include "dm/usb.h"

USBDevice *usb_host_device_open(const char *)
{
    return nullptr;
}

void usb_host_info(void)
{
    term_printf("USB host devices not supported\n");
}
