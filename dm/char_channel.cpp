/*
 * Passes calls between a front end and a back end through the function pointers in
 * CharDriverState. Calls towards the back end hand its hooks the state itself, while calls towards
 * the front end hand its handlers handler_opaque. A reset does not reach the front end directly:
 * it is scheduled as a bottom half, which then raises CHR_EVENT_RESET.
 */
#include "dm/char_channel.h"

#include "dm/event_loop.h"

void gorf_chr_add_handlers(CharDriverState *s, IOCanRWHandler *fd_can_read,
                           IOReadHandler *fd_read, IOEventHandler *fd_event, void *opaque)
{
    s->chr_can_read = fd_can_read;
    s->chr_read = fd_read;
    s->chr_event = fd_event;
    s->handler_opaque = opaque;
    // Runs after the handlers are stored, because a back end may start polling for input here and
    // ask chr_can_read.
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
    // Without a handler the room is 0, which keeps a back end that asks first from calling a null
    // chr_read.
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
    gorf_bh_delete(s->bh);
    s->bh = nullptr;
}

}  // namespace

void gorf_chr_reset(CharDriverState *s)
{
    // A bottom half still waiting is reused; chr_reset_bh clears the pointer, so a later reset
    // makes a new one.
    if (!s->bh) {
        s->bh = gorf_bh_new(chr_reset_bh, s);
        if (!s->bh)
            return;
    }
    gorf_bh_schedule(s->bh);
}
