// The IOAPIC through its register window and the routing layer: reset
// state, the indirect registers, masking, remote IRR, destinations and
// delivery modes.
#include <string>

#include "core/hvm/hvm_domain.h"
#include "core/hvm/io.h"
#include "core/hvm/irq.h"
#include "core/hvm/platform_fixture.h"
#include "core/hvm/support.h"

using namespace vyr;
using platform_test::lapic;
using platform_test::lapic_irq;

namespace {

// Drives the I/O APIC as a guest would: a register number goes to offset 0 of the window, its
// value is read or written at offset 0x10, and ISA or PCI lines are then raised through the
// routing layer. What reaches the local APICs is compared as records of vCPU, vector and a flag
// that is 1 for level-triggered. Pins are masked after reset, so a test programs its pin before it
// expects a delivery.
constexpr unsigned long kBase = 0xFEC00000;
constexpr u32 LEVEL = 1u << 15;
constexpr u32 LOGICAL = 1u << 11;

class Vioapic : public platform_test::Platform {
protected:
    // The select write must come first, since the data write goes to whichever register was last
    // selected. A failed assertion leaves only this helper, and the test goes on.
    void write_reg(u32 reg, u32 val)
    {
        ASSERT_TRUE(mmio_write(kBase, reg));
        ASSERT_TRUE(mmio_write(kBase + 0x10, val));
    }
    // The selection stays behind after the read; IndirectRegisters uses that when it reads
    // IOREGSEL back as 0x02.
    u32 read_reg(u32 reg)
    {
        mmio_write(kBase, reg);
        return static_cast<u32>(mmio_read(kBase + 0x10));
    }
    // Entry n occupies registers 0x10 + 2n and 0x11 + 2n. The high half goes first so that the
    // destination is in place before the low half can unmask the pin, which may deliver at once.
    void program(unsigned int pin, u32 low, u8 dest = 0)
    {
        write_reg(0x11 + 2 * pin, static_cast<u32>(dest) << 24);
        write_reg(0x10 + 2 * pin, low);
    }
    // Looks at the stored entry directly, so a check does not disturb the selected register.
    vioapic_redir_entry &entry(unsigned int pin) { return hd().vioapic->hw.redirtbl[pin]; }
    std::vector<lapic_irq> &irqs() { return lapic().irqs; }
    bool printed(const char *text) { return fake_host::printed().find(text) != std::string::npos; }
};

TEST_F(Vioapic, ResetMasksEveryPin)
{
    hvm_isa_irq_assert(d, 5);
    hvm_pci_intx_assert(d, 0, 0);
    EXPECT_TRUE(irqs().empty());
    EXPECT_EQ(read_reg(0x10), 0x00010000u);
    // Register 0x6E is the low half of pin 47, the last one; bit 16 is the mask.
    EXPECT_EQ(read_reg(0x10 + 2 * 47), 0x00010000u);
    EXPECT_EQ(hd().vioapic->hw.base_address, kBase);
}

TEST_F(Vioapic, IndirectRegisters)
{
    // Bits 16 to 23 hold the highest entry number: 0x2F is 47, for 48 pins.
    EXPECT_EQ(read_reg(0x01), 0x002F0011u);
    write_reg(0x01, 0);
    EXPECT_EQ(read_reg(0x01), 0x002F0011u);
    write_reg(0x00, 0xFA000000);
    // Only bits 24 to 27 of the identity are kept, so 0xFA becomes 0x0A.
    EXPECT_EQ(read_reg(0x00), 0x0A000000u);
    EXPECT_EQ(read_reg(0x02), 0x0A000000u);
    EXPECT_EQ(mmio_read(kBase), 0x02u);  // IOREGSEL reads back
    EXPECT_EQ(mmio_read(kBase + 0x20), 0u);

    write_reg(0x6F, 0x12000000);  // high half of entry 47
    EXPECT_EQ(entry(47).fields.dest_id, 0x12);

    fake_host::printed().clear();
    // 0x10 + 2 * 48 is 0x70, the first number past the table.
    EXPECT_EQ(read_reg(0x70), 0u);  // entry 48 does not exist
    EXPECT_TRUE(printed("apic_mem_readl:undefined ioregsel 70"));
    write_reg(0x70, 0xFFFFFFFF);
    EXPECT_TRUE(printed("vioapic_write_indirect error register 70"));
    write_reg(0x03, 1);
    EXPECT_TRUE(printed("vioapic_write_indirect error register 3"));
    // The largest possible number must be turned away too, not wrapped into a valid entry.
    write_reg(0xFFFFFFFF, 1);
    EXPECT_TRUE(printed("vioapic_write_indirect error register ffffffff"));
}

TEST_F(Vioapic, WindowClaimsOnly256Bytes)
{
    bool served;
    // This read starts on the last byte and runs past the end; the start address alone decides who
    // serves it.
    mmio_read(kBase + 0xFF, 4, &served);
    EXPECT_TRUE(served);
    mmio_read(kBase + 0x100, 4, &served);
    EXPECT_FALSE(served);
    mmio_read(kBase - 1, 4, &served);
    EXPECT_FALSE(served);
}

TEST_F(Vioapic, RepeatedStoreWritesEachElement)
{
    // REP STOSD of 0x10 over the first 20 bytes: IOREGSEL := 0x10, three
    // ignored words, then the window writes 0x10 to entry 0's low half.
    ioreq p{};
    // The five elements land at offsets 0, 4, 8, 12 and 16, and the last of these is the data
    // window.
    p.addr = kBase;
    p.size = 4;
    p.count = 5;
    p.data = 0x10;
    p.dir = IOREQ_DIR_WRITE;
    p.type = IOREQ_MEM_COPY;
    ASSERT_EQ(hvm_mmio_intercept(&p), X86EMUL_RC_OK);
    EXPECT_EQ(p.count, 5u);
    EXPECT_EQ(entry(0).fields.vector, 0x10);
    // The value 0x10 has bit 16 clear, so the same store unmasks the pin.
    EXPECT_EQ(entry(0).fields.mask, 0);
}

TEST_F(Vioapic, EdgePinDeliversEachRisingEdge)
{
    // With all other bits zero the pin is edge-triggered, fixed, physical and unmasked.
    program(5, 0x35);
    hvm_isa_irq_assert(d, 5);
    hvm_isa_irq_assert(d, 5);  // already high: no edge
    hvm_isa_irq_deassert(d, 5);
    hvm_isa_irq_assert(d, 5);
    EXPECT_EQ(irqs(), (std::vector<lapic_irq>{{0, 0x35, 0}, {0, 0x35, 0}}));
}

TEST_F(Vioapic, LevelPinRemoteIrrHandshake)
{
    program(20, LEVEL | 0x50);
    hvm_pci_intx_assert(d, 1, 0);  // device 1 INTA: GSI 20
    EXPECT_EQ(irqs(), (std::vector<lapic_irq>{{0, 0x50, 1}}));
    EXPECT_EQ(entry(20).fields.remote_irr, 1);

    hvm_pci_intx_deassert(d, 1, 0);
    hvm_pci_intx_assert(d, 1, 0);
    // The line rose again, but remote IRR is still set and holds the second message back.
    EXPECT_EQ(irqs().size(), 1u);  // waits for the EOI

    vioapic_update_EOI(d, 0x50);  // still high: delivered again at once
    EXPECT_EQ(irqs().size(), 2u);
    EXPECT_EQ(entry(20).fields.remote_irr, 1);

    hvm_pci_intx_deassert(d, 1, 0);
    // With the line low, the EOI clears remote IRR and nothing sets it again.
    vioapic_update_EOI(d, 0x50);
    EXPECT_EQ(irqs().size(), 2u);
    EXPECT_EQ(entry(20).fields.remote_irr, 0);
}

TEST_F(Vioapic, UnmaskingAnAssertedLevelPinDeliversIt)
{
    program(20, LEVEL | 0x10000 | 0x50);
    hvm_pci_intx_assert(d, 1, 0);
    EXPECT_TRUE(irqs().empty());
    // The high half is written while the pin is still masked, so the one message comes from the
    // low-half write that unmasks it.
    program(20, LEVEL | 0x50);
    EXPECT_EQ(irqs(), (std::vector<lapic_irq>{{0, 0x50, 1}}));
}

TEST_F(Vioapic, LowHalfWriteClearsDeliveryStatusAndKeepsRemoteIrr)
{
    program(20, LEVEL | 0x50);
    hvm_pci_intx_assert(d, 1, 0);
    ASSERT_EQ(entry(20).fields.remote_irr, 1);
    // The value has delivery status set and remote IRR clear; neither bit may be taken from the
    // guest.
    write_reg(0x10 + 2 * 20, LEVEL | (1u << 12) | 0x51);
    EXPECT_EQ(entry(20).fields.delivery_status, 0);
    EXPECT_EQ(entry(20).fields.remote_irr, 1);
    // The opposite attempt: bit 14 set on an idle pin must not create a remote IRR, which would
    // block the pin until an EOI.
    write_reg(0x10 + 2 * 21, (1u << 14) | 0x52);
    EXPECT_EQ(entry(21).fields.remote_irr, 0);
    EXPECT_EQ(read_reg(0x10 + 2 * 21), 0x52u);
}

// One redirection setting and the vCPUs it must reach; an empty list means the message is dropped.
struct destination_case {
    const char *name;
    u32 low;  // vector 0x40 plus these bits
    u8 dest;
    std::vector<int> vcpus;  // in delivery order
};

class VioapicDestination : public Vioapic,
                           public ::testing::WithParamInterface<destination_case> {};

TEST_P(VioapicDestination, ReachesTheNamedVcpus)
{
    const destination_case &c = GetParam();
    program(9, 0x40 | c.low, c.dest);
    hvm_isa_irq_assert(d, 9);
    std::vector<int> got;
    for (const lapic_irq &i : irqs())
        got.push_back(i.vcpu);
    EXPECT_EQ(got, c.vcpus);
}

// A destination of 2 reaches vCPU 1 in both modes for different reasons: as a physical APIC ID,
// and as bit 1 of a logical mask. Lowest priority with mask 3 reaches a single vCPU, the one the
// round robin picks.
INSTANTIATE_TEST_SUITE_P(
    Cases, VioapicDestination,
    ::testing::Values(destination_case{"physical_broadcast", 0, 0xFF, {0, 1}},
                      destination_case{"physical_id_of_vcpu1", 0, 2, {1}},
                      destination_case{"physical_unknown_id", 0, 7, {}},
                      destination_case{"logical_none", LOGICAL, 0, {}},
                      destination_case{"logical_vcpu1", LOGICAL, 2, {1}},
                      destination_case{"logical_both", LOGICAL, 3, {0, 1}},
                      destination_case{"lowest_priority_round_robin", 0x100 | LOGICAL, 3, {1}},
                      destination_case{"smi_unsupported", 0x200, 0xFF, {}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Vioapic, LowestPriorityChoosesAmongTheDestinationSet)
{
    program(9, 0x100 | LOGICAL | 0x40, 3);
    hvm_isa_irq_assert(d, 9);
    // The round robin is asked once, with both vCPUs in the mask.
    EXPECT_EQ(lapic().round_robin_masks, (std::vector<unsigned int>{3}));
    program(10, 0x200 | 0x41, 0xFF);
    hvm_isa_irq_assert(d, 10);
    EXPECT_TRUE(printed("Unsupported delivery mode 2"));
}

TEST_F(Vioapic, PinTwoGoesToVcpuZeroWhilePitChannelZeroRuns)
{
    // Before the timer channel runs, pin 2 follows its entry like any other pin; this gives the
    // first expected record.
    program(2, 0x30, 2);  // physical: vCPU 1
    hvm_isa_irq_assert(d, 0);  // ISA line 0 is GSI 2
    hvm_isa_irq_deassert(d, 0);
    // Programs channel 0 for a periodic count, low byte first: 0x2E9C is 11932 ticks, about 100
    // Hz.
    out(0x43, 0x34);
    out(0x40, 0x9C);
    out(0x40, 0x2E);
    ASSERT_TRUE(pit_channel0_enabled(d));
    hvm_isa_irq_assert(d, 0);
    program(3, 0x100 | 0x31, 2);  // lowest priority, pin 3: the round robin's choice
    hvm_isa_irq_assert(d, 3);
    EXPECT_EQ(irqs(), (std::vector<lapic_irq>{{1, 0x30, 0}, {0, 0x30, 0}, {1, 0x31, 0}}));

    program(2, 0x100 | 0x32, 2);
    // The line is still high from the earlier assertion, so it has to fall before it can make
    // another edge.
    hvm_isa_irq_deassert(d, 0);
    hvm_isa_irq_assert(d, 0);
    EXPECT_EQ(irqs().back().vcpu, 0);
    EXPECT_TRUE(lapic().round_robin_masks.size() == 1);  // pin 2 asked nobody
}

TEST_F(Vioapic, CallbackGsiGoesToVcpuZero)
{
    hvm_set_callback_via(d, 21);
    // The entry names vCPU 1, so a delivery to vCPU 0 shows that the callback rule overrides the
    // destination.
    program(21, 0x60, 2);
    v0->vcpu_info->evtchn_upcall_pending = 1;
    hvm_set_callback_irq_level(v0);
    EXPECT_EQ(irqs(), (std::vector<lapic_irq>{{0, 0x60, 0}}));
    v0->vcpu_info->evtchn_upcall_pending = 0;
    hvm_maybe_deassert_evtchn_irq();
    EXPECT_EQ(hd().irq.gsi_assert_count[21], 0);
}

TEST_F(Vioapic, NmiSetsPendingFlags)
{
    // Delivery mode 4 is NMI; it sets a flag on each destination vCPU and leaves the local APIC's
    // queue alone.
    program(9, 0x400, 0xFF);
    hvm_isa_irq_assert(d, 9);
    EXPECT_TRUE(irqs().empty());
    EXPECT_TRUE(v0->nmi_pending);
    EXPECT_TRUE(v1->nmi_pending);
    hvm_intack a = hvm_vcpu_has_pending_irq(v1);
    EXPECT_EQ(a.source, hvm_intsrc_nmi);
    EXPECT_EQ(a.vector, 2);
    EXPECT_EQ(hvm_vcpu_ack_pending_irq(v1, a).source, hvm_intsrc_nmi);
    EXPECT_FALSE(v1->nmi_pending);
    // The first acknowledge consumed the flag, so a repeat finds no source.
    EXPECT_EQ(hvm_vcpu_ack_pending_irq(v1, a).source, hvm_intsrc_none);
}

TEST_F(Vioapic, EoiAffectsOnlyTheLowestPinWithTheVector)
{
    program(20, LEVEL | 0x50);
    program(24, LEVEL | 0x50);
    hvm_pci_intx_assert(d, 1, 0);  // GSI 20
    hvm_pci_intx_assert(d, 2, 0);  // GSI 24
    ASSERT_EQ(entry(24).fields.remote_irr, 1);
    // Both lines drop before the EOI; otherwise pin 20 would be delivered again and its remote IRR
    // would be set once more.
    hvm_pci_intx_deassert(d, 1, 0);
    hvm_pci_intx_deassert(d, 2, 0);
    vioapic_update_EOI(d, 0x50);
    EXPECT_EQ(entry(20).fields.remote_irr, 0);
    EXPECT_EQ(entry(24).fields.remote_irr, 1);

    // No pin uses vector 0x99, which the message prints in decimal as 153.
    vioapic_update_EOI(d, 0x99);
    EXPECT_TRUE(printed("Can't find redir item for 153 EOI"));
}

}  // namespace
