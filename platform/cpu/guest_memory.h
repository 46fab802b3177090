// Guest memory as the processor reaches it: segmentation (limits and types),
// then the guest's paging from CR3 (2-level or PAE, by CR4.PAE) into machine
// memory, with accessed and dirty bits, reserved-bit, U/S, WP and NX checks.
// A violation raises the architectural fault as the pending event and
// returns kGuestEvent.
#pragma once

#include <stdint.h>

#include "platform/cpu/guest_cpu.h"

namespace platform::cpu {

// Linear address of an access of n bytes through a segment register
// (x86_seg_none: the offset is linear already), after the segment's checks.
[[nodiscard]] int guest_checked_segment_address(guest_cpu &g, vyr::x86_segment seg, uint32_t off,
                                                unsigned n, guest_access a, uint32_t *la);

// The same; a flat segment (base 0, a 4 GB limit, a type that allows the
// access) needs no checks.
[[nodiscard]] inline int guest_segment_address(guest_cpu &g, vyr::x86_segment seg, uint32_t off,
                                               unsigned n, guest_access a, uint32_t *la)
{
    if (guest_flat(g, seg, a)) {
        *la = off;
        return 0;
    }
    return guest_checked_segment_address(g, seg, off, n, a, la);
}

// Whether n bytes at offset off lie within the segment's limit (above it,
// for an expand-down data segment).
bool guest_within_limit(const vyr::segment_register &s, uint32_t off, unsigned n);

// Host address of the byte at a linear address, through the TLB. `user`
// is false for the processor's own accesses to system structures.
[[nodiscard]] int guest_translate_miss(guest_cpu &g, uint32_t la, guest_access a, bool user,
                                       uint8_t **host);

[[nodiscard]] inline int guest_translate(guest_cpu &g, uint32_t la, guest_access a, bool user,
                                         uint8_t **host)
{
    if (uint8_t *page = g.tlb.lookup(la, a, user)) {
        *host = page + (la & 0xFFF);
        return 0;
    }
    return guest_translate_miss(g, la, a, user, host);
}

// Accesses of up to 16 bytes at linear addresses, crossing pages as needed;
// a write that faults on its second page writes nothing.
[[nodiscard]] int guest_read_linear(guest_cpu &g, uint32_t la, void *p, unsigned n,
                                    guest_access a, bool user);
[[nodiscard]] int guest_write_linear(guest_cpu &g, uint32_t la, const void *p, unsigned n,
                                     bool user);

// A copy of n bytes; the emulator's accesses are mostly of 1, 2 or 4, and
// their parts on two pages of 1 to 3.
inline void copy_small(void *to, const void *from, unsigned n)
{
    switch (n) {
    case 1: *static_cast<uint8_t *>(to) = *static_cast<const uint8_t *>(from); break;
    case 2: __builtin_memcpy(to, from, 2); break;
    case 3: __builtin_memcpy(to, from, 3); break;
    case 4: __builtin_memcpy(to, from, 4); break;
    default: __builtin_memcpy(to, from, n); break;
    }
}

// Raises an exception as the pending event.
int guest_raise(guest_cpu &g, uint8_t vector, bool has_error, uint32_t error);

// The PDPTEs of a PAE guest, as VM entry and MOV CR3 load them.
void guest_load_pdptes(guest_cpu &g);

}  // namespace platform::cpu
