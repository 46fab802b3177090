// Interrupt routing: the fixed wiring of ISA lines and PCI pins, assertion
// counts, PCI links and their re-routing, the callback line and the order
// in which a vCPU's interrupts are offered.
#include <string>

#include "core/hvm/hvm_domain.h"
#include "core/hvm/irq.h"
#include "core/hvm/platform_fixture.h"
#include "core/hvm/support.h"

using namespace vyr;
using platform_test::lapic;

namespace {

// Shorthand over the routing state that lives in the domain, so each check reads the counters and
// request bits the routing code itself works on.
class IrqRouting : public platform_test::Platform {
protected:
    hvm_irq &irq() { return hd().irq; }
    // Counts the sources holding the GSI, not its level: with a routed link and an ISA line both
    // on IRQ 5 it is 2.
    u8 gsi_count(unsigned int gsi) { return irq().gsi_assert_count[gsi]; }
    // The 8259 request bit of ISA IRQ n.
    bool pic_irr(unsigned int n) { return (hd().vpic[n >> 3].irr >> (n & 7)) & 1; }
    // Searches everything printed since the last clear, so a check on one particular call has to
    // clear the buffer before making it.
    bool printed(const std::string &text) { return fake_host::printed().find(text) != std::string::npos; }
};

// A PCI pin with the GSI and link it must drive, written out as plain numbers so that the table
// does not depend on the wiring functions it checks.
struct wiring_case {
    unsigned int device, intx, gsi, link;
};

class PciWiring : public IrqRouting, public ::testing::WithParamInterface<wiring_case> {};

TEST_P(PciWiring, PinDrivesItsGsiAndLink)
{
    const wiring_case &c = GetParam();
    hvm_pci_intx_assert(d, c.device, c.intx);
    EXPECT_EQ(gsi_count(c.gsi), 1);
    EXPECT_EQ(irq().pci_link_assert_count[c.link], 1);
    // Summing over all the pins shows that the assertion raised its own GSI and no other one.
    unsigned int asserted = 0;
    for (unsigned int g = 0; g < VIOAPIC_NUM_PINS; g++)
        asserted += gsi_count(g);
    EXPECT_EQ(asserted, 1u);  // the link is not routed
    hvm_pci_intx_deassert(d, c.device, c.intx);
    EXPECT_EQ(gsi_count(c.gsi), 0);
    EXPECT_EQ(irq().pci_link_assert_count[c.link], 0);
}

// Device 8 shows the dev / 8 term: (32 + 1 + 0) & 31 = 1 gives GSI 17, while device 0 has 16, and
// both use link 0. Device 31 pin 3 wraps round: 124 + 3 + 3 = 130, & 31 = 2, so GSI 18. Device 7
// pin 3 reaches the highest GSI, 31 + 16 = 47.
INSTANTIATE_TEST_SUITE_P(Cases, PciWiring,
                         ::testing::Values(wiring_case{0, 0, 16, 0}, wiring_case{8, 0, 17, 0},
                                           wiring_case{31, 3, 18, 2}, wiring_case{1, 2, 22, 3},
                                           wiring_case{7, 3, 47, 2}));

TEST_F(IrqRouting, IsaLineZeroIsGsiTwoAndPicLineZero)
{
    hvm_isa_irq_assert(d, 0);
    EXPECT_EQ(gsi_count(2), 1);
    EXPECT_EQ(gsi_count(0), 0);
    EXPECT_TRUE(pic_irr(0));
    hvm_isa_irq_deassert(d, 0);
    EXPECT_EQ(gsi_count(2), 0);
    EXPECT_FALSE(pic_irr(0));
}

// The counters follow changes of level, not calls. If a second assert were counted, one deassert
// would leave the line stuck high; if a second deassert were counted, a u8 counter would wrap from
// 0 to 255.
TEST_F(IrqRouting, RepeatedAssertChangesNothing)
{
    hvm_isa_irq_assert(d, 4);
    hvm_isa_irq_assert(d, 4);
    // Device 3 pin 1 uses link (3 + 1) & 3 = 0 and GSI 12 + 0 + 1 + 16 = 29; the sweep at the end
    // covers that GSI too.
    hvm_pci_intx_assert(d, 3, 1);
    hvm_pci_intx_assert(d, 3, 1);
    EXPECT_EQ(gsi_count(4), 1);
    EXPECT_EQ(irq().pci_link_assert_count[0], 1);
    hvm_isa_irq_deassert(d, 4);
    hvm_isa_irq_deassert(d, 4);  // already low
    hvm_pci_intx_deassert(d, 3, 1);
    hvm_pci_intx_deassert(d, 3, 1);
    EXPECT_EQ(gsi_count(4), 0);
    EXPECT_EQ(irq().pci_link_assert_count[0], 0);
    for (unsigned int g = 0; g < VIOAPIC_NUM_PINS; g++)
        EXPECT_EQ(gsi_count(g), 0) << g;
}

// A link acts as a wired OR of its pins: with two pins high it still adds only one to the count of
// its ISA IRQ, and the IRQ falls when the last pin does.
TEST_F(IrqRouting, PinsOfOneLinkShareTheRoutedIrq)
{
    hvm_set_pci_link_route(d, 0, 10);
    hvm_pci_intx_assert(d, 0, 0);  // link 0
    hvm_pci_intx_assert(d, 8, 0);  // link 0
    EXPECT_TRUE(pic_irr(10));
    EXPECT_EQ(gsi_count(10), 1);
    hvm_pci_intx_deassert(d, 0, 0);
    EXPECT_TRUE(pic_irr(10));
    hvm_pci_intx_deassert(d, 8, 0);
    EXPECT_FALSE(pic_irr(10));
    EXPECT_EQ(gsi_count(10), 0);
}

// Re-routing an asserted link has to take its share off the old IRQ and put it on the new one,
// without dropping what another source holds on the old one.
TEST_F(IrqRouting, RerouteMovesTheLevelUnlessSomethingElseHoldsIt)
{
    hvm_set_pci_link_route(d, 1, 5);
    hvm_pci_intx_assert(d, 1, 0);  // link 1
    hvm_isa_irq_assert(d, 5);      // a device of its own on IRQ 5
    // One count from the link and one from the ISA line.
    EXPECT_EQ(gsi_count(5), 2);
    hvm_set_pci_link_route(d, 1, 11);
    EXPECT_TRUE(pic_irr(5));  // still held by the ISA line
    EXPECT_EQ(gsi_count(5), 1);
    EXPECT_TRUE(pic_irr(11));
    EXPECT_EQ(gsi_count(11), 1);
    // Route 0 means not routed, so the level goes nowhere although the PCI pin is still asserted.
    hvm_set_pci_link_route(d, 1, 0);  // unrouted
    EXPECT_FALSE(pic_irr(11));
    EXPECT_EQ(gsi_count(11), 0);
    EXPECT_TRUE(printed("Dom1 PCI link 1 changed 11 -> 0"));

    // Cleared so that the message found below comes from the next call, which reports the route
    // even though it does not change.
    fake_host::printed().clear();
    hvm_set_pci_link_route(d, 1, 0);
    EXPECT_TRUE(printed("Dom1 PCI link 1 changed 0 -> 0"));
}

// A callback setting as the guest passes it, with the kind it must be stored as, the text it must
// print and the GSI it must raise.
struct callback_case {
    const char *name;
    u64 via;
    hvm_callback_via_type kind;
    const char *message;
    int gsi;  // raised while asserted; -1 none
};

class CallbackVia : public IrqRouting, public ::testing::WithParamInterface<callback_case> {};

TEST_P(CallbackVia, WiresTheLine)
{
    const callback_case &c = GetParam();
    hvm_set_callback_via(d, c.via);
    EXPECT_EQ(irq().callback_via_type, c.kind);
    EXPECT_TRUE(printed(std::string("callback via changed to ") + c.message)) << fake_host::printed();

    ASSERT_NE(v0->vcpu_info, nullptr);
    // The level comes from vCPU 0's pending flag, so the flag is set before the level is evaluated
    // and cleared before the line is dropped.
    v0->vcpu_info->evtchn_upcall_pending = 1;
    hvm_set_callback_irq_level(v0);
    for (unsigned int g = 0; g < VIOAPIC_NUM_PINS; g++)
        EXPECT_EQ(gsi_count(g), static_cast<int>(g) == c.gsi ? 1 : 0) << g;
    v0->vcpu_info->evtchn_upcall_pending = 0;
    hvm_maybe_deassert_evtchn_irq();
    EXPECT_EQ(irq().callback_via_asserted, 0u);
    for (unsigned int g = 0; g < VIOAPIC_NUM_PINS; g++)
        EXPECT_EQ(gsi_count(g), 0) << g;
}

// The byte at bit 56 selects the kind: 0 a GSI, 1 a PCI pin, while 2 ends up as none although its
// low bits hold 9. For the PCI case, 3 << 11 is the device and the low 1 the pin, which makes GSI
// 12 + 0 + 1 + 16 = 29. The value 0x100 is not zero but still reads as GSI 0, and 48 is one past
// the highest PCI GSI; neither gets wired, yet both are reported by number.
INSTANTIATE_TEST_SUITE_P(
    Cases, CallbackVia,
    ::testing::Values(
        callback_case{"none", 0, HVMIRQ_callback_none, "None\n", -1},
        callback_case{"gsi_9", 9, HVMIRQ_callback_gsi, "GSI 9\n", 9},
        callback_case{"gsi_0_unwired", 0x100, HVMIRQ_callback_none, "GSI 0\n", -1},
        callback_case{"gsi_48_unwired", 48, HVMIRQ_callback_none, "GSI 48\n", -1},
        callback_case{"pci_dev3_intb", (1ull << 56) | (3u << 11) | 1, HVMIRQ_callback_pci_intx,
                      "PCI INTx Dev 0x03 IntB\n", 29},
        callback_case{"other_kind", 2ull << 56 | 9, HVMIRQ_callback_none, "None\n", -1}),
    [](const auto &info) { return std::string(info.param.name); });

// Changing the wiring while the line is high must release the old GSI and raise the new one within
// the same call; otherwise GSI 9 would keep a count that nothing takes off again.
TEST_F(IrqRouting, RewiringAnAssertedCallbackLineMovesIt)
{
    hvm_set_callback_via(d, 9);
    v0->vcpu_info->evtchn_upcall_pending = 1;
    hvm_set_callback_irq_level(v0);
    EXPECT_TRUE(pic_irr(9));
    hvm_set_callback_via(d, 12);
    EXPECT_FALSE(pic_irr(9));
    EXPECT_TRUE(pic_irr(12));
    EXPECT_EQ(gsi_count(9), 0);
    EXPECT_EQ(gsi_count(12), 1);
    v0->vcpu_info->evtchn_upcall_pending = 0;
    hvm_set_callback_irq_level(v1);  // only vCPU 0's flag drives the line
    EXPECT_EQ(gsi_count(12), 1);
    hvm_set_callback_irq_level(v0);
    EXPECT_EQ(gsi_count(12), 0);
}

// With both an NMI and a PIC interrupt waiting, the NMI is offered first, and its acknowledgement
// uncovers the PIC one.
TEST_F(IrqRouting, NmiComesBeforeThePic)
{
    out(0x20, 0x11);
    out(0x21, 0x20);
    out(0x21, 0x04);
    out(0x21, 0x01);
    hvm_isa_irq_assert(d, 1);
    v0->nmi_pending = true;
    hvm_intack a = hvm_vcpu_has_pending_irq(v0);
    EXPECT_EQ(a.source, hvm_intsrc_nmi);
    EXPECT_EQ(hvm_vcpu_ack_pending_irq(v0, a).source, hvm_intsrc_nmi);
    a = hvm_vcpu_has_pending_irq(v0);
    EXPECT_EQ(a.source, hvm_intsrc_pic);
    a = hvm_vcpu_ack_pending_irq(v0, a);
    EXPECT_EQ(a.source, hvm_intsrc_pic);
    EXPECT_EQ(a.vector, 0x21);
    EXPECT_TRUE(hvm_local_events_need_delivery(v0) == false);  // line 1 in service
}

}  // namespace
