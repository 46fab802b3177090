// Virtual PC dynamic disks built from the format's layout, for the tests and
// the benchmark: the headers and block table, the stored blocks to follow.
#pragma once

#include <stdint.h>

#include <vector>

// The first sectors of a dynamic disk of stored.size() blocks of
// `block_size` bytes (a multiple of 512): the image header, the dynamic
// header and the block table. Stored blocks follow them in order, each a
// one-sector bitmap and then its data; the others are unallocated.
std::vector<uint8_t> vpc_dynamic_head(const std::vector<bool> &stored, uint32_t block_size);
