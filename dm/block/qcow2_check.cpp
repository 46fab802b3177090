/*
 * Loads a whole qcow2 image into memory, recounts the references its tables make to each cluster
 * and compares them with the refcounts stored in the image. It walks the header, the refcount
 * structures, the snapshot table and then every L1 table, adding to one map of references as it
 * goes. Copied flags met under the live L1 table are collected on the way and checked last against
 * the stored refcounts. The result is a list of messages, empty when nothing disagrees.
 */
#include "dm/block/qcow2_check.h"

#include <stdint.h>
#include <stdio.h>

#include <map>

namespace {

struct Image {
    std::vector<uint8_t> bytes;
    // Reads a big-endian number of width bytes. Bytes past the end of the file read as zero, so a
    // table that is cut off looks unallocated there.
    uint64_t be(uint64_t offset, int width) const
    {
        uint64_t v = 0;
        for (int i = 0; i < width; i++)
            v = v << 8 | (offset + i < bytes.size() ? bytes[offset + i] : 0);
        return v;
    }
};

constexpr uint64_t COPIED = 1ULL << 63, COMPRESSED = 1ULL << 62;

}  // namespace

std::vector<std::string> qcow2_check(const std::string &path)
{
    std::vector<std::string> errors;
    Image img;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return {"cannot open " + path};
    int c;
    while ((c = fgetc(f)) != EOF)
        img.bytes.push_back((uint8_t)c);
    fclose(f);

    // Expected to be within the driver's range of 9 to 16, as every size and shift below derives
    // from it.
    int cluster_bits = (int)img.be(20, 4);
    uint64_t cs = 1ULL << cluster_bits;
    int l2_size = (int)(cs / 8);
    int csize_shift = 62 - (cluster_bits - 8);
    uint64_t csize_mask = (1ULL << (cluster_bits - 8)) - 1;
    uint64_t offset_mask = (1ULL << csize_shift) - 1;
    std::map<uint64_t, int> refs;  // cluster index -> references
    // Adds one reference to each cluster the byte range touches: with 4 KiB clusters, 200 bytes
    // from 4000 count for clusters 0 and 1. An empty range counts nothing.
    auto count = [&](uint64_t offset, uint64_t length) {
        for (uint64_t i = offset >> cluster_bits; length && i <= (offset + length - 1) >> cluster_bits; i++)
            refs[i]++;
    };
    uint64_t header_end = 72;
    if (img.be(8, 8))
        header_end = img.be(8, 8) + img.be(16, 4);
    count(0, header_end);
    uint64_t rt_offset = img.be(48, 8);
    uint64_t rt_entries = img.be(56, 4) * cs / 8;
    count(rt_offset, rt_entries * 8);
    for (uint64_t i = 0; i < rt_entries; i++)
        if (uint64_t block = img.be(rt_offset + i * 8, 8))
            count(block, cs);
    // The stored count. A block holds half as many 16-bit counts as a cluster has bytes, so with 4
    // KiB clusters cluster 5000 is entry 904 of block 2.
    auto refcount = [&](uint64_t cluster) -> uint64_t {
        uint64_t block_index = cluster >> (cluster_bits - 1);
        if (block_index >= rt_entries)
            return 0;
        uint64_t block = img.be(rt_offset + block_index * 8, 8);
        if (!block)
            return 0;
        return img.be(block + (cluster & ((1ULL << (cluster_bits - 1)) - 1)) * 2, 2);
    };

    // The L1 tables: the live one, then each snapshot's.
    struct L1 {
        uint64_t offset, size;
        bool live;
    };
    std::vector<L1> tables = {{img.be(40, 8), img.be(36, 4), true}};
    uint64_t nb_snapshots = img.be(60, 4), sn_offset = img.be(64, 8), pos = sn_offset;
    for (uint64_t i = 0; i < nb_snapshots; i++) {
        pos = (pos + 7) & ~7ULL;
        tables.push_back({img.be(pos, 8), img.be(pos + 8, 4), false});
        // Entries vary in length and start on 8-byte boundaries: 40 bytes plus a 1-byte id and a
        // 4-byte name end at 45, and the next begins at 48.
        pos += 40 + img.be(pos + 36, 4) + img.be(pos + 12, 2) + img.be(pos + 14, 2);
    }
    count(sn_offset, pos - sn_offset);

    // Data are counted once for every L1 table that reaches them, as a
    // snapshot takes a reference on each cluster of the live image.
    std::vector<std::pair<uint64_t, bool>> flagged;  // live (offset, copied flag)
    for (const L1 &t : tables) {
        count(t.offset, t.size * 8);
        for (uint64_t i = 0; i < t.size; i++) {
            uint64_t l1e = img.be(t.offset + i * 8, 8);
            if (!l1e)
                continue;
            uint64_t l2 = l1e & ~COPIED;
            if (t.live)
                flagged.push_back({l2, (l1e & COPIED) != 0});
            count(l2, cs);
            for (int j = 0; j < l2_size; j++) {
                uint64_t e = img.be(l2 + j * 8, 8);
                if (!e)
                    continue;
                if (e & COMPRESSED) {
                    uint64_t off = e & offset_mask;
                    uint64_t sectors = ((e >> csize_shift) & csize_mask) + 1;
                    // The data may start inside a sector, so the range begins at that sector.
                    // Offset 8000 with 2 sectors covers 7680 to 8703, which touches clusters 1 and
                    // 2.
                    count(off & ~511ULL, sectors * 512);
                    if (e & COPIED)
                        errors.push_back("compressed entry with copied flag");
                } else {
                    count(e & ~COPIED, cs);
                    if (t.live)
                        flagged.push_back({e & ~COPIED, (e & COPIED) != 0});
                }
            }
        }
    }
    uint64_t clusters = (img.bytes.size() + cs - 1) / cs;
    // Goes 16 clusters past the end of the file to catch counts or references that lie just beyond
    // it.
    for (uint64_t i = 0; i < clusters + 16; i++) {
        uint64_t want = refs.count(i) ? refs[i] : 0;
        uint64_t have = refcount(i);
        if (want != have)
            errors.push_back("cluster " + std::to_string(i) + ": refcount " + std::to_string(have) +
                             ", references " + std::to_string(want));
    }
    for (auto [offset, copied] : flagged) {
        // The flag must be set exactly when the stored refcount is 1, that is, when the cluster
        // can be written in place.
        bool want = refcount(offset >> cluster_bits) == 1;
        if (want != copied)
            errors.push_back("copied flag of " + std::to_string(offset) + " is " +
                             (copied ? "set" : "clear"));
    }
    return errors;
}
