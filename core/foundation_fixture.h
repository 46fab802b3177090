// One fake host CPU with a fresh heap block, for the tests of the console,
// heaps, frame table and CPU services.
#pragma once

#include <gtest/gtest.h>

#include <cstring>

#include "tests/support/fake_cpus.h"
#include "tests/support/fake_heap.h"
#include "tests/support/fake_host.h"
#include "tests/support/fake_processor.h"

#include "core/arch/current.h"
#include "core/arch/flushtlb.h"
#include "core/cpumask.h"
#include "core/softirq.h"

namespace foundation_test {

inline void boot_one_cpu()
{
    fake_host::reset();
    fake_processor::reset();
    fake_cpus::install(1);
    std::memset(vyr::cpu_info_space, 0, sizeof(vyr::cpu_info_space));
    std::memset(vyr::irq_stat, 0, sizeof(vyr::irq_stat));
    vyr::cpu_online_map = 1;
    vyr::x86_cpu_to_apicid[0] = 0;
    fake_cpus::set_host_cpu(0);
    vyr::tlbflush_clock = 1;
    std::memset(const_cast<vyr::u32 *>(vyr::tlbflush_time), 0, sizeof(vyr::tlbflush_time));
}

class Foundation : public ::testing::Test {
protected:
    void SetUp() override { boot_one_cpu(); }
};

}  // namespace foundation_test
