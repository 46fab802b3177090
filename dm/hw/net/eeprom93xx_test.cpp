// The serial EEPROM played wire by wire as an adapter's driver bit-bangs it:
// reads, the write-enable latch, writes that only clear bits, erases and the
// saved section.
#include "dm/hw/net/eeprom93xx.h"
#include "dm/hw/testing/device_harness.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using harness::device_test;

// A driver on the three wires: every bit is a clock low, then high.
struct Wires {
    eeprom_t *e;
    std::vector<int> seen;  // data-out after each rising clock
    void select() { eeprom93xx_write(e, 1, 0, 0); }
    void deselect() { eeprom93xx_write(e, 0, 0, 0); }
    // Data-in settles while the clock is low, then the clock rises with the same level held.
    // Data-out is sampled after the rise, so `seen` gains one entry per clock.
    void bit(int b)
    {
        eeprom93xx_write(e, 1, 0, b);
        eeprom93xx_write(e, 1, 1, b);
        seen.push_back(eeprom93xx_read(e));
    }
    // Sends the most significant of the `count` bits first: bits(2, 2) clocks a 1, then a 0.
    void bits(uint32_t value, int count)
    {
        for (int i = count - 1; i >= 0; --i)
            bit(int(value >> i) & 1);
    }
    // Start bit, two opcode bits, the address; returns the clocks used.
    void command(int opcode, int address)
    {
        bit(1);
        bits(uint32_t(opcode), 2);
        // The address field is as wide as the device says: 6 bits make a command of 9 clocks, 8
        // bits one of 11.
        bits(uint32_t(address), e->addrbits);
    }
    // Reads one word with opcode 2. Clearing `seen` after the command leaves just the 16 data
    // bits, so the dummy 0 shown after the last address bit does not shift into the word.
    uint16_t read(int address)
    {
        select();
        command(2, address);
        seen.clear();
        bits(0, 16);
        deselect();
        uint16_t word = 0;
        for (int b : seen)
            word = uint16_t(word << 1 | b);
        return word;
    }
    // Opcode 0 carries its sub-command in the top two address bits: with 6 address bits,
    // WRITE_ENABLE goes out as 3 << 4 = 0x30. The low address bits are sent as zeros.
    void special(int sub)
    {
        select();
        command(0, sub << (e->addrbits - 2));
        deselect();
    }
    // Sends the top `data_bits` bits of the value, so a count below 16 ends the cycle early:
    // 0x1234 with 15 bits goes out as 0x091A.
    void write(int address, uint16_t value, int data_bits = 16)
    {
        select();
        command(1, address);
        bits(uint32_t(value) >> (16 - data_bits), data_bits);
        deselect();
    }
    void erase(int address)
    {
        select();
        command(3, address);
        deselect();
    }
};

// Sub-commands of opcode 0, before special() shifts them into the top of the address field.
enum { WRITE_DISABLE = 0, WRITE_ALL = 1, ERASE_ALL = 2, WRITE_ENABLE = 3 };

// Gives every test a fresh 64-word device, which has 6 address bits, and a driver wired to it.
class Eeprom93xx : public device_test {
protected:
    void SetUp() override
    {
        device_test::SetUp();
        e = eeprom93xx_new(64);
        ASSERT_NE(e, nullptr);
        w.e = e;
    }
    void TearDown() override
    {
        eeprom93xx_free(e);
        device_test::TearDown();
    }
    eeprom_t *e = nullptr;
    Wires w{};
};

// The 26 clocks are 4 for the leading 0, the start bit and the read opcode, 6 for the address and
// 16 for the data.
TEST_F(Eeprom93xx, ReadOfWordZeroTakes26ClocksAndShowsTheDummyBit)
{
    eeprom93xx_data(e)[0] = 0xA5C3;
    EXPECT_EQ(eeprom93xx_read(e), 1);  // idle
    w.select();
    // A leading 0 is taken as the first start bit.
    for (int b : {0, 1, 1, 0})
        w.bit(b);
    w.bits(0, 6);
    // The last address clock already shows the dummy 0 that goes before the data.
    EXPECT_EQ(w.seen.back(), 0);
    w.seen.clear();
    w.bits(0, 16);
    EXPECT_EQ(e->tick, 26);
    uint16_t word = 0;
    for (int b : w.seen)
        word = uint16_t(word << 1 | b);
    EXPECT_EQ(word, 0xA5C3);
    w.bit(0);  // a 27th clock is ignored
    EXPECT_EQ(e->tick, 26);
    w.deselect();
    EXPECT_EQ(eeprom93xx_read(e), 1);
}

// Five idle zeros come before a command that has its own start bit. If they were counted as
// command bits, the opcode and address would shift and another word would come back.
TEST_F(Eeprom93xx, ExtraLeadingZerosAreSkipped)
{
    eeprom93xx_data(e)[5] = 0x1357;
    w.select();
    w.bits(0, 5);
    w.command(2, 5);
    w.seen.clear();
    w.bits(0, 16);
    uint16_t word = 0;
    for (int b : w.seen)
        word = uint16_t(word << 1 | b);
    EXPECT_EQ(word, 0x1357);
}

