/*
 * Connects a character device's front end with its host back end through the function pointers in
 * CharDriverState. Output and control requests go down through the hooks the back end filled in;
 * input and events come up through the handlers the front end registered, each called with
 * handler_opaque. gorf_chr_open chooses the back end by the prefix of the device string. Every
 * back end needs chr_write, which is called unchecked.
 */
#include "dm/channel/char_channel.h"

#include "dm/cutils.h"
#include "dm/display_state.h"
#include "dm/neighbour_services.h"
#include "dm/event_loop.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

void gorf_chr_add_handlers(CharDriverState *s, IOCanRWHandler *fd_can_read,
                           IOReadHandler *fd_read, IOEventHandler *fd_event, void *opaque)
{
    s->chr_can_read = fd_can_read;
    s->chr_read = fd_read;
    s->chr_event = fd_event;
    s->handler_opaque = opaque;
    // Told last, so the back end already finds the new handlers in place.
    if (s->chr_update_read_handler)
        s->chr_update_read_handler(s);
}

int gorf_chr_write(CharDriverState *s, const uint8_t *buf, int len)
{
    return s->chr_write(s, buf, len);
}

int gorf_chr_ioctl(CharDriverState *s, int cmd, void *arg)
{
    if (!s->chr_ioctl)
        return CHR_NOT_SUPPORTED;
    return s->chr_ioctl(s, cmd, arg);
}

int gorf_chr_can_read(CharDriverState *s)
{
    // Zero when no front end is attached. Ask this before gorf_chr_read, which calls chr_read
    // without a null check.
    return s->chr_can_read ? s->chr_can_read(s->handler_opaque) : 0;
}

void gorf_chr_read(CharDriverState *s, uint8_t *buf, int len)
{
    s->chr_read(s->handler_opaque, buf, len);
}

void gorf_chr_event(CharDriverState *s, int event)
{
    if (s->chr_event)
        s->chr_event(s->handler_opaque, event);
}

void gorf_chr_send_event(CharDriverState *s, int event)
{
    if (s->chr_send_event)
        s->chr_send_event(s, event);
}

void gorf_chr_accept_input(CharDriverState *s)
{
    if (s->chr_accept_input)
        s->chr_accept_input(s);
}

namespace {

void chr_reset_bh(void *opaque)
{
    CharDriverState *s = static_cast<CharDriverState *>(opaque);
    gorf_chr_event(s, CHR_EVENT_RESET);
    // The poll loop has unlinked the record and does not touch it after the callback, so it can be
    // freed here. Clearing bh makes the next reset allocate a new one.
    gorf_bh_delete(s->bh);
    s->bh = nullptr;
}

}  // namespace

void gorf_chr_reset(CharDriverState *s)
{
    if (!s->bh) {
        s->bh = gorf_bh_new(chr_reset_bh, s);
        if (!s->bh)
            return;
    }
    // Delivery waits for the next poll, so a front end attached in the meantime still gets the
    // event. Several resets before that poll become one.
    gorf_bh_schedule(s->bh);
}

void gorf_chr_printf(CharDriverState *s, const char *fmt, ...)
{
    char buf[4096];
    va_list args;
    va_start(args, fmt);
    // Text over 4095 bytes is cut to leave room for the terminator.
    vsnprintf(buf, sizeof buf, fmt, args);
    va_end(args);
    gorf_chr_write(s, reinterpret_cast<const uint8_t *>(buf), int(strlen(buf)));
}

void gorf_chr_close(CharDriverState *s)
{
    if (s->chr_close)
        s->chr_close(s);
    // A reset still pending would otherwise run its callback on the freed channel.
    if (s->bh)
        gorf_bh_delete(s->bh);
    gorf_free(s);
}

CharDriverState *gorf_chr_alloc(void *opaque)
{
    CharDriverState *s = static_cast<CharDriverState *>(gorf_mallocz(sizeof *s));
    if (s)
        s->opaque = opaque;
    return s;
}

namespace {

int null_chr_write(CharDriverState *, const uint8_t *, int len)
{
    return len;
}

}  // namespace

CharDriverState *gorf_chr_open_null(void)
{
    CharDriverState *s = gorf_chr_alloc(nullptr);
    if (s)
        s->chr_write = null_chr_write;
    return s;
}

CharDriverState *gorf_chr_open(const char *filename)
{
    const char *p;
    if (!strcmp(filename, "vc"))
        return text_console_init(&display_state, nullptr);
    if (strstart(filename, "vc:", &p))
        return text_console_init(&display_state, p);
    if (!strcmp(filename, "null"))
        return gorf_chr_open_null();
    if (!strcmp(filename, "stdio"))
        return gorf_chr_open_stdio();
    if (strstart(filename, "tcp:", &p))
        return gorf_chr_open_tcp(p, 0);
    if (strstart(filename, "telnet:", &p))
        return gorf_chr_open_tcp(p, 1);
    if (strstart(filename, "udp:", &p))
        return gorf_chr_open_udp(p);
    // The rest of the string is a device string itself: "mon:stdio" opens "stdio" and puts the
    // multiplexer on top of it.
    if (strstart(filename, "mon:", &p)) {
        CharDriverState *drv = gorf_chr_open(p);
        if (!drv) {
            printf("Unable to open driver: %s\n", p);
            return nullptr;
        }
        return gorf_chr_open_mux(drv);
    }
    // This back end gets the whole string, prefix included, as "con:" does below.
    if (strstart(filename, "COM", nullptr))
        return gorf_chr_open_win(filename);
    if (strstart(filename, "pipe:", &p))
        return gorf_chr_open_win_pipe(p);
    if (strstart(filename, "con:", nullptr))
        return gorf_chr_open_win_con(filename);
    if (strstart(filename, "file:", &p))
        return gorf_chr_open_win_file_out(p);
    return nullptr;
}
