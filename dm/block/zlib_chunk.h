// Compressed blocks of the foreign image formats (cloop blocks, DMG chunks):
// one zlib stream per drive, reset for each block, which must inflate to
// exactly the size the format's index gives it.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <zlib.h>

struct zlib_chunk {
    z_stream zstream;
    bool ready;
};

// Starts the stream; false when zlib cannot.
bool zlib_chunk_init(zlib_chunk *z);
void zlib_chunk_end(zlib_chunk *z);

// Inflates `in` into exactly `out_size` bytes at `out`: false unless the
// stream ends there.
bool zlib_chunk_inflate(zlib_chunk *z, const uint8_t *in, size_t in_size, uint8_t *out,
                        size_t out_size);
