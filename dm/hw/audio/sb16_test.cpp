// The Sound Blaster 16 as a guest driver programs it: the DSP's answers,
// transfers over ISA DMA into the audio core, block interrupts, the mixer,
// and the DSP fed bytes of any value.
#include "dm/hw/audio/sb16.h"

#include "dm/audio/audio_fixture.h"
#include "dm/hw/pc/dma.h"
#include "dm/hw/pc/irq.h"
#include "dm/savevm.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using harness::io;
using namespace audio_testing;
using ::testing::HasSubstr;

constexpr uint32_t BASE = 0x220;
constexpr uint64_t DMA_BUF = 0x10000;

class Sb16 : public audio_test {
protected:
    void boot(std::vector<std::pair<const char *, const char *>> env = {{"GORF_AUDIO_DRV", "none"}})
    {
        ram = std::make_unique<harness::guest_ram>(1 << 20);
        DMA_init(0);
        ASSERT_TRUE(start(env));
        ASSERT_EQ(SB16_init(audio, i8259_init(nullptr)), 0);
    }
    void TearDown() override
    {
        ram.reset();
        audio_test::TearDown();
    }
    void dsp(std::vector<uint8_t> bytes)
    {
        for (uint8_t b : bytes)
            harness::out(BASE + 0x0C, b);
    }
    std::vector<uint8_t> read_data(int n)
    {
        std::vector<uint8_t> v;
        for (int i = 0; i < n; ++i)
            v.push_back(uint8_t(harness::in(BASE + 0x0A)));
        return v;
    }
    void reset_dsp()
    {
        harness::out(BASE + 0x06, 1);
        harness::out(BASE + 0x06, 0);
    }
    void mixer(uint8_t index, uint8_t value)
    {
        harness::out(BASE + 0x04, index);
        harness::out(BASE + 0x05, value);
    }
    uint8_t mixer_read(uint8_t index)
    {
        harness::out(BASE + 0x04, index);
        return uint8_t(harness::in(BASE + 0x05));
    }
    // Channel 1 (8-bit) or 5 (16-bit) reading `bytes` from DMA_BUF, auto-init.
    void program_dma(int chan, uint32_t bytes)
    {
        bool wide = chan >= 4;
        int c = chan & 3;
        uint32_t addr = uint32_t(DMA_BUF >> wide), count = (bytes >> wide) - 1;
        uint32_t base = wide ? 0xC0 : 0x00;
        int step = wide ? 2 : 1;
        harness::out(base + 0x0A * step, 4 | c);  // mask
        harness::out(base + 0x0C * step, 0);      // flip-flop
        harness::out(base + 0x0B * step, 0x58 | c);
        harness::out(base + uint32_t(2 * c * step), addr & 0xFF);
        harness::out(base + uint32_t(2 * c * step), (addr >> 8) & 0xFF);
        harness::out(base + uint32_t((2 * c + 1) * step), count & 0xFF);
        harness::out(base + uint32_t((2 * c + 1) * step), (count >> 8) & 0xFF);
        static const uint32_t page_ports[8] = {0x87, 0x83, 0x81, 0x82, 0x8F, 0x8B, 0x89, 0x8A};
        harness::out(page_ports[chan], uint32_t(DMA_BUF >> 16) >> wide);
        harness::out(base + 0x0A * step, c);  // unmask
    }
    // Bytes the channel has moved since it was programmed, from its current
    // address as a driver reads it.
    int dma_position(int chan)
    {
        bool wide = chan >= 4;
        uint32_t base = wide ? 0xC0 : 0x00;
        int step = wide ? 2 : 1;
        harness::out(base + 0x0C * step, 0);
        uint32_t port = base + uint32_t(2 * (chan & 3) * step);
        uint32_t lo = harness::in(port), hi = harness::in(port);
        return int(((hi << 8 | lo) << wide) - (DMA_BUF & (wide ? 0x1FFFF : 0xFFFF)));
    }
    SWVoiceOut *voice() { return audio->hw_head_out ? audio->hw_head_out->sw_head : nullptr; }
    void expect_transfer_at_its_rate();
    std::unique_ptr<harness::guest_ram> ram;
};

