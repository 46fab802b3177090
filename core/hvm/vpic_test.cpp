// The 8259 pair through its ports and the routing layer's edges: priorities,
// rotation, special masks, the cascade, edge and level lines, poll mode.
#include <string>
#include <vector>

#include "core/hvm/hvm_domain.h"
#include "core/hvm/irq.h"
#include "core/hvm/platform_fixture.h"
#include "core/hvm/support.h"

using namespace vyr;

namespace {

class Vpic : public platform_test::Platform {
protected:
    // The usual set-up: master at vector 0x20, slave at 0x28, cascade on 2.
    void init_pair(u8 master_icw4 = 0x01)
    {
        for (unsigned int port : {0x20u, 0xA0u}) {
            out(port, 0x11);
            out(port + 1, port == 0x20 ? 0x20 : 0x28);
            out(port + 1, port == 0x20 ? 0x04 : 0x02);
            out(port + 1, port == 0x20 ? master_icw4 : 0x01);
        }
    }
    int ack()
    {
        hvm_intack a = hvm_vcpu_has_pending_irq(v0);
        if (a.source != hvm_intsrc_pic)
            return -1;
        a = hvm_vcpu_ack_pending_irq(v0, a);
        return a.source == hvm_intsrc_pic ? a.vector : -1;
    }
    // A fresh rising edge that leaves the line high, as the timers give.
    void pulse(unsigned int irq)
    {
        hvm_isa_irq_deassert(d, irq);
        hvm_isa_irq_assert(d, irq);
    }
    hvm_hw_vpic &master() { return hd().vpic[0]; }
    hvm_hw_vpic &slave() { return hd().vpic[1]; }
};

TEST_F(Vpic, PortsAndAccessSizes)
{
    bool served;
    in(0x4D0, 2, &served);
    EXPECT_FALSE(served);  // a word does not fit the one-port ELCR range
    in(0x21, 1, &served);
    EXPECT_TRUE(served);
    in(0xA1, 1, &served);
    EXPECT_TRUE(served);

    init_pair();
    out(0x21, 0x5A);
    EXPECT_TRUE(out(0x20, 0xFFFF, 2));  // served, refused with a message
    EXPECT_EQ(in(0x21, 2), 0u);
    EXPECT_NE(fake_host::printed().find("PIC_IO bad access size 2"), std::string::npos);
    EXPECT_EQ(in(0x21), 0x5Au);
    EXPECT_EQ(master().init_state, 0);
}

TEST_F(Vpic, ElcrReadsWithoutForcedBits)
{
    EXPECT_EQ(in(0x4D0), 0x00u);  // the cascade is level internally
    EXPECT_EQ(master().elcr, 0x04);
    out(0x4D0, 0xFF);
    out(0x4D1, 0xFF);
    EXPECT_EQ(in(0x4D0), 0xF8u);
    EXPECT_EQ(in(0x4D1), 0xDEu);
    EXPECT_EQ(master().elcr, 0xFC);
}

struct priority_case {
    const char *name;
    std::vector<std::pair<unsigned int, unsigned int>> writes;  // port, value after init
    std::vector<unsigned int> edges;                             // ISA lines pulsed
    std::vector<int> acks;  // vectors in order; -1: nothing; 0x100 + c: write c to 0x20 first
};

class VpicPriority : public Vpic, public ::testing::WithParamInterface<priority_case> {};

TEST_P(VpicPriority, AcknowledgesInOrder)
{
    const priority_case &c = GetParam();
    init_pair();
    for (auto [port, val] : c.writes)
        out(port, val);
    for (unsigned int irq : c.edges)
        pulse(irq);
    std::vector<int> got;
    for (int expect : c.acks) {
        if (expect >= 0x100) {
            out(0x20, static_cast<unsigned int>(expect - 0x100));
            got.push_back(expect);
            continue;
        }
        got.push_back(ack());
    }
    EXPECT_EQ(got, c.acks);
}

constexpr int EOI = 0x100 + 0x20;  // non-specific EOI

INSTANTIATE_TEST_SUITE_P(
    Cases, VpicPriority,
    ::testing::Values(
        priority_case{"lowest_line_first", {}, {5, 3}, {0x23, -1, EOI, 0x25, EOI, -1}},
        priority_case{"in_service_blocks_lower_not_higher", {}, {4}, {0x24, -1}},
        priority_case{"set_priority_makes_line_5_highest", {{0x20, 0xC4}}, {3, 6}, {0x26, -1, EOI, 0x23}},
        // Level line 3 asks again; after the rotation line 6 outranks it.
        priority_case{"rotate_on_nonspecific_eoi", {{0x4D0, 0x08}}, {3, 6}, {0x23, 0x100 + 0xA0, 0x26}},
        priority_case{"plain_eoi_keeps_the_order", {{0x4D0, 0x08}}, {3, 6}, {0x23, EOI, 0x23}},
        priority_case{"specific_eoi_of_another_line_keeps_blocking", {}, {3, 5},
                      {0x23, 0x100 + 0x65, -1, 0x100 + 0x63, 0x25}},
        priority_case{"masked_line_waits", {{0x21, 0x08}}, {3}, {-1, 0x100 + 0x00}},
        priority_case{"special_mask_mode_lets_lower_lines_through",
                      {}, {3}, {0x23, 0x100 + 0x68}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Vpic, SpecialMaskModeUnblocksLowerPriorityWhileMaskedLineInService)
{
    init_pair();
    pulse(3);
    EXPECT_EQ(ack(), 0x23);
    pulse(5);
    EXPECT_EQ(ack(), -1);  // 3 in service blocks 5
    out(0x21, 0x08);       // mask 3
    out(0x20, 0x68);       // OCW3: set special mask mode
    EXPECT_EQ(ack(), 0x25);
    out(0x20, 0x48);  // leave special mask mode
    EXPECT_EQ(master().special_mask_mode, 0);
    EXPECT_EQ(master().isr, 0x28);
}

TEST_F(Vpic, LevelLineStaysRequestedEdgeLineDoesNot)
{
    init_pair();
    out(0x4D0, 0x20);  // line 5 level
    hvm_isa_irq_assert(d, 5);
    EXPECT_EQ(ack(), 0x25);
    EXPECT_EQ(master().irr & 0x20, 0x20);  // survives the acknowledgement
    EXPECT_EQ(ack(), -1);                  // in service
    out(0x20, 0x20);
    EXPECT_EQ(ack(), 0x25);  // still high: delivered again
    out(0x20, 0x20);
    hvm_isa_irq_deassert(d, 5);
    EXPECT_EQ(ack(), -1);

    hvm_isa_irq_assert(d, 6);  // edge line held high
    EXPECT_EQ(ack(), 0x26);
    EXPECT_EQ(master().irr & 0x40, 0);
    out(0x20, 0x20);
    EXPECT_EQ(ack(), -1);  // no new edge, no new request
}

TEST_F(Vpic, SlaveRequestGoesThroughTheCascade)
{
    init_pair();
    hvm_isa_irq_assert(d, 10);
    EXPECT_EQ(master().irr & 0x04, 0x04);
    EXPECT_EQ(ack(), 0x28 + 2);
    EXPECT_EQ(master().isr, 0x04);
    EXPECT_EQ(slave().isr, 0x04);
    EXPECT_EQ(master().irr & 0x04, 0);  // the slave's output fell with its request
}

TEST_F(Vpic, CascadeLineIgnoresRoutingEdges)
{
    init_pair();
    hvm_isa_irq_assert(d, 2);
    EXPECT_EQ(master().irr, 0);
    EXPECT_EQ(master().int_output, 0);
}

TEST_F(Vpic, AutoEoiWithRotation)
{
    init_pair(0x03);   // ICW4: auto EOI
    out(0x20, 0x80);   // rotate on auto EOI
    pulse(3);
    EXPECT_EQ(ack(), 0x23);
    EXPECT_EQ(master().isr, 0);
    EXPECT_EQ(master().priority_add, 4);
    pulse(3);
    pulse(4);
    EXPECT_EQ(ack(), 0x24);  // line 4 is now the highest priority
}

TEST_F(Vpic, PollReadsTheLineAndAcknowledges)
{
    init_pair();
    out(0x20, 0x0C);
    EXPECT_EQ(in(0x20), 0xFFu);  // nothing requested
    pulse(6);
    out(0x20, 0x0C);
    EXPECT_EQ(in(0x21), 6u);
    EXPECT_EQ(master().isr, 0x40);
    EXPECT_EQ(master().poll, 0);

    hvm_isa_irq_assert(d, 9);
    out(0xA0, 0x0C);
    EXPECT_EQ(in(0xA0), 1u);  // the slave's own line
}

TEST_F(Vpic, ReadSelectsIrrOrIsr)
{
    init_pair();
    pulse(1);
    pulse(4);
    EXPECT_EQ(in(0x20), 0x12u);  // IRR after ICW1
    ack();
    out(0x20, 0x0B);
    EXPECT_EQ(in(0x20), 0x02u);  // ISR
    out(0x20, 0x0A);
    EXPECT_EQ(in(0x20), 0x10u);
}

TEST_F(Vpic, InitialisationSequences)
{
    // Single with ICW4: ICW2 then ICW4, no ICW3.
    out(0x20, 0x13);
    out(0x21, 0x48);
    EXPECT_EQ(master().init_state & 3, 3);
    out(0x21, 0x12);  // ICW4: special fully nested mode
    EXPECT_EQ(master().init_state, 0);
    EXPECT_EQ(master().irq_base, 0x48);
    EXPECT_EQ(master().special_fully_nested_mode, 1);
    out(0x21, 0xFE);
    EXPECT_EQ(master().imr, 0xFE);

    // Cascaded without ICW4: ICW2, ICW3, done; ICW1 drops edge requests.
    pulse(5);
    out(0x20, 0x10);
    EXPECT_EQ(master().irr, 0);
    EXPECT_EQ(master().imr, 0);
    EXPECT_EQ(master().special_fully_nested_mode, 0);
    out(0x21, 0x0F);
    EXPECT_EQ(master().irq_base, 0x08);
    out(0x21, 0x04);
    EXPECT_EQ(master().init_state, 0);
}

TEST_F(Vpic, OutputWakesVcpuZeroOnlyWhenItsLapicTakesPicInterrupts)
{
    init_pair();
    platform_test::lapic().accept_pic = false;
    pulse(3);
    EXPECT_EQ(master().int_output, 1);
    EXPECT_EQ(hvm_vcpu_has_pending_irq(v0).source, hvm_intsrc_none);
    platform_test::lapic().accept_pic = true;
    EXPECT_EQ(hvm_vcpu_has_pending_irq(v0).source, hvm_intsrc_pic);
    EXPECT_EQ(hvm_vcpu_has_pending_irq(v1).source, hvm_intsrc_none);
    EXPECT_EQ(hvm_vcpu_ack_pending_irq(v1, {hvm_intsrc_pic, 0}).source, hvm_intsrc_none);
}

}  // namespace
