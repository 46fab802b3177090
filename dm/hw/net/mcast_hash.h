// The multicast filter's hash: which of the 64 bits of an adapter's
// multicast registers a destination address selects.
#pragma once

#include <stdint.h>

int compute_mcast_idx(const uint8_t *ep);
