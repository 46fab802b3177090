// Guest RAM: allocated in chunks of 8192 pages, mapped into the calling
// process, and further views of guest frames made and removed on request.
#include "driver/zalt.h"

#include <string.h>

namespace {

// Allocates the guest's machine pages, maps them into the calling process and records each frame
// in three places: the guest's page list, a bitmap of guest frames and the core's table of virtual
// addresses. Later requests map chosen frames again as batch views, with the bitmap deciding which
// frames may be shown. The device extension holds all of this state, and zalt_free_vmappings
// undoes it, views before pages, both at teardown and when creation fails halfway. Views are user
// addresses, so they must be removed in the process that made them.
constexpr uint32_t kMaxPage = 0x100000;

bool is_guest_frame(const struct zalt_devext *ext, uint32_t frame)
{
    // The range test must precede the lookup, since the bitmap has kMaxPage bits. Frame 0x12345 is
    // bit 5 of word 0x91A. Before guest RAM exists the bitmap is null and no frame qualifies.
    return ext->guest_frames && frame < kMaxPage &&
           (ext->guest_frames[frame / 32] & (1u << (frame % 32)));
}

// Carries the arguments through KeTryExcept's single pointer; address is the result when mapping
// and the input when unmapping.
struct map_call {
    MDL *mdl;
    void *address;
};

void map_user(void *p)
{
    auto *c = static_cast<map_call *>(p);
    // For UserMode this call reports failure by raising an exception, not by returning null, so it
    // has to run under KeTryExcept. The null address lets the system choose the place.
    c->address = MmMapLockedPagesSpecifyCache(c->mdl, UserMode, MmCached, nullptr, 0,
                                              NormalPagePriority);
}

void unmap_user(void *p)
{
    auto *c = static_cast<map_call *>(p);
    MmUnmapLockedPages(c->address, c->mdl);
}

struct slot_write {
    zalt_vmap *slot;
    void *address;
};

void write_slot(void *p)
{
    auto *w = static_cast<slot_write *>(p);
    w->slot->vaddr = w->address;
}

long take_exception(NTSTATUS, EXCEPTION_POINTERS *, void *)
{
    // Takes the exception without marking the core as stopped, unlike zalt_debug_break: a failed
    // mapping only fails the request.
    return EXCEPTION_EXECUTE_HANDLER;
}

MDL *view_mdl(uint32_t count)
{
    // One block holds the MDL header and, right behind it, the frame array. Only the header is
    // zeroed; the caller must fill all count entries before using it.
    auto *mdl = static_cast<MDL *>(ExAllocatePoolWithTag(
        NonPagedPool, sizeof(MDL) + size_t(count) * sizeof(PFN_NUMBER), ZALT_POOL_TAG));
    if (mdl) {
        memset(mdl, 0, sizeof *mdl);
        mdl->ByteCount = count * 4096;
    }
    return mdl;
}

// A view made by ZALTMMAPBATCH, kept so that it goes before its pages do.
void forget_batch_view(struct zalt_devext *ext, void *address)
{
    // Walking the links rather than the nodes lets the head be unlinked like any other entry. An
    // address that is not listed changes nothing.
    for (zalt_batch_view **p = &ext->batch_views; *p; p = &(*p)->next) {
        if ((*p)->address == address) {
            zalt_batch_view *v = *p;
            *p = v->next;
            ExFreePoolWithTag(v, ZALT_POOL_TAG);
            return;
        }
    }
}

}  // namespace

extern "C" void *zalt_map_pages_to_user(uint32_t count, uint32_t *mfns)
{
    if (count == 0 || count > kMaxPage) {
        zalt_warn("zalt: zalt_map_pages_to_user: bad page count %u\n", count);
        return nullptr;
    }
    MDL *mdl = view_mdl(count);
    if (!mdl) {
        zalt_warn("zalt: zalt_map_pages_to_user: alloc for mdl failed\n\n");
        return nullptr;
    }
    // The byte count assumes that PFN_NUMBER is as wide as uint32_t.
    memcpy(MmGetMdlPfnArray(mdl), mfns, size_t(count) * sizeof(uint32_t));
    map_call call{mdl, nullptr};
    NTSTATUS code;
    if (KeTryExcept(map_user, &call, take_exception, nullptr, &code)) {
        zalt_warn("zalt: zalt_map_pages_to_user: MmMapLockedPagesSpecifyCache failed %x\n\n", code);
        call.address = nullptr;
    }
    // The mapping outlives this MDL, which merely described the pages; zalt_unmap_pages_from_user
    // builds a new one from the address.
    ExFreePoolWithTag(mdl, ZALT_POOL_TAG);
    return call.address;
}

