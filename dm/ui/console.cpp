// The consoles sharing the display surface: the table of up to twelve, the
// active one, and the text consoles behind "vc" channels, which render a
// VT100 subset with an 8x16 font over a 512-row scroll-back and buffer
// keyboard input for their channel's front end. Whether the active console
// is graphic is the surface's own graphic_mode flag, which the console
// created or selected last sets.
#include "dm/ui/console.h"

#include "dm/channel/char_channel.h"
#include "dm/cutils.h"
#include "dm/display_state.h"
#include "dm/timers.h"
#include "dm/ui/text_console.h"
#include "dm/ui/vgafont.h"

#include <string.h>

namespace {

// Slots 0 to nb_consoles - 1 are in use, graphic consoles first and text consoles after them.
TextConsole *consoles[MAX_CONSOLES];
int nb_consoles;
TextConsole *active_console;
// Pixel values ready for the surface's depth, indexed by bold and then by colour number.
uint32_t color_table[2][8];
bool color_table_set;

// Opaque ARGB values, normal row then bright row. The order is black, red, green, yellow, blue,
// magenta, cyan, white, so escape codes 30 to 37 map to an index by subtracting 30.
const uint32_t color_table_rgb[2][8] = {
    {0xff000000, 0xffaa0000, 0xff00aa00, 0xffaaaa00, 0xff0000aa, 0xffaa00aa, 0xff00aaaa,
     0xffaaaaaa},
    {0xff000000, 0xffff0000, 0xff00ff00, 0xffffff00, 0xff0000ff, 0xffff00ff, 0xff00ffff,
     0xffffffff},
};

// Stores what fits and returns that number; the rest is dropped. With 14 of 16 bytes used, a write
// of 4 stores 2. The count tells a full ring from an empty one, since the two positions are equal
// in both cases.
int fifo_write(GORFFIFO *f, const uint8_t *buf, int len)
{
    int n = len < f->buf_size - f->count ? len : f->buf_size - f->count;
    for (int i = 0; i < n; i++) {
        f->buf[f->wptr] = buf[i];
        f->wptr = (f->wptr + 1) % f->buf_size;
    }
    f->count += n;
    return n;
}

int fifo_read(GORFFIFO *f, uint8_t *buf, int len)
{
    int n = len < f->count ? len : f->count;
    for (int i = 0; i < n; i++) {
        buf[i] = f->buf[f->rptr];
        f->rptr = (f->rptr + 1) % f->buf_size;
    }
    f->count -= n;
    return n;
}

int bytes_per_pixel(DisplayState *ds)
{
    // Rounds bits up to whole bytes: depth 15 gives 22 >> 3 = 2, depth 32 gives 39 >> 3 = 4.
    return (ds->depth + 7) >> 3;
}

void store_pixel(uint8_t *d, int bpp, uint32_t colour)
{
    switch (bpp) {
    case 1:
        *d = uint8_t(colour);
        break;
    case 2: {
        uint16_t v = uint16_t(colour);
        // memcpy() puts no alignment demand on the pixel's address.
        memcpy(d, &v, 2);
        break;
    }
    case 4:
        memcpy(d, &colour, 4);
        break;
    default:
        break;
    }
}

// Clipped to the surface: the console's grid may be older than its size.
void vga_fill_rect(DisplayState *ds, int posx, int posy, int width, int height, uint32_t colour)
{
    int bpp = bytes_per_pixel(ds);
    // Three-byte pixels have no case in store_pixel(), so such a surface is left untouched.
    if (!ds->data || bpp == 3)
        return;
    for (int y = posy; y < posy + height && y < ds->height; y++)
        for (int x = posx; x < posx + width && x < ds->width; x++)
            store_pixel(ds->data + y * ds->linesize + x * bpp, bpp, colour);
}

// x and y are cell positions, and a glyph is drawn whole or not at all. On a surface 640 wide,
// column 79 ends at pixel 640 and fits; column 80 is skipped.
void vga_putcharxy(DisplayState *ds, int x, int y, int ch, TextAttributes *t)
{
    int bpp = bytes_per_pixel(ds);
    if (!ds->data || bpp == 3 || (x + 1) * 8 > ds->width || (y + 1) * 16 > ds->height)
        return;
    // Bold picks the bright row for foreground and background alike.
    uint32_t fg = color_table[t->bold][t->fgcol];
    uint32_t bg = color_table[t->bold][t->bgcol];
    if (t->invers) {
        uint32_t tmp = fg;
        fg = bg;
        bg = tmp;
    }
    // A glyph is 16 bytes, one for each pixel row, with the highest bit leftmost.
    const uint8_t *glyph = vgafont16 + 16 * (ch & 0xff);
    for (int row = 0; row < 16; row++) {
        uint8_t bits = glyph[row];
        if (t->uline && (row == 13 || row == 14))
            bits = 0xff;
        uint8_t *d = ds->data + (y * 16 + row) * ds->linesize + x * 8 * bpp;
        for (int i = 0; i < 8; i++)
            store_pixel(d + i * bpp, bpp, (bits >> (7 - i)) & 1 ? fg : bg);
    }
}

// ring_row is a row of the scroll-back ring, already reduced modulo total_height, not a row on the
// screen.
TextCell *cell_at(TextConsole *s, int ring_row, int x)
{
    return &s->cells[ring_row * s->width + x];
}

void clear_cell(TextCell *c, TextConsole *s)
{
    c->ch = ' ';
    // Blanks take the default attributes, so erasing doesn't spread the colours currently
    // selected.
    c->t_attrib = s->t_attrib_default;
}

// Builds a grid for the new width and copies the columns both grids share, ring row by ring row,
// so y_base and the scroll-back stay valid. Going from 80 to 100 columns copies 80 and blanks 20
// in each row.
void text_console_resize(TextConsole *s)
{
    int w1 = s->g_width / 8;
    // A surface narrower than one character still gets one column's worth of memory, so a null
    // result means failure and not a request for zero bytes.
    TextCell *cells = static_cast<TextCell *>(
        gorf_mallocz(size_t(w1 > 0 ? w1 : 1) * size_t(s->total_height) * sizeof(TextCell)));
    if (!cells)
        return;  // keep the old grid
    // There is no old grid on the first call; keep is then 0 and the null pointer is never read.
    int keep = s->cells ? (w1 < s->width ? w1 : s->width) : 0;
    for (int y = 0; y < s->total_height; y++) {
        for (int x = 0; x < w1; x++) {
            TextCell *c = &cells[y * w1 + x];
            if (x < keep)
                *c = s->cells[y * s->width + x];
            else
                clear_cell(c, s);
        }
    }
    // The old grid is the source of the copy and s->width its row length, so both are replaced
    // after the loop.
    gorf_free(s->cells);
    s->cells = cells;
    s->width = w1;
    s->height = s->g_height / 16;
    if (s->x >= s->width)
        s->x = s->width > 0 ? s->width - 1 : 0;
    if (s->y >= s->height)
        s->y = s->height > 0 ? s->height - 1 : 0;
}

void update_xy(TextConsole *s, int x, int y)
{
    if (s != active_console || x >= s->width || y >= s->height)
        return;
    // The screen row becomes a ring row and then a row of the current view. With 512 rows, y_base
    // 510 and y 5 the ring row is 3; if the view starts at 505, it appears at row 10. A result of
    // height or more is scrolled out of view.
    int y1 = (s->y_base + y) % s->total_height;
    int y2 = (y1 - s->y_displayed + s->total_height) % s->total_height;
    if (y2 < s->height) {
        TextCell *c = cell_at(s, y1, x);
        vga_putcharxy(s->ds, x, y2, c->ch, &c->t_attrib);
        s->ds->dpy_update(s->ds, x * 8, y2 * 16, 8, 16);
    }
}

// Hiding redraws the cell in its own attributes, so it has to happen before the cursor moves or
// the old block stays on the screen. The visible cursor is the character in inverted default
// colours.
void console_show_cursor(TextConsole *s, int show)
{
    if (s != active_console || s->x >= s->width || s->y >= s->height)
        return;
    int y1 = (s->y_base + s->y) % s->total_height;
    int y = (y1 - s->y_displayed + s->total_height) % s->total_height;
    if (y < s->height) {
        TextCell *c = cell_at(s, y1, s->x);
        if (show) {
            TextAttributes t = s->t_attrib_default;
            t.invers = !t.invers;
            vga_putcharxy(s->ds, s->x, y, c->ch, &t);
        } else {
            vga_putcharxy(s->ds, s->x, y, c->ch, &c->t_attrib);
        }
        s->ds->dpy_update(s->ds, s->x * 8, y * 16, 8, 16);
    }
}

void console_refresh(TextConsole *s)
{
    if (s != active_console)
        return;
    DisplayState *ds = s->ds;
    // The grid covers whole characters and can be smaller than the surface, so the entire surface
    // is blanked first.
    vga_fill_rect(ds, 0, 0, ds->width, ds->height, color_table[0][COLOR_BLACK]);
    int y1 = s->y_displayed;
    for (int y = 0; y < s->height; y++) {
        for (int x = 0; x < s->width; x++) {
            TextCell *c = cell_at(s, y1, x);
            vga_putcharxy(ds, x, y, c->ch, &c->t_attrib);
        }
        if (++y1 == s->total_height)
            y1 = 0;
    }
    ds->dpy_update(ds, 0, 0, ds->width, ds->height);
    console_show_cursor(s, 1);
}

// Moves down a row, or at the bottom advances the ring by one row. The cursor then stays on the
// last row while y_base moves under it.
void console_put_lf(TextConsole *s)
{
    s->y++;
    if (s->y < s->height)
        return;
    s->y = s->height > 0 ? s->height - 1 : 0;
    // The view follows new output just when it was at the bottom; a user who scrolled back keeps
    // reading the same lines. The test must come before y_base moves.
    if (s->y_displayed == s->y_base) {
        if (++s->y_displayed == s->total_height)
            s->y_displayed = 0;
    }
    if (++s->y_base == s->total_height)
        s->y_base = 0;
    if (s->backscroll_height < s->total_height)
        s->backscroll_height++;
    // The row entering at the bottom may hold old scroll-back text and is blanked. With y_base now
    // 500 and 25 rows it is ring row (500 + 24) % 512 = 12.
    int y1 = (s->y_base + s->height - 1) % s->total_height;
    for (int x = 0; x < s->width; x++)
        clear_cell(cell_at(s, y1, x), s);
    if (s == active_console && s->y_displayed == s->y_base) {
        DisplayState *ds = s->ds;
        int rows = (s->height - 1) * 16;
        int bytes = s->width * 8 * bytes_per_pixel(ds);
        if (ds->data && rows + 16 <= ds->height && bytes <= ds->linesize) {
            // Going from top to bottom, each line is read 16 lines further down before it is
            // overwritten itself.
            for (int r = 0; r < rows; r++)
                memmove(ds->data + r * ds->linesize, ds->data + (r + 16) * ds->linesize,
                        size_t(bytes));
        }
        vga_fill_rect(ds, 0, rows, s->width * 8, 16,
                      color_table[0][s->t_attrib_default.bgcol]);
        ds->dpy_update(ds, 0, 0, s->width * 8, s->height * 16);
    }
}

void console_clear_xy(TextConsole *s, int x, int y)
{
    int y1 = (s->y_base + y) % s->total_height;
    clear_cell(cell_at(s, y1, x), s);
    update_xy(s, x, y);
}

void console_put_printable(TextConsole *s, int ch)
{
    // No automatic wrap: the last column never takes a character.
    if (s->x >= s->width - 1)
        return;
    int y1 = (s->y_base + s->y) % s->total_height;
    TextCell *c = cell_at(s, y1, s->x);
    c->ch = uint8_t(ch);
    c->t_attrib = s->t_attrib;
    // Drawn before the cursor advances, since the cell belongs to the old column.
    update_xy(s, s->x, s->y);
    s->x++;
}

void console_handle_escape(TextConsole *s)
{
    // The parser counts parameters beyond the array's size, so the count is limited here.
    // "ESC[1;31m" applies 1 and then 31: bold, then colour 1. "ESC[m" arrives as a single 0 and
    // resets the attributes.
    int n = s->nb_esc_params < MAX_ESC_PARAMS ? s->nb_esc_params : MAX_ESC_PARAMS;
    for (int i = 0; i < n; i++) {
        int p = s->esc_params[i];
        TextAttributes &t = s->t_attrib;
        switch (p) {
        case 0:
            t = s->t_attrib_default;
            break;
        case 1:
            t.bold = 1;
            break;
        case 4:
            t.uline = 1;
            break;
        case 5:
            t.blink = 1;
            break;
        case 7:
            t.invers = 1;
            break;
        case 8:
            t.unvisible = 1;
            break;
        case 22:
            t.bold = 0;
            break;
        case 24:
            t.uline = 0;
            break;
        case 25:
            t.blink = 0;
            break;
        case 27:
            t.invers = 0;
            break;
        case 28:
            t.unvisible = 0;
            break;
        default:
            if (p >= 30 && p <= 37)
                t.fgcol = uint8_t(p - 30);
            else if (p >= 40 && p <= 47)
                t.bgcol = uint8_t(p - 40);
            break;
        }
    }
}

// lo wins over hi: a console without a surface has no cells at all.
int clamp(int v, int lo, int hi)
{
    if (v > hi)
        v = hi;
    return v < lo ? lo : v;
}

void console_csi(TextConsole *s, int ch)
{
    int p0 = s->esc_params[0], p1 = s->esc_params[1];
    // A parameter left out is 0, and for cursor movement that means one step.
    int one = p0 ? p0 : 1;
    switch (ch) {
    case 'A':
        s->y = clamp(s->y - one, 0, s->height - 1);
        break;
    case 'B':
        s->y = clamp(s->y + one, 0, s->height - 1);
        break;
    case 'C':
        s->x = clamp(s->x + one, 0, s->width - 1);
        break;
    case 'D':
        s->x = clamp(s->x - one, 0, s->width - 1);
        break;
    case 'G':
        s->x = clamp(p0 - 1, 0, s->width - 1);
        break;
    case 'f':
    case 'H':
        // Positions count from 1 with the row first: "ESC[5;10H" sets y = 4 and x = 9. Without
        // parameters both become -1 and are clamped to 0.
        s->x = clamp(p1 - 1, 0, s->width - 1);
        s->y = clamp(p0 - 1, 0, s->height - 1);
        break;
    case 'J':
        for (int y = 0; y < s->height; y++) {
            for (int x = 0; x < s->width; x++) {
                // The cursor's own cell counts as both before and after, so modes 0 and 1 each
                // erase it.
                bool after = y > s->y || (y == s->y && x >= s->x);
                bool before = y < s->y || (y == s->y && x <= s->x);
                if ((p0 == 0 && after) || (p0 == 1 && before) || p0 == 2)
                    console_clear_xy(s, x, y);
            }
        }
        break;
    case 'K':
        for (int x = 0; x < s->width; x++) {
            if ((p0 == 0 && x >= s->x) || (p0 == 1 && x <= s->x) || p0 == 2)
                console_clear_xy(s, x, s->y);
        }
        break;
    case 'm':
        console_handle_escape(s);
        break;
    case 's':
        s->x_saved = s->x;
        s->y_saved = s->y;
        break;
    case 'u':
        s->x = s->x_saved;
        s->y = s->y_saved;
        break;
    default:
        break;
    }
}

// Takes one byte at a time and keeps the parser state in the console, so an escape sequence may be
// split over several writes.
void console_putchar(TextConsole *s, int ch)
{
    switch (s->state) {
    case TTY_STATE_NORM:
        switch (ch) {
        case 7:
        case 14:
        case 15:
            break;
        case '\r':
            s->x = 0;
            break;
        case '\n':
            console_put_lf(s);
            break;
        case '\b':
            if (s->x > 0)
                s->x--;
            break;
        case '\t':
            // A tab goes to the next multiple of 8: from column 10 to 16. At width 80, column 73
            // leads to 80, which is not beyond the width and is clamped to 79.
            if (s->x + (8 - (s->x % 8)) > s->width) {
                s->x = 0;
                console_put_lf(s);
            } else {
                s->x = clamp(s->x + (8 - (s->x % 8)), 0, s->width - 1);
            }
            break;
        case 27:
            s->state = TTY_STATE_ESC;
            break;
        default:
            console_put_printable(s, ch);
            break;
        }
        break;
    case TTY_STATE_ESC:
        if (ch == '[') {
            // Values from the last sequence would otherwise be continued by the next digits, or
            // taken for parameters that were left out.
            for (int &p : s->esc_params)
                p = 0;
            s->nb_esc_params = 0;
            s->state = TTY_STATE_CSI;
        } else {
            // ESC followed by anything but '[' is dropped together with that byte.
            s->state = TTY_STATE_NORM;
        }
        break;
    case TTY_STATE_CSI:
        if (ch >= '0' && ch <= '9') {
            // Digits build the number from the left: '3' gives 3, then '1' gives 31. Digits of
            // parameters beyond the array are ignored.
            if (s->nb_esc_params < MAX_ESC_PARAMS)
                s->esc_params[s->nb_esc_params] = s->esc_params[s->nb_esc_params] * 10 + ch - '0';
        } else {
            // Both ';' and the final letter close a parameter, so the last one is counted before
            // console_csi() uses the count.
            s->nb_esc_params++;
            if (ch == ';')
                break;
            s->state = TTY_STATE_NORM;
            console_csi(s, ch);
        }
        break;
    }
}

int console_puts(CharDriverState *chr, const uint8_t *buf, int len)
{
    TextConsole *s = static_cast<TextConsole *>(chr->opaque);
    // The cursor is taken off once for the whole buffer, while its position still matches the
    // screen, and drawn again at the end.
    console_show_cursor(s, 0);
    for (int i = 0; i < len; i++)
        console_putchar(s, buf[i]);
    console_show_cursor(s, 1);
    return len;
}

void console_send_event(CharDriverState *chr, int event)
{
    if (event != CHR_EVENT_FOCUS)
        return;
    TextConsole *s = static_cast<TextConsole *>(chr->opaque);
    // The index is looked up each time because adding a graphic console shifts the text consoles
    // along the table.
    for (int i = 0; i < nb_consoles; i++) {
        if (consoles[i] == s) {
            console_select(unsigned(i));
            break;
        }
    }
}

// Hands queued keys to the front end, limited by what it accepts and by 16 bytes a call. With 40
// bytes queued and enough room, 16 go now and the timer delivers 16 and then 8. It runs both from
// the timer and straight after a key press.
void kbd_send_chars(void *opaque)
{
    TextConsole *s = static_cast<TextConsole *>(opaque);
    int len = gorf_chr_can_read(s->chr);
    if (len > s->out_fifo.count)
        len = s->out_fifo.count;
    if (len > 0) {
        uint8_t buf[16];
        if (len > int(sizeof buf))
            len = int(sizeof buf);
        fifo_read(&s->out_fifo, buf, len);
        gorf_chr_read(s->chr, buf, len);
    }
    // rt_clock counts milliseconds, so this retries after one. It also serves as the poll while
    // the front end accepts nothing.
    if (s->out_fifo.count > 0)
        gorf_mod_timer(s->kbd_timer, gorf_get_clock(rt_clock) + 1);
}

}  // namespace

