// The virtual FAT disk: a host tree exported as a floppy or a hard disk,
// read back whole and checked with the host's own FAT tools (fsck.fat,
// mtools), the layout figures of both forms, and the trees it refuses.
// Written back (":rw:"): changes made with mtools on a copy of the guest's
// view are written to the disk and must appear in the host directory;
// entries and chains no file system holds must change nothing there.
#include "dm/block/vvfat.h"

#include <string.h>
#include <sys/stat.h>

#include <set>

#include "dm/block/test_files.h"

namespace {

// Opens vvfat drives on small host trees and compares what they serve, or what they do to the
// host, with the expected result. The read tests use open_fat and save, then look at the image
// through mtools or at the driver's state through bs->opaque. The write tests first call open_rw,
// which sets the drive, the length of the compared area and the baseline before_; guest then edits
// view.img, and write_changes sends the sectors that differ from that baseline. A test that
// deletes a drive itself must also take it off drives_.
class VvfatTest : public BlockFileTest {
protected:
    void SetUp() override
    {
        BlockFileTest::SetUp();
        // The sizes matter on a floppy with 1024-byte clusters: 5000 bytes fill four and part of a
        // fifth, 2048 fill exactly two, and an empty file needs none. The two long names begin
        // alike, so their short names must be told apart.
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
        // Sectors past those read stay zero, which lets a caller pad the image to the size the
        // file system claims.
        std::vector<uint8_t> all(size_t(size) * 512);
        ASSERT_EQ(bdrv_read(bs, 0, all.data(), int(sectors)), 0);
        write_file(file, all);
    }
    std::string mtools(const std::string &command)
    {
        // The exit status is dropped and stderr is folded into the text, so a failing tool shows
        // up as unexpected output, and a failing popen as an empty string.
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
    // One boot sector and two FATs of 9 sectors: 1 + 2 * 9 = 19. The root directory begins right
    // after them, at sector 19.
    EXPECT_EQ(s->faked_sectors, 19u);
    EXPECT_EQ(s->cluster_count, 2870u);
    // The last whole cluster ends here: 19 + 2870 * 2 = 5759. That is one sector short of the 5760
    // the drive reports, so reading sector 5759 must fail.
    EXPECT_EQ(s->sector_count, 5759u);
    EXPECT_EQ(bs->total_sectors, 5760);
    EXPECT_EQ(bs->cyls, 0);
    EXPECT_TRUE(bdrv_is_read_only(bs));
    uint8_t sector[512];
    EXPECT_LT(bdrv_read(bs, 5759, sector, 1), 0);
    ASSERT_EQ(bdrv_read(bs, 0, sector, 1), 0);
    EXPECT_EQ(sector[21], 0xF9);
    // 64 entries of 32 bytes take 4 sectors, the area that floppy_view::entry searches.
    EXPECT_EQ(sector[17] | sector[18] << 8, 64);   // root entries
    EXPECT_EQ(sector[19] | sector[20] << 8, 5760);
    // Sector 5759 cannot be read, so it is left as zeros, yet the file must have all 5760 sectors
    // that the boot sector announces.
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
    // The file system starts at sector 63, so this is 63 + 1 boot sector + 2 * 252 FAT sectors =
    // 568.
    EXPECT_EQ(s->faked_sectors, 568u);
    EXPECT_EQ(s->cluster_count, 64476u);
    // 568 + 64476 * 16 = 1032184; the 8 sectors left of the 1032192 are too few for another
    // cluster of 16.
    EXPECT_EQ(s->sector_count, 1032184u);
    EXPECT_EQ(bs->total_sectors, 1032192);
    EXPECT_EQ(bs->cyls, 1024);
    uint8_t mbr[512], boot[512];
    ASSERT_EQ(bdrv_read(bs, 0, mbr, 1), 0);
    ASSERT_EQ(bdrv_read(bs, 63, boot, 1), 0);
    // The first partition entry starts at byte 446: the active flag, the type at 450, and the
    // start sector at 454, which has to agree with the boot sector read from 63.
    EXPECT_EQ(mbr[446], 0x80);
    EXPECT_EQ(mbr[450], 0x06);
    EXPECT_EQ(mbr[454] | mbr[455] << 8, 63);
    EXPECT_EQ(mbr[510] << 8 | mbr[511], 0x55AA);
    EXPECT_EQ(uint32_t(boot[32] | boot[33] << 8 | boot[34] << 16 | boot[35] << 24), 1032192u);
    // The used part of the disk, in a sparse file of the disk's size.
    const int64_t used = s->faked_sectors + 16 * 16;
    save(bs, "disk.img", used, used);
    ASSERT_EQ(sh("truncate -s " + std::to_string(1032192 * 512) + " disk.img"), 0);
    // The file system's byte offset in the image, 63 * 512 = 32256.
    const std::string listing = mtools("mdir -/ -a -i disk.img@@32256 ::");
    EXPECT_NE(listing.find("Hello.TXT"), std::string::npos) << listing;
    EXPECT_EQ(mtools("mtype -i disk.img@@32256 ::sub/deeper/Hello.TXT"), "hello\n");
}

TEST_F(VvfatTest, TreesThatCannotBeShownAreRefused)
{
    // 3000000 bytes need 2930 clusters of 1024, more than the floppy's 2870. The 40 files would
    // fit in 64 root entries by their short names alone; with a long-name entry beside each they
    // need 80.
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
        // The driver is passed outright, where open_fat passes null, so the path without a prefix
        // is also put to vvfat.
        EXPECT_LT(bdrv_open2(bs, c.drive.c_str(), 0, &bdrv_vvfat), 0);
    }
}

// Twelve names that all shorten to A_B, and one that shortens to a name of
// their counting sequence: each takes the first free name of its sequence,
// in whatever order the host lists them, the last past the first carry.
TEST_F(VvfatTest, NamesThatShortenAlikeTakeTheNextFreeShortName)
{
    // The loop makes nine names and the next three commands make twelve. The last, a_b~~~~3,
    // already has the form of a counted name and takes one place in the sequence.
    ASSERT_EQ(sh("mkdir tree/same && cd tree/same && for c in + = ';' , '[' ']' \"'\" ' ' _ ; do "
                 ": > \"a${c}b\"; done && : > A+b && : > A=b && : > 'A;b' && : > 'a_b~~~~3'"),
              0);
    BlockDriverState *bs;
    ASSERT_EQ(open_fat("fat:" + path("tree"), &bs), 0);
    auto *s = static_cast<BDRVVVFATState *>(bs->opaque);
    // A multiset, so a short name given out twice is counted twice and the comparison fails.
    std::multiset<std::string> got;
    for (unsigned i = 0; i < s->directory.next; i++) {
        auto *e = static_cast<direntry_t *>(array_get(&s->directory, i));
        // Attribute 0x0F marks the pieces of long names, which hold no short name to collect.
        if (e->attributes != 0x0F && memcmp(e->name, "A_B", 3) == 0)
            got.insert(std::string(reinterpret_cast<const char *>(e->name), 11));
    }
    // The thirteen names: A_B itself, ten with one digit, then 00 and 01, where the counter has
    // grown to two digits and taken the place of one tilde. Each is 11 characters, padded as in
    // the directory entry.
    std::multiset<std::string> want = {"A_B        ", "A_B~~~00   ", "A_B~~~01   "};
    for (char digit = '0'; digit <= '9'; digit++)
        want.insert(std::string("A_B~~~~") + digit + "   ");
    EXPECT_EQ(got, want);
}

TEST_F(VvfatTest, AHostFileThatCannotBeReadIsAReadErrorNotZeros)
{
    BlockDriverState *bs;
    ASSERT_EQ(open_fat("fat:floppy:" + path("tree"), &bs), 0);
    auto *s = static_cast<BDRVVVFATState *>(bs->opaque);
    int64_t first = -1;
    for (unsigned i = 0; i < s->mapping.next; i++) {
        auto *m = static_cast<mapping_t *>(array_get(&s->mapping, i));
        // begin counts clusters from the first sector after the FATs, so on this floppy the file's
        // first sector is 19 + begin * 2.
        if (std::string(m->path).find("odd.bin") != std::string::npos)
            first = s->faked_sectors + int64_t(m->begin) * s->sectors_per_cluster;
    }
    ASSERT_GE(first, 0);
    // Removed only after the open, so the disk still maps clusters to a file that is no longer
    // there.
    ASSERT_EQ(sh("rm tree/odd.bin"), 0);
    uint8_t sector[512];
    EXPECT_LT(bdrv_read(bs, first, sector, 1), 0);
    EXPECT_EQ(bdrv_read(bs, first + 100 * s->sectors_per_cluster, sector, 1), 0);  // a free cluster
}

// A writable disk of the directory "host", its guest view copied to
// "view.img" for mtools; the sectors mtools changed are written back to
// the disk, run by run as a guest would write them, or all at once.
class VvfatWriteBackTest : public VvfatTest {
public:
    struct form {
        const char *name;
        const char *options;
        const char *image;  // mtools' name of the file system in view.img
        const char *fsck;
    };

protected:
    void SetUp() override
    {
        VvfatTest::SetUp();
        // outside lies next to host, not in it. Links in host point there, and later checks look
        // for changes to it.
        ASSERT_EQ(sh("mkdir -p host/sub host/empty-dir outside && echo keep > host/keep.txt && "
                     "echo old > host/old.txt && echo gone > host/gone.txt && : > host/empty.txt && "
                     "head -c 3000 /dev/urandom > host/sub/inner.bin && "
                     "head -c 5000 /dev/urandom > host/rewrite.bin && head -c 7000 /dev/urandom > fresh.bin && "
                     "echo secret > outside/secret.txt"),
                  0);
    }
    void open_rw(const form &f)
    {
        ASSERT_EQ(open_fat(std::string("fat:") + f.options + "rw:" + path("host"), &bs_), 0);
        // Depends on bs_ being open; sectors_ and image_ must in turn be set before export_view,
        // which uses the length.
        s_ = static_cast<BDRVVVFATState *>(bs_->opaque);
        // The used part of the disk: the FAT area and the first clusters.
        sectors_ = std::min<int64_t>(s_->sector_count, s_->faked_sectors + 200 * s_->sectors_per_cluster);
        image_ = f.image;
        export_view();
    }
    // A sparse file of the disk's size.
    void export_view()
    {
        // Only the used part is read, and truncate then extends the file with zeros, so mtools
        // finds an image of full size without the whole disk being copied.
        save(bs_, "view.img", sectors_, sectors_);
        ASSERT_EQ(sh("truncate -s " + std::to_string(bs_->total_sectors * 512) + " view.img"), 0);
        before_ = used_part();
    }
    std::vector<uint8_t> used_part() const
    {
        std::vector<uint8_t> data(size_t(sectors_) * 512);
        FILE *f = fopen(path("view.img").c_str(), "rb");
        // EXPECT and not ASSERT, because a fatal assertion can only stand in a function that
        // returns void.
        EXPECT_TRUE(f && fread(data.data(), 1, data.size(), f) == data.size());
        if (f)
            fclose(f);
        return data;
    }
    // mtools on the copy, then its changes to the disk.
    void guest(const std::string &commands, bool at_once = false)
    {
        ASSERT_EQ(sh(replace_image(commands)), 0) << commands;
        write_changes(at_once);
    }
    std::string replace_image(std::string commands) const
    {
        // Searches from the start each time and still ends, since the image names put in contain
        // "img" in small letters only.
        for (size_t at; (at = commands.find("IMG")) != std::string::npos;)
            commands.replace(at, 3, image_);
        // Exported, so the setting holds for each command of a chain joined with &&, where a
        // prefix would reach just the first.
        return "export MTOOLS_SKIP_CHECK=1 && " + commands;
    }
    void write_changes(bool at_once)
    {
        std::vector<uint8_t> after = used_part();
        // Compares with before_, what the disk held after the last export or write, so a call
        // sends only what changed since then.
        auto differs = [&](int64_t s) { return memcmp(&after[s * 512], &before_[s * 512], 512) != 0; };
        int64_t first = -1, last = -1;
        for (int64_t s = 0; s < sectors_; s++)
            if (differs(s)) {
                if (first < 0)
                    first = s;
                last = s;
            }
        // One write from the first changed sector to the last, with the unchanged ones between. If
        // sectors 5, 6 and 9 differ, this writes 5 to 9 in one call, while the loop below writes
        // 5-6 and then 9.
        if (at_once && first >= 0) {
            ASSERT_EQ(bdrv_write(bs_, first, &after[first * 512], int(last - first + 1)), 0);
        } else {
            // Runs go out in ascending order, so the FAT changes before the directories and data
            // that belong to it. The disk therefore passes through half-finished states that it
            // must accept without an error.
            for (int64_t s = 0; s < sectors_;) {
                if (!differs(s)) {
                    s++;
                    continue;
                }
                int64_t e = s;
                while (e < sectors_ && differs(e))
                    e++;
                ASSERT_EQ(bdrv_write(bs_, s, &after[s * 512], int(e - s)), 0) << "sectors " << s;
                s = e;
            }
        }
        // Reached only when the writes were taken, as a failed assertion returns early and keeps
        // the old baseline.
        before_ = after;
    }
    std::string host_tree() { return mtools("cd host && find . | sort"); }
    BlockDriverState *bs_ = nullptr;
    BDRVVVFATState *s_ = nullptr;
    int64_t sectors_ = 0;
    std::string image_;
    std::vector<uint8_t> before_;
};

// Tests that need just a floppy take element 0, so the order counts. For the hard disk, dd cuts
// the file system out at sector 63; 4000 sectors cover the 568 + 200 * 16 - 63 = 3705 in use, and
// truncate pads to 1032192 * 512 bytes.
const VvfatWriteBackTest::form kForms[] = {
    {"floppy", "floppy:", "view.img", "fsck.fat -n view.img"},
    {"hard disk", "", "view.img@@32256", "dd if=view.img of=part.img bs=512 skip=63 count=4000 && truncate -s 528482304 part.img && "
     "fsck.fat -n part.img"},
};

TEST_F(VvfatWriteBackTest, ChangesMadeWithMtoolsAppearInTheHostDirectory)
{
    // The cases run in order on one open disk and build on each other: "moved" comes from renaming
    // sub, and the swap needs new.txt from the earlier rename. In the swap the disk sees only the
    // final directory, where each file's new name is still held by the other.
    struct {
        const char *what;
        const char *commands;
        const char *check;  // a shell test in the scratch directory
        bool at_once = false;
    } cases[] = {
        {"a new file", "mcopy -i IMG fresh.bin ::fresh.bin", "cmp fresh.bin host/fresh.bin"},
        {"a rename", "mren -i IMG ::old.txt ::new.txt",
         "[ ! -e host/old.txt ] && [ \"$(cat host/new.txt)\" = old ]"},
        {"a file rewritten", "mcopy -o -i IMG fresh.bin ::rewrite.bin", "cmp fresh.bin host/rewrite.bin"},
        {"a file removed", "mdel -i IMG ::gone.txt", "[ ! -e host/gone.txt ]"},
        {"an empty file removed", "mdel -i IMG ::empty.txt", "[ ! -e host/empty.txt ]"},
        {"a new directory with a file", "mmd -i IMG ::made && mcopy -i IMG fresh.bin ::made/in.bin",
         "cmp fresh.bin host/made/in.bin"},
        {"a directory removed", "mrd -i IMG ::empty-dir", "[ ! -e host/empty-dir ]"},
        {"a directory renamed with its file", "mren -i IMG ::sub ::moved",
         "[ ! -e host/sub ] && [ -f host/moved/inner.bin ]"},
        {"a file moved into a directory", "mmove -i IMG ::keep.txt ::moved/keep.txt",
         "[ \"$(cat host/moved/keep.txt)\" = keep ] && [ ! -e host/keep.txt ]"},
        {"a whole directory removed", "mdeltree -i IMG ::made", "[ ! -e host/made ]"},
        {"a directory renamed with a directory in it",
         "mmd -i IMG ::moved/deep && mcopy -i IMG fresh.bin ::moved/deep/f.bin && mren -i IMG ::moved ::renamed",
         "cmp fresh.bin host/renamed/deep/f.bin && [ -f host/renamed/keep.txt ] && [ ! -e host/moved ]"},
        {"two files that swap names at once",
         "mren -i IMG ::new.txt ::swap.tmp && mren -i IMG ::rewrite.bin ::new.txt && "
         "mren -i IMG ::swap.tmp ::rewrite.bin",
         "[ \"$(cat host/rewrite.bin)\" = old ] && cmp fresh.bin host/new.txt", true},
    };
    for (const form &f : kForms) {
        SCOPED_TRACE(f.name);
        // Resets host for the second form, since the first leaves its tree rearranged. inner.copy
        // keeps the random bytes of inner.bin for the comparison after the cases.
        ASSERT_EQ(sh("rm -rf host/* && mkdir -p host/sub host/empty-dir && echo keep > host/keep.txt && "
                     "echo old > host/old.txt && echo gone > host/gone.txt && : > host/empty.txt && "
                     "head -c 3000 /dev/urandom > host/sub/inner.bin && "
                     "head -c 5000 /dev/urandom > host/rewrite.bin && cp host/sub/inner.bin inner.copy"),
                  0);
        open_rw(f);
        for (const auto &c : cases) {
            SCOPED_TRACE(c.what);
            guest(c.commands, c.at_once);
            EXPECT_EQ(sh(c.check), 0) << host_tree();
        }
        // inner.bin was never written by the guest, but its directory went from sub to moved to
        // renamed, so its content must have come along.
        EXPECT_EQ(sh("cmp inner.copy host/renamed/inner.bin"), 0);
        // No file under the prefix of temporary_name may be left behind.
        EXPECT_EQ(host_tree().find(".vvfat-"), std::string::npos) << host_tree();
        // The disk now shows the host's tree as it is, whole and readable.
        export_view();
        EXPECT_EQ(sh(f.fsck), 0) << mtools(std::string(f.fsck) + " 2>&1");
        EXPECT_EQ(mtools(replace_image("mtype -i IMG ::rewrite.bin")), "old\n");
        EXPECT_EQ(sh(replace_image("mcopy -n -i IMG ::new.txt back.bin && cmp back.bin fresh.bin")), 0);
        // The drive was the last one pushed, so pop_back drops exactly the pointer that is now
        // deleted.
        bdrv_delete(bs_);
        drives_.pop_back();
    }
}

// The root directory entry of an 8.3 name ("LOOP    BIN") in the used
// part of a floppy's view, and its FAT12 entries (both copies).
struct floppy_view {
    std::vector<uint8_t> &img;
    uint8_t *entry(const char *name83)
    {
        // The root directory: four sectors from 19, stepped in entries of 32 bytes.
        for (size_t at = 19 * 512; at < 23 * 512; at += 32)
            if (!memcmp(&img[at], name83, 11))
                return &img[at];
        // Marks the test failed, then returns the first entry so that callers still have memory to
        // work on.
        ADD_FAILURE() << "no entry " << name83;
        return &img[19 * 512];
    }
    uint32_t first_cluster(const char *name83) { return entry(name83)[26] | entry(name83)[27] << 8; }
    void set_fat(uint32_t c, uint32_t v)
    {
        // The first FAT starts at sector 1 and its copy 9 sectors later, at sector 10.
        for (size_t fat : {512u, 10 * 512u}) {
            uint8_t *p = &img[fat + c * 3 / 2];
            // Two entries share three bytes, so half a byte belongs to the neighbour and must be
            // kept. Setting cluster 5 to 0xF00 works at offset 7: the upper half of the first byte
            // becomes 0 and the second byte 0xF0.
            if (c & 1) {
                p[0] = uint8_t((p[0] & 0x0F) | (v & 0x0F) << 4);
                p[1] = uint8_t(v >> 4);
            } else {
                p[0] = uint8_t(v);
                p[1] = uint8_t((p[1] & 0xF0) | (v >> 8 & 0x0F));
            }
        }
    }
    // The 13 characters of the long-name entry just before the short entry.
    void set_long_name(const char *name83, const char *name13)
    {
        // Byte offsets of the 16-bit characters, which lie in three groups between the entry's
        // other fields.
        static const int offsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
        // The entry's checksum covers the short name only, so changing the long name leaves it
        // valid. name13 must have all 13 characters, as no terminator is written.
        uint8_t *lfn = entry(name83) - 32;
        for (int k = 0; k < 13; k++)
            lfn[offsets[k]] = uint8_t(name13[k]), lfn[offsets[k] + 1] = 0;
    }
};

TEST_F(VvfatWriteBackTest, EntriesAndChainsNoFileSystemHoldsChangeNothingOnTheHost)
{
    // The guest's view does not show these names, which is why mtools can create entries called
    // dirlink and filelink there.
    ASSERT_EQ(sh("ln -s ../outside host/dirlink && ln -s ../outside/secret.txt host/filelink"), 0);
    // The patches rely on fresh.bin taking 7 clusters in a row: 7000 bytes at 1024 each, so first
    // + 6 is the last one. 0xF00 is 3840, past the 2870 clusters. Setting size byte 30 to 0x10
    // turns 7000 into 1055576 bytes, far more than 7 clusters hold.
    struct {
        const char *what;
        const char *commands;  // mtools on the view, then the patch below
        void (*patch)(floppy_view &v);
    } cases[] = {
        {"a long name that climbs out", "mcopy -i IMG fresh.bin ::abcdefghi.txt",
         [](floppy_view &v) { v.set_long_name("ABCDEF~1TXT", "../abcdef.txt"); }},
        {"a long name with a slash", "mcopy -i IMG fresh.bin ::abcdefghi.txt",
         [](floppy_view &v) { v.set_long_name("ABCDEF~1TXT", "outside/a.txt"); }},
        {"a chain that loops", "mcopy -i IMG fresh.bin ::loop.bin",
         [](floppy_view &v) { v.set_fat(v.first_cluster("LOOP    BIN") + 6, v.first_cluster("LOOP    BIN")); }},
        {"a chain that leaves the disk", "mcopy -i IMG fresh.bin ::past.bin",
         [](floppy_view &v) { v.set_fat(v.first_cluster("PAST    BIN") + 6, 0xF00); }},
        {"a size its chain does not have", "mcopy -i IMG fresh.bin ::size.bin",
         [](floppy_view &v) { v.entry("SIZE    BIN")[30] = 0x10; }},
        {"a directory where the host has a link", "mmd -i IMG ::dirlink && mcopy -i IMG fresh.bin ::dirlink/x.bin",
         nullptr},
        {"a file where the host has a link", "mcopy -i IMG fresh.bin ::filelink", nullptr},
    };
    const form floppy = kForms[0];
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Opened afresh for each case, so it starts from an unpatched view and a matching before_.
        open_rw(floppy);
        const std::string tree = host_tree();
        ASSERT_EQ(sh(replace_image(c.commands)), 0);
        if (c.patch) {
            std::vector<uint8_t> img = used_part();
            floppy_view v{img};
            c.patch(v);
            write_file("patched", img);
            // notrunc keeps view.img at its full size and replaces just the used part.
            ASSERT_EQ(sh("dd if=patched of=view.img conv=notrunc"), 0);
        }
        testing::internal::CaptureStderr();
        // The write itself must succeed; what is refused is carrying it over to the host.
        write_changes(true);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(host_tree(), tree);
        // host_tree lists names only, so the content of the outside file and the two links are
        // checked here. abcdef.txt is where "../abcdef.txt" would land when taken from host.
        EXPECT_EQ(sh("[ \"$(ls outside)\" = secret.txt ] && [ \"$(cat outside/secret.txt)\" = secret ] && "
                     "[ ! -e abcdef.txt ] && [ -L host/dirlink ] && [ -L host/filelink ]"),
                  0);
        uint8_t sector[512];
        EXPECT_EQ(bdrv_read(bs_, 19, sector, 1), 0);  // the disk still reads
        bdrv_delete(bs_);
        drives_.pop_back();
    }
}