extern "C" int zalt_unmap_pages_from_user(uint32_t count, void *va)
{
    if (count == 0 || count > kMaxPage) {
        zalt_warn("zalt: zalt_unmap_pages_from_user: bad page count %u\n", count);
        return 22;
    }
    MDL *mdl = view_mdl(count);
    if (!mdl) {
        zalt_warn("zalt: zalt_unmap_pages_from_user: alloc for mdl failed\n\n");
        return 22;
    }
    mdl->MdlFlags = MDL_PAGES_LOCKED;
    PFN_NUMBER *pfns = MmGetMdlPfnArray(mdl);
    // The frames are recovered from the current address space, so this must come before the
    // unmapping and in the process that owns the view. Physical address 0x12345678 gives frame
    // 0x12345.
    for (uint32_t k = 0; k < count; ++k)
        pfns[k] = PFN_NUMBER(MmGetPhysicalAddress(static_cast<uint8_t *>(va) + 4096u * k).QuadPart >> 12);
    map_call call{mdl, va};
    NTSTATUS code;
    int result = 0;
    if (KeTryExcept(unmap_user, &call, take_exception, nullptr, &code)) {
        zalt_warn("zalt: zalt_unmap_pages_from_user: MmUnmapLockedPages failed %x\n\n", code);
        result = 22;
    }
    ExFreePoolWithTag(mdl, ZALT_POOL_TAG);
    return result;
}

void zalt_free_vmappings(struct zalt_devext *ext)
{
    // Views first: no process keeps access to pages the host gets back.
    while (ext->batch_views) {
        zalt_batch_view *v = ext->batch_views;
        (void)zalt_unmap_pages_from_user(v->pages, v->address);
        // The record goes even if the unmapping failed; otherwise this loop would never end.
        forget_batch_view(ext, v->address);
    }
    if (ext->chunk_views) {
        // Views are filled in chunk order, so the first null one marks where a failed creation
        // stopped.
        for (uint32_t k = 0; k < ext->nr_chunks && ext->chunk_views[k]; ++k) {
            uint32_t pages = ext->chunks[k]->ByteCount / 4096;
            (void)zalt_unmap_pages_from_user(pages, ext->chunk_views[k]);
        }
        ExFreePoolWithTag(ext->chunk_views, ZALT_POOL_TAG);
        ext->chunk_views = nullptr;
    }
    if (ext->chunks) {
        // The core's table forgets each frame before it goes back.
        auto *vmap = zalt_bound.info ? static_cast<zalt_vmap *>(zalt_bound.info->zi_vmaptable)
                                     : nullptr;
        // A null entry ends the chunks that were allocated. The last one may be short, so its own
        // ByteCount gives the number of frames to clear.
        for (uint32_t k = 0; k < ext->nr_chunks && ext->chunks[k]; ++k) {
            PFN_NUMBER *pfns = MmGetMdlPfnArray(ext->chunks[k]);
            for (uint32_t j = 0; vmap && j < ext->chunks[k]->ByteCount / 4096; ++j)
                if (pfns[j] < kMaxPage)
                    vmap[pfns[j]].vaddr = nullptr;
            // This returns the pages but not the MDL describing them, which needs its own free.
            // The frame array lies inside that MDL and must not be read afterwards.
            MmFreePagesFromMdl(ext->chunks[k]);
            ExFreePool(ext->chunks[k]);
        }
        ExFreePoolWithTag(ext->chunks, ZALT_POOL_TAG);
        ext->chunks = nullptr;
    }
    if (ext->scratch) {
        MmFreePagesFromMdl(ext->scratch);
        ExFreePool(ext->scratch);
        ext->scratch = nullptr;
    }
    if (ext->vm_info.vi_p2m)
        ExFreePoolWithTag(ext->vm_info.vi_p2m, ZALT_POOL_TAG);
    if (ext->guest_frames)
        ExFreePoolWithTag(ext->guest_frames, ZALT_POOL_TAG);
    ext->guest_frames = nullptr;
    // No run call may see the count of pages that are gone.
    ext->vm_info.vi_p2m = nullptr;
    ext->vm_info.vi_nrpages = 0;
    ext->nr_chunks = 0;
    // Zero here lets zalt_create_vmappings run again; it refuses while a count is set.
    ext->requested_pages = 0;
}

