// The hypervisor-control wrappers that device code and the domain builder
// call: HVM parameters, interrupt lines, dirty video memory, frame
// translation, views of guest memory and the version hypercall.
#include "dm/guest_memory.h"
#include "dm/zalt_win.h"
#include "include/shared/hvm_op.h"
#include "include/shared/memory.h"
#include "include/shared/zalt_ioctl.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

// Parameters always name the guest domain, whatever the caller passes.
constexpr uint16_t guest_domain = 1;

}  // namespace

// Like the other HVM wrappers below, this zeroes a request record, fills in the member for its
// operation, sends it with zalt_hv_hvmop and returns the result unchanged. The value is widened
// without a sign, so 0xFFFFFFFF travels as 0x00000000FFFFFFFF.
int hv_set_hvm_param(int, int, int index, uint32_t value)
{
    zalt_hvmop_arg arg = {};
    arg.param.domid = guest_domain;
    arg.param.index = uint32_t(index);
    arg.param.value = value;
    return zalt_hv_hvmop(HVM_OP_SET_PARAM, &arg);
}

// The value is stored whatever the result, so callers must check the return code before they use
// it, and value must not be null. Only the low 32 bits are kept: 0x1234567800000042 comes back as
// 0x42.
int hv_get_hvm_param(int, int, int index, uint32_t *value)
{
    zalt_hvmop_arg arg = {};
    arg.param.domid = guest_domain;
    arg.param.index = uint32_t(index);
    int rc = zalt_hv_hvmop(HVM_OP_GET_PARAM, &arg);
    *value = uint32_t(arg.param.value);
    return rc;
}

int hv_hvm_set_isa_irq_level(int, int dom, uint8_t isa_irq, unsigned int level)
{
    zalt_hvmop_arg arg = {};
    // The level is cut to eight bits, so 256 would arrive as 0.
    arg.isa_irq_level = {uint16_t(dom), isa_irq, uint8_t(level)};
    return zalt_hv_hvmop(HVM_OP_SET_ISA_IRQ_LEVEL, &arg);
}

int hv_hvm_restart(int, int dom)
{
    zalt_hvmop_arg arg = {};
    arg.restart.domid = uint16_t(dom);
    return zalt_hv_hvmop(HVM_OP_RESTART, &arg);
}

int hv_get_vcpu_registers(int, int dom, vyr_hvm_registers *regs)
{
    zalt_hvmop_arg arg = {};
    arg.get_registers.domid = uint16_t(dom);
    // The record carries the buffer's address in 32 bits, whereas the dirty bitmap's address below
    // travels in 64.
    arg.get_registers.registers = uint32_t(uintptr_t(regs));
    return zalt_hv_hvmop(HVM_OP_GET_REGISTERS, &arg);
}

int hv_hvm_set_pci_link_route(int, int dom, uint8_t link, uint8_t isa_irq)
{
    zalt_hvmop_arg arg = {};
    arg.pci_link_route = {uint16_t(dom), link, isa_irq};
    return zalt_hv_hvmop(HVM_OP_SET_PCI_LINK_ROUTE, &arg);
}

int hv_hvm_set_pci_intx_level(int, int dom, uint8_t domain, uint8_t bus, uint8_t device,
                              uint8_t intx, unsigned int level)
{
    zalt_hvmop_arg arg = {};
    // The initialiser is positional and must follow the field order of the record.
    arg.pci_intx_level = {uint16_t(dom), domain, bus, device, intx, uint8_t(level), 0};
    return zalt_hv_hvmop(HVM_OP_SET_PCI_INTX_LEVEL, &arg);
}

int hv_hvm_track_dirty_vram(int, int dom, uint64_t first_pfn, uint64_t nr, unsigned long *bitmap)
{
    zalt_hvmop_arg arg = {};
    arg.track_dirty_vram.domid = uint16_t(dom);
    arg.track_dirty_vram.first_pfn = first_pfn;
    arg.track_dirty_vram.nr = nr;
    arg.track_dirty_vram.dirty_bitmap = uint64_t(uintptr_t(bitmap));
    return zalt_hv_hvmop(HVM_OP_TRACK_DIRTY_VRAM, &arg);
}

