// The audio core through its card interface: start-up and its settings,
// voices on hardware voices, the timer's playback and recording, the
// back-ends' output, and capture taps.
#include "dm/audio/audio_fixture.h"

#include "dm/audio_capture.h"
#include "dm/savevm.h"
#include "dm/timers.h"

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

namespace {

using namespace audio_testing;
using ::testing::HasSubstr;

// Matches the default fixed settings in conf, so tests using it need no rate conversion. A frame
// takes 4 bytes and a second 176400.
const audsettings_t s16_44k = {44100, 2, AUD_FMT_S16, 0};

// Builds interleaved stereo with the same value left and right, so the vector holds two numbers
// per frame. Frame 0 is always zero, which the SDL test depends on when it looks for the start of
// the tone.
std::vector<int16_t> sine(int frames, double hz, int rate, int amplitude = 12000)
{
    std::vector<int16_t> v(size_t(frames) * 2);
    for (int i = 0; i < frames; ++i)
        v[size_t(2 * i)] = v[size_t(2 * i + 1)] =
            int16_t(lrint(amplitude * sin(2 * M_PI * hz * i / rate)));
    return v;
}

class Audio : public audio_test {};

// An unknown driver name, or a known one in the wrong case, logs a message and falls back to sdl;
// exact names are taken without a word.
TEST_F(Audio, BackEndChoice)
{
    struct {
        const char *drv;
        const char *expected;
        const char *log;
    } cases[] = {
        {"nosuch", "sdl", "audio: Unknown audio driver `nosuch'\n"
                          "audio: Run with -audio-help to list available drivers\n"},
        {"NONE", "sdl", "Unknown audio driver `NONE'"},  // names are compared exactly
        {"wav", "wav", ""},
        {"none", "none", ""},
    };
    for (auto &c : cases) {
        testing::internal::CaptureStderr();
        // SDL's dummy driver lets the fallback succeed on a machine with no sound device.
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        ASSERT_TRUE(start({{"GORF_AUDIO_DRV", c.drv}}));
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_STREQ(audio->drv->name, c.expected) << c.drv;
        EXPECT_THAT(log, HasSubstr(c.log)) << c.drv;
    }
    unsetenv("SDL_AUDIODRIVER");
}

// A rate in Hz becomes a period in nanoseconds: 100 Hz gives 1000000000 / 100 = 10000000. Zero and
// negative rates both end up as a period of 1.
TEST_F(Audio, TimerPeriodFromSettings)
{
    struct {
        const char *hz;
        int64_t ticks;
        const char *log;
    } cases[] = {
        {"100", 10000000, ""},
        {"-5", 1, "warning: Timer period is negative - -5 treating as zero"},
        {"0", 1, ""},
    };
    for (auto &c : cases) {
        testing::internal::CaptureStderr();
        ASSERT_TRUE(start({{"GORF_AUDIO_DRV", "none"}, {"GORF_AUDIO_TIMER_PERIOD", c.hz}}));
        EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr(c.log));
        EXPECT_EQ(conf.period.ticks, c.ticks) << c.hz;
        // The timer is already armed by start-up, one period from the current virtual time.
        EXPECT_EQ(audio->ts->expire_time, harness::vm_time() + c.ticks) << c.hz;
        // Disarms the timer before the next case starts the core again.
        gorf_del_timer(audio->ts);
    }
}

