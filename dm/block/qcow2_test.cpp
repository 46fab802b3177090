// The qcow2 format through the drive interface: layout of created images,
// copy-on-write with backing images, the temporary overlay and commit,
// encryption, compressed clusters, snapshots with consistent reference
// counts, and corrupt images. An independent reader checks the data.
#include "dm/block/qcow2.h"

#include <stdio.h>
#include <string.h>
#include <zlib.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>

#include "dm/block/qcow2_check.h"
#include "dm/block/test_files.h"

namespace {

class Qcow2Test : public BlockFileTest {
protected:
    BlockDriverState *create_and_open(const std::string &name, int64_t sectors,
                                      const char *backing = nullptr, int flags = 0)
    {
        return BlockFileTest::create_and_open(&bdrv_qcow2, name, sectors, backing, flags);
    }
    void expect_consistent(const std::string &name)
    {
        for (const std::string &e : qcow2_check(path(name)))
            ADD_FAILURE() << name << ": " << e;
    }
    // A new 10 MiB image "bad.qcow2" with one field changed, and a drive to
    // open it in.
    BlockDriverState *corrupt_image(uint64_t offset, uint64_t value, int width)
    {
        EXPECT_EQ(bdrv_create(&bdrv_qcow2, path("bad.qcow2").c_str(), 20480, nullptr, 0), 0);
        put("bad.qcow2", offset, value, width);
        BlockDriverState *bs = bdrv_new("");
        drives_.push_back(bs);
        return bs;
    }
    // An empty image with 512-byte clusters: header, L1 table (clusters
    // 1-8 at most), a one-cluster refcount table and one refcount block
    // after it.
    void make_small_cluster_image(const std::string &name, uint64_t size)
    {
        uint64_t l1_size = size >> (9 + 6);
        ASSERT_LE(l1_size, 512u);
        const uint64_t table = 9 * 512, block = 10 * 512;
        write_file(name, std::vector<uint8_t>(11 * 512));
        put(name, 0, 0x514649fb, 4);
        put(name, 4, 2, 4);
        put(name, 20, 9, 4);
        put(name, 24, size, 8);
        put(name, 36, l1_size, 4);
        put(name, 40, 512, 8);
        put(name, 48, table, 8);
        put(name, 56, 1, 4);
        put(name, table, block, 8);
        for (int c = 0; c <= 10; c++)
            put(name, block + c * 2, 1, 2);
    }
};

TEST_F(Qcow2Test, CreatedImageLayout)
{
    create_and_open("img.qcow2", 20480);
    EXPECT_EQ(be("img.qcow2", 20, 4), 12u);   // cluster bits
    EXPECT_EQ(be("img.qcow2", 36, 4), 5u);    // L1 entries
    EXPECT_EQ(be("img.qcow2", 40, 8), 4096u);
    EXPECT_EQ(be("img.qcow2", 48, 8), 8192u);
    EXPECT_EQ(be("img.qcow2", 8192, 8), 12288u);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(be("img.qcow2", 12288 + i * 2, 2), 1u) << i;
    EXPECT_EQ(be("img.qcow2", 12288 + 8, 2), 0u);
    expect_consistent("img.qcow2");
}

TEST_F(Qcow2Test, WritesAllocateCopiedClustersAndRewriteInPlace)
{
    BlockDriverState *bs = create_and_open("img.qcow2", 20480);
    std::vector<uint8_t> data = pattern(512, 1);
    ASSERT_EQ(bdrv_write(bs, 9, data.data(), 1), 0);
    // The first free clusters after the metadata: the L2 table, then data.
    EXPECT_EQ(be("img.qcow2", 4096, 8), (1ULL << 63) | 16384);
    EXPECT_EQ(be("img.qcow2", 16384 + 8, 8), (1ULL << 63) | 20480);
    size_t size = read_file("img.qcow2").size();
    ASSERT_EQ(bdrv_write(bs, 10, data.data(), 1), 0);
    EXPECT_EQ(read_file("img.qcow2").size(), size);
    std::vector<uint8_t> back(16 * 512);
    ASSERT_EQ(bdrv_read(bs, 0, back.data(), 16), 0);
    for (int s = 0; s < 16; s++)
        EXPECT_EQ(memcmp(&back[s * 512], s == 9 || s == 10 ? data.data() : std::vector<uint8_t>(512).data(), 512), 0) << s;
    expect_consistent("img.qcow2");
}

TEST_F(Qcow2Test, DataMatchTheIndependentReader)
{
    BlockDriverState *bs = create_and_open("img.qcow2", 8192);  // 4 MiB
    std::vector<uint8_t> expect(8192 * 512);
    struct Write {
        int64_t sector;
        int count;
    } writes[] = {{0, 1}, {7, 3}, {4000, 200}, {2047, 2}, {8191, 1}, {7, 1}};
    for (const Write &w : writes) {
        std::vector<uint8_t> data = pattern(w.count * 512, (uint32_t)w.sector);
        ASSERT_EQ(bdrv_write(bs, w.sector, data.data(), w.count), 0);
        memcpy(&expect[w.sector * 512], data.data(), data.size());
    }
    std::vector<uint8_t> back(expect.size());
    ASSERT_EQ(bdrv_read(bs, 0, back.data(), 8192), 0);
    EXPECT_TRUE(back == expect);
    bdrv_close(bs);
    EXPECT_TRUE(independent_read("img.qcow2", expect.size()) == expect);
    expect_consistent("img.qcow2");
}

TEST_F(Qcow2Test, LargeWritesKeepFileAndGuestOffsetsInStepAndSmallOnesFillTheGaps)
{
    // Metadata fill clusters 0-3 of a new image, the first L2 table cluster
    // 4. A 64 KiB run goes where its file offset agrees with its guest
    // offset modulo 64 KiB; the clusters skipped serve the next single
    // clusters, L2 tables included.
    BlockDriverState *bs = create_and_open("img.qcow2", 20480);
    std::vector<uint8_t> expect(20480 * 512);
    struct Write {
        int64_t sector;
        int count;
        uint64_t l2_entry;  // file offset of the L2 entry of the first cluster
        uint64_t cluster;   // where that cluster went
    } writes[] = {
        {0, 128, 16384, 16 * 4096},           // guest 0 at file 64 KiB
        {800, 8, 16384 + 100 * 8, 5 * 4096},  // a single cluster in the gap
        {4096, 128, 6 * 4096, 32 * 4096},     // a new L2 table in the gap, then the run
        {192, 128, 16384 + 24 * 8, 56 * 4096},  // guest 96 KiB: 32 KiB into a 64 KiB step
        {1600, 8, 16384 + 200 * 8, 7 * 4096},
    };
    for (const Write &w : writes) {
        std::vector<uint8_t> data = pattern(w.count * 512, (uint32_t)w.sector);
        ASSERT_EQ(bdrv_write(bs, w.sector, data.data(), w.count), 0) << w.sector;
        memcpy(&expect[w.sector * 512], data.data(), data.size());
        EXPECT_EQ(be("img.qcow2", w.l2_entry, 8), (1ULL << 63) | w.cluster) << w.sector;
        uint64_t last = w.l2_entry + (w.count / 8 - 1) * 8;
        EXPECT_EQ(be("img.qcow2", last, 8), (1ULL << 63) | (w.cluster + (w.count / 8 - 1) * 4096))
            << w.sector;
    }
    EXPECT_EQ(be("img.qcow2", 4096 + 8, 8), (1ULL << 63) | (6 * 4096));
    std::vector<uint8_t> back(expect.size());
    ASSERT_EQ(bdrv_read(bs, 0, back.data(), 20480), 0);
    EXPECT_TRUE(back == expect);
    bdrv_close(bs);
    expect_consistent("img.qcow2");
    EXPECT_TRUE(independent_read("img.qcow2", expect.size()) == expect);
}

TEST_F(Qcow2Test, SequentialLargeWritesStayConsistentAndCompact)
{
    // 24 MiB in 64 KiB writes: an L2 table every 2 MiB and a refcount block
    // every 8 MiB of file, each counted while a run is, go into the gaps the
    // runs leave or after the runs, never into them.
    const uint64_t guest = 24 << 20;
    BlockDriverState *bs = create_and_open("img.qcow2", guest / 512);
    std::vector<uint8_t> expect = pattern(guest, 5);
    for (uint64_t at = 0; at < guest; at += 65536)
        ASSERT_EQ(bdrv_write(bs, at / 512, &expect[at], 128), 0) << at;
    bdrv_close(bs);
    expect_consistent("img.qcow2");
    EXPECT_TRUE(independent_read("img.qcow2", guest) == expect);
    // Data, 4 clusters made at creation, 12 L2 tables, 3 refcount blocks
    // and no more than one gap of 15 clusters.
    EXPECT_LE(file_size("img.qcow2"), guest + (4 + 12 + 3 + 15) * 4096);
}

TEST_F(Qcow2Test, BackingImageShowsThroughAndIsCopiedOnWrite)
{
    ASSERT_EQ(sh("dd if=/dev/urandom of=base.img bs=512 count=20"), 0);
    std::vector<uint8_t> base = read_file("base.img");
    // The overlay is larger than its base: beyond the base it reads zeros.
    BlockDriverState *bs = create_and_open("over.qcow2", 32, "base.img");
    EXPECT_STREQ(bs->backing_file, "base.img");
    ASSERT_NE(bs->backing_hd, nullptr);
    EXPECT_EQ(bs->backing_hd->drv, &bdrv_raw);
    std::vector<uint8_t> back(32 * 512);
    ASSERT_EQ(bdrv_read(bs, 0, back.data(), 32), 0);
    EXPECT_EQ(memcmp(back.data(), base.data(), base.size()), 0);
    EXPECT_TRUE(std::all_of(back.begin() + base.size(), back.end(), [](uint8_t b) { return b == 0; }));

    std::vector<uint8_t> data = pattern(512, 9);
    ASSERT_EQ(bdrv_write(bs, 3, data.data(), 1), 0);
    ASSERT_EQ(bdrv_read(bs, 0, back.data(), 20), 0);
    memcpy(&base[3 * 512], data.data(), 512);
    EXPECT_EQ(memcmp(back.data(), base.data(), base.size()), 0);
    EXPECT_NE(read_file("base.img"), base);  // the base itself is untouched
    expect_consistent("over.qcow2");
}

TEST_F(Qcow2Test, TemporaryOverlayAndCommit)
{
    ASSERT_EQ(sh("dd if=/dev/urandom of=disk.img bs=1M count=10"), 0);
    std::vector<uint8_t> original = read_file("disk.img");
    setenv("TMPDIR", path(".").c_str(), 1);
    BlockDriverState *bs = bdrv_new("hda");
    drives_.push_back(bs);
    ASSERT_EQ(bdrv_open(bs, path("disk.img").c_str(), BDRV_OPEN_TEMP_OVERLAY), 0);
    unsetenv("TMPDIR");
    std::string overlay = bs->filename;
    EXPECT_EQ(overlay.rfind(path("./grf"), 0), 0u) << overlay;
    EXPECT_EQ(bs->drv, &bdrv_qcow2);
    EXPECT_EQ(bs->total_sectors, 20480);
    EXPECT_EQ(std::string(bs->backing_file), path("disk.img"));

    std::vector<uint8_t> data = pattern(3 * 512, 4);
    ASSERT_EQ(bdrv_write(bs, 100, data.data(), 3), 0);
    ASSERT_EQ(bdrv_write(bs, 20479, data.data(), 1), 0);
    EXPECT_EQ(read_file("disk.img"), original);
    ASSERT_EQ(bdrv_commit(bs), 0);
    memcpy(&original[100 * 512], data.data(), data.size());
    memcpy(&original[20479 * 512], data.data(), 512);
    EXPECT_EQ(read_file("disk.img"), original);
    std::vector<uint8_t> back(3 * 512);
    ASSERT_EQ(bdrv_read(bs, 100, back.data(), 3), 0);  // the overlay keeps its data
    EXPECT_EQ(back, data);

    bdrv_close(bs);
    FILE *f = fopen(overlay.c_str(), "rb");
    EXPECT_EQ(f, nullptr);
    if (f)
        fclose(f);
}

TEST_F(Qcow2Test, EncryptedSectorsMatchOpenssl)
{
    BlockDriverState *bs = create_and_open("enc.qcow2", 64, nullptr, BLOCK_FLAG_ENCRYPT);
    EXPECT_EQ(bdrv_is_encrypted(bs), 1);
    ASSERT_EQ(bdrv_set_key(bs, "secret"), 0);
    std::vector<uint8_t> data = pattern(2 * 512, 5);
    ASSERT_EQ(bdrv_write(bs, 11, data.data(), 2), 0);
    std::vector<uint8_t> back(2 * 512);
    ASSERT_EQ(bdrv_read(bs, 11, back.data(), 2), 0);
    EXPECT_EQ(back, data);

    // Sector 12 (the fifth of its cluster) on disk is the AES-128-CBC of the plaintext with the IV made
    // of the sector number; the data cluster follows the L2 table.
    uint64_t l2 = be("enc.qcow2", be("enc.qcow2", 40, 8), 8) & ~(1ULL << 63);
    uint64_t cluster = be("enc.qcow2", l2 + 8, 8) & ~(1ULL << 63);
    std::vector<uint8_t> file = read_file("enc.qcow2");
    write_file("plain.bin", std::vector<uint8_t>(data.begin() + 512, data.end()));
    ASSERT_EQ(sh("openssl enc -aes-128-cbc -nopad -K 73656372657400000000000000000000"
                 " -iv 0c000000000000000000000000000000 -in plain.bin -out cipher.bin"),
              0);
    std::vector<uint8_t> cipher = read_file("cipher.bin");
    ASSERT_EQ(cipher.size(), 512u);
    EXPECT_EQ(memcmp(&file[cluster + (12 % 8) * 512], cipher.data(), 512), 0);

    // Without the key the image reads its stored bytes.
    bdrv_close(bs);
    ASSERT_EQ(bdrv_open2(bs, path("enc.qcow2").c_str(), 0, &bdrv_qcow2), 0);
    ASSERT_EQ(bdrv_read(bs, 12, back.data(), 1), 0);
    EXPECT_EQ(memcmp(back.data(), cipher.data(), 512), 0);
}

TEST_F(Qcow2Test, CompressedClustersAreInflated)
{
    BlockDriverState *bs = create_and_open("c.qcow2", 64);
    std::vector<uint8_t> filler(512, 0);
    ASSERT_EQ(bdrv_write(bs, 8, filler.data(), 1), 0);  // allocates the L2 table for cluster 0
    bdrv_close(bs);
    std::vector<uint8_t> cluster(4096);
    for (size_t i = 0; i < cluster.size(); i++)
        cluster[i] = (uint8_t)(i / 64);
    std::vector<uint8_t> packed(8192);
    z_stream z = {};
    ASSERT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -12, 9, Z_DEFAULT_STRATEGY), Z_OK);
    z.next_in = cluster.data();
    z.avail_in = (uInt)cluster.size();
    z.next_out = packed.data();
    z.avail_out = (uInt)packed.size();
    ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    packed.resize(z.total_out);
    deflateEnd(&z);
    // Stored at the end of the file, 100 bytes into a sector.
    std::vector<uint8_t> file = read_file("c.qcow2");
    uint64_t data_offset = file.size() + 100;
    file.resize(data_offset);
    file.insert(file.end(), packed.begin(), packed.end());
    file.resize((file.size() + 511) & ~511u);
    write_file("c.qcow2", file);
    uint64_t l2 = be("c.qcow2", 4096, 8) & ~(1ULL << 63);
    uint64_t sectors = (data_offset + packed.size() - 1) / 512 - data_offset / 512;
    uint64_t entry = (1ULL << 62) | (sectors << (62 - 4)) | data_offset;
    put("c.qcow2", l2, entry, 8);

    ASSERT_EQ(bdrv_open2(bs, path("c.qcow2").c_str(), 0, &bdrv_qcow2), 0);
    std::vector<uint8_t> back(4096);
    ASSERT_EQ(bdrv_read(bs, 0, back.data(), 8), 0);
    EXPECT_EQ(back, cluster);

    // A stream that does not inflate to a whole cluster reads as an error.
    put("c.qcow2", data_offset, 0xffffffff, 4);
    bdrv_close(bs);
    ASSERT_EQ(bdrv_open2(bs, path("c.qcow2").c_str(), 0, &bdrv_qcow2), 0);
    EXPECT_EQ(bdrv_read(bs, 0, back.data(), 1), -BDRV_EIO);
}

