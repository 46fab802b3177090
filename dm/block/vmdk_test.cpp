// VMware sparse disks: images made by the driver's own create, read and
// written through the block layer; parents; damaged headers; the COWD form.
#include <stdlib.h>
#include <string.h>

#include "dm/block/foreign_formats.h"
#include "dm/block/test_files.h"

namespace {

// The driver is passed by name to each open, so the tests exercise this driver whatever probing
// would make of a file.
class VmdkTest : public BlockFileTest {
protected:
    BlockDriverState *create(const std::string &name, int64_t sectors, const char *parent = nullptr)
    {
        return create_and_open(&bdrv_vmdk, name, sectors, parent);
    }
    // Opens an image that may well be refused. The drive joins drives_ before the open, so a
    // failed open leaves it on that list like any other.
    int try_open(const std::string &name, BlockDriverState **bs)
    {
        *bs = bdrv_new("");
        drives_.push_back(*bs);
        return bdrv_open2(*bs, path(name).c_str(), 0, &bdrv_vmdk);
    }
    // The descriptor text starts at sector 1 and ends at its first zero byte, or after 10240 bytes
    // (20 sectors). The file has to reach that far.
    std::string descriptor(const std::string &name)
    {
        std::vector<uint8_t> f = read_file(name);
        return std::string(reinterpret_cast<const char *>(f.data()) + 512,
                           strnlen(reinterpret_cast<const char *>(f.data()) + 512, 10240));
    }
};

constexpr int64_t kSectors = 8192;  // 4 MB: 64 grains of 128 sectors

TEST_F(VmdkTest, WritesAllocateWholeGrainsAndReadBack)
{
    BlockDriverState *bs = create("disk.vmdk", kSectors);
    ASSERT_EQ(bs->total_sectors, kSectors);
    // The size of a fresh image is the baseline: what a later write adds to the file can then be
    // counted in grains.
    const uint64_t empty = file_size("disk.vmdk");
    std::vector<uint8_t> zeros(512 * 256), got(512 * 256);
    ASSERT_EQ(bdrv_read(bs, 0, got.data(), 256), 0);
    EXPECT_EQ(got, zeros);
    // Across a grain boundary: two grains.
    std::vector<uint8_t> data = pattern(512 * 10, 7);
    // Sectors 125 to 127 are the last three of grain 0, and 128 to 134 the first seven of grain 1.
    ASSERT_EQ(bdrv_write(bs, 125, data.data(), 10), 0);
    EXPECT_EQ(file_size("disk.vmdk"), empty + 2 * 128 * 512);
    int n = 0;
    // Sector 130 lies in grain 1, which ends before sector 256, and grain 2 is unallocated. So the
    // run is 256 - 130 = 126 sectors, though 500 were asked for.
    EXPECT_EQ(bdrv_vmdk.bdrv_is_allocated(bs, 130, 500, &n), 1);
    EXPECT_EQ(n, 126);
    EXPECT_EQ(bdrv_vmdk.bdrv_is_allocated(bs, 300, 10, &n), 0);
    bdrv_close(bs);
    bs = open_image(&bdrv_vmdk, "disk.vmdk");
    // Reading from 120 puts five unwritten sectors before the data and five (135 to 139) after it.
    // Both lie in allocated grains, so this checks that the rest of a new grain was filled with
    // zeros.
    ASSERT_EQ(bdrv_read(bs, 120, got.data(), 20), 0);
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + 5 * 512, zeros.begin()));
    EXPECT_EQ(memcmp(got.data() + 5 * 512, data.data(), data.size()), 0);
    EXPECT_TRUE(std::equal(got.begin() + 15 * 512, got.begin() + 20 * 512, zeros.begin()));
    EXPECT_LT(bdrv_write(bs, kSectors + 1, data.data(), 1), 0);
}

