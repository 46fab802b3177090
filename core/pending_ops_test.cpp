// The image's placeholders for subsystems not in it yet: those that cannot
// do what their caller asks say so once and fail the way the caller handles.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/arch/current.h"
#include "core/domain.h"
#include "core/emulate/x86_emulate.h"
#include "core/pending_ops.h"
#include "tests/support/fake_cpus.h"
#include "tests/support/fake_host.h"

using namespace vyr;

namespace {

// The test build's placeholders refer to the core weakly, which pulls no
// code in: the domain code they crash domains with is linked by name.
void (*volatile crash_code)(domain *) = __domain_crash;

size_t count(const std::string &text, const std::string &line)
{
    size_t n = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
        n++;
    return n;
}

struct placeholder_case {
    const char *name;
    std::function<int()> call;
    int result;
    const char *line;  // null: says nothing
};

class PendingOps : public testing::Test {
protected:
    static inline domain guest, control;
    static inline vcpu guest_vcpu;

    static void SetUpTestSuite()
    {
        fake_host::reset();
        fake_cpus::install(0b1);
        fake_cpus::set_host_cpu(0);
        guest.is_hvm = true;
        spin_lock_init(&guest.shutdown_lock);
        guest_vcpu.domain = &guest;
        // Already on its way down, so that a crash only records its reason.
        guest.is_shutting_down = true;
        set_current(&guest_vcpu);
    }
    void SetUp() override { fake_host::printed().clear(); }
};

TEST_F(PendingOps, FailLoudlyOnceWhereSuccessWouldBeALie)
{
    cpu_user_regs regs{};
    const placeholder_case cases[] = {
        {"ioreq page", [] { return hvm_set_ioreq_page(&guest, nullptr, 0x1FE); }, -38,
         "hvm_set_ioreq_page: not in this image yet\n"},
        {"physmap", [] { return guest_physmap_add_page(&guest, 5, 0x800, 0); }, -38,
         "guest_physmap_add_page: not in this image yet\n"},
        {"paging of an HVM domain", [] { return paging_domain_init(&guest); }, -38,
         "paging_domain_init: not in this image yet\n"},
        {"paging of another domain", [] { return paging_domain_init(&control); }, 0, nullptr},
        {"MSR read", [&] { return vmx_msr_read_intercept(&regs); }, X86EMUL_RC_FAULT,
         "vmx_msr_read_intercept: not in this image yet\n"},
        {"MSR write", [&] { return vmx_msr_write_intercept(&regs); }, X86EMUL_RC_FAULT,
         "vmx_msr_write_intercept: not in this image yet\n"},
    };
    for (const placeholder_case &c : cases) {
        SCOPED_TRACE(c.name);
        fake_host::printed().clear();
        EXPECT_EQ(c.call(), c.result);
        EXPECT_EQ(c.call(), c.result);
        const std::string &out = fake_host::printed();
        if (c.line == nullptr)
            EXPECT_EQ(out, "");
        else
            EXPECT_EQ(count(out, c.line), 1u) << out;
    }
}

// An exception that cannot be delivered is not dropped: the guest crashes.
TEST_F(PendingOps, AnUndeliverableExceptionCrashesTheDomain)
{
    guest.has_shutdown_code = false;
    vmx_inject_hw_exception(&guest_vcpu, 13, 0);
    EXPECT_TRUE(guest.has_shutdown_code);
    EXPECT_EQ(guest.shutdown_code, SHUTCODE_crash);
    const std::string &out = fake_host::printed();
    EXPECT_NE(out.find("domain_crash called from "), std::string::npos) << out;
    EXPECT_NE(out.find("pending_ops.cpp:"), std::string::npos) << out;
}

}  // namespace
