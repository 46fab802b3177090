// Non-paged pool, MDLs and mappings, all over the physical memory file.
#include "platform/kernel/kernel_services.h"
#include "platform/kernel/physical_memory.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

using namespace platform::kernel;

namespace platform::kernel {

// The programs' allocators never fail on purpose.
__attribute__((weak)) bool memory_fault_due(memory_fault)
{
    return false;
}

}  // namespace platform::kernel

namespace {

// Summed in 64 bits so a length near 4 GB can't wrap. Offset 0xFF0 with 0x20 bytes crosses a page
// boundary and gives 2; offset 0 with 0 bytes gives 0.
uint32_t pages_spanned(uint32_t offset, uint32_t bytes)
{
    return uint32_t((uint64_t(offset) + bytes + kPageSize - 1) / kPageSize);
}

// Header and PFN array share one pool block, so a single pool free releases both. The allocation
// also counts towards an armed pool_allocation fault.
MDL *new_mdl(uint32_t pages)
{
    size_t bytes = sizeof(MDL) + size_t(pages) * sizeof(PFN_NUMBER);
    auto *mdl = static_cast<MDL *>(ExAllocatePoolWithTag(NonPagedPool, bytes, 0));
    if (!mdl)
        return nullptr;
    *mdl = MDL{};
    // Size has only 16 bits, so large MDLs store the cap; page counts here come from ByteOffset
    // and ByteCount instead.
    mdl->Size = bytes <= 0x7FFF ? int16_t(bytes) : int16_t(0x7FFF);
    return mdl;
}

uint32_t mdl_pages(const MDL *mdl)
{
    return pages_spanned(mdl->ByteOffset, mdl->ByteCount);
}

}  // namespace

