// The host the loader runs on in its mutation test: every pool block touches
// an inaccessible page, so a read or write past the block's end (or, with
// guard_before set, before its start) faults at once; debug output is
// dropped.
#include "driver/loader_test_host.h"
#include "driver/zalt.h"

#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <map>

namespace loader_test_host {

bool guard_before;

namespace {

struct mapping {
    uint8_t *base;
    size_t length;
};

std::map<void *, mapping> blocks;

}  // namespace

}  // namespace loader_test_host

using namespace loader_test_host;

extern "C" {

void *ExAllocatePoolWithTag(POOL_TYPE, size_t bytes, ULONG)
{
    size_t pages = (bytes + 4095) / 4096;
    size_t length = (pages + 2) * 4096;
    void *area = mmap(nullptr, length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (area == MAP_FAILED)
        return nullptr;
    auto *base = static_cast<uint8_t *>(area);
    if (pages && mprotect(base + 4096, pages * 4096, PROT_READ | PROT_WRITE) != 0) {
        munmap(area, length);
        return nullptr;
    }
    uint8_t *block = guard_before ? base + 4096 : base + 4096 + pages * 4096 - bytes;
    blocks[block] = mapping{base, length};
    return block;
}

void ExFreePoolWithTag(void *block, ULONG)
{
    auto it = blocks.find(block);
    if (it == blocks.end()) {
        std::fprintf(stderr, "freeing %p, which is not a pool block\n", block);
        std::abort();
    }
    munmap(it->second.base, it->second.length);
    blocks.erase(it);
}

void ExRaiseStatus(NTSTATUS code)
{
    std::fprintf(stderr, "exception 0x%08X raised in the loader\n", unsigned(code));
    std::abort();
}

BOOLEAN KeTryExcept(void (*body)(void *), void *body_context, PEXCEPTION_FILTER, void *,
                    NTSTATUS *)
{
    body(body_context);
    return 0;
}

NTSTATUS KeRegisterCodeImage(const void *, ULONG, const void *, const void *, const void *)
{
    return STATUS_SUCCESS;
}

ULONG DbgPrint(const char *, ...)
{
    return 0;
}

int zalt_printf(const char *, ...)
{
    return 0;
}

}  // extern "C"

void elf_log(const char *, ...) {}

int zalt_warn(const char *, ...)
{
    return 0;
}

int zalt_shutdown(void)
{
    return 0;
}

void zalt_free_host_memory(void) {}

void zalt_image_loaded(void) {}

unsigned loader_test_host::pool_blocks()
{
    return unsigned(blocks.size());
}
