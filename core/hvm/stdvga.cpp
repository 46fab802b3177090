// The standard-VGA write cache: while the adapter is in standard VGA mode the
// core keeps its own copy of the four planes, answers window reads from it at
// once and queues every access to the device model on the buffered ring, so
// the two copies move in step without a round trip.
#include "core/hvm/stdvga.h"

#include "core/bug.h"
#include "core/console.h"
#include "core/domain.h"
#include "core/hvm/io.h"
#include "core/hvm/support.h"
#include "core/lib.h"
#include "core/mm.h"
#include "core/mm/p2m.h"
#include "core/page_alloc.h"

namespace vyr {

namespace {

// Port writes update a shadow of the sequencer and graphics registers, and those registers decide
// how each window access is turned into reads and writes of the plane copy. The port handler
// answers X86EMUL_RC_CANNOT whatever it snooped, while the window handler acts on the copy first
// and then offers the request to the buffered ring. Both handlers take the lock in hvm_hw_stdvga,
// and the helpers between them rely on it being held. stdvga_init must have obtained the whole set
// of pages before a handler is registered, because the copy is addressed without null checks.
constexpr u32 VGA_WINDOW_BASE = 0xA0000;
constexpr u32 VGA_WINDOW_SIZE = 0x20000;
constexpr u32 VRAM_BYTES = STDVGA_VRAM_PAGES * PAGE_SIZE;

// Bits kept on a write, by register index. Later code leans on these limits: the 0x0F entries keep
// mask16 indexes below 16, and 0x03 for gr[4] keeps the plane shift at 24 or less.
constexpr u8 sr_mask[8] = {0x03, 0x3D, 0x0F, 0x3F, 0x0E, 0x00, 0x00, 0xFF};
constexpr u8 gr_mask[9] = {0x0F, 0x0F, 0x0F, 0x1F, 0x03, 0x7B, 0x0F, 0x0F, 0xFF};

// Entry i has byte p set where bit p of i is set.
constexpr u32 expand4(unsigned int i)
{
    u32 v = 0;
    for (unsigned int p = 0; p < 4; p++)
        if (i & (1u << p))
            v |= 0xFFu << (p * 8);
    return v;
}
constexpr u32 mask16[16] = {expand4(0),  expand4(1),  expand4(2),  expand4(3),
                            expand4(4),  expand4(5),  expand4(6),  expand4(7),
                            expand4(8),  expand4(9),  expand4(10), expand4(11),
                            expand4(12), expand4(13), expand4(14), expand4(15)};
static_assert(mask16[5] == 0x00FF00FF && mask16[15] == 0xFFFFFFFF);

hvm_hw_stdvga &vga_of(domain *d)
{
    return d->arch.hvm_domain.stdvga;
}

// Byte idx of the copy (plane idx & 3 of VGA address idx >> 2); every index
// wraps inside the 256 KB.
u8 *vram_byte(hvm_hw_stdvga &s, u32 idx)
{
    // Offsets can exceed the copy: with memory map 0, address 0x10000 in a planar mode gives index
    // 0x40000, which wraps to 0.
    idx %= VRAM_BYTES;
    auto *page = static_cast<u8 *>(zalt_mfn_to_virt(page_to_mfn(s.vram_page[idx >> PAGE_SHIFT])));
    return page + (idx & (PAGE_SIZE - 1));
}

u32 *vram_word(hvm_hw_stdvga &s, u32 addr)
{
    // Plane p is byte p of the word. The index is a multiple of four, so the word cannot straddle
    // two pages.
    return reinterpret_cast<u32 *>(vram_byte(s, addr * 4));
}

u8 rotate_right(u8 v, unsigned int n)
{
    // Callers pass the whole of gr[3], whose bits 3-4 select the logical operation, so only the
    // low three bits count. Rotating 0x1E by 4 gives 0xE1.
    n &= 7;
    return static_cast<u8>((v >> n) | (v << ((8 - n) & 7)));
}

void stdvga_out(domain *d, hvm_hw_stdvga &s, u32 port, u8 val)
{
    switch (port) {
    case 0x3C4:
        s.sr_index = val;
        break;
    case 0x3C5:
        // The index register is stored unmasked, so the bound is checked here; a value for an
        // index past the array is dropped.
        if (s.sr_index < sizeof(s.sr))
            s.sr[s.sr_index] = val & sr_mask[s.sr_index];
        break;
    case 0x3CE:
        s.gr_index = val;
        break;
    case 0x3CF:
        if (s.gr_index < sizeof(s.gr))
            s.gr[s.gr_index] = val & gr_mask[s.gr_index];
        break;
    default:
        break;
    }

    // Re-evaluated after every snooped byte, index writes included. Since stdvga_init leaves both
    // sr[7] and stdvga zero, the first snooped byte enters standard mode unless it makes sr[7]
    // nonzero.
    bool was_std = s.stdvga;
    s.stdvga = s.sr[7] == 0;
    // This transition is the one place that sets cache, so a cache dropped by
    // stdvga_intercept_mmio stays off until standard mode is left and entered again.
    if (!was_std && s.stdvga) {
        s.cache = true;
        guest_printk(GLOG_INFO, d->domain_id, "entering stdvga and caching modes\n");
    } else if (was_std && !s.stdvga) {
        guest_printk(GLOG_INFO, d->domain_id, "leaving stdvga\n");
    }
}

// Offset in the window selected by the memory map, or false outside it.
bool stdvga_mem_offset(const hvm_hw_stdvga &s, u64 addr, u32 *offset)
{
    u32 a = static_cast<u32>(addr) & (VGA_WINDOW_SIZE - 1);
    switch ((s.gr[6] >> 2) & 3) {
    case 0:
        break;
    case 1:
        if (a >= 0x10000)
            return false;
        break;
    case 2:
        // The subtraction is unsigned: an address below the range wraps to a huge value, so the
        // one comparison rejects both sides. For 0xA0000, a becomes 0xFFFF0000.
        a -= 0x10000;
        if (a >= 0x8000)
            return false;
        break;
    default:
        a -= 0x18000;
        if (a >= 0x8000)
            return false;
        break;
    }
    *offset = a;
    return true;
}

u8 stdvga_mem_readb(hvm_hw_stdvga &s, u64 addr)
{
    u32 a;
    if (!stdvga_mem_offset(s, addr, &a))
        return 0xFF;

    // The chain 4 and odd/even paths return without loading the latch; only the planar path below
    // does.
    if (s.sr[4] & 0x08)  // chain 4
        return *vram_byte(s, a);
    if (s.gr[5] & 0x10) {  // odd/even
        u32 plane = (s.gr[4] & 2) | (a & 1);
        // With a = 3 and gr[4] = 2 the plane is 3 and the index is 4 | 3 = 7, which is plane 3 of
        // VGA address 1.
        return *vram_byte(s, ((a & ~1u) << 1) | plane);
    }
    // Loaded in both read modes, as later planar writes combine with it.
    s.latch = *vram_word(s, a);
    if (!(s.gr[5] & 0x08))  // read mode 0
        return static_cast<u8>(s.latch >> (s.gr[4] * 8));
    // Read mode 1: colour compare over the planes that matter.
    u32 t = (s.latch ^ mask16[s.gr[2]]) & mask16[s.gr[7]];
    // Folds the mismatches of all planes into the low byte; the inversion then sets a bit where
    // every compared plane matched. A latch of 0xF0F0F0F0 with gr[2] and gr[7] both 0xF leaves
    // 0x0F and returns 0xF0.
    t |= t >> 16;
    t |= t >> 8;
    return static_cast<u8>(~t);
}

void stdvga_mem_writeb(hvm_hw_stdvga &s, u64 addr, u8 v)
{
    u32 a;
    if (!stdvga_mem_offset(s, addr, &a))
        return;

    if (s.sr[4] & 0x08) {  // chain 4
        if (s.sr[2] & (1u << (a & 3)))
            *vram_byte(s, a) = v;
        return;
    }
    if (s.gr[5] & 0x10) {  // odd/even
        u32 plane = (s.gr[4] & 2) | (a & 1);
        if (s.sr[2] & (1u << plane))
            *vram_byte(s, ((a & ~1u) << 1) | plane) = v;
        return;
    }

    u32 val;
    u8 bit_mask = s.gr[8];
    switch (s.gr[5] & 3) {
    case 0: {
        val = rotate_right(v, s.gr[3]) * 0x01010101u;
        u32 set_mask = mask16[s.gr[1]];
        // Planes enabled in gr[1] take their colour from gr[0] instead of the written byte: gr[1]
        // = 0xF and gr[0] = 5 give 0x00FF00FF for any v.
        val = (val & ~set_mask) | (mask16[s.gr[0]] & set_mask);
        break;
    }
    case 1:
        val = s.latch;
        // Mode 1 skips the logical operation and the bit mask; just the map mask still applies.
        goto plane_write;
    case 2:
        val = mask16[v & 0xF];
        break;
    default:
        // In mode 3 the written byte narrows the bit mask, and the colour comes from gr[0] for all
        // planes, whatever gr[1] holds.
        bit_mask &= rotate_right(v, s.gr[3]);
        val = mask16[s.gr[0]];
        break;
    }

    switch ((s.gr[3] >> 3) & 3) {
    case 1:
        val &= s.latch;
        break;
    case 2:
        val |= s.latch;
        break;
    case 3:
        val ^= s.latch;
        break;
    default:
        break;
    }
    {
        // Bits outside the mask come from the latch, not from memory, so the result depends on the
        // last planar read. Value 0x00FF00FF, mask 0x0F and latch 0x30303030 give 0x303F303F. The
        // braces are needed because C++ forbids the goto above to jump over an initialised
        // variable in its own scope.
        u32 mask = bit_mask * 0x01010101u;
        val = (val & mask) | (s.latch & ~mask);
    }

plane_write:
    // Planes disabled in sr[2] keep what memory holds.
    u32 write_mask = mask16[s.sr[2]];
    u32 *word = vram_word(s, a);
    *word = (*word & ~write_mask) | (val & write_mask);
}

bool sized_size_ok(domain *d, u64 size)
{
    switch (size) {
    case 1:
    case 2:
    case 4:
    case 8:
        return true;
    default:
        guest_printk(GLOG_WARNING, d->domain_id, "invalid io size: %lld\n",
                     static_cast<long long>(size));
        return false;
    }
}

// Accesses wider than a byte go byte by byte, little-endian.
u64 stdvga_mem_read(domain *d, hvm_hw_stdvga &s, u64 addr, u64 size)
{
    if (!sized_size_ok(d, size))
        return 0;
    u64 data = 0;
    // Each byte is mapped on its own, so a wide planar read covers successive VGA addresses and
    // leaves the latch holding the last one.
    for (u64 i = 0; i < size; i++)
        data |= static_cast<u64>(stdvga_mem_readb(s, addr + i)) << (i * 8);
    return data;
}

void stdvga_mem_write(domain *d, hvm_hw_stdvga &s, u64 addr, u64 data, u64 size)
{
    if (!sized_size_ok(d, size))
        return;
    for (u64 i = 0; i < size; i++)
        stdvga_mem_writeb(s, addr + i, static_cast<u8>(data >> (i * 8)));
}

// Device-model MMIO inside the window: a string move there goes window to
// window.
bool is_window_mmio(domain *d, u64 gpa)
{
    if (gpa < VGA_WINDOW_BASE || gpa >= VGA_WINDOW_BASE + VGA_WINDOW_SIZE)
        return false;
    p2m_type_t t;
    (void)gfn_to_mfn(d, static_cast<unsigned long>(gpa >> PAGE_SHIFT), &t);
    return t == p2m_mmio_dm;
}

// Carries out a memory-copy request on the copy; false when its guest side
// is neither RAM nor the window.
bool mmio_move(domain *d, hvm_hw_stdvga &s, ioreq *p)
{
    u64 size = p->size;
    // For a descending move the step is the two's complement of size, so adding it moves the
    // address down.
    u64 step = p->df ? 0 - size : size;
    u64 addr = p->addr;

    // Without a pointer, p->data is the value itself: repeated reads leave the last element there,
    // and repeated writes store the same value.
    if (!p->data_is_ptr) {
        for (u64 i = 0; i < p->count; i++, addr += step) {
            if (p->dir == IOREQ_DIR_READ)
                p->data = stdvga_mem_read(d, s, addr, size);
            else
                stdvga_mem_write(d, s, addr, p->data, size);
        }
        return true;
    }

    if (size > 8)
        return false;
    int bytes = static_cast<int>(size);
    u64 data = p->data;
    for (u64 i = 0; i < p->count; i++, addr += step, data += step) {
        u64 tmp = 0;
        if (p->dir == IOREQ_DIR_READ) {
            tmp = stdvga_mem_read(d, s, addr, size);
            // RAM is tried first, and the window is considered only when that copy fails. Elements
            // moved before a failure stay moved.
            if (hvm_copy_to_guest_phys(data, &tmp, bytes) != HVMCOPY_okay) {
                if (!is_window_mmio(d, data))
                    return false;
                stdvga_mem_write(d, s, data, tmp, size);
            }
        } else {
            if (hvm_copy_from_guest_phys(&tmp, data, bytes) != HVMCOPY_okay) {
                if (!is_window_mmio(d, data))
                    return false;
                tmp = stdvga_mem_read(d, s, data, size);
            }
            stdvga_mem_write(d, s, addr, tmp, size);
        }
    }
    return true;
}

}  // namespace

int stdvga_intercept_pio(int dir, u32 port, u32 bytes, u32 *val)
{
    if (dir != IOREQ_DIR_WRITE)
        return X86EMUL_RC_CANNOT;
    domain *d = current->domain;
    hvm_hw_stdvga &s = vga_of(d);
    spin_lock(&s.lock);
    if (bytes == 1) {
        stdvga_out(d, s, port, static_cast<u8>(*val));
    } else if (bytes == 2) {
        // Low byte first, since it sets the index the high byte is stored under: 0x0F02 at 0x3C4
        // puts 0x0F in sr[2].
        stdvga_out(d, s, port, static_cast<u8>(*val));
        stdvga_out(d, s, port + 1, static_cast<u8>(*val >> 8));
    }
    spin_unlock(&s.lock);
    return X86EMUL_RC_CANNOT;
}

int stdvga_intercept_mmio(ioreq *p)
{
    domain *d = current->domain;
    hvm_hw_stdvga &s = vga_of(d);

    if (p->size > 8) {
        guest_printk(GLOG_WARNING, d->domain_id, "invalid mmio size %d\n",
                     static_cast<int>(p->size));
        return X86EMUL_RC_CANNOT;
    }

    bool queue;
    spin_lock(&s.lock);
    if (s.stdvga && s.cache) {
        queue = p->type == IOREQ_MEM_COPY && mmio_move(d, s, p);
        if (!queue) {
            guest_printk(GLOG_WARNING, d->domain_id,
                         "unsupported mmio request type:%d addr:0x%04x data:0x%04x size:%d "
                         "count:%d state:%d isptr:%d dir:%d df:%d\n",
                         p->type, static_cast<unsigned int>(p->addr),
                         static_cast<unsigned int>(p->data), static_cast<int>(p->size),
                         static_cast<int>(p->count), p->state, p->data_is_ptr, p->dir, p->df);
            // The copy has missed this request, so later reads must go to the device model.
            s.cache = false;
        }
    } else {
        // A write can be queued without an answer, but a read needs the device model's data.
        queue = p->dir == IOREQ_DIR_WRITE;
    }
    spin_unlock(&s.lock);

    // If the ring refuses the request, the caller gets X86EMUL_RC_CANNOT although the copy may
    // already have changed.
    return queue && hvm_buffered_io_send(p) ? X86EMUL_RC_OK : X86EMUL_RC_CANNOT;
}

void stdvga_init(domain *d)
{
    hvm_hw_stdvga &s = vga_of(d);
    // Clears the lock as well, so it must precede spin_lock_init.
    memset(&s, 0, sizeof(s));
    spin_lock_init(&s.lock);

    unsigned int i = 0;
    for (; i < STDVGA_VRAM_PAGES; i++) {
        // Anonymous pages: the guest cannot map the copy.
        heap_index_t idx = alloc_domheap_page(nullptr);
        page_info *pg = idx ? heap_index_to_page(idx) : nullptr;
        zalt_printk("alloc_domheap_page(%s:%d with %p:%x) => %lx/%p\n", __FILE__, __LINE__,
                    static_cast<void *>(nullptr), 0u, idx.i, static_cast<void *>(pg));
        if (pg == nullptr)
            break;
        s.vram_page[i] = pg;
        memset(zalt_mfn_to_virt(page_to_mfn(pg)), 0, PAGE_SIZE);
    }

    // After a failed allocation no handler is registered; the pages already obtained stay in
    // vram_page for stdvga_deinit to free.
    if (i == STDVGA_VRAM_PAGES) {
        register_portio_handler(d, 0x3C4, 2, stdvga_intercept_pio);
        register_portio_handler(d, 0x3CE, 2, stdvga_intercept_pio);
        register_buffered_io_handler(d, VGA_WINDOW_BASE, VGA_WINDOW_SIZE, stdvga_intercept_mmio);
    }
    zalt_printk("stdvga_init done\n");
}

void stdvga_deinit(domain *d)
{
    hvm_hw_stdvga &s = vga_of(d);
    for (page_info *&pg : s.vram_page) {
        if (pg == nullptr)
            continue;
        ASSERT(is_heap_mfn(page_to_mfn(pg)));
        free_domheap_page(page_to_heap_index(pg));
        // Clearing the slot lets stdvga_deinit run again without freeing a page twice.
        pg = nullptr;
    }
}

}  // namespace vyr
