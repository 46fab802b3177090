// The "mon:" multiplexer: up to four front ends (the monitor first) share
// one inner channel; the escape character switches between them and runs
// a few commands of its own.
#include "dm/channel/char_channel.h"
#include "dm/cutils.h"
#include "dm/neighbour_services.h"
#include "dm/timers.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Shares one inner channel between several front ends. Each input byte from the inner channel goes
// through the escape scanner; what is data goes straight to the front end in focus or, while that
// one is not ready, into a small ring that is drained later. Output goes to the inner channel
// whatever the focus, with an optional time stamp after each newline. Front ends join when their
// handlers are stored on the mux channel, and the first to join also hooks the mux onto the inner
// channel.
__attribute__((weak)) int term_escape_char = 0x01;  // Ctrl-A
__attribute__((weak)) int nographic;
int term_timestamps;
int64_t term_timestamps_start = -1;

namespace {

constexpr int MAX_MUX = 4;
constexpr unsigned MUX_BUFFER_SIZE = 32;  // a power of two: indexes are masked
constexpr unsigned MUX_BUFFER_MASK = MUX_BUFFER_SIZE - 1;

// The four arrays run in parallel: one index is one front end, and slots below mux_cnt are in use.
// The ring is common to all front ends, so a waiting byte goes to whichever has the focus when it
// is drained. It is full when prod - cons is 32, so no slot is kept empty; position 33 lands in
// slot 33 & 31 = 1.
struct MuxDriver {
    IOCanRWHandler *chr_can_read[MAX_MUX];
    IOReadHandler *chr_read[MAX_MUX];
    IOEventHandler *chr_event[MAX_MUX];
    void *ext_opaque[MAX_MUX];
    CharDriverState *drv;
    uint8_t buffer[MUX_BUFFER_SIZE];
    unsigned prod;  // free-running: the difference is the fill, even across a wrap
    unsigned cons;
    int mux_cnt;
    int term_got_escape;
    int max_size;
};

const char *const mux_help[] = {
    "% h    print this help\n\r",
    "% x    exit emulator\n\r",
    "% s    save disk data back to file (if -snapshot)\n\r",
    "% t    toggle console timestamps\n\r% b    send break (magic sysrq)\n\r",
    "% c    switch between console and monitor\n\r",
    "% %  sends %\n\r",
};

void write_text(CharDriverState *chr, const char *text)
{
    gorf_chr_write(chr, reinterpret_cast<const uint8_t *>(text), int(strlen(text)));
}

// Without time stamps the buffer passes through whole. With them it goes out byte by byte, so that
// a stamp can follow each newline, and the result counts the caller's bytes without the stamps.
int mux_chr_write(CharDriverState *chr, const uint8_t *buf, int len)
{
    MuxDriver *d = static_cast<MuxDriver *>(chr->opaque);
    if (!term_timestamps)
        return d->drv->chr_write(d->drv, buf, len);
    int written = 0;
    for (int i = 0; i < len; ++i) {
        written += d->drv->chr_write(d->drv, buf + i, 1);
        if (buf[i] != '\n')
            continue;
        int64_t now = gorf_get_clock(rt_clock);
        // The first newline after stamps are turned on sets the zero point, so its stamp reads
        // 00:00:00.000.
        if (term_timestamps_start == -1)
            term_timestamps_start = now;
        int64_t ms = now - term_timestamps_start;
        // The difference is taken as milliseconds: 3725042 gives 3725 seconds, printed as
        // 01:02:05.042.
        int64_t secs = ms / 1000;
        char stamp[64];
        snprintf(stamp, sizeof stamp, "[%02d:%02d:%02d.%03d] ", int(secs / 3600),
                 int(secs / 60 % 60), int(secs % 60), int(ms % 1000));
        d->drv->chr_write(d->drv, reinterpret_cast<const uint8_t *>(stamp), int(strlen(stamp)));
    }
    return written;
}

void mux_print_help(CharDriverState *chr)
{
    char cbuf[64] = "\n\r";
    char ebuf[16];
    if (term_escape_char > 0 && term_escape_char < 26) {
        // Control codes count from 1 for Ctrl-A, so 1 - 1 + 'a' prints as C-a.
        snprintf(ebuf, sizeof ebuf, "C-%c", term_escape_char - 1 + 'a');
    } else {
        snprintf(cbuf, sizeof cbuf, "\n\rEscape-Char set to Ascii: 0x%02x\n\r\n\r",
                 term_escape_char);
        pstrcpy(ebuf, sizeof ebuf, "Escape-Char");
    }
    write_text(chr, cbuf);
    for (const char *line : mux_help) {
        // Each % in the help text stands for the escape key's name, so "% h" prints as "C-a h"
        // with the default key.
        for (const char *p = line; *p; ++p) {
            if (*p == '%')
                write_text(chr, ebuf);
            else
                gorf_chr_write(chr, reinterpret_cast<const uint8_t *>(p), 1);
        }
    }
}

// 1 when the byte was an escape command (consumed), 0 when it is data.
int mux_proc_byte(CharDriverState *chr, MuxDriver *d, int ch)
{
    // The flag lives in the driver, so an escape key that ends one read still applies to the first
    // byte of the next.
    if (!d->term_got_escape) {
        if (ch != term_escape_char)
            return 0;
        d->term_got_escape = 1;
        return 1;
    }
    // Cleared before the command is looked at, so an unknown letter is swallowed and also ends the
    // escape. The escape key typed twice comes back as one data byte.
    d->term_got_escape = 0;
    if (ch == term_escape_char)
        return 0;
    switch (ch) {
    case '?':
    case 'h':
        mux_print_help(chr);
        break;
    case 'x':
        write_text(chr, "GORF: Terminated\n\r");
        // exit() runs the atexit handlers, among them the one that gives a raw terminal on
        // standard input its settings back.
        exit(0);
    case 's':
        do_commit("all");
        break;
    case 'b':
        gorf_chr_event(chr, CHR_EVENT_BREAK);
        break;
    case 'c':
        // Steps through the front ends in the order they joined and wraps: with two, the focus
        // goes 0, 1, 0.
        chr->focus = (chr->focus + 1) % d->mux_cnt;
        break;
    case 't':
        term_timestamps = !term_timestamps;
        term_timestamps_start = -1;
        break;
    }
    return 1;
}

// Hands over waiting bytes one at a time and asks the front end again before each, since a single
// byte may be all it can take.
void mux_chr_accept_input(CharDriverState *chr)
{
    MuxDriver *d = static_cast<MuxDriver *>(chr->opaque);
    int m = chr->focus;
    while (d->prod != d->cons && d->chr_can_read[m] && d->chr_can_read[m](d->ext_opaque[m])) {
        // cons moves on before the handler runs, so a handler that calls back into this function
        // does not get the same byte again.
        d->chr_read[m](d->ext_opaque[m], &d->buffer[d->cons++ & MUX_BUFFER_MASK], 1);
    }
}

// A free ring slot is enough to accept one byte, even if the front end is busy; this lets escape
// commands through while it is not reading. With the ring full, the front end's own answer
// decides.
int mux_chr_can_read(void *opaque)
{
    CharDriverState *chr = static_cast<CharDriverState *>(opaque);
    MuxDriver *d = static_cast<MuxDriver *>(chr->opaque);
    if (d->prod - d->cons < MUX_BUFFER_SIZE)
        return 1;
    int m = chr->focus;
    return d->chr_can_read[m] ? d->chr_can_read[m](d->ext_opaque[m]) : 0;
}

void mux_chr_read(void *opaque, const uint8_t *buf, int size)
{
    CharDriverState *chr = static_cast<CharDriverState *>(opaque);
    MuxDriver *d = static_cast<MuxDriver *>(chr->opaque);
    // Older bytes go first, to keep the input in order.
    mux_chr_accept_input(chr);
    for (int i = 0; i < size; ++i) {
        if (mux_proc_byte(chr, d, buf[i]))
            continue;
        int m = chr->focus;
        // The direct path is open only while the ring is empty; otherwise a new byte would
        // overtake those waiting. A byte that finds the ring full is dropped.
        if (d->prod == d->cons && d->chr_can_read[m] && d->chr_can_read[m](d->ext_opaque[m]))
            d->chr_read[m](d->ext_opaque[m], &buf[i], 1);
        else if (d->prod - d->cons < MUX_BUFFER_SIZE)
            d->buffer[d->prod++ & MUX_BUFFER_MASK] = buf[i];
    }
}

void mux_chr_event(void *opaque, int event)
{
    CharDriverState *chr = static_cast<CharDriverState *>(opaque);
    MuxDriver *d = static_cast<MuxDriver *>(chr->opaque);
    // Unlike data, events of the inner channel go to every front end that has an event handler, in
    // focus or not.
    for (int i = 0; i < d->mux_cnt; ++i)
        if (d->chr_event[i])
            d->chr_event[i](d->ext_opaque[i], event);
}

// Runs after a front end's handlers have been stored on the mux channel, and copies them into the
// next slot, because the following front end will overwrite them there.
void mux_chr_update_read_handler(CharDriverState *chr)
{
    MuxDriver *d = static_cast<MuxDriver *>(chr->opaque);
    if (d->mux_cnt >= MAX_MUX) {
        fprintf(stderr, "Cannot add I/O handlers, MUX array is full\n");
        // The refused front end's handlers were already stored: put back
        // those of the last one taken, which "b" reaches.
        int last = MAX_MUX - 1;
        chr->chr_can_read = d->chr_can_read[last];
        chr->chr_read = d->chr_read[last];
        chr->chr_event = d->chr_event[last];
        chr->handler_opaque = d->ext_opaque[last];
        return;
    }
    d->ext_opaque[d->mux_cnt] = chr->handler_opaque;
    d->chr_can_read[d->mux_cnt] = chr->chr_can_read;
    d->chr_read[d->mux_cnt] = chr->chr_read;
    d->chr_event[d->mux_cnt] = chr->chr_event;
    // The inner channel is hooked once; later front ends share these handlers.
    if (d->mux_cnt == 0)
        gorf_chr_add_handlers(d->drv, mux_chr_can_read, mux_chr_read, mux_chr_event, chr);
    // The newest front end takes the focus: the second to join gets slot 1 and mux_cnt becomes 2.
    chr->focus = d->mux_cnt++;
}

}  // namespace

CharDriverState *gorf_chr_open_mux(CharDriverState *drv)
{
    MuxDriver *d = static_cast<MuxDriver *>(gorf_mallocz(sizeof *d));
    CharDriverState *chr = d ? gorf_chr_alloc(d) : nullptr;
    if (!chr) {
        gorf_free(d);
        return nullptr;
    }
    d->drv = drv;
    // No front end has joined yet; the first registration sets the focus to 0.
    chr->focus = -1;
    chr->chr_write = mux_chr_write;
    chr->chr_update_read_handler = mux_chr_update_read_handler;
    chr->chr_accept_input = mux_chr_accept_input;
    // Comes last, since the monitor needs the channel's functions in place.
    monitor_init(chr, !nographic);
    return chr;
}
