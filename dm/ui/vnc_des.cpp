// The DES block cipher (FIPS 46) for VNC authentication. Key bytes are read
// from their least significant bit up, the order viewers use; otherwise
// the schedule and the rounds are the standard's. The round function looks
// up combined S-box and P-permutation tables made at compile time.
#include "dm/ui/vnc_state.h"

#include <string.h>

namespace {

// Encrypts or decrypts single 8-byte blocks under one schedule shared by the whole program. deskey
// expands a key into 16 rounds of subkeys and installs them through usekey; des then runs its
// rounds with whatever schedule was installed last, so a key must be set before des and stay in
// place between related blocks. The direction is fixed by the order of the subkeys, not by des
// itself.
constexpr uint8_t initial_perm[64] = {
    58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
    62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
    57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
    61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7,
};
// Inverse of initial_perm: that table moves input bit 1 to position 40, and the first entry here
// fetches bit 40 back to position 1.
constexpr uint8_t final_perm[64] = {
    40, 8, 48, 16, 56, 24, 64, 32, 39, 7, 47, 15, 55, 23, 63, 31,
    38, 6, 46, 14, 54, 22, 62, 30, 37, 5, 45, 13, 53, 21, 61, 29,
    36, 4, 44, 12, 52, 20, 60, 28, 35, 3, 43, 11, 51, 19, 59, 27,
    34, 2, 42, 10, 50, 18, 58, 26, 33, 1, 41, 9,  49, 17, 57, 25,
};
constexpr uint8_t pbox[32] = {
    16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
    2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25,
};
// Multiples of 8 are absent, so every eighth bit read is dropped. As deskey reads each byte from
// its low end, that is the byte's top bit: 0x61 and 0xE1 give the same schedule.
constexpr uint8_t pc1[56] = {
    57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18, 10, 2,  59, 51, 43,
    35, 27, 19, 11, 3,  60, 52, 44, 36, 63, 55, 47, 39, 31, 23, 15, 7,  62, 54,
    46, 38, 30, 22, 14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4,
};
// The first 24 entries are at most 28 and pick from c; the other 24 pick from d. Each word of a
// round's subkey thus depends on one half only.
constexpr uint8_t pc2[48] = {
    14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
    26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
    51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32,
};
// These add up to 28, so c and d have made one full turn after the last round.
constexpr uint8_t rotations[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

constexpr uint8_t sbox[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8,  3,  10, 6,  12, 5,  9,  0, 7,
     0,  15, 7,  4, 14, 2,  13, 1,  10, 6,  12, 11, 9,  5,  3, 8,
     4,  1,  14, 8, 13, 6,  2,  11, 15, 12, 9,  7,  3,  10, 5, 0,
     15, 12, 8,  2, 4,  9,  1,  7,  5,  11, 3,  14, 10, 0,  6, 13},
    {15, 1,  8,  14, 6,  11, 3,  4,  9,  7, 2,  13, 12, 0, 5,  10,
     3,  13, 4,  7,  15, 2,  8,  14, 12, 0, 1,  10, 6,  9, 11, 5,
     0,  14, 7,  11, 10, 4,  13, 1,  5,  8, 12, 6,  9,  3, 2,  15,
     13, 8,  10, 1,  3,  15, 4,  2,  11, 6, 7,  12, 0,  5, 14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7,  11, 4,  2,  8,
     13, 7,  0,  9,  3, 4,  6,  10, 2,  8,  5,  14, 12, 11, 15, 1,
     13, 6,  4,  9,  8, 15, 3,  0,  11, 1,  2,  12, 5,  10, 14, 7,
     1,  10, 13, 0,  6, 9,  8,  7,  4,  15, 14, 3,  11, 5,  2,  12},
    {7,  13, 14, 3, 0,  6,  9,  10, 1,  2, 8, 5,  11, 12, 4,  15,
     13, 8,  11, 5, 6,  15, 0,  3,  4,  7, 2, 12, 1,  10, 14, 9,
     10, 6,  9,  0, 12, 11, 7,  13, 15, 1, 3, 14, 5,  2,  8,  4,
     3,  15, 0,  6, 10, 1,  13, 8,  9,  4, 5, 11, 12, 7,  2,  14},
    {2,  12, 4,  1,  7,  10, 11, 6,  8,  5,  3,  15, 13, 0, 14, 9,
     14, 11, 2,  12, 4,  7,  13, 1,  5,  0,  15, 10, 3,  9, 8,  6,
     4,  2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,  6,  3, 0,  14,
     11, 8,  12, 7,  1,  14, 2,  13, 6,  15, 0,  9,  10, 4, 5,  3},
    {12, 1,  10, 15, 9, 2,  6,  8,  0,  13, 3,  4,  14, 7,  5,  11,
     10, 15, 4,  2,  7, 12, 9,  5,  6,  1,  13, 14, 0,  11, 3,  8,
     9,  14, 15, 5,  2, 8,  12, 3,  7,  0,  4,  10, 1,  13, 11, 6,
     4,  3,  2,  12, 9, 5,  15, 10, 11, 14, 1,  7,  6,  0,  8,  13},
    {4,  11, 2,  14, 15, 0, 8,  13, 3,  12, 9, 7,  5,  10, 6, 1,
     13, 0,  11, 7,  4,  9, 1,  10, 14, 3,  5, 12, 2,  15, 8, 6,
     1,  4,  11, 13, 12, 3, 7,  14, 10, 15, 6, 8,  0,  5,  9, 2,
     6,  11, 13, 8,  1,  4, 10, 7,  9,  5,  0, 15, 14, 2,  3, 12},
    {13, 2,  8,  4, 6,  15, 11, 1,  10, 9,  3,  14, 5,  0,  12, 7,
     1,  15, 13, 8, 10, 3,  7,  4,  12, 5,  6,  11, 0,  14, 9,  2,
     7,  11, 4,  1, 9,  12, 14, 2,  0,  6,  10, 13, 15, 3,  5,  8,
     2,  1,  14, 7, 4,  10, 8,  13, 15, 12, 9,  0,  3,  5,  6,  11},
};

// Bit n (1 = most significant) of a value `bits` wide moved to position j
// of the result, for each table entry j.
constexpr uint64_t permute(uint64_t in, int in_bits, const uint8_t *table, int n)
{
    uint64_t out = 0;
    // Entries count from 1 at the top, so entry 58 of a 64-bit value is shifted down by 6. The
    // first entry ends up as the highest of the n result bits.
    for (int j = 0; j < n; ++j)
        out = out << 1 | ((in >> (in_bits - table[j])) & 1);
    return out;
}

struct sp_tables {
    uint32_t t[8][64];
};

// Permuting each box's output on its own is enough: the eight nibbles occupy separate bits, so
// XORing the looked-up words gives the same result as permuting the joined word.
constexpr sp_tables make_sp_tables()
{
    sp_tables sp{};
    for (int i = 0; i < 8; ++i)
        for (int x = 0; x < 64; ++x) {
            // The outer two bits choose the row and the middle four the column. For x = 27
            // (011011) that is row 1, column 13, which in the first box holds 5; the shift then
            // makes it 0x50000000.
            int row = ((x >> 4) & 2) | (x & 1), col = (x >> 1) & 15;
            uint32_t s = uint32_t(sbox[i][row * 16 + col]) << (28 - 4 * i);
            sp.t[i][x] = uint32_t(permute(s, 32, pbox, 32));
        }
    return sp;
}
constexpr sp_tables sp = make_sp_tables();

// 16 rounds of two words, four six-bit groups each: S-boxes 1-4, then 5-8.
uint32_t key_schedule[32];

uint32_t rotl(uint32_t v, int n)
{
    // Without the test, n = 0 would shift a 32-bit value by 32, which is undefined.
    return n ? v << n | v >> (32 - n) : v;
}

uint32_t round_function(uint32_t r, const uint32_t *k)
{
    uint32_t f = 0;
    for (int i = 0; i < 8; ++i) {
        // E takes bits 4i .. 4i + 5 (bit 0 being bit 32).
        uint32_t group = rotl(r, i ? 4 * i - 1 : 31) >> 26;
        // Six-bit groups lie from bit 23 down in each 24-bit word: for i = 5 this takes k[1] >>
        // 12, the second group of the second word.
        uint32_t key = k[i / 4] >> (18 - 6 * (i % 4)) & 63;
        f ^= sp.t[i][group ^ key];
    }
    return f;
}

}  // namespace