// Mixes refused and accepted values. Frequency 0 and 7 channels are out of range, "bogus" is no
// format, and "many" reads as 0, which the core raises to one voice; the lower-case "s8" is valid
// and takes effect.
TEST_F(Audio, AbsurdSettingsFallBackToDefaults)
{
    testing::internal::CaptureStderr();
    start({{"GORF_AUDIO_DRV", "none"},
           {"GORF_AUDIO_DAC_FIXED_FREQ", "0"},
           {"GORF_AUDIO_DAC_FIXED_CHANNELS", "7"},
           {"GORF_AUDIO_DAC_FIXED_FMT", "s8"},
           {"GORF_AUDIO_ADC_FIXED_FMT", "bogus"},
           {"GORF_AUDIO_DAC_VOICES", "many"}});
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(conf.fixed_out.settings.freq, 44100);
    EXPECT_EQ(conf.fixed_out.settings.nchannels, 2);
    EXPECT_EQ(conf.fixed_out.settings.fmt, AUD_FMT_S8);
    EXPECT_EQ(conf.fixed_in.settings.fmt, AUD_FMT_S16);
    EXPECT_EQ(audio->nb_hw_voices_out, 1);
    EXPECT_THAT(log, HasSubstr("GORF_AUDIO_DAC_FIXED_FREQ=0 is out of range 1000 to 192000, "
                               "using 44100"));
    EXPECT_THAT(log, HasSubstr("Bogus audio format `bogus' using S16"));
    EXPECT_THAT(log, HasSubstr("Bogus number of playback voices 0, setting to 1"));

    // Help is asked for after start-up, so it shows the outcome of option reading: the accepted
    // format is "current", while the refused frequency is still "default" despite its variable
    // being set.
    testing::internal::CaptureStdout();
    AUD_help();
    std::string help = testing::internal::GetCapturedStdout();
    EXPECT_THAT(help, HasSubstr("GORF_AUDIO_DAC_FIXED_FMT: format, current = S8"));
    EXPECT_THAT(help, HasSubstr("GORF_AUDIO_ADC_FIXED_FMT: format, default = S16"));
    EXPECT_THAT(help, HasSubstr("GORF_AUDIO_DAC_FIXED_FREQ: integer, default = 44100"));
    EXPECT_THAT(help, HasSubstr("Name: none\nDescription: Timer based audio emulation\n"
                                "Theoretically supports many playback voices\n"));
}

// Both bad calls must return null and name the caller in the log.
TEST_F(Audio, GuardedAllocationAndBugReport)
{
    testing::internal::CaptureStderr();
    EXPECT_EQ(audio_calloc("caller", 0, 4), nullptr);
    EXPECT_EQ(audio_calloc("caller", 0x40000000, 8), nullptr);  // the product wraps
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_THAT(log, HasSubstr("A bug was just triggered in audio_calloc\n"));
    EXPECT_THAT(log, HasSubstr("caller passed invalid arguments to audio_calloc\n"
                               "nmemb=0 size=4 (len=0)\n"));
    // The apology is printed at the first bug report of a process, so this check needs audio_bug
    // not to have fired earlier in the same run.
    size_t first = log.find("I am sorry");
    EXPECT_NE(first, std::string::npos);
    EXPECT_EQ(log.find("I am sorry", first + 1), std::string::npos);  // once per process
}

// The card asks for 22050 Hz mono, but the hardware voice keeps the fixed 44100 Hz 16-bit stereo;
// the difference is made up by conversion.
TEST_F(Audio, VoicesOnTheFixedHardwareVoice)
{
    start({{"GORF_AUDIO_DRV", "none"}});
    test_card card(audio);
    audsettings_t u8_22k = {22050, 1, AUD_FMT_U8, 0};
    ASSERT_TRUE(card.play(u8_22k, std::vector<uint8_t>(100, 0x80)));
    SWVoiceOut *sw = card.out;
    // 44100 / 22050 = 2, held with 32 fraction bits.
    EXPECT_EQ(sw->ratio, int64_t(2) << 32);
    EXPECT_EQ(sw->hw->info.freq, 44100);
    EXPECT_EQ(sw->hw->info.shift, 2);
    // Same format: the same voice, callback kept.
    SWVoiceOut *again = AUD_open_out(&card.card, sw, "other", nullptr,
                                     [](void *, int) {}, &u8_22k);
    EXPECT_EQ(again, sw);
    // The second open passed a null opaque and another callback, yet the voice still carries the
    // first ones.
    EXPECT_EQ(sw->callback.opaque, &card);
    // Invalid settings: no voice, the old one closed.
    audsettings_t bad = {0, 2, AUD_FMT_S16, 0};
    testing::internal::CaptureStderr();
    // The old voice is closed by the failed call, so card.out has to take the null result instead
    // of keeping a dead pointer.
    card.out = AUD_open_out(&card.card, sw, "test", &card, [](void *, int) {}, &bad);
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                HasSubstr("audio: frequency=0 nchannels=2 fmt=S16 endianness=little\n"));
    EXPECT_EQ(card.out, nullptr);
    // The hardware voice goes away with its last software voice, and its slot is free again.
    EXPECT_EQ(audio->hw_head_out, nullptr);
    EXPECT_EQ(audio->nb_hw_voices_out, 1);
    // A null voice takes everything and ignores the rest.
    uint8_t buf[8];
    EXPECT_EQ(AUD_write(nullptr, buf, 8), 8);
    EXPECT_EQ(AUD_read(nullptr, buf, 8), 8);
}