TextConsole *new_console(DisplayState *ds, int text)
{
    if (nb_consoles >= MAX_CONSOLES)
        return nullptr;
    TextConsole *s = static_cast<TextConsole *>(gorf_mallocz(sizeof(TextConsole)));
    if (!s)
        return nullptr;
    // A graphic console takes over from an active text screen. This must be decided before
    // graphic_mode is set below, since both consoles may share the surface.
    if (!active_console || (!text && !active_console->ds->graphic_mode))
        active_console = s;
    s->ds = ds;
    s->text = text;
    ds->graphic_mode = text ? 0 : 1;
    if (text) {
        consoles[nb_consoles++] = s;
        return s;
    }
    // Graphic consoles come before the text consoles that end the table.
    int i = nb_consoles;
    // With the table graphic, text, text, the two text entries move to slots 3 and 2 and the new
    // console goes into slot 1. The limit checked above keeps slot nb_consoles inside the table.
    for (; i > 0; i--) {
        if (!consoles[i - 1]->text)
            break;
        consoles[i] = consoles[i - 1];
    }
    consoles[i] = s;
    nb_consoles++;
    return s;
}

TextConsole *graphic_console_init(DisplayState *ds)
{
    return new_console(ds, 0);
}

CharDriverState *text_console_init(DisplayState *ds, const char *)
{
    // The channel is allocated before the console, because new_console() already enters its
    // console in the table and a failure after that would leave one there without a channel.
    CharDriverState *chr = static_cast<CharDriverState *>(gorf_mallocz(sizeof(CharDriverState)));
    if (!chr)
        return nullptr;
    TextConsole *s = new_console(ds, 1);
    if (!s) {
        gorf_free(chr);
        return nullptr;
    }
    chr->opaque = s;
    chr->chr_write = console_puts;
    chr->chr_send_event = console_send_event;
    s->chr = chr;
    s->out_fifo.buf = s->out_fifo_buf;
    s->out_fifo.buf_size = sizeof s->out_fifo_buf;
    s->kbd_timer = gorf_new_timer(rt_clock, kbd_send_chars, s);
    // Computed for the first text console's surface depth and shared by the later ones.
    if (!color_table_set) {
        set_color_table(ds);
        color_table_set = true;
    }
    s->y_displayed = 0;
    s->y_base = 0;
    s->total_height = 512;
    s->x = s->y = 0;
    s->g_width = ds->width;
    s->g_height = ds->height;
    s->t_attrib_default = TextAttributes{};
    s->t_attrib_default.fgcol = COLOR_WHITE;
    s->t_attrib_default.bgcol = COLOR_BLACK;
    s->t_attrib = s->t_attrib_default;
    // Sizes the grid from g_width, g_height and total_height and blanks it with t_attrib_default,
    // so all of these must be set before.
    text_console_resize(s);
    gorf_chr_reset(chr);
    return chr;
}