TEST_F(VvfatWriteBackTest, AFailedReplayLeavesTheDirectoryAsItWasAndTheNextWriteTriesAgain)
{
    open_rw(kForms[0]);
    // Made on the host after the open: no file the disk showed.
    ASSERT_EQ(sh("echo host > host/clash.txt && echo host > host/sub/host-only.txt"), 0);
    const std::string tree = host_tree();
    // The rename and the removal could succeed on their own; sent together with the clashing copy,
    // they show whether a failure undoes them too.
    ASSERT_EQ(sh(replace_image("mren -i IMG ::keep.txt ::kept.txt && mdel -i IMG ::gone.txt && "
                               "mcopy -i IMG fresh.bin ::clash.txt")),
              0);
    testing::internal::CaptureStderr();
    write_changes(true);
    const std::string said = testing::internal::GetCapturedStderr();
    // The failure is reported on stderr alone, as the write returned 0.
    EXPECT_NE(said.find("were not written back"), std::string::npos) << said;
    EXPECT_EQ(host_tree(), tree);
    EXPECT_EQ(sh("[ \"$(cat host/keep.txt)\" = keep ] && [ \"$(cat host/clash.txt)\" = host ]"), 0);

    // With the obstacle gone, guest sends only the sectors changed by mdeltree. The rename, the
    // removal and clash.txt must come from what the disk kept of the earlier write.
    ASSERT_EQ(sh("rm host/clash.txt"), 0);
    guest("mdeltree -i IMG ::sub");
    EXPECT_EQ(sh("[ \"$(cat host/kept.txt)\" = keep ] && [ ! -e host/keep.txt ] && [ ! -e host/gone.txt ] && "
                 "cmp fresh.bin host/clash.txt"),
              0)
        << host_tree();
    // The guest's deleted directory holds a file it never saw: both stay.
    EXPECT_EQ(sh("[ \"$(ls host/sub)\" = host-only.txt ]"), 0) << host_tree();
}

