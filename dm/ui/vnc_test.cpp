// The VNC server's parts on their own: DES against the standard's vectors,
// hextile tiles byte for byte, pixel conversion, change masks, the update
// interval, and the server messages of a resize, with viewers on socket
// pairs.
#include "dm/display_state.h"
#include "dm/ui/vnc.h"
#include "dm/ui/vnc_state.h"

#include <gtest/gtest.h>

#include <string.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// Checks the server's building blocks without a network viewer, mostly through tables of inputs
// and expected bytes. The fixture vnc_parts holds one zeroed DisplayState and VncState with stub
// callbacks, and add_client attaches viewers over socket pairs. Encoder tests read a client's
// output buffer directly through output, while update and message tests read what was flushed to
// the other end of the pair through received. The server format has to be set before a client is
// added, since add_client picks its writers from the current depth. The last test opens real
// listening sockets instead.
std::vector<uint8_t> bytes_of(uint64_t v)
{
    std::vector<uint8_t> b(8);
    for (int i = 7; i >= 0; --i, v >>= 8)
        b[size_t(i)] = uint8_t(v);
    return b;
}

// Mirrors the bits of a byte, so 0x13 (00010011) becomes 0xc8 (11001000). VNC authentication takes
// each DES key byte in mirrored bit order, so the standard's keys have to be mirrored before they
// reach deskey.
uint8_t reversed(uint8_t b)
{
    uint8_t r = 0;
    for (int i = 0; i < 8; ++i)
        r = uint8_t(r | ((b >> i) & 1) << (7 - i));
    return r;
}

TEST(vnc_des, StandardVectorsWithBitReversedKeyBytes)
{
    struct {
        uint64_t key, plain, cipher;
    } cases[] = {
        {0x133457799BBCDFF1, 0x0123456789ABCDEF, 0x85E813540F0AB405},
        {0x0123456789ABCDEF, 0x4E6F772069732074, 0x3FA40E8A984D4815},
        {0x0E329232EA6D0D73, 0x8787878787878787, 0x0000000000000000},
        {0x0101010101010101, 0x95F8A5E5DD31D900, 0x8000000000000000},
    };
    for (const auto &c : cases) {
        std::vector<uint8_t> key = bytes_of(c.key), plain = bytes_of(c.plain), out(8);
        for (uint8_t &b : key)
            b = reversed(b);
        // deskey installs the schedule that later des calls use: mode 0 to encrypt, mode 1 to
        // decrypt. The direction therefore changes by loading the key again, not by an argument to
        // des.
        deskey(key.data(), 0);
        des(plain.data(), out.data());
        EXPECT_EQ(out, bytes_of(c.cipher)) << std::hex << c.key;
        deskey(key.data(), 1);
        // Input and output are the same buffer here, so this also checks that des works in place.
        des(out.data(), out.data());
        EXPECT_EQ(out, plain) << std::hex << c.key;
    }
    // The schedule goes out and back in unchanged.
    uint32_t schedule[32];
    deskey(bytes_of(0x0123456789ABCDEF).data(), 0);
    cpkey(schedule);
    std::vector<uint8_t> a(8), b(8), plain = bytes_of(0x1122334455667788);
    des(plain.data(), a.data());
    // Another key is loaded in between, so the two results can agree only if usekey really put the
    // saved schedule back.
    deskey(bytes_of(0).data(), 0);
    usekey(schedule);
    des(plain.data(), b.data());
    EXPECT_EQ(a, b);
}

