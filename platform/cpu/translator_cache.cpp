#include "platform/cpu/translator_cache.h"

#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>

#include "platform/cpu/guest_cpu.h"
#include "platform/cpu/host_cpu.h"
#include "platform/cpu/translator_blocks.h"

namespace platform::cpu {
namespace {

translation_cache *g_caches[kMaxHostCpus];
bool g_refused;

// Where the TLB's tables lie from the guest's frame, which blocks run on.
block_layout layout_of(const uint8_t *exit)
{
    static guest_cpu probe;
    const auto *frame = reinterpret_cast<const uint8_t *>(&probe.regs);
    auto *read = reinterpret_cast<const uint8_t *>(probe.tlb.e[ACC_READ]);
    auto *write = reinterpret_cast<const uint8_t *>(probe.tlb.e[ACC_WRITE]);
    return {static_cast<int32_t>(read - frame), static_cast<int32_t>(write - frame), exit};
}

// The head of an uncovered instruction: as much of its 15 bytes as its page has.
unsigned head_length(uint32_t eip)
{
    const unsigned in_page = 4096 - (eip & 0xFFF);
    return in_page < 15 ? in_page : 15;
}

}  // namespace

translation_cache *translation_cache::of(unsigned cpu)
{
    translation_cache *&c = g_caches[cpu % kMaxHostCpus];
    if (c || g_refused)
        return c;
    void *p = mmap(nullptr, kBufferBytes, PROT_READ | PROT_WRITE | PROT_EXEC,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
        fprintf(stderr, "zalt: the host refuses executable memory: guest code runs interpreted\n");
        g_refused = true;
        return nullptr;
    }
    c = new translation_cache(static_cast<uint8_t *>(p));
    return c;
}

// The way in saves the registers the caller keeps, points EBP at the frame
// and jumps to the block; the way out restores them and returns EDX:EAX.
translation_cache::translation_cache(uint8_t *buffer) : buffer_(buffer)
{
    emitter e{buffer};
    enter_ = e.p;
    e.bs(0x55, 0x53, 0x56, 0x57);        // push ebp, ebx, esi, edi
    e.bs(0x8B, 0x6C, 0x24, 0x14);        // mov ebp, [esp + 20]: the frame
    e.bs(0xFF, 0x64, 0x24, 0x18);        // jmp [esp + 24]: the code
    exit_ = e.p;
    e.bs(0x5F, 0x5E, 0x5B, 0x5D, 0xC3);  // pop edi, esi, ebx, ebp; ret
    blocks_start_ = e.p;
    reset();
}

void translation_cache::reset()
{
    free_ = blocks_start_;
    memset(table_, 0, sizeof table_);
}

const block_entry &translation_cache::block(const uint8_t *host, uint32_t eip, bool user)
{
    block_entry &b = slot(host);
    const bool found = b.host == host && b.eip == eip && b.user == user;
    if (!found || (!b.code && memcmp(b.head, host, b.head_len) != 0))
        translate(b, host, eip, user);
    return b;
}

void translation_cache::translate(block_entry &b, const uint8_t *host, uint32_t eip, bool user)
{
    if (free_ + kBlockCodeMax > buffer_ + kBufferBytes)
        reset();
    emitter e{free_};
    const unsigned n = translate_block(e, {host, eip, user}, layout_of(exit_));
    b = {host, eip, user, n ? free_ : nullptr, {}, 0};
    if (n) {
        free_ = e.p;
    } else {
        b.head_len = static_cast<uint8_t>(head_length(eip));
        memcpy(b.head, host, b.head_len);
    }
}

}  // namespace platform::cpu