TEST_F(Sb16, DspAnswers)
{
    boot();
    EXPECT_EQ(harness::play({
                  {io::out, BASE + 0x06, 1, 1, 0},
                  {io::out, BASE + 0x06, 1, 0, 0},
                  {io::in, BASE + 0x0E, 1, 0, 0x80},
                  {io::in, BASE + 0x0A, 1, 0, 0xAA},
                  {io::in, BASE + 0x0E, 1, 0, 0x00},
                  {io::in, BASE + 0x0C, 1, 0, 0x00},  // always ready for a command
                  {io::in, BASE + 0x06, 1, 0, 0xFF},
              }),
              "");
    struct {
        std::vector<uint8_t> command;
        std::vector<uint8_t> answer;
    } cases[] = {
        {{0xE1}, {0x04, 0x05}},
        {{0xE0, 0x55}, {0xAA}},
        {{0xE4, 0x3C, 0xE8}, {0x3C}},
        {{0xF9, 0x0E}, {0xFF}},
        {{0x0E, 0x83, 0x11, 0x0E, 0x83, 0x22, 0x0F, 0x83, 0x0F, 0x83}, {0x22, 0x11}},  // a stack
        // An unused parameter is dropped with its command, not left to the next.
        {{0x74, 0x01, 0x02, 0xE0, 0x0F}, {0xF0}},
    };
    for (auto &c : cases) {
        dsp(c.command);
        EXPECT_EQ(read_data(int(c.answer.size())), c.answer) << int(c.command[0]);
    }
    dsp({0xE3});
    auto text = read_data(45);
    EXPECT_EQ(std::string(text.begin(), text.end() - 1),
              "COPYRIGHT (C) CREATIVE TECHNOLOGY LTD, 1992.");
    EXPECT_EQ(text.back(), 0);
    // Empty: the last byte again.
    EXPECT_EQ(read_data(1), std::vector<uint8_t>{0});
}

TEST_F(Sb16, TransferCommandsOpenTheirVoices)
{
    boot();
    reset_dsp();
    dsp({0x40, 0xA6, 0x14, 0xFF, 0x0F});
    ASSERT_NE(voice(), nullptr);
    EXPECT_EQ(voice()->info.freq, 11111);
    EXPECT_EQ(voice()->info.nchannels, 1);
    EXPECT_EQ(voice()->info.bits, 8);
    EXPECT_EQ(voice()->info.sign, 0);
    EXPECT_TRUE(voice()->active);

    dsp({0x41, 0xAC, 0x44, 0xB6, 0x30, 0xFF, 0x0F});
    EXPECT_EQ(voice()->info.freq, 44100);
    EXPECT_EQ(voice()->info.nchannels, 2);
    EXPECT_EQ(voice()->info.bits, 16);
    EXPECT_EQ(voice()->info.sign, 1);
    dsp({0xD0});
    EXPECT_FALSE(voice()->active);
}

TEST_F(Sb16, BlockInterruptsAndTheirAcknowledgement)
{
    boot();
    reset_dsp();
    program_dma(1, 8192);
    dsp({0x40, 0xA6, 0x48, 0xFF, 0x0F, 0x1C});  // 4096-byte blocks, auto-initialise
    EXPECT_EQ(harness::isa_line(5), 0);
    run(200000000);  // 11111 bytes per second
    EXPECT_EQ(harness::isa_line(5), 0);
    run(200000000);
    EXPECT_EQ(harness::isa_line(5), 1);
    EXPECT_EQ(mixer_read(0x82), 0x01);
    harness::in(BASE + 0x0E);
    EXPECT_EQ(harness::isa_line(5), 0);
    EXPECT_EQ(mixer_read(0x82), 0x00);

    // 16-bit: bit 1, acknowledged through 0x22F.
    reset_dsp();
    program_dma(5, 8192);
    dsp({0x41, 0xAC, 0x44, 0xB6, 0x30, 0xFF, 0x03});  // 4096-byte blocks
    run(30000000);
    EXPECT_EQ(harness::isa_line(5), 1);
    EXPECT_EQ(mixer_read(0x82), 0x02);
    EXPECT_EQ(harness::in(BASE + 0x0F), 0xFFu);
    EXPECT_EQ(harness::isa_line(5), 0);
}

TEST_F(Sb16, MixerSelectsTheInterruptLine)
{
    boot();
    testing::internal::CaptureStderr();
    mixer(0x80, 0x03);
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("sb16: bad irq magic 3\n"));
    dsp({0xF2});
    EXPECT_EQ(harness::isa_line(5), 1);
    harness::in(BASE + 0x0E);
    mixer(0x80, 0x04);
    dsp({0xF2});
    EXPECT_EQ(harness::isa_line(7), 1);
    EXPECT_EQ(mixer_read(0x80), 0x04);
    // A word write: index, then data.
    harness::out(BASE + 0x04, 0x5530, 2);
    EXPECT_EQ(mixer_read(0x30), 0x55);
    mixer(0x82, 0xFF);  // the status register is read-only
    EXPECT_EQ(mixer_read(0x82), 0x41);  // bit 6 from start-up, the pending 8-bit bit
}

TEST_F(Sb16, SilenceTakesItsTime)
{
    boot();
    reset_dsp();
    dsp({0x80, 0x03, 0x00});  // 4 samples at 11025 Hz: at once
    EXPECT_EQ(harness::isa_line(5), 1);
    harness::in(BASE + 0x0E);
    dsp({0xF2});
    harness::in(BASE + 0x0E);
    EXPECT_EQ(harness::isa_line(5), 0);
    dsp({0x80, 0x12, 0x2B});  // 11027 samples: a second
    run(990000000);
    EXPECT_EQ(harness::isa_line(5), 0);
    run(20000000);
    EXPECT_EQ(harness::isa_line(5), 1);
}

