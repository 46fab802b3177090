// The ES1370 as a guest driver programs it: its registers, the channels'
// formats and rates, rings in guest memory with their interrupts, and rings
// placed past the end of guest RAM.
#include "dm/hw/audio/es1370.h"

#include "dm/audio/audio_fixture.h"
#include "dm/hw/pc/pc.h"
#include "dm/hw/pc/pci.h"
#include "dm/run_state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string.h>

#include <memory>
#include <vector>

namespace {

using namespace audio_testing;
using ::testing::HasSubstr;

constexpr uint32_t IO = 0xC000;
constexpr uint64_t RAM = 1 << 20;
constexpr uint32_t RING = 0x20000;

// Control and serial-control bits of the channels.
constexpr uint32_t CTL_DAC1 = 0x40, CTL_DAC2 = 0x20, CTL_ADC = 0x10;
constexpr uint32_t SCTL_DAC2_INTEN = 0x200, SCTL_ADC_INTEN = 0x400;

class Es1370 : public audio_test {
protected:
    void boot(std::vector<std::pair<const char *, const char *>> env = {{"GORF_AUDIO_DRV", "none"}})
    {
        ram = std::make_unique<harness::guest_ram>(RAM);
        ASSERT_TRUE(start(env));
        PCIDevice *host = nullptr;
        PCIBus *bus = i440fx_init(&host);
        ASSERT_EQ(es1370_init(bus, audio), 0);
        for (devfn = 0; devfn < 256; devfn += 8) {
            config_out(0, 0);
            if (config_in(0) == 0x50001274)
                break;
        }
        ASSERT_LT(devfn, 256);
        config_out(PCI_BASE_ADDRESS_0, IO);
        config_out(PCI_COMMAND, 0x05);
    }
    void TearDown() override
    {
        ram.reset();
        audio_test::TearDown();
    }
    void config_out(int offset, uint32_t value)
    {
        harness::out(0xCF8, 0x80000000u | uint32_t(devfn) << 8 | uint32_t(offset), 4);
        if (offset)
            harness::out(0xCFC, value, 4);
    }
    uint32_t config_in(int offset)
    {
        harness::out(0xCF8, 0x80000000u | uint32_t(devfn) << 8 | uint32_t(offset), 4);
        return harness::in(0xCFC, 4);
    }
    void outl(uint32_t r, uint32_t v) { harness::out(IO + r, v, 4); }
    uint32_t inl(uint32_t r) { return harness::in(IO + r, 4); }
    // A ring of `bytes` at `addr` with an interrupt every `frames`.
    void ring(int page_reg, uint32_t scount_reg, uint32_t addr, uint32_t bytes, uint32_t frames)
    {
        outl(0x0C, uint32_t(page_reg >> 8));
        outl(uint32_t(page_reg & 0xFF), addr);
        outl(uint32_t(page_reg & 0xFF) + 4, bytes / 4 - 1);
        outl(scount_reg, frames - 1);
    }
    // The voice the card opened under that name.
    template <typename SW> SW *find(SW *head, const char *name)
    {
        for (SW *sw = head; sw; sw = sw->next)
            if (!strcmp(sw->name, name))
                return sw;
        return nullptr;
    }
    SWVoiceOut *dac(const char *name)
    {
        for (HWVoiceOut *hw = audio->hw_head_out; hw; hw = hw->next)
            if (SWVoiceOut *sw = find(hw->sw_head, name))
                return sw;
        return nullptr;
    }
    SWVoiceIn *adc()
    {
        return audio->hw_head_in ? find(audio->hw_head_in->sw_head, "es1370.adc") : nullptr;
    }
    int devfn = 0;
    std::unique_ptr<harness::guest_ram> ram;
};

TEST_F(Es1370, IdentityAndRegisters)
{
    boot();
    EXPECT_EQ(config_in(0x08) >> 8, 0x040100u);  // multimedia audio
    EXPECT_EQ(config_in(0x2C), 0x4C4C4942u);
    EXPECT_EQ(config_in(0x3C) >> 8, 0x800C01u);  // pin A, grant, latency
    EXPECT_EQ(inl(0x00), 1u);
    EXPECT_EQ(inl(0x04), 0x60u);
    EXPECT_EQ(harness::in(IO + 0x1B, 1), 5u);
    EXPECT_EQ(inl(0x14), 0xFFFFFFFFu);
    EXPECT_EQ(harness::in(IO + 0x40, 2), 0xFFFFu);
    harness::out(IO + 0x0C, 0x0C, 2);  // a word write of the page is ignored
    EXPECT_EQ(inl(0x0C), 0u);
    harness::out(IO + 0x0C, 0x0C, 1);
    outl(0x30, 0x12340);
    outl(0x34, 0xFF);
    EXPECT_EQ(inl(0x30), 0x12340u);
    EXPECT_EQ(harness::in(IO + 0x34, 2), 0xFFu);
    EXPECT_EQ(harness::in(IO + 0x36, 2), 0u);
    outl(0x38, 0xAA);  // DAC2's address, not DAC1's
    EXPECT_EQ(inl(0x30), 0x12340u);
}

TEST_F(Es1370, ChannelFormatsAndRates)
{
    boot();
    outl(0x20, 0x3 | 0x2 << 2);  // DAC1 stereo 16-bit, DAC2 mono 16-bit
    outl(0x00, 3u << 12 | CTL_DAC1 | 30u << 16);
    SWVoiceOut *dac1 = dac("es1370.dac1"), *dac2 = dac("es1370.dac2");
    ASSERT_NE(dac1, nullptr);
    ASSERT_NE(dac2, nullptr);
    EXPECT_EQ(dac1->info.freq, 44100);
    EXPECT_EQ(dac1->info.shift, 2);
    EXPECT_EQ(dac1->info.sign, 1);
    EXPECT_TRUE(dac1->active);
    EXPECT_EQ(dac2->info.freq, 44100);  // 1411200 / 32
    EXPECT_EQ(dac2->info.nchannels, 1);
    EXPECT_FALSE(dac2->active);
    outl(0x20, 0x3 | 0x800);  // DAC1 paused
    EXPECT_FALSE(dac1->active);
}

TEST_F(Es1370, SampleCountInterruptAndItsAcknowledgement)
{
    boot();
    ring(0xC38, 0x28, RING, 4096, 256);
    outl(0x20, 0xC | SCTL_DAC2_INTEN);  // DAC2 stereo 16-bit  // DAC2 stereo 16-bit
    outl(0x00, CTL_DAC2 | 30u << 16);
    SWVoiceOut *dac2 = dac("es1370.dac2");
    ASSERT_NE(dac2, nullptr);
    // The current count starts at 0: the first frame completes it.
    dac2->callback.fn(dac2->callback.opaque, 7);  // a whole frame only
    EXPECT_EQ(harness::in(IO + 0x3E, 2), 1u);     // one word into the ring
    EXPECT_EQ(harness::in(IO + 0x2A, 2), 255u);   // reloaded from the programmed count
    EXPECT_EQ(inl(0x04) & 0x80000002u, 0x80000002u);
    ASSERT_FALSE(harness::pci_intx().empty());
    EXPECT_EQ(harness::pci_intx().back().level, 1);
    outl(0x20, 0xC);  // the enable bit cleared acknowledges
    EXPECT_EQ(inl(0x04) & 0x80000002u, 0u);
    EXPECT_EQ(harness::pci_intx().back().level, 0);
    outl(0x20, 0xC | SCTL_DAC2_INTEN);
    dac2->callback.fn(dac2->callback.opaque, 1020);  // 255 of the 256 frames
    EXPECT_EQ(harness::in(IO + 0x2A, 2), 0u);
    EXPECT_EQ(inl(0x04) & 0x2u, 0u);
    dac2->callback.fn(dac2->callback.opaque, 4096);  // only up to the count's end
    EXPECT_EQ(harness::in(IO + 0x3E, 2), 257u);
    EXPECT_EQ(inl(0x04) & 0x80000002u, 0x80000002u);
    // The loop-select bit: a warning each run, the word index stays.
    uint32_t index = harness::in(IO + 0x3E, 2);
    outl(0x20, 0xC | 0x4000);
    testing::internal::CaptureStderr();
    dac2->callback.fn(dac2->callback.opaque, 64);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "es1370: warning: non looping mode\n");
    EXPECT_EQ(harness::in(IO + 0x3E, 2), index);
}