// A server record and one viewer whose output the tests read; the viewer's
// socket is one end of a pair.
class vnc_parts : public testing::Test {
protected:
    void SetUp() override
    {
        // Zeroing leaves every optional callback, the timer and the viewer slots empty; the tests
        // rely on this, and add_client looks for a null slot.
        memset(&ds, 0, sizeof ds);
        ds.set_fd_handler = [](int, IOCanRWHandler *, IOHandler *, IOHandler *, void *) {
            return 0;
        };
        ds.get_clock = [] { return int64_t(0); };
        ds.set_timer = [](GORFTimer *, int64_t) { return 0; };
        memset(&vs, 0, sizeof vs);
        vs.ds = &ds;
        vs.lsock = -1;
        ds.opaque = &vs;
        vnc_set_server_format(&vs, 4);
    }
    void TearDown() override
    {
        for (auto &c : clients) {
            // A viewer that the server dropped has csock set to -1, and its descriptor must not be
            // closed a second time.
            if (c.csock != -1)
                close(c.csock);
            free_client(c);
        }
        for (int fd : peers)
            close(fd);
    }
    static void free_client(VncClientState &c)
    {
        free(c.output.buffer);
        free(c.input.buffer);
        free(c.update_row);
    }

    // A served viewer in the server's own format, or with `bpp` and
    // `big_endian` in a 565 (16-bit) or 888 (32-bit) format of its own.
    VncClientState *add_client(int bpp = 0, int big_endian = 0)
    {
        clients.emplace_back();
        VncClientState *c = &clients.back();
        memset(c, 0, sizeof *c);
        int pair[2];
        socketpair(AF_UNIX, SOCK_STREAM, 0, pair);
        c->csock = pair[0];
        peers.push_back(pair[1]);
        c->vs = &vs;
        c->ux = 64;
        if (bpp == 0) {
            // pix_bpp is in bytes although the bpp argument is in bits. A nonzero value also makes
            // the viewer count as served, which the bell test undoes by setting it to 0.
            c->pix_bpp = vs.depth;
            vnc_set_writer(c, 1);
        } else {
            c->pix_bpp = bpp / 8;
            c->pix_big_endian = big_endian;
            bool wide = bpp == 32;
            // blue_shift stays 0 from the memset, which is right for both layouts.
            c->red_max = wide ? 255 : 31;
            c->green_max = wide ? 255 : 63;
            c->blue_max = wide ? 255 : 31;
            c->red_shift = wide ? 16 : 11;
            c->green_shift = wide ? 8 : 5;
            vnc_set_writer(c, 0);
        }
        // The first free slot is taken and nothing is removed from peers, so viewers and their
        // peer sockets share the order in which they were added: received(0) reads the first
        // viewer.
        for (int i = 0; i < VNC_MAX_CLIENTS; ++i)
            if (!vs.vcs[i]) {
                vs.vcs[i] = c;
                break;
            }
        return c;
    }
    // Takes what the client has buffered and empties the buffer, so the next call sees only newer
    // bytes. It works only for calls that do not flush.
    static std::vector<uint8_t> output(VncClientState *c)
    {
        std::vector<uint8_t> out(c->output.buffer, c->output.buffer + c->output.offset);
        buffer_reset(&c->output);
        return out;
    }
    std::vector<uint8_t> received(size_t peer)
    {
        // Reads without waiting, so a viewer that was sent nothing gives an empty vector instead
        // of blocking the test. One call returns at most 65536 bytes.
        std::vector<uint8_t> got(65536);
        ssize_t n = recv(peers[peer], got.data(), got.size(), MSG_DONTWAIT);
        got.resize(n > 0 ? size_t(n) : 0);
        return got;
    }

    DisplayState ds;
    VncState vs;
    std::vector<VncClientState> clients = std::vector<VncClientState>();
    std::vector<int> peers;

public:
    // The server record keeps pointers into this vector. Reserving every slot up front keeps them
    // valid while viewers are added, as long as a test adds no more than VNC_MAX_CLIENTS.
    vnc_parts() { clients.reserve(VNC_MAX_CLIENTS); }
};

// A w x h tile of 8-bit pixels from rows of text, one character a pixel.
std::vector<uint8_t> tile8(const std::vector<std::string> &rows)
{
    std::vector<uint8_t> t;
    for (const std::string &r : rows)
        for (char c : r)
            t.push_back(uint8_t(c - '0'));
    return t;
}

