// The qcow (version 1) format: created layouts, allocation at the end of the
// file, backing images and commit, encryption checked against openssl, the
// L1 conversion that the extension header asks for, and corrupt headers.
#include "dm/block/qcow.h"
#include "dm/block/qcow2.h"

#include <stdio.h>
#include <string.h>

#include "dm/block/test_files.h"

namespace {

// Sends block-layer requests to small images and then inspects the raw bytes of the file, so that
// both the visible contents and the on-disk layout are pinned. The fixture fixes the driver to
// bdrv_qcow; be() reads a big-endian field at a byte offset and put() overwrites one, which is how
// the tests damage or rebuild an image. The header holds the cluster bits at 32, the L2 bits at 33
// and the L1 table's offset at 40; without a backing name the L1 table starts at 48. A drive still
// open is closed before its file is edited.
class QcowTest : public BlockFileTest {
protected:
    // Hides the base overload that takes a driver, so a test that needs another format must call
    // BlockFileTest::create_and_open by its qualified name.
    BlockDriverState *create_and_open(const std::string &name, int64_t sectors,
                                      const char *backing = nullptr, int flags = 0)
    {
        return BlockFileTest::create_and_open(&bdrv_qcow, name, sectors, backing, flags);
    }
    BlockDriverState *reopen(const std::string &name) { return open_image(&bdrv_qcow, name); }
};

// 20480 sectors are 10 MiB. With 4 KiB clusters and 512 entries in an L2 table, one table maps 2
// MiB, so the L1 table has 5 entries of 8 bytes right after the 48-byte header.
TEST_F(QcowTest, CreatedLayouts)
{
    BlockDriverState *bs = create_and_open("plain.qcow", 20480);
    EXPECT_EQ(be("plain.qcow", 32, 1), 12u);
    EXPECT_EQ(be("plain.qcow", 33, 1), 9u);
    EXPECT_EQ(be("plain.qcow", 40, 8), 48u);
    EXPECT_EQ(read_file("plain.qcow").size(), 48u + 5 * 8);  // no extension header
    EXPECT_EQ(bs->total_sectors, 20480);

    ASSERT_EQ(sh("truncate -s 10M base.img"), 0);
    // A backing image turns the split round: 512-byte clusters and 4096 entries in a table, which
    // still map 2 MiB for each L1 entry.
    create_and_open("over.qcow", 20480, "base.img");
    EXPECT_EQ(be("over.qcow", 32, 1), 9u);
    EXPECT_EQ(be("over.qcow", 33, 1), 12u);
    EXPECT_EQ(be("over.qcow", 16, 4), 8u);
    EXPECT_EQ(be("over.qcow", 40, 8), 56u);  // 48 + "base.img", rounded to 8
}

TEST_F(QcowTest, WritesAppendTablesAndClusters)
{
    BlockDriverState *bs = create_and_open("img.qcow", 20480);
    std::vector<uint8_t> data = pattern(512, 2);
    // The new file is 88 bytes long, so the L2 table goes to 4096. It takes 512 * 8 = 4096 bytes,
    // which puts the data cluster at 8192 and the end of the file at 12288.
    ASSERT_EQ(bdrv_write(bs, 3, data.data(), 1), 0);
    // The L2 table at the end of the file rounded up to a cluster, then the
    // data cluster after it.
    EXPECT_EQ(be("img.qcow", 48, 8), 4096u);
    EXPECT_EQ(be("img.qcow", 4096, 8), 8192u);
    EXPECT_EQ(read_file("img.qcow").size(), 12288u);
    std::vector<uint8_t> back(8 * 512);
    ASSERT_EQ(bdrv_read(bs, 0, back.data(), 8), 0);
    for (int s = 0; s < 8; s++)
        EXPECT_EQ(memcmp(&back[s * 512], s == 3 ? data.data() : std::vector<uint8_t>(512).data(), 512), 0);
    bdrv_close(bs);
    EXPECT_EQ(independent_read("img.qcow", 8 * 512), back);
}

TEST_F(QcowTest, BackingImageAndCommit)
{
    ASSERT_EQ(sh("dd if=/dev/urandom of=base.img bs=512 count=64"), 0);
    std::vector<uint8_t> base = read_file("base.img");
    BlockDriverState *bs = create_and_open("over.qcow", 64, "base.img");
    std::vector<uint8_t> back(64 * 512);
    ASSERT_EQ(bdrv_read(bs, 0, back.data(), 64), 0);
    EXPECT_EQ(back, base);
    std::vector<uint8_t> data = pattern(2 * 512, 6);
    ASSERT_EQ(bdrv_write(bs, 20, data.data(), 2), 0);
    // Until the commit the write lives in the overlay alone.
    EXPECT_EQ(read_file("base.img"), base);
    ASSERT_EQ(bdrv_commit(bs), 0);
    memcpy(&base[20 * 512], data.data(), data.size());
    EXPECT_EQ(read_file("base.img"), base);
    // Emptied: header, name and L1 table only.
    EXPECT_EQ(read_file("over.qcow").size(), 56u + 8);
    // With its own clusters gone, the overlay can return the committed sectors only by reading
    // through to the base.
    ASSERT_EQ(bdrv_read(bs, 0, back.data(), 64), 0);
    EXPECT_EQ(back, base);
}

// Both formats share the request path: an overlay larger than its backing
// image reads the backing image's sectors, then zeros, in one request.
TEST_F(QcowTest, OverlayLargerThanItsBackingReadsZerosPastIt)
{
    ASSERT_EQ(sh("dd if=/dev/urandom of=short.img bs=512 count=10"), 0);
    std::vector<uint8_t> expected = read_file("short.img");
    // The backing image has 10 sectors; resize fills the other 54 with zeros.
    expected.resize(64 * 512);
    for (BlockDriver *drv : {&bdrv_qcow, &bdrv_qcow2}) {
        SCOPED_TRACE(drv->format_name);
        std::string name = std::string("long.") + drv->format_name;
        BlockDriverState *bs = BlockFileTest::create_and_open(drv, name, 64, "short.img");
        // Filled with 0xAA so that sectors the request fails to fill cannot pass for zeros.
        std::vector<uint8_t> back(64 * 512, 0xAA);
        ASSERT_EQ(bdrv_read(bs, 0, back.data(), 64), 0);
        EXPECT_EQ(back, expected);
    }
}

TEST_F(QcowTest, EncryptedSectorsMatchOpenssl)
{
    BlockDriverState *bs = create_and_open("enc.qcow", 64, nullptr, BLOCK_FLAG_ENCRYPT);
    // Only the first 16 characters form the AES-128 key; the openssl call below gets just those,
    // in hex, and still matches.
    ASSERT_EQ(bdrv_set_key(bs, "0123456789abcdefIGNORED"), 0);
    std::vector<uint8_t> data = pattern(512, 7);
    ASSERT_EQ(bdrv_write(bs, 9, data.data(), 1), 0);
    std::vector<uint8_t> back(2 * 512);
    ASSERT_EQ(bdrv_read(bs, 8, back.data(), 2), 0);
    EXPECT_EQ(std::vector<uint8_t>(back.begin() + 512, back.end()), data);
    // Sector 8 was never written but shares the new cluster with sector 9, so it must still
    // decrypt to zeros.
    EXPECT_EQ(std::vector<uint8_t>(back.begin(), back.begin() + 512), std::vector<uint8_t>(512));

    FILE *f = fopen(path("plain.bin").c_str(), "wb");
    fwrite(data.data(), 1, 512, f);
    fclose(f);
    // The IV is the sector number, 9, as a little-endian integer padded with zeros. Without -nopad
    // openssl would append a padding block and the output would exceed 512 bytes.
    ASSERT_EQ(sh("openssl enc -aes-128-cbc -nopad -K 30313233343536373839616263646566"
                 " -iv 09000000000000000000000000000000 -in plain.bin -out cipher.bin"),
              0);
    // Sector 9 lies in cluster 1, so its L2 entry is 8 bytes into the table, and its data start
    // 512 bytes into the cluster.
    uint64_t cluster = be("enc.qcow", be("enc.qcow", 48, 8) + 8, 8);  // sectors 8 to 15
    std::vector<uint8_t> file = read_file("enc.qcow");
    std::vector<uint8_t> cipher = read_file("cipher.bin");
    ASSERT_EQ(cipher.size(), 512u);
    EXPECT_EQ(memcmp(&file[cluster + 512], cipher.data(), 512), 0);
    // The untouched sectors of the cluster are encrypted zeros.
    EXPECT_NE(std::vector<uint8_t>(file.begin() + cluster, file.begin() + cluster + 512),
              std::vector<uint8_t>(512));
}

TEST_F(QcowTest, LittleEndianL1TableIsConvertedOnce)
{
    BlockDriverState *bs = create_and_open("img.qcow", 64);
    std::vector<uint8_t> data = pattern(512, 1);
    ASSERT_EQ(bdrv_write(bs, 0, data.data(), 1), 0);
    // Read now, because the extension header written below covers the L1 entry at 48.
    uint64_t l2 = be("img.qcow", 48, 8);
    bdrv_close(bs);
    // Rebuild it with the L1 table at 4096, little-endian, behind an
    // extension header without the big-endian flag.
    std::vector<uint8_t> file = read_file("img.qcow");
    ASSERT_EQ(sh("truncate -s " + std::to_string(file.size() + 8192) + " img.qcow"), 0);
    // The file was 12288 bytes long and grows to 20480, so the moved L1 table at 16384 lies in the
    // added space, clear of the L2 table and the data.
    put("img.qcow", 40, 4096 * 4, 8);
    put("img.qcow", 48, ('V' << 24) | ('Y' << 16) | ('R' << 8) | 0xfb, 4);
    put("img.qcow", 52, 0x11223344, 4);
    put("img.qcow", 56, 0, 8);
    put("img.qcow", 4096 * 4, l2, 8, true);

    ::testing::internal::CaptureStderr();
    bs = reopen("img.qcow");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "qcow: Converting image to big endian L1 table\n");
    std::vector<uint8_t> back(512);
    ASSERT_EQ(bdrv_read(bs, 0, back.data(), 1), 0);
    EXPECT_EQ(back, data);
    EXPECT_EQ(be("img.qcow", 4096 * 4, 8), l2);
    // The low half of the flags at 56 now holds 2, the big-endian mark. It is what keeps the
    // second open from swapping the table back; the field at 52 has to come through unchanged.
    EXPECT_EQ(be("img.qcow", 60, 4), 2u);
    EXPECT_EQ(be("img.qcow", 52, 4), 0x11223344u);
    bdrv_close(bs);
    ::testing::internal::CaptureStderr();
    bs = reopen("img.qcow");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(QcowTest, SeventeenthTableEvictsTheLeastUsed)
{
    BlockDriverState *bs = create_and_open("img.qcow", 17 * 4096);  // 17 tables of 2 MiB
    auto *s = static_cast<qcow::BDRVQcowState *>(bs->opaque);
    uint8_t buf[512] = {1};
    // Sector t * 4096 is the first one that table t maps. The write gives each table a place in
    // the file; an L1 entry of 0 would leave no table to cache.
    for (int t = 0; t < 17; t++)
        ASSERT_EQ(bdrv_write(bs, t * 4096, buf, 1), 0);
    bdrv_close(bs);
    bs = reopen("img.qcow");
    s = static_cast<qcow::BDRVQcowState *>(bs->opaque);
    // After the reopen one read apiece brings in tables 0 to 15, and two more reads of table 0
    // raise its use to 3. Tables 1 to 15 tie at one use when table 16 needs a slot, so the first
    // of them goes.
    for (int t = 0; t < 16; t++)
        ASSERT_EQ(bdrv_read(bs, t * 4096, buf, 1), 0);
    for (int k = 0; k < 2; k++)
        ASSERT_EQ(bdrv_read(bs, 0, buf, 1), 0);
    ASSERT_EQ(bdrv_read(bs, 16 * 4096, buf, 1), 0);
    // Looks for the table by its file offset, since the cache records offsets and not L1 indexes.
    auto cached = [&](int t) {
        for (uint64_t offset : s->l2_cache_offsets)
            if (offset == s->l1_table[t])
                return true;
        return false;
    };
    EXPECT_TRUE(cached(0));
    EXPECT_FALSE(cached(1));  // the first of the least used
    EXPECT_TRUE(cached(2));
    EXPECT_TRUE(cached(16));
}

TEST_F(QcowTest, CompressedClustersReadBack)
{
    BlockDriverState *bs = create_and_open("img.qcow", 64);
    std::vector<uint8_t> cluster(4096);
    for (size_t i = 0; i < cluster.size(); i++)
        cluster[i] = (uint8_t)(i / 100);
    ASSERT_EQ(bdrv_write_compressed(bs, 8, cluster.data(), 8), 0);
    // An L2 table at 4096 and a plain data cluster would end at exactly 12288, so a smaller file
    // shows that the cluster was stored compressed.
    EXPECT_LT(read_file("img.qcow").size(), 3 * 4096u);
    std::vector<uint8_t> expect(64 * 512);
    memcpy(&expect[8 * 512], cluster.data(), 4096);
    std::vector<uint8_t> back(expect.size());
    ASSERT_EQ(bdrv_read(bs, 0, back.data(), 64), 0);
    EXPECT_TRUE(back == expect);
    // Overwriting part of it takes a cluster of its own.
    std::vector<uint8_t> data = pattern(512, 5);
    // The seven other sectors of the cluster must be carried over from the compressed data.
    ASSERT_EQ(bdrv_write(bs, 10, data.data(), 1), 0);
    memcpy(&expect[10 * 512], data.data(), 512);
    ASSERT_EQ(bdrv_read(bs, 0, back.data(), 64), 0);
    EXPECT_TRUE(back == expect);
    bdrv_close(bs);
    EXPECT_TRUE(independent_read("img.qcow", expect.size()) == expect);

    // Compressed data that do not inflate to a whole cluster read as an error.
    bs = reopen("img.qcow");
    ASSERT_EQ(bdrv_write_compressed(bs, 16, cluster.data(), 8), 0);
    bdrv_close(bs);
    uint64_t l2 = be("img.qcow", be("img.qcow", 40, 8), 8);
    // Sector 16 is in cluster 2, hence the third entry of the table. Bit 63 marks a compressed
    // cluster, and with 12 cluster bits the low 63 - 12 = 51 bits are its byte offset; the bits
    // between hold the size and must be masked off.
    uint64_t entry = be("img.qcow", l2 + 2 * 8, 8);
    ASSERT_EQ(entry >> 63, 1u);
    put("img.qcow", entry & ((1ULL << 51) - 1), 0xffffffff, 4);
    bs = reopen("img.qcow");
    EXPECT_EQ(bdrv_read(bs, 16, back.data(), 8), -BDRV_EIO);
}

TEST_F(QcowTest, CorruptImagesAreRefused)
{
    // One header field is spoiled at a time in a freshly created image, so a refusal can be put
    // down to that field.
    struct Case {
        const char *what;
        uint64_t offset;
        uint64_t value;
        int width;
    } cases[] = {
        {"magic", 0, 0x514649fa, 4},
        {"version", 4, 2, 4},
        {"size 1", 24, 1, 8},
        {"cluster bits 8", 32, 8, 1},
        {"cluster bits 40", 32, 40, 1},
        {"l2 bits 30", 33, 30, 1},
        {"crypt method", 36, 2, 4},
        {"l1 past the file", 40, 1ULL << 40, 8},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(bdrv_create(&bdrv_qcow, path("bad.qcow").c_str(), 20480, nullptr, 0), 0);
        put("bad.qcow", c.offset, c.value, c.width);
        BlockDriverState *bs = bdrv_new("");
        drives_.push_back(bs);
        EXPECT_EQ(bdrv_open2(bs, path("bad.qcow").c_str(), 0, &bdrv_qcow), -1) << c.what;
    }
    // An L2 table named inside the header or past the file reads and writes
    // as errors, and the file stays as it was.
    for (uint64_t l2_offset : {8ULL, 1ULL << 40}) {
        ASSERT_EQ(bdrv_create(&bdrv_qcow, path("bad.qcow").c_str(), 20480, nullptr, 0), 0);
        put("bad.qcow", 48, l2_offset, 8);
        // Taken after the bad entry is in place, so the comparison catches a failed write that
        // still grows the file or changes a table.
        std::vector<uint8_t> before = read_file("bad.qcow");
        BlockDriverState *bs = reopen("bad.qcow");
        uint8_t buf[512] = {};
        EXPECT_EQ(bdrv_read(bs, 0, buf, 1), -BDRV_EIO) << l2_offset;
        EXPECT_EQ(bdrv_write(bs, 0, buf, 1), -BDRV_EIO) << l2_offset;
        EXPECT_EQ(read_file("bad.qcow"), before) << l2_offset;
        bdrv_close(bs);
    }
}

}  // namespace
