// Shadow paging on the fake host: demand faults of a guest touching fresh
// pages, and CR3 switches between two address spaces.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "core/hvm/vmx_ops.h"
#include "core/mm/hvm_services_fake.h"
#include "core/mm/paging_fixture.h"
#include "core/mm/shadow_internal.h"
#include "core/mm/shadow_propagate.h"

namespace {

using namespace vyr;
using clock_type = std::chrono::steady_clock;
using paging_test::guest;

constexpr u32 P = 0x1, RW = 0x2, US = 0x4, A = 0x20, D = 0x40;

// Guest frames: 1 and 2 l2 tables, 16 up l1 tables, data from 64 up.
constexpr unsigned long CR3_A = 0x1000, CR3_B = 0x2000;
constexpr unsigned int L1_BASE = 16, DATA_BASE = 64;
constexpr unsigned int FRESH_PAGES = 4096;  // 4 l1 tables from 0x400000

// Fresh mappings: accessed clear, so prefetch leaves each for its own fault.
void map_fresh(guest &g)
{
    for (unsigned int t = 0; t < FRESH_PAGES / 1024; t++)
        g.at<u32>(CR3_A + 4 * (1 + t)) = ((L1_BASE + t) << 12) | P | RW | US | A;
    for (unsigned int i = 0; i < FRESH_PAGES; i++)
        g.at<u32>((L1_BASE << 12) + 4 * i) = ((DATA_BASE + i % 1024) << 12) | P | RW | US;
}

double faults_per_second()
{
    guest g(DATA_BASE + 1024);
    hvm_fake::reset();
    g.set_paging(X86_CR0_PE | X86_CR0_PG | X86_CR0_WP, 0, CR3_A);
    unsigned long faults = 0;
    clock_type::duration spent{};
    for (int round = 0; round < 8; round++) {
        map_fresh(g);
        g.as_guest();
        g.load_cr3(CR3_B);  // drop the old shadows of CR3_A's tables
        shadow_lock(g.d);
        shadow_blow_tables(g.d);
        shadow_unlock(g.d);
        g.load_cr3(CR3_A);
        auto t0 = clock_type::now();
        for (unsigned int i = 0; i < FRESH_PAGES; i++) {
            cpu_user_regs regs{};
            regs.error_code = 0;
            faults += paging_fault(0x400000 + i * 4096ul, &regs);
        }
        spent += clock_type::now() - t0;
        paging_test::as_control();
    }
    // Every touch must have been a fixed fault, or the figure means nothing.
    if (faults != 8ul * FRESH_PAGES)
        std::fprintf(stderr, "shadow_bench: %lu of %u faults fixed\n", faults, 8 * FRESH_PAGES);
    double s = std::chrono::duration<double>(spent).count();
    return faults / s;
}

double cr3_switch_us()
{
    guest g(DATA_BASE + 128);
    // Two address spaces of 64 mapped pages each.
    for (unsigned int s = 0; s < 2; s++) {
        unsigned long top = s ? CR3_B : CR3_A;
        g.at<u32>(top + 4 * 1) = ((L1_BASE + s) << 12) | P | RW | US | A;
        for (unsigned int i = 0; i < 64; i++)
            g.at<u32>(((L1_BASE + s) << 12) + 4 * i) = ((DATA_BASE + 64 * s + i) << 12) | P | RW | US | A | D;
    }
    g.set_paging(X86_CR0_PE | X86_CR0_PG | X86_CR0_WP, 0, CR3_A);
    g.as_guest();
    for (unsigned int s = 0; s < 2; s++) {
        g.load_cr3(s ? CR3_B : CR3_A);
        for (unsigned int i = 0; i < 64; i++) {
            cpu_user_regs regs{};
            (void)paging_fault(0x400000 + i * 4096ul, &regs);
        }
    }
    std::vector<double> us;
    for (int i = 0; i < 2001; i++) {
        auto t0 = clock_type::now();
        g.load_cr3(i & 1 ? CR3_B : CR3_A);
        us.push_back(std::chrono::duration<double, std::micro>(clock_type::now() - t0).count());
    }
    paging_test::as_control();
    std::nth_element(us.begin(), us.begin() + us.size() / 2, us.end());
    return us[us.size() / 2];
}

}  // namespace

int main()
{
    paging_test::boot();
    double fps = faults_per_second();
    double sw = cr3_switch_us();
    std::printf("shadow_faults_per_second: %.0f faults/s\n", fps);
    std::printf("cr3_switch: %.2f us\n", sw);
    return 0;
}