TEST_F(Es1370, RingsPastGuestRamTouchNothingOutside)
{
    boot();
    memset(ram->at(RAM - 64), 0x5A, 64);
    // A ring that starts 64 bytes before the end of RAM and runs 256 KiB on.
    ring(0xD30, 0x2C, uint32_t(RAM - 64), 0x40000, 0x10000);
    outl(0x20, 0x30 | SCTL_ADC_INTEN);  // ADC stereo 16-bit
    outl(0x00, CTL_ADC | 30u << 16);
    run(100000000);
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ(*ram->at(RAM - 64 + uint64_t(i)), 0) << i;  // silence recorded
    // Rings at the very top of the address space, and of every size.
    ring(0xC30, 0x24, 0xFFFFFF00u, 0x40000, 0x10000);
    ring(0xC38, 0x28, 0xFFFFFFF0u, 4, 1);
    outl(0x20, 0xF | SCTL_DAC2_INTEN);
    outl(0x00, CTL_DAC1 | CTL_DAC2 | 3u << 12);
    run(100000000);
    EXPECT_NE(inl(0x04) & 0x2, 0u);  // DAC2 still counts its frames
}

TEST_F(Es1370, ToneThroughDac2ReachesTheWaveFile)
{
    boot({{"GORF_AUDIO_DRV", "wav"}});
    ASSERT_NE(shell("sox -n -r 22050 -c 2 -b 16 -e signed tone.raw synth 0.5 sine 600 && echo ok"),
              "");
    auto tone = read_file("tone.raw");
    memcpy(ram->at(RING), tone.data(), tone.size());
    ring(0xC38, 0x28, RING, uint32_t(tone.size()), uint32_t(tone.size() / 4));
    outl(0x20, 0xC | SCTL_DAC2_INTEN);  // DAC2 stereo 16-bit
    outl(0x00, CTL_DAC2 | 62u << 16);  // 1411200 / 64 = 22050 Hz
    run(520000000);
    gorf_system_reset();  // closes the voice: the file is finished
    auto samples = as_s16(read_file("gorf.wav"), 44);
    std::vector<int16_t> left;
    for (size_t i = 0; 2 * i < samples.size(); ++i)
        left.push_back(samples[2 * i]);
    EXPECT_NEAR(tone_frequency(left, 1, 44100), 600, 8);
    // The run's time, and the buffer the first pass plays at once.
    EXPECT_NEAR(double(left.size()) / 44100, 0.52 + 1024.0 / 44100, 0.005);
}

