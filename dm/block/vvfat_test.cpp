// The virtual FAT disk: a host tree exported as a floppy or a hard disk,
// read back whole and checked with the host's own FAT tools (fsck.fat,
// mtools), the layout figures of both forms, and the trees it refuses.
#include "dm/block/vvfat.h"

#include <string.h>

#include "dm/block/test_files.h"

namespace {

class VvfatTest : public BlockFileTest {
protected:
    void SetUp() override
    {
        BlockFileTest::SetUp();
        ASSERT_EQ(sh("mkdir -p tree/sub/deeper && head -c 5000 /dev/urandom > tree/odd.bin && "
                     ": > tree/empty.txt && head -c 2048 /dev/urandom > tree/sub/two-clusters && "
                     "echo hello > tree/sub/deeper/Hello.TXT && "
                     "echo one > 'tree/a long name one.txt' && echo two > 'tree/a long name two.txt'"),
                  0);
    }
    // The drive opened on the name; its open's result.
    int open_fat(const std::string &name, BlockDriverState **out)
    {
        *out = bdrv_new("");
        drives_.push_back(*out);
        return bdrv_open2(*out, name.c_str(), 0, nullptr);
    }
    // The first `sectors` sectors of the drive in a file of `size` sectors.
    void save(BlockDriverState *bs, const std::string &file, int64_t sectors, int64_t size)
    {
        std::vector<uint8_t> all(size_t(size) * 512);
        ASSERT_EQ(bdrv_read(bs, 0, all.data(), int(sectors)), 0);
        write_file(file, all);
    }
    std::string mtools(const std::string &command)
    {
        std::string out;
        FILE *p = popen(("cd " + path("") + " && MTOOLS_SKIP_CHECK=1 " + command + " 2>&1").c_str(), "r");
        char buf[4096];
        for (size_t n; p && (n = fread(buf, 1, sizeof buf, p)) > 0;)
            out.append(buf, n);
        if (p)
            pclose(p);
        return out;
    }
};

TEST_F(VvfatTest, AFloppyOfTheTreePassesTheHostsChecksAndReadsItsFiles)
{
    BlockDriverState *bs;
    ASSERT_EQ(open_fat("fat:floppy:" + path("tree"), &bs), 0);
    auto *s = static_cast<BDRVVVFATState *>(bs->opaque);
    EXPECT_EQ(s->fat_type, 12);
    EXPECT_EQ(s->sectors_per_cluster, 2u);
    EXPECT_EQ(s->sectors_per_fat, 9u);
    EXPECT_EQ(s->faked_sectors, 19u);
    EXPECT_EQ(s->cluster_count, 2870u);
    EXPECT_EQ(s->sector_count, 5759u);
    EXPECT_EQ(bs->total_sectors, 5760);
    EXPECT_EQ(bs->cyls, 0);
    EXPECT_TRUE(bdrv_is_read_only(bs));
    uint8_t sector[512];
    EXPECT_LT(bdrv_read(bs, 5759, sector, 1), 0);
    ASSERT_EQ(bdrv_read(bs, 0, sector, 1), 0);
    EXPECT_EQ(sector[21], 0xF9);
    EXPECT_EQ(sector[17] | sector[18] << 8, 64);   // root entries
    EXPECT_EQ(sector[19] | sector[20] << 8, 5760);
    save(bs, "floppy.img", 5759, 5760);

    EXPECT_EQ(sh("fsck.fat -n floppy.img > fsck.out 2>&1"), 0) << mtools("cat fsck.out");
    const std::string listing = mtools("mdir -/ -a -i floppy.img ::");
    for (const char *name : {"odd.bin", "empty.txt", "two-clusters", "Hello.TXT", "a long name one.txt",
                             "a long name two.txt"})
        EXPECT_NE(listing.find(name), std::string::npos) << name << "\n" << listing;
    EXPECT_EQ(sh("MTOOLS_SKIP_CHECK=1 mcopy -n -i floppy.img ::odd.bin out.bin && cmp out.bin tree/odd.bin"), 0);
    EXPECT_EQ(sh("MTOOLS_SKIP_CHECK=1 mcopy -n -i floppy.img ::sub/two-clusters out2 && "
                 "cmp out2 tree/sub/two-clusters"),
              0);
    EXPECT_EQ(mtools("mtype -i floppy.img ::sub/deeper/Hello.TXT"), "hello\n");
    EXPECT_EQ(mtools("mtype -i floppy.img ::'a long name two.txt'"), "two\n");
}

TEST_F(VvfatTest, AHardDiskHasItsPartitionAndTheDefaultLayout)
{
    BlockDriverState *bs;
    ASSERT_EQ(open_fat("fat:" + path("tree") + "/", &bs), 0);
    auto *s = static_cast<BDRVVVFATState *>(bs->opaque);
    EXPECT_EQ(s->fat_type, 16);
    EXPECT_EQ(s->sectors_per_cluster, 16u);
    EXPECT_EQ(s->sectors_per_fat, 252u);
    EXPECT_EQ(s->faked_sectors, 568u);
    EXPECT_EQ(s->cluster_count, 64476u);
    EXPECT_EQ(s->sector_count, 1032184u);
    EXPECT_EQ(bs->total_sectors, 1032192);
    EXPECT_EQ(bs->cyls, 1024);
    uint8_t mbr[512], boot[512];
    ASSERT_EQ(bdrv_read(bs, 0, mbr, 1), 0);
    ASSERT_EQ(bdrv_read(bs, 63, boot, 1), 0);
    EXPECT_EQ(mbr[446], 0x80);
    EXPECT_EQ(mbr[450], 0x06);
    EXPECT_EQ(mbr[454] | mbr[455] << 8, 63);
    EXPECT_EQ(mbr[510] << 8 | mbr[511], 0x55AA);
    EXPECT_EQ(uint32_t(boot[32] | boot[33] << 8 | boot[34] << 16 | boot[35] << 24), 1032192u);
    // The used part of the disk, in a sparse file of the disk's size.
    const int64_t used = s->faked_sectors + 16 * 16;
    save(bs, "disk.img", used, used);
    ASSERT_EQ(sh("truncate -s " + std::to_string(1032192 * 512) + " disk.img"), 0);
    const std::string listing = mtools("mdir -/ -a -i disk.img@@32256 ::");
    EXPECT_NE(listing.find("Hello.TXT"), std::string::npos) << listing;
    EXPECT_EQ(mtools("mtype -i disk.img@@32256 ::sub/deeper/Hello.TXT"), "hello\n");
}

TEST_F(VvfatTest, TreesThatCannotBeShownAreRefused)
{
    ASSERT_EQ(sh("mkdir big && head -c 3000000 /dev/zero > big/huge && mkdir wide && "
                 "for i in $(seq 1 40); do : > wide/file$i; done"),
              0);
    struct {
        const char *name;
        std::string drive;
    } cases[] = {
        {"a missing directory", "fat:" + path("missing")},
        {"more clusters than the FAT has", "fat:floppy:" + path("big")},
        {"more entries than the root area holds", "fat:floppy:" + path("wide")},
        {"no fat: prefix", path("tree")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        BlockDriverState *bs = bdrv_new("");
        drives_.push_back(bs);
        EXPECT_LT(bdrv_open2(bs, c.drive.c_str(), 0, &bdrv_vvfat), 0);
    }
}

}  // namespace
