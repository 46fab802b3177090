// Small objects on vyr-heap pages. Every block carries a header and two
// guard areas; free blocks are filled with a poison byte, so damage shows at
// the next allocation or free.
#include "core/xmalloc.h"

#include "core/arch/irq.h"
#include "core/bug.h"
#include "core/list.h"
#include "core/lib.h"
#include "core/page_alloc.h"
#include "core/softirq.h"
#include "core/spinlock.h"

namespace vyr {

namespace {

// The alignment pads the header to 128 bytes. With the leading guard behind it, data starts 256
// bytes into the block and keeps the 128-byte alignment.
struct xmalloc_hdr {
    size_t size;  // the whole block: header, guards and data
    // Both links are null while the block is in use; xfree() relies on this to recognise a block
    // that is still on the list.
    list_head freelist;
} __attribute__((aligned(128)));
static_assert(sizeof(xmalloc_hdr) == 128);

constexpr size_t HDR = sizeof(xmalloc_hdr);
constexpr size_t GUARD = 128;
// 384 bytes, which is also the smallest block: a request for 0 bytes gets exactly this.
constexpr size_t OVERHEAD = HDR + 2 * GUARD;
constexpr u8 GUARD_BYTE = 0x5A;
constexpr u8 FREE_BYTE = 0xA5;
// The heap block holds at most 1 GB.
constexpr unsigned long MAX_XMALLOC = 1ul << 30;

list_head freelist = LIST_HEAD_INIT(freelist);
// Guards the list and the headers of the free blocks on it. It is taken with local interrupts off
// and released before pages go back to the heap.
DEFINE_SPINLOCK(freelist_lock);

u8 *bytes(xmalloc_hdr *h)
{
    return reinterpret_cast<u8 *>(h);
}

bool all_bytes(const u8 *p, size_t n, u8 value)
{
    for (size_t i = 0; i < n; i++)
        if (p[i] != value)
            return false;
    return true;
}

// The smallest order whose pages hold size: 4096 bytes give 0 and 4097 give 1 with 4096-byte
// pages.
unsigned int get_order(size_t size)
{
    unsigned int order = 0;
    while ((PAGE_SIZE << order) < size)
        order++;
    return order;
}

// Called with freelist_lock held and h->size already final, since the size sets how much is
// poisoned.
void add_to_freelist(xmalloc_hdr *h)
{
    memset(bytes(h) + HDR, FREE_BYTE, h->size - HDR);
    list_add(&h->freelist, &freelist);
}

// Cuts h down to size; a remainder of at least 256 bytes becomes a free
// block of its own.
void maybe_split(xmalloc_hdr *h, size_t size)
{
    // Both sizes are multiples of 128, so the header of the remainder is aligned too. A new
    // 4096-byte page cut to 512 leaves a free block of 3584.
    size_t leftover = h->size - size;
    // A 128-byte remainder stays with h, whose size is then larger than asked for.
    if (leftover >= 2 * HDR) {
        auto *rest = reinterpret_cast<xmalloc_hdr *>(bytes(h) + size);
        rest->size = leftover;
        add_to_freelist(rest);
        h->size = size;
    }
    h->freelist.next = h->freelist.prev = nullptr;
}

// The trailing guard sits at the end of the block, not of the request. Ten bytes get a 512-byte
// block with 128 bytes of room, so the first guarded byte behind the data is p[128].
void *data_of(xmalloc_hdr *h)
{
    memset(bytes(h) + HDR, GUARD_BYTE, GUARD);
    memset(bytes(h) + h->size - GUARD, GUARD_BYTE, GUARD);
    return bytes(h) + HDR + GUARD;
}

void *xmalloc_new_page(size_t size)
{
    auto *h = static_cast<xmalloc_hdr *>(alloc_vyrheap_page());
    zalt_printk("alloc_vyrheap_page(%s:%d) => %p\n", "xmalloc_new_page", 141, static_cast<void *>(h));
    if (h == nullptr)
        return nullptr;
    // The new page is still private, but maybe_split() may put its remainder on the shared list.
    unsigned long flags = local_irq_save_flags();
    spin_lock(&freelist_lock);
    h->size = PAGE_SIZE;
    maybe_split(h, size);
    spin_unlock(&freelist_lock);
    local_irq_restore(flags);
    return data_of(h);
}

// The block has the size of all its pages, so that xfree() can work out the order again: 8000
// bytes need 8384, which takes four pages and gives a size of 16384.
void *xmalloc_whole_pages(size_t size)
{
    unsigned int order = get_order(size);
    auto *h = static_cast<xmalloc_hdr *>(alloc_vyrheap_pages(order));
    if (h == nullptr)
        return nullptr;
    h->size = PAGE_SIZE << order;
    h->freelist.next = h->freelist.prev = nullptr;
    return data_of(h);
}

}  // namespace

void xmalloc_init()
{
    INIT_LIST_HEAD(&freelist);
}

void *_xmalloc(unsigned long size, unsigned long align)
{
    if (in_irq() || align > XMALLOC_MAX_ALIGN)
        BUG();
    // No block can be larger than the heap block itself.
    if (size > MAX_XMALLOC - OVERHEAD)
        return nullptr;
    // Adds the overhead and rounds up to 128: 1 becomes 512, and 3712 becomes exactly 4096. The
    // limit tested above keeps the sum from wrapping.
    size = (size + OVERHEAD + 127) & ~127ul;
    if (size >= PAGE_SIZE)
        return xmalloc_whole_pages(size);

    unsigned long flags = local_irq_save_flags();
    spin_lock(&freelist_lock);
    xmalloc_hdr *h;
    // First fit: the first block large enough is taken, not the closest in size.
    list_for_each_entry(h, &freelist, freelist) {
        if (h->size < size)
            continue;
        // The poison is checked before the block is reused, so a write into freed memory stops the
        // core here. Blocks too small for the request are passed over unchecked.
        if (h->size == 0 || h->size >= PAGE_SIZE || !all_bytes(bytes(h) + HDR, h->size - HDR, FREE_BYTE))
            BUG();
        list_del(&h->freelist);
        maybe_split(h, size);
        spin_unlock(&freelist_lock);
        local_irq_restore(flags);
        return data_of(h);
    }
    spin_unlock(&freelist_lock);
    local_irq_restore(flags);
    return xmalloc_new_page(size);
}

void *_xmalloc_array(unsigned long size, unsigned long align, unsigned long num)
{
    // Dividing avoids the overflow that a multiplication could hide; testing size first avoids a
    // division by zero.
    if (size && num > 0xFFFFFFFFul / size)
        return nullptr;
    return _xmalloc(size * num, align);
}

void xfree(void *p)
{
    if (in_irq())
        BUG();
    if (p == nullptr)
        return;

    auto *h = reinterpret_cast<xmalloc_hdr *>(static_cast<u8 *>(p) - HDR - GUARD);
    unsigned long addr = reinterpret_cast<unsigned long>(h);
    // A size that no block can have would send the guard check astray.
    if (h->size < OVERHEAD || (h->size & 127) ||
        (h->size < PAGE_SIZE && (addr & ~PAGE_MASK) + h->size > PAGE_SIZE))
        BUG();
    if (!all_bytes(bytes(h) + HDR, GUARD, GUARD_BYTE) ||
        !all_bytes(bytes(h) + h->size - GUARD, GUARD, GUARD_BYTE))
        BUG();
    if ((addr & PAGE_MASK) != (reinterpret_cast<unsigned long>(p) & PAGE_MASK))
        BUG();
    // Non-null links mean that the block is already free.
    if (h->freelist.next || h->freelist.prev)
        BUG();

    // This also takes a single page that maybe_split() left uncut; such blocks have no neighbours
    // to merge with.
    if (h->size >= PAGE_SIZE) {
        free_vyrheap_pages(h, get_order(h->size));
        return;
    }

    unsigned long flags = local_irq_save_flags();
    spin_lock(&freelist_lock);
    xmalloc_hdr *b, *n;
    // The walk goes on after a merge, because a free block may lie on either side. Merging stays
    // within one page, as neighbouring pages may have other owners.
    list_for_each_entry_safe(b, n, &freelist, freelist) {
        unsigned long baddr = reinterpret_cast<unsigned long>(b);
        if ((baddr & PAGE_MASK) != (addr & PAGE_MASK))
            continue;
        if (baddr + b->size == addr) {
            // The free block below absorbs this one.
            list_del(&b->freelist);
            b->size += h->size;
            h = b;
            addr = baddr;
        } else if (addr + h->size == baddr) {
            list_del(&b->freelist);
            h->size += b->size;
        }
    }
    if (h->size == PAGE_SIZE) {
        // A block of page size must begin at the start of its page.
        if (addr & ~PAGE_MASK)
            BUG();
        spin_unlock(&freelist_lock);
        local_irq_restore(flags);
        free_vyrheap_page(h);
        return;
    }
    // Poisons the merged block as a whole, including absorbed headers and this block's old guards;
    // otherwise the check in _xmalloc() would take them for damage.
    add_to_freelist(h);
    spin_unlock(&freelist_lock);
    local_irq_restore(flags);
}

}  // namespace vyr
