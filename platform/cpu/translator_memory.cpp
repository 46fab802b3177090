/*
 * Resolves a block's guest memory operand by recovering the CPU from its register frame, then
 * giving a host pointer within one page, a per-CPU copy for a page-crossing read, or null with no
 * fault left pending.
 */
#include "platform/cpu/translator_memory.h"

#include <stddef.h>

#include "platform/cpu/guest_memory.h"
#include "platform/cpu/host_cpu.h"

namespace platform::cpu {
namespace {

// A read across a page end, per CPU: the instruction reads it at once.
uint8_t g_gathered[kMaxHostCpus][16];

// Steps back from the frame by the offset of regs, measured once on a static probe, so frame must
// be the regs member of a guest_cpu.
guest_cpu &guest_of(vyr::cpu_user_regs *frame)
{
    static guest_cpu probe;
    static const ptrdiff_t offset =
        reinterpret_cast<uint8_t *>(&probe.regs) - reinterpret_cast<uint8_t *>(&probe);
    return *reinterpret_cast<guest_cpu *>(reinterpret_cast<uint8_t *>(frame) - offset);
}

}  // namespace

uint8_t *translator_fill(vyr::cpu_user_regs *frame, uint32_t la, uint32_t how)
{
    guest_cpu &g = guest_of(frame);
    const unsigned size = how & 0xFF;
    const auto a = static_cast<guest_access>(how >> 8);
    const bool user = g.facts.user;
    uint8_t *h = nullptr;
    // Four bytes at offset 0xFFC end exactly at 4096 and fit; at 0xFFD they reach 4097 and cross.
    if ((la & 0xFFF) + size <= 4096) {
        if (guest_translate(g, la, a, user, &h) == 0)
            return h;
    } else if (a == ACC_READ) {
        uint8_t *buffer = g_gathered[g.cpu % kMaxHostCpus];
        if (guest_read_linear(g, la, buffer, size, ACC_READ, user) == 0)
            return buffer;
    }
    g.pending.valid = false;  // the interpreter raises it
    return nullptr;
}

}  // namespace platform::cpu