TEST_F(vnc_parts, HextileTilesByteForByte)
{
    vnc_set_server_format(&vs, 1);
    VncClientState *c = add_client();
    // The first expected byte holds the hextile flags: 1 raw, 2 background given, 4 foreground
    // given, 8 runs follow, 0x10 each run has its own colour. A run is then two bytes, x and y in
    // the first, width and height less one in the second. In "0110" over "1001" the first run
    // starts at 1,0 and is 2 wide, giving 0x10 0x10, and the last sits at 3,1, giving 0x31 0x00.
    struct {
        const char *what;
        std::vector<std::string> rows;
        int has_bg, has_fg;
        uint8_t last_bg, last_fg;
        std::vector<uint8_t> bytes;
        int has_fg_after;
    } cases[] = {
        {"one colour, the known background, no foreground yet", {"55", "55"}, 1, 0, 5, 0,
         {0x04, 0}, 1},
        {"one colour, both known", {"55", "55"}, 1, 1, 5, 0, {0x00}, 1},
        {"the first tile of a rectangle", {"55", "55"}, 0, 0, 0, 0, {0x06, 5, 0}, 1},
        {"two colours, the rarer as foreground", {"3777", "7777"}, 0, 0, 0, 0,
         {0x0e, 7, 3, 1, 0x00, 0x00}, 1},
        {"runs of the foreground become rows", {"0110", "1001"}, 1, 1, 0, 1,
         {0x08, 3, 0x10, 0x10, 0x01, 0x00, 0x31, 0x00}, 1},
        {"three colours, each run with its colour", {"0120", "0000"}, 1, 1, 0, 1,
         {0x18, 2, 1, 0x10, 0x00, 2, 0x20, 0x00}, 0},
    };
    for (const auto &t : cases) {
        std::vector<uint8_t> px = tile8(t.rows);
        int w = int(t.rows[0].size()), h = int(t.rows.size());
        // Working copies, because the encoder updates the remembered colours and flags through
        // these pointers.
        uint8_t last_bg = t.last_bg, last_fg = t.last_fg;
        int has_bg = t.has_bg, has_fg = t.has_fg;
        // Pixels are one byte and the rows are packed, so the width also serves as the stride.
        c->send_hextile_tile(c, px.data(), w, w, h, &last_bg, &last_fg, &has_bg, &has_fg);
        EXPECT_EQ(output(c), t.bytes) << t.what;
        // After the tile with a colour per run the foreground no longer counts as known, so the
        // next tile would have to give it again.
        EXPECT_EQ(has_fg, t.has_fg_after) << t.what;
    }
}

TEST_F(vnc_parts, ThreeColourTilesGoRawWhenTheirRunsOutgrowThePixels)
{
    vnc_set_server_format(&vs, 1);
    VncClientState *c = add_client();
    // n single-pixel runs of colours 1 and 2 on a background of 0: three
    // bytes each, against 256 bytes of raw pixels.
    for (int runs : {85, 86}) {
        // 85 runs take 255 bytes and still beat 256 raw ones; 86 take 258 and do not.
        std::vector<uint8_t> px(256, 0);
        // Eight runs a row on every other column, with odd rows shifted left by one: run 7 lands
        // on pixel 15 and run 8 on pixel 16. No two runs touch side by side or above each other,
        // so the encoder cannot merge them. Colours 1 and 2 alternate.
        for (int i = 0; i < runs; ++i)
            px[size_t(i) * 2 + 1 - size_t(i / 8 % 2)] = uint8_t(1 + i % 2);
        uint8_t bg = 0, fg = 0;
        int has_bg = 0, has_fg = 0;
        c->send_hextile_tile(c, px.data(), 16, 16, 16, &bg, &fg, &has_bg, &has_fg);
        std::vector<uint8_t> out = output(c);
        ASSERT_FALSE(out.empty());
        if (runs == 85) {
            EXPECT_EQ(out[0], 0x1e) << runs;
            // Flags, background and foreground, the run count, then three bytes a run.
            EXPECT_EQ(out.size(), 1 + 2 + 1 + 85 * 3u) << runs;
        } else {
            EXPECT_EQ(out[0], 0x01) << runs;
            EXPECT_EQ(out.size(), 1 + 256u) << runs;
            // A raw tile establishes no background, so the flag is still 0 and the next tile has
            // to send its own.
            EXPECT_EQ(has_bg, 0);
        }
    }
}

