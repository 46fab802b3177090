// Interrupt lines and the ISA glue, seen from the core.
#include "dm/hw/irq.h"
#include "dm/hw/pc/i8259.h"
#include "dm/hw/testing/device_harness.h"
#include "dm/test_support/fake_control.h"
#include "dm/zalt_win.h"
#include "include/shared/hvm_op.h"
#include "include/shared/zalt_ioctl.h"

#include <vector>

namespace {

using harness::io;
using harness::isa_level;

class Lines : public harness::device_test {};

// Holds one entry of tag, line number and level for each handler call. The tests share it, so each
// test that uses it clears it first.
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
    // Repeating a level is not filtered out: the handler runs again.
    gorf_set_irq(lines[2], 1);
    EXPECT_EQ(calls, (std::vector<std::vector<int>>{{7, 2, 1}, {7, 2, 1}}));
}

TEST_F(Lines, InvertedLineRaisesAtOnceAndInverts)
{
    calls.clear();
    int tag = 1;
    gorf_irq line = gorf_allocate_irqs(recorder, &tag, 1)[0];
    // Inverting drives the underlying line to 1 at once, which is the first recorded call; the two
    // calls below then arrive as 0 and 1.
    gorf_irq inverted = gorf_irq_invert(line);
    gorf_set_irq(inverted, 1);
    gorf_set_irq(inverted, 0);
    EXPECT_EQ(calls, (std::vector<std::vector<int>>{{1, 0, 1}, {1, 0, 0}, {1, 0, 1}}));
}

TEST_F(Lines, IsaLevelsReachTheCoreUnfiltered)
{
    // The domain id travels as 16 bits, so -1 shows up as 0xFFFF in the first two bytes of the
    // request.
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
    // A line that was never driven reads as -1, distinct from level 0.
    EXPECT_EQ(harness::isa_line(5), -1);
}

}  // namespace
