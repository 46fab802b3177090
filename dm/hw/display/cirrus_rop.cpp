// The raster-operation families of the BitBLT engine, generated from one
// template per transfer kind: each member is instantiated for one operation
// and one pixel width, so the pixel loops carry no operation dispatch.
// A member works only on pointers into video memory or the BitBLT source
// buffer and masks every offset with its area's mask, so a rectangle that
// passes the end of its area wraps to its start and nothing outside is
// touched. Lines that need no wrap run on plain pointers.
#include "dm/hw/display/cirrus_rop.h"

#include <string.h>

#include <utility>

const std::array<uint8_t, 16> cirrus_rop_codes = {0x00, 0x05, 0x06, 0x09, 0x0b, 0x0d, 0x0e, 0x50,
                                                  0x59, 0x6d, 0x90, 0x95, 0xad, 0xd0, 0xd6, 0xda};

const std::array<uint8_t, 256> rop_to_index = [] {
    std::array<uint8_t, 256> t{};
    t.fill(CIRRUS_ROP_NOP_INDEX);
    for (size_t i = 0; i < cirrus_rop_codes.size(); i++)
        t[cirrus_rop_codes[i]] = uint8_t(i);
    return t;
}();

namespace {

// The result of operation I for destination d and source s, bit by bit.
template <int I, typename T>
constexpr T rop_apply(T d, T s)
{
    switch (I) {
    case 0: return T(0);
    case 1: return T(s & d);
    case 3: return T(s & ~d);
    case 4: return T(~d);
    case 5: return s;
    case 6: return T(~T(0));
    case 7: return T(~s & d);
    case 8: return T(s ^ d);
    case 9: return T(s | d);
    case 10: return T(~s | ~d);
    case 11: return T(~(s ^ d));
    case 12: return T(s | ~d);
    case 13: return T(~s);
    case 14: return T(~s | d);
    case 15: return T(~s & ~d);
    default: return d;
    }
}

// An area a member may touch, and an offset into it.
struct area {
    uint8_t *base;
    uint32_t mask;
    uint32_t off;

