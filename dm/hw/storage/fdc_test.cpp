// The floppy controller on FAT images made by mkfs.fat and read back with
// mtools, driven by a scripted guest through its registers and the 8237's
// channel 2.
#include "dm/hw/storage/fdc.h"
#include "dm/hw/storage/storage_fixture.h"

#include "dm/event_loop.h"
#include "dm/hw/pc/dma.h"

#include <gtest/gtest.h>

#include <string.h>

#include <vector>

namespace {

using harness::in;
using harness::out;

// Drives the controller through its I/O ports as a guest driver would and compares the outcome
// with image files on the host. A test first calls start_fdc, which builds a controller over an
// image or over none, then sends command bytes, moves the data by DMA or through the FIFO port,
// and reads the result bytes. The order matters in transfer: the DMA channel is programmed before
// the command goes out, and DMA_run comes before the results are read.
constexpr uint32_t FDC = 0x3F0;

class Fdc : public StorageTest {
protected:
    void start_fdc(const std::string &image)
    {
        DMA_init(0);
        fds[0] = image.empty() ? nullptr : open_drive(image, BDRV_TYPE_FLOPPY);
        fdc = fdctrl_init(nullptr, 2, 0, FDC, fds);
        ASSERT_NE(fdc, nullptr);
        out(FDC + 2, 0x1C);  // motor 0, out of reset, DMA
        // Sense interrupt status answers the interrupt raised by leaving reset. Its two result
        // bytes have to be drained before the FIFO takes another command.
        command({0x08});
        results(2);
    }
    void command(const std::vector<uint8_t> &bytes)
    {
        for (uint8_t b : bytes)
            out(FDC + 5, b);
    }
    std::vector<uint8_t> results(int n)
    {
        std::vector<uint8_t> r;
        for (int i = 0; i < n; i++)
            r.push_back(uint8_t(in(FDC + 5)));
        return r;
    }
    // Channel 2 for `bytes` at guest address `addr`; mode 0x46 reads the
    // device into memory, 0x4A writes memory to the device.
    void program_dma(uint32_t addr, int bytes, uint8_t mode)
    {
        // The channel stays masked while its registers change and is unmasked last. The write to
        // 0x0C resets the byte flip-flop, so the pairs written to 0x04 and 0x05 land low byte
        // first.
        out(0x0A, 0x06);
        out(0x0C, 0);
        out(0x0B, mode);
        out(0x04, addr & 0xFF);
        out(0x04, (addr >> 8) & 0xFF);
        // Address bits 16 to 23 go to the page register: 0x30000 becomes page 3, offset 0. The
        // 16-bit offset does not carry into the page, so a buffer has to fit within one 64 KiB
        // page.
        out(0x81, (addr >> 16) & 0xFF);
        // The 8237 takes the length minus one: 512 bytes are programmed as 0x1FF, sent as 0xFF and
        // then 0x01.
        out(0x05, (bytes - 1) & 0xFF);
        out(0x05, ((bytes - 1) >> 8) & 0xFF);
        out(0x0A, 0x02);
    }
    // READ (0x46) or WRITE (0x45) of sectors at C/H/R up to EOT; the result.
    std::vector<uint8_t> transfer(uint8_t cmd, int c, int h, int r, int eot, uint32_t addr,
                                  int bytes)
    {
        // The mask drops the multitrack, MFM and skip bits, so 0xC6 and 0x46 both count as a read.
        program_dma(addr, bytes, (cmd & 0x1F) == 0x06 ? 0x46 : 0x4A);
        // The head goes out twice, as bit 2 of the drive-select byte and as part of the sector ID.
        // The 2 is the size code for 512 bytes, 128 << 2.
        command({cmd, uint8_t(h << 2), uint8_t(c), uint8_t(h), uint8_t(r), 2, uint8_t(eot), 0x1B,
                 0xFF});
        DMA_run();
        return results(7);
    }
    BlockDriverState *fds[2] = {};
    fdctrl_t *fdc = nullptr;
};

TEST_F(Fdc, GeometryFollowsTheImageSize)
{
    // The standard sizes are tracks * heads * sectors, such as 80 * 2 * 18 = 2880. 2000 sectors is
    // no such product and is expected to get the 18-sector geometry.
    struct { int sectors; int type; int last_sect; int tracks; } cases[] = {
        {2880, FDRIVE_DRV_144, 18, 80}, {1440, FDRIVE_DRV_144, 9, 80},
        {5760, FDRIVE_DRV_288, 36, 80}, {2000, FDRIVE_DRV_144, 18, 80},
    };
    for (auto c : cases) {
        std::string name = "f" + std::to_string(c.sectors) + ".img";
        make_image(name, c.sectors);
        harness::clear_ports();
        start_fdc(name);
        EXPECT_EQ(fdctrl_get_drive_type(fdc, 0), c.type) << c.sectors;
        EXPECT_EQ(fdc->drives[0].last_sect, c.last_sect) << c.sectors;
        EXPECT_EQ(fdc->drives[0].max_track, c.tracks) << c.sectors;
        EXPECT_EQ(fdctrl_get_drive_type(fdc, 1), FDRIVE_DRV_NONE);
    }
}

TEST_F(Fdc, VersionPartIdAndSenseInterrupt)
{
    start_fdc("");
    EXPECT_EQ(in(FDC + 4), 0x80u);
    command({0x10});
    EXPECT_EQ(fdc->sra & 0x80, 0x80);  // interrupt pending (SRA has no port on the PC)
    EXPECT_EQ(results(1), std::vector<uint8_t>{0x90});
    command({0x08});
    results(2);
    EXPECT_EQ(fdc->status0, 0xC0);
    EXPECT_EQ(fdc->sra & 0x80, 0);
    command({0x18});
    EXPECT_EQ(fdc->sra & 0x80, 0);
    EXPECT_EQ(results(1), std::vector<uint8_t>{0x41});
    // Reading MSR leaves reset.
    out(FDC + 2, 0x08);
    in(FDC + 4);
    EXPECT_EQ(in(FDC + 2) & 0x04, 0x04u);
}

TEST_F(Fdc, DmaReadOfAFatFloppy)
{
    ASSERT_EQ(sh("mkfs.fat -C fd.img 1440 > /dev/null && echo hello floppy > hello.txt && "
                 "mcopy -i fd.img hello.txt ::HELLO.TXT"),
              0);
    start_fdc("fd.img");
    // The multitrack bit in 0xC6 carries the read on from head 0 to head 1, giving 2 * 18 = 36
    // sectors.
    std::vector<uint8_t> r = transfer(0xC6, 0, 0, 1, 18, 0x10000, 36 * 512);  // both heads
    EXPECT_EQ(r[0] & 0xC0, 0);
    EXPECT_EQ(memcmp(ram->at(0x10000), read_file("fd.img", 0, 36 * 512).data(), 36 * 512), 0);
    // A read starting at the last sector of a track, single track: one sector.
    memset(ram->at(0x20000), 0, 1024);
    r = transfer(0x46, 2, 0, 18, 18, 0x20000, 1024);
    // Cylinder 2, head 0, sector 18 is image sector 2 * 36 + 17 = 89. The channel is set for 1024
    // bytes but the track ends after 512, so the second half keeps its zeros.
    EXPECT_EQ(memcmp(ram->at(0x20000), read_file("fd.img", (2 * 36 + 17) * 512, 512).data(), 512), 0);
    EXPECT_EQ(ram->at(0x20000)[512 + 7], 0);
    EXPECT_EQ(r[3], 3);  // next track
}

TEST_F(Fdc, DmaWritesMakeTheImageThatMtoolsWrote)
{
    ASSERT_EQ(sh("mkfs.fat -C fd.img 1440 > /dev/null && cp fd.img want.img && "
                 "head -c 5000 /dev/urandom > data.bin && mcopy -i want.img data.bin ::DATA.BIN"),
              0);
    std::vector<uint8_t> have = read_file("fd.img", 0, 2880 * 512);
    std::vector<uint8_t> want = read_file("want.img", 0, 2880 * 512);
    start_fdc("fd.img");
    int written = 0;
    for (int lba = 0; lba < 2880; lba++) {
        // Sending just the sectors that differ makes the final cmp prove two things: the written
        // sectors landed in the right place, and the others were left alone.
        if (!memcmp(&have[lba * 512], &want[lba * 512], 512))
            continue;
        memcpy(ram->at(0x30000), &want[lba * 512], 512);
        // Sector 40 gives cylinder 1, head 40 / 18 % 2 = 0 and sector 40 % 18 + 1 = 5.
        int c = lba / 36, h = lba / 18 % 2, s = lba % 18 + 1;
        std::vector<uint8_t> r = transfer(0x45, c, h, s, s, 0x30000, 512);
        EXPECT_EQ(r[0] & 0xC0, 0) << lba;
        written++;
    }
    // Without a differing sector the loop would pass having tested nothing.
    EXPECT_GT(written, 0);
    EXPECT_EQ(sh("cmp fd.img want.img && mtype -i fd.img ::DATA.BIN | cmp - data.bin"), 0);
}

TEST_F(Fdc, PioReadAndWriteThroughTheFifo)
{
    ASSERT_EQ(sh("mkfs.fat -C fd.img 1440 > /dev/null && head -c 512 /dev/urandom > s.bin && "
                 "cp fd.img want.img && "
                 "dd if=s.bin of=want.img bs=512 seek=40 conv=notrunc status=none"),
              0);
    start_fdc("fd.img");
    command({0x03, 0xAF, 0x03});  // SPECIFY: no DMA
    command({0x46, 0, 0, 0, 2, 2, 3, 0x1B, 0xFF});
    EXPECT_EQ(in(FDC + 4) & 0xF0, 0xF0u);  // RQM, DIO, NONDMA, busy
    std::vector<uint8_t> got;
    for (int i = 0; i < 1024; i++)
        got.push_back(uint8_t(in(FDC + 5)));
    EXPECT_EQ(got, read_file("fd.img", 512, 1024));
    EXPECT_EQ(in(FDC + 4) & 0xD0, 0xD0u);  // the result phase
    EXPECT_EQ(results(7)[5], 3);
    // Sector 41 of the disk: track 1, head 0, sector 5.
    std::vector<uint8_t> data = read_file("s.bin", 0, 512);
    command({0x45, 0, 1, 0, 5, 2, 5, 0x1B, 0xFF});
    for (uint8_t b : data)
        out(FDC + 5, b);
    EXPECT_EQ(in(FDC + 4) & 0xD0, 0xD0u);
    EXPECT_EQ(results(7)[0] & 0xC0, 0);
    EXPECT_EQ(sh("cmp fd.img want.img"), 0);
}

TEST_F(Fdc, OutOfRangeSectorsAndTracksEndAbnormally)
{
    ASSERT_EQ(sh("mkfs.fat -C fd.img 1440 > /dev/null && cp fd.img before.img"), 0);
    start_fdc("fd.img");
    // The top two bits of ST0 are compared, where 0x40 means abnormal termination. Bit 7 of ST1,
    // end of cylinder, is expected for the bad sector but not for the bad tracks.
    struct { int c, h, r; uint8_t st0, st1; } cases[] = {
        {0, 0, 19, 0x40, 0x80},   // sector past the track
        {81, 0, 1, 0x40, 0x00},   // track past the disk
        {255, 1, 255, 0x40, 0x00},
    };
    for (auto c : cases) {
        std::vector<uint8_t> r = transfer(0x45, c.c, c.h, c.r, 18, 0x30000, 512);
        EXPECT_EQ(r[0] & 0xC0, c.st0) << c.c << "/" << c.r;
        EXPECT_EQ(r[1], c.st1) << c.c << "/" << c.r;
    }
    EXPECT_EQ(sh("cmp fd.img before.img"), 0);
}

TEST_F(Fdc, DriveSpecificationBytesStayInTheFifo)
{
    start_fdc("");
    command({0x8E});
    for (int i = 0; i < 300; i++)
        out(FDC + 5, 0x01);
    out(FDC + 5, 0xC0);
    EXPECT_EQ(in(FDC + 4) & 0x40, 0x40u);
    EXPECT_EQ(results(4).size(), 4u);
    // Without an end byte the command ends when the FIFO is full.
    command({0x8E});
    // The command byte takes the first slot, so 511 more bytes fill the 512-byte FIFO.
    for (int i = 0; i < 511; i++) {
        out(FDC + 5, 0x01);
        ASSERT_LE(fdc->data_pos, 512u);
    }
    EXPECT_EQ(fdc->data_pos, 0u);
    EXPECT_EQ(in(FDC + 4) & 0x50, 0x00u);
}

TEST_F(Fdc, SavedStateRoundTrips)
{
    start_fdc("");
    command({0x03, 0xAF, 0x02});  // SPECIFY
    ASSERT_EQ(harness::save_and_load("fdc", FDC), 0);
    // SPECIFY carries this value in the high nibble of its first parameter: 0xAF gives 0x0A.
    EXPECT_EQ(fdc->timer0, 0x0A);
    EXPECT_EQ(harness::load_section("fdc", FDC, 1, {}), -22);
}

}  // namespace
