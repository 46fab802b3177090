// Interrupt lines and the ISA glue, seen from the core; and the harness's
// own table player.
#include "dm/hw/irq.h"
#include "dm/hw/pc/i8259.h"
#include "dm/hw/testing/device_harness.h"
#include "dm/ioport.h"
#include "dm/test_support/fake_control.h"
#include "dm/zalt_win.h"
#include "include/shared/hvm_op.h"
#include "include/shared/zalt_ioctl.h"

#include <vector>

namespace {

using harness::io;
using harness::isa_level;

class Lines : public harness::device_test {};

std::vector<std::vector<int>> calls;
void recorder(void *opaque, int n, int level)
{
    calls.push_back({*static_cast<int *>(opaque), n, level});
}

TEST_F(Lines, NullLineDoesNothingAndEachLineCallsItsHandler)
{
    calls.clear();
    gorf_set_irq(nullptr, 1);
    int tag = 7;
    gorf_irq *lines = gorf_allocate_irqs(recorder, &tag, 3);
    gorf_set_irq(lines[2], 1);
    gorf_set_irq(lines[2], 1);
    EXPECT_EQ(calls, (std::vector<std::vector<int>>{{7, 2, 1}, {7, 2, 1}}));
}

TEST_F(Lines, InvertedLineRaisesAtOnceAndInverts)
{
    calls.clear();
    int tag = 1;
    gorf_irq line = gorf_allocate_irqs(recorder, &tag, 1)[0];
    gorf_irq inverted = gorf_irq_invert(line);
    gorf_set_irq(inverted, 1);
    gorf_set_irq(inverted, 0);
    EXPECT_EQ(calls, (std::vector<std::vector<int>>{{1, 0, 1}, {1, 0, 0}, {1, 0, 1}}));
}

TEST_F(Lines, IsaLevelsReachTheCoreUnfiltered)
{
    domid = -1;
    gorf_irq *isa = i8259_init(nullptr);
    gorf_set_irq(isa[8], 1);
    gorf_set_irq(isa[8], 1);
    gorf_set_irq(isa[3], 0);
    EXPECT_EQ(harness::isa_levels(),
              (std::vector<isa_level>{{8, 1}, {8, 1}, {3, 0}}));
    auto sent = fake.of(ZALTHVMOP);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].record[0] | sent[0].record[1] << 8, 0xFFFF);  // the default domain id
    EXPECT_EQ(harness::isa_line(8), 1);
    EXPECT_EQ(harness::isa_line(5), -1);
}

uint32_t echo_read(void *opaque, uint32_t)
{
    return *static_cast<uint32_t *>(opaque);
}
void echo_write(void *opaque, uint32_t, uint32_t v)
{
    *static_cast<uint32_t *>(opaque) = v;
}

TEST_F(Lines, HarnessTableReportsOnlyMismatchingReads)
{
    static uint32_t latch;
    register_ioport_read(0x300, 1, 1, echo_read, &latch);
    register_ioport_write(0x300, 1, 1, echo_write, &latch);
    EXPECT_EQ(harness::play({{io::out, 0x300, 1, 0x5A, 0}, {io::in, 0x300, 1, 0, 0x5A},
                             {io::in, 0x301, 1, 0, 0xFF}}),
              "");
    EXPECT_EQ(harness::play({{io::in, 0x300, 1, 0, 0x12}}),
              "row 0: in8 0x300 gave 0x5a, expected 0x12\n");
}

TEST_F(Lines, VirtualClockMovesOnlyWhenTheTestMovesIt)
{
    int64_t start = harness::vm_time();
    EXPECT_EQ(harness::vm_time(), start);
    harness::advance_vm_time(500);
    EXPECT_EQ(harness::vm_time(), start + 500);
}

}  // namespace