// Follows one buffer of 1024 frames through filling, playing and a delayed stop. Frames are 4
// bytes, and run takes nanoseconds of virtual time.
TEST_F(Audio, WritingPacesWithTheHardwareBuffer)
{
    start({{"GORF_AUDIO_DRV", "none"}});
    test_card card(audio);
    audsettings_t as = s16_44k;
    card.out = AUD_open_out(&card.card, nullptr, "test", &card, [](void *, int) {}, &as);
    // 8192 bytes are 2048 frames, twice what the buffer can take.
    std::vector<uint8_t> bytes(8192, 1);
    testing::internal::CaptureStderr();
    // An inactive voice accepts nothing, so the caller gets 0 and a message.
    EXPECT_EQ(AUD_write(card.out, bytes.data(), 4096), 0);
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                HasSubstr("audio: Writing to disabled voice test\n"));
    AUD_set_active_out(card.out, 1);
    EXPECT_EQ(AUD_write(card.out, bytes.data(), 8192), 4096);  // 1024 frames of room
    EXPECT_EQ(AUD_write(card.out, bytes.data(), 8192), 0);     // full
    run(1000000);  // the first pass plays all and sets the clock mark
    EXPECT_EQ(AUD_write(card.out, bytes.data(), 8192), 4096);
    // Stopping keeps the hardware voice going until its frames are played.
    HWVoiceOut *hw = card.out->hw;
    AUD_set_active_out(card.out, 0);
    EXPECT_TRUE(hw->enabled);
    EXPECT_TRUE(hw->pending_disable);
    // 10 ms at 44100 Hz are 441 frames, fewer than the 1024 waiting, so the voice has to stay on.
    run(10000000);  // 441 frames played, 583 left
    EXPECT_TRUE(hw->enabled);
    EXPECT_EQ(card.out->total_hw_samples_mixed, 1024 - 441);
    // 20 ms would cover 882 frames, more than the 583 left, so the buffer empties and the pending
    // stop takes effect.
    run(20000000);
    EXPECT_FALSE(hw->enabled);
    // 1024 frames from the first pass plus 1024 from the second.
    EXPECT_EQ(hw->ts_helper, 2048u);
}

// Plays a constant level, so that each change of volume can be read straight from the samples in
// the file.
TEST_F(Audio, VolumeAndMuteAreHeard)
{
    start({{"GORF_AUDIO_DRV", "wav"}});
    test_card card(audio);
    ASSERT_TRUE(card.play(s16_44k, s16_stereo(std::vector<int16_t>(4410 * 2, 10000))));
    // 51 / 255 is one fifth, which turns 10000 into 2000 on the right while the left stays at full
    // volume.
    AUD_set_volume_out(card.out, 0, 255, 51);  // right at a fifth
    run(50000000);
    // The mute flag wins even though both volumes are at their maximum.
    AUD_set_volume_out(card.out, 1, 255, 255);
    run(60000000);
    // Closing the voice finishes the file, so this must come before reading it.
    AUD_close_out(&card.card, card.out);
    card.out = nullptr;
    // Skips the 44-byte header to reach the samples.
    auto samples = as_s16(read_file("gorf.wav"), 44);
    ASSERT_GE(samples.size(), 4410u * 2);
    // Index 200 is the left sample of frame 100 and 201 its right one; the right may be off by one
    // through rounding.
    EXPECT_EQ(samples[200], 10000);
    EXPECT_NEAR(samples[201], 2000, 1);
    EXPECT_EQ(samples[samples.size() - 2], 0);  // muted: silence
}

