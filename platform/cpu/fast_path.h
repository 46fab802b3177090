// The fast path of the core's VMX instructions, of the other privileged
// instructions of its entry and exit path (CLI, STI, CR2, the CR3 read), of a
// local TLB flush (the CR4 read, the CR3 load), and the one path of the
// instructions that read what the processor is (CPUID, SGDT, SIDT, STR): the
// accessors the image lists in its binding table
// (include/shared/vmx_binding.h) are bound to this layer's implementations by
// a jump patched over their first bytes, so the instructions the core issues
// on every exit and entry cost a call instead of a signal, and the core sees
// the processor model on every host, whatever the host lets a process trap.
// Everything else keeps trapping.
#pragma once

#include <stdint.h>

namespace platform::cpu {

// Finds the image's binding table and binds every entry it lists. Returns
// the number of entries bound (0 when the image has no table), or -errno
// when the host refuses to let an entry's code be patched.
[[nodiscard]] int bind_vmx_accessors(void *image, uint32_t size);

// Binds one table (for tests, whose accessors lie outside any image).
// Entries of kinds this layer does not know, or outside the image, are left.
[[nodiscard]] int bind_vmx_table(const void *table, uint32_t image_start, uint32_t image_end);

}  // namespace platform::cpu
