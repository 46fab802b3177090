// The 8237 pair as the guest programs it, and the transfer side as a device
// sees it: requests, masks, sizes, and guest memory in both directions.
#include "dm/hw/pc/dma.h"
#include "dm/hw/testing/device_harness.h"
#include "dm/run_state.h"

#include <string.h>

#include <string>
#include <vector>

namespace {

using harness::io;

struct call {
    int nchan, pos, size;
    bool operator==(const call &) const = default;
};
std::vector<call> calls;
int handler_result;

int record(void *, int nchan, int pos, int size)
{
    calls.push_back({nchan, pos, size});
    return handler_result;
}

class Dma : public harness::device_test {
protected:
    void SetUp() override
    {
        harness::device_test::SetUp();
        DMA_init(0);
        calls.clear();
        handler_result = 0;
    }
    harness::guest_ram ram{1 << 20};
};

TEST_F(Dma, AddressAndCountRegisters)
{
    EXPECT_EQ(harness::play({
                  {io::out, 0x0C, 1, 0, 0},     // flip-flop cleared
                  {io::out, 0x04, 1, 0x34, 0},  // channel 2 address
                  {io::out, 0x04, 1, 0x12, 0},
                  {io::in, 0x04, 1, 0, 0x34},
                  {io::in, 0x04, 1, 0, 0x12},
                  {io::out, 0x05, 1, 0xFF, 0},  // count 0x01FF
                  {io::out, 0x05, 1, 0x01, 0},
                  {io::out, 0x81, 1, 0x07, 0},  // channel 2 page
                  {io::in, 0x81, 1, 0, 0x07},
                  {io::out, 0xD8, 1, 0, 0},     // controller 1 flip-flop
                  {io::out, 0xC8, 1, 0x34, 0},  // channel 6 address, in words
                  {io::out, 0xC8, 1, 0x12, 0},
                  {io::in, 0xC8, 1, 0, 0x34},
                  {io::in, 0xC8, 1, 0, 0x12},
                  {io::out, 0x8A, 1, 0x00, 0},  // channel 6 page
              }),
              "");
    // A device sees the address, in bytes on the 16-bit controller.
    *ram.at(0x71234) = 0xAB;
    *ram.at(0x2468) = 0xCD;
    uint8_t b = 0;
    DMA_read_memory(2, &b, 0, 1);
    EXPECT_EQ(b, 0xAB);
    DMA_read_memory(6, &b, 0, 1);
    EXPECT_EQ(b, 0xCD);

    // The count reads what is left after the device moved 0x100 bytes.
    DMA_register_channel(2, record, nullptr);
    handler_result = 0x100;
    harness::out(0x0A, 0x02);  // unmask channel 2
    DMA_hold_DREQ(2);
    DMA_run();
    ASSERT_EQ(calls, (std::vector<call>{{2, 0, 0x200}}));
    EXPECT_EQ(harness::play({{io::out, 0x0C, 1, 0, 0},
                             {io::in, 0x05, 1, 0, 0xFF},
                             {io::in, 0x05, 1, 0, 0x00},
                             {io::in, 0x04, 1, 0, 0x34},  // address moved on by 0x100
                             {io::in, 0x04, 1, 0, 0x13}}),
              "");
}

TEST_F(Dma, RequestsMasksAndSizes)
{
    DMA_register_channel(1, record, nullptr);
    DMA_register_channel(5, record, nullptr);
    harness::out(0x0C, 0);
    harness::out(0x03, 0x0F);  // channel 1 count 15
    harness::out(0x03, 0x00);
    harness::out(0xD8, 0);
    harness::out(0xC6, 0x0F);  // channel 5 count 15 words
    harness::out(0xC6, 0x00);
    DMA_hold_DREQ(1);
    DMA_hold_DREQ(5);
    DMA_run();  // every channel masked after reset
    EXPECT_TRUE(calls.empty());
    harness::out(0x0A, 0x01);  // unmask channel 1
    harness::out(0xDE, 0x00);  // all of controller 1 unmasked
    DMA_run();
    EXPECT_EQ(calls, (std::vector<call>{{1, 0, 16}, {5, 0, 32}}));
    calls.clear();
    DMA_release_DREQ(5);
    harness::out(0x09, 0x01);  // request register: channel 1 off
    DMA_run();
    EXPECT_TRUE(calls.empty());
    harness::out(0x09, 0x05);  // and on again from the guest
    EXPECT_EQ(harness::in(0x08), 0x20u);
    EXPECT_EQ(harness::in(0x08), 0x20u);  // only bits 0-3 clear on reading
    EXPECT_EQ(DMA_get_channel_mode(1), 0);
    harness::out(0x0B, 0x59);  // mode of channel 1
    EXPECT_EQ(DMA_get_channel_mode(1), 0x59);
    harness::out(0x0F, 0x0D);
    EXPECT_EQ(harness::in(0x0F), 0x0Du);
    gorf_system_reset();
    EXPECT_EQ(harness::in(0x0F), 0xFFu);
    EXPECT_EQ(harness::in(0x08), 0x00u);
}

TEST_F(Dma, CommandsAndUnregisteredChannels)
{
    testing::internal::CaptureStderr();
    harness::out(0x08, 0x04);
    harness::out(0x08, 0x00);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    testing::internal::CaptureStderr();
    harness::out(0x08, 0x10);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "dma: command 0x10 not supported\n");

