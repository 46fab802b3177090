// Test fixture of the control operations: a core started once per program
// on a fake host of two CPUs, caller memory below the copy limit, a guest
// map standing in for the paging layer, and the control entries.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>

#include "core/domain.h"
#include "include/shared/domctl.h"
#include "include/shared/zalt_ioctl.h"
#include "tests/support/fake_host.h"

extern "C" {
long zalt_do_hypercall(zalt_hypercall_desc *desc);
long zalt_do_memop(zalt_memop_desc *desc);
long zalt_do_domctl(zalt_domctl_desc *desc);
}

namespace control_test {

// Memory of the "calling process": a block below the copy limit whose last
// page is inaccessible, so copies can run into a fault.
struct caller_memory {
    uint8_t *base;       // readable and writable
    size_t size;         // bytes before the guard page
    uint8_t *guard;      // the inaccessible page
};
caller_memory &caller();

// Allocates n bytes of caller memory (zeroed), 16-byte aligned, or places
// them so that they end exactly at the guard page.
void *caller_alloc(size_t n);
void *caller_alloc_at_guard(size_t n);
void caller_reset();

// The guest-physical map of the fake paging layer: gfn -> (mfn, type).
struct p2m_entry {
    unsigned long mfn;
    int type;
};
std::map<std::pair<const vyr::domain *, unsigned long>, p2m_entry> &p2m();

// Starts the core once; later calls only clear the records.
void boot();

long domctl(vyr_domctl_t *rec);
long memop(uint32_t cmd, void *arg);
long hypercall(uint64_t op, uint32_t a0, uint32_t a1 = 0);

// Makes d a translated domain of the fake paging layer.
void make_translated(vyr::domain *d);

class Control : public ::testing::Test {
protected:
    void SetUp() override { boot(); }
    std::string printed() { return fake_host::printed(); }
};

}  // namespace control_test
