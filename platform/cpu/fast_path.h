// The fast path of the core's VMX instructions and of the other privileged
// instructions of its entry and exit path (CLI, STI, CR2, the CR3 read) and
// of a local TLB flush (the CR4 read, the CR3 load): the accessors the image
// lists in its binding table (include/shared/vmx_binding.h) are bound
// to this layer's implementations by a jump patched over their first bytes,
// so the instructions the core issues on every exit and entry cost a call
// instead of a signal. Everything not bound keeps trapping.
#pragma once

#include <stdint.h>

namespace platform::cpu {

// Finds the image's binding table and binds every entry it lists. Returns
// the number of entries bound (0 when the image has no table).
int bind_vmx_accessors(void *image, uint32_t size);

// Binds one table (for tests, whose accessors lie outside any image).
int bind_vmx_table(const void *table, uint32_t image_start, uint32_t image_end);

}  // namespace platform::cpu