    uint8_t &at(uint32_t o) const { return base[o & mask]; }
    // The line of n bytes from o as a plain pointer, or null when it wraps.
    uint8_t *run(uint32_t o, int n) const
    {
        uint32_t m = o & mask;
        return uint64_t(m) + uint32_t(n) <= uint64_t(mask) + 1 ? base + m : nullptr;
    }
    // The n bytes ending at o, descending, as a pointer to o.
    uint8_t *run_down(uint32_t o, int n) const
    {
        uint32_t m = o & mask;
        return n > 0 && m >= uint32_t(n - 1) ? base + m : nullptr;
    }
};

bool locate(CirrusVGAState *s, const uint8_t *p, area *a)
{
    uintptr_t v = uintptr_t(p);
    uintptr_t vram = uintptr_t(s->vram_ptr), buf = uintptr_t(s->cirrus_bltbuf);
    if (v >= vram && v - vram < s->vram_size) {
        *a = {s->vram_ptr, s->cirrus_addr_mask, uint32_t(v - vram)};
        return true;
    }
    if (v >= buf && v - buf < CIRRUS_BLTBUFSIZE) {
        *a = {s->cirrus_bltbuf, CIRRUS_BLTBUFSIZE - 1, uint32_t(v - buf)};
        return true;
    }
    return false;
}

template <typename W>
W load(const uint8_t *p)
{
    W w;
    memcpy(&w, p, sizeof w);
    return w;
}

template <typename W>
void store(uint8_t *p, W w)
{
    memcpy(p, &w, sizeof w);
}

// One line in ascending order. Eight bytes at a time give the same result
// as byte by byte unless the destination trails the source by less than 8.
template <int I>
void line_fwd(uint8_t *d, const uint8_t *s, int n)
{
    intptr_t lag = intptr_t(d) - intptr_t(s);
    if constexpr (I == CIRRUS_ROP_SRC_INDEX) {
        if (lag <= 0 || lag >= n) {
            memmove(d, s, size_t(n));
            return;
        }
    }
    int x = 0;
    if (lag <= 0 || lag >= 8)
        for (; x + 8 <= n; x += 8)
            store(d + x, rop_apply<I>(load<uint64_t>(d + x), load<uint64_t>(s + x)));
    for (; x < n; x++)
        d[x] = rop_apply<I>(d[x], s[x]);
}

// One line in descending order from the last byte at d and s.
template <int I>
void line_bkwd(uint8_t *d, const uint8_t *s, int n)
{
    intptr_t lead = intptr_t(s) - intptr_t(d);
    if constexpr (I == CIRRUS_ROP_SRC_INDEX) {
        if (lead <= 0 || lead >= n) {
            memmove(d - (n - 1), s - (n - 1), size_t(n));
            return;
        }
    }
    int x = 0;
    if (lead <= 0 || lead >= 8)
        for (; x + 8 <= n; x += 8)
            store(d - x - 7,
                  rop_apply<I>(load<uint64_t>(d - x - 7), load<uint64_t>(s - x - 7)));
    for (; x < n; x++)
        *(d - x) = rop_apply<I>(*(d - x), *(s - x));
}

template <int I>
struct copy_fwd {
    static void run(CirrusVGAState *st, uint8_t *dst, const uint8_t *src, int dstpitch,
                    int srcpitch, int bltwidth, int bltheight)
    {
        area d, s;
        // Overlapping lines are refused; a single line has no pitch.
        if ((bltheight > 1 && (dstpitch < bltwidth || srcpitch < bltwidth)) ||
            !locate(st, dst, &d) || !locate(st, src, &s))
            return;
        for (int y = 0; y < bltheight; y++) {
            uint8_t *dp = d.run(d.off, bltwidth);
            uint8_t *sp = s.run(s.off, bltwidth);
            if (dp && sp) {
                line_fwd<I>(dp, sp, bltwidth);
            } else {
                for (int x = 0; x < bltwidth; x++)
                    d.at(d.off + x) = rop_apply<I>(d.at(d.off + x), s.at(s.off + x));
            }
            d.off += uint32_t(dstpitch);
            s.off += uint32_t(srcpitch);
        }
    }
};

template <int I>
struct copy_bkwd {
    static void run(CirrusVGAState *st, uint8_t *dst, const uint8_t *src, int dstpitch,
                    int srcpitch, int bltwidth, int bltheight)
    {
        area d, s;
        if (!locate(st, dst, &d) || !locate(st, src, &s))
            return;
        for (int y = 0; y < bltheight; y++) {
            uint8_t *dp = d.run_down(d.off, bltwidth);
            uint8_t *sp = s.run_down(s.off, bltwidth);
            if (dp && sp) {
                line_bkwd<I>(dp, sp, bltwidth);
            } else {
                for (int x = 0; x < bltwidth; x++)
                    d.at(d.off - x) = rop_apply<I>(d.at(d.off - x), s.at(s.off - x));
            }
            d.off += uint32_t(dstpitch);
            s.off += uint32_t(srcpitch);
        }
    }
};

// Transparent copies skip a pixel whose result is the transparent colour.
template <int I, int PW, bool backward>
struct copy_transp {
    static void run(CirrusVGAState *st, uint8_t *dst, const uint8_t *src, int dstpitch,
                    int srcpitch, int bltwidth, int bltheight)
    {
        area d, s;
        if (!locate(st, dst, &d) || !locate(st, src, &s))
            return;
        const uint8_t key[2] = {st->gr[0x34], st->gr[0x35]};
        for (int y = 0; y < bltheight; y++) {
            for (int x = 0; x < bltwidth; x += PW) {
                // The pixel's first byte: x, or x + 1 below it going down.
                uint32_t dp = backward ? d.off - x - (PW - 1) : d.off + x;
                uint32_t sp = backward ? s.off - x - (PW - 1) : s.off + x;
                uint8_t r[PW];
                bool keyed = true;
                for (int b = 0; b < PW; b++) {
                    r[b] = rop_apply<I>(d.at(dp + b), s.at(sp + b));
                    keyed &= r[b] == key[b];
                }
                if (!keyed)
                    for (int b = 0; b < PW; b++)
                        d.at(dp + b) = r[b];
            }
            d.off += uint32_t(dstpitch);
            s.off += uint32_t(srcpitch);
        }
    }
};

template <int I, int PW>
void put_pixel(const area &d, uint32_t o, uint32_t colour)
{
    for (int b = 0; b < PW; b++)
        d.at(o + b) = rop_apply<I>(d.at(o + b), uint8_t(colour >> (8 * b)));
}

template <int I, int PW>
struct patternfill {
    static void run(CirrusVGAState *st, uint8_t *dst, const uint8_t *src, int dstpitch, int,
                    int bltwidth, int bltheight)
    {
        area d, s;
        if (!locate(st, dst, &d) || !locate(st, src, &s))
            return;
        constexpr int row_bytes = PW == 3 ? 32 : 8 * PW;
        int skip = PW == 3 ? st->gr[0x2f] & 0x1f : (st->gr[0x2f] & 7) * PW;
        for (int y = 0; y < bltheight; y++) {
            uint32_t row = s.off + ((st->cirrus_blt_srcaddr + y) & 7) * row_bytes;
            int col = PW == 3 ? skip : skip & (row_bytes - 1);
            for (int x = skip; x < bltwidth; x += PW) {
                uint32_t p = row + (PW == 3 ? (col & 7) * 3 : col);
                uint32_t colour = 0;
                for (int b = 0; b < PW; b++)
                    colour |= uint32_t(s.at(p + b)) << (8 * b);
                put_pixel<I, PW>(d, d.off + x, colour);
                col = PW == 3 ? col + 1 : (col + PW) & (row_bytes - 1);
            }
            d.off += uint32_t(dstpitch);
        }
    }
};

// The first pixel skipped by colour expansion, and the bytes it covers.
template <int PW, bool transparent>
int expand_skip_pixels(CirrusVGAState *st)
{
    return PW == 3 && transparent ? (st->gr[0x2f] & 0x1f) / 3 : st->gr[0x2f] & 7;
}

template <int PW, bool transparent>
int expand_skip_bytes(CirrusVGAState *st)
{
    return PW == 3 && transparent ? st->gr[0x2f] & 0x1f : expand_skip_pixels<PW, transparent>(st) * PW;
}

// A bit of the source selects a pixel: opaque expansion writes either
// colour, transparent expansion only the set bits (the clear ones when
// inverted, in the background colour).
struct expansion {
    uint32_t on, off;
    uint8_t invert;
    bool transparent;
};

template <bool transparent>
expansion expansion_of(CirrusVGAState *st)
{
    if (!transparent)
        return {st->cirrus_blt_fgcol, st->cirrus_blt_bgcol, 0, false};
    bool inv = st->cirrus_blt_modeext & CIRRUS_BLTMODEEXT_COLOREXPINV;
    return {inv ? st->cirrus_blt_bgcol : st->cirrus_blt_fgcol, 0, uint8_t(inv ? 0xff : 0), true};
}

template <int I, int PW>
void expand_pixel(const area &d, uint32_t o, bool bit, const expansion &e)
{
    if (bit)
        put_pixel<I, PW>(d, o, e.on);
    else if (!e.transparent)
        put_pixel<I, PW>(d, o, e.off);
}

// The source bits: a stream, most significant first, with a fresh byte for
// every line, or an 8-byte mono pattern, one byte per line, read in a ring.
template <int I, int PW, bool transparent, bool pattern>
struct colorexpand {
    static void run(CirrusVGAState *st, uint8_t *dst, const uint8_t *src, int dstpitch, int,
                    int bltwidth, int bltheight)
    {
        area d, s;
        if (!locate(st, dst, &d) || !locate(st, src, &s))
            return;
        expansion e = expansion_of<transparent>(st);
        int first_bit = (7 - expand_skip_pixels<PW, transparent>(st)) & 7;
        int skip = expand_skip_bytes<PW, transparent>(st);
        uint32_t so = s.off;
        for (int y = 0; y < bltheight; y++) {
            if (pattern)
                so = s.off + ((st->cirrus_blt_srcaddr + y) & 7);
            uint8_t bits = s.at(so) ^ e.invert;
            int bitpos = first_bit;
            for (int x = skip; x < bltwidth; x += PW) {
                if (bitpos < 0) {
                    bitpos = 7;
                    if (!pattern)
                        bits = s.at(++so) ^ e.invert;
                }
                expand_pixel<I, PW>(d, d.off + x, (bits >> bitpos) & 1, e);
                bitpos--;
            }
            so++;
            d.off += uint32_t(dstpitch);
        }
    }
};

template <int I, int PW>
struct fill {
    static void run(CirrusVGAState *st, uint8_t *dst, int dst_pitch, int width, int height)
    {
        area d;
        if (width <= 0 || !locate(st, dst, &d))
            return;
        // One line of the colour, the operation's source for every line.
        uint8_t line[CIRRUS_BLTBUFSIZE];
        int n = width < CIRRUS_BLTBUFSIZE ? width : CIRRUS_BLTBUFSIZE;
        for (int x = 0; x < n; x++)
            line[x] = uint8_t(st->cirrus_blt_fgcol >> (8 * (x % PW)));
        for (int y = 0; y < height; y++) {
            uint8_t *dp = width == n ? d.run(d.off, width) : nullptr;
            if (dp) {
                line_fwd<I>(dp, line, width);
            } else {
                for (int x = 0; x < width; x++)
                    d.at(d.off + x) =
                        rop_apply<I>(d.at(d.off + x), uint8_t(st->cirrus_blt_fgcol >> (8 * (x % PW))));
            }
            d.off += uint32_t(dst_pitch);
        }
    }
};

void cirrus_bitblt_rop_nop(CirrusVGAState *, uint8_t *, const uint8_t *, int, int, int, int) {}
void cirrus_bitblt_fill_nop(CirrusVGAState *, uint8_t *, int, int, int) {}

// Kinds as templates of (operation, pixel width); the rows follow the
// operation index, the no-op in its row.
template <int I, int PW> using fwd_transp = copy_transp<I, PW, false>;
template <int I, int PW> using bkwd_transp = copy_transp<I, PW, true>;
template <int I, int PW> using expand_transp = colorexpand<I, PW, true, false>;
template <int I, int PW> using expand_opaque = colorexpand<I, PW, false, false>;
template <int I, int PW> using pattern_transp = colorexpand<I, PW, true, true>;
template <int I, int PW> using pattern_opaque = colorexpand<I, PW, false, true>;
template <int I, int> using fwd = copy_fwd<I>;
template <int I, int> using bkwd = copy_bkwd<I>;

template <typename F, template <int, int> class K, int I, size_t... W>
constexpr std::array<F *, sizeof...(W)> row(F *nop, std::index_sequence<W...>)
{
    if constexpr (I == CIRRUS_ROP_NOP_INDEX)
        return {((void)W, nop)...};
    else
        return {K<I, int(W) + 1>::run...};
}

template <typename F, template <int, int> class K, int widths, size_t... I>
constexpr cirrus_rop_table<F, widths> table(F *nop, std::index_sequence<I...>)
{
    return {row<F, K, int(I)>(nop, std::make_index_sequence<widths>())...};
}

template <template <int, int> class K, int widths>
constexpr cirrus_rop_table<cirrus_bitblt_rop_t, widths> rop_table()
{
    return table<cirrus_bitblt_rop_t, K, widths>(cirrus_bitblt_rop_nop,
                                                 std::make_index_sequence<16>());
}

}  // namespace

