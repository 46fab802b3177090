// The enlightenment interface: CPUID leaves with and without the parameter,
// each synthetic MSR, the hypercall page, each hypercall and its errors, and
// the debug keys.
#include <gtest/gtest.h>

#include <cstring>

#include "core/domain.h"
#include "core/hvm/devices_fixture.h"
#include "core/hvm/guest_ram_fixture.h"
#include "core/hvm/hvm.h"
#include "core/hvm/support.h"
#include "core/hvm/viridian.h"
#include "core/hvm/vmx_ops.h"
#include "core/keyhandler.h"
#include "core/memory.h"
#include "core/mm/paging.h"
#include "tests/support/fake_host.h"

using namespace vyr;

namespace {

// Calls the interface's entry points directly, with the current vCPU standing for the guest, and
// checks return values, registers and printed text. The guest's processor mode comes from this
// variable through a replaced hook, so a test can leave 32-bit mode by assigning it. The fixture
// starts each test with no OS identity and the parameter set, and undoes its global changes
// afterwards. Tests that alter the core-wide settings save and restore them on their own.
int guest_mode = 4;
int mode_of(vcpu *)
{
    return guest_mode;
}

}  // namespace

// The VMX layer's stubs, as the image's HVM layer writes them.
void vyr::hvm_hypercall_page_initialise(domain *d, void *page)
{
    // Writes the real stubs, so the page test can check the VMCALL and RET that survive the
    // overwrite of the first five bytes.
    vmx_init_hypercall_page(d, page);
}

namespace {

constexpr u64 kOsId4 = 0x0001040500000100ull;  // vendor 1, os 4, major 5
// One below the lowest OS field that gets recommendations from leaf 0x40000004.
constexpr u64 kOsId3 = 0x0001030500000100ull;  // os 3

class Viridian : public platform_test::Devices {
protected:
    void SetUp() override
    {
        Devices::SetUp();
        // Clears the identity and page address, so each test begins as a guest that has not
        // introduced itself.
        d->viridian = viridian_domain{};
        hd().params[HVM_PARAM_VIRIDIAN] = 1;
        // Saved before the next call, since that call changes the mode TearDown must bring back.
        saved_mode = d->arch.paging.mode;
        control_test::make_translated(d);
        saved_x86_mode = hvm_funcs.guest_x86_mode;
        hvm_funcs.guest_x86_mode = mode_of;
        guest_mode = 4;
        for_each_vcpu (d, v) {
            v->is_initialised = true;
            // A clear start also means that the down flag seen in the ICR test was set by the
            // INIT.
            v->pause_flags = 0;
        }
        fake_host::printed().clear();
    }
    void TearDown() override
    {
        // Undone in reverse: guest memory goes while the domain is still translated, and the base
        // fixture goes last.
        platform_test::release_guest_ram();
        hvm_funcs.guest_x86_mode = saved_x86_mode;
        d->arch.paging.mode = saved_mode;
        // A test may end with vCPU 1 current.
        set_current(v0);
        Devices::TearDown();
    }
    struct leaf {
        u32 a, b, c, d;
        bool operator==(const leaf &) const = default;
    };
    bool cpuid(u32 l, leaf *out)
    {
        return cpuid_viridian_leaves(l, &out->a, &out->b, &out->c, &out->d) != 0;
    }
    bool wrmsr(u32 msr, u64 val)
    {
        return wrmsr_viridian_regs(msr, static_cast<u32>(val), static_cast<u32>(val >> 32)) != 0;
    }
    bool rdmsr(u32 msr, u64 *val)
    {
        // Recognisable values show whether a refused read wrote its outputs; untouched they
        // combine to 0xBEEF0000DEAD.
        u32 lo = 0xDEAD, hi = 0xBEEF;
        bool ok = rdmsr_viridian_regs(msr, &lo, &hi) != 0;
        *val = lo | static_cast<u64>(hi) << 32;
        return ok;
    }
    // A hypercall: EAX, EDX (EDX:EAX the input value), ECX the input address.
    int call(u32 eax, u32 edx, u32 ecx, cpu_user_regs *r)
    {
        *r = cpu_user_regs{};
        // The other registers are zero, and the caller reads the results from the same structure.
        r->eax = eax;
        r->edx = edx;
        r->ecx = ecx;
        return viridian_hypercall(r);
    }
    // Counts occurrences that do not overlap. The text must not be empty, or the search would not
    // advance.
    size_t count(const std::string &s)
    {
        size_t n = 0;
        for (size_t at = 0; (at = printed().find(s, at)) != std::string::npos; at += s.size())
            n++;
        return n;
    }

