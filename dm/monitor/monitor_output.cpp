// The monitor's output: text is queued with "\r" before every "\n" and
// written to every monitor channel that has the focus.
#include <string.h>

#include "dm/channel/char_channel.h"
#include "dm/monitor/monitor.h"

// One queue serves all channels, and the index is the count of bytes waiting.
static uint8_t term_outbuf[1024];
static int term_outbuf_index;

void term_flush(void)
{
    // The index is reset only after each focused channel got the same bytes.
    if (term_outbuf_index > 0) {
        for (CharDriverState *hd : monitor_hd)
            if (hd && hd->focus == 0)
                gorf_chr_write(hd, term_outbuf, term_outbuf_index);
        term_outbuf_index = 0;
    }
}

static void term_put_byte(uint8_t c)
{
    term_outbuf[term_outbuf_index++] = c;
    // A newline or the 1023rd byte empties the queue, so the index stays inside the array. A
    // prompt without a newline waits for an explicit term_flush.
    if (term_outbuf_index >= int(sizeof(term_outbuf)) - 1 || c == '\n')
        term_flush();
}

void term_puts(const char *str)
{
    for (const char *p = str; *p; p++) {
        if (*p == '\n')
            term_put_byte('\r');
        term_put_byte(uint8_t(*p));
    }
}

void term_vprintf(const char *fmt, va_list ap)
{
    // Output longer than 4095 characters is cut to fit.
    char buf[4096];
    vsnprintf(buf, sizeof(buf), fmt, ap);
    term_puts(buf);
}

void term_printf(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    term_vprintf(fmt, ap);
    va_end(ap);
}

int monitor_fprintf(FILE *, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    term_vprintf(fmt, ap);
    va_end(ap);
    return 0;
}
