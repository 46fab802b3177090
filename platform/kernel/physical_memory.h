// The machine's physical memory: one sparse memory file whose page n is
// machine frame n (frames 0 to kPhysicalFrames-1). Non-paged pool, pages
// given out for MDLs and views into the calling process are all mappings of
// that file, so every view of a frame shows the same bytes.
#pragma once

#include <stdint.h>
#include <stddef.h>

namespace platform::kernel {

constexpr uint32_t kPageSize = 4096;
constexpr uint32_t kPhysicalFrames = 0x100000;   // 4 GB
// Frames below this are never handed out (the low megabyte stays free).
constexpr uint32_t kFirstAllocatableFrame = 0x100;

// Takes up to `count` free frames in [low, high] (not contiguous); returns
// how many it took.
uint32_t allocate_frames(uint32_t count, uint32_t *frames, uint32_t low, uint32_t high);
void free_frames(const uint32_t *frames, uint32_t count);
uint32_t frames_in_use();

enum class mapping_kind { pool, kernel_view, user_view };

// Maps the frames at a fresh address this layer chooses; null on failure.
void *map_frames(const uint32_t *frames, uint32_t count, mapping_kind kind);
// Removes a whole mapping made by map_frames of that kind and page count;
// false when [base, base + count pages) is not one.
bool unmap_frames(void *base, uint32_t count, mapping_kind kind);
// The frame behind a mapped address; false when the address is not mapped
// by this layer.
bool frame_of(const void *address, uint32_t *frame);
// The frames of the pool block at `base` (its page count), or 0 if none.
uint32_t pool_block_pages(const void *base);

// The allocators' test seam: true when this call must fail. The layer's own
// definition is weak and never fails; tests link the failure injection
// (memory_fault_injection.h), which replaces it.
enum class memory_fault { pool_allocation, page_allocation, short_page_allocation, user_mapping };
bool memory_fault_due(memory_fault kind);

}  // namespace platform::kernel
