// The facts of the segment registers that every instruction looks at
// (guest_cpu.h), derived in one place.
#include "platform/cpu/guest_cpu.h"

namespace platform::cpu {
namespace {

// Present, data (not code), expand-up, a 4 GB limit; for a write, writable too.
bool whole_data_segment(const vyr::segment_register &s, bool write)
{
    const unsigned writable = write ? 2u : 0u;
    const bool usable = (s.attr.bytes & (0x8Cu | writable)) == (0x80u | writable);
    return usable && s.limit == 0xFFFFFFFFu;
}

bool flat(const vyr::segment_register &s, bool write)
{
    return whole_data_segment(s, write) && s.base == 0;
}

}  // namespace

void refresh_segment_facts(guest_cpu &g)
{
    segment_facts &f = g.facts;
    f.addr_size = g.seg[vyr::x86_seg_cs].attr.fields.db ? 32 : 16;
    f.sp_size = g.seg[vyr::x86_seg_ss].attr.fields.db ? 32 : 16;
    f.user = guest_cpl(g) == 3;
    f.flat_read = f.flat_write = f.whole[0] = f.whole[1] = 0;
    for (unsigned s = vyr::x86_seg_cs; s <= vyr::x86_seg_gs; s++) {
        f.flat_read |= flat(g.seg[s], false) << s;
        f.flat_write |= flat(g.seg[s], true) << s;
        f.whole[0] |= whole_data_segment(g.seg[s], false) << s;
        f.whole[1] |= whole_data_segment(g.seg[s], true) << s;
    }
    g.tlb.fetch.drop();
}

}  // namespace platform::cpu