// As the guest's driver goes about it: a playback through DAC2, stopped,
// then a recording from the ADC at the same (shared) rate.
TEST_F(Es1370, RecordingAfterPlaybackAtTheSameRate)
{
    // Passes shorter than a frame, as in a busy event loop.
    boot({{"GORF_AUDIO_DRV", "none"}, {"GORF_AUDIO_TIMER_PERIOD", "100000"}});
    constexpr uint32_t divider = (1411200 / 8000 - 2) << 16;
    memset(ram->at(RING), 0x40, 0x4000);
    ring(0xC38, 0x28, RING, 0x4000, 0x1000);
    outl(0x00, divider);
    outl(0x20, SCTL_DAC2_INTEN);  // DAC2 unsigned 8-bit mono
    outl(0x00, divider | CTL_DAC2);
    run(50000000);
    outl(0x00, divider);
    ring(0xD30, 0x2C, RING + 0x10000, 0x4000, 0x400);
    outl(0x20, SCTL_DAC2_INTEN | SCTL_ADC_INTEN);
    outl(0x00, divider | CTL_ADC);
    run(200000000);
    EXPECT_NE(inl(0x04) & 0x1, 0u);  // a count of 1024 samples recorded
    EXPECT_EQ(*ram->at(RING + 0x10000 + 1000), 0x80);
}

TEST_F(Es1370, ResetClosesTheVoices)
{
    boot();
    outl(0x20, 0x3);
    outl(0x00, CTL_DAC1 | CTL_ADC | 3u << 12 | 30u << 16);
    outl(0x20, 0x3 | 0x30);
    EXPECT_NE(dac("es1370.dac1"), nullptr);
    EXPECT_NE(adc(), nullptr);
    gorf_system_reset();
    EXPECT_EQ(audio->hw_head_out, nullptr);
    EXPECT_EQ(audio->hw_head_in, nullptr);
    EXPECT_EQ(inl(0x00), 1u);
}

}  // namespace
