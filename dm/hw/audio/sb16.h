// The ISA Sound Blaster 16 (see sb16.cpp).
#pragma once

#include "dm/hw/pc/irq.h"

struct AudioState;

// 0, or -1 without an audio state.
int SB16_init(AudioState *audio, gorf_irq *pic);
