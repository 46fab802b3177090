/*
 * Keeps the fake's state in file-level variables and hands the core pointers to it through
 * zalt_info. reset() installs the printing and preemption recorders; make_heap() then adds the
 * heap block and its tables. That order matters, because reset() wipes zalt_info and frees the
 * block.
 */
#include "tests/support/fake_host.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

zalt_info_t zalt_info = {};  // declared extern "C" in the header

namespace fake_host {

namespace {

std::string output;
bool preempt_off;
int preempt_calls;
bool echo;

struct heap_block {
    void *va = nullptr;
    size_t bytes = 0;
    std::vector<uint32_t> mfns;
    std::vector<unsigned char> frametable, vmaptable;
};
heap_block heap;

void record_preemption(uint32_t disable)
{
    preempt_off = disable != 0;
    preempt_calls++;
}

int record_printf(const char *fmt, ...)
{
    char buf[4096];
    va_list args;
    va_start(args, fmt);
    // Text beyond 4095 characters is cut in the record, while n still counts the full length.
    int n = std::vsnprintf(buf, sizeof(buf), fmt, args);
    va_end(args);
    output += buf;
    if (echo)
        std::fputs(buf, stderr);
    return n;
}

}  // namespace

std::string &printed()
{
    return output;
}

void reset()
{
    output.clear();
    zalt_info = {};
    zalt_info.zi_printf = record_printf;
    zalt_info.zi_set_host_preemption = record_preemption;
    preempt_off = false;
    preempt_calls = 0;
    if (heap.va)
        std::free(heap.va);
    // Clears va as well, so a second reset() does not free the block twice.
    heap = heap_block{};
}

bool preemption_disabled()
{
    return preempt_off;
}

int preemption_calls()
{
    return preempt_calls;
}

void echo_to_stderr(bool on)
{
    echo = on;
}

void make_heap(uint32_t nr_pages, uint32_t max_page, uint32_t first_mfn, const uint32_t *mfns)
{
    heap.bytes = size_t(nr_pages) * 4096;
    heap.va = std::aligned_alloc(4096, heap.bytes);
    std::memset(heap.va, 0, heap.bytes);
    heap.mfns.resize(nr_pages);
    for (uint32_t i = 0; i < nr_pages; i++)
        heap.mfns[i] = mfns ? mfns[i] : first_mfn + i;
    // Takes 24 bytes per frame, rounded up to whole 4096-byte pages: 100 frames need 2400 bytes
    // and get 4096.
    heap.frametable.assign((size_t(max_page) * 24 + 4095) & ~size_t(4095), 0);
    heap.vmaptable.assign(size_t(max_page) * 4, 0);
    zalt_info.zi_max_page = max_page;
    zalt_info.zi_vyrheap_page_count = nr_pages;
    // zalt_info borrows the vectors' storage, so they must not be resized after this.
    zalt_info.zi_vyrheap_pages = heap.mfns.data();
    zalt_info.zi_vyrheap_va = static_cast<uint8_t *>(heap.va);
    zalt_info.zi_frametable = heap.frametable.data();
    zalt_info.zi_vmaptable = heap.vmaptable.data();
}

}  // namespace fake_host
