// What the layer cannot make up for is refused at start, in one line.
#include "platform/cpu/host_requirements.h"

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>

#include <gtest/gtest.h>

namespace {

// As a host that refuses executable stacks leaves it.
void make_this_stack_data_only()
{
    FILE *maps = fopen("/proc/self/maps", "re");
    const uintptr_t here = reinterpret_cast<uintptr_t>(&maps);
    char line[512];
    while (maps && fgets(line, sizeof line, maps)) {
        unsigned long start, end;
        if (sscanf(line, "%lx-%lx", &start, &end) == 2 && here >= start && here < end)
            mprotect(reinterpret_cast<void *>(start), end - start, PROT_READ | PROT_WRITE);
    }
}

TEST(HostRequirements, ThisHostHasThem)
{
    EXPECT_EQ(platform::cpu::check_host_requirements(), 0);
}

TEST(HostRequirementsDeathTest, AStackThatCannotRunCodeIsRefused)
{
    EXPECT_EXIT(
        {
            make_this_stack_data_only();
            exit(platform::cpu::check_host_requirements() == -ENODEV ? 3 : 0);
        },
        testing::ExitedWithCode(3),
        "^zalt: the host does not let this process run code on its stack; the hypervisor "
        "cannot start\n$");
}

}  // namespace
