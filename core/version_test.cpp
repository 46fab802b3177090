// The version hypercall through the control entry: every command, its copy
// out and its refusals.
#include <cstring>
#include <string>

#include "core/control_fixture.h"
#include "core/version.h"
#include "core/hvm/hvm.h"
#include "include/shared/version.h"

using namespace vyr;
using control_test::caller_alloc;
using control_test::caller_alloc_at_guard;
using control_test::hypercall;

namespace {

// The hypercall number under which the version call is reached.
constexpr uint64_t VERSION_OP = 17;

class Version : public control_test::Control {
protected:
    // Filled with 0xAA, so a zero found later must have been written by the hypercall and was not
    // there before.
    template <typename T = uint8_t>
    T *buffer(size_t n)
    {
        auto *p = static_cast<uint8_t *>(caller_alloc(n));
        std::memset(p, 0xAA, n);
        return reinterpret_cast<T *>(p);
    }
    // Arguments travel as 32-bit addresses, so the pointer must lie below 4 GiB or the cast would
    // cut it.
    static uint32_t addr(const void *p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }
};

TEST_F(Version, NumbersAndRefusals)
{
    EXPECT_EQ(hypercall(VERSION_OP, VYRVER_version), 0x30003);
    // The low 32 bits still read 17, but the number counts at its full width and is refused.
    EXPECT_EQ(hypercall((1ull << 32) + VERSION_OP, VYRVER_version), -38);
    EXPECT_EQ(hypercall(16, 0), -38);
    EXPECT_EQ(hypercall(64, 0), -38);
    // The hypercall exists here but command 9 does not, so this -38 comes from the default case of
    // do_vyr_version.
    EXPECT_EQ(hypercall(VERSION_OP, 9), -38);
    EXPECT_EQ(hypercall(VERSION_OP, VYRVER_pagesize, 0), 4096);
    EXPECT_EQ(hypercall(VERSION_OP, VYRVER_pagesize, 0x1000), -22);
}

TEST_F(Version, StringsAreCutAndZeroPadded)
{
    char *extra = buffer<char>(16);
    ASSERT_EQ(hypercall(VERSION_OP, VYRVER_extraversion, addr(extra)), 0);
    EXPECT_STREQ(extra, ".1-zalt");
    // The string has seven characters, so its terminator is at index 7 and padding fills the rest
    // up to 15.
    for (int i = 7; i < 16; i++)
        EXPECT_EQ(extra[i], 0);

    char *cs = buffer<char>(64);
    ASSERT_EQ(hypercall(VERSION_OP, VYRVER_changeset, addr(cs)), 0);
    for (int i = 0; i < 64; i++)
        EXPECT_EQ(cs[i], 0);

    auto *info = buffer<vyr_compile_info>(sizeof(vyr_compile_info));
    ASSERT_EQ(hypercall(VERSION_OP, VYRVER_compile_info, addr(info)), 0);
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(std::string(info->compiler).rfind("gcc", 0), 0u);
    // This macro takes the compile day of the test file, so the two agree when both files were
    // compiled on the same day.
    EXPECT_STREQ(info->compile_date, __DATE__);
    // The last bytes of the two fields started as 0xAA; zero here shows that the fields are
    // written to their ends.
    EXPECT_EQ(info->compile_by[15], 0);
    EXPECT_EQ(info->compile_domain[31], 0);
}

TEST_F(Version, CapabilitiesNameHvmOnlyWhenEnabled)
{
    char *caps = buffer<char>(1024);
    hvm_enabled = false;
    ASSERT_EQ(hypercall(VERSION_OP, VYRVER_capabilities, addr(caps)), 0);
    EXPECT_STREQ(caps, "vyr-3.0-x86_32p ");
    EXPECT_EQ(caps[1023], 0);  // all 1024 bytes written

    hvm_enabled = true;
    ASSERT_EQ(hypercall(VERSION_OP, VYRVER_capabilities, addr(caps)), 0);
    hvm_enabled = false;
    EXPECT_STREQ(caps, "vyr-3.0-x86_32p hvm-3.0-x86_32 hvm-3.0-x86_32p ");
}

TEST_F(Version, PlatformFeaturesAndHandleOfTheControlDomain)
{
    auto *pp = buffer<vyr_platform_parameters>(4);
    ASSERT_EQ(hypercall(VERSION_OP, VYRVER_platform_parameters, addr(pp)), 0);
    EXPECT_EQ(pp->virt_start, 0xF5800000u);

    auto *fi = buffer<vyr_feature_info>(8);
    fi->submap_idx = 0;
    ASSERT_EQ(hypercall(VERSION_OP, VYRVER_get_features, addr(fi)), 0);
    // The control domain runs here without translation, HVM or the supervisor assist, which leaves
    // just the two bits for domains that are not HVM.
    EXPECT_EQ(fi->submap, (1u << 5) | (1u << 7));
    fi->submap_idx = 1;
    // A marker: the refusal of index 1 must come back without touching it.
    fi->submap = 0x1234;
    EXPECT_EQ(hypercall(VERSION_OP, VYRVER_get_features, addr(fi)), -22);
    EXPECT_EQ(fi->submap, 0x1234u);

    uint8_t *handle = buffer(16);
    ASSERT_EQ(hypercall(VERSION_OP, VYRVER_guest_handle, addr(handle)), 0);
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(handle[i], 0);
}

TEST_F(Version, CopyFailuresAreEfault)
{
    // VYRVER_version and VYRVER_pagesize are left out because they copy nothing.
    for (int cmd : {VYRVER_extraversion, VYRVER_compile_info, VYRVER_capabilities,
                    VYRVER_changeset, VYRVER_platform_parameters, VYRVER_get_features,
                    VYRVER_guest_handle}) {
        EXPECT_EQ(hypercall(VERSION_OP, cmd, addr(caller_alloc_at_guard(2))), -14) << cmd;
        // Two bytes below 0xF5800000, where the core's view begins. The shortest copy is four
        // bytes, so every command here would cross that boundary.
        EXPECT_EQ(hypercall(VERSION_OP, cmd, 0xF57FFFFEu), -14) << cmd;
    }
}

}  // namespace
