// The codec's control port and data port on the silent back-end: the
// voices it opens and their rates, volumes, long messages, the board's
// data requests, frames both ways within the buffers, and the section.
#include "dm/hw/bus/wm8750.h"

#include "dm/audio/audio_fixture.h"
#include "dm/hw/bus/bus_fixture.h"

#include <gtest/gtest.h>

#include <string.h>

namespace {

using audio_testing::audio_test;

constexpr int ADDR = 0x1B;

// Runs a codec on its own I2C bus against the audio core with the "none" driver. Requests the
// codec makes to the board are collected in requests, so a test can call a voice's callback and
// look at what was asked for.
class WM8750 : public audio_test {
protected:
    void SetUp() override
    {
        audio_test::SetUp();
        // The audio core has to be running before the codec is created, because wm8750_init
        // registers its card with it.
        ASSERT_TRUE(start({{"GORF_AUDIO_DRV", "none"}}));
        dev = wm8750_init(bus, audio);
        i2c_set_slave_address(dev, ADDR);
        s = reinterpret_cast<wm8750_s *>(dev);
        wm8750_data_req_set(dev, record_request, this);
    }
    // A 9-bit register write: the register and bit 8, then the low byte.
    void write(int reg, int value)
    {
        // Register 0x1F with 0x100 goes out as the bytes 0x3F and 0x00.
        ASSERT_EQ(bus_test::play(bus, ADDR, {{{uint8_t(reg << 1 | (value >> 8 & 1)),
                                               uint8_t(value)}, {}}}),
                  "");
    }
    // Puts 3 in bits 6 to 8, the one setting that enables the codec.
    void power_up() { write(0x19, 0x0C0); }
    template <typename SW> static int count(SW *head, const char *prefix)
    {
        int n = 0;
        for (SW *sw = head; sw; sw = sw->next)
            n += !strncmp(sw->name, prefix, strlen(prefix));
        return n;
    }
    // Counts the codec's voices below every hardware voice in both directions, so a fully opened
    // codec gives 6.
    int voices_open()
    {
        int n = 0;
        for (HWVoiceOut *hw = audio->hw_head_out; hw; hw = hw->next)
            n += count(hw->sw_head, "wm8750.");
        for (HWVoiceIn *hw = audio->hw_head_in; hw; hw = hw->next)
            n += count(hw->sw_head, "wm8750.");
        return n;
    }
    // The level the core should hold for a volume of 0 to 255, as a share of its nominal volume.
    static int64_t level(int volume) { return nominal_volume.l * volume / 255; }
    static void record_request(void *opaque, int out, int in)
    {
        static_cast<WM8750 *>(opaque)->requests.push_back({out, in});
    }
    i2c_bus *bus = i2c_init_bus();
    i2c_slave *dev = nullptr;
    wm8750_s *s = nullptr;
    std::vector<std::pair<int, int>> requests;
};

TEST_F(WM8750, PoweringUpOpensSixVoicesAt48kHz)
{
    EXPECT_EQ(voices_open(), 0);
    power_up();
    EXPECT_EQ(voices_open(), 6);
    for (SWVoiceOut *sw : s->dac_voice) {
        ASSERT_NE(sw, nullptr);
        EXPECT_EQ(sw->info.freq, 48000);
        EXPECT_EQ(sw->info.nchannels, 2);
    }
    EXPECT_STREQ(s->dac_voice[2]->name, "wm8750.monomix");
    EXPECT_STREQ(s->adc_voice[2]->name, "wm8750.input3");
    EXPECT_EQ(s->adc_voice[0]->info.freq, 48000);
    EXPECT_TRUE(s->dac_voice[0]->active) << "the speaker plays";
    EXPECT_FALSE(s->dac_voice[1]->active);
    EXPECT_TRUE(s->adc_voice[0]->active);
    // The field is now 1 and not 3, which closes the voices.
    write(0x19, 0x040);
    EXPECT_EQ(voices_open(), 0);
}

TEST_F(WM8750, RatesFromTheTableOrTheExternalClock)
{
    power_up();
    // Row 18 has different rates for the two directions, so swapped fields would show.
    write(0x08, 18 << 1);
    EXPECT_EQ(s->adc_voice[0]->info.freq, 44100);
    EXPECT_EQ(s->dac_voice[0]->info.freq, 8018);
    wm8750_set_bclk_in(s, 32000);
    EXPECT_EQ(s->adc_voice[0]->info.freq, 32000);
    EXPECT_EQ(s->dac_voice[0]->info.freq, 32000);
    // Row 4 would give 8000 and 48000 Hz. It is stored, but the external 32000 Hz stays in force
    // until the codec becomes master below.
    write(0x08, 4 << 1);
    EXPECT_EQ(s->dac_hz, 32000) << "a slave follows its bit clock";
    EXPECT_EQ(s->dac_voice[0]->info.freq, 32000);
    write(0x07, 0x40);  // master: the table's rates
    EXPECT_EQ(s->adc_hz, 8000);
    EXPECT_EQ(s->dac_hz, 48000);
}

TEST_F(WM8750, OutputAndInputVolumes)
{
    power_up();
    struct row {
        int value;
        int volume;
    };
    // 0x79 is 121 and (127 - 121) / 3 = 2, the entry 203. 0x1FF loses its upper bits and counts as
    // 0x7F.
    for (row r : {row{0x7F, 255}, row{0x79, 203}, row{0x00, 2}, row{0x1FF, 255}}) {
        write(0x28, r.value);  // the speaker's left side
        EXPECT_EQ(s->dac_voice[0]->vol.l, level(r.volume)) << std::hex << r.value;
    }
    // Register 0x02 is the headphone's left side; 0x7C is 124, table index 1.
    write(0x02, 0x7C);
    EXPECT_EQ(s->dac_voice[1]->vol.l, level(227));
    write(0x2A, 0x00);
    EXPECT_EQ(s->dac_voice[2]->vol.r, level(2)) << "the mono mix on both sides";
    // 0x20 * 4 = 0x80. The three recording voices share this volume, so one that is not selected
    // can be checked.
    write(0x00, 0x20);
    EXPECT_EQ(s->adc_voice[1]->vol.l, level(0x80));
    // The same volume with the mute bit 7 set.
    write(0x00, 0xA0);
    EXPECT_EQ(s->adc_voice[1]->vol.l, 0) << "muted input";
    write(0x05, 0x00);
    EXPECT_EQ(s->dac_voice[0]->vol.mute, 0);
}

TEST_F(WM8750, LongMessageWarnsOnceAndWritesOnlyItsRegister)
{
    power_up();
    testing::internal::CaptureStdout();
    // The third byte would begin a write to register 0x2A if it were taken as a new pair;
    // outvol[6] keeping 0x79 shows that it is not.
    ASSERT_EQ(bus_test::play(bus, ADDR, {{{0x28 << 1, 0x7F, 0x2A << 1}, {}}}), "");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "wm8750_tx: long message (2 bytes)\n");
    EXPECT_EQ(s->outvol[4], 0x7F);
    EXPECT_EQ(s->outvol[6], 0x79);
    EXPECT_EQ(bus_test::read_back(bus, ADDR, {}, 2), (std::vector<int>{0, 0}));
}