// Any nonzero mode stores the subkeys in reverse round order, which turns des into decryption. The
// key is eight bytes, and the installed schedule is replaced.
void deskey(const uint8_t *key, int mode)
{
    uint64_t k = 0;
    for (int byte = 0; byte < 8; ++byte)
        for (int bit = 0; bit < 8; ++bit)
            k = k << 1 | ((key[byte] >> bit) & 1);
    uint64_t cd = permute(k, 64, pc1, 56);
    uint32_t c = uint32_t(cd >> 28), d = uint32_t(cd & 0xFFFFFFF);
    uint32_t schedule[32];
    for (int r = 0; r < 16; ++r) {
        for (int n = 0; n < rotations[r]; ++n) {
            // Rotates within 28 bits: bit 27 comes round to bit 0, and the mask drops what moved
            // past the top. The turns build up from round to round.
            c = ((c << 1) | (c >> 27)) & 0xFFFFFFF;
            d = ((d << 1) | (d >> 27)) & 0xFFFFFFF;
        }
        uint64_t sub = permute(uint64_t(c) << 28 | d, 56, pc2, 48);
        int slot = mode ? 15 - r : r;
        schedule[2 * slot] = uint32_t(sub >> 24);
        schedule[2 * slot + 1] = uint32_t(sub & 0xFFFFFF);
    }
    usekey(schedule);
}

// Takes 32 words, laid out as deskey builds them; the size comes from the global array, as
// schedule is only a pointer.
void usekey(const uint32_t *schedule)
{
    memcpy(key_schedule, schedule, sizeof key_schedule);
}

// out needs room for 32 words. Passing them to usekey afterwards brings this schedule back.
void cpkey(uint32_t *out)
{
    memcpy(out, key_schedule, sizeof key_schedule);
}

// The whole input is read before any output is written, so in and out may be the same buffer.
void des(const uint8_t *in, uint8_t *out)
{
    uint64_t block = 0;
    for (int i = 0; i < 8; ++i)
        block = block << 8 | in[i];
    block = permute(block, 64, initial_perm, 64);
    uint32_t l = uint32_t(block >> 32), r = uint32_t(block);
    for (int round = 0; round < 16; ++round) {
        uint32_t t = r;
        r = l ^ round_function(r, key_schedule + 2 * round);
        l = t;
    }
    // r goes in front, undoing the last round's swap of halves. This is what lets the same rounds
    // with reversed subkeys restore the plaintext.
    block = permute(uint64_t(r) << 32 | l, 64, final_perm, 64);
    for (int i = 7; i >= 0; --i, block >>= 8)
        out[i] = uint8_t(block);
}