// Records silence in several formats and checks both its length and its value. Unsigned formats
// rest at their middle value, signed ones at zero.
TEST_F(Audio, RecordingFromTheSilentBackEnd)
{
    struct {
        audfmt_e fmt;
        int bits;
        // Not used for the U16 case, whose two bytes differ and are checked one by one below.
        uint8_t silence;
    } cases[] = {{AUD_FMT_U8, 8, 0x80}, {AUD_FMT_S8, 8, 0x00}, {AUD_FMT_S16, 16, 0x00},
                 {AUD_FMT_U16, 16, 0xAA}};
    for (auto &c : cases) {
        start({{"GORF_AUDIO_DRV", "none"}});
        test_card card(audio);
        ASSERT_TRUE(card.record({22050, 1, c.fmt, 0}));
        run(1000000);  // the first pass fills the buffer and sets the clock mark
        // Drops what the first pass delivered, so the length below reflects elapsed time alone.
        card.recorded.clear();
        run(100000000);  // 0.1 s
        // 0.1 s at 22050 Hz is 2205 frames, of one byte each for 8-bit formats and two for 16-bit.
        size_t expected = 2205 * size_t(c.bits / 8);
        // Each frame once: the recording is as long as the time it took.
        EXPECT_NEAR(double(card.recorded.size()), double(expected), expected * 0.01) << c.fmt;
        if (c.fmt == AUD_FMT_U16) {
            // The true mid value, little-endian.
            EXPECT_EQ(card.recorded[0], 0x00);
            EXPECT_EQ(card.recorded[1], 0x80);
        } else {
            EXPECT_EQ(std::count(card.recorded.begin(), card.recorded.end(), c.silence),
                      std::ptrdiff_t(card.recorded.size()))
                << c.fmt;
        }
    }
}

// The saved state has version 1; a section marked 2 is rejected with -22.
TEST_F(Audio, LoadOfAnotherVersionFails)
{
    start({{"GORF_AUDIO_DRV", "none"}});
    EXPECT_EQ(harness::load_section("audio", 0, 1, {}), 0);
    EXPECT_EQ(harness::load_section("audio", 0, 2, {}), -22);
}

// The option sends AUD_log to the monitor, and the text arrives with its "sb16: " prefix in front.
TEST_F(Audio, LogToMonitor)
{
    start({{"GORF_AUDIO_DRV", "none"}, {"GORF_AUDIO_LOG_TO_MONITOR", "1"}});
    testing::internal::CaptureStdout();  // the monitor's stand-in prints there
    AUD_log("sb16", "line %d\n", 7);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "sb16: line 7\n");
}

// The "wav" back-end and the capture write WAVE files that sox reads as
// the card's tone: its frequency and its length.
struct tone_file {
    double seconds;
    double hz;
    int rate;
    int channels;
};

// Measures a sound file with the sox tools, which must be installed. Length, rate and channel
// count come from soxi; the pitch comes from the first channel, converted to raw signed 16-bit
// samples and measured at the file's own rate.
tone_file read_tone(const std::string &path)
{
    tone_file t{};
    std::string info = shell("soxi -D -r -c " + path + " 2>/dev/null; soxi -D " + path);
    t.seconds = atof(shell("soxi -D " + path).c_str());
    t.rate = atoi(shell("soxi -r " + path).c_str());
    t.channels = atoi(shell("soxi -c " + path).c_str());
    std::string raw = path + ".raw";
    // "remix 1" keeps the first channel alone, so the samples are no longer interleaved.
    shell("sox " + path + " -t raw -e signed -b 16 -c 1 " + raw + " remix 1");
    auto samples = as_s16(read_file(raw));
    t.hz = tone_frequency(samples, 1, t.rate);
    return t;
}