// The run's first write gives that image a new CID, keeping every other line
// of its descriptor; an image written later keeps its own.
TEST_F(VmdkTest, TheRunsFirstWriteChangesOneImagesCid)
{
    // Runs in a child process, where a failed EXPECT would not reach the parent's result. Every
    // check is therefore folded into ok, which becomes the exit status.
    auto scenario = [&] {
            BlockDriverState *a = create("a.vmdk", kSectors);
            BlockDriverState *b = create("b.vmdk", kSectors);
            const std::string a_before = descriptor("a.vmdk"), b_before = descriptor("b.vmdk");
            const char *cid_line = "CID=";
            std::vector<uint8_t> data = pattern(512, 8);
            bool ok = a_before.find(cid_line) != std::string::npos;
            // Distinct from the CID the create gave (the time, a second ago).
            sleep(1);
            // The order matters: a takes the run's first write and b the second, so a new CID is
            // expected in a alone.
            ok = ok && bdrv_write(a, 3, data.data(), 1) == 0 && bdrv_write(b, 3, data.data(), 1) == 0;
            const std::string a_after = descriptor("a.vmdk");
            ok = ok && a_after != a_before && descriptor("b.vmdk") == b_before;
            // The extent line, the parentCID of an image without parent and the adapter type must
            // outlive the rewriting of the CID.
            ok = ok && a_after.find("RW 8192 SPARSE \"a.vmdk\"") != std::string::npos &&
                 a_after.find("parentCID=ffffffff\n") != std::string::npos &&
                 a_after.find("ddb.adapterType") != std::string::npos;
            exit(ok ? 0 : 1);
    };
    // A process of its own: the run must not have written an image yet.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // In the threadsafe style the child starts the test program afresh, so writes made by earlier
    // tests in this process do not count there.
    EXPECT_EXIT(scenario(), testing::ExitedWithCode(0), "");
}

TEST_F(VmdkTest, AChildReadsItsParentAndCopiesAGrainOnItsFirstWrite)
{
    BlockDriverState *base = create("base.vmdk", kSectors);
    std::vector<uint8_t> data = pattern(512 * 128, 9);
    // Sectors 256 to 383 are exactly grain 2, so the parent holds one full grain.
    ASSERT_EQ(bdrv_write(base, 256, data.data(), 128), 0);
    bdrv_close(base);
    const std::vector<uint8_t> base_file = read_file("base.vmdk");
    BlockDriverState *child = create("child.vmdk", kSectors, path("base.vmdk").c_str());
    std::vector<uint8_t> got(512 * 128);
    ASSERT_EQ(bdrv_read(child, 256, got.data(), 128), 0);
    EXPECT_EQ(got, data);
    // One sector of the grain written: the rest of it comes from the parent.
    std::vector<uint8_t> one = pattern(512, 10);
    // Sector 300 is number 300 - 256 = 44 of its grain. The child has to take the other 127
    // sectors from the parent.
    ASSERT_EQ(bdrv_write(child, 300, one.data(), 1), 0);
    int n;
    EXPECT_EQ(bdrv_vmdk.bdrv_is_allocated(child, 256, 128, &n), 1);
    ASSERT_EQ(bdrv_read(child, 256, got.data(), 128), 0);
    memcpy(data.data() + 44 * 512, one.data(), 512);
    EXPECT_EQ(got, data);
    EXPECT_EQ(read_file("base.vmdk"), base_file) << "the parent is never written";
}

TEST_F(VmdkTest, AParentWhoseCidChangedFailsTheChildsUnallocatedGrains)
{
    BlockDriverState *base = create("base.vmdk", kSectors);
    bdrv_close(base);
    BlockDriverState *child = create("child.vmdk", kSectors, path("base.vmdk").c_str());
    bdrv_close(child);
    // The parent changed after the child was made.
    std::vector<uint8_t> f = read_file("base.vmdk");
    // The first 64 bytes of the descriptor must reach the digits of the CID line; the first match
    // is taken, and the 4 steps over "CID=".
    std::string desc(reinterpret_cast<const char *>(f.data()) + 512, 64);
    size_t at = desc.find("CID=") + 4;
    // Swaps the first digit for one that is sure to differ: 1 becomes 2, and anything else becomes
    // 1.
    f[512 + at] = f[512 + at] == '1' ? '2' : '1';
    write_file("base.vmdk", f);
    child = open_image(&bdrv_vmdk, "child.vmdk");
    std::vector<uint8_t> sector(512);
    EXPECT_LT(bdrv_read(child, 0, sector.data(), 1), 0);
    // A one-sector write needs the rest of its grain from the parent, so it has to fail as the
    // read does.
    EXPECT_LT(bdrv_write(child, 0, sector.data(), 1), 0);
}

