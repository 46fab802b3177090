// What viewers are sent: the surface's changes, found by comparing the
// columns the adapter reported against a private copy, as FramebufferUpdate
// rectangles in each viewer's format, plus desktop-size notices, bells and
// cut text. An update timer whose interval adapts to how busy the screen
// is drives the work.
#include "dm/display_state.h"
#include "dm/ui/vnc_state.h"

#include "dm/cutils.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

// A soft limit of 4 MiB, tested between rectangles and between rows. The rectangle that crosses it
// is still written whole, so the queue can end up larger than this.
constexpr size_t max_queued_output = 4194304;
constexpr int32_t encoding_raw = 0, encoding_hextile = 5, encoding_desktop_size = -223;
constexpr int min_interval = 30, max_interval = 2000, interval_step = 50;
constexpr int64_t keep_alive_after = 5000;
// The message's rectangle count is 16 bits.
constexpr int max_rectangles = 65535;
// 1 while the server allocated the surface memory itself.
int allocated;

[[noreturn]] void allocation_failed(void)
{
    fprintf(stderr, "vnc: memory allocation failed\n");
    exit(1);
}

// A size of 0 is raised to 1, so a surface with no rows still gets a real block and a null result
// can only mean failure. The caller must store the returned pointer, since the block may have
// moved.
void *realloc_zeroed(void *block, size_t size)
{
    void *p = gorf_reallocz(block, size ? size : 1);
    if (!p)
        allocation_failed();
    return p;
}

// True when another display's resize hook sits in the DisplayState. That display then provides the
// pixel memory, so vnc_dpy_resize_shared neither allocates ds->data nor changes ds->depth.
bool has_sdl(const DisplayState *ds)
{
    return ds->dpy_resize_sdl != nullptr;
}

// The whole-surface marks for every viewer, and a notice of the new size
// for those that asked for one.
void surface_changed(VncState *vs, int w, int h)
{
    DisplayState *ds = vs->ds;
    // Has to be worked out before ds->width and ds->height are overwritten below. A change of
    // format alone leaves it false, and no size notice goes out.
    bool resized = w != ds->width || h != ds->height;
    ds->width = w;
    ds->height = h;
    // Every column bit depends on this shift, so it must match the new width before
    // framebuffer_set_updated_all marks anything at the end.
    vs->dirty_pixel_shift = vnc_dirty_pixel_shift(w);
    for (VncClientState *client : vs->vcs) {
        if (!client || client->csock == -1)
            continue;
        // Done for each connected viewer, even one not served yet, because the row maps are
        // indexed up to the surface height once serving starts.
        client->update_row = static_cast<uint64_t *>(
            realloc_zeroed(client->update_row, size_t(h) * sizeof(uint64_t)));
        if (resized && vnc_is_served(client) && client->has_resize) {
            client->vpm.vpm_resize = 1;
            // With output still queued the flag simply waits: vnc_process_messages adds nothing
            // until the queue is empty.
            if (buffer_empty(&client->output))
                vnc_client_write(client);
        }
    }
    framebuffer_set_updated_all(vs, 0, 0, w, h);
}

// A new server pixel format: viewers that cannot learn it must reconnect;
// the others convert from now on.
void switch_server_format(VncState *vs, int depth)
{
    vnc_set_server_format(vs, depth);
    for (VncClientState *client : vs->vcs) {
        if (!client || !vnc_is_served(client))
            continue;
        if (client->is_vncviewer || client->is_kestrane) {
            vnc_client_error(client);
            continue;
        }
        vnc_set_writer(client, vnc_format_is_native(vs, client->pix_bpp * 8,
                                                    client->pix_big_endian, client->red_max,
                                                    client->green_max, client->blue_max,
                                                    client->red_shift, client->green_shift,
                                                    client->blue_shift));
    }
}