TEST_F(Qcow2Test, CompressedWritesShareClustersAndReadBack)
{
    BlockDriverState *bs = create_and_open("img.qcow2", 256);
    std::vector<uint8_t> expect(256 * 512);
    for (int c = 0; c < 4; c++) {
        std::vector<uint8_t> cluster(4096);
        for (size_t i = 0; i < cluster.size(); i++)
            cluster[i] = (uint8_t)((i / 100) * (c + 1));
        ASSERT_EQ(bdrv_write_compressed(bs, c * 8, cluster.data(), 8), 0) << c;
        memcpy(&expect[c * 4096], cluster.data(), 4096);
    }
    // Data that do not shrink are stored whole.
    std::vector<uint8_t> noise = pattern(4096, 3);
    ASSERT_EQ(bdrv_write_compressed(bs, 64, noise.data(), 8), 0);
    memcpy(&expect[64 * 512], noise.data(), 4096);
    ASSERT_EQ(bdrv_write_compressed(bs, 0, nullptr, 0), 0);
    EXPECT_EQ(bdrv_write_compressed(bs, 8, noise.data(), 4), -BDRV_EINVAL);
    EXPECT_EQ(read_file("img.qcow2").size() % 512, 0u);
    uint64_t l2 = be("img.qcow2", 4096, 8) & ~(1ULL << 63);
    EXPECT_EQ(be("img.qcow2", l2, 8) >> 62, 1u);  // compressed, no copied flag
    expect_consistent("img.qcow2");

    std::vector<uint8_t> back(expect.size());
    ASSERT_EQ(bdrv_read(bs, 0, back.data(), 256), 0);
    EXPECT_TRUE(back == expect);
    bdrv_close(bs);
    EXPECT_TRUE(independent_read("img.qcow2", expect.size()) == expect);

    // A partial write over compressed data copies the rest of the cluster.
    bs = open_image(&bdrv_qcow2, "img.qcow2");
    std::vector<uint8_t> data = pattern(512, 4);
    ASSERT_EQ(bdrv_write(bs, 9, data.data(), 1), 0);
    memcpy(&expect[9 * 512], data.data(), 512);
    ASSERT_EQ(bdrv_read(bs, 0, back.data(), 256), 0);
    EXPECT_TRUE(back == expect);
    expect_consistent("img.qcow2");
}

