/*
 * Checks the counter layout, the exact text of the dump, and what a reset or a control copy does
 * to the values. Tests raise counters through the perfc macros or write the array directly, then
 * compare either the captured console output or the array itself. The counters are global, so the
 * fixture clears them before each test, and line_of empties the output and makes a new dump for
 * every line it returns.
 */
#include "core/foundation_fixture.h"

#include <string>

#include "core/perfc.h"

namespace {

using namespace vyr;

class Counters : public foundation_test::Foundation {
protected:
    void SetUp() override
    {
        Foundation::SetUp();
        std::memset(perfcounters, 0, sizeof(perfcounters));
    }
    // The printed line of one descriptor.
    std::string line_of(const std::string &name)
    {
        fake_host::printed().clear();
        perfc_printall('p');
        const std::string &out = fake_host::printed();
        // The leading newline ties the name to the start of a line, so the same text inside
        // another line does not match.
        size_t at = out.find("\n" + name);
        if (at == std::string::npos)
            return "";
        size_t end = out.find("\n", at + 1);
        // Rows that begin with 46 blanks continue the same descriptor and are kept in the result.
        while (end != std::string::npos && out.compare(end + 1, 46, std::string(46, ' ')) == 0)
            end = out.find("\n", end + 1);
        return out.substr(at + 1, end - at - 1);
    }
};

TEST_F(Counters, TableLayout)
{
    // Exceptions take indexes 0 to 31, so vmexits must begin at 32. A counter added or moved in
    // the definitions shifts these numbers.
    EXPECT_EQ(PERFC_LAST_exceptions, 31u);
    EXPECT_EQ(PERFC_vmexits, 32u);
    EXPECT_EQ(PERFC_svmexits, 108u);
    EXPECT_EQ(PERFC_seg_fixups, 250u);
    EXPECT_EQ(PERFC_LAST_hypercalls - PERFC_hypercalls, 63u);
    EXPECT_EQ(PERFC_need_flush_tlb_flush, NUM_PERFCOUNTERS - 1);
    EXPECT_STREQ(perfc_info[0].name, "exceptions");
    EXPECT_STREQ(perfc_info[NR_PERFC_DESCS - 1].name, "PG_need_flush tlb flushes");
    EXPECT_EQ(perfc_info[21].type, TYPE_S_SINGLE);
    EXPECT_STREQ(perfc_info[21].name, "number of shadow pages in use");
}

TEST_F(Counters, UntouchedCounterPrintsOnlyItsZeroTotal)
{
    EXPECT_EQ(line_of("calls to shadow_fault"), "calls to shadow_fault             TOTAL[           0]");
    EXPECT_EQ(fake_host::printed().substr(0, 37), "Vyr performance counters SHOW  (now =");
}

TEST_F(Counters, CountsPrintPerCpu)
{
    perfc_incr(ipis);
    perfc_incr(ipis);
    perfc_incra(vmexits, 3);
    // Index 43 is the last of the array. Index 44 would land on cause_vector, which is checked
    // below to be still zero.
    perfc_incra(vmexits, 43);
    perfc_incra(vmexits, 44);  // beyond the array: not counted
    EXPECT_EQ(line_of("#IPIs"), "#IPIs                             TOTAL[           2]  CPU00[         2]");
    EXPECT_EQ(line_of("vmexits"), "vmexits                           TOTAL[           2]  CPU00[         2]");
    EXPECT_EQ(perfcounters[0][PERFC_cause_vector], 0u);
}

TEST_F(Counters, FifthOnlineCpuStartsANewLine)
{
    // The map 0x1F puts CPUs 0 to 4 online, and their values 1 to 5 add up to the expected 15.
    cpu_online_map = 0x1F;
    for (unsigned int cpu = 0; cpu < 5; cpu++)
        perfcounters[cpu][PERFC_irqs] = cpu + 1;
    EXPECT_EQ(line_of("#interrupts"), "#interrupts                       TOTAL[          15]"
                                      "  CPU00[         1]  CPU01[         2]  CPU02[         3]  CPU03[         4]\n" +
                                          std::string(46, ' ') + "  CPU04[         5]");
}

TEST_F(Counters, ResetKeepsStatusCounters)
{
    perfc_incr(shadow_alloc_count);
    perfc_incr(page_faults);
    perfc_incra(hypercalls, 17);
    fake_host::printed().clear();
    perfc_reset('P');
    EXPECT_EQ(fake_host::printed().substr(0, 37), "Vyr performance counters RESET (now =");
    // The status counter keeps its value, while the single counter and the array element are
    // cleared.
    EXPECT_EQ(perfc_value(shadow_alloc_count), 1u);
    EXPECT_EQ(perfc_value(page_faults), 0u);
    EXPECT_EQ(perfcounters[0][PERFC_hypercalls + 17], 0u);
    fake_host::printed().clear();
    // A key of 0 resets without the header line.
    perfc_reset(0);
    EXPECT_EQ(fake_host::printed(), "");
}

TEST_F(Counters, ControlCopiesAndResets)
{
    perfc_incr(page_faults);
    unsigned int nr_counters = 0, nr_vals = 0;
    static perfc_desc_out desc[NR_PERFC_DESCS];
    static u32 vals[NUM_PERFCOUNTERS];
    EXPECT_EQ(perfc_control(2, desc, vals, &nr_counters, &nr_vals), 0);
    EXPECT_EQ(nr_counters, NR_PERFC_DESCS);
    EXPECT_EQ(nr_vals, NUM_PERFCOUNTERS);
    // The counter index works directly on vals because a single CPU is online; with more, each
    // descriptor would take one block per CPU.
    EXPECT_EQ(vals[PERFC_page_faults], 1u);
    EXPECT_STREQ(desc[13].name, "page faults");
    // Operation 1 still succeeds with the same arrays, and only after it does the counter read
    // zero.
    EXPECT_EQ(perfc_control(1, desc, vals, &nr_counters, &nr_vals), 0);
    EXPECT_EQ(perfc_value(page_faults), 0u);
    EXPECT_EQ(perfc_control(3, desc, vals, &nr_counters, &nr_vals), -22);
}

}  // namespace