// Writes one rectangle as hextile or raw. The caller must already have clipped it to the surface,
// since the pixels are read straight from ds->data without further checks.
void send_rectangle(VncClientState *vs, int x, int y, int w, int h)
{
    VncState *s = vs->vs;
    DisplayState *ds = s->ds;
    uint8_t *row = ds->data + size_t(y) * size_t(ds->linesize) + size_t(x) * size_t(s->depth);
    if (!vs->has_hextile) {
        vnc_framebuffer_update(vs, x, y, w, h, encoding_raw);
        // Rows are written one by one because linesize may be larger than w * depth, and the bytes
        // between rows must not be sent.
        for (int j = 0; j < h; ++j, row += ds->linesize)
            vs->write_pixels(vs, row, w * s->depth);
        return;
    }
    vnc_framebuffer_update(vs, x, y, w, h, encoding_hextile);
    // Hextile lets a tile reuse the colours of the tile before it, so this state carries across
    // the tiles of one rectangle in left-to-right, top-to-bottom order. It starts empty for each
    // rectangle.
    uint32_t last_bg = 0, last_fg = 0;
    int has_bg = 0, has_fg = 0;
    for (int j = 0; j < h; j += 16)
        for (int i = 0; i < w; i += 16) {
            uint8_t *tile = row + size_t(j) * size_t(ds->linesize) + size_t(i) * size_t(s->depth);
            // Tiles at the right and bottom edges shrink to what is left: a width of 40 gives
            // tiles of 16, 16 and 8 pixels.
            int tw = w - i < 16 ? w - i : 16, th = h - j < 16 ? h - j : 16;
            vs->send_hextile_tile(vs, tile, ds->linesize, tw, th, &last_bg, &last_fg, &has_bg,
                                  &has_fg);
        }
}

// Rectangles of the changed rows of each column, from where the last call
// stopped; writes the message header with the first. Returns the count.
int send_changed_columns(VncClientState *vs, size_t *count_at)
{
    VncState *s = vs->vs;
    DisplayState *ds = s->ds;
    int shift = s->dirty_pixel_shift, n = 0;
    // A viewer that missed a resize knows a smaller or larger picture;
    // nothing outside both is sent or read.
    int width = vs->width < ds->width ? vs->width : ds->width;
    int height = vs->height < ds->height ? vs->height : ds->height;
    while (vs->ux < vnc_columns(s) && vs->output.offset <= max_queued_output) {
        uint64_t bit = uint64_t(1) << vs->ux;
        // With a shift of 4, column 3 covers pixels 48 to 63. The last column is cut to the
        // narrower of the surface and the viewer's picture.
        int x = vs->ux << shift, right = (vs->ux + 1) << shift;
        int w = (right < width ? right : width) - x;
        while (vs->uy < ds->height && vs->output.offset <= max_queued_output &&
               n < max_rectangles) {
            int y = vs->uy;
            if (!(vs->update_row[y] & bit)) {
                ++vs->uy;
                continue;
            }
            // Adjacent marked rows join into one tall rectangle. The marks are cleared while the
            // run is measured, also for rows the viewer cannot show, so the scan moves on when the
            // clipped rectangle turns out empty.
            while (vs->uy < ds->height && (vs->update_row[vs->uy] & bit))
                vs->update_row[vs->uy++] &= ~bit;
            int h = (vs->uy < height ? vs->uy : height) - y;
            if (x >= width || y >= height || w <= 0 || h <= 0)
                continue;
            // The header waits for the first real rectangle, so a scan that finds nothing leaves
            // the output untouched. The count is written as 0 and filled in by
            // vnc_process_messages, which gets an offset and not a pointer so that it holds even
            // if the buffer moves.
            if (n == 0) {
                vnc_write_u8(vs, 0);
                vnc_write_u8(vs, 0);
                *count_at = vs->output.offset;
                vnc_write_u16(vs, 0);
            }
            send_rectangle(vs, x, y, w, h);
            ++n;
        }
        // The column was left before its last row, so a limit was reached. ux and uy stay as they
        // are and the next call resumes at this row.
        if (vs->uy < ds->height)
            break;
        ++vs->ux;
        vs->uy = s->visible_y;
    }
    return n;
}

