// The raster operations of the BitBLT engine: one straight-line function per
// operation, transfer kind and pixel width, gathered in tables indexed by
// the operation's index and the pixel width. Every member confines its
// accesses to the area its pointers lie in.
#pragma once

#include "dm/hw/display/cirrus_state.h"

#include <stdint.h>

#include <array>

#define CIRRUS_ROP_NOP_INDEX 2
#define CIRRUS_ROP_SRC_INDEX 5

// The GR32 code of every operation index, and the index of every code:
// codes with no operation select the no-op.
extern const std::array<uint8_t, 16> cirrus_rop_codes;
extern const std::array<uint8_t, 256> rop_to_index;

template <typename F, int widths>
using cirrus_rop_table = std::array<std::array<F *, widths>, 16>;

extern const cirrus_rop_table<cirrus_bitblt_rop_t, 1> cirrus_fwd_rop;
extern const cirrus_rop_table<cirrus_bitblt_rop_t, 1> cirrus_bkwd_rop;
extern const cirrus_rop_table<cirrus_bitblt_rop_t, 2> cirrus_fwd_transp_rop;
extern const cirrus_rop_table<cirrus_bitblt_rop_t, 2> cirrus_bkwd_transp_rop;
extern const cirrus_rop_table<cirrus_bitblt_rop_t, 4> cirrus_patternfill;
extern const cirrus_rop_table<cirrus_bitblt_rop_t, 4> cirrus_colorexpand_transp;
extern const cirrus_rop_table<cirrus_bitblt_rop_t, 4> cirrus_colorexpand;
extern const cirrus_rop_table<cirrus_bitblt_rop_t, 4> cirrus_colorexpand_pattern_transp;
extern const cirrus_rop_table<cirrus_bitblt_rop_t, 4> cirrus_colorexpand_pattern;
extern const cirrus_rop_table<cirrus_fill_t, 4> cirrus_fill;
