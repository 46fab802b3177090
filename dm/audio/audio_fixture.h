// The audio tests' fixture: a fresh audio core per test on the harness's
// stopped virtual clock, started with the given GORF_ settings in a
// scratch folder, and a test card that plays a byte stream through one
// playback voice or records through one recording voice.
//
//   audio_test::start({{"GORF_AUDIO_DRV", "wav"}})  AUD_init with these set
//   audio_test::run(ns)        moves the clock, running the audio timer and DMA
//   test_card::play(as, data)  opens, starts and feeds a playback voice
//
// The core is one per process and cards are never destroyed, so each test
// runs in a process of its own, as ctest runs them.
#pragma once

#include "dm/audio/audio_int.h"
#include "dm/hw/testing/device_harness.h"

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

namespace audio_testing {

struct test_card {
    GORFSoundCard card{};
    SWVoiceOut *out = nullptr;
    SWVoiceIn *in = nullptr;
    std::vector<uint8_t> data;  // playback: what is left to play
    size_t pos = 0;
    std::vector<uint8_t> recorded;
    std::vector<int> callbacks;  // avail of each callback
    explicit test_card(AudioState *s, const char *name = "test");
    ~test_card();
    // Opens and starts; false when no voice was made.
    bool play(audsettings_t as, std::vector<uint8_t> bytes);
    bool record(audsettings_t as);
};

class audio_test : public harness::device_test {
protected:
    void SetUp() override;
    void TearDown() override;
    AudioState *start(std::vector<std::pair<const char *, const char *>> env = {});
    // Moves the clock in timer periods (1 ms), running DMA between them.
    void run(int64_t ns);
    std::string dir;  // the scratch folder, the working folder of the test
    AudioState *audio = nullptr;

private:
    std::string old_cwd;
};

// Sample helpers.
std::vector<uint8_t> s16_stereo(const std::vector<int16_t> &samples);
std::vector<int16_t> as_s16(const std::vector<uint8_t> &bytes, size_t offset = 0);
std::vector<uint8_t> read_file(const std::string &path);
// Output of a shell command, "" on failure.
std::string shell(const std::string &command);
// Crossings of zero from below per second of a mono or left channel.
double tone_frequency(const std::vector<int16_t> &samples, int channels, int rate);

}  // namespace audio_testing
