// The local APIC: reset state, IRR/ISR/EOI logic, priorities, the timer with
// its divide values, IPIs by destination and delivery mode, the MMIO widths,
// and the base MSR.
#include <gtest/gtest.h>

#include "core/hvm/devices_fixture.h"
#include "core/hvm/vlapic.h"
#include "core/domain.h"
#include "core/emulate/x86_emulate.h"
#include "tests/support/fake_host.h"

using namespace vyr;

namespace {

// Checks the local APIC model of the virtual CPUs v0 and v1 against expected register values and
// interrupt state. Traffic for v0 goes through the MMIO window at kBase, so decoding, masking and
// side effects are covered together, while v1 is set up and inspected by direct calls. The bit
// helpers then read back what an access did to IRR, ISR and TMR. The printed log, the shutdown
// flag and the round-robin slot are shared state that the fixture resets around tests. Order
// matters within a test: a write to APIC_ICR or APIC_TMICT acts at once on the registers written
// before it.
constexpr unsigned long kBase = 0xFEE00000;

class Vlapic : public platform_test::Devices {
protected:
    // Puts each virtual CPU into a known running state. The INIT case depends on is_initialised
    // being true at the start, and the lowest-priority case on the round-robin slot being 0. The
    // log is cleared last, so that output from the base set-up cannot satisfy a search made by a
    // test.
    void SetUp() override
    {
        Devices::SetUp();
        for_each_vcpu (d, v) {
            v->is_initialised = true;
            v->pause_flags = 0;
            v->nmi_pending = false;
        }
        d->arch.hvm_domain.irq.round_robin_prev_vcpu = 0;
        fake_host::printed().clear();
    }
    void TearDown() override
    {
        // Tests that provoke a domain crash can leave this set, so it is lowered before the base
        // class takes the devices down.
        d->is_shutting_down = false;
        Devices::TearDown();
    }
    // A register of vCPU 0 through its MMIO window.
    u32 rd(u32 off, unsigned int len = 4) { return static_cast<u32>(mmio_read(kBase + off, len)); }
    // A failed ASSERT_TRUE here returns from the helper and not from the test that called it. A
    // write that is expected to report false has to call mmio_write directly, as the INIT case
    // does.
    void wr(u32 off, u32 val, unsigned int len = 4) { ASSERT_TRUE(mmio_write(kBase + off, val, len)); }
    // Works on either virtual CPU, which wr cannot do. The register is stored directly, so the
    // software-disabled flag has to be dropped by a separate step.
    void enable(vcpu *v) { vlapic_set_reg(v, APIC_SPIV, 0x1FF); lapic_sw_on(v); }
    void lapic_sw_on(vcpu *v) { v->arch.hvm_vcpu.vlapic.hw.disabled &= ~VLAPIC_SW_DISABLED; }
    // Each 32-bit register holds 32 vectors and the registers lie 16 bytes apart. Vector 0x51 is
    // 81, so it is bit 17 of the register at APIC_IRR + 0x20. The ISR and TMR helpers use the same
    // layout.
    bool irr(vcpu *v, u8 vec) { return (vlapic_get_reg(v, APIC_IRR + vec / 32 * 16) >> (vec % 32)) & 1; }
    bool isr(vcpu *v, u8 vec) { return (vlapic_get_reg(v, APIC_ISR + vec / 32 * 16) >> (vec % 32)) & 1; }
    bool tmr(vcpu *v, u8 vec) { return (vlapic_get_reg(v, APIC_TMR + vec / 32 * 16) >> (vec % 32)) & 1; }
    // Searches the whole log, so the answer stays true after one crash until the log is cleared.
    bool crashed() { return fake_host::printed().find("domain_crash called from") != std::string::npos; }
};

TEST_F(Vlapic, StateAfterCreation)
{
    // The two values differ by 0x100, the bootstrap processor flag, which v0 has and v1 lacks.
    // Both have 0x800, the global enable bit.
    EXPECT_EQ(vlapic_base_msr(v0), 0xFEE00900ull);
    EXPECT_EQ(vlapic_base_msr(v1), 0xFEE00800ull);
    EXPECT_EQ(rd(APIC_ID), 0u);
    // The APIC ID sits in the top byte. The IPI tests address v1 as physical ID 2 on the strength
    // of this value.
    EXPECT_EQ(vlapic_get_reg(v1, APIC_ID), 2u << 24);
    EXPECT_EQ(rd(APIC_LVR), 0x00050014u);
    EXPECT_EQ(rd(APIC_SPIV), 0xFFu);
    EXPECT_EQ(rd(APIC_DFR), 0xFFFFFFFFu);
    // The LVT registers are 16 bytes apart, and each starts with just the mask bit 0x10000 set.
    for (u32 lvt = APIC_LVTT; lvt <= APIC_LVTERR; lvt += 16)
        EXPECT_EQ(rd(lvt), 0x00010000u) << std::hex << lvt;
    EXPECT_FALSE(vlapic_enabled(v0));  // software-disabled
    EXPECT_NE(vlapic_regs_page(v0), nullptr);

    // A fixed IPI to itself is dropped until SVR bit 8 is set.
    wr(APIC_ICR, 0x40000 | 0x40);
    EXPECT_FALSE(irr(v0, 0x40));
    wr(APIC_SPIV, 0x1FF);
    EXPECT_TRUE(vlapic_enabled(v0));
    wr(APIC_ICR, 0x40000 | 0x40);
    EXPECT_TRUE(irr(v0, 0x40));
    EXPECT_EQ(vlapic_has_pending_irq(v0), 0x40);
}

// Follows three vectors through request, acknowledge and EOI. The priority class of a vector is
// its upper four bits, so 0x31, 0x51 and 0x61 are of classes 3, 5 and 6, and a request is reported
// as pending only when its class is above the one in service.
TEST_F(Vlapic, NestedInServiceVectorsAndEoi)
{
    wr(APIC_SPIV, 0x1FF);
    EXPECT_EQ(vlapic_set_irq(v0, 0x31, 0), 1);
    EXPECT_EQ(vlapic_set_irq(v0, 0x31, 0), 0);  // already requested
    EXPECT_EQ(vlapic_set_irq(v0, 0x51, 1), 1);  // level
    EXPECT_TRUE(tmr(v0, 0x51));

    EXPECT_EQ(vlapic_has_pending_irq(v0), 0x51);
    // Acknowledging moves the vector from IRR to ISR, which the next two checks confirm from both
    // sides.
    EXPECT_EQ(vlapic_ack_pending_irq(v0, 0x51), 1);
    EXPECT_TRUE(isr(v0, 0x51));
    EXPECT_FALSE(irr(v0, 0x51));
    EXPECT_EQ(vlapic_has_pending_irq(v0), -1);  // 0x31 is of a lower class
    // With TPR at 0 the processor priority is the class of the highest vector in service: 0x51
    // gives 0x50.
    EXPECT_EQ(rd(APIC_PROCPRI), 0x50u);

    EXPECT_EQ(vlapic_set_irq(v0, 0x61, 0), 1);
    EXPECT_EQ(vlapic_has_pending_irq(v0), 0x61);  // nests above 0x51
    vlapic_ack_pending_irq(v0, 0x61);
    EXPECT_EQ(rd(APIC_PROCPRI), 0x60u);

    // The value written is irrelevant. EOI ends the highest vector in service, so 0x61 goes before
    // 0x51 although it arrived later.
    wr(APIC_EOI, 0);  // ends 0x61
    EXPECT_FALSE(isr(v0, 0x61));
    EXPECT_TRUE(isr(v0, 0x51));
    wr(APIC_EOI, 0);  // ends 0x51, a level vector: its TMR bit goes
    EXPECT_FALSE(isr(v0, 0x51));
    EXPECT_FALSE(tmr(v0, 0x51));
    // The request for 0x31 has waited in IRR all along and becomes deliverable once class 5 is out
    // of service.
    EXPECT_EQ(vlapic_has_pending_irq(v0), 0x31);
    wr(APIC_EOI, 0);  // nothing in service: nothing happens
    EXPECT_EQ(vlapic_has_pending_irq(v0), 0x31);
}

// PPR equals TPR when the class of TPR is at least that of the highest vector in service;
// otherwise it is that vector's class with the low four bits zero. TPR 0x25 with 0x31 in service
// compares 2 with 3 and gives 0x30, while 0x35 with 0x3F is a tie at 3 and gives 0x35.
TEST_F(Vlapic, ProcessorPriorityFromTprAndIsr)
{
    struct pcase {
        u32 tpr;
        int isr;  // -1: none
        u32 ppr;
    };
    const pcase cases[] = {
        {0x00, -1, 0x00}, {0x25, -1, 0x25}, {0x25, 0x31, 0x30},
        {0x45, 0x31, 0x45}, {0x35, 0x3F, 0x35}, {0x1FF, -1, 0xFF},
    };
    for (const pcase &c : cases) {
        // Without a reset the vector left in service by the previous case would still count
        // towards PPR.
        vlapic_reset(v0);
        wr(APIC_TASKPRI, c.tpr);
        if (c.isr >= 0) {
            vlapic_set_irq(v0, static_cast<u8>(c.isr), 0);
            vlapic_ack_pending_irq(v0, static_cast<u8>(c.isr));
        }
        EXPECT_EQ(rd(APIC_PROCPRI), c.ppr) << std::hex << c.tpr << " " << c.isr;
        EXPECT_EQ(vlapic_get_tpr(v0), c.tpr & 0xFF);
    }
}

// Bits 0, 1 and 3 of TDCR select the divisor; bit 2 and the upper bits are dropped, so 0xF4 reads
// back as 0 and divides by 2. One undivided tick lasts 10 ns. With 0xA, the count 100000 expires
// after 100000 * 128 * 10 = 128000000 ns.
TEST_F(Vlapic, TimerDivideValuesAndCurrentCount)
{
    struct dcase {
        u32 tdcr, divisor;
    };
    const dcase cases[] = {{0x0, 2},  {0x1, 4},  {0x2, 8},   {0x3, 16},
                           {0x8, 32}, {0x9, 64}, {0xA, 128}, {0xB, 1}, {0xF4, 2}};
    for (const dcase &c : cases) {
        wr(APIC_TDCR, c.tdcr);
        EXPECT_EQ(rd(APIC_TDCR), c.tdcr & 0xB);
        EXPECT_EQ(v0->arch.hvm_vcpu.vlapic.hw.timer_divisor, c.divisor) << c.tdcr;
        wr(APIC_TMICT, 100000);
        EXPECT_EQ(v0->arch.hvm_vcpu.vlapic.pt.one_shot, true);
        EXPECT_EQ(v0->arch.hvm_vcpu.vlapic.pt.scheduled - NOW(),
                  static_cast<s_time_t>(100000ull * c.divisor * 10));
        // Moves time on by exactly 20 ticks of the chosen divisor, so the current count must read
        // 99980 in each case while the initial count stays as written.
        advance_guest_ns(20ull * c.divisor * 10);
        EXPECT_EQ(rd(APIC_TMCCT), 100000u - 20) << c.tdcr;
        EXPECT_EQ(rd(APIC_TMICT), 100000u);
    }
}

// Mode and vector come from APIC_LVTT, where 0x20000 selects periodic. The period is count *
// divisor * 10 ns, so 100000 gives 1000000 ns.
TEST_F(Vlapic, TimerModesAndVector)
{
    wr(APIC_SPIV, 0x1FF);
    wr(APIC_TDCR, 0xB);                   // divisor 1
    wr(APIC_LVTT, 0x20000 | 0xEF);        // periodic, vector 0xEF
    EXPECT_EQ(rd(APIC_LVTT), 0x200EFu);
    wr(APIC_TMICT, 100000);               // 1 ms
    // A reference to the live timer, so the later checks see the effect of each new write.
    periodic_time &pt = v0->arch.hvm_vcpu.vlapic.pt;
    EXPECT_FALSE(pt.one_shot);
    EXPECT_EQ(pt.period, 1000000u);
    EXPECT_EQ(pt.irq, 0xEF);
    EXPECT_EQ(pt.source, pt_source_lapic);

    wr(APIC_TMICT, 1000);  // 10 us: raised to the floor with a warning
    EXPECT_EQ(pt.period, 100000u);
    EXPECT_NE(fake_host::printed().find("program too small period"), std::string::npos);

    wr(APIC_LVTT, 0xEE);   // one-shot
    wr(APIC_TMICT, 1000);
    EXPECT_TRUE(pt.one_shot);
    // The floor of 100000 ns seen for the periodic timer is not applied here: 1000 ticks stay
    // 10000 ns.
    EXPECT_EQ(pt.scheduled - NOW(), 10000);
    EXPECT_EQ(pt.irq, 0xEE);

    // Long after the one-shot expiry the count has wrapped.
    advance_guest_ns(20000);
    // 20000 ns are 2000 ticks, 1000 more than the initial count. 1000 - 2000 in unsigned 32 bits
    // is 0xFFFFFC18, which is above 0x80000000.
    EXPECT_GT(rd(APIC_TMCCT), 0x80000000u);
}

// Clearing bit 8 of SVR sets the mask bit in the LVT entries, turning 0x700 into 0x10700. While
// the APIC stays disabled, a write to an entry cannot clear that bit.
TEST_F(Vlapic, SoftwareDisableMasksTheLvtEntries)
{
    wr(APIC_SPIV, 0x1FF);
    wr(APIC_LVT0, 0x700);
    EXPECT_EQ(rd(APIC_LVT0), 0x700u);
    // v0 takes interrupts from the PIC through an unmasked LVT0 in mode 0x700; v1 has not been set
    // up that way and refuses.
    EXPECT_TRUE(vlapic_accept_pic_intr(v0));
    EXPECT_FALSE(vlapic_accept_pic_intr(v1));
    wr(APIC_SPIV, 0xFF);
    EXPECT_EQ(rd(APIC_LVT0), 0x10700u);
    EXPECT_FALSE(vlapic_accept_pic_intr(v0));
    wr(APIC_LVT1, 0x400);  // forced masked while disabled
    EXPECT_EQ(rd(APIC_LVT1), 0x10400u);
    wr(APIC_LVTERR, 0xFFFFFFFF);
    EXPECT_EQ(rd(APIC_LVTERR), 0x000110FFu);
}

// Each register keeps just its implemented bits. LDR and ICR2 keep the top byte, DFR reads its low
// 28 bits as ones even when 0 is written, and SPIV keeps ten bits. The write to APIC_ID is
// accepted on the bus, leaves the value alone and logs a line.
TEST_F(Vlapic, WritesOfRegisters)
{
    struct wcase {
        u32 off, value, expect;
    };
    const wcase cases[] = {
        {APIC_TASKPRI, 0x1234, 0x34}, {APIC_LDR, 0x12345678, 0x12000000},
        {APIC_DFR, 0x0, 0x0FFFFFFF},  {APIC_ICR2, 0x12345678, 0x12000000},
        {APIC_SPIV, 0xFFFFF, 0x3FF},  {APIC_ID, 0x05000000, 0},  // read-only
    };
    for (const wcase &c : cases) {
        wr(c.off, c.value);
        EXPECT_EQ(rd(c.off), c.expect) << std::hex << c.off;
    }
    EXPECT_NE(fake_host::printed().find("Local APIC Write to read-only register 0x20"),
              std::string::npos);
}

TEST_F(Vlapic, NarrowAccessesMergeAndBadOnesCrash)
{
    wr(APIC_TASKPRI, 0x42);
    // The byte is merged into the register as 0xFF42, and the TPR mask then drops byte 1 again.
    wr(APIC_TASKPRI + 1, 0xFF, 1);  // byte 1 of TPR: the low byte stays
    EXPECT_EQ(rd(APIC_TASKPRI), 0x42u);
    EXPECT_EQ(rd(APIC_LVR + 2, 2), 0x0005u);
    EXPECT_EQ(rd(APIC_LVR, 1), 0x14u);
    EXPECT_EQ(rd(0x400), 0u);  // above the used registers
    EXPECT_FALSE(crashed());

    struct bad {
        bool write;
        u32 off;
        unsigned int len;
        const char *line;
    };
    const bad cases[] = {
        {false, 0x83, 2, "Unaligned LAPIC read len=0x2 at offset=0x83."},
        {false, 0x82, 4, "Unaligned LAPIC read len=0x4 at offset=0x82."},
        {false, 0x80, 8, "Local APIC read with len=0x8, should be 4 instead."},
        {true, 0x81, 2, "Unaligned LAPIC write len=0x2 at offset=0x81."},
        {true, 0x82, 4, "Unaligned LAPIC write len=0x4 at offset=0x82."},
        {true, 0x80, 8, "Local APIC write with len = 8, should be 4 instead"},
    };
    for (const bad &c : cases) {
        // Clearing the log for each case ties both the message and the crash to this access.
        fake_host::printed().clear();
        if (c.write)
            mmio_write(kBase + c.off, 0, c.len);
        else
            mmio_read(kBase + c.off, c.len);
        EXPECT_NE(fake_host::printed().find(c.line), std::string::npos) << fake_host::printed();
        EXPECT_TRUE(crashed()) << c.line;
        // Lets the next case start with a domain that is not shutting down.
        d->is_shutting_down = false;
    }
}

TEST_F(Vlapic, BaseMsrMovesAndDisablesTheWindow)
{
    vlapic_msr_set(v0, 0xFEE00100);  // global enable off
    EXPECT_TRUE(vlapic_hw_disabled(v0));
    // Starts as true so that the false below must have come from the read.
    bool served = true;
    mmio_read(kBase + APIC_LVR, 4, &served);
    EXPECT_FALSE(served);
    EXPECT_EQ(vlapic_has_pending_irq(v0), -1);
    // With the APIC globally disabled, PIC interrupts reach v0 without any LVT0 set-up.
    EXPECT_TRUE(vlapic_accept_pic_intr(v0));

    vlapic_msr_set(v0, 0xFED00900);  // on again, moved: a reset LAPIC
    EXPECT_FALSE(vlapic_hw_disabled(v0));
    EXPECT_EQ(vlapic_base_address(v0), 0xFED00000ul);
    EXPECT_EQ(mmio_read(0xFED00000 + APIC_LVR), 0x00050014ul);
    mmio_read(kBase + APIC_LVR, 4, &served);
    EXPECT_FALSE(served);
}

// In the flat model, DFR top nibble 0xF, any common bit of the destination and the LDR top byte
// matches. In the cluster model, top nibble 0, the upper nibbles must be equal and the lower ones
// overlap: LDR 0x21 accepts 0x23, but not 0x31 (other cluster) or 0x22 (no common bit). Another
// DFR value matches nothing and is logged.
TEST_F(Vlapic, LogicalDestinations)
{
    struct lcase {
        u32 dfr, ldr;
        u8 mda;
        bool match;
    };
    const lcase cases[] = {
        {0xFFFFFFFF, 0x01000000, 0x01, true},  {0xFFFFFFFF, 0x01000000, 0x02, false},
        {0xFFFFFFFF, 0x03000000, 0xFF, true},  {0x0FFFFFFF, 0x21000000, 0x23, true},
        {0x0FFFFFFF, 0x21000000, 0x31, false}, {0x0FFFFFFF, 0x21000000, 0x22, false},
        {0x5FFFFFFF, 0x01000000, 0x01, false},
    };
    for (const lcase &c : cases) {
        vlapic_set_reg(v0, APIC_DFR, c.dfr);
        vlapic_set_reg(v0, APIC_LDR, c.ldr);
        EXPECT_EQ(vlapic_match_logical_addr(v0, c.mda), c.match) << std::hex << c.dfr << " " << +c.mda;
    }
    EXPECT_NE(fake_host::printed().find("Bad DFR value for lapic of vcpu 0: 5fffffff"),
              std::string::npos);
}

// Every case uses its own vector, because IRR bits set by earlier cases stay set and would
// otherwise hide a missing delivery.
TEST_F(Vlapic, IpisByDestinationAndMode)
{
    enable(v0);
    enable(v1);
    vlapic_set_reg(v1, APIC_LDR, 0x02000000);
    struct icase {
        u32 icr_low, icr_high;
        bool to0, to1;
    };
    const icase cases[] = {
        {0x00041, 2u << 24, false, true},            // physical ID 2
        {0x00042, 0xFFu << 24, true, true},          // physical broadcast
        {0x00843, 0x02u << 24, false, true},         // logical flat
        {0x40044, 0, true, false},                   // self
        {0x80045, 0, true, true},                    // all including self
        {0xC0046, 0, false, true},                   // all excluding self
        {0x00047, 4u << 24, false, false},           // nobody
    };
    for (const icase &c : cases) {
        u8 vec = static_cast<u8>(c.icr_low & 0xFF);
        // The destination has to be in place first, since the write to the low half sends the IPI.
        wr(APIC_ICR2, c.icr_high);
        wr(APIC_ICR, c.icr_low | 0x1000);  // delivery status bit is not stored
        EXPECT_EQ(rd(APIC_ICR), c.icr_low);
        EXPECT_EQ(irr(v0, vec), c.to0) << std::hex << c.icr_low;
        EXPECT_EQ(irr(v1, vec), c.to1) << std::hex << c.icr_low;
    }
}

TEST_F(Vlapic, RepeatedEdgeAndLevelVectors)
{
    enable(v1);
    wr(APIC_ICR2, 2u << 24);
    wr(APIC_ICR, 0x0050);  // edge
    wr(APIC_ICR, 0x0050);  // again before acknowledged: still one bit
    EXPECT_TRUE(irr(v1, 0x50));
    wr(APIC_ICR, 0xC060);  // level assert: TMR set
    EXPECT_TRUE(irr(v1, 0x60));
    EXPECT_TRUE(tmr(v1, 0x60));
    vlapic_ack_pending_irq(v1, 0x60);
    // Called directly because the EOI register in the window belongs to v0. It ends 0x60, the one
    // vector in service on v1, and the TMR bit goes with it.
    vlapic_EOI_set(v1);
    EXPECT_FALSE(tmr(v1, 0x60));
    vlapic_set_irq(v1, 0x60, 0);
    wr(APIC_ICR, 0xC060);  // level with the IRR bit set: dropped, no TMR bit
    EXPECT_FALSE(tmr(v1, 0x60));
}

// The search starts after the slot served last and wraps round: from 0 it picks v1, and from 1 it
// comes back to v0, which leaves the slot at 0 again.
TEST_F(Vlapic, LowestPriorityGoesRoundTheEnabledVcpus)
{
    enable(v0);
    enable(v1);
    wr(APIC_ICR2, 0xFFu << 24);
    wr(APIC_ICR, 0x0170);  // lowest priority, both match; starts after slot 0
    EXPECT_TRUE(irr(v1, 0x70));
    EXPECT_FALSE(irr(v0, 0x70));
    wr(APIC_ICR, 0x0171);
    EXPECT_TRUE(irr(v0, 0x71));
    EXPECT_FALSE(irr(v1, 0x71));
    EXPECT_EQ(d->arch.hvm_domain.irq.round_robin_prev_vcpu, 0);

    v1->arch.hvm_vcpu.vlapic.hw.disabled |= VLAPIC_SW_DISABLED;  // skipped
    // Called with the slot and a destination bitmap. With v1 disabled the search wraps to v0 for
    // 0b11, and finds nobody for 0b10, which names v1 alone.
    EXPECT_EQ(apic_round_robin(d, 0, 0b11), v0);
    EXPECT_EQ(apic_round_robin(d, 0, 0b10), nullptr);
}

// Runs the modes other than fixed and lowest priority in an order that matters: INIT has to take
// v1 down before the start-up IPI can bring it up, and the unsupported mode comes last because it
// crashes the domain.
TEST_F(Vlapic, OtherDeliveryModes)
{
    enable(v1);
    wr(APIC_ICR2, 2u << 24);
    wr(APIC_ICR, 0x0400);  // NMI
    EXPECT_TRUE(v1->nmi_pending);

    wr(APIC_ICR, 0x8500);  // INIT, level de-assert: ignored
    EXPECT_FALSE(test_bit(PAUSEF_down, &v1->pause_flags));
    // INIT: v1 goes down and is reset; the write is repeated, and the
    // repeat finds v1 uninitialised and is done.
    EXPECT_FALSE(mmio_write(kBase + APIC_ICR, 0x4500));
    EXPECT_TRUE(test_bit(PAUSEF_down, &v1->pause_flags));
    EXPECT_FALSE(v1->is_initialised);
    EXPECT_FALSE(vlapic_enabled(v1));
    EXPECT_EQ(rd(APIC_ICR), 0x8500u);  // the retried write was not stored
    EXPECT_TRUE(mmio_write(kBase + APIC_ICR, 0x4500));
    EXPECT_EQ(rd(APIC_ICR), 0x4500u);

    wr(APIC_ICR, 0x4612);  // start-up at 0x1200:0
    EXPECT_FALSE(test_bit(PAUSEF_down, &v1->pause_flags));
    // The start-up vector 0x12 becomes the code segment 0x12 << 8, which is linear address
    // 0x12000.
    EXPECT_EQ(v1->arch.guest_context.user_regs.cs, 0x1200u);

    wr(APIC_ICR, 0x0200);
    EXPECT_NE(fake_host::printed().find("Ignoring guest SMI"), std::string::npos);
    wr(APIC_ICR, 0x0700);
    EXPECT_NE(fake_host::printed().find("TODO: unsupported delivery mode 700"), std::string::npos);
    EXPECT_TRUE(crashed());
}

}  // namespace