TEST_F(WM8750, PlaybackFramesGoToTheSpeakerAsTheCoreAsks)
{
    power_up();
    SWVoiceOut *speaker = s->dac_voice[0];
    // Plays the part of the audio core with 400 bytes free, which is a request for 100 frames.
    speaker->callback.fn(speaker->callback.opaque, 400);
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back(), std::make_pair(100, 0));
    // 99 frames are 396 bytes, one frame short of the request, so they must still be in the
    // buffer.
    for (int i = 0; i < 99; i++)
        wm8750_dac_dat(s, 0x00010002u);
    EXPECT_EQ(s->idx_out, 99 * 4);
    wm8750_dac_dat(s, 0x00010002u);
    EXPECT_EQ(s->idx_out, 0) << "flushed once the core's room is used";

    // The board fills the buffer itself, never past its end.
    void *at = wm8750_dac_buffer(s, 2000);
    EXPECT_EQ(at, s->data_out);
    EXPECT_EQ(s->idx_out, 4096);
    // The buffer is full, so this frame must cause a flush before it is stored.
    wm8750_dac_dat(s, 1);
    EXPECT_LE(s->idx_out, 4096);
    wm8750_dac_commit(s);
    EXPECT_EQ(s->idx_out, 0);
    // 600 bytes held against 200 free: 200 are kept for the core and no new frames are requested.
    s->idx_out = 600;
    speaker->callback.fn(speaker->callback.opaque, 200);
    EXPECT_EQ(s->idx_out, 0) << "more than the core takes is dropped";
    EXPECT_EQ(requests.back(), std::make_pair(0, 0));
}

