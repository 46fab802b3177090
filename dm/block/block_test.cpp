// Drive objects and the raw driver through the synchronous interface.
#include "dm/block/block.h"

#include <string.h>

#include "dm/block/qcow.h"
#include "dm/block/qcow2.h"
#include "dm/block/test_files.h"
#include "dm/block/test_monitor.h"

namespace {

using BlockTest = BlockFileTest;

// Runs the block layer on real host files and devices. Images are made, altered and compared with
// shell tools, so that a drive is checked against the host's view of the file and not only against
// itself. Drives that a test makes by hand are handed to the fixture through drives_, and monitor
// listings are read back from term_output, which is cleared before each listing. The BlockHelpers
// tests at the end check pure text functions and need no files.
TEST_F(BlockTest, RegistryListsDriversNewestFirst)
{
    std::string names;
    // Without captures the lambda converts to the plain function pointer the iterator takes; the
    // string travels through the opaque argument instead.
    bdrv_iterate_format([](void *o, const char *n) { *static_cast<std::string *>(o) += std::string(n) + " "; },
                        &names);
    // This also fixes the order of registration: raw is registered first and so comes last. A new
    // driver changes the string.
    EXPECT_EQ(names, "parallels qcow2 vvfat vpc bochs dmg cloop vmdk qcow host_device raw ");
    EXPECT_EQ(bdrv_find_format("raw"), &bdrv_raw);
    EXPECT_EQ(bdrv_find_format("ra"), nullptr);
}

TEST_F(BlockTest, ListedAndUnlistedDrives)
{
    BlockDriverState *hda = bdrv_new("hda");
    // The empty name marks a drive that exists but stays out of lookups and listings.
    BlockDriverState *hidden = bdrv_new("");
    BlockDriverState *longname = bdrv_new("abcdefghijabcdefghijabcdefghijabcdefghij");
    drives_ = {hda, hidden, longname};
    EXPECT_EQ(bdrv_find("hda"), hda);
    EXPECT_EQ(bdrv_find(""), nullptr);
    // Of the 40 characters given, 31 fit in device_name beside the terminator.
    EXPECT_STREQ(bdrv_get_device_name(longname), "abcdefghijabcdefghijabcdefghija");
    std::string names;
    bdrv_iterate([](void *o, const char *n) { *static_cast<std::string *>(o) += std::string(n) + ","; },
                 &names);
    EXPECT_EQ(names, "hda,abcdefghijabcdefghijabcdefghija,");
}

TEST_F(BlockTest, InfoListing)
{
    // The space in the name is deliberate: the listing must print it with a backslash, so that the
    // file name stays one word.
    ASSERT_EQ(sh("dd if=/dev/zero of='my disk.img' bs=512 count=4"), 0);
    // Made before hda, so it must also be listed first: the listing follows creation, not the
    // alphabet.
    BlockDriverState *hdc = bdrv_new("hdc");
    // The type hint alone makes the drive removable, as the removable=1 in the listing shows.
    bdrv_set_type_hint(hdc, BDRV_TYPE_CDROM);
    BlockDriverState *hda = bdrv_new("hda");
    drives_ = {hdc, hda};
    ASSERT_EQ(bdrv_open(hda, path("my disk.img").c_str(), 0), 0);
    uint8_t buf[1024] = {};
    ASSERT_EQ(bdrv_write(hda, 1, buf, 2), 0);
    ASSERT_EQ(bdrv_read(hda, 0, buf, 1), 0);
    term_output.clear();
    bdrv_info();
    EXPECT_EQ(term_output, "hdc: type=cdrom removable=1 locked=0 [not inserted]\n"
                           "hda: type=hd removable=0 file=" +
                               path("my\\ disk.img") + " ro=0 drv=raw\n");
    term_output.clear();
    bdrv_info_stats();
    // The write of 2 sectors counts 2 * 512 = 1024 bytes but one operation; the listing itself
    // adds nothing.
    EXPECT_EQ(term_output, "hdc: rd_bytes=0 wr_bytes=0 rd_operations=0 wr_operations=0\n"
                           "hda: rd_bytes=512 wr_bytes=1024 rd_operations=1 wr_operations=1\n");
}

TEST_F(BlockTest, RawReadAndWriteMatchTheFile)
{
    // Both files start with the same random bytes. One is then changed through the drive and the
    // other with dd, and they must end up equal.
    ASSERT_EQ(sh("dd if=/dev/urandom of=disk.img bs=512 count=64 && cp disk.img expect.img"), 0);
    BlockDriverState *bs = open_drive("disk.img");
    EXPECT_EQ(bs->total_sectors, 64);
    std::vector<uint8_t> file = read_file("disk.img");
    std::vector<uint8_t> buf(64 * 512);
    ASSERT_EQ(bdrv_read(bs, 0, buf.data(), 64), 0);
    EXPECT_EQ(buf, file);

    // Five sectors from sector 7 cover bytes 3584 to 6143, so untouched data lies on both sides.
    std::vector<uint8_t> data = pattern(5 * 512, 1);
    ASSERT_EQ(bdrv_write(bs, 7, data.data(), 5), 0);
    FILE *f = fopen(path("data.bin").c_str(), "wb");
    fwrite(data.data(), 1, data.size(), f);
    fclose(f);
    // Without conv=notrunc dd would cut expect.img after sector 11, and the comparison would fail
    // on length.
    ASSERT_EQ(sh("dd if=data.bin of=expect.img bs=512 seek=7 conv=notrunc"), 0);
    bdrv_close(bs);
    EXPECT_EQ(sh("cmp disk.img expect.img"), 0);
    EXPECT_EQ(bs->drv, nullptr);
    // The object survives its close, and a request on it gets an error instead of reaching a
    // driver.
    EXPECT_EQ(bdrv_read(bs, 0, buf.data(), 1), -BDRV_ENOMEDIUM);
}

TEST_F(BlockTest, ByteAccessThroughTheDriverAndThroughSectors)
{
    ASSERT_EQ(sh("dd if=/dev/urandom of=disk.img bs=512 count=8"), 0);
    BlockDriverState *bs = open_drive("disk.img");
    std::vector<uint8_t> file = read_file("disk.img");
    uint8_t buf[1100];
    // Straddles a sector boundary: 2 bytes come from sector 0 and 8 from sector 1.
    ASSERT_EQ(bdrv_pread(bs, 510, buf, 10), 10);
    EXPECT_EQ(memcmp(buf, &file[510], 10), 0);
    // The range is 4092 to 4099 in a file of 4096 bytes. The four bytes that exist are not
    // returned as a short count.
    EXPECT_EQ(bdrv_pread(bs, 8 * 512 - 4, buf, 8), -BDRV_ERANGE);
    EXPECT_EQ(bdrv_pread(bs, -1, buf, 1), -BDRV_ERANGE);
}

TEST_F(BlockTest, OffsetsBeyondFourGigabytes)
{
    // The file is sparse, so 5 GiB of length takes next to no disk space.
    ASSERT_EQ(sh("truncate -s 5G big.img"), 0);
    BlockDriverState *bs = open_drive("big.img");
    // 5 GiB / 512 is 5 * 2^30 / 2^9, that is 5 * 2^21 = 10485760 sectors.
    EXPECT_EQ(bs->total_sectors, 5LL << 21);
    std::vector<uint8_t> data = pattern(512, 8);
    // Starts at byte 4 GiB + 3584. Cut to 32 bits, that offset would be 3584, which is sector 7.
    int64_t sector = (4LL << 21) + 7;
    ASSERT_EQ(bdrv_write(bs, sector, data.data(), 1), 0);
    bdrv_close(bs);
    ASSERT_EQ(sh("dd if=big.img of=out.bin bs=512 skip=" + std::to_string(sector) + " count=1"), 0);
    EXPECT_EQ(read_file("out.bin"), data);
    // The first eight sectors include sector 7, where a truncated offset would have put the data;
    // they must still be zero.
    ASSERT_EQ(sh("dd if=big.img of=head.bin bs=512 count=8"), 0);
    EXPECT_EQ(read_file("head.bin"), std::vector<uint8_t>(8 * 512));
}

TEST_F(BlockTest, PartialSectorIsUnreachable)
{
    // 1000 bytes are one full sector and 488 bytes over.
    ASSERT_EQ(sh("truncate -s 1000 disk.img"), 0);
    BlockDriverState *bs = open_drive("disk.img");
    EXPECT_EQ(bs->total_sectors, 1);
    uint8_t buf[1024];
    EXPECT_EQ(bdrv_read(bs, 0, buf, 1), 0);
    EXPECT_EQ(bdrv_read(bs, 1, buf, 1), -BDRV_ERANGE);
}

TEST_F(BlockTest, RangeChecks)
{
    ASSERT_EQ(sh("truncate -s 1024 disk.img"), 0);
    BlockDriverState *bs = open_drive("disk.img");
    uint8_t buf[1024] = {};
    // The medium has two sectors. The huge values guard against a check done after multiplying by
    // 512: in 64 bits INT64_MIN * 512 wraps to 0, which would look like a valid offset, and
    // INT64_MAX / 256 * 512 wraps to -512. A request of no sectors succeeds.
    struct Case {
        int64_t sector;
        int count;
        int result;
    } cases[] = {
        {0, 2, 0},
        {1, 1, 0},
        {2, 1, -BDRV_ERANGE},
        {1, 2, -BDRV_ERANGE},
        {0, -1, -BDRV_ERANGE},
        {-1, 1, -BDRV_ERANGE},
        {INT64_MIN, 1, -BDRV_ERANGE},
        {INT64_MAX / 256, 1, -BDRV_ERANGE},
        {0, 0, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(bdrv_read(bs, c.sector, buf, c.count), c.result) << c.sector << "+" << c.count;
        EXPECT_EQ(bdrv_write(bs, c.sector, buf, c.count), c.result) << c.sector << "+" << c.count;
    }
}

TEST_F(BlockTest, ShortFileReadsFailWithoutLeavingTheFile)
{
    ASSERT_EQ(sh("dd if=/dev/urandom of=disk.img bs=512 count=4"), 0);
    BlockDriverState *bs = open_drive("disk.img");
    // The file shrinks under an open drive, which still believes in four sectors.
    ASSERT_EQ(sh("truncate -s 1024 disk.img"), 0);
    uint8_t buf[2048];
    EXPECT_EQ(bdrv_read(bs, 0, buf, 2), 0);
    // Sectors 1 and 2 pass the range check, but the file now ends after sector 1. The short host
    // read must turn into an error; -BDRV_ERANGE here would mean the size had been taken anew.
    EXPECT_EQ(bdrv_read(bs, 1, buf, 2), -BDRV_EINVAL);
}

TEST_F(BlockTest, AccessRefusedIsRetriedReadOnly)
{
    ASSERT_EQ(sh("dd if=/dev/urandom of=disk.img bs=512 count=4"), 0);
    // The immutable flag stops even a privileged user, whom mode 0444 would not; the mode is the
    // fallback where chattr fails.
    ASSERT_EQ(sh("chattr +i disk.img || chmod 0444 disk.img"), 0);
    BlockDriverState *bs = bdrv_new("hdb");
    drives_ = {bs};
    // The refusal of write access is not reported: the open succeeds and the drive is marked
    // read-only.
    ASSERT_EQ(bdrv_open(bs, path("disk.img").c_str(), 0), 0);
    EXPECT_EQ(bdrv_is_read_only(bs), 1);
    uint8_t buf[512] = {};
    EXPECT_EQ(bdrv_write(bs, 0, buf, 1), -BDRV_EACCES);
    EXPECT_EQ(bdrv_read(bs, 0, buf, 1), 0);
    term_output.clear();
    bdrv_info();
    EXPECT_NE(term_output.find(" ro=1 drv=raw\n"), std::string::npos) << term_output;
}

TEST_F(BlockTest, AnImageHasOneWriterAndAnyNumberOfReaders)
{
    ASSERT_EQ(sh("dd if=/dev/zero of=disk.img bs=512 count=4"), 0);
    ASSERT_EQ(bdrv_create(&bdrv_qcow2, path("img.qcow2").c_str(), 64, nullptr, 0), 0);
    struct Case {
        const char *file;
        BlockDriver *drv;
    } cases[] = {{"disk.img", &bdrv_raw}, {"img.qcow2", &bdrv_qcow2}};
    for (const Case &c : cases) {
        BlockDriverState *writer = open_image(c.drv, c.file);
        ASSERT_EQ(bdrv_is_read_only(writer), 0) << c.file;
        BlockDriverState *second = bdrv_new("");
        drives_.push_back(second);
        // A busy image is not retried read-only, unlike one with access refused. The caller gets
        // the error and a drive without a driver.
        EXPECT_EQ(bdrv_open2(second, path(c.file).c_str(), 0, c.drv), -BDRV_EBUSY) << c.file;
        EXPECT_EQ(second->drv, nullptr) << c.file;

        BlockDriverState *reader = bdrv_new("");
        drives_.push_back(reader);
        // Must be set before the open, since it decides whether the open asks to be the writer.
        reader->read_only = 1;
        EXPECT_EQ(bdrv_open2(reader, path(c.file).c_str(), 0, c.drv), 0) << c.file;
        BlockDriverState *another_reader = bdrv_new("");
        drives_.push_back(another_reader);
        another_reader->read_only = 1;
        EXPECT_EQ(bdrv_open2(another_reader, path(c.file).c_str(), 0, c.drv), 0) << c.file;

        // The lock goes with the writer's close.
        bdrv_close(writer);
        // The drive whose open failed can be opened again, and the two readers still open do not
        // stand in the way of a new writer.
        EXPECT_EQ(bdrv_open2(second, path(c.file).c_str(), 0, c.drv), 0) << c.file;
        EXPECT_EQ(bdrv_is_read_only(second), 0) << c.file;
        bdrv_close(second);
    }

    // A device that keeps no data takes writers side by side.
    BlockDriverState *null_writer = bdrv_new("");
    BlockDriverState *other_null_writer = bdrv_new("");
    drives_.push_back(null_writer);
    drives_.push_back(other_null_writer);
    EXPECT_EQ(bdrv_open2(null_writer, "/dev/null", 0, &bdrv_raw), 0);
    EXPECT_EQ(bdrv_open2(other_null_writer, "/dev/null", 0, &bdrv_raw), 0);
    EXPECT_EQ(bdrv_is_read_only(other_null_writer), 0);

    // Images over one backing file share it: the second reads it only.
    BlockDriverState *first = create_and_open(&bdrv_qcow2, "a.qcow2", 8, path("disk.img").c_str());
    BlockDriverState *other = create_and_open(&bdrv_qcow2, "b.qcow2", 8, path("disk.img").c_str());
    ASSERT_NE(first->backing_hd, nullptr);
    ASSERT_NE(other->backing_hd, nullptr);
    // The first overlay takes write access to the shared base, which is why the second finds it
    // read-only.
    EXPECT_EQ(bdrv_is_read_only(first->backing_hd), 0);
    EXPECT_EQ(bdrv_is_read_only(other->backing_hd), 1);
    std::vector<uint8_t> data = pattern(512, 2);
    // The write lands in the overlay alone, so it works although the base is read-only.
    ASSERT_EQ(bdrv_write(other, 0, data.data(), 1), 0);
    // Committing would have to write to the base, so it fails, and the base must still be all
    // zeros.
    EXPECT_EQ(bdrv_commit(other), -BDRV_EIO);
    EXPECT_EQ(read_file("disk.img"), std::vector<uint8_t>(4 * 512));
}

TEST_F(BlockTest, AnOpenWithoutAFormatFindsTheImagesOwn)
{
    // The one-byte and the empty file give the probes less than a header to look at; both must
    // come out as raw.
    ASSERT_EQ(sh("dd if=/dev/urandom of=disk.img bs=512 count=8 && printf x > byte.img && : > empty.img"), 0);
    ASSERT_EQ(bdrv_create(&bdrv_qcow2, path("img.qcow2").c_str(), 64, nullptr, 0), 0);
    ASSERT_EQ(bdrv_create(&bdrv_qcow, path("img.qcow").c_str(), 64, nullptr, 0), 0);
    struct Case {
        const char *file;
        int flags;
        BlockDriver *drv;
        int64_t sectors;
    } cases[] = {
        {"disk.img", 0, &bdrv_raw, 8},
        {"byte.img", 0, &bdrv_raw, 0},
        {"empty.img", 0, &bdrv_raw, 0},
        {"img.qcow2", 0, &bdrv_qcow2, 64},
        {"img.qcow", 0, &bdrv_qcow, 64},
        // The temporary overlay lies over the image's guest data.
        {"img.qcow2", BDRV_OPEN_TEMP_OVERLAY, &bdrv_qcow2, 64},
        {"img.qcow", BDRV_OPEN_TEMP_OVERLAY, &bdrv_qcow2, 64},
    };
    // Puts the temporary overlays among the test's own files; it is removed again after the loop
    // so that it does not reach later tests.
    setenv("TMPDIR", path(".").c_str(), 1);
    for (const Case &c : cases) {
        BlockDriverState *bs = open_drive(c.file, c.flags);
        EXPECT_EQ(bs->drv, c.drv) << c.file << " " << c.flags;
        EXPECT_EQ(bs->total_sectors, c.sectors) << c.file << " " << c.flags;
        // Raw images are left out because disk.img holds random bytes, and the other two have no
        // sector to read.
        if (c.sectors && c.drv != &bdrv_raw) {
            uint8_t buf[512];
            ASSERT_EQ(bdrv_read(bs, 0, buf, 1), 0) << c.file;
            EXPECT_EQ(buf[0], 0) << c.file;  // not the header's magic
            if (bs->backing_hd) {
                // Comparing with a std::string compares the text; two char pointers would compare
                // addresses.
                BlockDriver *base = c.file == std::string("img.qcow2") ? &bdrv_qcow2 : &bdrv_qcow;
                EXPECT_EQ(bs->backing_hd->drv, base) << c.file;
            }
        }
        bdrv_close(bs);
    }
    unsetenv("TMPDIR");
}

TEST_F(BlockTest, AProbedRawImageKeepsItsFormat)
{
    // Else the guest's bytes would be read as the host's image tables on the
    // next open, and the backing file name they hold opened on the host.
    ASSERT_EQ(sh("dd if=/dev/zero of=disk.img bs=512 count=8"), 0);
    ASSERT_EQ(bdrv_create(&bdrv_qcow2, path("img.qcow2").c_str(), 64, "/etc/hostname", 0), 0);
    std::vector<uint8_t> header = read_file("img.qcow2");
    // One sector is enough, since the format is recognised by the start of the image.
    header.resize(512);
    std::vector<uint8_t> other = pattern(512, 3);
    // Null means probe, and &bdrv_raw is a format chosen by name. The cast gives both list
    // elements one type, which the loop needs to deduce its list.
    for (BlockDriver *drv : {(BlockDriver *)nullptr, &bdrv_raw}) {
        BlockDriverState *bs = bdrv_new("");
        drives_.push_back(bs);
        ASSERT_EQ(bdrv_open2(bs, path("disk.img").c_str(), 0, drv), 0);
        int refused = drv ? 0 : -BDRV_EACCES;  // a format named is the user's choice
        EXPECT_EQ(bdrv_write(bs, 0, header.data(), 1), refused);
        // Tried only where it must be refused; an accepted request would later complete into a
        // null callback.
        if (refused) {
            EXPECT_EQ(bdrv_aio_write(bs, 0, header.data(), 1, nullptr, nullptr), nullptr);
        }
        // Other data may go to sector 0 even in a probed image. This also overwrites the header
        // that the named-raw pass has just written there.
        EXPECT_EQ(bdrv_write(bs, 0, other.data(), 1), 0);
        // The same header is harmless in sector 1, because probing looks at the start of the
        // image.
        EXPECT_EQ(bdrv_write(bs, 1, header.data(), 1), 0);
        bdrv_close(bs);
    }
}

TEST_F(BlockTest, HostErrorsAreReported)
{
    // A full device refuses every write; extendable lifts the size check.
    BlockDriverState *bs = bdrv_new("");
    drives_ = {bs};
    ASSERT_EQ(bdrv_open2(bs, "/dev/full", BDRV_OPEN_EXTENDABLE, &bdrv_raw), 0);
    uint8_t buf[512] = {};
    // The host reports a full device; the caller sees the general I/O error.
    EXPECT_EQ(bdrv_write(bs, 0, buf, 1), -BDRV_EIO);
    EXPECT_EQ(bdrv_pwrite(bs, 3, buf, 10), -BDRV_EIO);
    EXPECT_EQ(bdrv_getlength(bs), -BDRV_EIO);
    BlockDriverState *missing = bdrv_new("");
    drives_.push_back(missing);
    // A missing file gives -1 here and not -BDRV_ENOENT, so callers should test for a negative
    // result.
    EXPECT_EQ(bdrv_open(missing, path("missing.img").c_str(), 0), -1);
    EXPECT_EQ(missing->drv, nullptr);
}

TEST_F(BlockTest, ExtendableOpenNeedsADriverThatGrows)
{
    ASSERT_EQ(sh("truncate -s 1024 disk.img"), 0);
    BlockDriverState *bs = bdrv_new("");
    drives_ = {bs};
    // The failed open leaves the drive usable: the next open on the same object succeeds.
    EXPECT_EQ(bdrv_open2(bs, path("disk.img").c_str(), BDRV_OPEN_EXTENDABLE, &bdrv_host_device),
              -BDRV_ENOSYS);
    ASSERT_EQ(bdrv_open2(bs, path("disk.img").c_str(), BDRV_OPEN_EXTENDABLE | BDRV_OPEN_READ_WRITE,
                         &bdrv_raw),
              0);
    uint8_t buf[512] = {1};
    // Sector 2 is the first one past the end, so the file grows from 1024 to 1536 bytes.
    EXPECT_EQ(bdrv_write(bs, 2, buf, 1), 0);
    EXPECT_EQ(read_file("disk.img").size(), 1536u);
}

TEST_F(BlockTest, PlainFileOpensChooseTheDriverByProtocol)
{
    ASSERT_EQ(sh("truncate -s 4096 disk.img"), 0);
    BlockDriverState *bs = nullptr;
    // The file exists, but no driver carries the protocol named before the colon, so the lookup
    // fails.
    EXPECT_EQ(bdrv_file_open(&bs, ("nosuch:" + path("disk.img")).c_str(), 0), -BDRV_ENOENT);
    ASSERT_EQ(bdrv_file_open(&bs, ("file:" + path("disk.img")).c_str(), 0), 0);
    drives_ = {bs};
    EXPECT_EQ(bs->drv, &bdrv_raw);
    EXPECT_EQ(bs->total_sectors, 8);
}

TEST_F(BlockTest, ChangeCallbackAndMediaChanged)
{
    ASSERT_EQ(sh("truncate -s 4096 disk.img"), 0);
    BlockDriverState *bs = bdrv_new("fda");
    drives_ = {bs};
    int calls = 0;
    bdrv_set_change_cb(bs, [](void *o) { ++*static_cast<int *>(o); }, &calls);
    ASSERT_EQ(bdrv_open(bs, path("disk.img").c_str(), 0), 0);
    // Opening counts as a change of medium, so the callback has already run once.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(bdrv_media_changed(bs), 1);
    EXPECT_EQ(bdrv_media_changed(bs), 0);
    EXPECT_EQ(bdrv_is_inserted(bs), 1);
    bdrv_eject(bs, 0);
    EXPECT_EQ(bdrv_is_inserted(bs), 1);
    bdrv_eject(bs, 1);
    // The two eject calls together add a single notification.
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(bdrv_is_inserted(bs), 0);
    // Taking the medium out raises the flag again, which the earlier read had cleared.
    EXPECT_EQ(bdrv_media_changed(bs), 1);
}

TEST(BlockHelpers, HumanReadableSizes)
{
    // Values below 1000 are printed as they are, negative ones too. 1000 already becomes 1.0K, as
    // 1000 / 1024 rounds up. One decimal is kept below ten units, so 10239 gives 10.0K and 10240
    // gives 10K. Nothing follows T, hence 5000T.
    struct Case {
        int64_t size;
        const char *text;
    } cases[] = {{999, "999"}, {-5, "-5"}, {1000, "1.0K"}, {1536, "1.5K"}, {10239, "10.0K"},
                 {10240, "10K"}, {1048576, "1.0M"}, {5LL << 40, "5.0T"}, {5000LL << 40, "5000T"}};
    for (const Case &c : cases) {
        char buf[32];
        EXPECT_STREQ(get_human_readable_size(buf, sizeof(buf), c.size), c.text) << c.size;
    }
}

TEST(BlockHelpers, PathCombine)
{
    // The base is kept up to its last separator, or up to the colon when none follows it; an
    // absolute name replaces it altogether.
    struct Case {
        const char *base, *name, *result;
    } cases[] = {
        {"/a/b/img.qcow2", "base.img", "/a/b/base.img"},
        {"/a/b/img.qcow2", "/abs/base.img", "/abs/base.img"},
        {"img.qcow2", "base.img", "base.img"},
        {"c:img", "base.img", "c:base.img"},
        {"d:\\x\\img", "base.img", "d:\\x\\base.img"},
        {"fat:/dir/x", "base", "fat:/dir/base"},
    };
    for (const Case &c : cases) {
        char dest[64];
        path_combine(dest, sizeof(dest), c.base, c.name);
        EXPECT_STREQ(dest, c.result) << c.base << " + " << c.name;
    }
    char small[8];
    // The full result does not fit: 7 characters are kept and the eighth byte ends the string.
    path_combine(small, sizeof(small), "/long/dir/img", "x");
    EXPECT_STREQ(small, "/long/d");
    // The leading slash decides, whatever colon comes later.
    EXPECT_TRUE(path_is_absolute("/x:y"));
    EXPECT_TRUE(path_is_absolute("c:\\x"));
    EXPECT_FALSE(path_is_absolute("x/y"));
}

TEST(BlockHelpers, SnapshotRows)
{
    char buf[256];
    // A null snapshot asks for the heading row.
    EXPECT_STREQ(bdrv_snapshot_dump(buf, sizeof(buf), nullptr),
                 "ID        TAG                 VM SIZE                DATE       VM CLOCK");
    GORFSnapshotInfo sn = {};
    strcpy(sn.id_str, "1");
    strcpy(sn.name, "boot");
    sn.vm_state_size = 1536;
    // 3600 + 120 + 3 seconds and 4 milliseconds, in nanoseconds.
    sn.vm_clock_nsec = 3723004000000ull;
    bdrv_snapshot_dump(buf, sizeof(buf), &sn);
    std::string row = buf;
    // The first 37 characters are the id, tag and size columns and the last 15 the clock; the date
    // between them is not compared.
    EXPECT_EQ(row.substr(0, 37), "1         boot                   1.5K");
    EXPECT_EQ(row.substr(row.size() - 15), "   01:02:03.004");
}

}  // namespace
