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

#define CHR_NOT_SUPPORTED (-4096)

struct GORFSerialSetParams {
    int speed;
    int parity;
    int data_bits;
    int stop_bits;
};

typedef void IOEventHandler(void *opaque, int event);
typedef int IOCanRWHandler(void *opaque);
typedef void IOReadHandler(void *opaque, const uint8_t *buf, int size);

struct CharDriverState {
    int (*chr_write)(CharDriverState *s, const uint8_t *buf, int len);
    void (*chr_update_read_handler)(CharDriverState *s);
    int (*chr_ioctl)(CharDriverState *s, int cmd, void *arg);
    IOEventHandler *chr_event;
    IOCanRWHandler *chr_can_read;
    IOReadHandler *chr_read;
    void *handler_opaque;
    void (*chr_send_event)(CharDriverState *chr, int event);
    void (*chr_close)(CharDriverState *chr);
    void (*chr_accept_input)(CharDriverState *chr);
    int (*chr_getname)(CharDriverState *chr, ...);
    void *opaque;
    int focus;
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
void gorf_chr_printf(CharDriverState *s, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void gorf_chr_close(CharDriverState *s);

// A channel from a device string ("vc", "null", "stdio", "tcp:", "telnet:",
// "udp:", "mon:", "COM...", "pipe:", "con:", "file:"); null for anything
// else.
CharDriverState *gorf_chr_open(const char *filename);

// The back ends gorf_chr_open picks from.
CharDriverState *gorf_chr_open_null(void);
CharDriverState *gorf_chr_open_tcp(const char *host_str, int is_telnet);
CharDriverState *gorf_chr_open_udp(const char *def);
CharDriverState *gorf_chr_open_mux(CharDriverState *drv);
CharDriverState *gorf_chr_open_win(const char *filename);
CharDriverState *gorf_chr_open_win_pipe(const char *filename);
CharDriverState *gorf_chr_open_win_con(const char *filename);
// Standard input and output, the terminal made raw while the process runs.
CharDriverState *gorf_chr_open_stdio(void);
CharDriverState *gorf_chr_open_win_file_out(const char *file_out);
CharDriverState *gorf_chr_open_win_file(int fd_out);

// A record for a back end: zeroed, or null when out of memory.
CharDriverState *gorf_chr_alloc(void *opaque);

// Multiplexer escape character (-echr) and console timestamps.
extern int term_escape_char;
extern int term_timestamps;
extern int64_t term_timestamps_start;
