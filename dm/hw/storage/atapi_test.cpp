// ATAPI CD-ROM on the secondary master, with an ISO image made by
// genisoimage: packets sent through the data port, replies read by PIO or
// bus-master DMA and compared with the image.
#include "dm/hw/storage/storage_fixture.h"

#include <gtest/gtest.h>

#include <string.h>

#include <vector>

namespace {

using harness::in;
using harness::out;

// Plays the guest's part on the ports of the secondary IDE channel and checks status, sense and
// data against the image on the host. The fixture builds a new image and starts the machine for
// each test. A test usually sends a command with packet(), collects data with reply() and asks
// sense() why a command failed. Since sense() sends a packet of its own, the status and error
// registers have to be checked before it is called.
constexpr uint32_t S = 0x170;

class Atapi : public StorageTest {
protected:
    void SetUp() override
    {
        StorageTest::SetUp();
        // Random contents make sectors differ, so data from the wrong block does not pass for the
        // right one.
        ASSERT_EQ(sh("mkdir tree && head -c 300000 /dev/urandom > tree/data.bin && "
                     "genisoimage -quiet -o cd.iso tree"),
                  0);
        cd = open_drive("cd.iso", BDRV_TYPE_CDROM);
        start({nullptr, nullptr, cd, nullptr});
        uint64_t sectors;
        bdrv_get_geometry(cd, &sectors);
        // The geometry counts 512-byte sectors, four to a CD block.
        blocks = uint32_t(sectors / 4);
        out(S + 6, 0xA0);
    }
    // Sends a packet; PIO replies limited to `limit` bytes per block.
    void packet(std::vector<uint8_t> p, int limit = 0xFFFE, bool dma = false)
    {
        // The device takes exactly twelve bytes, so shorter commands are padded with zeros.
        p.resize(12);
        out(S + 1, dma ? 1 : 0);
        // The limit has to be in the cylinder registers before the PACKET command, as the device
        // later overwrites them with the size of each block.
        out(S + 4, limit & 0xFF);
        out(S + 5, limit >> 8);
        out(S + 7, 0xA0);
        pio_write_block(S, p);
    }
    // Reads every PIO block of the reply.
    std::vector<uint8_t> reply()
    {
        std::vector<uint8_t> all;
        // Goes on while data is requested and the reason is 2, device to host. At completion the
        // reason is 3, and a failed command therefore gives an empty vector.
        while ((in(S + 7) & 0x08) && (in(S + 2) & 3) == 2) {
            int n = int(in(S + 4) | in(S + 5) << 8);
            std::vector<uint8_t> b = pio_read_block(S, n);
            all.insert(all.end(), b.begin(), b.end());
        }
        return all;
    }
    // Sense key and additional sense code of the last failure.
    std::pair<int, int> sense()
    {
        packet({0x03, 0, 0, 0, 18});
        std::vector<uint8_t> r = reply();
        // The pair of -1 matches no real sense, so a short reply fails the comparison. A
        // successful call also clears a pending unit attention.
        return r.size() >= 13 ? std::pair<int, int>(r[2], r[12]) : std::pair<int, int>(-1, -1);
    }
    static std::vector<uint8_t> read10(uint32_t lba, int count)
    {
        return {0x28, 0, uint8_t(lba >> 24), uint8_t(lba >> 16), uint8_t(lba >> 8), uint8_t(lba),
                0, uint8_t(count >> 8), uint8_t(count)};
    }
    BlockDriverState *cd = nullptr;
    uint32_t blocks = 0;
};

TEST_F(Atapi, SignatureAndIdentifyPacketDevice)
{
    EXPECT_EQ(in(S + 4), 0x14u);
    EXPECT_EQ(in(S + 5), 0xEBu);
    out(S + 7, 0xEC);
    // A packet device aborts the plain IDENTIFY command: ready plus error.
    EXPECT_EQ(in(S + 7), 0x41u);
    out(S + 7, 0xA1);
    std::vector<uint8_t> id = pio_read_block(S, 512);
    EXPECT_EQ(id[0] | id[1] << 8, 0x85C0);
    // Identify strings have the two bytes of each word swapped, so "GORF" reads "OGFR".
    EXPECT_EQ(std::string(id.begin() + 54, id.begin() + 66), "OGFRD DVR-MO");
}

TEST_F(Atapi, ReadCapacityAndInquiry)
{
    packet({0x25});
    std::vector<uint8_t> r = reply();
    ASSERT_EQ(r.size(), 8u);
    EXPECT_EQ(uint32_t(r[0] << 24 | r[1] << 16 | r[2] << 8 | r[3]), blocks - 1);
    EXPECT_EQ(r[6] << 8 | r[7], 2048);
    EXPECT_EQ(in(S + 7), 0x40u);
    EXPECT_EQ(in(S + 2) & 3, 3u);
    packet({0x12, 0, 0, 0, 36});
    r = reply();
    ASSERT_EQ(r.size(), 36u);
    // The revision field is four characters wide, which cuts "0.9.1" to "0.9.".
    EXPECT_EQ(std::string(r.begin() + 8, r.end()), "GORF    GORF DVD-ROM    0.9.");
}

TEST_F(Atapi, TableOfContentsInLbaAndMsf)
{
    packet({0x43, 0, 0, 0, 0, 0, 0, 0, 100});
    std::vector<uint8_t> r = reply();
    // The length 18 leaves out its own two bytes. Track 1 starts at block 0, and the lead-out,
    // 0xAA, at the block after the last.
    std::vector<uint8_t> lba = {0, 18, 1, 1, 0, 0x14, 1, 0, 0, 0, 0, 0, 0, 0x16, 0xAA, 0,
                                uint8_t(blocks >> 24), uint8_t(blocks >> 16), uint8_t(blocks >> 8),
                                uint8_t(blocks)};
    EXPECT_EQ(r, lba);
    packet({0x43, 2, 0, 0, 0, 0, 0, 0, 100});
    r = reply();
    ASSERT_EQ(r.size(), 20u);
    EXPECT_EQ(std::vector<uint8_t>(r.begin() + 8, r.begin() + 12), (std::vector<uint8_t>{0, 0, 2, 0}));
    // Minute-second-frame addresses start 150 frames, two seconds, ahead of block 0. At 75 frames
    // a second, 350 blocks would end at frame 500, which is 0:06:50.
    int end = int(blocks) + 150;
    EXPECT_EQ(std::vector<uint8_t>(r.begin() + 16, r.end()),
              (std::vector<uint8_t>{0, uint8_t(end / 4500), uint8_t(end / 75 % 60), uint8_t(end % 75)}));
    packet({0x43, 0, 0, 0, 0, 0, 0, 0, 100, 0x80});  // raw TOC
    EXPECT_EQ(reply().size(), 48u);
    packet({0x43, 0, 0, 0, 0, 0, 2, 0, 100});  // no track 2
    EXPECT_EQ(in(S + 7), 0x41u);
    EXPECT_EQ(sense(), std::make_pair(5, 0x24));
}

TEST_F(Atapi, Read10ByPioInBlocksOfTheByteCountLimit)
{
    // The odd limit is rounded down to 2046, so 6144 bytes come as three blocks of 2046 and one of
    // 6. The second block takes 2 bytes from the first sector and 2044 from the next.
    packet(read10(20, 3), 2047);
    std::vector<uint8_t> all;
    int blocks_seen = 0;
    while ((in(S + 7) & 0x08)) {
        int n = int(in(S + 4) | in(S + 5) << 8);
        EXPECT_LE(n, 2046);
        std::vector<uint8_t> b = pio_read_block(S, n);
        all.insert(all.end(), b.begin(), b.end());
        blocks_seen++;
    }
    EXPECT_GE(blocks_seen, 3);
    EXPECT_EQ(all, read_file("cd.iso", 20 * 2048, 3 * 2048));
    EXPECT_EQ(in(S + 7), 0x40u);
}

TEST_F(Atapi, Read10ByDma)
{
    // In bus-master IDE a count of 0 stands for 64 KiB, so one entry holds all 40960 bytes.
    put_prd(*ram, 0x1000, 0x100000, 0, true);
    packet(read10(16, 20), 0xFFFE, true);
    out(BM_BASE + 8 + 4, 0x1000, 4);
    // Bit 0 starts the engine and bit 3 sets the direction towards memory.
    out(BM_BASE + 8, 0x09);
    run_dma(1);
    EXPECT_EQ(in(S + 7), 0x40u);
    // The interrupt bit is set and the active bit clear, so the transfer ran to its end.
    EXPECT_EQ(in(BM_BASE + 8 + 2) & 0x05, 0x04u);
    std::vector<uint8_t> image = read_file("cd.iso", 16 * 2048, 20 * 2048);
    EXPECT_EQ(memcmp(ram->at(0x100000), image.data(), image.size()), 0);
}

TEST_F(Atapi, ReadCdRawSectorHasSyncHeaderAndZeroTail)
{
    packet({0xBE, 0, 0, 0, 0, 0, 0, 0, 1, 0xF8});
    std::vector<uint8_t> r = reply();
    ASSERT_EQ(r.size(), 2352u);
    // Block 0 has the address 00:02:00, followed by mode 1.
    std::vector<uint8_t> head = {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0,
                                 0, 2, 0, 1};
    EXPECT_EQ(std::vector<uint8_t>(r.begin(), r.begin() + 16), head);
    EXPECT_EQ(std::vector<uint8_t>(r.begin() + 16, r.begin() + 2064), read_file("cd.iso", 0, 2048));
    EXPECT_EQ(std::vector<uint8_t>(r.begin() + 2064, r.end()), std::vector<uint8_t>(288, 0));
}

TEST_F(Atapi, FailuresCarryTheirSense)
{
    // A key of 0 marks a command that must succeed, here a read of no blocks. The READ(12) row
    // expects 0x24 and not 0x21 because the byte count is checked before the range.
    struct { const char *name; std::vector<uint8_t> p; int key, asc; } cases[] = {
        {"read past the end", read10(0, 0), 0, 0},
        {"read past the end", {0x28, 0, 0, 0x10, 0, 0, 0, 0, 1}, 5, 0x21},
        {"read(12) of 4G blocks", {0xA8, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}, 5, 0x24},
        {"seek past the end", {0x2B, 0, 0, 0x10, 0, 0}, 5, 0x21},
        {"unknown", {0xFF}, 5, 0x20},
        {"mode page 5", {0x5A, 0, 0x05, 0, 0, 0, 0, 0, 64}, 5, 0x24},
        {"saved mode pages", {0x5A, 0, 0xC1, 0, 0, 0, 0, 0, 64}, 5, 0x39},
        {"dvd structure of a CD", {0xAD, 0, 0, 0, 0, 0, 0, 0, 8, 0}, 5, 0x30},
    };
    for (auto &c : cases) {
        packet(c.p);
        if (c.key == 0) {
            EXPECT_EQ(in(S + 7), 0x40u) << c.name;
            continue;
        }
        // Status and error are read first, as sense() replaces both.
        EXPECT_EQ(in(S + 7), 0x41u) << c.name;
        EXPECT_EQ(in(S + 1), uint32_t(c.key << 4)) << c.name;
        EXPECT_EQ(sense(), std::make_pair(c.key, c.asc)) << c.name;
    }
}

TEST_F(Atapi, GetConfigurationAndShortRequestSense)
{
    // Room for the header alone: the length is 4 and the current profile is 8, a CD.
    packet({0x46, 0, 0, 0, 0, 0, 0, 0, 8});
    std::vector<uint8_t> r = reply();
    EXPECT_EQ(r, (std::vector<uint8_t>{0, 0, 0, 4, 0, 0, 0, 8}));
    packet({0x03, 0, 0, 0, 8});
    EXPECT_EQ(reply().size(), 8u);
}

TEST_F(Atapi, TheDiscStaysInTheTrayAcrossEjectAndLoad)
{
    packet(read10(3, 1));
    std::vector<uint8_t> before = reply();
    ASSERT_EQ(before.size(), 2048u);
    packet({0x1B, 0, 0, 0, 0x02});  // eject: the tray opens
    EXPECT_EQ(in(S + 7), 0x40u);
    packet({0x00});
    // The pending unit attention stops the command before the drive looks for a disc; the sense()
    // below clears it.
    EXPECT_EQ(in(S + 1), 0x60u);  // the medium may have changed
    EXPECT_EQ(sense(), std::make_pair(6, 0x28));
    // With the attention gone, commands that need a disc now report the open tray.
    for (std::vector<uint8_t> p : {std::vector<uint8_t>{0x25}, read10(3, 1)}) {
        packet(p);
        EXPECT_EQ(in(S + 7), 0x41u) << int(p[0]);
        EXPECT_EQ(sense(), std::make_pair(2, 0x3A)) << int(p[0]);
    }
    packet({0x1B, 0, 0, 0, 0x03});  // load: the tray closes on the same disc
    EXPECT_EQ(in(S + 7), 0x40u);
    packet({0x00});
    EXPECT_EQ(in(S + 1), 0x60u);
    EXPECT_EQ(sense(), std::make_pair(6, 0x28));
    // The sense call has used up the change notice, so the second try succeeds.
    packet({0x00});
    EXPECT_EQ(in(S + 7), 0x40u);
    packet({0x25});
    std::vector<uint8_t> r = reply();
    ASSERT_EQ(r.size(), 8u);
    EXPECT_EQ(uint32_t(r[0] << 24 | r[1] << 16 | r[2] << 8 | r[3]), blocks - 1);
    packet(read10(3, 1));
    EXPECT_EQ(reply(), before);
}

TEST_F(Atapi, MediaChangeGivesUnitAttentionUntilRequestSense)
{
    // The callback is called directly with the same disc still in place, so only the notice
    // changes.
    cdrom_change_cb(&d->ide_if[2]);
    packet({0x25});
    // A command held back by the unit attention shows the error bit without the ready bit.
    EXPECT_EQ(in(S + 7), 0x01u);
    EXPECT_EQ(in(S + 1), 0x60u);
    // INQUIRY is let through and leaves the attention pending, as the sense after it shows.
    packet({0x12, 0, 0, 0, 36});
    EXPECT_EQ(reply().size(), 36u);
    EXPECT_EQ(sense(), std::make_pair(6, 0x28));
    packet({0x25});
    EXPECT_EQ(reply().size(), 8u);
}

// The packet window takes only writes: reads before the packet is in leave
// the command waiting for it, and then the packet sent runs.
TEST_F(Atapi, PacketWindowIgnoresReads)
{
    packet({0x12, 0, 0, 0, 36});
    reply();  // the buffer now holds an inquiry packet's reply
    out(S + 4, 0xFE);
    out(S + 5, 0xFF);
    out(S + 7, 0xA0);
    // Alternating widths read 24 bytes in all, twice the packet's length, which would use up the
    // window if reads counted.
    for (int i = 0; i < 8; i++)
        in(S, i % 2 ? 4 : 2);
    // Ready with data request: the drive is still waiting for its packet.
    EXPECT_EQ(in(S + 7), 0x48u);
    pio_write_block(S, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(reply().size(), 8u);  // read capacity, not a stale packet
}

// An odd allocation length ends with a block of odd length, whose last
// access delivers its last byte.
TEST_F(Atapi, OddLengthReplyEnds)
{
    for (int dwords : {0, 1}) {
        packet({0x12, 0, 0, 0, 35});
        std::vector<uint8_t> r = reply();
        // The block is read in whole words, so 35 bytes fill 36. The full reply has a full stop at
        // byte 35; the zero checked below shows that it was not delivered.
        ASSERT_EQ(r.size(), 36u) << dwords;
        EXPECT_EQ(r[34], uint8_t('9')) << dwords;
        EXPECT_EQ(r[35], 0) << dwords;
        EXPECT_EQ(in(S + 7), 0x40u) << dwords;
        EXPECT_EQ(in(S + 2) & 3, 3u) << dwords;
        packet({0x12, 0, 0, 0, 3});
        // The bytes 05 80 00 read as one little-endian value, once as two words and once as a
        // double word.
        EXPECT_EQ(dwords ? in(S, 4) : in(S, 2) | in(S, 2) << 16, 0x00008005u) << dwords;
        EXPECT_EQ(in(S + 7), 0x40u) << dwords;
    }
}

// A CD-ROM is read-only to the guest: the ATA commands that write a medium
// abort and leave the image as it was.
TEST_F(Atapi, AtaWritesAbort)
{
    EXPECT_TRUE(bdrv_is_read_only(cd));
    std::vector<uint8_t> before = read_file("cd.iso", 0, 4096);
    for (uint32_t command : {0x30u, 0x34u, 0x39u, 0xC5u, 0xCAu, 0x35u}) {
        ata_select_lba(S, 0, 0, 1, false);
        out(S + 7, command);
        EXPECT_EQ(in(S + 7), 0x41u) << command;
        EXPECT_EQ(in(S + 1), 0x04u) << command;
        // A sector is sent all the same, so a drive that had accepted the command would change the
        // image and fail the last check.
        pio_write_block(S, std::vector<uint8_t>(512, 0xAA));
    }
    out(S + 6, 0xA0);
    EXPECT_EQ(read_file("cd.iso", 0, 4096), before);
}

}  // namespace