TEST_F(vnc_parts, ConvertingWritersScaleEachComponent)
{
    struct {
        const char *what;
        int server_depth;
        uint32_t pixel;
        int bpp, big_endian;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"16-bit red 31 to 888 little-endian", 2, 0xf800, 32, 0, {0x00, 0x00, 0xf8, 0x00}},
        {"16-bit green 63 to 888 big-endian", 2, 0x07e0, 32, 1, {0x00, 0x00, 0xfc, 0x00}},
        {"32-bit white to 565 big-endian", 4, 0xffffff, 16, 1, {0xff, 0xff}},
        {"32-bit blue 0x80 to 565 little-endian", 4, 0x000080, 16, 0, {0x10, 0x00}},
    };
    // Each case adds another viewer, so this table can hold no more than VNC_MAX_CLIENTS entries.
    for (const auto &t : cases) {
        vnc_set_server_format(&vs, t.server_depth);
        VncClientState *c = add_client(t.bpp, t.big_endian);
        // Only the first server_depth bytes of the 32-bit pixel are read, which for depth 2 are
        // its low half on a little-endian host. 0xf800 is red 31, scaled to 248, or 0xf8, and
        // lands in the third byte.
        c->write_pixels(c, &t.pixel, t.server_depth);
        EXPECT_EQ(output(c), t.bytes) << t.what;
    }
}

TEST(vnc_updates, ColumnsAreSixtyFourAtMost)
{
    // The shift is the smallest that leaves at most 64 columns, so a row fits one 64-bit mask. 720
    // pixels would make 90 columns at shift 3 and make 45 at shift 4; 65 pixels already need shift
    // 1.
    struct {
        int width, shift;
    } cases[] = {{640, 4}, {1024, 4}, {1280, 5}, {64, 0}, {65, 1}, {720, 4}, {2048, 5}};
    for (const auto &c : cases)
        EXPECT_EQ(vnc_dirty_pixel_shift(c.width), c.shift) << c.width;
}

TEST(vnc_updates, IntervalHalvesWhileBusyAndGrowsWhileIdle)
{
    int interval = 2000, keep_alive = 0;
    std::vector<int> busy;
    for (int i = 0; i < 7; ++i)
        busy.push_back(interval = vnc_next_interval(interval, 1, 30, &keep_alive));
    // Halving rounds down, and the last step stops at 30 where 31 / 2 would give 15.
    EXPECT_EQ(busy, (std::vector<int>{1000, 500, 250, 125, 62, 31, 30}));
    // Growth stops at 2000. A keep-alive is due only when the interval passed in is already at
    // that limit and at least 5000 has gone by since the last update: the first call starts at
    // 1960 and the second is one short, so neither asks for it.
    interval = 1960;
    EXPECT_EQ(interval = vnc_next_interval(interval, 0, 5000, &keep_alive), 2000);
    EXPECT_EQ(keep_alive, 0);
    EXPECT_EQ(vnc_next_interval(interval, 0, 4999, &keep_alive), 2000);
    EXPECT_EQ(keep_alive, 0);
    EXPECT_EQ(vnc_next_interval(interval, 0, 5000, &keep_alive), 2000);
    EXPECT_EQ(keep_alive, 1);
}

