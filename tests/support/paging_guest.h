// The guest programs of tests/paging_guest.S: placed in a guest's RAM at
// address 0, one selected, their results read back.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

extern "C" const uint8_t paging_guest[], paging_guest_end[], paging_guest_program[],
    paging_guest_results[], paging_guest_count[], paging_guest_arg[];

namespace paging_guest_programs {

enum program : uint32_t { kPaging = 0, kBadTables = 1, kVideoWrites = 2, kBench = 3 };

inline size_t offset_of(const uint8_t *symbol)
{
    return static_cast<size_t>(symbol - paging_guest);
}

// Copies the guest to RAM with its program and up to 64 words of argument.
inline void place(uint8_t *ram, program p, const std::vector<uint32_t> &arg = {})
{
    memcpy(ram, paging_guest, static_cast<size_t>(paging_guest_end - paging_guest));
    memcpy(ram + offset_of(paging_guest_program), &p, 4);
    memcpy(ram + offset_of(paging_guest_arg), arg.data(), arg.size() * 4);
}

// What the program recorded, in order.
inline std::vector<uint32_t> results(const uint8_t *ram)
{
    uint32_t n;
    memcpy(&n, ram + offset_of(paging_guest_count), 4);
    if (n > 96)
        n = 96;
    std::vector<uint32_t> r(n);
    memcpy(r.data(), ram + offset_of(paging_guest_results), n * 4);
    return r;
}

}  // namespace paging_guest_programs
