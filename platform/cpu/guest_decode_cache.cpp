#include "platform/cpu/guest_decode_cache.h"

#include <string.h>

namespace platform::cpu {
namespace {

// a[0..n) == b[0..n) for 1 <= n <= 15, in at most two overlapping word
// compares.
bool same_bytes(const uint8_t *a, const uint8_t *b, unsigned n)
{
    auto differ = [&](unsigned at, unsigned size) {
        uint64_t x = 0, y = 0;
        memcpy(&x, a + at, size);
        memcpy(&y, b + at, size);
        return x != y;
    };
    if (n >= 8)
        return !differ(0, 8) && !differ(n - 8, 8);
    if (n >= 4)
        return !differ(0, 4) && !differ(n - 4, 4);
    return !differ(0, 1) && !differ(n - 1, 1) && !differ(n / 2, 1);
}

}  // namespace

decoded_insn *guest_decode_cache::lookup(const uint8_t *code, unsigned avail, bool code32)
{
    decoded_insn &d = slot(code);
    if (d.code != code || d.code32 != code32 || d.length > avail ||
        !same_bytes(d.bytes, code, d.length))
        return nullptr;
    return &d;
}

void guest_decode_cache::insert(const uint8_t *code, bool code32, const uint8_t *bytes,
                                unsigned length, const vyr::x86_insn &insn, const insn_peek &peek)
{
    decoded_insn &d = slot(code);
    d.code = code;
    d.code32 = code32;
    d.length = static_cast<uint8_t>(length);
    memcpy(d.bytes, bytes, length);
    d.insn = insn;
    d.peek = peek;
}

}  // namespace platform::cpu