// Columns whose bytes differ from the private copy become changes for
// every viewer; the copy follows.
void compare_with_copy(VncState *vs)
{
    DisplayState *ds = vs->ds;
    int shift = vs->dirty_pixel_shift, columns = vnc_columns(vs);
    // A shift by 64 is undefined for a 64-bit value, so a full set of columns is handled apart.
    // Five columns give 0x1f.
    uint64_t in_surface = columns >= 64 ? ~uint64_t(0) : (uint64_t(1) << columns) - 1;
    for (int y = 0; y < ds->height; ++y) {
        uint64_t bits = vs->dirty_row[y] & in_surface;
        if (!bits)
            continue;
        uint8_t *row = ds->data + size_t(y) * size_t(ds->linesize);
        uint8_t *old = vs->old_data + size_t(y) * size_t(ds->linesize);
        for (int c = 0; c < columns; ++c) {
            if (!(bits & (uint64_t(1) << c)))
                continue;
            int x = c << shift, right = (c + 1) << shift;
            size_t offset = size_t(x) * size_t(vs->depth);
            // The last column can be narrower than the rest. At width 1000 the shift is 4 and
            // there are 63 columns; the last starts at pixel 992 and has 8 pixels.
            size_t len = size_t((right < ds->width ? right : ds->width) - x) * size_t(vs->depth);
            if (!memcmp(row + offset, old + offset, len))
                continue;
            // The bit is added to what is already there, so changes from earlier ticks that were
            // not sent yet are kept.
            for (VncClientState *client : vs->vcs)
                if (client && vnc_is_served(client))
                    client->update_row[y] |= uint64_t(1) << c;
            memcpy(old + offset, row + offset, len);
        }
        vs->dirty_row[y] = 0;
    }
}

}  // namespace

// Finds the smallest shift at which 64 columns cover the width, so that one 64-bit word describes
// a row. Width 640 needs a shift of 4, as 64 << 3 is only 512, and then uses 40 columns. The
// 64-bit operand keeps the shift from overflowing for very large widths.
int vnc_dirty_pixel_shift(int width)
{
    int shift = 0;
    while ((int64_t(64) << shift) < width)
        ++shift;
    return shift;
}

int vnc_columns(const VncState *vs)
{
    int size = 1 << vs->dirty_pixel_shift;
    return (vs->ds->width + size - 1) >> vs->dirty_pixel_shift;
}

// Marks every column the rectangle touches, even partly, in each of its rows. The rectangle may
// hang over any edge: it is clipped here, and null masks are ignored.
void set_bits_in_row(VncState *vs, uint64_t *masks, int x, int y, int w, int h)
{
    DisplayState *ds = vs->ds;
    // Cutting the left edge also shortens the rectangle: x = -10 with w = 30 becomes x = 0 with w
    // = 20.
    if (x < 0) {
        w += x;
        x = 0;
    }
    if (y < 0) {
        h += y;
        y = 0;
    }
    if (w <= 0 || x >= ds->width || !masks)
        return;
    if (x + w > ds->width)
        w = ds->width - x;
    int shift = vs->dirty_pixel_shift;
    int64_t size = int64_t(1) << shift;
    uint64_t mask;
    // A rectangle this wide can only start in the first column after clipping, so all 64 bits are
    // right.
    if (((w + size - 1) >> shift) == 64) {
        mask = ~uint64_t(0);
    } else {
        // With a shift of 4, x = 20 and w = 30 give first = 1 and end = 65 >> 4 = 4, so columns 1
        // to 3 are marked.
        int first = x >> shift, end = int((x + w + size - 1) >> shift);
        mask = 0;
        for (int c = first; c < end && c < 64; ++c)
            mask |= uint64_t(1) << c;
    }
    int last = y + h < ds->height ? y + h : ds->height;
    for (int row = y; row < last; ++row)
        masks[row] |= mask;
}

// Marks the viewers' own maps directly and so bypasses the comparison with the private copy: the
// area is sent even if its bytes have not changed.
void framebuffer_set_updated_all(VncState *vs, int x, int y, int w, int h)
{
    for (VncClientState *client : vs->vcs)
        if (client && vnc_is_served(client))
            set_bits_in_row(vs, client->update_row, x, y, w, h);
    vs->has_update = 1;
}

// Only records which columns to look at; the comparison and the sending wait for the timer tick,
// so repeated drawing of the same area within a tick is compared once.
void vnc_dpy_update(DisplayState *ds, int x, int y, int w, int h)
{
    VncState *vs = static_cast<VncState *>(ds->opaque);
    if (ds->dpy_update_sdl)
        ds->dpy_update_sdl(ds, x, y, w, h);
    if (y >= ds->height)
        return;
    set_bits_in_row(vs, vs->dirty_row, x, y, w, h);
    vs->has_update = 1;
}

void vnc_dpy_resize(DisplayState *ds, int w, int h)
{
    VncState *vs = static_cast<VncState *>(ds->opaque);
    if (has_sdl(ds)) {
        // Runs first because the next call takes depth, linesize and data from ds, which this hook
        // may replace.
        ds->dpy_resize_sdl(ds, w, h);
        vnc_dpy_resize_shared(ds, w, h, ds->depth, ds->linesize, ds->data);
        return;
    }
    // Depth 0 selects the server's own memory in vnc_dpy_resize_shared.
    vnc_dpy_resize_shared(ds, w, h, 0, w * vs->depth, nullptr);
}