void console_select(unsigned int index)
{
    if (index >= MAX_CONSOLES || !consoles[index])
        return;
    TextConsole *s = consoles[index];
    active_console = s;
    DisplayState *ds = s->ds;
    if (ds->graphic_mode) {
        // In graphic mode no cells are drawn; repainting is left to the surface's hook, if there
        // is one.
        if (ds->hw_invalidate)
            ds->hw_invalidate(ds->hw_opaque);
        return;
    }
    // The surface may have changed size while another console was active, so the grid catches up
    // on selection.
    if (s->g_width != ds->width || s->g_height != ds->height) {
        s->g_width = ds->width;
        s->g_height = ds->height;
        text_console_resize(s);
    }
    console_refresh(s);
}

int is_graphic_console(void)
{
    return active_console ? active_console->ds->graphic_mode : 0;
}

// Positive steps move the view towards the newest output and stop at y_base; negative ones move
// back through the history.
void console_scroll(int ydelta)
{
    TextConsole *s = active_console;
    if (!s || s->ds->graphic_mode || !s->text)
        return;
    if (ydelta > 0) {
        for (int i = 0; i < ydelta && s->y_displayed != s->y_base; i++) {
            if (++s->y_displayed == s->total_height)
                s->y_displayed = 0;
        }
    } else {
        // Going back is limited by the lines scrolled off so far and by the ring rows not on the
        // screen. With 25 rows and y_base 10 after 522 scrolls, back is 487 and oldest is (10 -
        // 487 + 512) % 512 = 35, just past the live rows 10 to 34.
        int back = s->total_height - s->height;
        if (s->backscroll_height < back)
            back = s->backscroll_height;
        int oldest = (s->y_base - back + s->total_height) % s->total_height;
        for (int i = 0; i < -ydelta && s->y_displayed != oldest; i++) {
            if (--s->y_displayed < 0)
                s->y_displayed = s->total_height - 1;
        }
    }
    console_refresh(s);
}

