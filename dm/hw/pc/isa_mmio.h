// A window that turns guest memory accesses into port accesses, built but
// not attached: the port is the low 16 bits of the guest-physical address.
#pragma once

#include <stdint.h>

void isa_mmio_init(uint64_t base, uint32_t size);