// The card reads guest memory at the transfer's rate, with or without a voice
// to play into: a driver that starts a transfer and pauses it at once, as
// Linux's does, finds no frames taken, and blocks end when their time is up.
void Sb16::expect_transfer_at_its_rate()
{
    reset_dsp();
    program_dma(5, 65536);
    dsp({0x41, 0xAC, 0x44, 0xB6, 0x30, 0xFF, 0x07});  // 44100 Hz 16-bit stereo, 4096-byte blocks
    run(1000000);
    dsp({0xD5});
    EXPECT_LE(dma_position(5), 176);  // 1 ms at 176400 bytes a second
    run(50000000);
    int paused = dma_position(5);
    EXPECT_EQ(harness::isa_line(5), 0);
    dsp({0xD6});
    run(22000000);  // a block lasts 23.2 ms, the first counting from before the pause
    EXPECT_EQ(harness::isa_line(5), 0);
    run(1000000);
    EXPECT_EQ(harness::isa_line(5), 1);
    harness::in(BASE + 0x0F);
    run(77000000);
    EXPECT_NEAR(dma_position(5) - paused, 17640, 4);  // 100 ms
}

TEST_F(Sb16, TransferWithAVoiceReadsAtItsRate)
{
    boot();
    expect_transfer_at_its_rate();
}

TEST_F(Sb16, TransferWithoutAVoiceReadsAtItsRate)
{
    testing::internal::CaptureStderr();
    boot({{"GORF_AUDIO_DRV", "wav"}, {"GORF_WAV_FORMAT", "U32"}});
    expect_transfer_at_its_rate();
    EXPECT_EQ(voice(), nullptr);
    testing::internal::GetCapturedStderr();
}

// A tone in guest memory played over DMA reaches the WAVE file.
TEST_F(Sb16, DmaToneReachesTheWaveFile)
{
    boot({{"GORF_AUDIO_DRV", "wav"}});
    ASSERT_NE(shell("sox -n -r 22050 -c 1 -b 8 -e unsigned tone.raw synth 1 sine 750 && echo ok"),
              "");
    auto tone = read_file("tone.raw");
    ASSERT_EQ(tone.size(), 22050u);
    memcpy(ram->at(DMA_BUF), tone.data(), 16384);  // the guest's ring, refilled below
    reset_dsp();
    program_dma(1, 16384);
    dsp({0x41, 0x56, 0x22, 0xC6, 0x00, 0xFF, 0x1F});  // 8-bit unsigned mono 22050 Hz, auto
    std::vector<int> block_ends;  // ms
    for (int ms = 1; ms <= 800; ++ms) {
        run(1000000);
        if (harness::isa_line(5) == 1) {
            harness::in(BASE + 0x0E);
            block_ends.push_back(ms);
        }
    }
    dsp({0xD0});
    // 8192-byte blocks at 22050 bytes a second.
    EXPECT_THAT(block_ends, testing::ElementsAre(372, 744));
    AUD_close_out(&audio->card_head[0], voice());
    auto samples = as_s16(read_file("gorf.wav"), 44);
    ASSERT_GT(samples.size(), 44100u);
    // The first 16384 samples of the tone, at twice the rate.
    std::vector<int16_t> left;
    for (size_t i = 0; i < 2 * 16000 && 2 * i < samples.size(); ++i)
        left.push_back(samples[2 * i]);
    EXPECT_NEAR(tone_frequency(left, 1, 44100), 750, 10);
}

TEST_F(Sb16, BytesOfAnyValueLeaveTheDspWorking)
{
    boot();
    std::mt19937 rng(7);
    program_dma(1, 4096);
    program_dma(5, 4096);
    for (int cmd = 0; cmd < 256; ++cmd) {
        testing::internal::CaptureStderr();
        harness::out(BASE + 0x0C, uint32_t(cmd));
        for (int i = 0; i < 12; ++i)
            harness::out(BASE + 0x0C, rng() & 0xFF);
        for (int i = 0; i < 4; ++i)
            harness::in(BASE + 0x0A);
        mixer(uint8_t(rng()), uint8_t(rng()));
        run(2000000);
        testing::internal::GetCapturedStderr();
        reset_dsp();
        ASSERT_EQ(harness::in(BASE + 0x0A), 0xAAu) << "after command " << cmd;
    }
}

TEST_F(Sb16, SavedStateWithIndicesOutOfRangeIsRefused)
{
    boot();
    std::vector<uint8_t> state;
    ASSERT_EQ(harness::save_and_load("sb16", 0, &state), 0);
    std::vector<uint8_t> bad = state;
    bad[5 * 4 + 3] = 200;  // in_index
    testing::internal::CaptureStderr();
    EXPECT_EQ(harness::load_section("sb16", 0, 1, bad), -22);
    testing::internal::GetCapturedStderr();
    bad = state;
    bad[3] = 40;  // irq
    EXPECT_EQ(harness::load_section("sb16", 0, 1, bad), -22);
    EXPECT_EQ(harness::load_section("sb16", 0, 2, state), -22);
    EXPECT_EQ(harness::load_section("sb16", 0, 1, state), 0);
}

}  // namespace
