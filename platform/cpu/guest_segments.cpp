/*
 * Fetches segment descriptors from guest memory and turns them into segment register values.
 * Reading, marking and building go in that order: the register's attributes are copied from the
 * local descriptor, so a bit marked after building would be missing from the register. A nonzero
 * result ends the sequence and is handed up.
 */
#include "platform/cpu/guest_segments.h"

#include "platform/cpu/guest_memory.h"

namespace platform::cpu {

int read_descriptor(guest_cpu &g, uint16_t sel, uint8_t vector, uint32_t ext, descriptor *d)
{
    const vyr::segment_register &table = g.seg[(sel & 4) ? vyr::x86_seg_ldtr : vyr::x86_seg_gdtr];
    uint32_t index = sel & 0xFFF8u;
    bool usable = !(sel & 4) || table.attr.fields.p;
    // All eight bytes must lie inside the table: with limit 0x2F, selector 0x28 ends at byte 0x2F
    // and passes, 0x30 faults.
    if (!usable || index + 7 > table.limit)
        return guest_raise(g, vector, true, (sel & 0xFFFCu) | ext);
    d->address = static_cast<uint32_t>(table.base) + index;
    uint32_t raw[2];
    if (int rc = guest_read_linear(g, d->address, raw, 8, ACC_READ, false))
        return rc;
    d->lo = raw[0];
    d->hi = raw[1];
    return 0;
}

vyr::segment_register segment_from(uint16_t sel, const descriptor &d)
{
    vyr::segment_register r{};
    r.sel = sel;
    r.base = (d.hi & 0xFF000000u) | ((d.hi & 0xFF) << 16) | (d.lo >> 16);
    r.limit = (d.hi & 0xF0000u) | (d.lo & 0xFFFFu);
    // With the granularity bit the limit counts 4 KB units: 0xFFFFF becomes 0xFFFFFFFF.
    if (d.hi & 0x800000u)
        r.limit = (r.limit << 12) | 0xFFFu;
    // Drops limit bits 16-19 from between the two attribute groups: hi 0x00CF9B00 gives 0xC9B.
    r.attr.bytes = static_cast<uint16_t>(((d.hi >> 8) & 0xFF) | ((d.hi >> 12) & 0xF00));
    return r;
}

int mark_descriptor(guest_cpu &g, descriptor &d, uint32_t bit)
{
    // A bit already set costs no write to guest memory, and so no fault from one.
    if (d.hi & bit)
        return 0;
    uint32_t hi = d.hi | bit;
    if (int rc = guest_write_linear(g, d.address + 4, &hi, 4, false))
        return rc;
    d.hi = hi;
    return 0;
}

void drop_inner_segments(guest_cpu &g, unsigned cpl)
{
    static constexpr vyr::x86_segment data_segs[] = {vyr::x86_seg_ds, vyr::x86_seg_es,
                                                     vyr::x86_seg_fs, vyr::x86_seg_gs};
    for (auto s : data_segs) {
        const auto &a = g.seg[s].attr.fields;
        // Conforming code may be used from any privilege level, so its DPL does not count here.
        bool conforming_code = (a.type & 0xC) == 0xC;
        if (a.p && !conforming_code && a.dpl < cpl)
            g.seg[s] = {};
    }
}

}  // namespace platform::cpu