TEST_F(VvfatWriteBackTest, WritesTheDiskCannotTakeAreRefused)
{
    // Must come before the open, so that the disk meets the file as read-only.
    ASSERT_EQ(sh("chmod a-w host/keep.txt"), 0);
    open_rw(kForms[0]);
    const mapping_t *keep = nullptr;
    for (unsigned i = 0; i < s_->mapping.next; i++) {
        auto *m = static_cast<mapping_t *>(array_get(&s_->mapping, i));
        if (std::string(m->path).find("keep.txt") != std::string::npos)
            keep = m;
    }
    ASSERT_NE(keep, nullptr);
    std::vector<uint8_t> root(512);
    ASSERT_EQ(bdrv_read(bs_, 19, root.data(), 1), 0);
    // Byte 11 makes the first root entry a long-name piece, byte 0 gives it number 1 with the mark
    // of the last piece, and byte 2 is the high half of its first character.
    std::vector<uint8_t> non_ascii = root;
    non_ascii[11] = 0x0F, non_ascii[0] = 0x41, non_ascii[2] = 0x30;  // a long-name character past 0xFF
    std::vector<uint8_t> sector(512, 0x55);
    struct {
        const char *what;
        int64_t sector;
        const std::vector<uint8_t> &data;
    } cases[] = {
        {"the boot sector", 0, sector},
        {"past the last readable sector", s_->sector_count, sector},
        {"a read-only host file", s_->faked_sectors + keep->begin * s_->sectors_per_cluster, sector},
        {"a long name that is not ASCII", 19, non_ascii},
    };
    testing::internal::CaptureStderr();
    // Unlike a failed replay, these writes must return an error themselves.
    for (const auto &c : cases)
        EXPECT_LT(bdrv_write(bs_, c.sector, c.data.data(), 1), 0) << c.what;
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(sh("[ \"$(cat host/keep.txt)\" = keep ]"), 0);

    BlockDriverState *ro;
    ASSERT_EQ(open_fat("fat:floppy:" + path("host"), &ro), 0);
    // Opened without "rw:", the drive must refuse even the unchanged root sector.
    EXPECT_LT(bdrv_write(ro, 19, root.data(), 1), 0);
}

