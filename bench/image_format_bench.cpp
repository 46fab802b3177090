// The image formats beside raw: sequential 64 KB reads through the block
// layer of a VMDK image (made by its driver's own create and writes) and of
// a Virtual PC dynamic disk (built from the format's layout), each against a
// raw file of the same data in the same run; and the open of a virtual FAT
// disk over a host tree of 10 000 small files.
//
// Both formats read synchronously (their asynchronous requests run the same
// read), so every side is read with bdrv_read, one request at a time: the
// ratio is the format's own cost.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_clock.h"
#include "dm/block/block.h"
#include "dm/block/foreign_formats.h"
#include "dm/block/test_monitor.h"
#include "dm/block/vpc_test_image.h"

namespace {

namespace fs = std::filesystem;

constexpr int64_t image_bytes = 256ll << 20;
constexpr uint32_t block_bytes = 2u << 20;  // a Virtual PC block; the images are made block by block
constexpr int request_sectors = 128;         // 64 KB
constexpr int read_passes = 9;
constexpr int open_passes = 3;

// Block b of the disk, the same pseudo-random bytes in every image.
void fill_block(uint32_t b, std::vector<uint8_t> &data)
{
    uint32_t x = b * 2654435761u + 1;
    for (size_t i = 0; i < data.size(); i += 4) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        memcpy(&data[i], &x, 4);
    }
}

// The same disk, every block stored, as a raw file, as a VMDK image written
// through its driver and as a Virtual PC dynamic disk.
bool make_images(const std::string &raw, const std::string &vmdk, const std::string &vpc)
{
    const uint32_t blocks = uint32_t(image_bytes / block_bytes);
    const std::vector<uint8_t> head = vpc_dynamic_head(std::vector<bool>(blocks, true), block_bytes);
    const std::vector<uint8_t> bitmap(512, 0xFF);
    std::vector<uint8_t> data(block_bytes);
    FILE *r = fopen(raw.c_str(), "wb"), *v = fopen(vpc.c_str(), "wb");
    BlockDriverState *bs = bdrv_new("");
    bool ok = r && v && fwrite(head.data(), head.size(), 1, v) == 1 &&
              bdrv_create(&bdrv_vmdk, vmdk.c_str(), image_bytes / 512, nullptr, 0) == 0 &&
              bdrv_open2(bs, vmdk.c_str(), BDRV_OPEN_READ_WRITE, &bdrv_vmdk) == 0;
    for (uint32_t b = 0; ok && b < blocks; b++) {
        fill_block(b, data);
        ok = fwrite(data.data(), data.size(), 1, r) == 1 && fwrite(bitmap.data(), 512, 1, v) == 1 &&
             fwrite(data.data(), data.size(), 1, v) == 1 &&
             bdrv_write(bs, int64_t(b) * (block_bytes / 512), data.data(), block_bytes / 512) == 0;
    }
    ok = bdrv_flush(bs) == 0 && ok;
    bdrv_delete(bs);
    ok = (!r || fclose(r) == 0) && ok;
    ok = (!v || fclose(v) == 0) && ok;
    return ok;
}

BlockDriverState *open_read_only(const std::string &file, BlockDriver *drv)
{
    BlockDriverState *bs = bdrv_new("");
    if (bdrv_open2(bs, file.c_str(), 0, drv) == 0 && bs->total_sectors * 512 == image_bytes)
        return bs;
    fprintf(stderr, "image_format_bench: cannot open %s\n", file.c_str());
    bdrv_delete(bs);
    return nullptr;
}

// One pass of sequential 64 KB reads over the disk: MB/s, 0 when a read fails.
double read_pass(BlockDriverState *bs)
{
    static std::vector<uint8_t> buf(request_sectors * 512);
    const double start = now();
    for (int64_t s = 0; s < bs->total_sectors; s += request_sectors)
        if (bdrv_read(bs, s, buf.data(), request_sectors) != 0)
            return 0;
    return image_bytes / (now() - start) / 1e6;
}

// The untimed pass that warms the page cache for every side alike, and
// checks that each image reads as the raw file does.
bool reads_alike(BlockDriverState *raw, BlockDriverState *image)
{
    std::vector<uint8_t> a(request_sectors * 512), b(a.size());
    for (int64_t s = 0; s < raw->total_sectors; s += request_sectors)
        if (bdrv_read(raw, s, a.data(), request_sectors) != 0 ||
            bdrv_read(image, s, b.data(), request_sectors) != 0 || a != b)
            return false;
    return true;
}

struct side {
    const char *name;
    BlockDriverState *bs;
    std::vector<double> mbps;
};