// A write stores the AND of old and new: 0x00FF & 0x1234 = 0x0034. Bits return to 1 through an
// erase, which sets the word to 0xFFFF.
TEST_F(Eeprom93xx, WritesNeedTheEnableLatchAndOnlyClearBits)
{
    uint16_t *words = eeprom93xx_data(e);
    words[3] = 0x00FF;
    w.write(3, 0x1234);
    EXPECT_EQ(words[3], 0x00FF) << "no write enable yet";
    w.special(WRITE_ENABLE);
    w.write(3, 0x1234);
    EXPECT_EQ(words[3], 0x0034);
    EXPECT_EQ(w.read(3), 0x0034);
    words[4] = 0xFFFF;
    w.write(4, 0x1234, 15);
    EXPECT_EQ(words[4], 0xFFFF) << "a cycle short of the 16th data bit stores nothing";
    w.erase(3);
    EXPECT_EQ(words[3], 0xFFFF);
    w.special(WRITE_DISABLE);
    // Word 4 already holds ones, so it is the write of 0 after this erase that would show a latch
    // still open.
    w.erase(4);
    w.write(4, 0);
    EXPECT_EQ(words[4], 0xFFFF);
}

TEST_F(Eeprom93xx, EraseAllAndWriteAllCoverEveryWord)
{
    uint16_t *words = eeprom93xx_data(e);
    for (int i = 0; i < 64; ++i)
        words[i] = uint16_t(i);
    // The latch must be set first. Erasing before the write-all leaves ones everywhere, so 0xBEEF
    // appears whole even where a write can only clear bits.
    w.special(WRITE_ENABLE);
    w.special(ERASE_ALL);
    for (int i = 0; i < 64; ++i)
        ASSERT_EQ(words[i], 0xFFFF) << i;
    w.select();
    // Spelled out instead of calling special(), which would deselect the chip before the 16 data
    // bits are sent.
    w.command(0, WRITE_ALL << 4);
    w.bits(0xBEEF, 16);
    w.deselect();
    for (int i = 0; i < 64; ++i)
        ASSERT_EQ(words[i], 0xBEEF) << i;
}

// Counts other than 16, 64, 128 and 256 fall back to 64, as 32 and 0 do here. From 128 words up
// the address takes 8 bits, though 128 words would fit in 7.
TEST_F(Eeprom93xx, WordCountsAndAddressWidths)
{
    struct row {
        uint16_t asked;
        uint16_t size;
        uint8_t addrbits;
    };
    for (row r : {row{16, 16, 6}, row{32, 64, 6}, row{64, 64, 6}, row{128, 128, 8},
                  row{256, 256, 8}, row{0, 64, 6}}) {
        eeprom_t *d = eeprom93xx_new(r.asked);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->size, r.size) << r.asked;
        EXPECT_EQ(d->addrbits, r.addrbits) << r.asked;
        if (r.size == 256) {
            // The top word is reachable: its address is not folded to 0.
            eeprom93xx_data(d)[255] = 0x4242;
            Wires wd{d, {}};
            EXPECT_EQ(wd.read(255), 0x4242);
        }
        eeprom93xx_free(d);
    }
}

// The section is 12 bytes of fields followed by 64 words of 2 bytes, so word 7 begins at 12 + 14 =
// 26.
TEST_F(Eeprom93xx, SavedSectionRoundTripsAndRefusesAnotherSize)
{
    eeprom93xx_data(e)[7] = 0x7777;
    w.special(WRITE_ENABLE);
    std::vector<uint8_t> bytes;
    ASSERT_EQ(harness::save_and_load("eeprom", 0, &bytes), 0);
    ASSERT_EQ(bytes.size(), 10u + 2 + 128);
    EXPECT_EQ(bytes[3], 1);   // writeable
    EXPECT_EQ(bytes[8], 64);  // size
    EXPECT_EQ(bytes[12 + 14], 0x77);
    EXPECT_EQ(e->writeable, 1);

    std::vector<uint8_t> other = bytes;
    other[8] = 16;
    // Word 7 is changed too, so that the last check would notice if a refused section had still
    // overwritten the contents.
    other[12 + 14] = 0;
    EXPECT_EQ(harness::load_section("eeprom", 0, 20061112, other), -22);
    std::vector<uint8_t> far = bytes;
    // The last address of a 64-word device is 63, so 64 is the first one out of range.
    far[1] = 64;  // an address the device does not have
    EXPECT_EQ(harness::load_section("eeprom", 0, 20061112, far), -22);
    EXPECT_EQ(harness::load_section("eeprom", 0, 20061111, bytes), -22);
    EXPECT_EQ(eeprom93xx_data(e)[7], 0x7777);
}

}  // namespace
