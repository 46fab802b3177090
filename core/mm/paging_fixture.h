// Test fixture of the paging layer: a core started once per program on a
// fake host of two CPUs, and HVM guests with RAM in ordinary host memory
// whose page tables the tests build by hand.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/domain.h"
#include "core/mm/p2m.h"
#include "core/mm/paging.h"
#include "core/mm/shadow.h"
#include "tests/support/fake_host.h"

namespace paging_test {

void boot();

// An HVM guest domain with one virtual CPU and nr_pages of RAM at guest
// frames 0 upwards, shadow-paged with paging off.
struct guest {
    vyr::domain *d;
    vyr::vcpu *v;
    unsigned long first_mfn;
    unsigned int nr_pages;
    uint8_t *ram;

    explicit guest(unsigned int nr_pages = 64, bool map_ram = true);
    ~guest();

    unsigned long mfn(unsigned long gfn) const { return first_mfn + gfn; }
    uint8_t *page(unsigned long gfn) const { return ram + gfn * 4096; }
    template <typename T>
    T &at(uint64_t gpa) const
    {
        return *reinterpret_cast<T *>(page(gpa >> 12) + (gpa & 0xfff));
    }
    // The virtual CPU's control registers as the HVM layer would set
    // them, followed by its call into paging.
    void set_paging(unsigned long cr0, unsigned long cr4, unsigned long cr3 = 0);
    void load_cr3(unsigned long cr3);
    void as_guest() const;  // current = the guest's virtual CPU
    void kill();            // the domain's paging teardown (also at the end)
};

void as_control();
std::string &printed();

// Boots at construction, so that fixtures may hold guests as members.
class Paging : public ::testing::Test {
protected:
    Paging() { boot(); }
};

}  // namespace paging_test