const cirrus_rop_table<cirrus_bitblt_rop_t, 1> cirrus_fwd_rop = rop_table<fwd, 1>();
const cirrus_rop_table<cirrus_bitblt_rop_t, 1> cirrus_bkwd_rop = rop_table<bkwd, 1>();
const cirrus_rop_table<cirrus_bitblt_rop_t, 2> cirrus_fwd_transp_rop = rop_table<fwd_transp, 2>();
const cirrus_rop_table<cirrus_bitblt_rop_t, 2> cirrus_bkwd_transp_rop = rop_table<bkwd_transp, 2>();
const cirrus_rop_table<cirrus_bitblt_rop_t, 4> cirrus_patternfill = rop_table<patternfill, 4>();
const cirrus_rop_table<cirrus_bitblt_rop_t, 4> cirrus_colorexpand_transp = rop_table<expand_transp, 4>();
const cirrus_rop_table<cirrus_bitblt_rop_t, 4> cirrus_colorexpand = rop_table<expand_opaque, 4>();
const cirrus_rop_table<cirrus_bitblt_rop_t, 4> cirrus_colorexpand_pattern_transp =
    rop_table<pattern_transp, 4>();
const cirrus_rop_table<cirrus_bitblt_rop_t, 4> cirrus_colorexpand_pattern =
    rop_table<pattern_opaque, 4>();
const cirrus_rop_table<cirrus_fill_t, 4> cirrus_fill =
    table<cirrus_fill_t, fill, 4>(cirrus_bitblt_fill_nop, std::make_index_sequence<16>());
