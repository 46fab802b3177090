/*
 * Decompresses independent zlib blocks through one reused stream: init allocates it once, each
 * inflate call resets it first, and end releases it.
 */
#include "dm/block/zlib_chunk.h"

#include <string.h>

bool zlib_chunk_init(zlib_chunk *z)
{
    memset(&z->zstream, 0, sizeof z->zstream);
    z->ready = inflateInit(&z->zstream) == Z_OK;
    return z->ready;
}

void zlib_chunk_end(zlib_chunk *z)
{
    if (z->ready)
        inflateEnd(&z->zstream);
    z->ready = false;
}

bool zlib_chunk_inflate(zlib_chunk *z, const uint8_t *in, size_t in_size, uint8_t *out,
                        size_t out_size)
{
    if (!z->ready || inflateReset(&z->zstream) != Z_OK)
        return false;
    z->zstream.next_in = const_cast<uint8_t *>(in);
    z->zstream.avail_in = uInt(in_size);
    z->zstream.next_out = out;
    z->zstream.avail_out = uInt(out_size);
    // Z_FINISH expects the whole block in one call; a stream that ends early is caught by
    // total_out.
    return inflate(&z->zstream, Z_FINISH) == Z_STREAM_END && z->zstream.total_out == out_size;
}