extern "C" {

// Every block takes whole pages of its own and starts on a page boundary. The contents are not
// cleared: a reused frame still shows its old bytes.
void *ExAllocatePoolWithTag(POOL_TYPE type, size_t bytes, ULONG tag)
{
    (void)type;
    (void)tag;
    if (memory_fault_due(memory_fault::pool_allocation))
        return nullptr;
    uint64_t pages64 = (uint64_t(bytes) + kPageSize - 1) / kPageSize;
    if (pages64 == 0)
        pages64 = 1;
    if (pages64 > kPhysicalFrames)
        return nullptr;
    uint32_t pages = uint32_t(pages64);
    std::vector<uint32_t> frames(pages);
    uint32_t got = allocate_frames(pages, frames.data(), 0, kPhysicalFrames - 1);
    // A partial take counts as failure: nothing is mapped, and just the `got` frames taken go
    // back.
    void *base = got == pages ? map_frames(frames.data(), pages, mapping_kind::pool) : nullptr;
    if (!base)
        free_frames(frames.data(), got);
    return base;
}

void ExFreePoolWithTag(void *block, ULONG tag)
{
    (void)tag;
    if (!block)
        return;
    uint32_t pages = pool_block_pages(block);
    // Only the exact base of a pool mapping passes; a pointer into the block, or a kernel or user
    // view, yields 0 and aborts.
    if (pages == 0) {
        std::fprintf(stderr, "kernel: freeing %p, which is not a pool block\n", block);
        std::abort();
    }
    std::vector<uint32_t> frames(pages);
    // The frame numbers must be read before unmapping, which drops their record. The frames are
    // freed last, so no other allocation can receive one while the old address still reaches it.
    for (uint32_t i = 0; i < pages; ++i)
        frame_of(static_cast<uint8_t *>(block) + size_t(i) * kPageSize, &frames[i]);
    unmap_frames(block, pages, mapping_kind::pool);
    free_frames(frames.data(), pages);
}

void ExFreePool(void *block)
{
    ExFreePoolWithTag(block, 0);
}

// Describes the range without filling the PFN array; MmBuildMdlForNonPagedPool does that. Address
// 0x12345 with length 0x2000 gives StartVa 0x12000, ByteOffset 0x345 and room for 3 pages.
MDL *IoAllocateMdl(void *virtual_address, ULONG length, BOOLEAN secondary, BOOLEAN charge_quota,
                   IRP *irp)
{
    (void)secondary;
    (void)charge_quota;
    (void)irp;
    uintptr_t va = uintptr_t(virtual_address);
    uint32_t offset = uint32_t(va & (kPageSize - 1));
    MDL *mdl = new_mdl(pages_spanned(offset, length));
    if (!mdl)
        return nullptr;
    mdl->StartVa = reinterpret_cast<void *>(va - offset);
    mdl->ByteOffset = offset;
    mdl->ByteCount = length;
    return mdl;
}

// Releases the descriptor alone; the frames it lists stay allocated.
void IoFreeMdl(MDL *mdl)
{
    ExFreePool(mdl);
}

void MmBuildMdlForNonPagedPool(MDL *mdl)
{
    PFN_NUMBER *pfns = MmGetMdlPfnArray(mdl);
    auto *start = static_cast<uint8_t *>(mdl->StartVa);
    for (uint32_t i = 0; i < mdl_pages(mdl); ++i) {
        uint32_t frame = 0;
        if (!frame_of(start + size_t(i) * kPageSize, &frame)) {
            std::fprintf(stderr, "kernel: MDL over %p, which is not non-paged memory\n",
                         start + size_t(i) * kPageSize);
            std::abort();
        }
        pfns[i] = frame;
    }
    mdl->MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL;
    // The buffer's existing address serves as the system address, as no new mapping is made.
    mdl->MappedSystemVa = start + mdl->ByteOffset;
}

// May return fewer pages than asked for, so callers must read ByteCount. The pages have no address
// until MmMapLockedPagesSpecifyCache maps them.
MDL *MmAllocatePagesForMdl(PHYSICAL_ADDRESS low, PHYSICAL_ADDRESS high, PHYSICAL_ADDRESS skip,
                           size_t total_bytes)
{
    (void)skip;
    if (memory_fault_due(memory_fault::page_allocation))
        return nullptr;
    uint64_t pages64 = (uint64_t(total_bytes) + kPageSize - 1) / kPageSize;
    if (pages64 == 0 || pages64 > kPhysicalFrames)
        return nullptr;
    uint32_t pages = uint32_t(pages64);
    MDL *mdl = new_mdl(pages);
    if (!mdl)
        return nullptr;
    uint64_t lo = uint64_t(low.QuadPart) / kPageSize;
    uint64_t hi = uint64_t(high.QuadPart) / kPageSize;
    // The upper bound is inclusive: a high address of 0xFFFFFFFF becomes frame 0xFFFFF, the last
    // one.
    uint32_t got = allocate_frames(pages, MmGetMdlPfnArray(mdl), uint32_t(lo),
                                   hi >= kPhysicalFrames ? kPhysicalFrames - 1 : uint32_t(hi));
    // Needs two frames or more, so the shortened result is never empty; a one-frame request
    // doesn't use up the armed count.
    if (got > 1 && memory_fault_due(memory_fault::short_page_allocation)) {
        free_frames(MmGetMdlPfnArray(mdl) + got - 1, 1);
        --got;
    }
    if (got == 0) {
        ExFreePool(mdl);
        return nullptr;
    }
    mdl->ByteCount = got * kPageSize;
    mdl->MdlFlags = MDL_PAGES_FROM_MDL_ALLOC | MDL_PAGES_LOCKED;
    return mdl;
}

// The descriptor itself survives and needs its own pool free. Clearing ByteCount makes a repeated
// call free nothing, but it also changes the page count, so views must be unmapped first.
void MmFreePagesFromMdl(MDL *mdl)
{
    free_frames(MmGetMdlPfnArray(mdl), mdl_pages(mdl));
    mdl->ByteCount = 0;
}

// Failure depends on the mode: a user mapping raises a status, a kernel mapping returns null. Only
// the kernel address is recorded in the MDL.
void *MmMapLockedPagesSpecifyCache(MDL *mdl, KPROCESSOR_MODE mode, MEMORY_CACHING_TYPE cache,
                                   void *requested_address, ULONG bug_check_on_failure,
                                   ULONG priority)
{
    (void)cache;
    (void)requested_address;
    (void)bug_check_on_failure;
    (void)priority;
    uint32_t pages = mdl_pages(mdl);
    if (mode == UserMode) {
        if (memory_fault_due(memory_fault::user_mapping))
            ExRaiseStatus(STATUS_INSUFFICIENT_RESOURCES);
        void *base = map_frames(MmGetMdlPfnArray(mdl), pages, mapping_kind::user_view);
        if (!base)
            ExRaiseStatus(STATUS_INSUFFICIENT_RESOURCES);
        return static_cast<uint8_t *>(base) + mdl->ByteOffset;
    }
    void *base = map_frames(MmGetMdlPfnArray(mdl), pages, mapping_kind::kernel_view);
    if (!base)
        return nullptr;
    mdl->MappedSystemVa = static_cast<uint8_t *>(base) + mdl->ByteOffset;
    mdl->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
    return mdl->MappedSystemVa;
}

void MmUnmapLockedPages(void *base, MDL *mdl)
{
    // The mapping call returned its base plus ByteOffset; rounding down recovers the base that
    // unmap_frames looks up.
    auto *start = reinterpret_cast<void *>(uintptr_t(base) & ~uintptr_t(kPageSize - 1));
    uint32_t pages = mdl_pages(mdl);
    // The kind isn't passed in, so both are tried; a mismatch removes nothing.
    if (unmap_frames(start, pages, mapping_kind::user_view) ||
        unmap_frames(start, pages, mapping_kind::kernel_view)) {
        mdl->MdlFlags &= int16_t(~MDL_MAPPED_TO_SYSTEM_VA);
        return;
    }
    ExRaiseStatus(STATUS_INVALID_PARAMETER);
}

// An address this layer hasn't mapped gives 0. Frame 0x123 with page offset 0xABC gives 0x123ABC.
PHYSICAL_ADDRESS MmGetPhysicalAddress(void *address)
{
    PHYSICAL_ADDRESS pa{};
    uint32_t frame;
    if (frame_of(address, &frame))
        pa.QuadPart = int64_t(frame) * kPageSize + (uintptr_t(address) & (kPageSize - 1));
    return pa;
}

}  // extern "C"
