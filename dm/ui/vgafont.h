// The 8x16 font the text consoles draw with.
#pragma once

#include <stdint.h>

extern const uint8_t vgafont16[256 * 16];
