// A character channel: a byte stream between a front end in the device model
// (serial and parallel ports, the monitor) and a back end on the host.
#pragma once

#include <stdint.h>

struct GORFBH;

#define CHR_EVENT_BREAK 0
#define CHR_EVENT_FOCUS 1
#define CHR_EVENT_RESET 2

#define CHR_IOCTL_SERIAL_SET_PARAMS 1
#define CHR_IOCTL_SERIAL_SET_BREAK 2
#define CHR_IOCTL_PP_READ_DATA 3
#define CHR_IOCTL_PP_WRITE_DATA 4
#define CHR_IOCTL_PP_READ_CONTROL 5
#define CHR_IOCTL_PP_WRITE_CONTROL 6
#define CHR_IOCTL_PP_READ_STATUS 7
#define CHR_IOCTL_PP_EPP_READ_ADDR 8
#define CHR_IOCTL_PP_EPP_READ 9
#define CHR_IOCTL_PP_EPP_WRITE_ADDR 10
#define CHR_IOCTL_PP_EPP_WRITE 11

// Lies just below -4095, the lowest negated errno value on Linux, so the two cannot be confused.
#define CHR_NOT_SUPPORTED (-4096)

struct GORFSerialSetParams {
    int speed;
    int parity;
    int data_bits;
    int stop_bits;
};

typedef void IOEventHandler(void *opaque, int event);
// Returns how many bytes the front end can take now; 0 holds input back.
typedef int IOCanRWHandler(void *opaque);
typedef void IOReadHandler(void *opaque, const uint8_t *buf, int size);

// The meeting point of the two sides. The back end fills in its hooks and opaque when the channel
// is opened, and the front end's handlers arrive later through gorf_chr_add_handlers, so input
// code must cope with their absence.
struct CharDriverState {
    int (*chr_write)(CharDriverState *s, const uint8_t *buf, int len);
    // Optional; called each time the front end's handlers are replaced.
    void (*chr_update_read_handler)(CharDriverState *s);
    int (*chr_ioctl)(CharDriverState *s, int cmd, void *arg);
    IOEventHandler *chr_event;
    IOCanRWHandler *chr_can_read;
    IOReadHandler *chr_read;
    // Belongs to the front end and is passed to its three handlers; the back end's own data is in
    // opaque.
    void *handler_opaque;
    void (*chr_send_event)(CharDriverState *chr, int event);
    // The UDP back end frees opaque here but leaves this structure to the caller.
    void (*chr_close)(CharDriverState *chr);
    void (*chr_accept_input)(CharDriverState *chr);
    int (*chr_getname)(CharDriverState *chr, ...);
    void *opaque;
    int focus;
    // The reset bottom half, or null when no reset is waiting.
    GORFBH *bh;
};

void gorf_chr_add_handlers(CharDriverState *s, IOCanRWHandler *fd_can_read,
                           IOReadHandler *fd_read, IOEventHandler *fd_event, void *opaque);
int gorf_chr_write(CharDriverState *s, const uint8_t *buf, int len);
int gorf_chr_ioctl(CharDriverState *s, int cmd, void *arg);
int gorf_chr_can_read(CharDriverState *s);
void gorf_chr_read(CharDriverState *s, uint8_t *buf, int len);
void gorf_chr_event(CharDriverState *s, int event);
void gorf_chr_send_event(CharDriverState *s, int event);
void gorf_chr_accept_input(CharDriverState *s);
void gorf_chr_reset(CharDriverState *s);
