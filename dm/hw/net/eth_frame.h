// What the adapters share about the Ethernet frames they receive: padding a
// short frame to the minimum length, and the multicast filter's hash.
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
