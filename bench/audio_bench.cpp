// The audio core's mixing: four 44.1 kHz stereo 16-bit voices mixed onto the
// "wav" back-end's one hardware voice (clipped and written, to /dev/null),
// on a stopped virtual clock that the benchmark moves from pass to pass, as
// fast as the mixing goes.
#include "dm/audio/audio_fixture.h"
#include "dm/savevm.h"
#include "dm/timers.h"

#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <memory>
#include <vector>

namespace {

double now()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

constexpr int kSeconds = 120;

// The stopped clock's time base, loaded from memory.
void set_vm_time(int64_t ns)
{
    uint8_t be[8];
    for (int i = 0; i < 8; ++i)
        be[i] = uint8_t(uint64_t(ns) >> (56 - 8 * i));
    GORFFile *f = gorf_fopen_stream(fmemopen(be, sizeof be, "rb"), 0);
    timer_load(f, nullptr, 2);
    gorf_fclose(f);
}

}  // namespace

int main()
{
    init_timers();
    int64_t t = 1000000000;
    set_vm_time(t);
    setenv("GORF_AUDIO_DRV", "wav", 1);
    setenv("GORF_WAV_PATH", "/dev/null", 1);
    setenv("GORF_AUDIO_TIMER_PERIOD", "100", 1);
    AudioState *audio = AUD_init();
    if (!audio)
        return 1;
    std::vector<std::unique_ptr<audio_testing::test_card>> cards;
    std::vector<int16_t> tone(size_t(44100) * 2 * kSeconds);
    for (size_t i = 0; i < tone.size(); ++i)
        tone[i] = int16_t((i * 37) % 20000 - 10000);
    for (int i = 0; i < 4; ++i) {
        cards.push_back(std::make_unique<audio_testing::test_card>(audio));
        cards.back()->play({44100, 2, AUD_FMT_S16, 0}, audio_testing::s16_stereo(tone));
    }
    double start = now();
    for (int ms = 0; ms < kSeconds * 1000; ms += 10) {
        set_vm_time(t += 10000000);
        gorf_run_timers(gorf_active_timers(vm_clock), t);
    }
    double elapsed = now() - start;
    size_t fed = 0;
    for (auto &c : cards)
        fed += c->pos;
    if (fed < size_t(4) * 4 * 44100 * (kSeconds - 1)) {
        fprintf(stderr, "audio_bench: the voices were not fed (%zu bytes)\n", fed);
        return 1;
    }
    printf("mix_realtime_factor: %.1f x\n", kSeconds / elapsed);
    return 0;
}