// Chooses between showing the adapter's pixels in place, for depths 16, 32 and those not listed,
// and having the adapter draw into server memory, for 0, 8, 15 and 24. Both row buffers and the
// viewers' maps are then resized to match.
void vnc_dpy_resize_shared(DisplayState *ds, int w, int h, int depth, int linesize, void *pixels)
{
    VncState *vs = static_cast<VncState *>(ds->opaque);
    int server_depth = vs->depth;
    bool adapter_memory = false;
    switch (depth) {
    case 0:
    case 8:
    // Fifteen-bit pixels are not a server format: the adapter draws them
    // into the server's own memory, as for 24.
    case 15:
        break;
    case 24:
        if (ds->depth != 32)
            server_depth = 4;
        break;
    case 16:
        adapter_memory = true;
        server_depth = 2;
        break;
    case 32:
        adapter_memory = true;
        server_depth = 4;
        break;
    default:
        adapter_memory = true;
        break;
    }
    // Comes before the line size is computed, because w * vs->depth must use the new pixel size.
    if (server_depth != vs->depth)
        switch_server_format(vs, server_depth);
    if (adapter_memory) {
        ds->linesize = linesize;
        // Memory is freed only when it was allocated here; otherwise ds->data belongs to someone
        // else.
        if (allocated) {
            gorf_free(ds->data);
            ds->data = nullptr;
            allocated = 0;
        }
    } else {
        ds->linesize = w * vs->depth;
        if (!has_sdl(ds)) {
            // A null first argument asks for a new block, so a pointer this code did not allocate
            // is never passed to the allocator.
            void *data = gorf_realloc(allocated ? ds->data : nullptr,
                                      size_t(h ? h : 1) * size_t(ds->linesize ? ds->linesize : 1));
            if (!data)
                allocation_failed();
            ds->data = static_cast<uint8_t *>(data);
            allocated = 1;
        }
    }
    vs->old_data = static_cast<uint8_t *>(
        realloc_zeroed(vs->old_data, size_t(h) * size_t(ds->linesize)));
    vs->dirty_row =
        static_cast<uint64_t *>(realloc_zeroed(vs->dirty_row, size_t(h) * sizeof(uint64_t)));
    surface_changed(vs, w, h);
    if (adapter_memory)
        ds->data = static_cast<uint8_t *>(pixels);
    if (!has_sdl(ds)) {
        ds->shared_buf = adapter_memory;
        ds->depth = vs->depth * 8;
    }
}

// The adapter shows another part of its memory: all of it is compared
// again at the next tick.
void vnc_dpy_setdata(DisplayState *ds, void *pixels)
{
    VncState *vs = static_cast<VncState *>(ds->opaque);
    ds->data = static_cast<uint8_t *>(pixels);
    set_bits_in_row(vs, vs->dirty_row, 0, 0, ds->width, ds->height);
    vs->has_update = 1;
}

void vnc_dpy_refresh(DisplayState *ds)
{
    if (ds->hw_update)
        ds->hw_update(ds->hw_opaque);
}

// Halves the interval while the screen is busy and lengthens it by 50 while idle, within 30 to
// 2000. From 100, busy ticks give 50 and then 30; an idle tick at 1980 gives 2000.
int vnc_next_interval(int interval, int busy, int64_t since_last, int *keep_alive)
{
    *keep_alive = 0;
    if (busy) {
        interval /= 2;
        return interval < min_interval ? min_interval : interval;
    }
    if (interval >= max_interval && since_last >= keep_alive_after)
        *keep_alive = 1;
    interval += interval_step;
    return interval > max_interval ? max_interval : interval;
}