    unsigned int saved_mode = 0;
    int (*saved_x86_mode)(vcpu *) = nullptr;
};

TEST_F(Viridian, NothingIsAnsweredWithoutTheParameter)
{
    hd().params[HVM_PARAM_VIRIDIAN] = 0;
    leaf l{1, 2, 3, 4};
    EXPECT_FALSE(cpuid(0x40000000, &l));
    EXPECT_EQ(l, (leaf{1, 2, 3, 4}));  // untouched
    u64 v;
    EXPECT_FALSE(rdmsr(0x40000000, &v));
    EXPECT_EQ(v, 0xBEEF0000DEADull);
    EXPECT_FALSE(wrmsr(0x40000000, kOsId4));
    EXPECT_EQ(d->viridian.guest_os_id, 0u);
    // Registers backed by the local APIC are refused too, not just those kept in the domain.
    EXPECT_FALSE(wrmsr(0x40000072, 0x20));
}

TEST_F(Viridian, CpuidLeavesByOsIdentity)
{
    // One leaf and its expected answer under each of the three identities.
    struct lcase {
        u32 nr;
        bool answered;
        leaf none, os3, os4;  // no identity, os field 3, os field 4
    };
    const leaf sig{0x40000005, 0x7263694D, 0x666F736F, 0x76482074};
    const leaf iface{0x31237648, 0, 0, 0};
    const leaf zero{0, 0, 0, 0};
    const leaf build{1, 0x30002, 0, 0};
    const lcase cases[] = {
        {0x40000000, true, sig, sig, sig},
        {0x40000001, true, iface, iface, iface},
        {0x40000002, true, zero, build, build},
        {0x40000003, true, {0x70, 0, 0, 0}, {0x70, 0, 0, 0}, {0x70, 0, 0, 0}},
        {0x40000004, true, zero, zero, {0x29, 0x7FF, 0, 0}},
        {0x40000005, true, zero, zero, zero},
        {0x40000006, false, {}, {}, {}},
        {0x3FFFFFFF, false, {}, {}, {}},
    };
    const u64 ids[] = {0, kOsId3, kOsId4};
    for (int which = 0; which < 3; which++) {
        // Set directly, so no identity dump is printed and the MSR path is not involved.
        d->viridian.guest_os_id = ids[which];
        for (const lcase &c : cases) {
            // Nines show that an answered leaf clears the registers it does not use, and that an
            // unanswered one changes none.
            leaf l{9, 9, 9, 9};
            EXPECT_EQ(cpuid(c.nr, &l), c.answered) << std::hex << c.nr;
            const leaf &want = !c.answered ? leaf{9, 9, 9, 9}
                               : which == 0 ? c.none
                               : which == 1 ? c.os3
                                            : c.os4;
            EXPECT_EQ(l, want) << std::hex << c.nr << " identity " << which;
        }
    }
    // The signature bytes, least significant first.
    char vendor[13] = {};
    // The text lies in EBX, ECX and EDX in that order, four bytes each, and the thirteenth byte
    // ends the string.
    std::memcpy(vendor, &sig.b, 4);
    std::memcpy(vendor + 4, &sig.c, 4);
    std::memcpy(vendor + 8, &sig.d, 4);
    EXPECT_STREQ(vendor, "Microsoft Hv");

    // Each answered query of leaf 4 prints the features it reports.
    fake_host::printed().clear();
    leaf l;
    cpuid(0x40000004, &l);
    // The second query must print again: the list is not limited to the first time.
    cpuid(0x40000004, &l);
    EXPECT_EQ(count("Viridian features enabled\n"), 2u);
    // The format supplies two of the three spaces; the third comes from what is printed in front
    // of the message.
    EXPECT_EQ(count("   hypercall move to cr3\n"), 2u);
    EXPECT_EQ(count("   msr apic access\n"), 2u);
    EXPECT_EQ(count("   relaxed external timer handling\n"), 2u);
    // Bit 1 is not part of the default 0x29, so its name must not appear.
    EXPECT_EQ(count("   local tlb flush"), 0u);
}

TEST_F(Viridian, MasterEnableBitIsNeverReported)
{
    // The setting is shared by the whole core and would leak into later tests.
    u32 saved = viridian_recommendations;
    d->viridian.guest_os_id = kOsId4;
    viridian_recommendations = VIRIDIAN_MASTER_ENABLE | 0x2;
    leaf l;
    ASSERT_TRUE(cpuid(0x40000004, &l));
    EXPECT_EQ(l.a, 0x2u);
    viridian_recommendations = VIRIDIAN_MASTER_ENABLE;
    fake_host::printed().clear();
    ASSERT_TRUE(cpuid(0x40000004, &l));
    EXPECT_EQ(l.a, 0u);
    // Once the master bit is removed nothing is left to list, so the heading is left out too.
    EXPECT_EQ(printed().find("features enabled"), std::string::npos);
    viridian_recommendations = saved;
}

TEST_F(Viridian, OsIdentityAndHypercallMsrs)
{
    u64 v;
    // Before any identity the hypercall MSR drops writes (still handled).
    EXPECT_TRUE(wrmsr(0x40000001, 0x1001));
    // The message comes before the identity check, so even a dropped write is logged.
    EXPECT_NE(printed().find("Set hypercall page 1001.\n"), std::string::npos);
    EXPECT_TRUE(rdmsr(0x40000001, &v));
    EXPECT_EQ(v, 0u);

    fake_host::printed().clear();
    EXPECT_TRUE(wrmsr(0x40000000, 0xABCD04050607089Aull));
    EXPECT_TRUE(rdmsr(0x40000000, &v));
    EXPECT_EQ(v, 0xABCD04050607089Aull);
    const char *lines[] = {"Guest os:\n", "\tvendor: abcd\n", "\tos: 4\n", "\tmajor: 5\n",
                           "\tminor: 6\n", "\tsp: 7\n",       "\tbuild: 89a\n"};
    size_t at = 0;
    for (const char *s : lines) {
        // Each search starts where the last one matched, so the lines must also come in this
        // order.
        at = printed().find(s, at);
        ASSERT_NE(at, std::string::npos) << s;
    }

    // Bit 0 clear: stored, no page written.
    EXPECT_TRUE(wrmsr(0x40000001, 0x2FFE));
    EXPECT_TRUE(rdmsr(0x40000001, &v));
    EXPECT_EQ(v, 0x2FFEu);

    // Back to no identity: later hypercall-MSR writes are dropped again.
    EXPECT_TRUE(wrmsr(0x40000000, 0));
    EXPECT_TRUE(wrmsr(0x40000001, 0x5000));
    // Clearing the identity did not clear the address: the value stored before it is still there.
    EXPECT_TRUE(rdmsr(0x40000001, &v));
    EXPECT_EQ(v, 0x2FFEu);
}

TEST_F(Viridian, HypercallPage)
{
    u8 *page = platform_test::add_guest_ram(d, 1);
    ASSERT_NE(page, nullptr);
    // A known fill makes it visible which bytes were written and which were left.
    std::memset(page, 0x5A, PAGE_SIZE);
    d->viridian.guest_os_id = kOsId4;
    EXPECT_TRUE(wrmsr(0x40000001, 0x1001));
    // Five bytes from the overwrite, then the VMCALL and RET of the stub underneath.
    const u8 head[] = {0x0D, 0x00, 0x00, 0x00, 0x80, 0x0F, 0x01, 0xC1, 0xC3};
    EXPECT_EQ(std::memcmp(page, head, sizeof(head)), 0);
    EXPECT_EQ(page[9], 0x5A);  // left as it was
    for (unsigned int i = 10; i < PAGE_SIZE; i++)
        ASSERT_EQ(page[i], 0xCC) << i;
    u64 v;
    EXPECT_TRUE(rdmsr(0x40000001, &v));
    EXPECT_EQ(v, 0x1001u);
    // The type reference was given back.
    page_info *pg = mfn_to_page(gmfn_to_mfn(d, 1));
    // A reference left behind would pin the frame as writable.
    EXPECT_EQ(pg->u.inuse.type_info & PGT_count_mask, 0u);

    // A frame that is not the guest's RAM: the message, the value kept.
    fake_host::printed().clear();
    EXPECT_TRUE(wrmsr(0x40000001, 0x7001));
    EXPECT_NE(printed().find("Bad GMFN 7 (MFN ffffffff)\n"), std::string::npos);
    EXPECT_TRUE(rdmsr(0x40000001, &v));
    // The address is stored before the frame is looked up, so a bad frame does not undo it.
    EXPECT_EQ(v, 0x7001u);
}

TEST_F(Viridian, VpIndexTprEoiAndIcr)
{
    u64 v;
    // The index is that of the calling vCPU, so a second one is needed to see a value other than
    // zero.
    set_current(v1);
    EXPECT_TRUE(rdmsr(0x40000002, &v));
    EXPECT_EQ(v, 1u);
    EXPECT_FALSE(wrmsr(0x40000002, 5));  // refused
    EXPECT_NE(printed().find("Set VP index 5.\n"), std::string::npos);
    set_current(v0);

    EXPECT_TRUE(wrmsr(0x40000072, 0x1F7));
    // Only the low byte of 0x1F7 is kept.
    EXPECT_EQ(vlapic_get_reg(v0, APIC_TASKPRI), 0xF7u);
    EXPECT_TRUE(rdmsr(0x40000072, &v));
    EXPECT_EQ(v, 0xF7u);
    EXPECT_TRUE(wrmsr(0x40000072, 0));

    // EOI: the highest in-service vector ends.
    vlapic_set_reg(v0, APIC_SPIV, 0x1FF);
    v0->arch.hvm_vcpu.vlapic.hw.disabled = 0;
    ASSERT_EQ(vlapic_set_irq(v0, 0x40, 0), 1);
    ASSERT_EQ(vlapic_ack_pending_irq(v0, 0x40), 1);
    // Vector 0x40 is 64, or 2 * 32 + 0: the third 32-bit word, at offset 0x20, bit 0.
    EXPECT_TRUE(vlapic_get_reg(v0, APIC_ISR + 0x20) & 1);
    EXPECT_TRUE(wrmsr(0x40000070, 0xFFFFFFFF));
    EXPECT_FALSE(vlapic_get_reg(v0, APIC_ISR + 0x20) & 1);
    EXPECT_FALSE(rdmsr(0x40000070, &v));  // EOI has no read side

    // ICR: delivery status and the destination's low bits dropped; the low
    // word is stored once the IPI went out.
    vlapic_set_reg(v1, APIC_SPIV, 0x1FF);
    v1->arch.hvm_vcpu.vlapic.hw.disabled = 0;
    // Destination ID 2 is vCPU 1. The low word 0x1050 loses its delivery status and leaves vector
    // 0x50, fixed delivery.
    EXPECT_TRUE(wrmsr(0x40000071, 0x02ABCDEF00001050ull));
    EXPECT_EQ(vlapic_get_reg(v0, APIC_ICR2), 0x02000000u);
    EXPECT_EQ(vlapic_get_reg(v0, APIC_ICR), 0x0050u);
    // Vector 0x50 is 80, or 2 * 32 + 16: the word at offset 0x20, bit 0x10.
    EXPECT_TRUE(vlapic_get_reg(v1, APIC_IRR + 0x20) & (1u << 0x10));
    fake_host::printed().clear();
    EXPECT_TRUE(rdmsr(0x40000071, &v));
    EXPECT_EQ(v, 0x0200000000000050ull);
    EXPECT_NE(printed().find("viridian get ICR seen (*** unexpected ***)\n"), std::string::npos);

    // An INIT that asks for a retry: handled, the low word not stored.
    EXPECT_TRUE(wrmsr(0x40000071, 0x0200000000004500ull));
    EXPECT_TRUE(test_bit(PAUSEF_down, &v1->pause_flags));
    // Still the command of the earlier IPI, which shows that the INIT's own word was not stored.
    EXPECT_EQ(vlapic_get_reg(v0, APIC_ICR), 0x0050u);

    EXPECT_FALSE(rdmsr(0x40000003, &v));
    EXPECT_FALSE(wrmsr(0x40000073, 0));
}

TEST_F(Viridian, Hypercalls)
{
    u8 *ram = platform_test::add_guest_ram(d, 2);
    ASSERT_NE(ram, nullptr);
    u32 cr3 = 0x00345000;
    // Frame 2 starts at 0x2000, so the new CR3 value lies at guest-physical 0x2010, the input
    // address of the first case.
    std::memcpy(ram + 0x10, &cr3, 4);

    // A call's three input registers, the two result registers and the CR3 it should leave.
    struct hcase {
        const char *what;
        u32 eax, edx, ecx;
        u32 out_eax, out_edx;
        unsigned long cr3;  // 0: unchanged
    };
    // Bit 16 decides how ECX is used: 0x10001 loads 0x777000 directly, 0x0001 fetches the value
    // from memory. Only the list flush reports repeats, so the 7 given to the full flush comes
    // back as 0, and a count of 0xFFFFFFFF is cut to 12 bits. The code is the low 16 bits, so
    // 0x80000099 is the same unknown call as 0x99.
    const hcase cases[] = {
        {"switch, input in memory", 0x0001, 0, 0x2010, 0, 0, 0x345000},
        {"switch, fast", 0x10001, 0, 0x00777000, 0, 0, 0x777000},
        {"switch, misaligned", 0x0001, 0, 0x2012, 4, 0, 0},
        {"switch, not RAM", 0x0001, 0, 0x9000, 5, 0, 0},
        {"flush all", 0x0002, 0x7, 0, 0, 0, 0},
        {"flush list, 5 reps", 0x0003, 0x5, 0, 0, 5, 0},
        {"flush list, count bounded", 0x0003, 0xFFFFFFFF, 0, 0, 0xFFF, 0},
        {"long spin", 0x0008, 0, 0, 0, 0, 0},
        {"unknown", 0x0099, 0, 0, 2, 0, 0},
        {"unknown, high bits", 0x80000099, 0, 0, 2, 0, 0},
    };
    for (const hcase &c : cases) {
        // Reset for each case, so a zero afterwards means the call did not switch.
        v0->arch.hvm_vcpu.guest_cr[3] = 0;
        cpu_user_regs r;
        EXPECT_EQ(call(c.eax, c.edx, c.ecx, &r), HVM_HCALL_completed) << c.what;
        EXPECT_EQ(r.eax, c.out_eax) << c.what;
        EXPECT_EQ(r.edx, c.out_edx) << c.what;
        EXPECT_EQ(v0->arch.hvm_vcpu.guest_cr[3], c.cr3) << c.what;
    }
    EXPECT_NE(printed().find("Viridian hypercall 99 unsupported\n"), std::string::npos);

    // Outside 32-bit protected mode nothing happens and the result is 0.
    for (int mode : {0, 1, 2}) {
        guest_mode = mode;
        fake_host::printed().clear();
        cpu_user_regs r;
        // In mode 4 this same call would load 0x777000.
        EXPECT_EQ(call(0x10001, 0x5, 0x00777000, &r), HVM_HCALL_completed);
        EXPECT_EQ(r.eax, 0u);
        EXPECT_EQ(r.edx, 0u);
        EXPECT_EQ(v0->arch.hvm_vcpu.guest_cr[3], 0u);
        EXPECT_EQ(call(0x99, 0, 0, &r), HVM_HCALL_completed);
        EXPECT_EQ(r.eax, 0u);
        // The unknown code is not even looked at here, so no message appears.
        EXPECT_TRUE(printed().empty());
    }
}

TEST_F(Viridian, FlushesArePreemptedWhileAnotherHoldsTheDomain)
{
    // Stands for another vCPU in the middle of a flush. The call has to give up at once instead of
    // waiting, or this single thread would hang.
    spin_lock(&d->hypercall_deadlock_mutex);
    for (u32 code : {2u, 3u}) {
        cpu_user_regs r;
        EXPECT_EQ(call(code, 5, 0, &r), HVM_HCALL_preempted);
        // The guest repeats the call with these registers, so code and count must survive.
        EXPECT_EQ(r.eax, code);  // nothing written
        EXPECT_EQ(r.edx, 5u);
    }
    spin_unlock(&d->hypercall_deadlock_mutex);
    cpu_user_regs r;
    // The same input completes once the lock is free.
    EXPECT_EQ(call(3, 5, 0, &r), HVM_HCALL_completed);
    EXPECT_EQ(r.edx, 5u);
}

TEST_F(Viridian, DebugKeys)
{
    u32 saved_rec = viridian_recommendations, saved_spin = viridian_long_spin_count,
        saved_sel = viridian_debug_selector;
    // Fixed starting values, since the expected numbers below depend on them.
    viridian_recommendations = 0x29;
    viridian_long_spin_count = 0x7FF;
    viridian_debug_selector = 0;

    EXPECT_STREQ(key_table['<'].desc, "viridian feature select shift");
    EXPECT_STREQ(key_table['~'].desc, "viridian toggle selected feature");
    EXPECT_STREQ(key_table['>'].desc, "viridian adjust spin count");
    // Goes through the key table, so the binding of each key is tested along with its handler.
    auto press = [](unsigned char k) { key_table[k].u.handler(k); };

    // '~' before any selection flips nothing.
    press('~');
    // The selector is still zero, and flipping no bits leaves 0x29.
    EXPECT_EQ(viridian_recommendations, 0x29u);
    EXPECT_NE(printed().find("viridian feature 0 accessed\n"), std::string::npos);
    EXPECT_NE(printed().find("flip Viridian THIS CAN'T POSSIBLY HAPPEN!!!!, new state is OFF\n"),
              std::string::npos);

    // Bit 4 is skipped between 0x8 and 0x20, and the bit after the master enable wraps to 0x1.
    const u32 cycle[] = {0x1, 0x2, 0x4, 0x8, 0x20, 0x10000000, 0x1};
    for (u32 want : cycle) {
        press('<');
        EXPECT_EQ(viridian_debug_selector, want);
    }
    EXPECT_NE(printed().find("select Viridian master enable/disable, current state is OFF\n"),
              std::string::npos);
    EXPECT_NE(printed().find("select Viridian hypercall move to cr3, current state is ON\n"),
              std::string::npos);

    // The cycle ended on 0x1, so one more press selects 0x2.
    press('<');  // local tlb flush
    fake_host::printed().clear();
    press('~');
    // 0x29 with bit 1 flipped on is 0x2B.
    EXPECT_EQ(viridian_recommendations, 0x2Bu);
    EXPECT_EQ(printed(), "flip Viridian local tlb flush, new state is ON\n");

    press('>');
    EXPECT_EQ(viridian_long_spin_count, 0xFFEu);
    EXPECT_NE(printed().find("viridian long spin count set to 0xffe\n"), std::string::npos);
    // The next doubling shifts the only set bit out, which must give 1 and not 0.
    viridian_long_spin_count = 0x80000000;
    press('>');
    EXPECT_EQ(viridian_long_spin_count, 1u);

    viridian_recommendations = saved_rec;
    viridian_long_spin_count = saved_spin;
    viridian_debug_selector = saved_sel;
}

}  // namespace
