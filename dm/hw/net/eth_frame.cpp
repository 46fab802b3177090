/*
 * Works on raw Ethernet bytes for the adapters and keeps no state between calls. It pads short
 * frames, hashes a destination address to a filter index from 0 to 63, writes a frame's CRC and
 * computes the Internet checksum. The checksum takes two steps: eth_checksum_add accumulates over
 * one or more pieces, then eth_checksum_fold finishes.
 */
#include "dm/hw/net/eth_frame.h"

#include <string.h>
#include <zlib.h>

// The top six bits of the address's CRC, taken least significant bit first.
int compute_mcast_idx(const uint8_t *ep)
{
    uint32_t crc = 0xFFFFFFFF;
    for (int i = 0; i < 6; i++) {
        uint8_t b = ep[i];
        for (int j = 0; j < 8; j++) {
            uint32_t carry = (crc >> 31) ^ (b & 1u);
            b >>= 1;
            crc <<= 1;
            // The constant is the CRC-32 polynomial 0x04C11DB7 without its lowest bit, which
            // `carry` puts back.
            if (carry)
                crc = (crc ^ 0x04C11DB6) | carry;
        }
    }
    return int(crc >> 26);
}

const uint8_t *eth_pad_frame(const uint8_t *buf, int *size, uint8_t (&padded)[ETH_MIN_FRAME])
{
    if (*size >= ETH_MIN_FRAME)
        return buf;
    memcpy(padded, buf, size_t(*size));
    memset(padded + *size, 0, size_t(ETH_MIN_FRAME - *size));
    *size = ETH_MIN_FRAME;
    return padded;
}

int compute_mcast_idx_le(const uint8_t *ep)
{
    uint32_t crc = 0xFFFFFFFF;
    for (int i = 0; i < 6; i++) {
        uint8_t b = ep[i];
        for (int j = 0; j < 8; j++, b >>= 1)
            crc = ((crc ^ b) & 1) ? (crc >> 1) ^ 0xEDB88320 : crc >> 1;
    }
    return int(crc >> 26);
}

void eth_store_fcs(uint8_t *out, const uint8_t *buf, int size)
{
    uint32_t crc = uint32_t(crc32(0, buf, uInt(size)));
    for (int i = 0; i < 4; ++i)
        out[i] = uint8_t(crc >> (8 * i));
}

uint32_t eth_checksum_add(uint32_t sum, const uint8_t *data, int length)
{
    // Pieces chained through `sum` need even lengths except the last, since an odd byte is taken
    // as a high byte.
    for (int i = 0; i + 1 < length; i += 2)
        sum += uint32_t(data[i] << 8 | data[i + 1]);
    if (length & 1)
        sum += uint32_t(data[length - 1]) << 8;
    return sum;
}

uint16_t eth_checksum_fold(uint32_t sum)
{
    // One fold may carry again: 0x1FFFF becomes 0x10000, then 1.
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return uint16_t(~sum);
}
