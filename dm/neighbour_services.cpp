// Services that the runtime and its devices call in subsystems built
// elsewhere (the block layer's asynchronous-I/O poll, the DMA engine, the
// monitor). Weak, so that the subsystem's own definition
// takes their place when it is linked in; until then there is nothing to
// poll and monitor output goes to standard output.
#include "dm/block/block.h"
#include "dm/audio_capture.h"
#include "dm/event_loop.h"
#include "dm/usb.h"
#include "dm/neighbour_services.h"

#include <stdarg.h>
#include <stdio.h>

__attribute__((weak)) void gorf_aio_poll(void) {}
__attribute__((weak)) void DMA_run(void) {}
__attribute__((weak)) void gorf_aio_flush(void) {}
__attribute__((weak)) void bdrv_iterate(void (*)(void *, const char *), void *) {}

__attribute__((weak)) void term_printf(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    vprintf(fmt, args);
    va_end(args);
}

__attribute__((weak)) void term_flush(void)
{
    fflush(stdout);
}

__attribute__((weak)) void monitor_init(CharDriverState *, int) {}
__attribute__((weak)) void do_commit(const char *) {}
// The USB device models and the audio capture: none is built yet, so none
// gives a device or a capture.
__attribute__((weak)) USBDevice *usb_mouse_init(void) { return nullptr; }
__attribute__((weak)) USBDevice *usb_tablet_init(void) { return nullptr; }
__attribute__((weak)) USBDevice *usb_keyboard_init(void) { return nullptr; }
__attribute__((weak)) USBDevice *usb_wacom_init(void) { return nullptr; }
__attribute__((weak)) USBDevice *usb_msd_init(const char *, BlockDriver *) { return nullptr; }
__attribute__((weak)) USBDevice *usb_serial_init(const char *) { return nullptr; }
__attribute__((weak)) USBDevice *usb_host_device_open(const char *) { return nullptr; }
__attribute__((weak)) USBDevice *usb_hub_init(int) { return nullptr; }
__attribute__((weak)) void usb_attach(USBPort *port, USBDevice *dev)
{
    port->dev = dev;
    if (port->attach)
        port->attach(port, dev);
}
__attribute__((weak)) void usb_host_info(void)
{
    term_printf("USB host devices not supported\n");
}
__attribute__((weak)) int wav_start_capture(CaptureState *, const char *, int, int, int)
{
    return -1;
}

__attribute__((weak)) CharDriverState *text_console_init(DisplayState *, const char *)
{
    return nullptr;
}

// Shared by every listing, with or without the monitor linked in.
void term_print_filename(const char *filename)
{
    for (const char *p = filename; *p; ++p) {
        switch (*p) {
        case ' ':
        case '"':
        case '\\':
            term_printf("\\%c", *p);
            break;
        case '\t':
            term_printf("\\t");
            break;
        case '\r':
            term_printf("\\r");
            break;
        case '\n':
            term_printf("\\n");
            break;
        default:
            term_printf("%c", *p);
            break;
        }
    }
}

// The PC board set-up; the board subsystem supplies the real one, and
// runtime tests that build no board get none.
#include "dm/machine.h"
__attribute__((weak)) int pc_init_pci(uint64_t, int, const char *, DisplayState *, const char *,
                                      const char *, const char *, const char *, const char *)
{
    return 0;
}
