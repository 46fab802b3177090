/*
 * Hands out page frames of one memory file and maps them into the process, with one lock over the
 * bitmap, the counter and the mapping table. Frames and mappings have separate lifetimes:
 * allocate_frames marks frames used, map_frames gives them an address, and unmap_frames removes
 * that address without freeing them. The file and bitmap are created on first use. The table keeps
 * each mapping's frame list, which is how an address is turned back into a frame.
 */
#include "platform/kernel/physical_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

namespace platform::kernel {

namespace {

struct mapping {
    uint32_t pages;
    mapping_kind kind;
    std::vector<uint32_t> frames;
};

std::mutex memory_lock;
int memory_file = -1;
std::vector<bool> in_use;
uint32_t used;
// Where the next search starts; it can equal kPhysicalFrames after the last frame is taken, and
// the search then starts at `low`.
uint32_t next_fit = kFirstAllocatableFrame;
std::map<uintptr_t, mapping> mappings;   // by base address

// Call with memory_lock held: it sets up the bitmap and descriptor on the first call.
int file()
{
    if (memory_file >= 0)
        return memory_file;
    int fd = memfd_create("zalt-physical-memory", MFD_CLOEXEC);
    if (fd < 0 || ftruncate64(fd, int64_t(kPhysicalFrames) * kPageSize) != 0) {
        // Nothing of the machine can be built without it.
        std::fprintf(stderr, "zalt: the host gives this process no memory file for machine "
                             "memory (memfd_create: %s); the hypervisor cannot start\n",
                     std::strerror(errno));
        std::_Exit(1);  // the allocator's lock is held: no exit handlers
    }
    in_use.assign(kPhysicalFrames, false);
    memory_file = fd;
    return fd;
}

const mapping *find(uintptr_t address, uintptr_t *base)
{
    // upper_bound finds the first mapping above the address, so the one before it is the only
    // candidate; the size check then rejects addresses past its end.
    auto it = mappings.upper_bound(address);
    if (it == mappings.begin())
        return nullptr;
    --it;
    if (address >= it->first + uintptr_t(it->second.pages) * kPageSize)
        return nullptr;
    *base = it->first;
    return &it->second;
}

}  // namespace

uint32_t allocate_frames(uint32_t count, uint32_t *frames, uint32_t low, uint32_t high)
{
    std::lock_guard<std::mutex> g(memory_lock);
    file();
    if (low < kFirstAllocatableFrame)
        low = kFirstAllocatableFrame;
    if (high >= kPhysicalFrames)
        high = kPhysicalFrames - 1;
    if (low > high)
        return 0;
    uint32_t span = high - low + 1;
    uint32_t start = next_fit >= low && next_fit <= high ? next_fit : low;
    uint32_t got = 0;
    for (uint32_t step = 0; step < span && got < count; ++step) {
        // Wraps within the range: with low 0x100, high 0x1FF and start 0x1FE, the order is 0x1FE,
        // 0x1FF, 0x100.
        uint32_t f = low + (start - low + step) % span;
        if (in_use[f])
            continue;
        in_use[f] = true;
        frames[got++] = f;
        next_fit = f + 1;
    }
    used += got;
    return got;
}

void free_frames(const uint32_t *frames, uint32_t count)
{
    std::lock_guard<std::mutex> g(memory_lock);
    for (uint32_t i = 0; i < count; ++i) {
        // Out-of-range or already free frames are skipped, which keeps `used` equal to the bits
        // set.
        if (frames[i] < kPhysicalFrames && in_use[frames[i]]) {
            in_use[frames[i]] = false;
            --used;
        }
    }
}

uint32_t frames_in_use()
{
    std::lock_guard<std::mutex> g(memory_lock);
    return used;
}

void *map_frames(const uint32_t *frames, uint32_t count, mapping_kind kind)
{
    if (count == 0)
        return nullptr;
    for (uint32_t i = 0; i < count; ++i)
        if (frames[i] >= kPhysicalFrames)
            return nullptr;
    std::lock_guard<std::mutex> g(memory_lock);
    int fd = file();
    size_t bytes = size_t(count) * kPageSize;
    // Reserves the whole span first, so the MAP_FIXED calls below replace only pages of this area.
    void *area = mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (area == MAP_FAILED)
        return nullptr;
    // Pool holds code (the hypervisor image), views into the process do not.
    int prot = kind == mapping_kind::user_view ? PROT_READ | PROT_WRITE
                                               : PROT_READ | PROT_WRITE | PROT_EXEC;
    auto *base = static_cast<uint8_t *>(area);
    for (uint32_t i = 0; i < count;) {
        // Consecutive frames share one mmap: frames 5, 6, 7, 9 take two calls.
        uint32_t run = 1;
        while (i + run < count && frames[i + run] == frames[i] + run)
            ++run;
        void *p = mmap64(base + size_t(i) * kPageSize, size_t(run) * kPageSize, prot,
                         MAP_SHARED | MAP_FIXED, fd, int64_t(frames[i]) * kPageSize);
        if (p == MAP_FAILED) {
            // Drops the entire area, including runs already placed.
            munmap(area, bytes);
            return nullptr;
        }
        i += run;
    }
    mappings[uintptr_t(base)] = mapping{count, kind, std::vector<uint32_t>(frames, frames + count)};
    return base;
}

bool unmap_frames(void *base, uint32_t count, mapping_kind kind)
{
    std::lock_guard<std::mutex> g(memory_lock);
    auto it = mappings.find(uintptr_t(base));
    // Base, kind and count must all match, so part of a mapping can't be removed.
    if (it == mappings.end() || it->second.kind != kind || it->second.pages != count)
        return false;
    munmap(base, size_t(count) * kPageSize);
    mappings.erase(it);
    return true;
}

// Accepts an address anywhere inside a mapping: base + 0x1234 reads the second entry of its frame
// list.
bool frame_of(const void *address, uint32_t *frame)
{
    std::lock_guard<std::mutex> g(memory_lock);
    uintptr_t base;
    const mapping *m = find(uintptr_t(address), &base);
    if (!m)
        return false;
    *frame = m->frames[(uintptr_t(address) - base) / kPageSize];
    return true;
}

uint32_t pool_block_pages(const void *base)
{
    std::lock_guard<std::mutex> g(memory_lock);
    auto it = mappings.find(uintptr_t(base));
    if (it == mappings.end() || it->second.kind != mapping_kind::pool)
        return 0;
    return it->second.pages;
}

}  // namespace platform::kernel
