/*
 * Drives the audio core on virtual time and collects what passes through it. SetUp clears the
 * GORF_ variables and enters a new scratch folder; start then restores the option values and conf
 * before AUD_init runs with the test's own settings. While run moves the clock, the two callbacks
 * carry bytes between a card's vectors and its voices. TearDown stops the back-end, leaves the
 * folder and deletes it. The other helpers turn bytes into samples and back, read files, run
 * commands and estimate a pitch.
 */
#include "dm/audio/audio_fixture.h"

#include "dm/hw/pc/dma.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <map>

namespace audio_testing {

namespace {

// Writes until the room or the data runs out. pos keeps the place, so the next callback goes on
// from there.
void play_callback(void *opaque, int avail)
{
    auto *c = static_cast<test_card *>(opaque);
    c->callbacks.push_back(avail);
    while (avail > 0 && c->pos < c->data.size()) {
        int n = int(std::min<size_t>(size_t(avail), c->data.size() - c->pos));
        int taken = AUD_write(c->out, c->data.data() + c->pos, n);
        // Nothing was taken, so trying again here would loop forever.
        if (!taken)
            break;
        c->pos += size_t(taken);
        avail -= taken;
    }
}

void record_callback(void *opaque, int avail)
{
    auto *c = static_cast<test_card *>(opaque);
    c->callbacks.push_back(avail);
    std::vector<uint8_t> buf(static_cast<size_t>(avail));
    int got = AUD_read(c->in, buf.data(), avail);
    // Only the bytes delivered are kept, not the whole buffer.
    c->recorded.insert(c->recorded.end(), buf.begin(), buf.begin() + got);
}

// Every value an option table can hold, as start-up found it.
struct option_snapshot {
    // Raw bytes by the address of the option's variable. For a string option that is the pointer,
    // not the text.
    std::map<void *, std::vector<uint8_t>> values;
    void take(audio_option *opt)
    {
        for (; opt && opt->name; ++opt) {
            size_t size = opt->tag == AUD_OPT_STR ? sizeof(char *) : sizeof(int);
            auto *p = static_cast<uint8_t *>(opt->valp);
            values[opt->valp].assign(p, p + size);
        }
    }
    void restore()
    {
        for (auto &[p, v] : values)
            memcpy(p, v.data(), v.size());
    }
};

// The snapshot is taken on the first call only. SetUp makes that call before a test can start the
// core and change the options.
option_snapshot &defaults()
{
    static option_snapshot snap = [] {
        option_snapshot s;
        s.take(audio_options);
        s.take(sdl_audio_driver.options);
        s.take(wav_audio_driver.options);
        return s;
    }();
    return snap;
}

const audio_conf initial_conf = conf;

}  // namespace

test_card::test_card(AudioState *s, const char *name)
{
    AUD_register_card(s, name, &card);
}

// The voices are closed while their card is still registered.
test_card::~test_card()
{
    AUD_close_out(&card, out);
    AUD_close_in(&card, in);
    AUD_remove_card(&card);
}

bool test_card::play(audsettings_t as, std::vector<uint8_t> bytes)
{
    // Data and position are set before the voice is started, so its callback finds the new stream.
    data = std::move(bytes);
    pos = 0;
    out = AUD_open_out(&card, out, card.name, this, play_callback, &as);
    AUD_set_active_out(out, 1);
    return out != nullptr;
}

bool test_card::record(audsettings_t as)
{
    in = AUD_open_in(&card, in, card.name, this, record_callback, &as);
    AUD_set_active_in(in, 1);
    return in != nullptr;
}

void audio_test::SetUp()
{
    harness::device_test::SetUp();
    defaults();
    for (char **e = environ; *e;) {
        if (!strncmp(*e, "GORF_", 5)) {
            std::string name(*e, size_t(strchr(*e, '=') - *e));
            unsetenv(name.c_str());
            // unsetenv moves the entries of environ, so the scan starts again from the beginning.
            e = environ;
        } else {
            ++e;
        }
    }
    // A writable array, because mkdtemp fills in the name in place.
    char tmpl[] = "/tmp/audio-test-XXXXXX";
    dir = mkdtemp(tmpl);
    char cwd[4096];
    old_cwd = getcwd(cwd, sizeof(cwd)) ? cwd : "/";
    ASSERT_EQ(chdir(dir.c_str()), 0);
}

// The back-end of the previous start, so that SDL can start afresh.
static void finish_back_end()
{
    AudioState *s = &glob_audio_state;
    if (s->drv)
        s->drv->fini(s->drv_opaque);
    // Cleared so that a later call does not finish the same back-end twice.
    s->drv = nullptr;
}

void audio_test::TearDown()
{
    finish_back_end();
    if (chdir(old_cwd.c_str()) != 0)
        ADD_FAILURE() << "chdir back";
    shell("rm -rf " + dir);
    harness::device_test::TearDown();
}

AudioState *audio_test::start(std::vector<std::pair<const char *, const char *>> env)
{
    // This needs the old drv and drv_opaque, so it comes before the state is wiped.
    finish_back_end();
    defaults().restore();
    conf = initial_conf;
    glob_audio_state = {};
    // Set before the test's own settings, which may therefore replace it. Variables from an
    // earlier start in the same test stay set.
    setenv("GORF_AUDIO_TIMER_PERIOD", "1000", 1);
    for (auto &[name, value] : env)
        setenv(name, value, 1);
    audio = AUD_init();
    return audio;
}

void audio_test::run(int64_t ns)
{
    // The last step may be shorter: 2500000 ns runs as 1000000, 1000000 and 500000.
    for (int64_t done = 0; done < ns; done += 1000000) {
        harness::advance_vm_time(std::min<int64_t>(1000000, ns - done));
        DMA_run();
    }
}

std::vector<uint8_t> s16_stereo(const std::vector<int16_t> &samples)
{
    std::vector<uint8_t> bytes(samples.size() * 2);
    memcpy(bytes.data(), samples.data(), bytes.size());
    return bytes;
}

std::vector<int16_t> as_s16(const std::vector<uint8_t> &bytes, size_t offset)
{
    // The min keeps the subtraction from wrapping when the offset is past the end. An odd last
    // byte is dropped: 47 bytes from offset 44 give one sample.
    std::vector<int16_t> samples((bytes.size() - std::min(offset, bytes.size())) / 2);
    memcpy(samples.data(), bytes.data() + offset, samples.size() * 2);
    return samples;
}

// A file that cannot be opened gives the same empty result as an empty one.
std::vector<uint8_t> read_file(const std::string &path)
{
    std::vector<uint8_t> bytes;
    if (FILE *f = fopen(path.c_str(), "rb")) {
        uint8_t buf[65536];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
            bytes.insert(bytes.end(), buf, buf + n);
        fclose(f);
    }
    return bytes;
}

std::string shell(const std::string &command)
{
    std::string out;
    if (FILE *p = popen(command.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
            out.append(buf, n);
        // A failing command loses the output it had already printed.
        if (pclose(p) != 0)
            return "";
    }
    return out;
}

// Averages over the whole input: 44 upward crossings in 4800 frames at 48000 Hz give 440. One
// crossing more or less moves that result by 10 Hz.
double tone_frequency(const std::vector<int16_t> &samples, int channels, int rate)
{
    int crossings = 0;
    size_t frames = samples.size() / size_t(channels);
    for (size_t i = 1; i < frames; ++i)
        if (samples[(i - 1) * size_t(channels)] < 0 && samples[i * size_t(channels)] >= 0)
            ++crossings;
    return frames ? crossings * double(rate) / double(frames) : 0;
}

}  // namespace audio_testing