int zalt_create_vmappings(zalt_vmappings_desc *desc)
{
    struct zalt_devext *ext = zalt_devext;
    if (ext->requested_pages) {
        zalt_warn("zalt: zalt_create_vmappings: cannot change nr pages\n");
        return 22;
    }
    // Read once; more guest pages than machine frames cannot exist.
    uint32_t pages = desc->zvd_nrpages;
    zalt_vmap *slots = desc->zvd_vmappings;
    if (pages == 0 || pages > kMaxPage) {
        zalt_warn("zalt: zalt_create_vmappings: bad nr pages %u\n", pages);
        return 22;
    }
    int result;
    // Rounds up: 20000 pages need 3 chunks of 8192, the last holding 3616.
    uint32_t chunks = (pages + ZALT_VMAP_CHUNK_PAGES - 1) / ZALT_VMAP_CHUNK_PAGES;
    zalt_info_t *zalt_info = zalt_bound.info;
    auto *vmap = static_cast<zalt_vmap *>(zalt_info->zi_vmaptable);
    PHYSICAL_ADDRESS low, high, skip;
    low.QuadPart = 0;
    high.QuadPart = -1;
    skip.QuadPart = 0;

    // Set before the first allocation, so that a second request is refused from here on; the
    // failure path clears it again.
    ext->requested_pages = pages;
    ext->vm_info.vi_p2m = static_cast<uint32_t *>(
        ExAllocatePoolWithTag(NonPagedPool, size_t(pages) * 4, ZALT_POOL_TAG));
    ext->guest_frames = static_cast<uint32_t *>(
        ExAllocatePoolWithTag(NonPagedPool, kMaxPage / 8, ZALT_POOL_TAG));
    if (!ext->vm_info.vi_p2m || !ext->guest_frames) {
        zalt_warn("zalt: zalt_create_vmappings: alloc p2m failed\n");
        result = 12;
        goto fail;
    }
    memset(ext->vm_info.vi_p2m, 0, size_t(pages) * 4);
    memset(ext->guest_frames, 0, kMaxPage / 8);

    ext->chunks = static_cast<MDL **>(
        ExAllocatePoolWithTag(NonPagedPool, chunks * sizeof(MDL *), ZALT_POOL_TAG));
    ext->chunk_views = static_cast<void **>(
        ExAllocatePoolWithTag(NonPagedPool, chunks * sizeof(void *), ZALT_POOL_TAG));
    if (!ext->chunks || !ext->chunk_views) {
        zalt_warn("zalt: zalt_create_vmappings: alloc mdl array failed\n");
        result = 12;
        goto fail;
    }
    memset(ext->chunks, 0, chunks * sizeof(MDL *));
    ext->scratch = MmAllocatePagesForMdl(low, high, skip, 4096);
    if (!ext->scratch) {
        zalt_warn("zalt: zalt_create_vmappings: alloc mdl failed\n");
        result = 12;
        goto fail;
    }
    memset(ext->chunk_views, 0, chunks * sizeof(void *));
    // Set only once both arrays are zeroed. If an earlier step fails, the cleanup loops see zero
    // chunks and never read uninitialized entries.
    ext->nr_chunks = chunks;

    for (uint32_t k = 0; k < chunks; ++k) {
        uint32_t n = pages - ZALT_VMAP_CHUNK_PAGES * k;
        if (n > ZALT_VMAP_CHUNK_PAGES)
            n = ZALT_VMAP_CHUNK_PAGES;
        MDL *mdl = MmAllocatePagesForMdl(low, high, skip, size_t(n) * 4096);
        // MmAllocatePagesForMdl may return fewer pages than asked. The MDL is stored before its
        // size is checked, so that the failure path also gives back a short chunk.
        if (mdl)
            ext->chunks[k] = mdl;
        if (!mdl || mdl->ByteCount < n * 4096) {
            zalt_warn("zalt: zalt_create_vmappings: alloc mdl failed\n");
            result = 12;
            goto fail;
        }
        map_call call{mdl, nullptr};
        NTSTATUS code;
        if (KeTryExcept(map_user, &call, take_exception, nullptr, &code)) {
            zalt_warn("zalt: zalt_create_vmappings: failed to map pages to userspace\n");
            result = 22;
            goto fail;
        }
        ext->chunk_views[k] = call.address;
        // The slot array belongs to the caller and needs one entry per chunk. A bad address there
        // raises an exception, which the guard turns into a failed request.
        slot_write w{&slots[k], call.address};
        if (KeTryExcept(write_slot, &w, take_exception, nullptr, &code)) {
            zalt_warn("zalt: zalt_create_vmappings: update vmappings failed\n");
            result = 22;
            goto fail;
        }
        PFN_NUMBER *pfns = MmGetMdlPfnArray(mdl);
        for (uint32_t j = 0; j < n; ++j) {
            uint32_t f = pfns[j];
            zalt_assert(pfns[j] < zalt_info->zi_max_page);
            // A frame past the bitmap's range fails the whole request, before it could index past
            // the bitmap's end.
            if (f >= kMaxPage) {
                result = 22;
                goto fail;
            }
            // Page 3 of chunk 1 is guest page 8195; its entry gives the machine frame, and that
            // frame's table entry gives the process address.
            ext->vm_info.vi_p2m[ZALT_VMAP_CHUNK_PAGES * k + j] = f;
            ext->guest_frames[f / 32] |= 1u << (f % 32);
            vmap[f].vaddr = static_cast<uint8_t *>(call.address) + 4096u * j;
        }
    }
    // Published last, so the count is nonzero only when the whole page list is filled in.
    ext->vm_info.vi_nrpages = pages;
    return 0;
fail:
    zalt_free_vmappings(ext);
    return result;
}