    harness::out(0x0C, 0);
    harness::out(0x07, 0x03);  // channel 3 count 3
    harness::out(0x07, 0x00);
    harness::out(0x0A, 0x03);
    harness::out(0x09, 0x07);
    testing::internal::CaptureStderr();
    DMA_run();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "dma: unregistered DMA channel used nchan=3 dma_pos=0 dma_len=4\n");
}

TEST_F(Dma, DecrementModeReversesBothWays)
{
    harness::out(0x0C, 0);
    harness::out(0x02, 0x10);  // channel 1 at 0x9010
    harness::out(0x02, 0x90);
    harness::out(0x83, 0x00);
    harness::out(0x0B, 0x21 | 0x08);  // channel 1, decrement, read transfer
    const uint8_t ascending[4] = {1, 2, 3, 4};
    memcpy(ram.at(0x9010 - 6), ascending, 4);  // [addr - pos - 4, addr - pos) with pos 2
    uint8_t buf[4] = {};
    EXPECT_EQ(DMA_read_memory(1, buf, 2, 4), 4);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 4), (std::vector<uint8_t>{4, 3, 2, 1}));

    uint8_t out[3] = {9, 8, 7};
    EXPECT_EQ(DMA_write_memory(1, out, 0, 3), 3);
    EXPECT_EQ(std::vector<uint8_t>(ram.at(0x9010 - 3), ram.at(0x9010)),
              (std::vector<uint8_t>{7, 8, 9}));
    EXPECT_EQ(out[0], 9);  // the device's buffer is left as it was

    harness::out(0x0B, 0x01);  // increment again
    EXPECT_EQ(DMA_write_memory(1, out, 1, 3), 3);
    EXPECT_EQ(std::vector<uint8_t>(ram.at(0x9011), ram.at(0x9014)),
              (std::vector<uint8_t>{9, 8, 7}));
}

TEST_F(Dma, TransfersOutsideGuestRamTouchNothing)
{
    harness::out(0x0C, 0);
    harness::out(0x02, 0x00);
    harness::out(0x02, 0x00);
    harness::out(0x83, 0xFF);  // 0xFF0000: past the 1 MB of RAM
    uint8_t buf[4] = {1, 2, 3, 4};
    EXPECT_EQ(DMA_write_memory(1, buf, 0, 4), 4);
    EXPECT_EQ(DMA_read_memory(1, buf, 0, 4), 4);
    EXPECT_EQ(buf[0], 0xFF);
    harness::out(0x83, 0x00);
    harness::out(0x0B, 0x21);  // decrement from 0: below address 0
    EXPECT_EQ(DMA_read_memory(1, buf, 0, 4), 4);
    EXPECT_EQ(buf[0], 0xFF);
}

TEST_F(Dma, SavedStateKeepsTheControllersShift)
{
    harness::out(0x0C, 0);
    harness::out(0x04, 0x78);
    harness::out(0x04, 0x56);
    std::vector<uint8_t> saved;
    EXPECT_EQ(harness::save_and_load("dma", 0, &saved), 0);
    EXPECT_EQ(saved.size(), 7u + 4 * 17);
    EXPECT_EQ(saved[3 + 4 + 2 * 17 + 8], 0x56);  // channel 2 base address, big-endian
    EXPECT_EQ(saved[3 + 4 + 2 * 17 + 9], 0x78);
    EXPECT_EQ(harness::load_section("dma", 0, 2, saved), -22);
    saved[6] = 40;  // a shift no controller has
    EXPECT_EQ(harness::load_section("dma", 0, 1, saved), 0);
    harness::out(0x0C, 0);
    EXPECT_EQ(harness::in(0x04), 0x78u);
    EXPECT_EQ(harness::in(0x04), 0x56u);
    EXPECT_EQ(harness::save_and_load("dma", 1, &saved), 0);
    EXPECT_EQ(saved[6], 1);
}

}  // namespace