TEST_F(Qcow2Test, CorruptHeadersAreRefused)
{
    struct Case {
        const char *what;
        uint64_t offset;
        uint64_t value;
        int width;
    } cases[] = {
        {"magic", 0, 0x514649fc, 4},
        {"version", 4, 3, 4},
        {"cluster bits 8", 20, 8, 4},
        {"cluster bits 17", 20, 17, 4},
        {"size 1", 24, 1, 8},
        {"size beyond any table", 24, 1ULL << 62, 8},
        {"crypt method", 32, 2, 4},
        {"l1 too small", 36, 4, 4},
        {"l1 huge", 36, 0x40000000, 4},
        {"l1 past the file", 40, 1ULL << 40, 8},
        {"refcount table past the file", 48, 1ULL << 40, 8},
        {"refcount table huge", 56, 0x10000000, 4},
        {"snapshot count huge", 60, 0x7fffffff, 4},
        {"snapshot table past the file", 60, 1, 4},
        {"backing name past the file", 8, 1ULL << 40, 8},
    };
    for (const Case &c : cases) {
        BlockDriverState *bs = corrupt_image(c.offset, c.value, c.width);
        if (!strcmp(c.what, "backing name past the file"))
            put("bad.qcow2", 16, 10, 4);
        if (!strcmp(c.what, "snapshot table past the file"))
            put("bad.qcow2", 64, 1ULL << 40, 8);
        EXPECT_EQ(bdrv_open2(bs, path("bad.qcow2").c_str(), 0, &bdrv_qcow2), -1) << c.what;
        EXPECT_EQ(bs->drv, nullptr) << c.what;
    }
}

