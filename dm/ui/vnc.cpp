// The VNC server's connections: the listening socket, up to eight viewers,
// their buffered input and output, the RFB 3.3 handshake and the messages
// viewers send.
#include "dm/ui/vnc.h"

#include "dm/cutils.h"
#include "dm/display_state.h"
#include "dm/ui/vnc_state.h"
#include "dm/vyrstore.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

// Serves viewers over non-blocking sockets, each as a small state machine driven by the display's
// descriptor handlers. Input gathers in a buffer until the current read handler has the bytes it
// expects; the handler then consumes them, asks for more, or names its successor with
// vnc_read_when. Output is queued by the vnc_write functions and sent by vnc_client_write, which
// waits for the socket only when data is left over. Any failure ends in disconnect, which sets
// csock to -1 but keeps the slot, so code must test csock after calls that may send or fail.
VncState *vnc_state;

namespace {

// Display 1 is served on port 5901.
constexpr int vnc_base_port = 5900;
constexpr size_t read_chunk = 4096;
constexpr char protocol_banner[] = "RFB 003.003\n";
// Cut text longer than this is read and dropped rather than buffered.
constexpr uint32_t max_client_cut_text = 1024 * 1024;
// What a viewer may send while nothing reads its input (it waits out a
// failed authentication).
constexpr size_t max_unread_input = 65536;
// Numbers a viewer lists in its encodings message. The negative ones announce what the viewer can
// do rather than a way of packing pixels.
constexpr int32_t enc_raw = 0, enc_hextile = 5, enc_pointer_type_change = -257,
                  enc_vncviewer = -255, enc_kestrane = -254, enc_desktop_size = -223;

// For failures while the server is being set up, before any viewer exists. The message brings its
// own newline, as fputs adds none.
[[noreturn]] void start_failed(const char *message)
{
    fputs(message, stderr);
    exit(1);
}

// With this set, a slow viewer makes send return EAGAIN instead of holding up the whole program.
void set_nonblocking(int fd)
{
    int flags = fcntl(fd, F_GETFL);
    if (flags != -1)
        fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

void vnc_client_read(void *opaque);

// Runs when a socket that had refused some output can take more.
void vnc_client_write_retry(void *opaque)
{
    VncClientState *vs = static_cast<VncClientState *>(opaque);
    // The write handler is removed before writing, because vnc_client_write installs it again if
    // data is still left. Done afterwards, this would drop that new handler; not done at all, an
    // idle writable socket would keep calling back.
    vs->vs->ds->set_fd_handler(vs->csock, nullptr, vnc_client_read, nullptr, vs);
    vnc_client_write(vs);
}

// Ends a connection and readies its slot for the next viewer. The structure itself is not freed,
// since callers further up still look at csock, and the buffers keep their memory.
void disconnect(VncClientState *vs)
{
    VncState *s = vs->vs;
    // The handlers go while csock still names the descriptor; once closed, its number may be given
    // to another connection.
    s->ds->set_fd_handler(vs->csock, nullptr, nullptr, nullptr, nullptr);
    close(vs->csock);
    vs->csock = -1;
    buffer_reset(&vs->input);
    buffer_reset(&vs->output);
    vnc_reset_pending_messages(&vs->vpm);
    vs->pix_bpp = 0;
    vs->read_handler = nullptr;
    vs->cut_text_skip = 0;
    gorf_free(vs->update_row);
    vs->update_row = nullptr;
    vnc_auth_disconnected(vs);
    // This viewer no longer counts, its csock and pix_bpp being cleared above. The display becomes
    // idle only when no other viewer is served.
    for (VncClientState *other : s->vcs)
        if (other && vnc_is_served(other))
            return;
    s->ds->idle = 1;
}

// Reduces a recv or send result to bytes moved or 0. Zero means either nothing to do now or a
// connection just ended, which callers tell apart by csock. A result of 0 from recv is the viewer
// closing, and disconnects too.
ssize_t vnc_client_io_error(VncClientState *vs, ssize_t ret, int error)
{
    if (ret > 0)
        return ret;
    if (ret == -1 && (error == EINTR || error == EAGAIN || error == EWOULDBLOCK))
        return 0;
    disconnect(vs);
    return 0;
}

void vnc_client_read(void *opaque)
{
    VncClientState *vs = static_cast<VncClientState *>(opaque);
    // Reserving first guarantees a full chunk of room behind offset, so recv cannot write past the
    // buffer.
    buffer_reserve(&vs->input, read_chunk);
    ssize_t ret = recv(vs->csock, vs->input.buffer + vs->input.offset, read_chunk, 0);
    ret = vnc_client_io_error(vs, ret, errno);
    if (!ret)
        return;
    vs->input.offset += size_t(ret);
    if (!vs->read_handler && vs->input.offset > max_unread_input) {
        vnc_client_error(vs);
        return;
    }
    vnc_process_input(vs);
}

int protocol_client_msg(VncClientState *vs, uint8_t *data, size_t len);

// The rest of an over-long cut text, a chunk at a time.
int skip_cut_text(VncClientState *vs, uint8_t *, size_t len)
{
    // len is never more than what is left, as each request is the smaller of the rest and a chunk,
    // so this cannot wrap. A text of 2000000 bytes goes as 488 chunks of 4096 and a last one of
    // 1152.
    vs->cut_text_skip -= uint32_t(len);
    if (vs->cut_text_skip)
        vnc_read_when(vs, skip_cut_text, vs->cut_text_skip < read_chunk ? vs->cut_text_skip
                                                                        : read_chunk);
    else
        vnc_read_when(vs, protocol_client_msg, 1);
    return 0;
}

// Takes the 20-byte message whole: the pixel format starts at byte 4, after the type and three
// bytes of padding. A format that cannot be served ends the connection.
void set_pixel_format(VncClientState *vs, const uint8_t *m)
{
    VncState *s = vs->vs;
    int bpp = m[4], big_endian = m[6], true_colour = m[7];
    int red_max = read_u16(m, 8), green_max = read_u16(m, 10), blue_max = read_u16(m, 12);
    int red_shift = m[14], green_shift = m[15], blue_shift = m[16];
    if (!true_colour) {
        vnc_client_error(vs);
        return;
    }
    int native = vnc_format_is_native(s, bpp, big_endian, red_max, green_max, blue_max,
                                      red_shift, green_shift, blue_shift);
    // A shift past the pixel would leave that colour out and shift by more
    // than the word holds.
    if (!native && ((bpp != 8 && bpp != 16 && bpp != 32) || red_shift >= bpp ||
                    green_shift >= bpp || blue_shift >= bpp)) {
        vnc_client_error(vs);
        return;
    }
    vnc_set_writer(vs, native);
    vs->pix_big_endian = big_endian;
    vs->red_max = red_max;
    vs->green_max = green_max;
    vs->blue_max = blue_max;
    vs->red_shift = red_shift;
    vs->green_shift = green_shift;
    vs->blue_shift = blue_shift;
    // Held in bytes, so 32 bits become 4. A non-zero value is also what makes vnc_is_served count
    // this viewer.
    vs->pix_bpp = bpp / 8;
    vs->vpm.vpm_cursor_update = 1;
    // If output is still queued, the next vnc_client_write comes by vnc_process_messages anyway
    // before it sends.
    if (buffer_empty(&vs->output))
        vnc_client_write(vs);
}

void set_encodings(VncClientState *vs, const uint8_t *list, int count)
{
    // A new list replaces the earlier one, so abilities it does not repeat are lost.
    vs->has_resize = vs->has_hextile = vs->has_pointer_type_change = 0;
    vs->has_cursor_encoding = 0;
    vs->absolute = -1;
    // The list is walked backwards so that the viewer's earlier entries, its preferred ones, are
    // applied last and win: hextile before raw leaves hextile on, raw before hextile leaves it
    // off.
    for (int i = count - 1; i >= 0; --i) {
        // The numbers are signed on the wire as well: ff ff ff 21 reads as -223.
        switch (int32_t(read_u32(list, size_t(i) * 4))) {
        case enc_raw: vs->has_hextile = 0; break;
        case enc_hextile: vs->has_hextile = 1; break;
        case enc_pointer_type_change: vs->has_pointer_type_change = 1; break;
        case enc_vncviewer: vs->is_vncviewer = 1; break;
        case enc_kestrane: vs->is_kestrane = 1; break;
        case enc_desktop_size: vs->has_resize = 1; break;
        default: break;
        }
    }
    DisplayState *ds = vs->vs->ds;
    check_pointer_type_change(vs, ds->mouse_is_absolute ? ds->mouse_is_absolute() : 0);
    if (vs->csock != -1 && vs->pix_bpp) {
        vs->vpm.vpm_cursor_update = 1;
        if (buffer_empty(&vs->output))
            vnc_client_write(vs);
    }
}

void framebuffer_update_request(VncClientState *vs, int incremental, int x, int y, int w, int h)
{
    VncState *s = vs->vs;
    DisplayState *ds = s->ds;
    // A full request marks its rectangle as changed, so it is sent even if the guest drew nothing.
    // An incremental one only adds to the count of requests.
    if (!incremental) {
        set_bits_in_row(s, vs->update_row, x, y, w, h);
        s->has_update = 1;
    }
    s->visible_x = s->visible_y = 0;
    s->visible_w = ds->width;
    s->visible_h = ds->height;
    // The count stops at INT_MAX, as a signed overflow would be undefined.
    if (vs->update_requested < INT_MAX)
        ++vs->update_requested;
    // Setting the timer to the present time makes the update due at once instead of after the
    // usual interval.
    ds->set_timer(s->timer, ds->get_clock());
}

// 0 when the message is complete and handled, else the bytes it needs.
int client_cut_text(VncClientState *vs, uint8_t *data, size_t len)
{
    // Called up to three times for one message: with the type byte, with the 8-byte header that
    // holds the length, and with the text complete.
    if (len == 1)
        return 8;
    uint32_t text_len = read_u32(data, 4);
    // The limit also keeps 8 + text_len within an int. Returning -1 tells the caller that
    // skip_cut_text now owns the input.
    if (len == 8 && text_len > max_client_cut_text) {
        vs->cut_text_skip = text_len;
        vnc_read_when(vs, skip_cut_text,
                      text_len < read_chunk ? text_len : read_chunk);
        return -1;
    }
    if (len == 8 && text_len)
        return int(8 + text_len);
    // The text has no terminating NUL in the buffer, so its length goes along. An empty text
    // arrives here straight from the 8-byte header.
    vyrstore_set_guest_clipboard(reinterpret_cast<const char *>(data + 8), int(text_len));
    return 0;
}

// Handles one message, always seen from its first byte. A non-zero return is the total length
// needed, and the same bytes are offered again once that much has come; 0 means len bytes are used
// up. Three encodings, for instance, take calls with 1, 4 and 16 bytes.
int protocol_client_msg(VncClientState *vs, uint8_t *data, size_t len)
{
    switch (data[0]) {
    case 0:
        if (len == 1)
            return 20;
        set_pixel_format(vs, data);
        break;
    case 2:
        if (len == 1)
            return 4;
        // A count of zero needs no further bytes and goes straight on to be handled.
        if (len == 4 && read_u16(data, 2))
            return 4 + read_u16(data, 2) * 4;
        set_encodings(vs, data + 4, read_u16(data, 2));
        break;
    case 3:
        if (len == 1)
            return 10;
        framebuffer_update_request(vs, data[1], read_u16(data, 2), read_u16(data, 4),
                                   read_u16(data, 6), read_u16(data, 8));
        break;
    case 4:
        if (len == 1)
            return 8;
        vnc_key_event(vs, data[1], read_u32(data, 4));
        break;
    case 5:
        if (len == 1)
            return 6;
        vnc_pointer_event(vs, data[1], read_u16(data, 2), read_u16(data, 4));
        break;
    case 6: {
        int need = client_cut_text(vs, data, len);
        // Returning here drops the 8 header bytes and leaves skip_cut_text in place; the re-arming
        // below would replace it and read the text as messages.
        if (need < 0)
            return 0;
        if (need)
            return need;
        break;
    }
    case 254:
        if (len == 1)
            return 8;
        vnc_scancode_event(vs, data[1], read_u32(data, 4));
        break;
    // The length of an unknown type is unknown too, so the start of the next message cannot be
    // found and the connection ends.
    default:
        vnc_client_error(vs);
        return 0;
    }
    // A handler above may have ended the connection, and then the read handler must stay cleared.
    if (vs->csock != -1)
        vnc_read_when(vs, protocol_client_msg, 1);
    return 0;
}

// The copy gives sscanf the terminating NUL that the input buffer lacks. The 12 bytes look like
// the banner sent to the viewer.
int protocol_version(VncClientState *vs, uint8_t *data, size_t len)
{
    char local[13];
    memcpy(local, data, len < 12 ? len : 12);
    local[12] = '\0';
    int major, minor;
    if (sscanf(local, "RFB %03d.%03d\n", &major, &minor) != 2) {
        fprintf(stderr, "Protocol version error.\n");
        vnc_client_error(vs);
        return 0;
    }
    // A viewer answering 003.008 is turned away, as only 3.3 and 3.4 are accepted.
    if (major != 3 || (minor != 3 && minor != 4)) {
        fprintf(stderr, "Client uses unsupported protocol version %d.%d.\n", major, minor);
        vnc_client_error(vs);
        return 0;
    }
    vnc_start_auth(vs);
    return 0;
}

// Returns a closed slot or fills an empty one, and null when all are connected or memory runs out.
VncClientState *free_slot(VncState *vs)
{
    for (VncClientState *&slot : vs->vcs) {
        if (slot && slot->csock != -1)
            continue;
        if (!slot) {
            slot = static_cast<VncClientState *>(gorf_mallocz(sizeof *slot));
            // Zero is a valid descriptor, so an unused slot has to be marked with -1.
            if (slot)
                slot->csock = -1;
        }
        return slot;
    }
    return nullptr;
}

void vnc_listen_read(void *opaque)
{
    VncState *vs = static_cast<VncState *>(opaque);
    DisplayState *ds = vs->ds;
    int fd = accept(vs->lsock, nullptr, nullptr);
    if (fd < 0)
        return;
    VncClientState *client = free_slot(vs);
    if (!client) {
        close(fd);
        return;
    }
    client->vs = vs;
    ds->idle = 0;
    // One 64-bit word of change marks for each screen row, with at least one row so that the size
    // is never zero. If this fails, csock is still -1 and the slot stays free.
    void *rows = gorf_reallocz(client->update_row,
                               size_t(ds->height > 0 ? ds->height : 1) * sizeof(uint64_t));
    if (!rows) {
        close(fd);
        return;
    }
    client->update_row = static_cast<uint64_t *>(rows);
    set_nonblocking(fd);
    client->csock = fd;
    ds->set_fd_handler(fd, nullptr, vnc_client_read, nullptr, client);
    // The slot may have served another viewer before, whose abilities must not carry over.
    client->is_vncviewer = client->is_kestrane = client->has_resize = client->has_hextile = 0;
    client->has_pointer_type_change = client->has_cursor_encoding = 0;
    client->absolute = -1;
    client->last_x = client->last_y = -1;
    client->update_requested = 0;
    client->ux = 64;  // no pass in progress
    client->uy = 0;
    // sizeof counts the terminating NUL, which is not sent; 12 bytes go out.
    vnc_write(client, protocol_banner, sizeof protocol_banner - 1);
    vnc_flush(client);
    vnc_read_when(client, protocol_version, 12);
    // All viewers share one timer, made at the first connection and kept from then on.
    if (!vs->timer) {
        vs->timer = ds->init_timer(vnc_update_client, vs);
        vs->timer_interval = 30;
    }
}

// Opens the listening socket and returns the port actually bound, which may be above the one asked
// for.
int listen_at(VncState *vs, const sockaddr_in *address, int find_unused)
{
    vs->lsock = socket(AF_INET, SOCK_STREAM, 0);
    if (vs->lsock < 0)
        start_failed("Could not create socket\n");
    int on = 1;
    // Lets a restarted server bind its port while old connections are still in TIME_WAIT.
    if (setsockopt(vs->lsock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0)
        start_failed("setsockopt() failed\n");
    sockaddr_in addr = *address;
    int port = vs->display + vnc_base_port;
    // With find_unused, display 1 tries 5901, then 5902 and so on while the port is in use; any
    // other error ends the program.
    for (;;) {
        // Tested before the cast to 16 bits, which would turn 65536 into port 0.
        if (port > 65535)
            start_failed("bind() failed\n");
        addr.sin_port = htons(uint16_t(port));
        if (bind(vs->lsock, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0)
            break;
        if (errno != EADDRINUSE || !find_unused)
            start_failed("bind() failed\n");
        ++port;
    }
    if (listen(vs->lsock, 1) < 0)
        start_failed("listen() failed\n");
    set_nonblocking(vs->lsock);
    vs->ds->set_fd_handler(vs->lsock, nullptr, vnc_listen_read, nullptr, vs);
    return port;
}

}  // namespace

// Makes room for len bytes behind offset, which must not exceed capacity. An empty buffer asked
// for 4096 bytes grows to 5120. Growing may move the memory, so pointers into the buffer are stale
// afterwards.
void buffer_reserve(Buffer *b, size_t len)
{
    if (b->capacity - b->offset >= len)
        return;
    b->capacity += len + 1024;
    void *p = gorf_realloc(b->buffer, b->capacity);
    if (!p) {
        fprintf(stderr, "vnc: out of memory\n");
        exit(1);
    }
    b->buffer = static_cast<uint8_t *>(p);
}

int buffer_empty(const Buffer *b)
{
    return b->offset == 0;
}

void buffer_reset(Buffer *b)
{
    b->offset = 0;
}

// data must not point into b itself, since reserving may move that memory before the copy.
void buffer_append(Buffer *b, const void *data, size_t len)
{
    buffer_reserve(b, len);
    memcpy(b->buffer + b->offset, data, len);
    b->offset += len;
}

void vnc_reset_pending_messages(vnc_pending_messages *vpm)
{
    vpm->vpm_resize = 0;
    vpm->vpm_bell = 0;
    vpm->vpm_server_cut_text = 0;
}

int vnc_is_served(const VncClientState *vs)
{
    return vs->csock != -1 && vs->pix_bpp != 0;
}

uint8_t read_u8(const uint8_t *data, size_t offset)
{
    return data[offset];
}

// Big-endian, as the protocol sends numbers: 17 0c reads as 5900. The caller must have the bytes
// already.
uint16_t read_u16(const uint8_t *data, size_t offset)
{
    return uint16_t(data[offset] << 8 | data[offset + 1]);
}

// The casts come before the shifts because a byte above 7f shifted by 24 would overflow an int.
uint32_t read_u32(const uint8_t *data, size_t offset)
{
    return uint32_t(data[offset]) << 24 | uint32_t(data[offset + 1]) << 16 |
           uint32_t(data[offset + 2]) << 8 | data[offset + 3];
}

// Only queues the data; nothing leaves until vnc_flush or vnc_client_write.
void vnc_write(VncClientState *vs, const void *data, size_t len)
{
    buffer_append(&vs->output, data, len);
}

void vnc_write_u8(VncClientState *vs, uint8_t value)
{
    vnc_write(vs, &value, 1);
}

void vnc_write_u16(VncClientState *vs, uint16_t value)
{
    uint8_t b[2] = {uint8_t(value >> 8), uint8_t(value)};
    vnc_write(vs, b, 2);
}

void vnc_write_u32(VncClientState *vs, uint32_t value)
{
    uint8_t b[4] = {uint8_t(value >> 24), uint8_t(value >> 16), uint8_t(value >> 8),
                    uint8_t(value)};
    vnc_write(vs, b, 4);
}

void vnc_write_s32(VncClientState *vs, int32_t value)
{
    vnc_write_u32(vs, uint32_t(value));
}

// The 12-byte header of one rectangle. The caller must follow it with the contents that encoding
// calls for.
void vnc_framebuffer_update(VncClientState *vs, int x, int y, int w, int h, int32_t encoding)
{
    vnc_write_u16(vs, uint16_t(x));
    vnc_write_u16(vs, uint16_t(y));
    vnc_write_u16(vs, uint16_t(w));
    vnc_write_u16(vs, uint16_t(h));
    vnc_write_s32(vs, encoding);
}

// Sends until nothing is queued and vnc_process_messages adds nothing more, or until the socket
// takes less than offered.
void vnc_client_write(void *opaque)
{
    VncClientState *vs = static_cast<VncClientState *>(opaque);
    while (vs->csock != -1) {
        vnc_process_messages(vs);
        if (buffer_empty(&vs->output))
            return;
        // MSG_NOSIGNAL turns a write to a closed connection into an error result; otherwise
        // SIGPIPE would end the program.
        ssize_t ret = send(vs->csock, vs->output.buffer, vs->output.offset, MSG_NOSIGNAL);
        ret = vnc_client_io_error(vs, ret, errno);
        if (vs->csock == -1)
            return;
        if (size_t(ret) == vs->output.offset) {
            buffer_reset(&vs->output);
            continue;
        }
        // Of 10000 bytes with 4000 taken, 6000 move to the front. If the socket took none, ret is
        // 0 and all stay in place, and the write handler resumes either way.
        memmove(vs->output.buffer, vs->output.buffer + ret, vs->output.offset - size_t(ret));
        vs->output.offset -= size_t(ret);
        vs->vs->ds->set_fd_handler(vs->csock, nullptr, vnc_client_read, vnc_client_write_retry,
                                   vs);
        return;
    }
}

void vnc_flush(VncClientState *vs)
{
    if (vs->csock != -1 && !buffer_empty(&vs->output))
        vnc_client_write(vs);
}

void vnc_read_when(VncClientState *vs, VncReadEvent *handler, size_t expect)
{
    vs->read_handler = handler;
    vs->read_handler_expect = expect;
}

// Runs handlers for as long as the buffer holds what they expect, as one read can bring several
// messages.
void vnc_process_input(VncClientState *vs)
{
    while (vs->read_handler && vs->input.offset >= vs->read_handler_expect) {
        // Kept apart because the handler may set a new expectation through vnc_read_when, while
        // the bytes to remove are those it was given.
        size_t len = vs->read_handler_expect;
        int ret = vs->read_handler(vs, vs->input.buffer, len);
        // The buffer was reset by disconnect, so its offset must not be reduced any further.
        if (vs->csock == -1)
            return;
        if (ret) {
            vs->read_handler_expect = size_t(ret);
            continue;
        }
        memmove(vs->input.buffer, vs->input.buffer + len, vs->input.offset - len);
        vs->input.offset -= len;
    }
}

// EINVAL is not among the errors worth a retry, so this always disconnects.
void vnc_client_error(VncClientState *vs)
{
    vnc_client_io_error(vs, -1, EINVAL);
}

// Answers the viewer's init byte, whose value is ignored, with the screen size, the server's pixel
// format and the title.
int protocol_client_init(VncClientState *vs, uint8_t *, size_t)
{
    VncState *s = vs->vs;
    DisplayState *ds = s->ds;
    if (ds->hw_update)
        ds->hw_update(ds->hw_opaque);
    vnc_write_u16(vs, uint16_t(ds->width));
    vnc_write_u16(vs, uint16_t(ds->height));
    vs->width = ds->width;
    vs->height = ds->height;
    vnc_write_u8(vs, uint8_t(s->depth * 8));
    // Four-byte pixels are announced as 32 bits with 24 of colour; two-byte ones as 16 and 16.
    vnc_write_u8(vs, uint8_t(s->depth == 4 ? 24 : s->depth * 8));
    vnc_write_u8(vs, 0);  // big-endian
    vnc_write_u8(vs, 1);  // true colour
    vnc_write_u16(vs, uint16_t(s->red_max1));
    vnc_write_u16(vs, uint16_t(s->green_max1));
    vnc_write_u16(vs, uint16_t(s->blue_max1));
    vnc_write_u8(vs, uint8_t(s->red_shift1));
    vnc_write_u8(vs, uint8_t(s->green_shift1));
    vnc_write_u8(vs, uint8_t(s->blue_shift1));
    // Padding that fills the pixel format up to 16 bytes.
    uint8_t pad[3] = {};
    vnc_write(vs, pad, 3);
    const char *title = s->title ? s->title : "";
    vnc_write_u32(vs, uint32_t(strlen(title)));
    vnc_write(vs, title, strlen(title));
    // The viewer is given the server's own format until it asks for another.
    vnc_set_writer(vs, 1);
    vnc_flush(vs);
    vnc_read_when(vs, protocol_client_msg, 1);
    return 0;
}

int vnc_display_init(DisplayState *ds, const sockaddr_in *address, int find_unused,
                     const char *title, const char *keyboard_layout)
{
    VncState *vs = static_cast<VncState *>(gorf_mallocz(sizeof(VncState)));
    if (!vs)
        exit(1);
    ds->opaque = vs;
    vs->ds = ds;
    vnc_state = vs;
    vs->lsock = -1;
    // The SDL hook is set only if the window was set up first, so that must happen before this
    // call. The window's depth and pixels are then shared; otherwise the server works with 32 bits
    // of its own.
    bool sdl = ds->dpy_resize_sdl != nullptr;
    if (sdl) {
        vnc_set_server_format(vs, ds->depth / 8);
    } else {
        ds->depth = 32;
        ds->idle = 1;
        vnc_set_server_format(vs, 4);
    }
    const char *layout = keyboard_layout ? keyboard_layout : "en-us";
    vs->kbd_layout = vnc_keymap::init_keyboard_layout(layout);
    if (!vs->kbd_layout)
        exit(1);
    vs->kbd_layout_name = gorf_strdup(layout);
    vs->modifiers_state[0x45] = 1;
    vs->title = gorf_strdup(title ? title : "");
    ds->dpy_update = vnc_dpy_update;
    ds->dpy_resize = vnc_dpy_resize;
    ds->dpy_resize_shared = sdl ? nullptr : vnc_dpy_resize_shared;
    ds->dpy_setdata = sdl ? ds->dpy_setdata : vnc_dpy_setdata;
    ds->dpy_refresh = vnc_dpy_refresh;
    ds->dpy_set_server_text = vnc_set_server_text;
    ds->dpy_bell = vnc_send_bell;
    if (sdl)
        vnc_dpy_resize_shared(ds, ds->width, ds->height, ds->depth, ds->linesize, ds->data);
    else
        vnc_dpy_resize(ds, 640, 400);
    if (address->sin_family != AF_INET) {
        fprintf(stderr, "Invalid socket family %x\n", address->sin_family);
        exit(1);
    }
    // sin_port carries the display number here, and listen_at adds the base port to it.
    vs->display = ntohs(address->sin_port);
    return listen_at(vs, address, find_unused);
}

void vnc_keymap_change(DisplayState *ds, const char *name)
{
    VncState *vs = static_cast<VncState *>(ds->opaque);
    if (vs->kbd_layout_name && !strcmp(name, vs->kbd_layout_name))
        return;
    // The new layout is loaded before the old one is freed, so a name that fails leaves the
    // keyboard working as before.
    vnc_keymap::kbd_layout_t *layout = vnc_keymap::init_keyboard_layout(name);
    if (!layout) {
        fprintf(stderr, "Failed to initialise new keyboard layout\n");
        return;
    }
    fprintf(stderr, "Initialise new keyboard layout %s\n", name);
    gorf_free(vs->kbd_layout_name);
    gorf_free(vs->kbd_layout);
    vs->kbd_layout_name = gorf_strdup(name);
    vs->kbd_layout = layout;
}

void vnc_start_viewer(void)
{
    fprintf(stderr, "vncviewer start not supported\n");
    exit(1);
}