TEST_F(VvfatWriteBackTest, OnAFat32DiskOnlyAChainThatEndsOnTheDiskIsWrittenBack)
{
    // The three cases differ in the FAT entry of a single cluster and in the size, 0x08 in the
    // second byte for 2048 bytes and 0x02 for 512. Only the last has a chain that ends.
    struct {
        const char *what;
        uint32_t next;  // of the new file's first cluster; 0 for itself
        uint8_t size_byte_1;
        bool written;
    } cases[] = {
        {"a loop", 0, 0x08, false},
        {"past the disk", 0x0FFFFF00, 0x08, false},
        {"a chain that ends", 0x0FFFFFFF, 0x02, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        testing::internal::CaptureStderr();
        ASSERT_EQ(open_fat("fat:32:rw:" + path("host"), &bs_), 0);
        testing::internal::GetCapturedStderr();
        s_ = static_cast<BDRVVVFATState *>(bs_->opaque);
        const std::string tree = host_tree();
        // Close to the end of the disk, far from the clusters the small host tree uses.
        const uint32_t first = s_->cluster_count - 10;
        uint8_t fat[512];
        // A FAT32 entry has 4 bytes, so a sector holds 128 of them; first * 4 / 512 picks the
        // sector and the remainder below picks the place in it.
        const int64_t fat_sector = s_->first_sectors_number + first * 4 / 512;
        ASSERT_EQ(bdrv_read(bs_, fat_sector, fat, 1), 0);
        const uint32_t next = c.next ? c.next : first;
        memcpy(fat + first * 4 % 512, &next, 4);
        // A free root entry names a 3-cluster file that starts there.
        uint8_t root[512];
        ASSERT_EQ(bdrv_read(bs_, s_->faked_sectors + 1, root, 1), 0);
        uint8_t entry[32] = {'L', 'O', 'O', 'P', ' ', ' ', ' ', ' ', 'B', 'I', 'N', 0x20};
        // The start cluster is split in a directory entry: the high half in bytes 20 and 21, the
        // low half in 26 and 27.
        entry[20] = uint8_t(first >> 16), entry[21] = uint8_t(first >> 24);
        entry[26] = uint8_t(first), entry[27] = uint8_t(first >> 8);
        entry[29] = c.size_byte_1;
        // 480 is the last 32-byte slot of the root directory's second sector.
        memcpy(root + 480, entry, 32);
        // The chain goes first, while no entry names it; the entry written next turns it into a
        // file. Both writes are taken in each case, even where nothing may reach the host.
        ASSERT_EQ(bdrv_write(bs_, fat_sector, fat, 1), 0);
        ASSERT_EQ(bdrv_write(bs_, s_->faked_sectors + 1, root, 1), 0);
        if (c.written) {
            // The entry has no long name, so LOOP.BIN appears in small letters on the host. It is
            // removed again so that the tree comparison below holds for this case too.
            EXPECT_EQ(sh("[ $(stat -c %s host/loop.bin) = 512 ] && rm host/loop.bin"), 0) << host_tree();
        }
        EXPECT_EQ(host_tree(), tree);
        bdrv_delete(bs_);
        drives_.pop_back();
    }
}

}  // namespace