void vnc_update_client(void *opaque)
{
    VncState *vs = static_cast<VncState *>(opaque);
    DisplayState *ds = vs->ds;
    // Runs before the comparison so that columns reported during the refresh are handled in this
    // same tick.
    if (ds->dpy_refresh)
        ds->dpy_refresh(ds);
    int64_t now = ds->get_clock();
    if (ds->data)
        compare_with_copy(vs);
    int busy = vs->has_update && vs->visible_x < ds->width && vs->visible_y < ds->height;
    int keep_alive;
    vs->timer_interval =
        vnc_next_interval(vs->timer_interval, busy, now - vs->last_update_time, &keep_alive);
    if (keep_alive)
        for (VncClientState *client : vs->vcs)
            if (client && client->update_row && ds->height > 0)
                client->update_row[0] |= 1;
    // A new scan starts only for a viewer that has finished the last one and has a request open.
    // Resetting ux and uy in mid-scan would lose its place.
    for (VncClientState *client : vs->vcs) {
        if (!client || !vnc_is_served(client) || client->ux < vnc_columns(vs) ||
            client->update_requested <= 0)
            continue;
        client->ux = vs->visible_x >> vs->dirty_pixel_shift;
        client->uy = vs->visible_y;
        if (buffer_empty(&client->output))
            vnc_client_write(client);
    }
    vs->has_update = 0;
    vs->last_update_time = now;
    // The timer does not repeat by itself: without this call no further tick would come.
    ds->set_timer(vs->timer, now + vs->timer_interval);
}

void vnc_send_bell(DisplayState *ds)
{
    VncState *vs = static_cast<VncState *>(ds->opaque);
    for (VncClientState *client : vs->vcs) {
        if (!client || !vnc_is_served(client))
            continue;
        // Bells are counted, not merged, and each becomes one message later. The count stops at
        // 255 for a viewer that does not drain its output.
        if (client->vpm.vpm_bell < 255)
            ++client->vpm.vpm_bell;
        if (buffer_empty(&client->output))
            vnc_client_write(client);
    }
}

// Takes ownership of text: it is released with gorf_free on the next call, so the caller must not
// free or reuse it. Viewers are only flagged, and the text is read when the message is built, so a
// slow viewer gets just the latest one.
void vnc_set_server_text(DisplayState *ds, char *text)
{
    VncState *vs = static_cast<VncState *>(ds->opaque);
    gorf_free(vs->server_cut_text);
    vs->server_cut_text = text;
    for (VncClientState *client : vs->vcs) {
        if (!client || !vnc_is_served(client))
            continue;
        client->vpm.vpm_server_cut_text = 1;
        if (buffer_empty(&client->output))
            vnc_client_write(client);
    }
}

// Fills an empty output queue with whatever is pending and returns the number of queued bytes.
// While older output remains it adds nothing, and the pending flags stay set.
size_t vnc_process_messages(VncClientState *vs)
{
    if (!buffer_empty(&vs->output))
        return vs->output.offset;
    VncState *s = vs->vs;
    DisplayState *ds = s->ds;
    // Sent as an update of its own with one rectangle, ahead of any pixels: send_changed_columns
    // clips to vs->width and vs->height, which only now take the new size.
    if (vs->vpm.vpm_resize) {
        vnc_write_u8(vs, 0);
        vnc_write_u8(vs, 0);
        vnc_write_u16(vs, 1);
        vnc_framebuffer_update(vs, 0, 0, ds->width, ds->height, encoding_desktop_size);
        vs->width = ds->width;
        vs->height = ds->height;
    }
    for (; vs->vpm.vpm_bell; --vs->vpm.vpm_bell)
        vnc_write_u8(vs, 2);
    if (vs->vpm.vpm_server_cut_text) {
        const char *text = s->server_cut_text ? s->server_cut_text : "";
        // Message type 3 and three padding bytes; the length and the text without its terminator
        // follow.
        uint8_t header[4] = {3, 0, 0, 0};
        vnc_write(vs, header, 4);
        vnc_write_u32(vs, uint32_t(strlen(text)));
        vnc_write(vs, text, strlen(text));
    }
    vnc_reset_pending_messages(&vs->vpm);
    vs->vpm.vpm_cursor_update = 0;
    if (vnc_is_served(vs) && ds->data && vs->update_row) {
        size_t count_at = 0;
        int n = send_changed_columns(vs, &count_at);
        if (n) {
            // The count goes out high byte first: 300 rectangles are stored as 0x01, 0x2c.
            vs->output.buffer[count_at] = uint8_t(n >> 8);
            vs->output.buffer[count_at + 1] = uint8_t(n);
            // A request is used up only when rectangles were written, so one that finds no changes
            // stays open until there are some.
            if (vs->update_requested > 0)
                --vs->update_requested;
        }
    }
    return vs->output.offset;
}
