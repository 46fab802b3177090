/*
 * Builds the head of a dynamic disk in one zeroed buffer: two helpers put big-endian numbers and
 * magics at fixed offsets, and a loop then gives every block its table entry.
 */
#include "dm/block/vpc_test_image.h"

#include <stddef.h>

namespace {

void be32(std::vector<uint8_t> &file, size_t at, uint32_t value)
{
    for (int i = 0; i < 4; i++)
        file[at + i] = uint8_t(value >> (24 - 8 * i));
}

void text(std::vector<uint8_t> &file, size_t at, const char (&magic)[9])
{
    for (int i = 0; i < 8; i++)
        file[at + i] = uint8_t(magic[i]);
}

}  // namespace

std::vector<uint8_t> vpc_dynamic_head(const std::vector<bool> &stored, uint32_t block_size)
{
    constexpr uint32_t dynamic_header = 512, table = 1024;
    const uint32_t entries = uint32_t(stored.size());
    std::vector<uint8_t> head(table + (entries * 4 + 511) / 512 * 512);
    text(head, 0, "conectix");
    be32(head, 20, dynamic_header);
    text(head, dynamic_header, "cxsparse");
    be32(head, dynamic_header + 20, table);
    be32(head, dynamic_header + 28, entries);
    be32(head, dynamic_header + 32, block_size);
    // The first stored block follows the head. With 4096-byte blocks, each stored one moves the
    // next by 9 sectors: 1 of bitmap and 8 of data.
    uint32_t sector = uint32_t(head.size() / 512);
    for (uint32_t b = 0; b < entries; b++) {
        be32(head, table + 4 * b, stored[b] ? sector : 0xFFFFFFFF);
        if (stored[b])
            sector += 1 + block_size / 512;
    }
    return head;
}