TEST_F(Qcow2Test, BadTableOffsetsReadAsErrors)
{
    struct Case {
        const char *what;
        uint64_t l2_offset;
    } cases[] = {
        {"inside the header", 512},
        {"off the cluster grid", 16384 + 8},
        {"past the file", 1ULL << 40},
    };
    for (const Case &c : cases) {
        BlockDriverState *bs = corrupt_image(4096, (1ULL << 63) | c.l2_offset, 8);
        ASSERT_EQ(bdrv_open2(bs, path("bad.qcow2").c_str(), 0, &bdrv_qcow2), 0) << c.what;
        uint8_t buf[512] = {};
        EXPECT_EQ(bdrv_read(bs, 0, buf, 1), -BDRV_EIO) << c.what;
        EXPECT_EQ(bdrv_write(bs, 0, buf, 1), -BDRV_EIO) << c.what;
        EXPECT_LE(read_file("bad.qcow2").size(), 20480u) << c.what;
        bdrv_close(bs);
    }
}

TEST_F(Qcow2Test, ImagesWhoseTablesContradictEachOtherAreNotWrittenTo)
{
    // The base: one write placed the L2 table at 16384 and its data at
    // 20480, after the header, the L1 table (4096), the refcount table
    // (8192) and its block (12288).
    struct Field {
        uint64_t offset, value;
        int width;
    };
    struct Case {
        const char *what;
        std::vector<Field> fields;
        const char *problem;
    } cases[] = {
        {"data on the header", {{16384, (1ULL << 63) | 0, 8}}, "an L2 entry names one of its tables"},
        {"data on the L1 table", {{16384, (1ULL << 63) | 4096, 8}},
         "an L2 entry names one of its tables"},
        {"data on the refcount table", {{16384, (1ULL << 63) | 8192, 8}},
         "an L2 entry names one of its tables"},
        {"data on the refcount block", {{16384, (1ULL << 63) | 12288, 8}},
         "an L2 entry names one of its tables"},
        {"data on its own L2 table", {{16384, (1ULL << 63) | 16384, 8}},
         "an L2 entry names one of its tables"},
        {"L2 table on the refcount block", {{4096, (1ULL << 63) | 12288, 8}},
         "two of its tables share a cluster"},
        {"data counted free", {{12288 + 5 * 2, 0, 2}}, "a cluster in use is counted free"},
        {"L2 table counted free", {{12288 + 4 * 2, 0, 2}}, "a cluster in use is counted free"},
        {"no refcount table", {{56, 0, 4}}, "a cluster in use is counted free"},
        {"refcount block inside the header", {{8192, 512, 8}}, "a refcount block lies outside the file"},
        {"refcount block off the grid", {{8192, 12288 + 8, 8}}, "a refcount block lies outside the file"},
        {"refcount block past the file", {{8192, 1ULL << 40, 8}}, "a refcount block lies outside the file"},
        {"refcount block past a truncated file", {{8192 + 8, 24576, 8}},
         "a refcount block lies outside the file"},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(bdrv_create(&bdrv_qcow2, path("bad.qcow2").c_str(), 20480, nullptr, 0), 0);
        BlockDriverState *bs = open_image(&bdrv_qcow2, "bad.qcow2");
        std::vector<uint8_t> data = pattern(512, 1), back(512);
        ASSERT_EQ(bdrv_write(bs, 0, data.data(), 1), 0);
        bdrv_close(bs);
        ASSERT_EQ(be("bad.qcow2", 16384, 8), (1ULL << 63) | 20480);
        for (const Field &f : c.fields)
            put("bad.qcow2", f.offset, f.value, f.width);
        std::vector<uint8_t> before = read_file("bad.qcow2");

        testing::internal::CaptureStderr();
        ASSERT_EQ(bdrv_open2(bs, path("bad.qcow2").c_str(), 0, &bdrv_qcow2), 0) << c.what;
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "gorf: " + path("bad.qcow2") + " is corrupt (" + c.problem +
                      "): it is not written to\n")
            << c.what;
        EXPECT_EQ(bdrv_is_read_only(bs), 1) << c.what;
        EXPECT_EQ(bdrv_write(bs, 0, data.data(), 1), -BDRV_EACCES) << c.what;
        EXPECT_EQ(bdrv_write(bs, 8, data.data(), 1), -BDRV_EACCES) << c.what;
        bdrv_close(bs);
        EXPECT_EQ(read_file("bad.qcow2"), before) << c.what;
        bs->read_only = 0;
    }
}

