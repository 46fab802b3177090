// The PC speaker on the unattached 8254: the square wave of timer channel 2
// as samples, and port 0x61.
#include "dm/hw/audio/pcspk.h"

#include "dm/audio/audio_fixture.h"
#include "dm/hw/pc/i8254.h"
#include "dm/hw/pc/irq.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace audio_testing;

class PcSpeaker : public audio_test {};

// The speaker's state lives as long as the process: one test.
TEST_F(PcSpeaker, SquareWaveSamplesAndPort)
{
    // The file at the voice's rate, so its frames are the samples.
    ASSERT_TRUE(start({{"GORF_AUDIO_DRV", "wav"}, {"GORF_WAV_FREQUENCY", "32000"}}));
    PITState *pit = pit_init(0x40, i8259_init(nullptr)[0]);
    pcspk_init(pit);
    ASSERT_EQ(pcspk_audio_init(audio), 0);
    SWVoiceOut *voice = audio->hw_head_out->sw_head;
    harness::out(0x43, 0xB6);  // channel 2, both bytes, mode 3
    harness::out(0x42, 1193 & 0xFF);
    harness::out(0x42, 1193 >> 8);

    harness::out(0x61, 3);
    EXPECT_TRUE(voice->active);
    uint32_t a = harness::in(0x61), b = harness::in(0x61);
    EXPECT_EQ((a ^ b) & 0x10, 0x10u);
    EXPECT_EQ(a & 3, 3u);
    run(100000000);
    harness::out(0x61, 1);  // gate without data
    EXPECT_FALSE(voice->active);
    run(100000000);

    harness::out(0x43, 0xB6);
    harness::out(0x42, 50);  // above half the sample rate: silence
    harness::out(0x42, 0);
    harness::out(0x61, 3);
    run(100000000);
    AUD_close_out(audio->card_head, voice);

    auto samples = as_s16(read_file("gorf.wav"), 44);
    ASSERT_GT(samples.size(), 2u * (3200 + 1792));
    // About 1000 Hz: runs of 16 samples of 224 and 16 of 32, from 224 (on
    // the mixing scale, 127 is the unsigned zero).
    for (size_t i = 0; i < 1792; ++i)
        ASSERT_EQ(samples[2 * i], (i / 16) % 2 ? (32 - 127) << 8 : (224 - 127) << 8) << i;
    EXPECT_EQ(samples.back(), 1 << 8);  // 128: silence
}

}  // namespace