TEST_F(vnc_parts, MarksCoverWholeColumnsInsideTheSurface)
{
    ds.width = 640;
    ds.height = 4;
    // 640 pixels at shift 4 make forty columns of 16 pixels. Pixel 17 falls in column 1, so its
    // row reads 2; pixels 15 and 16 lie in columns 0 and 1, so theirs reads 3; and 630 falls in
    // column 39, the last one.
    vs.dirty_pixel_shift = vnc_dirty_pixel_shift(640);
    struct {
        const char *what;
        int x, y, w, h;
        std::vector<uint64_t> rows;
    } cases[] = {
        {"one pixel", 17, 1, 1, 1, {0, 2, 0, 0}},
        {"across a column edge", 15, 0, 2, 1, {3, 0, 0, 0}},
        {"cut at the right and bottom edges", 630, 2, 100, 100, {0, 0, 1ull << 39, 1ull << 39}},
        {"beyond the right edge", 640, 0, 10, 4, {0, 0, 0, 0}},
        {"no width", 0, 0, 0, 4, {0, 0, 0, 0}},
        {"the whole width", 0, 3, 640, 1, {0, 0, 0, (1ull << 40) - 1}},
    };
    for (const auto &c : cases) {
        std::vector<uint64_t> rows(4);
        set_bits_in_row(&vs, rows.data(), c.x, c.y, c.w, c.h);
        EXPECT_EQ(rows, c.rows) << c.what;
    }
    // At 1024 pixels all 64 bits are in use. A mask built as (1 << columns) - 1 would shift by the
    // full width of the type here, which C++ leaves undefined, so this width gets its own check.
    ds.width = 1024;
    vs.dirty_pixel_shift = vnc_dirty_pixel_shift(1024);
    std::vector<uint64_t> rows(4);
    set_bits_in_row(&vs, rows.data(), 0, 0, 1024, 1);
    EXPECT_EQ(rows[0], ~0ull);
}

TEST_F(vnc_parts, ViewersThatAskedForNothingGetNoRectangles)
{
    vnc_dpy_resize(&ds, 640, 8);
    VncClientState *c = add_client();
    c->width = 640;
    c->height = 8;
    c->update_row = static_cast<uint64_t *>(calloc(8, sizeof(uint64_t)));
    memset(ds.data, 0x11, size_t(ds.linesize) * 8);
    vnc_dpy_update(&ds, 0, 0, 640, 8);
    // Without a request nothing is sent, yet the marks move into the viewer's own update_row, so
    // the change is not lost when the viewer asks later.
    vnc_update_client(&vs);
    EXPECT_EQ(received(0), std::vector<uint8_t>{});
    EXPECT_EQ(c->update_row[7], (1ull << 40) - 1);  // forty 16-pixel columns wait

    // A request starts a pass: raw rectangles of whole columns.
    c->update_requested = 1;
    vnc_update_client(&vs);
    std::vector<uint8_t> got = received(0);
    // Four bytes of message header, then for each of the forty columns a 12-byte rectangle header
    // and 16 x 8 pixels of four bytes: 20964 in all.
    ASSERT_EQ(got.size(), 4 + 40 * (12 + 16 * 8 * 4u));
    EXPECT_EQ(got[3], 40);  // rectangles
    EXPECT_EQ(got[4 + 5], 16);  // width of a column
    EXPECT_EQ(got[4 + 7], 8);  // and its height
    // A request is used up by the update that answers it; the viewer has to ask again for the next
    // one.
    EXPECT_EQ(c->update_requested, 0);
}