// A refcount block whose read fails while the image is open: the
// allocation that needs it fails at once, without reading it for each of
// its clusters and without placing clusters beyond what it counts.
TEST_F(Qcow2Test, ARefcountBlockThatCannotBeReadStopsAllocation)
{
    ASSERT_EQ(bdrv_create(&bdrv_qcow2, path("img.qcow2").c_str(), 20480, nullptr, 0), 0);
    // The first block counts all its 2048 clusters in use; the second,
    // at 16384, is read only when the allocation reaches cluster 2048.
    for (int c = 0; c < 2048; c++)
        put("img.qcow2", 12288 + c * 2, 1, 2);
    put("img.qcow2", 8192 + 8, 16384, 8);
    write_file("tail.bin", std::vector<uint8_t>(4096));
    ASSERT_EQ(sh("cat tail.bin >> img.qcow2"), 0);
    BlockDriverState *bs = open_image(&bdrv_qcow2, "img.qcow2");
    ASSERT_EQ(bdrv_is_read_only(bs), 0);
    ASSERT_EQ(sh("truncate -s 16384 img.qcow2"), 0);

    std::vector<uint8_t> data = pattern(512, 1);
    EXPECT_EQ(bdrv_write(bs, 0, data.data(), 1), -BDRV_EIO);
    EXPECT_EQ(bdrv_write(bs, 0, data.data(), 1), -BDRV_EIO);
    EXPECT_EQ(file_size("img.qcow2"), 16384u);
    bdrv_close(bs);
}