// Sends an 8-bit mono tone at 22050 Hz through conversion and into a WAVE file, then checks that
// pitch and length survive.
TEST_F(Audio, ToneThroughTheWaveBackEnd)
{
    // The echo runs only if sox succeeds, so empty output means that the tone was not made.
    ASSERT_NE(shell("sox -n -r 22050 -c 1 -b 8 -e unsigned tone.raw synth 0.5 sine 440 "
                    "&& echo ok"),
              "");
    start({{"GORF_AUDIO_DRV", "wav"}});
    {
        test_card card(audio);
        ASSERT_TRUE(card.play({22050, 1, AUD_FMT_U8, 0}, read_file("tone.raw")));
        // 0.7 s of virtual time leaves room beyond the 0.5 s tone, so the card can hand over all
        // its data.
        run(700000000);
        EXPECT_EQ(card.pos, card.data.size());
    }  // the card's voice closes: the file is finished
    auto hdr = read_file("gorf.wav");
    ASSERT_GE(hdr.size(), 44u);
    const uint8_t fmt[] = {'f', 'm', 't', ' ', 16, 0, 0, 0, 1, 0, 2, 0,
                           0x44, 0xAC, 0, 0, 0x10, 0xB1, 2, 0, 4, 0, 16, 0};
    EXPECT_TRUE(std::equal(fmt, fmt + sizeof fmt, hdr.begin() + 12));
    tone_file t = read_tone("gorf.wav");
    // The file has the hardware voice's rate, not the card's 22050 Hz. A missing conversion would
    // show up below as a wrong pitch or length.
    EXPECT_EQ(t.rate, 44100);
    EXPECT_NEAR(t.hz, 440, 5);
    EXPECT_NEAR(t.seconds, 0.5, 0.02);
}

// The format comes from the back-end's own variable, so the voice fails to open although the card
// asks for plain 16-bit sound.
TEST_F(Audio, WaveBackEndRefusesThirtyTwoBits)
{
    testing::internal::CaptureStderr();
    start({{"GORF_AUDIO_DRV", "wav"}, {"GORF_WAV_FORMAT", "U32"}});
    test_card card(audio);
    EXPECT_FALSE(card.play(s16_44k, {}));
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                HasSubstr("wav: WAVE files can not handle 32bit formats\n"));
}

// Reads the file while the voice is still open, as it would be found after a sudden end of the
// process.
TEST_F(Audio, KilledProcessLeavesAReadableWaveFile)
{
    start({{"GORF_AUDIO_DRV", "wav"}, {"GORF_WAV_PATH", "partial.wav"}});
    test_card card(audio);
    // A full second of sound, longer than the run below, so the card is still playing when the
    // file is read.
    ASSERT_TRUE(card.play(s16_44k, s16_stereo(sine(44100, 1000, 44100))));
    run(600000000);
    // Not finished: the header counts what the last update saw.
    tone_file t = read_tone("partial.wav");
    // Of the 0.6 s played, the header may lag behind by up to 0.1 s, but it can't claim more than
    // was played.
    EXPECT_GE(t.seconds, 0.5);
    EXPECT_LE(t.seconds, 0.6);
    EXPECT_NEAR(t.hz, 1000, 10);
}