void kbd_put_keysym(int keysym)
{
    TextConsole *s = active_console;
    if (!s || s->ds->graphic_mode || !s->text)
        return;
    // These four codes scroll the view by one or ten rows and never reach the channel.
    switch (keysym) {
    case 0xe441:
        console_scroll(-1);
        return;
    case 0xe442:
        console_scroll(1);
        return;
    case 0xe405:
        console_scroll(-10);
        return;
    case 0xe406:
        console_scroll(10);
        return;
    default:
        break;
    }
    uint8_t buf[16];
    int n = 0;
    if (keysym >= 0xe100 && keysym <= 0xe11f) {
        // The offset is sent as a decimal number: 0xe10f gives 15 and the bytes ESC [ 1 5 ~.
        int v = keysym - 0xe100;
        buf[n++] = 27;
        buf[n++] = '[';
        if (v >= 10)
            buf[n++] = uint8_t('0' + v / 10);
        buf[n++] = uint8_t('0' + v % 10);
        buf[n++] = '~';
    } else if (keysym >= 0xe120 && keysym <= 0xe17f) {
        buf[n++] = 27;
        buf[n++] = '[';
        // The low byte is the final letter: 0xe141 sends ESC [ A.
        buf[n++] = uint8_t(keysym & 0xff);
    } else {
        buf[n++] = uint8_t(keysym);
    }
    // With no reader attached the key is dropped, rather than queued for whoever attaches later.
    if (!s->chr->chr_read)
        return;
    fifo_write(&s->out_fifo, buf, n);
    kbd_send_chars(s);
}

