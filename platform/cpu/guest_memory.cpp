/*
 * Turns a guest access into a host pointer or a pending fault. A segment offset is first checked
 * and becomes a linear address; that address is looked up in the TLB, and on a miss the guest's
 * page tables are walked and the page found is put in the TLB. PAE walks start from the PDPTEs
 * held in the guest state, so these must be loaded before the first one. Faults travel as a
 * nonzero return code, which callers pass on unchanged.
 */
#include "platform/cpu/guest_memory.h"

#include <string.h>

#include "platform/cpu/machine_memory.h"

namespace platform::cpu {
namespace {

using vyr::x86_segment;

constexpr uint32_t kPresent = 1, kWritable = 2, kUser = 4, kAccessed = 0x20, kDirty = 0x40,
                   kLarge = 0x80;
constexpr uint32_t kPfPresent = 1, kPfWrite = 2, kPfUser = 4, kPfReserved = 8, kPfFetch = 16;
constexpr uint64_t kPaeFrame = ((1ull << kPhysAddrBits) - 1) & ~0xFFFull;
constexpr uint32_t kCr4Pse = 1u << 4;

// Machine memory nothing backs reads as all ones and ignores writes, like
// an unclaimed bus: a guest's page table can point anywhere.
alignas(4096) const uint8_t g_open_bus[4096] = {
#define X8 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF
#define X64 X8, X8, X8, X8, X8, X8, X8, X8
#define X512 X64, X64, X64, X64, X64, X64, X64, X64
    X512, X512, X512, X512, X512, X512, X512, X512
#undef X512
#undef X64
#undef X8
};
// One per thread, so that discarded writes on different threads do not touch the same memory.
alignas(4096) thread_local uint8_t t_sink[4096];

uint8_t *frame_page(uint64_t frame, guest_access a)
{
    if (void *p = machine_to_host(frame & ~0xFFFull, 4096))
        return static_cast<uint8_t *>(p);
    return a == ACC_WRITE ? t_sink : const_cast<uint8_t *>(g_open_bus);
}

// A page-table entry in machine memory: entries are read whole (the core
// rewrites live 64-bit entries in halves, in an order made for such
// readers) and their A and D bits are set atomically.
struct table_entry {
    uint32_t *low;   // null: not backed
    uint64_t value;
};

table_entry read_entry(uint64_t maddr, bool wide)
{
    void *p = machine_to_host(maddr, wide ? 8 : 4);
    // All ones has the present bit set, so in PAE mode a walk through an unbacked table ends in a
    // reserved-bit fault, not a not-present one.
    if (!p)
        return {nullptr, ~0ull};
    uint64_t v = wide ? load_entry64(static_cast<uint64_t *>(p))
                      : __atomic_load_n(static_cast<uint32_t *>(p), __ATOMIC_ACQUIRE);
    return {static_cast<uint32_t *>(p), v};
}

void set_bits(const table_entry &e, uint32_t bits)
{
    // The atomic OR is skipped when the value read already has the bits. The low half is enough,
    // since A and D are bits 5 and 6.
    if (e.low && (static_cast<uint32_t>(e.value) & bits) != bits)
        __atomic_fetch_or(e.low, bits, __ATOMIC_ACQ_REL);
}

int page_fault(guest_cpu &g, uint32_t la, uint32_t code)
{
    guest_raise(g, 14, true, code);
    // Must follow guest_raise, which overwrites the whole pending event.
    g.pending.address = la;
    return kGuestEvent;
}

struct walk_result {
    uint64_t frame;  // machine address of the 4 KB page
    uint32_t flags;  // combined R/W and U/S of every level
};

// Walks the guest's tables; 0 or kGuestEvent with #PF pending.
int walk(guest_cpu &g, uint32_t la, guest_access a, bool user, walk_result *out)
{
    const bool pae = g.cr4 & kCr4Pae;
    const bool nxe = pae && (g.host->efer & kEferNxe);
    // The fetch bit is reported only when no-execute is enabled. kPfPresent is added later, for
    // faults on entries that are present.
    uint32_t code = (a == ACC_WRITE ? kPfWrite : 0) | (user ? kPfUser : 0) |
                    (a == ACC_FETCH && nxe ? kPfFetch : 0);
    // In PAE entries, the bits from kPhysAddrBits up; bit 63 leaves the set when NXE gives it a
    // meaning.
    const uint64_t reserved = pae ? (~kPaeFrame & ~0xFFFull) & ~(nxe ? 1ull << 63 : 0) : 0;
    uint32_t flags = kWritable | kUser;
    bool no_exec = false;

    table_entry levels[2];
    unsigned depth = 0;
    uint64_t table;
    if (pae) {
        uint64_t pdpte = g.pdpte[la >> 30];
        if (!(pdpte & kPresent))
            return page_fault(g, la, code);
        table = pdpte & kPaeFrame;
    } else {
        table = g.cr3 & ~0xFFFull;
    }

    // The directory, then (unless it maps a large page) the table.
    uint64_t frame = 0;
    for (unsigned level = 0; level < 2; level++) {
        unsigned shift = pae ? (level == 0 ? 21 : 12) : (level == 0 ? 22 : 12);
        // For example, linear 0xC0403000 under PAE takes PDPTE 3, directory entry 2 and table
        // entry 3; with 2-level tables it takes directory entry 0x301 and table entry 3.
        unsigned index = (la >> shift) & (pae ? 0x1FF : 0x3FF);
        table_entry e = read_entry(table + index * (pae ? 8 : 4), pae);
        levels[depth++] = e;
        if (!(e.value & kPresent))
            return page_fault(g, la, code);
        bool large = level == 0 && (e.value & kLarge) && (pae || (g.cr4 & kCr4Pse));
        uint64_t rsvd = reserved;
        // The low address bits a large page cannot use: 13 to 20 for 2 MB, 17 to 21 for 4 MB,
        // whose bits 13 to 16 hold address bits 32 to 35.
        if (large)
            rsvd |= pae ? 0x1FE000ull : 0x3E0000ull;
        if (e.value & rsvd)
            return page_fault(g, la, code | kPfPresent | kPfReserved);
        flags &= static_cast<uint32_t>(e.value);
        if (nxe && (e.value >> 63))
            no_exec = true;
        // A large page yields just the 4 KB frame that la falls in. With 2-level tables, entry
        // 0x00C02083 and la 0x00403000 give 0x00C00000, plus 1 << 32 from bit 13, plus 0x3000:
        // frame 0x100C03000.
        if (large) {
            if (pae)
                frame = (e.value & kPaeFrame & ~0x1FFFFFull) | (la & 0x1FF000);
            else
                frame = (e.value & 0xFFC00000ull) | ((e.value >> 13) & 0xF) << 32 | (la & 0x3FF000);
            break;
        }
        if (level == 1)
            frame = e.value & (pae ? kPaeFrame : 0xFFFFF000ull);
        table = e.value & (pae ? kPaeFrame : 0xFFFFF000ull);
    }

    // Supervisor writes to a read-only page fault only while CR0.WP is set; user writes fault
    // regardless.
    bool denied = (user && !(flags & kUser)) ||
                  (a == ACC_WRITE && !(flags & kWritable) && (user || (g.cr0 & kCr0Wp))) ||
                  (a == ACC_FETCH && no_exec);
    if (denied)
        return page_fault(g, la, code | kPfPresent);

    // Done after every check has passed, so a faulting walk leaves the entries unchanged. Only the
    // entry that maps the page gets the dirty bit.
    for (unsigned i = 0; i < depth; i++)
        set_bits(levels[i], kAccessed | (i + 1 == depth && a == ACC_WRITE ? kDirty : 0));
    out->frame = frame;
    out->flags = flags;
    return 0;
}

// Type bit 8 marks code. It decides how the others read: bit 2 is readable for code but writable
// for data, and bit 4 means expand-down only for data.
bool is_code(const vyr::segment_register &s) { return s.attr.fields.type & 8; }

}  // namespace

int guest_raise(guest_cpu &g, uint8_t vector, bool has_error, uint32_t error)
{
    g.pending = {true, vector, EV_HW_EXCEPTION, has_error, error, 0, 0, 0};
    return kGuestEvent;
}

int guest_checked_segment_address(guest_cpu &g, x86_segment seg, uint32_t off, unsigned n,
                                  guest_access a, uint32_t *la)
{
    if (seg == vyr::x86_seg_none) {
        *la = off;
        return 0;
    }
    const vyr::segment_register &s = g.seg[seg];
    *la = static_cast<uint32_t>(s.base) + off;
    if (seg >= vyr::x86_seg_tr)
        return 0;  // the processor's own accesses to its tables
    // Vector 12 is #SS, 13 is #GP; both carry error code 0 here.
    const uint8_t vector = seg == vyr::x86_seg_ss ? 12 : 13;
    if (!s.attr.fields.p)
        return guest_raise(g, vector, true, 0);
    const unsigned type = s.attr.fields.type;
    if (a == ACC_WRITE && (is_code(s) || !(type & 2)))
        return guest_raise(g, vector, true, 0);
    if (a == ACC_READ && is_code(s) && !(type & 2))
        return guest_raise(g, vector, true, 0);
    if (!guest_within_limit(s, off, n))
        return guest_raise(g, vector, true, 0);
    return 0;
}

bool guest_within_limit(const vyr::segment_register &s, uint32_t off, unsigned n)
{
    // The last byte's offset may wrap past 4 GB: off 0xFFFFFFFE with n 4 gives 1. Only an
    // expand-up or code segment with a 4 GB limit accepts that.
    const uint32_t last = off + n - 1;
    if (!is_code(s) && (s.attr.fields.type & 4)) {  // expand-down
        uint32_t top = s.attr.fields.db ? 0xFFFFFFFFu : 0xFFFFu;
        // Valid offsets lie above the limit: with limit 0xFFF and a 16-bit segment, 0x1000 to
        // 0xFFFF.
        return off > s.limit && last <= top && last >= off;
    }
    return last <= s.limit && (last >= off || s.limit == 0xFFFFFFFFu);
}

int guest_translate_miss(guest_cpu &g, uint32_t la, guest_access a, bool user, uint8_t **host)
{
    walk_result w;
    if (int rc = walk(g, la, a, user, &w))
        return rc;
    uint8_t *page = frame_page(w.frame, a);
    // Filed under the access and privilege just checked; a walk that faults fills nothing.
    g.tlb.fill(la, a, user, page);
    *host = page + (la & 0xFFF);
    return 0;
}

int guest_read_linear(guest_cpu &g, uint32_t la, void *p, unsigned n, guest_access a, bool user)
{
    uint8_t *h;
    unsigned first = 4096 - (la & 0xFFF);
    if (n <= first) {
        if (int rc = guest_translate(g, la, a, user, &h))
            return rc;
        copy_small(p, h, n);
        return 0;
    }
    uint8_t *h2;
    if (int rc = guest_translate(g, la, a, user, &h))
        return rc;
    // Both pages are translated before any byte is copied, so a fault leaves the buffer untouched.
    // An access of 4 bytes at page offset 0xFFE takes 2 from each page.
    if (int rc = guest_translate(g, la + first, a, user, &h2))
        return rc;
    copy_small(p, h, first);
    copy_small(static_cast<uint8_t *>(p) + first, h2, n - first);
    return 0;
}

int guest_write_linear(guest_cpu &g, uint32_t la, const void *p, unsigned n, bool user)
{
    uint8_t *h;
    unsigned first = 4096 - (la & 0xFFF);
    if (n <= first) {
        if (int rc = guest_translate(g, la, ACC_WRITE, user, &h))
            return rc;
        copy_small(h, p, n);
        return 0;
    }
    uint8_t *h2;
    if (int rc = guest_translate(g, la, ACC_WRITE, user, &h))
        return rc;
    // A fault here stops the write before memory changes, though the first page's accessed and
    // dirty bits may already be set.
    if (int rc = guest_translate(g, la + first, ACC_WRITE, user, &h2))
        return rc;
    copy_small(h, p, first);
    copy_small(h2, static_cast<const uint8_t *>(p) + first, n - first);
    return 0;
}

void guest_load_pdptes(guest_cpu &g)
{
    uint64_t base = g.cr3 & ~0x1Full;
    for (unsigned i = 0; i < 4; i++) {
        table_entry e = read_entry(base + i * 8, true);
        // An unbacked PDPTE becomes 0, not present, instead of the all ones read_entry returns.
        // Walks use these copies until the next load, whatever the guest writes to the table.
        g.pdpte[i] = e.low ? e.value : 0;
    }
}

}  // namespace platform::cpu
