// Start-up's order, its CPU-count edge cases and its failure messages. Each
// case starts the core in a child process of its own, since start-up runs
// once per load.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/console.h"
#include "core/domain.h"
#include "core/pending_ops.h"
#include "tests/support/fake_cpus.h"
#include "tests/support/fake_host.h"
#include "tests/support/fake_processor.h"

extern "C" void __start_vyr(unsigned long);

namespace {

// Makes the creation of domain 0 fail in its paging set-up.
bool fail_dom0;

// Starts the core on the active host CPUs of mask, from the lowest one.
void start(uint64_t mask)
{
    // The fakes keep state between uses, so both are reset before the heap and CPUs are set up.
    // The mask must not be 0, for which __builtin_ctzll is undefined.
    fake_host::reset();
    fake_processor::reset();
    fake_host::make_heap(2048, 4096);
    fake_cpus::install(mask);
    // __start_vyr asserts that it runs on the lowest active host CPU; for 0b110 that is host CPU
    // 1.
    fake_cpus::set_host_cpu(static_cast<uint32_t>(__builtin_ctzll(mask)));
    // Without delivered kicks, on_selected_cpus would spin for a second CPU that does not answer.
    fake_cpus::deliver_kicks(true);
    // The clocks have to move by themselves, because the TSC calibration loops until a second of
    // host time has gone by.
    fake_cpus::set_hostime_step(10000, 2400000);
    __start_vyr(0);
    fake_cpus::deliver_kicks(false);
}

// The messages' positions must rise in this order.
void expect_in_order(const std::string &out, const std::vector<std::string> &lines)
{
    size_t at = 0;
    // The search resumes behind the last match, so a text listed twice would have to be printed
    // twice.
    for (const auto &l : lines) {
        size_t p = out.find(l, at);
        // A failed ASSERT leaves just this helper, not the test body; IN_CHILD picks the failure
        // up through HasFailure and turns it into exit code 1.
        ASSERT_NE(p, std::string::npos) << "missing or out of order: " << l << "\n" << out;
        at = p + l.size();
    }
}

size_t count(const std::string &out, const std::string &what)
{
    size_t n = 0;
    // Stepping by one character also counts overlapping matches: "aa" occurs twice in "aaa".
    for (size_t p = out.find(what); p != std::string::npos; p = out.find(what, p + 1))
        n++;
    return n;
}

// Runs a start-up case in a child; the child exits 0 when its checks pass.
#define IN_CHILD(body)                                                         \
    EXPECT_EXIT(                                                               \
        {                                                                      \
            body;                                                              \
            std::exit(::testing::Test::HasFailure() ? 1 : 0);                  \
        },                                                                     \
        ::testing::ExitedWithCode(0), "")

// Host CPU 0 is left inactive, so host numbers and core numbers differ in the expected lines: 1
// becomes 0 and 2 becomes 1.
TEST(StartSequence, StepsComeInTheirOrder)
{
    IN_CHILD({
        start(0b110);
        expect_in_order(fake_host::printed(),
                        {"host proc 1 first proc 1\n", "ZAlt version 3.3.1-zalt (",
                         "Latest ChangeSet: \n", "vyrheap_phys_start = ", "vyrheap_phys_end = ",
                         "Vyr heap: ", "host proc 1 is vyr proc 0 ", "host proc 2 is vyr proc 1 ",
                         "Using scheduler: ", "CPU0: ", "Total of 2 processors activated.\n",
                         "Platform timer is ", "Brought up 2 CPUs\n", "dom0 dom "});
        EXPECT_EQ(vyr::zalt_printk_enabled, 0);
        EXPECT_TRUE(vyr::dom0->is_privileged);
        EXPECT_EQ(vyr::dom0->target, nullptr);
    });
}

// The bring-up loop starts at 1 and finds no such CPU, so its count stays 1. Kicks to host CPU 0
// itself are allowed.
TEST(StartSequence, ASingleCpuStartsNoOther)
{
    IN_CHILD({
        start(0b1);
        const std::string &out = fake_host::printed();
        EXPECT_NE(out.find("Total of 1 processors activated.\n"), std::string::npos) << out;
        EXPECT_NE(out.find("Brought up 1 CPUs\n"), std::string::npos);
        EXPECT_EQ(vyr::cpu_online_map, 1u);
        for (const auto &k : fake_cpus::kicks())
            EXPECT_EQ(k.host_cpu, 0u) << "kicked another CPU";
    });
}

// The numbering stops at the limit, so host CPU 35 is active but its processor_id keeps the
// initial 0.
TEST(StartSequence, FortyCpusNumberThirtyTwoAndWarnOnce)
{
    IN_CHILD({
        start((1ull << 40) - 1);
        const std::string &out = fake_host::printed();
        EXPECT_NE(out.find("host proc 31 is vyr proc 31 "), std::string::npos);
        EXPECT_EQ(out.find("host proc 32 is"), std::string::npos);
        EXPECT_EQ(count(out, "<1>WARNING: NR_CPUS limit of 32 reached.  Processor ignored.\n"), 1u);
        EXPECT_NE(out.find("Brought up 32 CPUs\n"), std::string::npos);
        EXPECT_EQ(vyr::cpu_info_space[35].info.processor_id, 0u);
    });
}

// The flag is set inside the death-test statement, which runs in the child, so it stays false for
// the other cases. Messages are echoed because the death test matches its pattern against standard
// error.
TEST(StartSequence, AControlDomainThatCannotBeCreatedPanics)
{
    EXPECT_EXIT(
        {
            fail_dom0 = true;
            fake_host::echo_to_stderr(true);
            start(0b11);
        },
        ::testing::KilledBySignal(SIGILL), "Panic on CPU 0:\nError creating domain 0\n");
}

}  // namespace

namespace vyr {

// Fails for domain 0 alone, so that creating the idle domain still works and start-up gets as far
// as the control domain.
int paging_domain_init(domain *d)
{
    return fail_dom0 && d->domain_id == 0 ? -12 : 0;
}

}  // namespace vyr
