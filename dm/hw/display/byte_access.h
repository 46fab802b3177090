// Word and long accesses of a handler set made of its byte handler: bytes
// at ascending addresses, the low byte first.
#pragma once

#include "dm/guest_memory.h"

template <CPUReadMemoryFunc *readb>
uint32_t readw_by_bytes(void *opaque, uint64_t addr)
{
    return readb(opaque, addr) | readb(opaque, addr + 1) << 8;
}

template <CPUReadMemoryFunc *readb>
uint32_t readl_by_bytes(void *opaque, uint64_t addr)
{
    return readw_by_bytes<readb>(opaque, addr) | readw_by_bytes<readb>(opaque, addr + 2) << 16;
}

template <CPUWriteMemoryFunc *writeb>
void writew_by_bytes(void *opaque, uint64_t addr, uint32_t val)
{
    writeb(opaque, addr, val & 0xff);
    writeb(opaque, addr + 1, (val >> 8) & 0xff);
}

template <CPUWriteMemoryFunc *writeb>
void writel_by_bytes(void *opaque, uint64_t addr, uint32_t val)
{
    writew_by_bytes<writeb>(opaque, addr, val & 0xffff);
    writew_by_bytes<writeb>(opaque, addr + 2, val >> 16);
}