void set_color_table(DisplayState *ds)
{
    for (int j = 0; j < 2; j++) {
        for (int i = 0; i < 8; i++) {
            uint32_t rgba = color_table_rgb[j][i];
            unsigned r = (rgba >> 16) & 0xff, g = (rgba >> 8) & 0xff, b = rgba & 0xff;
            uint32_t v;
            switch (ds->depth) {
            case 8:
                // Three bits of red, three of green and two of blue: 0xaaaaaa gives 0xa0 | 0x14 |
                // 0x02 = 0xb6. The shifts then repeat the pixel through the 32-bit word, whose low
                // part store_pixel() writes.
                v = (r & 0xe0) | ((g & 0xe0) >> 3) | ((b & 0xc0) >> 6);
                v |= v << 8;
                v |= v << 16;
                break;
            case 15:
                v = ((r >> 3) << 10) | ((g >> 3) << 5) | (b >> 3);
                v |= v << 16;
                break;
            case 16:
                // Green gets the sixth bit: 0xaaaaaa gives 0xa800 | 0x540 | 0x15 = 0xad55.
                v = ((r >> 3) << 11) | ((g >> 2) << 5) | (b >> 3);
                v |= v << 16;
                break;
            default:
                v = rgba;
                break;
            }
            color_table[j][i] = v;
        }
    }
}

TextConsole *console_at(unsigned int index)
{
    // Null stands both for an index outside the table and for an unused slot.
    return index < MAX_CONSOLES ? consoles[index] : nullptr;
}

int console_count(void)
{
    return nb_consoles;
}

TextConsole *console_active(void)
{
    return active_console;
}

void consoles_clear(void)
{
    for (TextConsole *&c : consoles)
        c = nullptr;
    nb_consoles = 0;
    active_console = nullptr;
    // The next text console may have a surface of another depth, so it has to compute the colours
    // again.
    color_table_set = false;
}
