/*
 * Calls that stand for a request go through one recorder, which appends the code, the
 * sub-operation and a byte copy of the record to the shared `fake` object. The test's answer
 * callback, if set, then supplies the return value. The mapping request differs: it allocates
 * memory, keeps the addresses in `fake` and writes them into the caller's descriptor. Tests read
 * the log back by code, and a reset unmaps the memory and clears log and answers for the next
 * test.
 */
#include "dm/test_support/fake_control.h"

#include "control/zaltctllib.h"
#include "include/shared/domctl.h"

#include <string.h>

#include <mutex>
#include <sys/mman.h>

fake_control fake;

namespace {

HANDLE const fake_handle = reinterpret_cast<HANDLE>(uintptr_t(0x5A17));
std::mutex request_lock;  // the runner and the main thread both send

int record(uint32_t code, uint32_t cmd, void *record, size_t size)
{
    // The copy is taken before the answer runs, so the log keeps the record as sent even when the
    // answer writes into it.
    fake_request r{code, cmd, {}};
    if (record)
        r.record.assign(static_cast<uint8_t *>(record), static_cast<uint8_t *>(record) + size);
    {
        // The lock covers just the append. An answer that itself sends a request therefore doesn't
        // deadlock on this non-recursive mutex.
        std::lock_guard<std::mutex> hold(request_lock);
        fake.requests.push_back(r);
    }
    return fake.answer ? fake.answer(code, cmd, record) : 0;
}

}  // namespace

void fake_control::reset()
{
    requests.clear();
    answer = nullptr;
    for (size_t i = 0; i < chunks.size(); ++i) {
        // The last chunk may be short, so its size is worked out again from ram_pages, which must
        // stay set until this loop ends.
        uint32_t pages = ram_pages - uint32_t(i) * ZALT_VMAP_CHUNK_PAGES;
        if (pages > ZALT_VMAP_CHUNK_PAGES)
            pages = ZALT_VMAP_CHUNK_PAGES;
        munmap(chunks[i], size_t(pages) * 4096);
    }
    chunks.clear();
    ram_pages = 0;
    vmappings_result = 0;
}

std::vector<fake_request> fake_control::of(uint32_t code) const
{
    std::vector<fake_request> found;
    for (const fake_request &r : requests)
        if (r.code == code)
            found.push_back(r);
    return found;
}

void zalt_set_progname(const char *) {}
const char *zalt_progname(void)
{
    return "gorf-dm";
}

int zalt_manage_driver(int load, int)
{
    return record(load ? 1 : 0, 0, nullptr, 0);
}

HANDLE zalt_open(int, int)
{
    return fake_handle;
}

void zalt_close(HANDLE) {}

int zalt_init(HANDLE)
{
    return record(ZALTINIT, 0, nullptr, 0);
}

int zalt_shutdown(HANDLE)
{
    return record(ZALTSHUTDOWN, 0, nullptr, 0);
}

int zalt_execute(HANDLE)
{
    return record(ZALTEXECUTE, 0, nullptr, 0);
}

int zalt_load(HANDLE, const char *path)
{
    // The extra byte keeps the terminating zero in the record, so a test can read it as a C
    // string.
    return record(ZALTLOAD, 0, const_cast<char *>(path), strlen(path) + 1);
}

int zalt_trigger_keyhandler(HANDLE, const char *keys)
{
    return record(ZALTKEYHANDLER, 0, const_cast<char *>(keys), strlen(keys) + 1);
}

int zalt_hypercall(HANDLE, zalt_hypercall_desc *desc)
{
    return record(ZALTHYPERCALL, uint32_t(desc->zhd_op), desc, sizeof *desc);
}

int zalt_hvmop(HANDLE, zalt_hvmop_desc *desc)
{
    // The record is the argument the descriptor points at, not the descriptor, so 32 bytes must be
    // readable there.
    return record(ZALTHVMOP, desc->zhd_cmd, desc->zhd_zha, 32);
}

int zalt_memop(HANDLE, zalt_memop_desc *desc)
{
    return record(ZALTMEMOP, desc->zmd_cmd, desc->zmd_zma, 16);
}

int zalt_domctl(HANDLE, zalt_domctl_desc *desc)
{
    return record(ZALTDOMCTL, 0, desc->zdd_vd, sizeof(vyr_domctl_t));
}

int zalt_mmapbatch(HANDLE, zalt_mmapbatch_desc *desc)
{
    return record(ZALTMMAPBATCH, 0, desc, sizeof *desc);
}

int zalt_munmap(HANDLE, zalt_munmap_desc *desc)
{
    return record(ZALTMUNMAP, 0, desc, sizeof *desc);
}

int zalt_vmappings(HANDLE, zalt_vmappings_desc *desc)
{
    // Recorded before the addresses are filled in. The outcome comes from vmappings_result, not
    // from what an answer returns.
    record(ZALTVMAPPINGS, 0, desc, sizeof *desc);
    if (fake.vmappings_result)
        return fake.vmappings_result;
    fake.ram_pages = desc->zvd_nrpages;
    for (uint32_t first = 0, i = 0; first < desc->zvd_nrpages; first += ZALT_VMAP_CHUNK_PAGES, ++i) {
        uint32_t pages = desc->zvd_nrpages - first;
        if (pages > ZALT_VMAP_CHUNK_PAGES)
            pages = ZALT_VMAP_CHUNK_PAGES;
        void *chunk = mmap(nullptr, size_t(pages) * 4096, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        // Chunks mapped before a failure stay listed, and reset() unmaps them.
        if (chunk == MAP_FAILED)
            return 12;
        fake.chunks.push_back(static_cast<uint8_t *>(chunk));
        desc->zvd_vmappings[i].vaddr = chunk;
    }
    return 0;
}