TEST_F(Qcow2Test, SnapshotTablesThatCannotBeRightAreRefused)
{
    // Deleting such a snapshot would free clusters the live image uses.
    struct Case {
        const char *what;
        uint64_t table;
    } cases[] = {
        {"over a data cluster of zeros", 20480},
        {"over the L1 table", 4096},
        {"inside the header", 8},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(bdrv_create(&bdrv_qcow2, path("bad.qcow2").c_str(), 20480, nullptr, 0), 0);
        BlockDriverState *bs = open_image(&bdrv_qcow2, "bad.qcow2");
        std::vector<uint8_t> zeros(8 * 512);
        ASSERT_EQ(bdrv_write(bs, 0, zeros.data(), 8), 0);
        bdrv_close(bs);
        ASSERT_EQ(be("bad.qcow2", 16384, 8), (1ULL << 63) | 20480);
        put("bad.qcow2", 60, 1, 4);
        put("bad.qcow2", 64, c.table, 8);
        EXPECT_EQ(bdrv_open2(bs, path("bad.qcow2").c_str(), 0, &bdrv_qcow2), -1) << c.what;
        EXPECT_EQ(bs->drv, nullptr) << c.what;
    }
}

TEST_F(Qcow2Test, RefcountsStayWithinSixteenBits)
{
    BlockDriverState *bs = create_and_open("img.qcow2", 64);
    EXPECT_EQ(qcow2::update_cluster_refcount(bs, 0, -1), 0);
    EXPECT_EQ(qcow2::update_cluster_refcount(bs, 0, -1), -BDRV_EINVAL);
    EXPECT_EQ(qcow2::update_cluster_refcount(bs, 0, 65535), 65535);
    EXPECT_EQ(qcow2::update_cluster_refcount(bs, 0, 1), -BDRV_EINVAL);
    EXPECT_EQ(qcow2::get_refcount(bs, 0), 65535);
}

TEST_F(Qcow2Test, FreedClustersAreReused)
{
    BlockDriverState *bs = create_and_open("img.qcow2", 64);
    auto *s = static_cast<qcow2::BDRVQcowState *>(bs->opaque);
    int64_t a = qcow2::alloc_clusters(bs, 4096);
    int64_t b = qcow2::alloc_clusters(bs, 4096);
    EXPECT_EQ(b, a + 4096);
    qcow2::free_clusters(bs, a, 4096);
    EXPECT_EQ(s->free_cluster_index, a >> 12);
    EXPECT_EQ(qcow2::alloc_clusters(bs, 4096), a);
}

TEST_F(Qcow2Test, RefcountBlocksAreAddedAsTheFileGrows)
{
    // 2500 clusters of data reach past the 2048 clusters (8 MiB of file)
    // that the created refcount block counts.
    BlockDriverState *bs = create_and_open("img.qcow2", 2500 * 8);
    std::vector<uint8_t> data = pattern(512, 3);
    for (int64_t c = 0; c < 2500; c++)
        ASSERT_EQ(bdrv_write(bs, c * 8, data.data(), 1), 0) << c;
    EXPECT_NE(be("img.qcow2", 8192 + 8, 8), 0u);
    std::vector<uint8_t> back(512);
    ASSERT_EQ(bdrv_read(bs, 2499 * 8, back.data(), 1), 0);
    EXPECT_EQ(back, data);
    bdrv_close(bs);
    expect_consistent("img.qcow2");
}

TEST_F(Qcow2Test, RefcountTableGrowsWithTheFile)
{
    // 512-byte clusters: the one-cluster refcount table names 64 blocks of
    // 256 counts, so it covers the first 8 MiB of the file; 16 MiB of data
    // grow it twice.
    const uint64_t guest = 16 << 20;
    make_small_cluster_image("img.qcow2", guest);
    BlockDriverState *bs = open_image(&bdrv_qcow2, "img.qcow2");
    std::vector<uint8_t> expect = pattern(guest, 7);
    for (uint64_t at = 0; at < guest; at += 65536)
        ASSERT_EQ(bdrv_write(bs, at / 512, &expect[at], 128), 0) << at;
    EXPECT_GT(read_file("img.qcow2").size(), 16u << 20);
    EXPECT_EQ(be("img.qcow2", 56, 4), 3u);  // 1 -> 2 -> 3 clusters
    EXPECT_NE(be("img.qcow2", 48, 8), 4608u);
    bdrv_close(bs);
    expect_consistent("img.qcow2");
    EXPECT_TRUE(independent_read("img.qcow2", guest) == expect);

    // Reopened, the grown table serves reads and further allocations.
    bs = open_image(&bdrv_qcow2, "img.qcow2");
    std::vector<uint8_t> back(65536), data = pattern(65536, 8);
    ASSERT_EQ(bdrv_read(bs, (guest - 65536) / 512, back.data(), 128), 0);
    EXPECT_EQ(memcmp(back.data(), &expect[guest - 65536], 65536), 0);
    GORFSnapshotInfo sn = {};
    ASSERT_EQ(bdrv_snapshot_create(bs, &sn), 0);
    ASSERT_EQ(bdrv_write(bs, 0, data.data(), 128), 0);  // copy-on-write past the old end
    ASSERT_EQ(bdrv_read(bs, 0, back.data(), 128), 0);
    EXPECT_EQ(back, data);
    bdrv_close(bs);
    expect_consistent("img.qcow2");
}

