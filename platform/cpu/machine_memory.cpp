/*
 * Resolves a machine address by indexing the current block's vmap table with its page number, and
 * counts block changes so that callers can drop host pointers resolved earlier.
 */
#include "platform/cpu/machine_memory.h"

#include <atomic>

namespace platform::cpu {
namespace {
std::atomic<const zalt_info_t *> g_info{nullptr};
std::atomic<uint32_t> g_epoch{0};
}

void set_machine_memory(const zalt_info_t *info)
{
    g_info.store(info);
    // Counted after the store, so a reader that sees the new epoch also finds the new block.
    g_epoch.fetch_add(1);
}

uint32_t machine_memory_epoch()
{
    return g_epoch.load(std::memory_order_acquire);
}

void *machine_to_host(uint64_t maddr, size_t len)
{
    const zalt_info_t *info = g_info.load();
    if (!info || !info->zi_vmaptable || len == 0 || len > 4096)
        return nullptr;
    if (maddr >> kPhysAddrBits)
        return nullptr;
    uint32_t offset = static_cast<uint32_t>(maddr & 0xFFF);
    // Offset 0xFFC with length 4 ends exactly at 4096 and passes; length 5 is refused.
    if (offset + len > 4096)
        return nullptr;
    uint64_t mfn = maddr >> 12;
    if (mfn >= info->zi_max_page)
        return nullptr;
    auto *table = static_cast<uint8_t *const *>(info->zi_vmaptable);
    uint8_t *page = table[mfn];
    return page ? page + offset : nullptr;
}

}  // namespace platform::cpu
