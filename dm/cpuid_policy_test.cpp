// The CPUID policy over a scripted host processor: the masks by leaf and
// vendor, and the walk that sends one domctl per non-empty leaf.
#include "dm/cpuid_policy.h"
#include "dm/test_support/fake_control.h"
#include "dm/zalt_win.h"
#include "include/shared/hvm_op.h"
#include "include/shared/zalt_ioctl.h"

#include <gtest/gtest.h>

#include <string.h>

#include <array>
#include <map>
#include <utility>

namespace {

// What the scripted processor reports; tests change current to get another host.
struct host {
    const char *vendor;  // 12 characters
    uint32_t basic_max, ext_max;
    uint32_t leaf4_caches;  // sub-leaves of leaf 4 that describe a cache
};
host current = {"GenuineIntel", 0xD, 0x80000008u, 3};

// The processor the device model asks when no test scripts one.
cpuid_host_fn *const system_processor = cpuid_host;

// Registers start as all ones, so whatever the policy clears shows up in the result. Only the
// limits, the vendor string and leaf 4 get values of their own.
void scripted_cpuid(uint32_t input, uint32_t subinput, uint32_t *regs)
{
    regs[0] = regs[1] = regs[2] = regs[3] = 0xFFFFFFFFu;
    if (input == 0) {
        regs[0] = current.basic_max;
        memcpy(&regs[1], current.vendor, 4);
        // The middle four characters go to EDX and the last four to ECX, the order in which
        // vendor_is_amd reads them back.
        memcpy(&regs[3], current.vendor + 4, 4);
        memcpy(&regs[2], current.vendor + 8, 4);
    } else if (input == 0x80000000u) {
        regs[0] = current.ext_max;
    } else if (input == 4) {
        // The low five bits of 0x121 are 1, a nonzero cache type, so the walk asks for the next
        // sub-leaf. Past the last cache all four registers are zero, which ends it.
        regs[0] = subinput < current.leaf4_caches ? 0x121u : 0;
        if (subinput >= current.leaf4_caches)
            regs[1] = regs[2] = regs[3] = 0;
    }
}

// Puts the scripted processor and a fake control interface under the policy. Each test starts from
// the same Intel host with PAE off, since SetUp rewrites the globals an earlier test may have
// changed.
class Cpuid : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake.reset();
        cpuid_host = scripted_cpuid;
        current = {"GenuineIntel", 0xD, 0x80000008u, 3};
        pae = 0;
        // Answers the PAE query with the member's value at the time of the call, so a test can
        // change pae between calls. Other requests succeed unchanged.
        fake.answer = [this](uint32_t code, uint32_t cmd, void *record) {
            if (code == ZALTHVMOP && cmd == HVM_OP_GET_PARAM)
                static_cast<zalt_hvmop_arg *>(record)->param.value = pae;
            return 0;
        };
    }
    void TearDown() override { fake.reset(); }
    // Runs the policy on all ones, so the result is the leaf's mask with any forced bits included.
    std::array<uint32_t, 4> masked(uint32_t leaf)
    {
        std::array<uint32_t, 4> regs = {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu};
        uint32_t input[2] = {leaf, CPUID_SUBINPUT_NONE};
        hv_cpuid_policy(-1, 1, input, regs.data());
        return regs;
    }
    uint64_t pae;
};

TEST_F(Cpuid, MasksByLeafAndVendor)
{
    using R = std::array<uint32_t, 4>;
    // The rows pair PAE settings where they matter: Intel leaf 1 loses bit 6 of EDX without PAE,
    // turning 0x0789FBFF into 0x0789FBBF. Registers expected as ~0u are ones the policy must leave
    // alone.
    struct {
        const char *vendor;
        uint64_t pae;
        uint32_t leaf;
        R expect;
    } cases[] = {
        {"GenuineIntel", 0, 0, {4, ~0u, ~0u, ~0u}},
        {"GenuineIntel", 0, 1, {~0u, ~0u, 0x80182201u, 0x0789FBBFu}},
        {"GenuineIntel", 1, 1, {~0u, ~0u, 0x80182201u, 0x0789FBFFu}},
        {"GenuineIntel", 0, 4, {0x3FF, ~0u, ~0u, 0x3FF}},
        {"GenuineIntel", 0, 5, {0, 0, 0, 0}},
        {"GenuineIntel", 0, 0x80000000u, {0x80000008u, ~0u, ~0u, ~0u}},
        {"GenuineIntel", 1, 0x80000001u, {~0u, ~0u, 0, 0x00100000u}},
        {"GenuineIntel", 0, 0x80000001u, {~0u, ~0u, 0, 0}},
        {"GenuineIntel", 0, 0x80000005u, {0, 0, 0, ~0u}},
        {"GenuineIntel", 0, 0x80000007u, {0, 0, 0, 0}},
        {"GenuineIntel", 0, 0x80000008u, {0xFFFF, 0, 0, 0}},
        {"AuthenticAMD", 0, 1, {~0u, ~0u, 0x80802001u, 0x0789FBBFu}},
        {"AuthenticAMD", 0, 2, {0, 0, 0, ~0u}},
        {"AuthenticAMD", 1, 0x80000001u, {~0u, ~0u, 0x1F0, 0xC3D9FBFFu}},
        {"AuthenticAMD", 0, 0x80000001u, {~0u, ~0u, 0x1F0, 0xC3C9FBBFu}},
    };
    for (auto &c : cases) {
        // Set before the call, because the policy asks the processor for its vendor each time.
        current.vendor = c.vendor;
        pae = c.pae;
        R got = masked(c.leaf);
        EXPECT_EQ(got, c.expect) << c.vendor << " pae " << c.pae << " leaf " << std::hex << c.leaf;
    }
}

