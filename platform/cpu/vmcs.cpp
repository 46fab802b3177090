/*
 * Reads and writes VMCS fields as 64-bit slots of the region. Access by encoding looks the field
 * up first, while the 32-bit forms take a field already found and the half wanted. Full writes are
 * clipped to the field's width, so vmcs_get can return a slot as it stands.
 */
#include "platform/cpu/vmcs.h"

namespace platform::cpu {

static_assert(16 + 8 * 160 <= kVmcsRegionSize, "field slots fit the region");

namespace {

// A 16-bit field given 0x12345 keeps 0x2345.
uint64_t clip(const vmcs_field_info &f, uint64_t value)
{
    switch (f.width) {
    case field_width::w16:
        return value & 0xFFFF;
    case field_width::w32:
    case field_width::natural:  // natural width is 32 bits on this processor
        return value & 0xFFFFFFFF;
    case field_width::w64:
        break;
    }
    return value;
}

}  // namespace

uint32_t vmcs_read32(const vmcs_region *v, const vmcs_field_info &f, bool high)
{
    uint64_t s = v->slots[f.slot];
    return static_cast<uint32_t>(high ? s >> 32 : s);
}

void vmcs_write32(vmcs_region *v, const vmcs_field_info &f, bool high, uint32_t value)
{
    uint64_t &s = v->slots[f.slot];
    if (high)
        s = (s & 0xFFFFFFFFull) | uint64_t(value) << 32;
    else
        s = clip(f, value);  // a full write outside 64-bit mode clears the high half
}

uint64_t vmcs_get(const vmcs_region *v, uint32_t encoding)
{
    bool high = false;
    const vmcs_field_info *f = find_vmcs_field(encoding, &high);
    if (!f)
        return 0;
    uint64_t s = v->slots[f->slot];
    return high ? s >> 32 : s;
}

void vmcs_set(vmcs_region *v, uint32_t encoding, uint64_t value)
{
    bool high = false;
    const vmcs_field_info *f = find_vmcs_field(encoding, &high);
    if (!f)
        return;
    // An odd encoding replaces bits 32-63 only: writing 5 through 0x2001 to a slot holding 0x4000
    // leaves 0x500004000.
    if (high)
        vmcs_write32(v, *f, true, static_cast<uint32_t>(value));
    else
        v->slots[f->slot] = clip(*f, value);
}

}  // namespace platform::cpu
