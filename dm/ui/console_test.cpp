// Text consoles: the VT100 subset, the scroll-back, keyboard input and the
// console table.
#include "dm/ui/console.h"

#include "dm/channel/char_channel.h"
#include "dm/display_state.h"
#include "dm/hw/testing/device_harness.h"
#include "dm/timers.h"
#include "dm/ui/text_console.h"

#include <string.h>

#include <string>
#include <vector>

namespace {

// Drives a text console over an in-memory surface: a test writes bytes into the character channel,
// then reads the effect back from the cell grid, the cursor and the pixels. Cells are 8 by 16
// pixels, so the default 640 by 400 surface gives 80 columns and 25 rows. The console table is
// emptied before each test. chr and con follow the console opened last; earlier ones stay in the
// table and share the same ds.
class console_test : public harness::device_test {
protected:
    void SetUp() override
    {
        harness::device_test::SetUp();
        init_get_clock();  // the input FIFO re-arms on the real-time clock
        consoles_clear();
        open(640, 400);
    }

    void open(int w, int h)
    {
        ds = DisplayState{};
        ds.depth = 32;
        ds.width = w;
        ds.height = h;
        ds.linesize = w * 4;
        // The 0x11 fill matches no colour the tests expect, so a pixel never drawn cannot pass for
        // a drawn one.
        pixels.assign(size_t(w) * h * 4, 0x11);
        ds.data = pixels.data();
        ds.dpy_update = [](DisplayState *, int, int, int, int) {};
        chr = text_console_init(&ds, nullptr);
        ASSERT_NE(chr, nullptr);
        con = static_cast<TextConsole *>(chr->opaque);
    }

    void write(const std::string &text)
    {
        gorf_chr_write(chr, reinterpret_cast<const uint8_t *>(text.data()), int(text.size()));
    }

    // Screen row to ring row: with y_base 510, screen row 5 is ring row (510 + 5) % 512 = 3, whose
    // cells start at 3 * 80 = 240.
    TextCell &cell(int x, int y) { return con->cells[((con->y_base + y) % 512) * con->width + x]; }

    uint32_t pixel(int x, int y) const
    {
        uint32_t v;
        memcpy(&v, ds.data + y * ds.linesize + x * 4, 4);
        return v;
    }