TEST_F(WM8750, RecordedFramesComeFromTheActiveInputWithinTheBuffer)
{
    power_up();
    SWVoiceIn *input = s->adc_voice[0];
    input->callback.fn(input->callback.opaque, 64);
    EXPECT_EQ(requests.back(), std::make_pair(0, 16));
    // The announced 64 bytes are read into the buffer's tail, then handed out.
    wm8750_adc_dat(s);
    // The 64 bytes start at 4032, and the first frame has moved the index on by 4.
    EXPECT_EQ(s->idx_in, 4096 - 64 + 4);
    for (int i = 1; i < 16; i++)
        wm8750_adc_dat(s);
    EXPECT_EQ(s->idx_in, 4096);
    EXPECT_EQ(wm8750_adc_dat(s), 0u) << "more than announced";
    EXPECT_LE(s->idx_in, 4096);
    // Six bytes start at 4090. One frame moves the index to 4094, and the two bytes left are too
    // few for the second read.
    input->callback.fn(input->callback.opaque, 6);
    wm8750_adc_dat(s);
    wm8750_adc_dat(s);
    EXPECT_LE(s->idx_in, 4096) << "a part frame at the end is not read past it";
}

TEST_F(WM8750, InputSelectionFollowsTheDifferentialSwitch)
{
    // The codec is not powered here. The choice can still be checked, because in points at a voice
    // slot even when the slot is null.
    write(0x20, 2 << 6);
    EXPECT_EQ(s->in[0], &s->adc_voice[2]);
    write(0x20, 3 << 6);
    EXPECT_EQ(s->in[0], &s->adc_voice[0]);
    // Changes the differential choice without touching register 0x20, so side 0 has to be moved by
    // this write itself.
    write(0x1F, 0x100);
    EXPECT_EQ(s->in[0], &s->adc_voice[1]);
    write(0x21, 1 << 6);
    EXPECT_EQ(s->in[1], &s->adc_voice[1]);
    EXPECT_EQ(s->diff[1], 0);
}

TEST_F(WM8750, ResetRegisterRestoresDefaults)
{
    // Moves two fields away from their defaults first, so the reset has something to restore.
    write(0x28, 0x10);
    write(0x05, 0x00);
    write(0x0F, 0);
    EXPECT_EQ(s->outvol[4], 0x79);
    EXPECT_EQ(s->mute, 1);
    EXPECT_EQ(s->idx_in, 4096);
    EXPECT_EQ(s->format, 0x0A);
}

TEST_F(WM8750, SavedSectionStaysInsideItsTables)
{
    power_up();
    write(0x08, 18 << 1);
    int instance = bus_test::instance_of("wm8750", s);
    std::vector<uint8_t> bytes;
    ASSERT_EQ(harness::save_and_load("wm8750", instance, &bytes), 0);
    // 59 bytes in all; the last two are the rate's row number and the part saved by the I2C slave.
    ASSERT_EQ(bytes.size(), 2u + 24 + 7 + 2 + 4 + 2 + 2 + 2 + 2 + 2 + 4 + 2 + 2 + 1 + 1);
    EXPECT_EQ(bytes[bytes.size() - 2], 18);
    EXPECT_EQ(s->rate->dac_hz, 8018);
    EXPECT_EQ(voices_open(), 6) << "a load reopens nothing";

    // Positions past the buffers, a rate index past the table, muted sides.
    std::vector<uint8_t> hostile = bytes;
    // The six 32-bit fields follow the two control bytes, so idx_in starts at byte 10 and idx_out
    // at byte 18. 0x7F in each byte gives a positive number far above 4096.
    for (int field : {2, 4})  // idx_in, idx_out
        for (int b = 0; b < 4; b++)
            hostile[size_t(2 + 4 * field + b)] = 0x7F;
    hostile[26 + 7] = 1;  // outmute[0]
    hostile[bytes.size() - 2] = 0xF2;
    ASSERT_EQ(harness::load_section("wm8750", instance, 0, hostile), 0);
    EXPECT_EQ(s->idx_in, 4096);
    EXPECT_EQ(s->idx_out, 4096);
    EXPECT_EQ(s->rate->dac_hz, 8018) << "index 0xF2 & 0x1F is row 18";
    // With the fill level loaded as 4096, storing this frame without flushing first would write
    // past data_out.
    wm8750_dac_dat(s, 5);
    EXPECT_LE(s->idx_out, 4096);
    // Even the highest volume must give 0, because the loaded mute for the left side wins.
    write(0x28, 0x7F);
    EXPECT_EQ(s->dac_voice[0]->vol.l, 0) << "a muted side";
    EXPECT_EQ(harness::load_section("wm8750", instance, 1, bytes), -22);
}

}  // namespace
