// The harness itself: what it reads back of the core, its table player and
// its clock.
#include "dm/hw/pc/irq.h"
#include "dm/hw/testing/device_harness.h"
#include "dm/ioport.h"
#include "dm/zalt_win.h"

#include <vector>

namespace {

using harness::io;
using harness::isa_level;

class Harness : public harness::device_test {};

// The calls of the four kinds are interleaved on purpose: each kind is read back as its own list,
// and order is kept within a list.
TEST_F(Harness, CoreRecordsAreReadBackInOrder)
{
    gorf_irq *isa = i8259_init(nullptr);
    gorf_set_irq(isa[8], 1);
    // Only one of the two zeros before device 3 shows up in the record, which reads {0, 3, 2, 1}.
    hv_hvm_set_pci_intx_level(hv_handle, domid, 0, 0, 3, 2, 1);
    gorf_set_irq(isa[3], 0);
    hv_hvm_set_pci_link_route(hv_handle, domid, 1, 11);
    hv_set_hvm_param(hv_handle, domid, 14, 3);
    EXPECT_EQ(harness::isa_levels(), (std::vector<isa_level>{{8, 1}, {3, 0}}));
    EXPECT_EQ(harness::pci_intx(), (std::vector<harness::intx_level>{{0, 3, 2, 1}}));
    EXPECT_EQ(harness::link_routes(), (std::vector<harness::link_route>{{1, 11}}));
    EXPECT_EQ(harness::hvm_params(), (std::vector<harness::hvm_param>{{14, 3}}));
    EXPECT_EQ(harness::isa_line(8), 1);
    EXPECT_EQ(harness::isa_line(5), -1);
    harness::clear_core();
    EXPECT_TRUE(harness::isa_levels().empty());
}

uint32_t echo_read(void *opaque, uint32_t)
{
    return *static_cast<uint32_t *>(opaque);
}
void echo_write(void *opaque, uint32_t, uint32_t v)
{
    *static_cast<uint32_t *>(opaque) = v;
}

TEST_F(Harness, HarnessTableReportsOnlyMismatchingReads)
{
    // Static, because the port table keeps a pointer to it.
    static uint32_t latch;
    register_ioport_read(0x300, 1, 1, echo_read, &latch);
    register_ioport_write(0x300, 1, 1, echo_write, &latch);
    // Port 0x301 has no handler, so a one-byte read there gives all ones.
    EXPECT_EQ(harness::play({{io::out, 0x300, 1, 0x5A, 0}, {io::in, 0x300, 1, 0, 0x5A},
                             {io::in, 0x301, 1, 0, 0xFF}}),
              "");
    // The latch still holds 0x5A from the table above.
    EXPECT_EQ(harness::play({{io::in, 0x300, 1, 0, 0x12}}),
              "row 0: in8 0x300 gave 0x5a, expected 0x12\n");
}

TEST_F(Harness, VirtualClockMovesOnlyWhenTheTestMovesIt)
{
    // Times are compared with the starting value, so the test does not depend on where the clock
    // begins.
    int64_t start = harness::vm_time();
    EXPECT_EQ(harness::vm_time(), start);
    harness::advance_vm_time(500);
    EXPECT_EQ(harness::vm_time(), start + 500);
}

}  // namespace