    DisplayState ds{};
    std::vector<uint8_t> pixels;
    CharDriverState *chr = nullptr;
    TextConsole *con = nullptr;
};

struct move_case {
    const char *input;
    int x, y;
};

TEST_F(console_test, cursor_movement_and_control_bytes)
{
    // Parameters count from one, the expected x and y from zero, so 5;10 is (9, 4). A count of 0
    // moves by one, a line feed keeps the column (ab, then cd, ends at 4), and a tab from column
    // 72 stops at 79.
    const move_case cases[] = {
        {"\x1b[999;999H", 79, 24}, {"\x1b[5;10H\x1b[0A", 9, 3}, {"\x1b[5;10H\x1b[A", 9, 3},
        {"\x1b[5;10f\x1b[3B\x1b[2C", 11, 7}, {"\x1b[5;10H\x1b[20D", 0, 4}, {"\x1b[40G", 39, 0},
        {"abc\b\b", 1, 0},     {"abc\r", 0, 0},       {"ab\ncd", 4, 1},
        {"\x1b[10;73H\t", 79, 9}, {"\x1b[1;76H\t", 79, 0}, {"\x1b[3;3Hx\x1b[s\x1b[H\x1b[u", 3, 2},
        {"\x1bZx", 1, 0},      {"\x07\x0e\x0f", 0, 0},
    };
    for (const move_case &c : cases) {
        write("\x1b[H");
        write(c.input);
        EXPECT_EQ(con->x, c.x) << c.input + 1;
        EXPECT_EQ(con->y, c.y) << c.input + 1;
    }
}

// A tab from column 72 heads for 80. That is past the 78 columns here, so the cursor wraps; at 80
// columns it stays at 79.
TEST_F(console_test, a_tab_past_a_narrow_screen_wraps)
{
    consoles_clear();
    open(78 * 8, 400);
    write("\x1b[1;73H\t");
    EXPECT_EQ(con->x, 0);
    EXPECT_EQ(con->y, 1);
}

TEST_F(console_test, the_last_column_takes_nothing)
{
    write("\x1b[1;80Hxyz");
    EXPECT_EQ(cell(79, 0).ch, ' ');
    EXPECT_EQ(con->x, 79);
    write("\rq");
    EXPECT_EQ(cell(0, 0).ch, 'q');
}

TEST_F(console_test, attributes_keep_three_parameters)
{
    write("\x1b[1;4;33;45mA");
    TextAttributes t = cell(0, 0).t_attrib;
    EXPECT_EQ(t.bold, 1);
    EXPECT_EQ(t.uline, 1);
    EXPECT_EQ(t.fgcol, 3);
    EXPECT_EQ(t.bgcol, 0);  // the fourth parameter is not stored
    write("\x1b[7;41mB\x1b[0mC");
    EXPECT_EQ(cell(1, 0).t_attrib.invers, 1);
    EXPECT_EQ(cell(1, 0).t_attrib.bgcol, 1);
    EXPECT_EQ(cell(2, 0).t_attrib.bold, 0);
    EXPECT_EQ(cell(2, 0).t_attrib.fgcol, 7);
}

TEST_F(console_test, erasing_screen_and_line)
{
    for (int i = 0; i < 30; i++)
        write("line\r\n");  // 5 rows already in the scroll-back
    int oldest = (con->y_base + 512 - 5) % 512;
    // The cursor is at x = 6: erasing to the end takes its own cell and spares cell 5. The 1K
    // below, at x = 2, takes cells 0 to 2 and spares cell 3.
    write("\x1b[3;5Hxxxxxx\x1b[3;7H\x1b[K");
    EXPECT_EQ(cell(5, 2).ch, 'x');
    EXPECT_EQ(cell(6, 2).ch, ' ');
    write("\x1b[3;1Hxxxxxx\x1b[3;3H\x1b[1K");
    EXPECT_EQ(cell(2, 2).ch, ' ');
    EXPECT_EQ(cell(3, 2).ch, 'x');
    write("\x1b[2J");
    for (int y = 0; y < 25; y++)
        EXPECT_EQ(cell(0, y).ch, ' ') << y;
    EXPECT_EQ(con->cells[oldest * 80].ch, 'l');
}

TEST_F(console_test, glyphs_are_drawn_from_the_font_with_the_colour_table)
{
    write("\x1b[1;31;44mH");
    // 'H': rows 2 to 8 have the leftmost two pixels set.
    EXPECT_EQ(pixel(0, 3), 0xffff0000u);  // bold red
    EXPECT_EQ(pixel(3, 3), 0xff0000ffu);  // bold blue background
    write("\x1b[0m\x1b[4m_");
    EXPECT_EQ(pixel(8 + 3, 13), 0xffaaaaaau);  // underline rows
}

TEST_F(console_test, scrolling_back_stops_at_the_oldest_row)
{
    for (int i = 0; i < 600; i++)
        write("\n");
    console_scroll(-1000);
    // The ring has 512 rows and the screen shows 25, so at most 512 - 25 = 487 rows lie above it.
    // Adding 512 keeps the distance positive once y_base has wrapped.
    EXPECT_EQ((con->y_base - con->y_displayed + 512) % 512, 487);
    console_scroll(1000);
    EXPECT_EQ(con->y_displayed, con->y_base);
}

TEST_F(console_test, line_feed_at_the_bottom_scrolls_the_surface)
{
    write("top\x1b[25;1H\n");
    EXPECT_EQ(con->y, 24);
    EXPECT_EQ(cell(0, 0).ch, ' ');  // the old row 1
    EXPECT_EQ(pixel(160, 24 * 16), 0xff000000u);  // the new row, in black
}

struct keys {
    std::vector<uint8_t> got;
    int room = 100;
};

TEST_F(console_test, keys_reach_the_front_end_as_bytes)
{
    keys k;
    gorf_chr_add_handlers(
        chr, [](void *o) { return static_cast<keys *>(o)->room; },
        [](void *o, const uint8_t *buf, int n) {
            auto *k = static_cast<keys *>(o);
            k->got.insert(k->got.end(), buf, buf + n);
            k->room -= n;
        },
        nullptr, &k);
    kbd_put_keysym('a');
    // The low byte shapes the sequence: 0x0b becomes the 11 of ESC [ 11 ~, and 0x41 the A of ESC [
    // A.
    kbd_put_keysym(0xe10b);
    kbd_put_keysym(0xe141);
    kbd_put_keysym(0xe441);  // scroll-back keys send nothing
    EXPECT_EQ(std::string(k.got.begin(), k.got.end()), "a\x1b[11~\x1b[A");
    // What the front end cannot take waits, up to 16 bytes.
    k.room = 0;
    k.got.clear();
    for (int i = 0; i < 20; i++)
        kbd_put_keysym('0' + i % 10);
    k.room = 100;
    // This key sets off delivery of what waits; of the 21 bytes typed since room ran out, five are
    // lost.
    kbd_put_keysym('!');
    EXPECT_EQ(k.got.size(), 16u);
}

TEST_F(console_test, the_table_holds_twelve_and_graphic_consoles_go_first)
{
    open(640, 400);
    open(640, 400);
    DisplayState gds{};
    // The graphic console takes slot 0 and moves the three text consoles up, so con, the newest,
    // goes from 2 to 3.
    TextConsole *g = graphic_console_init(&gds);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(console_at(0), g);
    EXPECT_EQ(console_count(), 4);
    EXPECT_EQ(console_at(3), con);
    for (int i = 4; i < 12; i++)
        EXPECT_NE(new_console(&ds, 1), nullptr);
    EXPECT_EQ(new_console(&ds, 1), nullptr);
}

TEST_F(console_test, with_an_adapter_text_consoles_take_no_keys)
{
    static int invalidated;
    invalidated = 0;
    ds.hw_invalidate = [](void *) { invalidated++; };
    graphic_console_init(&ds);  // the surface's flag now reads graphic
    console_select(1);
    EXPECT_EQ(invalidated, 1);
    // The flag belongs to the surface, so it reads graphic even with the text console selected,
    // and the key below is dropped.
    EXPECT_EQ(is_graphic_console(), 1);
    keys k;
    gorf_chr_add_handlers(
        chr, [](void *) { return 100; },
        [](void *o, const uint8_t *buf, int n) {
            static_cast<keys *>(o)->got.insert(static_cast<keys *>(o)->got.end(), buf, buf + n);
        },
        nullptr, &k);
    kbd_put_keysym('a');
    EXPECT_TRUE(k.got.empty());
    console_select(12);  // ignored
}

}  // namespace

namespace {

TEST_F(console_test, a_console_without_a_surface_keeps_its_cursor_at_home)
{
    consoles_clear();
    open(0, 0);  // the display-less front end
    // With no columns or rows there is no cell to write or erase, so printing, tabs, positioning
    // and line feeds must all leave the cursor at the origin.
    write("abc\n\t\x1b[5;5H\x1b[2J\x1b[K\n");
    EXPECT_EQ(con->x, 0);
    EXPECT_EQ(con->y, 0);
}

}  // namespace