TEST_F(vnc_parts, ResizesNotifyViewersThatAskedAndFormatSwitchesDropOldViewers)
{
    vnc_dpy_resize(&ds, 640, 480);
    VncClientState *asked = add_client(), *not_asked = add_client(), *old = add_client();
    asked->has_resize = 1;
    old->is_vncviewer = 1;
    for (VncClientState *c : {asked, not_asked, old}) {
        c->width = 640;
        c->height = 480;
        c->update_row = static_cast<uint64_t *>(calloc(480, sizeof(uint64_t)));
    }
    vnc_dpy_resize(&ds, 800, 600);
    // An update with one rectangle at 0,0 whose size is the new one, 0x0320 by 0x0258 or 800 by
    // 600. The last four bytes are the encoding, -223, which marks a size change and carries no
    // pixels.
    std::vector<uint8_t> notice = {0, 0, 0, 1, 0, 0, 0, 0, 0x03, 0x20, 0x02, 0x58,
                                   0xff, 0xff, 0xff, 0x21};
    EXPECT_EQ(received(0), notice);
    EXPECT_EQ(received(1), std::vector<uint8_t>{});
    EXPECT_EQ(asked->width, 800);
    // The recorded size of a viewer that cannot be told stays as it was, since that is still the
    // size it draws.
    EXPECT_EQ(not_asked->width, 640);

    // 16-bit adapter memory: the viewer that announced itself as a
    // reconnecting kind is dropped, the others convert from now on.
    std::vector<uint16_t> vram(800 * 600);
    // The mode depth is given in bits and the line size in bytes, 800 pixels of two bytes.
    // vs.depth counts bytes while ds.depth counts bits, hence 2 and 16 below.
    vnc_dpy_resize_shared(&ds, 800, 600, 16, 1600, vram.data());
    EXPECT_EQ(vs.depth, 2);
    EXPECT_EQ(ds.depth, 16);
    EXPECT_EQ(ds.shared_buf, 1);
    EXPECT_EQ(ds.data, reinterpret_cast<uint8_t *>(vram.data()));
    EXPECT_EQ(old->csock, -1);
    EXPECT_EQ(asked->write_pixels, vnc_write_pixels_generic);
    // The suffix follows the server's new depth; the viewer itself keeps the format it had.
    EXPECT_EQ(asked->send_hextile_tile, send_hextile_tile_generic_16);

    // Fifteen-bit modes are drawn into the server's own memory.
    vnc_dpy_resize_shared(&ds, 800, 600, 15, 1600, vram.data());
    EXPECT_EQ(ds.shared_buf, 0);
    EXPECT_NE(ds.data, reinterpret_cast<uint8_t *>(vram.data()));
    EXPECT_EQ(ds.linesize, 800 * vs.depth);
}

TEST_F(vnc_parts, BellsAndCutTextGoToServedViewersOnly)
{
    vnc_dpy_resize(&ds, 640, 8);
    add_client();
    VncClientState *unserved = add_client();
    unserved->pix_bpp = 0;
    vnc_send_bell(&ds);
    vnc_set_server_text(&ds, strdup("hi"));
    // The bell is the single byte 2. Cut text is type 3, three bytes of padding, a four-byte
    // big-endian length of 2 and the text.
    EXPECT_EQ(received(0), (std::vector<uint8_t>{2, 3, 0, 0, 0, 0, 0, 0, 2, 'h', 'i'}));
    EXPECT_EQ(received(1), std::vector<uint8_t>{});
}

}  // namespace

// The listening socket, on the loopback address: a taken port is passed
// over when asked to.
TEST(vnc_display, MovesToTheNextPortWhileThePortIsTaken)
{
    int taken = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    // The port is left at 0, so the system picks a free one and getsockname reads back which.
    // Listening on it keeps it taken while the display starts.
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(taken, 1), 0);
    getsockname(taken, reinterpret_cast<sockaddr *>(&addr), &len);
    int port = ntohs(addr.sin_port);
    // Static storage starts out zeroed, so the callbacks not set here are null, and it outlives
    // the test body.
    static DisplayState ds;
    ds.set_fd_handler = [](int, IOCanRWHandler *, IOHandler *, IOHandler *, void *) { return 0; };
    // vnc_display_init takes a display number in the port field and adds 5900 itself, so the
    // offset is subtracted first; the 16-bit cast wraps if the port is below 5900.
    addr.sin_port = htons(uint16_t(port - 5900));
    EXPECT_EQ(vnc_display_init(&ds, &addr, 1, "t", nullptr), port + 1);
    EXPECT_EQ(ds.width, 640);
    EXPECT_EQ(ds.height, 400);
    EXPECT_EQ(ds.depth, 32);
    close(taken);
}