// SDL's disk driver writes what it would play to a file, which lets the test compare samples
// exactly. The variables have to be set before start, since SDL reads them when it opens the
// device.
TEST_F(Audio, SdlBackEndPlaysTheSameSamples)
{
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", (dir + "/sdl.raw").c_str(), 1);
    setenv("SDL_DISKAUDIODELAY", "0", 1);
    start({{"GORF_AUDIO_DRV", "sdl"}});
    ASSERT_STREQ(audio->drv->name, "sdl");
    auto tone = sine(22050, 1000, 44100);
    {
        test_card card(audio);
        ASSERT_TRUE(card.play(s16_44k, s16_stereo(tone)));
        // SDL takes sound on its own thread in real time, so each step of virtual time is followed
        // by a short real sleep. The cap of 2000 rounds ends the test if playback hangs.
        for (int i = 0; i < 2000 && card.pos < card.data.size(); ++i) {
            run(5000000);
            usleep(2000);
        }
        EXPECT_EQ(card.pos, card.data.size());
        // The card has handed everything over, but frames may still wait in the hardware buffer;
        // closing now would cut off the end of the tone.
        for (int i = 0; i < 200 && audio_pcm_hw_get_live_out(card.out->hw); ++i) {
            run(5000000);
            usleep(2000);
        }
    }
    // Shuts the back-end down by hand before the file is read, then clears drv because that
    // back-end is no longer running.
    sdl_audio_driver.fini(audio->drv_opaque);
    audio->drv = nullptr;
    auto played = as_s16(read_file(dir + "/sdl.raw"));
    // The device's silence before the first frames, then the tone itself.
    auto first = std::find_if(played.begin(), played.end(), [](int16_t v) { return v != 0; });
    ASSERT_NE(first, played.end());
    // The first non-zero value is the left sample of frame 1, so the tone begins two values
    // earlier.
    size_t offset = size_t(first - played.begin()) - 2;  // sine starts at 0, 0
    ASSERT_GE(played.size(), offset + tone.size());
    // Rate and format match the hardware voice and the volume is untouched, so the samples must be
    // identical.
    EXPECT_TRUE(std::equal(tone.begin(), tone.end(), played.begin() + long(offset)));
    unsetenv("SDL_AUDIODRIVER");
}

// Captures at half the playback rate and in mono while the card plays, so the tap has to convert
// on its own. The capture is started before the card opens its voice.
TEST_F(Audio, WaveCaptureWhilePlaying)
{
    start({{"GORF_AUDIO_DRV", "none"}});
    CaptureState cs{};
    EXPECT_EQ(wav_start_capture(&cs, "cap.wav", 22050, 16, 1), 0);
    test_card card(audio);
    ASSERT_TRUE(card.play(s16_44k, s16_stereo(sine(44100, 500, 44100))));
    run(1000000000);
    testing::internal::CaptureStdout();
    cs.ops.info(cs.opaque);
    std::string info = testing::internal::GetCapturedStdout();
    // Half the frames of a second of 44.1 kHz, 16-bit mono.
    EXPECT_THAT(info, HasSubstr("Capturing audio(22050,16,1) to cap.wav: "));
    // Picks the byte count out of the message. 22050 frames of 2 bytes make 44100, with 1% allowed
    // for timing.
    int bytes = atoi(info.substr(info.find(": ") + 2).c_str());
    EXPECT_NEAR(bytes, 44100, 441);
    // Ends the capture and completes the header lengths that are checked next.
    cs.ops.destroy(cs.opaque);
    auto hdr = read_file("cap.wav");
    ASSERT_GE(hdr.size(), 44u + size_t(bytes));
    // The two lengths sit at offsets 4 and 40 of the header. The first leaves out its own 8
    // leading bytes, so it is the data length plus 44 - 8 = 36.
    uint32_t riff_len, data_len;
    memcpy(&riff_len, &hdr[4], 4);
    memcpy(&data_len, &hdr[40], 4);
    EXPECT_EQ(data_len, uint32_t(bytes));
    EXPECT_EQ(riff_len, uint32_t(bytes) + 36);
    tone_file t = read_tone("cap.wav");
    EXPECT_EQ(t.rate, 22050);
    EXPECT_NEAR(t.hz, 500, 5);
}

