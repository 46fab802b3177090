#include "tests/support/scripted_guest_test.h"

#include "platform/kernel/debug_output.h"

#include <unistd.h>

using namespace platform::kernel;

namespace scripted_guest {

void Image::SetUp()
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the driver service is for administrators";
    // VMX stays on across loads (the core never leaves VMX operation), so a
    // second load in one process finds no VMX for its guest.
    static int loads;
    ASSERT_EQ(loads++, 0) << "one image load per process: run each test on its own (ctest does)";
    started_ = true;
    ASSERT_TRUE(s_.start(BUILD_DIR));
    debug_capture_start();
}

void Image::TearDown()
{
    if (!started_)
        return;
    debug_capture_stop();
    s_.stop();
}

int Image::call(uint32_t code, void *in, uint32_t len)
{
    int rc = s_.call(code, in, len);
    EXPECT_NE(rc, -1000) << std::hex << code;
    return rc;
}

void Image::create_guest(const exit_case *cases, size_t count, uint32_t final_reason)
{
    cases_ = cases;
    count_ = count;
    ASSERT_TRUE(s_.create_guest(cases, count, final_reason));
}

void Image::check_cases() const
{
    ASSERT_GE(entries(), count_ + 1);
    for (size_t i = 0; i < count_; i++) {
        SCOPED_TRACE(cases_[i].name);
        cases_[i].check(entry(i), entry(i + 1));
    }
}

}  // namespace scripted_guest
