// Descriptors as the processor itself reads them for event delivery, IRET
// and the task register: from the GDT or LDT, with the accessed bit set.
#pragma once

#include <stdint.h>

#include "platform/cpu/guest_cpu.h"

namespace platform::cpu {

struct descriptor {
    uint32_t lo, hi;
    uint32_t address;  // linear address of the descriptor

    unsigned dpl() const { return (hi >> 13) & 3; }
    bool present() const { return hi & 0x8000; }
    bool system() const { return !(hi & 0x1000); }
    unsigned type() const { return (hi >> 8) & 0xF; }
    bool code() const { return !system() && (type() & 8); }
    bool conforming() const { return code() && (type() & 4); }
    bool writable_data() const { return !system() && (type() & 0xA) == 2; }
};

// Reads the descriptor a selector names; when it lies outside its table the
// fault `vector` with the selector's error code (plus `ext`) is raised.
[[nodiscard]] int read_descriptor(guest_cpu &g, uint16_t sel, uint8_t vector, uint32_t ext,
                                  descriptor *d);

// The segment register a descriptor loads.
vyr::segment_register segment_from(uint16_t sel, const descriptor &d);

// Sets the descriptor's accessed (or a TSS's busy) bit in memory and in d,
// so that the segment loaded from d carries it as the processor's would.
[[nodiscard]] int mark_descriptor(guest_cpu &g, descriptor &d, uint32_t bit);

// A return to the outer privilege level `cpl`: the data segment registers
// that level may not use become null.
void drop_inner_segments(guest_cpu &g, unsigned cpl);

}  // namespace platform::cpu