TEST_F(Qcow2Test, SnapshotsShareClustersAndKeepCountsConsistent)
{
    BlockDriverState *bs = create_and_open("img.qcow2", 2048);
    std::vector<uint8_t> v1 = pattern(4096, 1), v2 = pattern(4096, 2), back(4096);
    ASSERT_EQ(bdrv_write(bs, 0, v1.data(), 8), 0);
    ASSERT_EQ(bdrv_write(bs, 1000, v1.data(), 8), 0);

    GORFSnapshotInfo sn = {};
    strcpy(sn.name, "first");
    sn.vm_clock_nsec = 5;
    ASSERT_EQ(bdrv_snapshot_create(bs, &sn), 0);
    EXPECT_STREQ(sn.id_str, "1");
    expect_consistent("img.qcow2");
    EXPECT_EQ(bdrv_snapshot_create(bs, &sn), -BDRV_ENOENT);  // that identifier exists

    ASSERT_EQ(bdrv_write(bs, 2, v2.data(), 1), 0);  // copy-on-write of a shared cluster
    expect_consistent("img.qcow2");
    GORFSnapshotInfo second = {};
    strcpy(second.name, "1");  // a name equal to the other's identifier
    ASSERT_EQ(bdrv_snapshot_create(bs, &second), 0);
    EXPECT_STREQ(second.id_str, "2");
    expect_consistent("img.qcow2");

    GORFSnapshotInfo *list = nullptr;
    ASSERT_EQ(bdrv_snapshot_list(bs, &list), 2);
    EXPECT_STREQ(list[0].name, "first");
    EXPECT_EQ(list[0].vm_clock_nsec, 5u);
    EXPECT_STREQ(list[1].id_str, "2");
    free(list);

    ASSERT_EQ(bdrv_snapshot_goto(bs, "first"), 0);
    ASSERT_EQ(bdrv_read(bs, 0, back.data(), 8), 0);
    EXPECT_EQ(back, v1);
    expect_consistent("img.qcow2");

    // "1" is first an identifier: the snapshot named "first" goes.
    ASSERT_EQ(bdrv_snapshot_delete(bs, "1"), 0);
    expect_consistent("img.qcow2");
    ASSERT_EQ(bdrv_snapshot_list(bs, &list), 1);
    EXPECT_STREQ(list[0].id_str, "2");
    free(list);
    EXPECT_EQ(bdrv_snapshot_delete(bs, "nosuch"), -BDRV_ENOENT);
    ASSERT_EQ(bdrv_snapshot_delete(bs, "2"), 0);
    EXPECT_EQ(be("img.qcow2", 60, 4), 0u);
    bdrv_close(bs);
    // With no snapshot left every cluster is exclusive again and flagged so.
    expect_consistent("img.qcow2");
    EXPECT_TRUE(qcow2_check(path("img.qcow2")).empty());
    ASSERT_EQ(bdrv_open2(bs, path("img.qcow2").c_str(), 0, &bdrv_qcow2), 0);
    ASSERT_EQ(bdrv_snapshot_list(bs, &list), 0);
    free(list);
    ASSERT_EQ(bdrv_read(bs, 1000, back.data(), 8), 0);
    EXPECT_EQ(back, v1);
}

TEST_F(Qcow2Test, GoingToASnapshotWithAShorterL1TableEmptiesTheRestOfTheLiveOne)
{
    BlockDriverState *bs = create_and_open("img.qcow2", 2048);
    std::vector<uint8_t> v1 = pattern(512, 1), back(512);
    ASSERT_EQ(bdrv_write(bs, 0, v1.data(), 1), 0);
    GORFSnapshotInfo sn = {};
    strcpy(sn.name, "short");
    ASSERT_EQ(bdrv_snapshot_create(bs, &sn), 0);
    // The live table grows past the snapshot's (as for saved machine state)
    // and maps a cluster there.
    ASSERT_EQ(qcow2::grow_l1_table(bs, 3), 0);
    uint64_t cluster = 0;
    ASSERT_EQ(qcow2::get_cluster_offset(bs, 2ULL << 21, 1, 0, 0, 8, &cluster), 0);
    ASSERT_NE(cluster, 0u);
    expect_consistent("img.qcow2");
    uint64_t l1 = be("img.qcow2", 40, 8);
    ASSERT_EQ(be("img.qcow2", 36, 4), 3u);
    ASSERT_NE(be("img.qcow2", l1 + 16, 8), 0u);

    ASSERT_EQ(bdrv_snapshot_goto(bs, "short"), 0);
    EXPECT_EQ(be("img.qcow2", 36, 4), 3u);
    EXPECT_EQ(be("img.qcow2", 40, 8), l1);
    EXPECT_EQ(be("img.qcow2", l1 + 16, 8), 0u);
    expect_consistent("img.qcow2");
    ASSERT_EQ(bdrv_read(bs, 0, back.data(), 1), 0);
    EXPECT_EQ(back, v1);
}

