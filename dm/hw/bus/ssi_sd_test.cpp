// The SD card in SPI mode behind the serial adapter: command frames and
// their R1 bytes, the OCR, start-token block reads and the stop command.
#include "dm/hw/bus/sd_fixture.h"
#include "dm/hw/bus/ssi_sd.h"

#include <gtest/gtest.h>

namespace {

// Drives a 4 MiB card through ssi_sd_xfer() one byte at a time. A test states an answer as the
// bytes that come back after a command, and can check the adapter's mode through `s` and the
// card's own state through `sd`.
class SSISD : public SDTest {
protected:
    void SetUp() override
    {
        SDTest::SetUp();
        s = ssi_sd_init(image(4 << 20));
        sd = s->sd;
    }
    // A command frame (start byte, argument, CRC), then `n` bytes clocked
    // with 0xFF.
    std::vector<int> frame(int cmd, uint32_t arg, int n)
    {
        // The argument goes out high byte first: 512 becomes 0x00, 0x00, 0x02, 0x00. The last byte
        // is 0x95 whatever the command.
        std::vector<int> sent = {0x40 | cmd, int(arg >> 24), int(arg >> 16 & 0xFF),
                                 int(arg >> 8 & 0xFF), int(arg & 0xFF), 0x95};
        for (int b : sent)
            EXPECT_EQ(ssi_sd_xfer(s, b), 0xFF);
        return clock(n);
    }
    std::vector<int> clock(int n)
    {
        std::vector<int> got;
        for (int i = 0; i < n; i++)
            got.push_back(ssi_sd_xfer(s, 0xFF));
        return got;
    }
    ssi_sd_state *s = nullptr;
};

TEST_F(SSISD, CommandResponses)
{
    struct row {
        const char *what;
        int cmd;
        uint32_t arg;
        std::vector<int> answer;
    };
    // The rows share one card and depend on their order: command 1 takes it out of idle, so the
    // status after it starts with 0x00 and not 0x01. The last row stops one byte into a block's
    // data, so no command could simply follow it.
    const row rows[] = {
        {"reset: idle", 0, 0, {0x01, 0xFF}},
        {"operating conditions", 58, 0, {0x01, 0x80, 0xFF, 0xFF, 0x80, 0xFF}},
        {"SD-mode only command", 2, 0, {0x04, 0xFF}},
        {"initialise", 1, 0, {0x01, 0xFF}},
        {"status, two bytes", 13, 0, {0x00, 0x00, 0xFF}},
        {"block past the card", 17, 8 << 20, {0x20, 0xFF, 0xFE, 0x00}},
    };
    for (const row &r : rows)
        EXPECT_EQ(frame(r.cmd, r.arg, int(r.answer.size())), r.answer) << r.what;
}

TEST_F(SSISD, WritesAreNotImplementedInSpiMode)
{
    frame(0, 0, 2);
    frame(1, 0, 2);
    testing::internal::CaptureStderr();
    EXPECT_EQ(frame(24, 0, 2), (std::vector<int>{0x04, 0xFF}));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "SD: CMD24 not implemented in SPI mode\n");
}

TEST_F(SSISD, BlockReadWithStartToken)
{
    frame(0, 0, 2);
    frame(1, 0, 2);
    // Three clocked bytes take the status, a gap and the 0xFE token, so the next byte is the first
    // of the data.
    EXPECT_EQ(frame(17, 512, 3), (std::vector<int>{0x00, 0xFF, 0xFE}));
    std::vector<int> data = clock(512);
    for (int i = 0; i < 512; i++)
        ASSERT_EQ(data[size_t(i)], pattern(512 + uint64_t(i))) << i;
    // The adapter is back in command mode right after byte 512, with no checksum bytes to clock
    // out.
    EXPECT_EQ(s->mode, SSI_SD_CMD);
    EXPECT_EQ(sd->state, sd_transfer_state);
    EXPECT_EQ(frame(13, 0, 2), (std::vector<int>{0x00, 0x00}));
}

TEST_F(SSISD, MultipleBlockReadEndsWithTheStopCommand)
{
    frame(0, 0, 2);
    frame(1, 0, 2);
    EXPECT_EQ(frame(18, 0, 3), (std::vector<int>{0x00, 0xFF, 0xFE}));
    // 700 bytes are one block of 512 and 188 of the next. Byte 699 matches the card's byte 699, so
    // no token or gap comes between the blocks.
    std::vector<int> data = clock(700);
    EXPECT_EQ(data[699], pattern(699)) << "into the second block";
    // The stop frame interrupts the data at once; a stuff byte precedes R1.
    EXPECT_EQ(frame(12, 0, 3), (std::vector<int>{0xFF, 0x00, 0xFF}));
    EXPECT_EQ(sd->state, sd_transfer_state);
    EXPECT_EQ(s->mode, SSI_SD_CMD);
}

TEST_F(SSISD, IdleBytesAreIgnored)
{
    // 0xFF can't be taken for a start byte, which is 0x40 plus the command number.
    EXPECT_EQ(clock(3), (std::vector<int>{0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(s->mode, SSI_SD_CMD);
}

}  // namespace
