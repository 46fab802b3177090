/*
 * Stands in for the HVM side while tests run the shadow code. reset clears the records and flags
 * and installs the callbacks in hvm_funcs and zalt_info, so it has to run before code under test
 * uses them; the functions in namespace vyr are reached by plain linkage. Guest copies go through
 * copy_from_guest, which translates with the guest's own tables and can note a failed translation
 * in the list that exceptions returns.
 */
#include "core/mm/hvm_services_fake.h"

#include <cstring>

#include "core/hvm/emulate.h"
#include "core/hvm/hvm.h"
#include "core/hvm/io.h"
#include "core/hvm/support.h"
#include "core/mm/p2m.h"
#include "core/pending_ops.h"

namespace hvm_fake {

namespace {

}  // namespace
bool g_event_pending, g_user_mode;
namespace {

// Two frames "mapped" side by side: copied into one buffer and back at
// the unmap, which is what the emulation's single writer sees of a mapping.
alignas(4096) vyr::u8 g_pair[8192];
// Where unmap_pages copies the buffer back to. There is one pair, so a second map before the unmap
// replaces the first.
vyr::u32 g_pair_mfns[2];

void *map_pages(vyr::u32 count, vyr::u32 *mfns)
{
    if (count != 2)
        return nullptr;
    for (int i = 0; i < 2; i++) {
        g_pair_mfns[i] = mfns[i];
        std::memcpy(g_pair + 4096 * i, vyr::zalt_mfn_to_virt(mfns[i]), 4096);
    }
    return g_pair;
}

// Changes made through the buffer reach the frames only here; any other count or address is
// refused with -1.
int unmap_pages(vyr::u32 count, void *va)
{
    if (count != 2 || va != g_pair)
        return -1;
    for (int i = 0; i < 2; i++)
        std::memcpy(vyr::zalt_mfn_to_virt(g_pair_mfns[i]), g_pair + 4096 * i, 4096);
    return 0;
}

void record_exception(unsigned int trap, int error_code, unsigned long cr2)
{
    exceptions().push_back({trap, error_code, cr2});
}

int event_pending(vyr::vcpu *)
{
    return g_event_pending;
}

// Copies page by page for the current vcpu: 4 bytes at page offset 0xffe take two rounds of 2.
// Bytes from earlier pages are already in buf when a later one fails.
vyr::hvm_copy_result copy_from_guest(void *buf, unsigned long va, int size, vyr::u32 pfec, bool fault)
{
    using namespace vyr;
    auto *out = static_cast<u8 *>(buf);
    while (size > 0) {
        // paging_gva_to_gfn rewrites this as the error code, so each page starts from a fresh copy
        // of pfec.
        u32 code = pfec;
        unsigned long gfn = paging_gva_to_gfn(current, va, &code);
        if (gfn == ~0ul) {
            // The fault address is the first byte wanted from the page that failed, not the start
            // of the copy.
            if (fault)
                record_exception(14, static_cast<int>(code), va);
            return HVMCOPY_bad_gva_to_gfn;
        }
        p2m_type_t t;
        mfn_t m = gfn_to_mfn(current->domain, gfn, &t);
        if (!p2m_is_ram(t))
            return HVMCOPY_bad_gfn_to_mfn;
        int n = static_cast<int>(4096 - (va & 0xfff));
        if (n > size)
            n = size;
        std::memcpy(out, static_cast<u8 *>(zalt_mfn_to_virt(mfn_x(m))) + (va & 0xfff), size_t(n));
        out += n;
        va += static_cast<unsigned long>(n);
        size -= n;
    }
    return HVMCOPY_okay;
}

}  // namespace

std::vector<exception> &exceptions()
{
    static std::vector<exception> e;
    return e;
}

std::vector<mmio> &mmios()
{
    static std::vector<mmio> m;
    return m;
}

void reset()
{
    exceptions().clear();
    mmios().clear();
    g_event_pending = false;
    g_user_mode = false;
    vyr::hvm_funcs.inject_exception = record_exception;
    vyr::hvm_funcs.event_pending = event_pending;
    zalt_info.zi_map_pages = map_pages;
    zalt_info.zi_unmap_pages = unmap_pages;
}

void set_event_pending(bool on)
{
    g_event_pending = on;
}

void set_user_mode(bool on)
{
    g_user_mode = on;
}

}  // namespace hvm_fake

namespace vyr {

// All segments are flat with the same DPL, so CS reports user mode as well as SS; types 0xb and
// 0x3 are accessed execute/read code and read/write data.
void hvm_get_segment_register(vcpu *, x86_segment seg, segment_register *reg)
{
    *reg = segment_register{};
    reg->limit = 0xffffffff;
    reg->attr.fields.db = 1;
    reg->attr.fields.p = 1;
    reg->attr.fields.s = 1;
    reg->attr.fields.type = seg == x86_seg_cs ? 0xb : 0x3;
    reg->attr.fields.dpl = hvm_fake::g_user_mode ? 3 : 0;
}

int hvm_virtual_to_linear_addr(x86_segment, const segment_register *, unsigned long offset, unsigned int,
                               hvm_access_type, unsigned int, unsigned long *linear_addr)
{
    *linear_addr = offset;
    return 1;
}

hvm_copy_result hvm_copy_from_guest_virt(void *buf, unsigned long vaddr, int size, u32 pfec)
{
    return hvm_fake::copy_from_guest(buf, vaddr, size, pfec, true);
}

hvm_copy_result hvm_fetch_from_guest_virt(void *buf, unsigned long vaddr, int size, u32 pfec)
{
    return hvm_fake::copy_from_guest(buf, vaddr, size, pfec, true);
}

// A failed translation is only returned, with no exception recorded.
hvm_copy_result hvm_fetch_from_guest_virt_nofault(void *buf, unsigned long vaddr, int size, u32 pfec)
{
    return hvm_fake::copy_from_guest(buf, vaddr, size, pfec, false);
}

int handle_mmio_with_translation(unsigned long gva, unsigned long gpfn)
{
    hvm_fake::mmios().push_back({gva, gpfn});
    return 1;
}

}  // namespace vyr