TEST_F(Qcow2Test, SnapshotExtraDataIsSkippedAndDropped)
{
    BlockDriverState *bs = create_and_open("img.qcow2", 64);
    GORFSnapshotInfo sn = {};
    strcpy(sn.name, "tag");
    ASSERT_EQ(bdrv_snapshot_create(bs, &sn), 0);
    bdrv_close(bs);
    // Move the entry's strings 16 bytes on and declare 16 bytes of extra data.
    uint64_t table = be("img.qcow2", 64, 8);
    std::vector<uint8_t> file = read_file("img.qcow2");
    std::vector<uint8_t> strings(file.begin() + table + 40, file.begin() + table + 44);
    put("img.qcow2", table + 36, 16, 4);
    for (size_t i = 0; i < strings.size(); i++)
        put("img.qcow2", table + 56 + i, strings[i], 1);
    ASSERT_EQ(bdrv_open2(bs, path("img.qcow2").c_str(), 0, &bdrv_qcow2), 0);
    GORFSnapshotInfo *list = nullptr;
    ASSERT_EQ(bdrv_snapshot_list(bs, &list), 1);
    EXPECT_STREQ(list[0].id_str, "1");
    EXPECT_STREQ(list[0].name, "tag");
    free(list);
}

TEST_F(Qcow2Test, FailedWritesLeaveTheImageReadable)
{
    BlockDriverState *bs = create_and_open("img.qcow2", 4096);
    std::vector<uint8_t> data = pattern(8 * 512, 1), back(8 * 512);
    ASSERT_EQ(bdrv_write(bs, 0, data.data(), 8), 0);
    // The host refuses every write from here on: new clusters, tables and
    // counts cannot be written.
    ASSERT_EQ(sh("chattr +i img.qcow2"), 0);
    std::vector<uint8_t> other = pattern(16 * 512, 2);
    EXPECT_EQ(bdrv_write(bs, 2000, other.data(), 16), -BDRV_EIO);
    EXPECT_EQ(bdrv_write(bs, 4, other.data(), 1), -BDRV_EIO);
    ASSERT_EQ(sh("chattr -i img.qcow2"), 0);
    bdrv_close(bs);
    expect_consistent("img.qcow2");
    ASSERT_EQ(bdrv_open2(bs, path("img.qcow2").c_str(), 0, &bdrv_qcow2), 0);
    ASSERT_EQ(bdrv_read(bs, 0, back.data(), 8), 0);
    EXPECT_EQ(back, data);
}

// While it lives, files of this process cannot grow beyond limit bytes.
class FileSizeLimit {
public:
    explicit FileSizeLimit(uint64_t limit)
    {
        old_handler_ = signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &old_);
        struct rlimit lim = old_;
        lim.rlim_cur = limit;
        setrlimit(RLIMIT_FSIZE, &lim);
    }
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &old_);
        signal(SIGXFSZ, old_handler_);
    }

private:
    struct rlimit old_;
    sighandler_t old_handler_;
};

TEST_F(Qcow2Test, AClusterWhoseCountCannotBeWrittenIsNotUsed)
{
    // Single clusters fill the file up to the 2048 clusters that the first
    // refcount block counts. The next cluster needs a new block, which the
    // host then refuses to write.
    BlockDriverState *bs = create_and_open("img.qcow2", 40960);
    std::vector<uint8_t> data = pattern(4096, 1), other = pattern(4096, 2), back(4096);
    int64_t c = 0;
    while (file_size("img.qcow2") < 2048 * 4096)
        ASSERT_EQ(bdrv_write(bs, 8 * c++, data.data(), 8), 0);
    ASSERT_EQ(file_size("img.qcow2"), 2048u * 4096);
    {
        FileSizeLimit limit(2048 * 4096);
        EXPECT_EQ(bdrv_write(bs, 8 * c, other.data(), 8), -BDRV_EIO);
    }
    ASSERT_EQ(bdrv_read(bs, 8 * c, back.data(), 8), 0);
    EXPECT_EQ(back, std::vector<uint8_t>(4096));
    expect_consistent("img.qcow2");
    ASSERT_EQ(bdrv_write(bs, 8 * c, other.data(), 8), 0);
    ASSERT_EQ(bdrv_read(bs, 8 * c, back.data(), 8), 0);
    EXPECT_EQ(back, other);
    ASSERT_EQ(bdrv_read(bs, 8 * (c - 1), back.data(), 8), 0);
    EXPECT_EQ(back, data);
    bdrv_close(bs);
    expect_consistent("img.qcow2");
}

TEST_F(Qcow2Test, UnallocatedReadCompletesInsideTheSubmission)
{
    BlockDriverState *bs = create_and_open("img.qcow2", 64);
    uint8_t buf[512];
    memset(buf, 0xff, sizeof(buf));
    int done = 0;
    ASSERT_NE(bdrv_aio_read(bs, 0, buf, 1, [](void *o, int ret) { *static_cast<int *>(o) = ret == 0 ? 1 : -1; }, &done), nullptr);
    EXPECT_EQ(done, 1);
    EXPECT_EQ(buf[0], 0);
}

}  // namespace