// Opening /dev/full works but writing to it fails for lack of space, so the errors appear during
// playback and not at start-up. The back-end and the capture must each report theirs and stop
// writing.
TEST_F(Audio, UnwritableFilesStopWithAMessage)
{
    start({{"GORF_AUDIO_DRV", "wav"}, {"GORF_WAV_PATH", "/dev/full"}});
    CaptureState cs{};
    ASSERT_EQ(wav_start_capture(&cs, "/dev/full", 44100, 16, 2), 0);
    test_card card(audio);
    ASSERT_TRUE(card.play(s16_44k, s16_stereo(sine(44100, 500, 44100))));
    testing::internal::CaptureStderr();
    run(1000000000);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_THAT(log, HasSubstr("wav: Could not write to the capture file `/dev/full', capture "
                               "stopped\n"));
    EXPECT_THAT(log, HasSubstr("wav: Could not write to the wave file `/dev/full', writing "
                               "stopped\n"));
    EXPECT_EQ(card.pos, card.data.size());  // the card plays on
    cs.ops.destroy(cs.opaque);
}

// Two consumers share one tap. Checks that they get the same bytes, that notices follow the start
// and end of playback, and that the tap goes away with its last consumer.
TEST_F(Audio, CaptureConsumersAndNotices)
{
    start({{"GORF_AUDIO_DRV", "none"}});
    struct consumer {
        std::vector<int> notices;
        size_t bytes = 0;
    } a, b;
    audio_capture_ops ops = {
        [](void *o, audcnotification_e n) { static_cast<consumer *>(o)->notices.push_back(n); },
        [](void *o, void *, int size) { static_cast<consumer *>(o)->bytes += size_t(size); },
        [](void *) {}};
    audsettings_t as = s16_44k;
    CaptureVoiceOut *cap = AUD_add_capture(nullptr, &as, &ops, &a);
    ASSERT_NE(cap, nullptr);
    EXPECT_EQ(AUD_add_capture(nullptr, &as, &ops, &b), cap);  // same format, shared
    run(10000000);
    EXPECT_EQ(a.bytes, 0u);  // nothing plays
    {
        test_card card(audio);
        // A tenth of a second: 4410 frames of 4 bytes, or 17640 bytes.
        ASSERT_TRUE(card.play(s16_44k, std::vector<uint8_t>(44100 * 4 / 10, 1)));
        // The notice arrives as soon as the voice starts, before virtual time moves on.
        EXPECT_EQ(a.notices, std::vector<int>{AUD_CNOTIFY_ENABLE});
        run(200000000);
        AUD_set_active_out(card.out, 0);
        // Stopping takes effect once the remaining frames are played, so the disable notice needs
        // this further run.
        run(200000000);
        EXPECT_EQ(a.notices, (std::vector<int>{AUD_CNOTIFY_ENABLE, AUD_CNOTIFY_DISABLE}));
    }
    // Playback and tap share a format, so the count is exact, and no bytes arrive while nothing
    // plays.
    EXPECT_EQ(a.bytes, 44100u * 4 / 10);
    EXPECT_EQ(b.bytes, a.bytes);
    // Removing the first consumer leaves the tap running for the other; removing the second frees
    // it.
    AUD_del_capture(cap, &a);
    AUD_del_capture(cap, &b);
    EXPECT_EQ(audio->cap_head, nullptr);
}

// Bad bit and channel counts are reported on standard output and give -1.
TEST_F(Audio, WaveCaptureRefusesOddFormats)
{
    struct {
        int bits, channels;
        const char *message;
    } cases[] = {{24, 2, "incorrect bit count 24, must be 8 or 16\n"},
                 {16, 3, "incorrect channel count 3, must be 1 or 2\n"}};
    for (auto &c : cases) {
        CaptureState cs{};
        testing::internal::CaptureStdout();
        EXPECT_EQ(wav_start_capture(&cs, "x.wav", 44100, c.bits, c.channels), -1);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.message);
        // The refusal comes before anything is written, so there is no file content to read.
        EXPECT_EQ(read_file("x.wav").size(), 0u);
    }
}

}  // namespace
