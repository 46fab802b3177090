#include "dm/hw/net/eth_frame.h"

#include <string.h>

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