TEST_F(VmdkTest, AMissingParentFailsTheOpenAndLaterOpensStayWritable)
{
    BlockDriverState *base = create("base.vmdk", kSectors);
    bdrv_close(base);
    BlockDriverState *child = create("child.vmdk", kSectors, path("base.vmdk").c_str());
    bdrv_close(child);
    ASSERT_EQ(sh("rm base.vmdk"), 0);
    BlockDriverState *bs;
    EXPECT_LT(try_open("child.vmdk", &bs), 0);
    // The failed open must leave nothing behind that would make the next image read-only.
    BlockDriverState *other = create("other.vmdk", kSectors);
    EXPECT_FALSE(bdrv_is_read_only(other));
    std::vector<uint8_t> data = pattern(512, 11);
    EXPECT_EQ(bdrv_write(other, 0, data.data(), 1), 0);
}

TEST_F(VmdkTest, HeadersThatDescribeNoDiskAreRefused)
{
    // Each case overwrites one header field of width bytes at offset. The directory positions
    // count sectors, so 1 << 30 points 512 GB into the file.
    struct {
        const char *name;
        uint64_t offset, value;
        int width;
    } cases[] = {
        {"no entries per grain table", 44, 0, 4},
        {"grains of no sectors", 20, 0, 8},
        {"grains of 3 sectors", 20, 3, 8},
        {"a directory past the file", 48, 1u << 30, 8},
        {"a backup directory past the file", 56, 1u << 30, 8},
        {"grain tables larger than the file", 44, 1u << 30, 4},
        {"another magic", 0, 0x12345678, 4},
    };
    BlockDriverState *made = create("good.vmdk", kSectors);
    bdrv_close(made);
    const std::vector<uint8_t> good = read_file("good.vmdk");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Starting again from the good bytes keeps one case's damage out of the next.
        write_file("bad.vmdk", good);
        put("bad.vmdk", c.offset, c.value, c.width, true);
        BlockDriverState *bs;
        EXPECT_LT(try_open("bad.vmdk", &bs), 0);
    }
}

// The older form: a 64-entry directory of 512-entry grain tables.
TEST_F(VmdkTest, CowdImagesReadTheirGrains)
{
    std::vector<uint8_t> f(4 * 512);
    memcpy(f.data(), "COWD", 4);
    write_file("old.vmdk", f);
    put("old.vmdk", 12, 1024, 4, true);  // disk size
    put("old.vmdk", 16, 8, 4, true);     // grain size
    put("old.vmdk", 20, 1, 4, true);     // directory at sector 1
    put("old.vmdk", 512, 2, 4, true);    // grain table 0 at sector 2 (64 entries: 1 sector)
    std::vector<uint8_t> grain = pattern(8 * 512, 12);
    f = read_file("old.vmdk");
    // 512 entries of 4 bytes are 2048 bytes, or sectors 2 to 5. The file is extended to 8 sectors,
    // so the grain appended next begins at sector 8.
    f.resize(4 * 512 + 512 * 4);  // the grain table takes 4 sectors
    f.insert(f.end(), grain.begin(), grain.end());
    write_file("old.vmdk", f);
    // Entry 0 of the table stays zero, which marks grain 0 as unallocated; the read below expects
    // zeros for its 8 sectors and the pattern for grain 1.
    put("old.vmdk", 2 * 512 + 4, 8, 4, true);  // grain 1 at sector 8
    BlockDriverState *bs = open_image(&bdrv_vmdk, "old.vmdk");
    ASSERT_EQ(bs->total_sectors, 1024);
    std::vector<uint8_t> got(16 * 512);
    ASSERT_EQ(bdrv_read(bs, 0, got.data(), 16), 0);
    EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + 8 * 512), std::vector<uint8_t>(8 * 512));
    EXPECT_EQ(std::vector<uint8_t>(got.begin() + 8 * 512, got.end()), grain);
}

}  // namespace
