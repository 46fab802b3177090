// What the adapters share about Ethernet frames: padding a short frame to
// the minimum length, the multicast filters' hashes, the frame check
// sequence and the Internet checksum.
#pragma once

#include <stdint.h>

#define ETH_MIN_FRAME 60
// The largest frame an adapter sends or takes: a tagged one, without CRC.
#define ETH_MAX_FRAME 1518

// A frame shorter than the minimum is copied into `padded` and filled up
// with zeros; `size` is then the minimum. Returns the frame to store.
const uint8_t *eth_pad_frame(const uint8_t *buf, int *size, uint8_t (&padded)[ETH_MIN_FRAME]);

// Which of the 64 bits of an adapter's multicast registers a destination
// address selects.
int compute_mcast_idx(const uint8_t *ep);
// The same hash as the little-endian CRC's top six bits, as the adapters
// that shift their CRC right use it.
int compute_mcast_idx_le(const uint8_t *ep);

// The frame check sequence of `size` bytes, least significant byte first.
void eth_store_fcs(uint8_t *out, const uint8_t *buf, int size);

// The ones'-complement sum of big-endian 16-bit words (an odd last byte as
// the high byte), and its folded, inverted form.
uint32_t eth_checksum_add(uint32_t sum, const uint8_t *data, int length);
uint16_t eth_checksum_fold(uint32_t sum);