int measure_reads(const std::string &dir)
{
    const std::string raw = dir + "/disk.img", vmdk = dir + "/disk.vmdk", vpc = dir + "/disk.vhd";
    if (!make_images(raw, vmdk, vpc)) {
        fprintf(stderr, "image_format_bench: cannot make the images in %s\n", dir.c_str());
        return 1;
    }
    side sides[] = {{"raw", open_read_only(raw, &bdrv_raw), {}},
                    {"vmdk", open_read_only(vmdk, &bdrv_vmdk), {}},
                    {"vpc", open_read_only(vpc, &bdrv_vpc), {}}};
    int rc = 0;
    for (side &s : sides)
        if (!s.bs)
            rc = 1;
    for (side &s : sides)
        if (!rc && s.bs != sides[0].bs && !reads_alike(sides[0].bs, s.bs)) {
            fprintf(stderr, "image_format_bench: %s does not read as the raw file\n", s.name);
            rc = 1;
        }
    // A pass takes some tens of milliseconds: the sides take turns, and each
    // figure is the median of its passes.
    for (int pass = 0; !rc && pass < read_passes; pass++)
        for (side &s : sides)
            s.mbps.push_back(read_pass(s.bs));
    for (side &s : sides)
        if (s.bs)
            bdrv_delete(s.bs);
    if (rc)
        return rc;
    const double raw_mbps = median(sides[0].mbps);
    printf("image_raw_read_MBps: %.0f MB/s\n", raw_mbps);
    for (side &s : sides)
        if (s.bs != sides[0].bs) {
            const double mbps = median(s.mbps);
            printf("%s_read_MBps: %.0f MB/s\n", s.name, mbps);
            printf("%s_read_ratio: %.2f x\n", s.name, raw_mbps > 0 ? mbps / raw_mbps : 0);
        }
    return 0;
}

// A user's folder: a few subdirectories of small files, some names short,
// many long ones sharing their first letters as numbered files do.
bool make_tree(const fs::path &root)
{
    struct folder {
        const char *path;
        const char *name;  // printf format of the file number
    } folders[] = {
        {"Documents", "Quarterly report %04d.txt"},
        {"Pictures/Camera", "IMG_%04d.JPG"},
        {"Pictures/Screenshots", "Screenshot 2026-12-27 at %04d.png"},
        {"Music", "%04d - Track.ogg"},
        {"src/lib", "module_%d.c"},
    };
    constexpr int per_folder = 2000;
    std::error_code ec;
    std::vector<char> content(4096, 'x');
    for (const folder &f : folders) {
        fs::create_directories(root / f.path, ec);
        for (int i = 0; i < per_folder && !ec; i++) {
            char name[128];
            snprintf(name, sizeof name, f.name, i);
            FILE *file = fopen((root / f.path / name).c_str(), "wb");
            const size_t size = 1 + size_t(i) * 37 % content.size();
            if (!file || fwrite(content.data(), size, 1, file) != 1 || fclose(file) != 0)
                return false;
        }
    }
    return !ec;
}

int measure_vvfat_open(const std::string &dir)
{
    const fs::path root = fs::path(dir) / "tree";
    if (!make_tree(root)) {
        fprintf(stderr, "image_format_bench: cannot make the tree in %s\n", root.c_str());
        return 1;
    }
    std::vector<double> seconds;
    for (int pass = 0; pass < open_passes; pass++) {
        BlockDriverState *bs = bdrv_new("");
        const double start = now();
        const int rc = bdrv_open2(bs, ("fat:" + root.string()).c_str(), 0, nullptr);
        seconds.push_back(now() - start);
        bdrv_delete(bs);
        if (rc != 0) {
            fprintf(stderr, "image_format_bench: cannot open fat:%s\n", root.c_str());
            return 1;
        }
    }
    printf("vvfat_open_seconds: %.3f s\n", median(seconds));
    return 0;
}

}  // namespace

int main()
{
    const char *tmp = getenv("TMPDIR");
    std::string dir = std::string(tmp && tmp[0] ? tmp : "/tmp") + "/image_format_bench.XXXXXX";
    if (!mkdtemp(dir.data())) {
        perror("mkdtemp");
        return 1;
    }
    test_event_loop_init();
    bdrv_init();
    int rc = measure_reads(dir);
    std::error_code ec;
    for (const char *image : {"disk.img", "disk.vmdk", "disk.vhd"})
        fs::remove(fs::path(dir) / image, ec);
    if (rc == 0)
        rc = measure_vvfat_open(dir);
    fs::remove_all(dir, ec);
    return rc;
}
