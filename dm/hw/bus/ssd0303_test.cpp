// The SSD0303 over I2C: control bytes, the command table with its skipped
// arguments, and the 96x16 window drawn four times larger.
#include "dm/hw/bus/bus_fixture.h"
#include "dm/hw/bus/oled_fixture.h"
#include "dm/hw/bus/ssd0303.h"
#include "dm/ui/console.h"

#include <gtest/gtest.h>

#include <initializer_list>

namespace {

constexpr int ADDR = 0x3D;

class SSD0303 : public OledTest {
protected:
    void SetUp() override
    {
        OledTest::SetUp();
        ssd0303_init(&ds, bus, ADDR);
        // The panel is the only slave on this bus, and its i2c member comes first, so the cast
        // reaches the whole state.
        s = reinterpret_cast<ssd0303_state *>(bus->dev);
    }
    // One transfer of raw bytes; returns standard error's text.
    std::string send(const std::vector<uint8_t> &bytes)
    {
        // Callers compare the returned text, so an empty string also proves that no byte was
        // refused.
        testing::internal::CaptureStderr();
        EXPECT_EQ(bus_test::play(bus, ADDR, {{bytes, {}}}), "");
        return testing::internal::GetCapturedStderr();
    }
    const std::vector<uint8_t> white = std::vector<uint8_t>(4, 0xFF);
    const std::vector<uint8_t> black = std::vector<uint8_t>(4, 0x00);
    i2c_bus *bus = i2c_init_bus();
    ssd0303_state *s = nullptr;
};

TEST_F(SSD0303, TakesAGraphicConsoleAndA384x64Surface)
{
    EXPECT_EQ(console_count(), 1);
    EXPECT_EQ(ds.width, 384);
    EXPECT_EQ(ds.height, 64);
    EXPECT_EQ(ds.hw_opaque, s);
}

TEST_F(SSD0303, PageAndColumnCommandsPlaceTheData)
{
    // 0xB3 picks page 3, 0x05 and 0x11 make column 0x15, and 0x40 turns the rest into data: 0xAA
    // goes to column 0x15 and 0xBB to 0x16.
    EXPECT_EQ(send({0x80, 0xB3, 0x80, 0x05, 0x80, 0x11, 0x40, 0xAA, 0xBB}), "");
    EXPECT_EQ(s->framebuffer[3 * 132 + 0x15], 0xAA);
    EXPECT_EQ(s->framebuffer[3 * 132 + 0x16], 0xBB);
    // Data stops at the last column.
    EXPECT_EQ(send({0x80, 0x00, 0x80, 0x18, 0x40}), "");
    // The halves 0x0 and 0x8 make column 128. The closing 0x40 has no data after it, so the column
    // stays put.
    EXPECT_EQ(s->col, 0x80);
    // Columns 128 to 131 take the values 1 to 4; 5 and 6 are dropped.
    EXPECT_EQ(send({0x40, 1, 2, 3, 4, 5, 6}), "");
    EXPECT_EQ(s->col, 132);
    EXPECT_EQ(s->framebuffer[3 * 132 + 131], 4);
    EXPECT_EQ(s->framebuffer[4 * 132 + 0], 0) << "nothing past the page";
}

TEST_F(SSD0303, ArgumentBytesAreSkipped)
{
    // Raw bus calls instead of send, so that the mode can be examined before the stop resets it.
    i2c_start_transfer(bus, ADDR, 0);
    for (uint8_t b : {0x80, 0x81, 0x80, 0x7F})
        i2c_send(bus, b);
    // 0x7F was consumed as the argument of 0x81, which leaves the mode at command, unlike a
    // command that runs.
    EXPECT_EQ(s->mode, SSD0303_CMD) << "until the transfer ends";
    EXPECT_EQ(s->cmd_state, SSD0303_CMD_NONE);
    i2c_end_transfer(bus);
    EXPECT_EQ(s->mode, SSD0303_IDLE);
    // Here 0x7F comes without a control byte and is refused. The skip is still pending, so it
    // swallows 0xB5 and the page does not change.
    EXPECT_EQ(send({0x80, 0x81, 0x7F, 0x80, 0xB5}), "ssd0303: error: Unexpected byte 0x7f\n");
    EXPECT_EQ(s->row, 0) << "the next command-mode byte was the skipped argument";
    struct row {
        uint8_t cmd;
        int ssd0303_state::*field;
        int value;
    };
    // 0xA4 comes after 0xA5, so that clearing is tried on a flag that is set.
    for (row r : {row{0xA7, &ssd0303_state::inverse, 1}, row{0xA5, &ssd0303_state::flash, 1},
                  row{0xA1, &ssd0303_state::mirror, 1}, row{0xAF, &ssd0303_state::enabled, 1},
                  row{0xA4, &ssd0303_state::flash, 0}}) {
        EXPECT_EQ(send({0x80, r.cmd}), "");
        EXPECT_EQ(s->*r.field, r.value) << std::hex << int(r.cmd);
    }
    // 0x30 lies in the gap between the column commands and the start-line range.
    EXPECT_EQ(send({0x80, 0x30}), "ssd0303: error: Unknown command: 0x30\n");
}

TEST_F(SSD0303, ReadsAreRefused)
{
    testing::internal::CaptureStderr();
    // A read gives -1, the error value of ssd0303_recv, and one message for the one byte.
    EXPECT_EQ(bus_test::read_back(bus, ADDR, {}, 1), std::vector<int>{-1});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ssd0303: error: Reads not implemented\n");
}

TEST_F(SSD0303, DrawsColumns36To131Magnified)
{
    // Column 36, page 0, bit 1: panel pixel (0, 1). Column 131, page 1, bit 7: (95, 15).
    send({0x80, 0xB0, 0x80, 0x04, 0x80, 0x12, 0x40, 0x02});
    send({0x80, 0xB1, 0x80, 0x03, 0x80, 0x18, 0x40, 0x80});
    refresh();
    EXPECT_EQ(updates, 1);
    EXPECT_EQ(update_w, 384);
    EXPECT_EQ(update_h, 64);
    EXPECT_EQ(pixel(0, 4), white);
    EXPECT_EQ(pixel(3, 7), white);
    EXPECT_EQ(pixel(4, 4), black);
    EXPECT_EQ(pixel(0, 3), black);
    EXPECT_EQ(pixel(383, 63), white);
    send({0x80, 0xA7});
    refresh();
    EXPECT_EQ(pixel(0, 4), black);
    EXPECT_EQ(pixel(4, 4), white);
    // Inversion is still on and would leave this pixel black, so white can only come from flash.
    send({0x80, 0xA5});
    refresh();
    EXPECT_EQ(pixel(0, 4), white) << "flash lights every pixel";
}

TEST_F(SSD0303, DepthsAndTheUnchangedPanel)
{
    // No data has been sent yet, so redraw is clear and the surface keeps its 0x55 fill.
    refresh();
    EXPECT_EQ(updates, 1) << "updated even with nothing to redraw";
    EXPECT_EQ(pixel(0, 0), std::vector<uint8_t>(4, 0x55)) << "but not drawn";
    // Column 0 lies left of the window, so this byte sets redraw without lighting a shown pixel.
    send({0x40, 0x01});
    struct row {
        int depth;
        size_t bytes;
    };
    for (row r : {row{15, 2}, row{16, 2}, row{24, 3}, row{32, 4}}) {
        use_depth(r.depth);
        refresh();
        EXPECT_EQ(pixel(0, 0), std::vector<uint8_t>(r.bytes, 0x00)) << r.depth;
    }
    use_depth(8);
    // Neither the refused depth 8 nor depth 0 may report an update, so the count has to stand
    // still over both refreshes.
    int before = updates;
    testing::internal::CaptureStderr();
    refresh();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ssd0303: error: Bad color depth\n");
    ds.depth = 0;
    refresh();
    EXPECT_EQ(updates, before);
}

TEST_F(SSD0303, ASurfaceTooSmallIsNotDrawnOn)
{
    // Another console left a 100x10 surface behind.
    ds.width = 100;
    ds.height = 10;
    // 100 pixels of four bytes make a line of 400 bytes.
    ds.linesize = 400;
    send({0x40, 0xFF});
    refresh();
    EXPECT_EQ(pixel(0, 0), black);
    for (size_t i = 10 * 400; i < surface.size(); i++)
        ASSERT_EQ(surface[i], 0x55) << i;
}

}  // namespace
