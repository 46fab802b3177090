#include "dm/hw/net/mcast_hash.h"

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