// Unlike the HVM wrappers, a failure here becomes -1 with the positive code in errno: a result of
// -3 gives errno 3.
int hv_domain_memory_translate_gpfn_list(int, int dom, unsigned long nr_gpfns,
                                         uint32_t *gpfn_list, uint32_t *mfn_list)
{
    vyr_translate_gpfn_list op = {};
    op.domid = uint16_t(dom);
    op.nr_gpfns = uint32_t(nr_gpfns);
    op.gpfn_list = uint32_t(uintptr_t(gpfn_list));
    op.mfn_list = uint32_t(uintptr_t(mfn_list));
    int rc = zalt_hv_memop(VYRMEM_translate_gpfn_list, &op);
    if (rc) {
        fprintf(stderr, "Failed translation for dom %d (%ld PFNs)\n", dom, long(nr_gpfns));
        // Set after the message, because fprintf may itself change errno.
        errno = -rc;
        return -1;
    }
    return 0;
}

// The view is made for the global domid, not for the domain passed in. The driver overwrites arr,
// so a caller that still needs its frame numbers goes through hv_map_foreign_pages.
void *hv_map_foreign_batch(int, int, int prot, uint32_t *arr, int num)
{
    return zalt_hv_mmapbatch(arr, num, prot, domid);
}

// Gives a view of num pages or nothing: a single frame that could not be mapped undoes the whole
// view. The caller's list is left unchanged.
void *hv_map_foreign_pages(int handle, int dom, int prot, const uint32_t *arr, int num)
{
    if (num <= 0) {
        errno = EINVAL;
        return nullptr;
    }
    // The driver writes machine frames over the list it is given.
    uint32_t *copy = static_cast<uint32_t *>(malloc(size_t(num) * sizeof *copy));
    if (!copy)
        return nullptr;
    memcpy(copy, arr, size_t(num) * sizeof *copy);
    void *view = hv_map_foreign_batch(handle, dom, prot, copy, num);
    if (view) {
        for (int i = 0; i < num; ++i) {
            // A frame that failed comes back with its top four bits set, such as 0xF0000005.
            if ((copy[i] & 0xF0000000u) == 0xF0000000u) {
                errno = EINVAL;
                hv_munmap(view, num * 4096);
                view = nullptr;
                break;
            }
        }
    }
    free(copy);
    return view;
}

// Makes no new mapping but points into the domain's own RAM, so the range must lie inside one
// chunk, where pages are contiguous. Otherwise it returns null with errno EINVAL.
void *hv_map_foreign_range(int, int dom, int size, int, unsigned long mfn)
{
    // The last page touched: 4096 bytes at page 8191 end in 8191, but 8192 bytes end in 8192,
    // which belongs to the next chunk.
    unsigned long last = mfn + (unsigned long)(size > 0 ? size - 1 : 0) / 4096;
    uint8_t *view = nullptr;
    if (dom == domid && size > 0 && mfn / ZALT_VMAP_CHUNK_PAGES == last / ZALT_VMAP_CHUNK_PAGES &&
        phys_addr_vmap(uint64_t(last) * 4096))
        view = phys_addr_vmap(uint64_t(mfn) * 4096);
    if (!view)
        errno = EINVAL;
    return view;
}

// While foreign mappings are off, no request is sent and size is returned; afterwards the driver's
// result is. A nonzero return is therefore not in itself a failure. The driver counts whole pages,
// so 8192 bytes become 2.
int hv_munmap(void *addr, int size)
{
    if (!hv_gorf_use_foreign_mappings.load())
        return size;
    return zalt_hv_munmap(addr, size / 4096);
}

int hv_clear_domain_page(int handle, int dom, unsigned long pfn)
{
    void *page = hv_map_foreign_range(handle, dom, 4096, 3, pfn);
    if (!page)
        return -1;
    memset(page, 0, 4096);
    hv_munmap(page, 4096);
    return 0;
}

// A negative cmd is sign-extended on its way to the driver, so -1 arrives as 64 one bits.
int hv_version(int, int cmd, void *arg)
{
    return zalt_hv_version(cmd, arg);
}