// Checks the order and sub-leaves of the requests as well as their number. Leaves 3 and 0x80000007
// are absent because the policy empties them, and leaf 4 appears three times, once for each
// scripted cache.
TEST_F(Cpuid, WalkSendsEachNonEmptyLeafOnce)
{
    EXPECT_EQ(hv_cpuid_apply_policy(-1, 1), 0);
    std::vector<std::pair<uint32_t, uint32_t>> leaves;
    for (const fake_request &r : fake.of(ZALTDOMCTL)) {
        vyr_domctl_t d;
        memcpy(&d, r.record.data(), sizeof d);
        EXPECT_EQ(d.cmd, VYR_DOMCTL_set_cpuid);
        EXPECT_EQ(d.domain, 1);
        if (d.u.cpuid.input[0] == 0) {
            // The host reports 0xD, but the guest is told that leaf 4 is the highest.
            EXPECT_EQ(d.u.cpuid.eax, 4u);
        }
        leaves.push_back({d.u.cpuid.input[0], d.u.cpuid.input[1]});
    }
    const uint32_t none = CPUID_SUBINPUT_NONE;
    std::vector<std::pair<uint32_t, uint32_t>> expect = {
        {0, none}, {1, none}, {2, none}, {4, 0}, {4, 1}, {4, 2},
        {0x80000000u, none}, {0x80000001u, none}, {0x80000002u, none}, {0x80000003u, none},
        {0x80000004u, none}, {0x80000005u, none}, {0x80000006u, none}, {0x80000008u, none}};
    EXPECT_EQ(leaves, expect);
}

TEST_F(Cpuid, RefusedDomctlEndsTheWalk)
{
    // Only the domctl is refused; the PAE query still returns 0. The walk must hand back -3 from
    // the first leaf and send nothing more.
    fake.answer = [](uint32_t code, uint32_t, void *) { return code == ZALTDOMCTL ? -3 : 0; };
    EXPECT_EQ(hv_cpuid_apply_policy(-1, -1), -3);
    EXPECT_EQ(fake.of(ZALTDOMCTL).size(), 1u);
}

TEST_F(Cpuid, HostWithoutExtendedLeavesStopsAfterTheBasicOnes)
{
    current.basic_max = 2;
    // With the extended limit at 0, the first extended leaf is already past the end, leaving
    // leaves 0, 1 and 2 as the three requests.
    current.ext_max = 0;
    EXPECT_EQ(hv_cpuid_apply_policy(-1, 1), 0);
    EXPECT_EQ(fake.of(ZALTDOMCTL).size(), 3u);
}

// Whatever this machine's own processor is (the CI hosts are AMD's), the
// policy starts from the processor the hypervisor runs on: the guest's
// vendor leaf names Intel, and leaf 1 keeps no VMX for the guest.
TEST_F(Cpuid, StartsFromTheHypervisorsProcessorOnAnyHost)
{
    // Undoes the script that SetUp installed, so this test reads the processor the policy uses
    // outside tests.
    cpuid_host = system_processor;
    EXPECT_EQ(hv_cpuid_apply_policy(-1, 1), 0);
    std::map<uint32_t, vyr_domctl_t> by_leaf;
    for (const fake_request &r : fake.of(ZALTDOMCTL)) {
        vyr_domctl_t d;
        memcpy(&d, r.record.data(), sizeof d);
        // emplace keeps the first record of a leaf, so repeats of leaf 4 do not replace sub-leaf
        // 0.
        by_leaf.emplace(d.u.cpuid.input[0], d);
    }
    // Checked first because operator[] would add a zeroed record for a missing leaf and hide the
    // real failure.
    ASSERT_TRUE(by_leaf.count(0) && by_leaf.count(1));
    const auto &vendor = by_leaf[0].u.cpuid;
    char name[13] = {};
    memcpy(name, &vendor.ebx, 4);
    memcpy(name + 4, &vendor.edx, 4);
    memcpy(name + 8, &vendor.ecx, 4);
    EXPECT_STREQ(name, "GenuineIntel");
    EXPECT_EQ(by_leaf[1].u.cpuid.ecx & (1u << 5), 0u) << "no VMX for the guest";
    EXPECT_EQ(by_leaf[1].u.cpuid.ecx >> 31, 1u) << "the hypervisor-present bit";
}

}  // namespace
