// Registered exception tables. Each is copied and sorted once, so the fault
// path only searches; the fault path never allocates or locks.
#include "platform/cpu/extable.h"

#include <errno.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "platform/cpu/processor.h"

namespace platform::cpu {
namespace {

struct entry {
    uint32_t insn, fixup;
};
static_assert(sizeof(entry) == 8, "the core's exception_table_entry");

struct table {
    const void *key;
    std::vector<entry> entries;  // sorted by insn
};

constexpr unsigned kMaxTables = 8;
std::atomic<table *> g_tables[kMaxTables];
std::mutex g_register_lock;

}  // namespace

int register_exception_table(const void *start, const void *end)
{
    auto b = reinterpret_cast<uintptr_t>(start), e = reinterpret_cast<uintptr_t>(end);
    if (!start || e < b || (e - b) % sizeof(entry))
        return -EINVAL;
    auto *t = new table{start, {}};
    t->entries.assign(static_cast<const entry *>(start), static_cast<const entry *>(end));
    std::sort(t->entries.begin(), t->entries.end(),
              [](const entry &x, const entry &y) { return x.insn < y.insn; });
    std::lock_guard<std::mutex> g(g_register_lock);
    for (auto &slot : g_tables) {
        table *old = slot.load();
        if (old && old->key == start) {
            slot.store(t);
            return 0;  // the old copy may still be searched: keep it
        }
    }
    for (auto &slot : g_tables) {
        if (!slot.load()) {
            slot.store(t);
            return 0;
        }
    }
    delete t;
    return -ENOSPC;
}

void unregister_exception_table(const void *start)
{
    std::lock_guard<std::mutex> g(g_register_lock);
    for (auto &slot : g_tables) {
        table *t = slot.load();
        if (t && t->key == start)
            slot.store(nullptr);  // kept alive: a fault path may be searching it
    }
}

uint32_t find_fixup(uint32_t insn_address)
{
    for (auto &slot : g_tables) {
        const table *t = slot.load();
        if (!t)
            continue;
        auto it = std::lower_bound(t->entries.begin(), t->entries.end(), insn_address,
                                   [](const entry &x, uint32_t a) { return x.insn < a; });
        if (it != t->entries.end() && it->insn == insn_address)
            return it->fixup;
    }
    return 0;
}

}  // namespace platform::cpu
