/*
 * Overwrites whatever entry held the address's slot, storing the bytes in the form the lookups
 * compare.
 */
#include "platform/cpu/guest_decode_cache.h"

#include <string.h>

namespace platform::cpu {

void guest_decode_cache::insert(const uint8_t *code, unsigned addr_size, const uint8_t *bytes,
                                unsigned length, const vyr::x86_insn &insn, const insn_peek &peek)
{
    decoded_insn &d = slot(code);
    d.code = code;
    d.addr_size = addr_size;
    d.length = static_cast<uint8_t>(length);
    // Length 3 gives mask[0] = 0x00FFFFFF and zero in the rest, so later bytes never count.
    uint8_t b[16] = {}, m[16] = {};
    memcpy(b, bytes, length);
    memset(m, 0xFF, length);
    memcpy(d.word, b, sizeof d.word);
    memcpy(d.mask, m, sizeof d.mask);
    d.insn = insn;
    d.peek = peek;
    // lookup_after dereferences next without a null check.
    d.next = &d;
}

}  // namespace platform::cpu
