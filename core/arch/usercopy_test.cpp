// Copies to and from the caller: the range check, the zero fill and faults
// part way through, caught by the exception table.
#include <cstring>
#include <vector>

#include "core/control_fixture.h"
#include "core/arch/usercopy.h"

using namespace vyr;
using control_test::caller_alloc;
using control_test::caller_alloc_at_guard;

namespace {

// Control supplies the fixture; the class adds nothing and only gives these tests their own suite
// name.
class UserCopy : public control_test::Control {};

TEST_F(UserCopy, CopiesEverySizeAndAlignmentWhole)
{
    auto *src = static_cast<uint8_t *>(caller_alloc(128));
    // Seven is odd, so the 128 values all differ and a copy shifted by one byte fails the compare.
    // 0xEE first occurs at index 107, beyond the bytes used here, so it can mark untouched space.
    for (int i = 0; i < 128; i++)
        src[i] = static_cast<uint8_t>(i * 7 + 1);
    for (size_t n : {0u, 1u, 3u, 7u, 8u, 9u, 13u, 64u, 100u}) {
        for (size_t so = 0; so < 4; so++) {
            for (size_t dof = 0; dof < 4; dof++) {
                uint8_t dst[128 + 8];
                std::memset(dst, 0xEE, sizeof(dst));
                ASSERT_EQ(copy_from_user(dst + dof, src + so, n), 0u) << n << " " << so;
                EXPECT_EQ(std::memcmp(dst + dof, src + so, n), 0) << n << " " << so << " " << dof;
                EXPECT_EQ(dst[dof + n], 0xEE) << "wrote past the end";

                auto *out = static_cast<uint8_t *>(caller_alloc(n + 8)) + dof;
                ASSERT_EQ(copy_to_user(out, src + so, n), 0u);
                EXPECT_EQ(std::memcmp(out, src + so, n), 0);
            }
        }
    }
}

TEST_F(UserCopy, RangesOutsideTheCallerCopyNothing)
{
    // In 32 bits 0xFFFFFFF0 + 0x20 comes to 0x10 and 0x1000 + 0xFFFFF000 to 0, so a check of the
    // end address alone would accept both. The first case has four bytes below the limit, yet the
    // range must be refused whole.
    struct {
        uintptr_t addr;
        unsigned long n;
    } cases[] = {
        {USER_COPY_LIMIT - 4, 8},      // ends above the limit
        {USER_COPY_LIMIT, 1},          // starts at it
        {0xFFFFFFF0u, 0x20},           // wraps
        {0x1000, 0xFFFFF000u},         // wraps by its size
    };
    for (const auto &c : cases) {
        uint8_t dst[64];
        std::memset(dst, 0xEE, sizeof(dst));
        unsigned long n = c.n < sizeof(dst) ? c.n : sizeof(dst);
        // A refused copy_from_user still zero-fills the full count, so it runs only where dst can
        // hold it; the 0xFFFFF000 case goes through copy_to_user alone.
        if (c.n <= sizeof(dst)) {
            EXPECT_EQ(copy_from_user(dst, reinterpret_cast<void *>(c.addr), n), n);
            for (unsigned long i = 0; i < n; i++)
                ASSERT_EQ(dst[i], 0) << "not zero-filled";
        }
        EXPECT_EQ(copy_to_user(reinterpret_cast<void *>(c.addr), dst, c.n), c.n);
    }
}

TEST_F(UserCopy, AFaultEndsTheCopyAndCountsWhatIsLeft)
{
    struct {
        size_t before_guard, n;
    } cases[] = {{10, 30}, {3, 8}, {100, 200}, {0, 5}, {1, 16}, {4, 4096}};
    for (const auto &c : cases) {
        auto *src = static_cast<uint8_t *>(caller_alloc_at_guard(c.before_guard));
        for (size_t i = 0; i < c.before_guard; i++)
            src[i] = static_cast<uint8_t>(0x40 + i);
        std::vector<uint8_t> dst(c.n, 0xEE);
        unsigned long left = copy_from_user(dst.data(), src, c.n);
        // Words may stop short of the guard; nothing past it is copied.
        EXPECT_GE(left, c.n - c.before_guard);
        // The slack of 3 allows for a copy by four-byte words: with 10 bytes before the guard and
        // n at 30, two whole words leave 22, within 20 to 23.
        EXPECT_LE(left, c.n - c.before_guard + 3);
        size_t copied = c.n - left;
        EXPECT_EQ(std::memcmp(dst.data(), src, copied), 0);
        for (size_t i = copied; i < c.n; i++)
            ASSERT_EQ(dst[i], 0) << "rest not zero-filled at " << i;

        auto *out = static_cast<uint8_t *>(caller_alloc_at_guard(c.before_guard));
        std::vector<uint8_t> data(c.n, 0x5A);
        left = copy_to_user(out, data.data(), c.n);
        EXPECT_GE(left, c.n - c.before_guard);
        EXPECT_LE(left, c.n - c.before_guard + 3);
        // Only bytes reported as copied are read back, since the rest may lie behind the guard.
        for (size_t i = 0; i < c.n - left; i++)
            ASSERT_EQ(out[i], 0x5A);
    }
}

TEST_F(UserCopy, AnUnmappedRangeBelowTheLimitFaultsCleanly)
{
    // Starts nonzero so that the zero fill shows.
    uint32_t word = 0xDEADBEEF;
    // Nothing is mapped just below the limit in a test process.
    EXPECT_EQ(copy_from_user(&word, reinterpret_cast<void *>(USER_COPY_LIMIT - 4096), 4), 4u);
    EXPECT_EQ(word, 0u);
}

}  // namespace
