// The SSD0323 on its serial link: command collection, the address window
// moving across or down, and grey levels on each surface depth.
#include "dm/hw/bus/oled_fixture.h"
#include "dm/hw/bus/ssd0323.h"
#include "dm/ui/console.h"

#include <gtest/gtest.h>

namespace {

class SSD0323 : public OledTest {
protected:
    void SetUp() override
    {
        OledTest::SetUp();
        // ssd0323_init also fills in cd, the line that the two helpers below drive.
        s = static_cast<ssd0323_state *>(ssd0323_init(&ds, &cd));
    }
    void commands(const std::vector<int> &bytes)
    {
        // Low selects commands; the line is set on each call, so the helpers can be mixed in any
        // order.
        gorf_set_irq(cd, 0);
        for (int b : bytes)
            EXPECT_EQ(ssd0323_xfer_ssi(s, b), 0);
    }
    void data(const std::vector<int> &bytes)
    {
        gorf_set_irq(cd, 1);
        for (int b : bytes)
            ssd0323_xfer_ssi(s, b);
    }
    gorf_irq cd = nullptr;
    ssd0323_state *s = nullptr;
};

TEST_F(SSD0323, TakesAGraphicConsoleAndA512x256Surface)
{
    EXPECT_EQ(console_count(), 1);
    EXPECT_EQ(ds.width, 512);
    EXPECT_EQ(ds.height, 256);
    EXPECT_EQ(s->col_end, 63);
    EXPECT_EQ(s->row_end, 79);
}

TEST_F(SSD0323, AcrossTheFullWindowARowHolds64Bytes)
{
    // One byte more than a row holds, to show where the address goes after the last column.
    std::vector<int> bytes(65);
    for (int i = 0; i < 65; i++)
        bytes[size_t(i)] = i + 1;
    data(bytes);
    EXPECT_EQ(s->framebuffer[63], 64);
    EXPECT_EQ(s->framebuffer[64], 65) << "the 65th starts the next row";
    EXPECT_EQ(s->row, 1);
    // Byte 65 went to column 0 of row 1, and the address has already moved past it.
    EXPECT_EQ(s->col, 1);
}

TEST_F(SSD0323, WindowsWrapInsideTheirBounds)
{
    // Columns 10-11, rows 78-79, moving down: four bytes fill it, the fifth
    // starts over.
    commands({0x15, 10, 11, 0x75, 78, 79, 0xA0, 0x04});
    // The bytes go to (78,10), (79,10), (78,11) and (79,11) in row, column order; the fifth
    // overwrites the first.
    data({1, 2, 3, 4, 5});
    EXPECT_EQ(s->framebuffer[78 * 64 + 10], 5);
    EXPECT_EQ(s->framebuffer[79 * 64 + 10], 2);
    EXPECT_EQ(s->framebuffer[78 * 64 + 11], 3);
    EXPECT_EQ(s->framebuffer[79 * 64 + 11], 4);
    // Window arguments are taken modulo the panel.
    commands({0x15, 200, 255, 0x75, 250, 255});
    // The column window becomes 8 to 63 and the row window 10 to 15.
    EXPECT_EQ(s->col_start, 200 % 64);
    EXPECT_EQ(s->col_end, 255 % 64);
    EXPECT_EQ(s->row_start, 250 % 80);
    EXPECT_EQ(s->row_end, 255 % 80);
    // The window holds 56 x 6 = 336 bytes, so 1000 bytes run through it almost three times and
    // cross both wraps.
    data(std::vector<int>(1000, 7));
    EXPECT_LT(s->row, 80);
    EXPECT_LT(s->col, 64);
}

TEST_F(SSD0323, CommandsWaitForTheirArguments)
{
    commands({0xB8, 1, 2, 3, 4, 5, 6, 7});
    // The opcode and seven of its eight arguments are in. The last one runs the command and sets
    // the length back to 0.
    EXPECT_EQ(s->cmd_len, 8);
    commands({8});
    EXPECT_EQ(s->cmd_len, 0);
    commands({0xA0});
    EXPECT_EQ(s->cmd_len, 1);
    commands({0x04});
    EXPECT_EQ(s->remap, 4);
    testing::internal::CaptureStderr();
    // The unknown 0x42 takes no arguments, so 0xAF after it is read as an opcode and adds no
    // message.
    commands({0x42, 0xAF});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ssd0323: error: Unknown command: 0x42\n");
    EXPECT_EQ(s->cmd_len, 0);
}

TEST_F(SSD0323, GreyLevelsOnEachDepth)
{
    // The left pixel gets level 15 and the right one level 7.
    data({0xF7});
    struct row {
        int depth;
        std::vector<uint8_t> level15, level7;
    };
    // Level 7 becomes 14 in five bits: 0x39CE at depth 15. At depth 16 green is 28, which gives
    // 0x738E; both are listed low byte first.
    const row rows[] = {
        {32, {0xFF, 0xFF, 0xFF, 0x00}, {0x77, 0x77, 0x77, 0x00}},
        {24, {0xFF, 0xFF, 0xFF}, {0x77, 0x77, 0x77}},
        {15, {0xFF, 0x7F}, {0xCE, 0x39}},
        {16, {0xFF, 0xFF}, {0x8E, 0x73}},
    };
    for (const row &r : rows) {
        use_depth(r.depth);
        refresh();
        EXPECT_EQ(pixel(0, 0), r.level15) << r.depth;
        EXPECT_EQ(pixel(3, 3), r.level15) << r.depth;
        // Surface column 4 is the first of the right pixel, as each pixel is four columns wide.
        EXPECT_EQ(pixel(4, 0), r.level7) << r.depth;
        EXPECT_EQ(update_w, 512);
        EXPECT_EQ(update_h, 256);
    }
    // Rows 64 to 79 are not shown.
    commands({0x75, 64, 79});
    data({0xFF});
    refresh();
    EXPECT_EQ(pixel(0, 255), (std::vector<uint8_t>{0x00, 0x00})) << "row 63 is still blank";
}

TEST_F(SSD0323, DepthZeroUpdatesNothingAndOtherDepthsAreRefused)
{
    // This sets redraw. Without it the refresh at depth 8 would skip the depth check and count an
    // update.
    data({0x11});
    ds.depth = 0;
    refresh();
    EXPECT_EQ(updates, 0);
    use_depth(8);
    testing::internal::CaptureStderr();
    // The refusal must leave the update count at zero as well as print its message.
    refresh();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ssd0323: error: Bad color depth\n");
    EXPECT_EQ(updates, 0);
}

}  // namespace
