// The read-only foreign formats, on images built here from their layouts:
// each reads its sectors and its holes as the disk they describe, refuses
// writes and refuses headers that do not describe a disk the file holds.
#include "dm/block/foreign_formats.h"

#include <string.h>
#include <zlib.h>

#include <functional>

#include "dm/block/test_files.h"
#include "dm/block/vpc_test_image.h"

namespace {

// A file image under construction, and the disk it describes.
struct fixture {
    std::vector<uint8_t> file;
    std::vector<uint8_t> disk;

    void put(uint64_t at, uint64_t value, int width, bool little_endian)
    {
        if (file.size() < at + width)
            file.resize(at + width);
        for (int i = 0; i < width; i++) {
            int shift = 8 * (little_endian ? i : width - 1 - i);
            file[at + i] = uint8_t(value >> shift);
        }
    }
    void be(uint64_t at, uint64_t value, int width) { put(at, value, width, false); }
    void le(uint64_t at, uint64_t value, int width) { put(at, value, width, true); }
    void bytes(uint64_t at, const void *data, size_t n)
    {
        if (file.size() < at + n)
            file.resize(at + n);
        memcpy(file.data() + at, data, n);
    }
    // Appends the disk's sectors [first, first + count) to the file; returns
    // where they start.
    uint64_t append_sectors(uint64_t first, uint64_t count)
    {
        uint64_t at = file.size();
        bytes(at, disk.data() + first * 512, count * 512);
        return at;
    }
    void hole(uint64_t first, uint64_t count) { memset(disk.data() + first * 512, 0, count * 512); }
};

fixture disk_of(size_t sectors, uint32_t seed)
{
    fixture f;
    f.disk = pattern(sectors * 512, seed);
    return f;
}

std::vector<uint8_t> deflated(const uint8_t *data, size_t n)
{
    uLongf size = compressBound(n);
    std::vector<uint8_t> out(size);
    compress2(out.data(), &size, data, n, 9);
    out.resize(size);
    return out;
}

// 12 sectors in blocks of 4: block 1 unallocated.
fixture vpc_image()
{
    fixture f = disk_of(12, 1);
    f.hole(4, 4);
    f.file = vpc_dynamic_head({true, false, true}, 2048);  // the table at 1024
    for (unsigned b : {0u, 2u}) {
        f.file.resize(f.file.size() + 512, 0xFF);  // the block's bitmap
        f.append_sectors(b * 4, 4);
    }
    return f;
}

// 24 sectors in extents of 8: extent 1 unallocated, sectors 2 and 19 never
// written (their bitmap bits clear).
fixture bochs_image(uint32_t version)
{
    fixture f = disk_of(24, 2);
    f.hole(8, 8);
    f.bytes(0, "Bochs Virtual HD Image", 23);
    f.bytes(32, "Redolog", 8);
    f.bytes(48, "Growing", 8);
    f.le(64, version, 4);
    f.le(68, 512, 4);
    f.le(72, 3, 4);
    f.le(76, 512, 4);
    f.le(80, 8 * 512, 4);
    f.le(88, 24 * 512, 8);
    f.le(512, 0, 4);
    f.le(516, 0xFFFFFFFF, 4);
    f.le(520, 1, 4);
    f.file.resize(524);
    for (unsigned e : {0u, 2u}) {
        uint64_t bitmap = f.file.size();
        f.file.resize(bitmap + 512);
        f.file[bitmap] = e == 0 ? 0xFB : 0xF7;  // sector 2, and 19 (16 + 3)
        f.append_sectors(e * 8, 8);
    }
    f.hole(2, 1);
    f.hole(19, 1);
    return f;
}

// 6 sectors in blocks of 2.
fixture cloop_image()
{
    fixture f = disk_of(6, 3);
    const char preamble[] =
        "#!/bin/sh\n#V2.0 Format\nmodprobe cloop file=$0 && mount -r -t iso9660 /dev/cloop $1\n";
    f.bytes(0, preamble, sizeof preamble - 1);
    f.be(128, 1024, 4);
    f.be(132, 3, 4);
    uint64_t at = 136 + 4 * 8;
    for (unsigned b = 0; b < 3; b++) {
        std::vector<uint8_t> z = deflated(f.disk.data() + b * 1024, 1024);
        f.be(136 + 8 * b, at, 8);
        f.bytes(at, z.data(), z.size());
        at += z.size();
    }
    f.be(136 + 24, at, 8);
    return f;
}

// 12 sectors: a compressed chunk (0-3), zeros (4-5), a stored one (6-7),
// the end of the first partition, and a stored chunk that counts from it
// (its first sector 0 and offset 0 are 8 and the stored chunk's end).
fixture dmg_image()
{
    fixture f = disk_of(12, 4);
    f.hole(4, 2);
    std::vector<uint8_t> z = deflated(f.disk.data(), 4 * 512);
    f.bytes(0, z.data(), z.size());
    const uint64_t stored = f.append_sectors(6, 2);
    f.append_sectors(8, 4);
    struct entry {
        uint32_t type;
        uint64_t sector, count, offset, length;
    } entries[] = {{0x80000005, 0, 4, 0, z.size()},
                   {2, 4, 2, 0, 0},
                   {1, 6, 2, stored, 1024},
                   {0xFFFFFFFF, 0, 0, 0, 0},
                   {1, 0, 4, 0, 2048}};
    const uint64_t info = f.file.size();
    const uint64_t list = info + 8 + 248;
    const uint32_t size = 204 + 40 * 5;
    f.be(info, 0x100, 4);
    f.be(info + 4, 8 + 248 + 4 + size, 4);
    f.be(list, size, 4);
    f.bytes(list + 4, "mish", 4);
    for (unsigned i = 0; i < 5; i++) {
        uint64_t e = list + 8 + 200 + 40 * i;
        f.be(e, entries[i].type, 4);
        f.be(e + 8, entries[i].sector, 8);
        f.be(e + 16, entries[i].count, 8);
        f.be(e + 24, entries[i].offset, 8);
        f.be(e + 32, entries[i].length, 8);
    }
    const uint64_t end = f.file.size() + 512;
    f.be(end - 472, info, 8);
    f.file.resize(end);
    return f;
}

// 12 sectors in tracks of 4: track 1 has no catalog entry.
fixture parallels_image()
{
    fixture f = disk_of(12, 5);
    f.hole(4, 4);
    f.bytes(0, "WithoutFreeSpace", 16);
    f.le(16, 2, 4);
    f.le(28, 4, 4);
    f.le(32, 3, 4);
    f.le(36, 12, 4);
    f.file.resize(512);
    f.le(64, f.append_sectors(0, 4) / 512, 4);
    f.le(72, f.append_sectors(8, 4) / 512, 4);
    return f;
}

struct format_case {
    const char *name;
    BlockDriver *drv;
    std::function<fixture()> build;
};

const format_case kFormats[] = {
    {"vpc", &bdrv_vpc, vpc_image},
    {"bochs v2", &bdrv_bochs, [] { return bochs_image(0x00020000); }},
    {"bochs v1", &bdrv_bochs, [] { return bochs_image(0x00010000); }},
    {"cloop", &bdrv_cloop, cloop_image},
    {"dmg", &bdrv_dmg, dmg_image},
    {"parallels", &bdrv_parallels, parallels_image},
};

class ForeignFormats : public BlockFileTest {
protected:
    // Opens the file with the driver; the open's result.
    int open_with(BlockDriver *drv, const std::string &name, BlockDriverState **out)
    {
        *out = bdrv_new("");
        drives_.push_back(*out);
        return bdrv_open2(*out, path(name).c_str(), 0, drv);
    }
};

TEST_F(ForeignFormats, ReadTheDiskTheyDescribeAndRefuseWrites)
{
    for (const format_case &c : kFormats) {
        SCOPED_TRACE(c.name);
        fixture f = c.build();
        write_file("image.dmg", f.file);
        BlockDriverState *bs = open_image(c.drv, "image.dmg");
        ASSERT_EQ(bs->drv, c.drv);
        ASSERT_EQ(bs->total_sectors * 512, int64_t(f.disk.size()));
        std::vector<uint8_t> got(f.disk.size());
        ASSERT_EQ(bdrv_read(bs, 0, got.data(), int(got.size() / 512)), 0);
        EXPECT_EQ(got, f.disk);
        // Backwards too: each sector from a block or chunk loaded anew.
        for (int64_t s = bs->total_sectors - 1; s >= 0; s--) {
            uint8_t sector[512];
            ASSERT_EQ(bdrv_read(bs, s, sector, 1), 0);
            EXPECT_EQ(memcmp(sector, f.disk.data() + s * 512, 512), 0) << s;
        }
        EXPECT_TRUE(bdrv_is_read_only(bs));
        EXPECT_LT(bdrv_write(bs, 0, got.data(), 1), 0);
        bdrv_close(bs);
        EXPECT_EQ(read_file("image.dmg"), f.file);
    }
}

TEST_F(ForeignFormats, HeadersThatDescribeNoDiskTheFileHoldsAreRefused)
{
    struct {
        const char *name;
        BlockDriver *drv;
        std::function<fixture()> build;
        std::function<void(fixture &)> damage;
    } cases[] = {
        {"vpc table past the file", &bdrv_vpc, vpc_image, [](fixture &f) { f.be(512 + 28, 0x40000000, 4); }},
        {"vpc blocks of no bytes", &bdrv_vpc, vpc_image, [](fixture &f) { f.be(512 + 32, 0, 4); }},
        {"vpc without its dynamic header", &bdrv_vpc, vpc_image, [](fixture &f) { f.be(20, 1 << 20, 4); }},
        {"bochs extent of no bytes", &bdrv_bochs, [] { return bochs_image(0x20000); },
         [](fixture &f) { f.le(80, 0, 4); }},
        {"bochs bitmap of no bytes", &bdrv_bochs, [] { return bochs_image(0x20000); },
         [](fixture &f) { f.le(76, 0, 4); }},
        {"bochs catalog past the file", &bdrv_bochs, [] { return bochs_image(0x20000); },
         [](fixture &f) { f.le(72, 0x10000000, 4); }},
        {"bochs unknown version", &bdrv_bochs, [] { return bochs_image(0x20000); },
         [](fixture &f) { f.le(64, 0x30000, 4); }},
        {"cloop offsets that go back", &bdrv_cloop, cloop_image, [](fixture &f) { f.be(144, 100, 8); }},
        {"cloop blocks below a sector", &bdrv_cloop, cloop_image, [](fixture &f) { f.be(128, 256, 4); }},
        {"cloop index past the file", &bdrv_cloop, cloop_image, [](fixture &f) { f.be(132, 0x1000000, 4); }},
        {"parallels tracks of no sectors", &bdrv_parallels, parallels_image, [](fixture &f) { f.le(28, 0, 4); }},
        {"parallels catalog past the file", &bdrv_parallels, parallels_image,
         [](fixture &f) { f.le(32, 0x10000000, 4); }},
        {"parallels version 3", &bdrv_parallels, parallels_image, [](fixture &f) { f.le(16, 3, 4); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fixture f = c.build();
        c.damage(f);
        write_file("bad.img", f.file);
        BlockDriverState *bs;
        EXPECT_LT(open_with(c.drv, "bad.img", &bs), 0);
        EXPECT_EQ(bs->drv, nullptr);
    }
}

// A file named as an Apple image whose resource fork cannot be walked is the
// guest's as a raw file, read-only; so is one whose chunks the file cannot
// hold.
TEST_F(ForeignFormats, AnAppleImageThatIsNotOneOpensAsARawFile)
{
    std::vector<std::vector<uint8_t>> files;
    files.push_back(pattern(8 * 512, 6));
    fixture past = dmg_image();
    past.be(past.file.size() - 472, 0, 8);  // no resource information
    files.push_back(past.file);
    fixture far = dmg_image();
    far.be(far.file.size() - 512 - 40 + 24, 1ull << 40, 8);  // the last chunk far outside the file
    files.push_back(far.file);
    for (const std::vector<uint8_t> &file : files) {
        write_file("plain.dmg", file);
        BlockDriverState *bs = open_image(&bdrv_dmg, "plain.dmg");
        ASSERT_EQ(bs->drv, &bdrv_raw);
        EXPECT_TRUE(bdrv_is_read_only(bs));
        ASSERT_EQ(bs->total_sectors, int64_t(file.size() / 512));
        std::vector<uint8_t> got(file.size() / 512 * 512);
        ASSERT_EQ(bdrv_read(bs, 0, got.data(), int(got.size() / 512)), 0);
        EXPECT_EQ(memcmp(got.data(), file.data(), got.size()), 0);
        bdrv_close(bs);
    }
    EXPECT_EQ(bdrv_dmg.bdrv_probe(nullptr, 0, "disk.dmg"), 2);
    EXPECT_EQ(bdrv_dmg.bdrv_probe(nullptr, 0, ".dmg"), 0);
}

// A block that fails to inflate leaves nothing of itself behind: the block
// read before it reads as itself again.
TEST_F(ForeignFormats, ACloopBlockThatFailsLeavesTheOneBeforeIntact)
{
    fixture f = cloop_image();
    const uint64_t last_end = f.file.size();
    f.file[last_end - 1] ^= 0xFF;  // block 2's checksum
    write_file("bad-block.cloop", f.file);
    BlockDriverState *bs = open_image(&bdrv_cloop, "bad-block.cloop");
    uint8_t sector[512];
    ASSERT_EQ(bdrv_read(bs, 0, sector, 1), 0);
    EXPECT_LT(bdrv_read(bs, 4, sector, 1), 0);
    ASSERT_EQ(bdrv_read(bs, 1, sector, 1), 0);
    EXPECT_EQ(memcmp(sector, f.disk.data() + 512, 512), 0);
}

// Blocks the table places beyond 4 GB of the file are read there.
TEST_F(ForeignFormats, VirtualPcBlocksBeyondFourGigabytes)
{
    fixture f = vpc_image();
    const uint64_t far_sector = (5ull << 30) / 512;
    f.be(1024 + 8, far_sector, 4);  // block 2's bitmap
    write_file("far.vpc", f.file);
    write_file("block2.bin", std::vector<uint8_t>(f.disk.begin() + 8 * 512, f.disk.end()));
    ASSERT_EQ(sh("dd if=block2.bin of=far.vpc bs=512 conv=notrunc status=none seek=" +
                 std::to_string(far_sector + 1)),
              0);
    BlockDriverState *bs = open_image(&bdrv_vpc, "far.vpc");
    std::vector<uint8_t> got(4 * 512);
    ASSERT_EQ(bdrv_read(bs, 8, got.data(), 4), 0);
    EXPECT_EQ(memcmp(got.data(), f.disk.data() + 8 * 512, got.size()), 0);
}

}  // namespace