int zalt_mmapbatch(zalt_mmapbatch_desc *desc)
{
    struct zalt_devext *ext = zalt_devext;
    // The caller's record and list are read once each; what is mapped is
    // the driver's own copy of the list, checked frame by frame.
    int32_t num = desc->zmd_num;
    uint16_t domid = desc->zmd_domid;
    uint32_t *arr = desc->zmd_arr;
    if (num > MAX_MDL_MAP_PAGES) {
        zalt_warn("zalt: zalt_map_pages_to_user: %d > MAX_MDL_MAP_PAGES %d\n\n", num,
                  MAX_MDL_MAP_PAGES);
        return 22;
    }
    // Both list pointers name the caller's array, so the translation overwrites guest frame
    // numbers with machine frames in place. The layout must stay at 16 bytes, which holds with
    // 32-bit pointers.
    struct {
        uint16_t domid;
        uint16_t pad;
        uint32_t nr_gpfns;
        uint32_t *gpfn_list;
        uint32_t *mfn_list;
    } translate = {domid, 0, uint32_t(num), arr, arr};
    static_assert(sizeof translate == 16);
    zalt_memop_desc memop = {8, &translate};
    int rc = zalt_bound.do_memop(&memop);
    if (rc != 0) {
        zalt_warn("zalt: zalt_map_pages_to_user: VYRMEM_translate_gpfn_list failed %x\n\n", rc);
        return rc;
    }
    if (num <= 0) {
        zalt_warn("zalt: zalt_map_pages_to_user: bad page count %d\n", num);
        return 22;
    }
    auto *frames = static_cast<uint32_t *>(
        ExAllocatePoolWithTag(NonPagedPool, size_t(num) * 4, ZALT_POOL_TAG));
    // The record is allocated before the mapping is made, so that no view can exist without one
    // for lack of memory.
    auto *view = static_cast<zalt_batch_view *>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(zalt_batch_view), ZALT_POOL_TAG));
    // The scratch page exists only once guest RAM has been created, so without it the request
    // fails here.
    if (!frames || !view || !ext->scratch) {
        if (frames)
            ExFreePoolWithTag(frames, ZALT_POOL_TAG);
        if (view)
            ExFreePoolWithTag(view, ZALT_POOL_TAG);
        return 22;
    }
    memcpy(frames, arr, size_t(num) * 4);
    // A frame that is not guest RAM (an untranslatable guest frame) is shown
    // as the scratch page; the caller's list still says what it was.
    for (int32_t i = 0; i < num; ++i)
        if (!is_guest_frame(ext, frames[i]))
            frames[i] = MmGetMdlPfnArray(ext->scratch)[0];
    void *address = zalt_map_pages_to_user(uint32_t(num), frames);
    ExFreePoolWithTag(frames, ZALT_POOL_TAG);
    if (!address) {
        ExFreePoolWithTag(view, ZALT_POOL_TAG);
        return 22;
    }
    view->address = address;
    view->pages = uint32_t(num);
    view->next = ext->batch_views;
    ext->batch_views = view;
    desc->zmd_addr = uint64_t(uintptr_t(address));
    return 0;
}

int zalt_munmap(zalt_munmap_desc *desc)
{
    int32_t num = desc->zmd_num;
    void *address = reinterpret_cast<void *>(uintptr_t(uint32_t(desc->zmd_addr)));
    zalt_warn("zalt WARN: zalt_unmap_pages_from_user(%p,%x)\n", address, num);
    if (num <= 0 || num > MAX_MDL_MAP_PAGES) {
        zalt_warn("zalt: zalt_unmap_pages_from_user: bad page count %d\n", num);
        return 22;
    }
    int result = zalt_unmap_pages_from_user(uint32_t(num), address);
    // A view that could not be unmapped stays listed, and zalt_free_vmappings tries it again.
    if (result == 0)
        forget_batch_view(zalt_devext, address);
    return result;
}
